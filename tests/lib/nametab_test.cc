/*
 * Checks lookups in a constant table of code and name pairs: code_of matches a whole name only,
 * case-sensitively, giving -1, or the caller's third argument, on any miss including empty and
 * null; name_of maps a code back to its name or to null.
 */
#include "lib/nametab.h"

#include <gtest/gtest.h>

namespace qvs {
namespace {

constexpr code_name kTable[] = {{0, "NONE"}, {4, "FOUR"}, {-2, "MINUS_TWO"}};

TEST(NameTable, FindsExactEntriesOnly) {
  struct Case {
    const char* what;
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"first", "NONE", 0},
      {"negative code", "MINUS_TWO", -2},
      {"prefix of a name", "FOU", -1},
      {"name with a tail", "FOURS", -1},
      {"other case", "four", -1},
      {"empty", "", -1},
      {"null", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code_of(kTable, c.name), c.code);
  }
  EXPECT_EQ(code_of(kTable, "FIVE", 0), 0);  // the caller's "none"
  EXPECT_STREQ(name_of(kTable, 4), "FOUR");
  EXPECT_STREQ(name_of(kTable, -2), "MINUS_TWO");
  EXPECT_EQ(name_of(kTable, 5), nullptr);
  // code_of can run in a constant expression, so a constexpr table can be searched at compile
  // time.
  static_assert(code_of(kTable, "FOUR") == 4);
}

}  // namespace
}  // namespace qvs

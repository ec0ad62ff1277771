// The progress line's text at any width, and what it says with and
// without a known total.

#include "tools/qvsmaster/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace qvs::master {
namespace {

// Each case is worked from its figures. With no total, 1 MiB in 2 s gives 512.0 KiB/s. A total of
// 1000 with 250 done is 25%, and 1 MiB in 10 s is 102.4 KiB/s. The remaining 750 at 25 per second
// take 30 s. With 1 done of 1000 after 10 s, the 999 left take 9990 s, which shows as "2 h 46
// min". When done (11) exceeds the total (10), the line falls back to the no-total form: 1024 B in
// 4 s is 256 B/s.
TEST(ProgressText, SaysTheShareAndTimeLeftOnlyWithAKnownTotal) {
  struct Case {
    const char* what;
    progress_figures f;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {"no total",
       {.files = 12, .bytes = 1 << 20},
       2,
       "12 files, 1.0 MiB, "
       "512.0 KiB/s  /t/dir"},
      {"a quarter done in 10 s: 30 s left",
       {.files = 10,
        .bytes = 1 << 20,
        .done = 250,
        .total = 1000,
        .total_files = 40},
       10,
       " 25% 10 of 40 files, 1.0 MiB, 102.4 KiB/s, 30 s left  /t/dir"},
      {"before a second, no time left yet",
       {.files = 1, .bytes = 0, .done = 5, .total = 10},
       0.5,
       " 50% 1 files, 0 B, 0 B/s  /t/dir"},
      {"more done than counted: the total was wrong",
       {.files = 50, .bytes = 1024, .done = 11, .total = 10, .total_files = 40},
       4,
       "50 files, 1.0 KiB, 256 B/s  /t/dir"},
      {"hours left",
       {.files = 1, .bytes = 1, .done = 1, .total = 1000},
       10,
       "  0% 1 files, 1 B, 0 B/s, 2 h 46 min left  /t/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progress_text(c.f, "/t/dir", c.seconds, 80), c.want);
  }
}

// With 400 of 1000 done in 100 s, the 600 left take 150 s ("2 min 30 s"), and 5 GiB over 100 s is
// 51.2 MiB/s.
TEST(ProgressText, FitsEveryWidthDroppingTheRateBeforeCutting) {
  const progress_figures f{.files = 123456,
                           .bytes = 5ull << 30,
                           .done = 400,
                           .total = 1000,
                           .total_files = 999999};
  const std::string where =
      "/home/someone/a-rather-long-directory/\xc3\xa9t\xc3\xa9";
  for (std::size_t width = 0; width <= 140; ++width) {
    SCOPED_TRACE(width);
    const std::string l = progress_text(f, where, 100, width);
    // The line is at most width - 1 bytes, except that widths 0 and 1 both allow one byte.
    EXPECT_LE(l.size(), width > 1 ? width - 1 : 1) << l;
    // A name is shortened from its start, never through a character.
    const std::size_t dots = l.find("  ...");
    if (dots != std::string::npos) {
      // The byte after "  ..." must not be a UTF-8 continuation byte (10xxxxxx); the name ends in
      // two-byte characters, so a cut in the middle of one would fail here.
      EXPECT_NE(static_cast<unsigned char>(l[dots + 5]) & 0xC0, 0x80) << l;
    }
  }
  const std::string wide = progress_text(f, where, 100, 200);
  EXPECT_EQ(wide,
            " 40% 123456 of 999999 files, 5.0 GiB, 51.2 MiB/s, 2 min 30 s "
            "left  " +
                where);
  // At 60 columns the rate goes and the time left stays.
  const std::string narrow = progress_text(f, where, 100, 60);
  EXPECT_EQ(
      narrow.rfind(" 40% 123456 of 999999 files, 5.0 GiB, 2 min 30 s left", 0),
      0u)
      << narrow;
}

TEST(ProgressText, ControlCharactersInANameDoNotBreakTheLine) {
  // The newline, carriage return and escape bytes each become '?'.
  const std::string l = progress_text({.files = 1}, "/t/a\nb\rc\033d", 1, 80);
  EXPECT_EQ(l, "1 files, 0 B, 0 B/s  /t/a?b?c?d");
}

TEST(ProgressText, Durations) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 s"}, {59.4, "59 s"}, {200, "3 min 20 s"}, {3900, "1 h 05 min"}};
  for (const auto& [s, want] : cases) EXPECT_EQ(duration_text(s), want);
}

}  // namespace
}  // namespace qvs::master

/*
 * Exercises a small regular-expression engine: xregcmp compiles a pattern into a program, xregxec
 * runs it over a subject, and xregex also copies marked captures into caller buffers. The engine
 * reports failures through the hook in the global g_xreg, which the fixture points at collect, so
 * each test can check the exact error texts in g_errors. Some tests alter program bytes or hint
 * fields of a compiled xregexp directly to check how damaged programs and match hints behave.
 */
#include "lib/xreg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/xmalloc.h"

namespace qvs {
namespace {

// Collects the texts the engine reports.
std::vector<std::string> g_errors;
// Error hook for the engine; it copies each text, so later assertions can compare the sequence and
// count of reports.
void collect(const char* text) { g_errors.emplace_back(text); }

class Xreg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is reset before the hook is installed, because resetting afterwards would clear
    // the hook again.
    g_xreg = xreg_state{};
    g_xreg.pxregexerror = &collect;
    // g_errors is a namespace global that outlives each test, so it has to start empty here.
    g_errors.clear();
  }
  // Restores the default state so the hook into this file's vector does not stay active for other
  // suites.
  void TearDown() override { g_xreg = xreg_state{}; }
};

using xreg_ptr = xmem_ptr<xregexp>;

// Every malformed pattern must give a null program and exactly one error text. The cases show that
// a $ right after a closing parenthesis is read as a capture mark, so "(abc)$" fails, while
// "(abc)$0$" later ends with an end anchor.
TEST_F(Xreg, CompileErrorsGiveTheirText) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"(abc)$", "junk on $x"},
      {"(abc)$x", "junk on $x"},
      {"(a)$0(b)$0", "more than 1 $x"},
      {"a**", "nested *?+"},
      {"a+?", "nested *?+"},
      {"*a", "?+* follows nothing"},
      {"(+a)", "?+* follows nothing"},
      {"a|*b", "?+* follows nothing"},
      {"(a*)*", "*+ operand could be empty"},
      {"()+", "*+ operand could be empty"},
      {"(^)*", "*+ operand could be empty"},
      {"[z-a]", "invalid [] range"},
      {"[abc", "unmatched []"},
      {"[]", "unmatched []"},
      {"abc\\", "trailing \\"},
      {"(abc", "unmatched ()"},
      {"abc)", "unmatched ()"},
      {"a(b|c", "unmatched ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    g_errors.clear();
    // xreg_ptr frees the program at the end of each iteration, even when an expectation fails.
    xreg_ptr r(xregcmp(c.pattern));
    EXPECT_EQ(r, nullptr);
    // ASSERT rather than EXPECT, so g_errors[0] is never read from an empty vector.
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], c.error);
  }
}

// Each "(a)" opens one group and consumes one character. Thirty-nine groups compile and match 39
// 'a's, and a fortieth is refused.
TEST_F(Xreg, GroupLimitIsThirtyNine) {
  std::string ok, bad;
  for (int i = 0; i < 39; i++) ok += "(a)";
  bad = ok + "(a)";
  xreg_ptr r(xregcmp(ok.c_str()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(xregxec(r.get(), std::string(39, 'a').c_str()), 1);
  EXPECT_EQ(xregcmp(bad.c_str()), nullptr);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "too many ()");
}

// The null calls report in call order: xregcmp says "null argument", and both null xregxec calls
// say "null parameter".
TEST_F(Xreg, NullArgumentsAndDamagedPrograms) {
  EXPECT_EQ(xregcmp(nullptr), nullptr);
  EXPECT_EQ(xregxec(nullptr, "x"), 0);
  xreg_ptr r(xregcmp("a(b|c)d"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(xregxec(r.get(), nullptr), 0);
  EXPECT_EQ(g_errors,
            (std::vector<std::string>{"null argument", "null parameter",
                                      "null parameter"}));
  g_errors.clear();
  // program[0] holds XREG_MAGIC. Zeroing it gives "corrupted program", and restoring it makes
  // "abd" match again, which shows nothing else was changed.
  r->program[0] = 0;
  EXPECT_EQ(xregxec(r.get(), "abd"), 0);
  r->program[0] = XREG_MAGIC;
  EXPECT_EQ(xregxec(r.get(), "abd"), 1);
  // A node kind that does not exist, then a next offset pointing outside.
  r->program[1 + 3] = 15;
  // The unknown node kind is reported as "memory corruption".
  EXPECT_EQ(xregxec(r.get(), "abd"), 0);
  // 6 is put back first, so the next run checks only the offset byte, which reports "corrupted
  // pointers".
  r->program[1 + 3] = 6;
  r->program[1 + 1] = 0x7f;
  EXPECT_EQ(xregxec(r.get(), "abd"), 0);
  // A repetition of a node that cannot repeat.
  xreg_ptr star(xregcmp("a*"));
  ASSERT_NE(star, nullptr);
  ASSERT_EQ(star->program[4], 10);  // star, after the alternative node
  star->program[7] = 21;            // its operand becomes a group opening
  // A repeated group opening is reported as "internal foulup" and ends with no match.
  EXPECT_EQ(xregxec(star.get(), "aa"), 0);
  // One text per damaged run, in the order the runs were made.
  EXPECT_EQ(g_errors, (std::vector<std::string>{
                          "corrupted program", "memory corruption",
                          "corrupted pointers", "internal foulup"}));
}

// Each pattern against subjects: whether it matches and what the whole
// match covers.
TEST_F(Xreg, MatchesTheSyntax) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
    const char* whole;  // the text of the match when it matches
  };
  // Matches are leftmost and greedy with backtracking. For example, "abc*" on "abcabc" stops at
  // "abc", and ".*foo" on "a/foo/foo/b" backs off to the last "foo". A ] first in a set, or a -
  // first or last, is literal. Matching is case-sensitive, and bytes above 0x7f match by value,
  // including in ranges.
  const Case cases[] = {
      {"abc", "xxabcxx", true, "abc"},
      {"abc", "ab", false, ""},
      {"abc*", "ab", true, "ab"},
      {"abc*", "abccc", true, "abccc"},
      {"abc*", "abcabc", true, "abc"},
      {"abc+", "ab", false, ""},
      {"ab?c", "ac", true, "ac"},
      {"x*", "hello", true, ""},
      {"x*", "", true, ""},
      {"$", "hello", true, ""},
      {"^", "", true, ""},
      {"^ab", "cab", false, ""},
      {"b$", "abab", true, "b"},
      {"a.c", "a\nc", true, "a\nc"},
      {"a.c", "ac", false, ""},
      {"[a-c]+", "xxbcaz", true, "bca"},
      {"[^a-c]+", "abxyc", true, "xy"},
      {"[]x]+", "a]x]b", true, "]x]"},
      {"[-x]+", "a-x-b", true, "-x-"},
      {"[x-]+", "a-x-b", true, "-x-"},
      {"[^]]", "]]a", true, "a"},
      {"[a\\]+", "x\\a\\y", true, "\\a\\"},
      {"[^a]", "a", false, ""},
      {"a|b|c", "zzc", true, "c"},
      {"(ab|a)(bc|c)", "abc", true, "abc"},
      {"(a|b)*c", "ababc", true, "ababc"},
      {"(ab)+", "xababab", true, "ababab"},
      {"(ab)+", "xa", false, ""},
      {"()", "q", true, ""},
      {"a()b", "ab", true, "ab"},
      {"a(|b)c", "ac", true, "ac"},
      {"\\t\\n\\r\\f", "\t\n\r\f", true, "\t\n\r\f"},
      {"\\.\\*\\q", "a.*q", true, ".*q"},
      {"a\\$", "a$", true, "a$"},
      {"(abc)$0$", "xabc", true, "abc"},
      {"(abc)$0$", "abcx", false, ""},
      {"Ab", "ab", false, ""},
      {".*foo", "a/foo/foo/b", true, "a/foo/foo"},
      {"a[0-9]*b", "a12345b", true, "a12345b"},
      {"^(.*)/([^/]*)$0$", "/usr/lib/x.so", true, "/usr/lib/x.so"},
      {"\xe9+", "a\xe9\xe9", true, "\xe9\xe9"},
      {"[\x80-\xff]+", "ab\xe9\xfa", true, "\xe9\xfa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
    xreg_ptr r(xregcmp(c.pattern));
    // The last error text explains a failed compile. The guard keeps back() off an empty vector.
    ASSERT_NE(r, nullptr) << (g_errors.empty() ? "" : g_errors.back());
    int rc = xregxec(r.get(), c.subject);
    EXPECT_EQ(rc, c.match ? 1 : 0);
    if (rc == 1) {
      // starts[0] and ends[0] point into the subject and bound the whole match, so the pair builds
      // the matched text.
      EXPECT_EQ(std::string(r->starts[0], r->ends[0]), c.whole);
    }
  }
  // No case, whether it matches or not, may report an error.
  EXPECT_TRUE(g_errors.empty());
}

// A leading literal sets first_char, ^ sets anchored, and a top-level alternation leaves both
// hints empty. In ".*foo[0-9]bar.*" the literals "foo" and "bar" both have length 3, so the later
// one, "bar", becomes required. A subject lacking "bar" then fails.
TEST_F(Xreg, HintsAreSet) {
  xreg_ptr lit(xregcmp("abc[0-9]"));
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->first_char, 'a');
  EXPECT_EQ(lit->anchored, 0);
  xreg_ptr anc(xregcmp("^x"));
  ASSERT_NE(anc, nullptr);
  EXPECT_NE(anc->anchored, 0);
  // Two top-level alternatives: no hints.
  xreg_ptr alt(xregcmp("ab|cd"));
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(alt->first_char, 0);
  EXPECT_EQ(alt->required, nullptr);
  // Starting with a repetition: the longest literal (the later of equals).
  xreg_ptr req(xregcmp(".*foo[0-9]bar.*"));
  ASSERT_NE(req, nullptr);
  ASSERT_NE(req->required, nullptr);
  EXPECT_EQ(std::string(req->required, req->required_len), "bar");
  EXPECT_EQ(xregxec(req.get(), "/x/foo1bar"), 1);
  EXPECT_EQ(xregxec(req.get(), "/x/foo1ba"), 0);
}

// $0, $1 and $2 mark groups 1, 4 and 5, counted by opening parenthesis. The nested (FISH) and
// (DES) are groups 2 and 3, which is why capture_map holds 1, 4, 5.
constexpr const char* KEY_LINE =
    "^[ \t]*([1-9]|(FISH)|(DES))$0[ \t]+\"([^\"]+)$1\"(([ \t]*#.*)|([ "
    "\t]*))$2$";
// The empty alternative "()" makes the second field optional, so a line with only a path still
// matches and gives an empty $1.
constexpr const char* TREE_LINE =
    "^[ \t]*([^ \t#]+)$0(([ \t]+([^ \t]+)$1)|())(([ \t]*#.*)|([ \t]*))$2$";

// The two line formats of the key and tree files.
TEST_F(Xreg, KeyAndTreeLines) {
  xreg_ptr key(xregcmp(KEY_LINE));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->capture_map[0], 1);
  EXPECT_EQ(key->capture_map[1], 4);
  EXPECT_EQ(key->capture_map[2], 5);
  // Marks that no group uses stay at -1.
  for (int d = 3; d < XREG_NMARKS; d++) EXPECT_EQ(key->capture_map[d], -1);
  xreg_ptr tree(xregcmp(TREE_LINE));
  ASSERT_NE(tree, nullptr);

  struct Case {
    xregexp* prog;
    const char* line;
    bool match;
    const char *c0, *c1, *c2;
  };
  const Case cases[] = {
      {key.get(), "3 \"my secret\" # home", true, "3", "my secret", " # home"},
      {key.get(), "  FISH\t\"k\"", true, "FISH", "k", ""},
      {key.get(), "DES \"a b c\"  ", true, "DES", "a b c", "  "},
      {key.get(), "0 \"x\"", false, "", "", ""},
      {key.get(), "3 \"\"", false, "", "", ""},
      {key.get(), "3\"x\"", false, "", "", ""},
      {key.get(), "3 \"x\" junk", false, "", "", ""},
      {tree.get(), "/home/users 2 # two", true, "/home/users", "2", " # two"},
      {tree.get(), "/data", true, "/data", "", ""},
      {tree.get(), "  /data\t# none", true, "/data", "", "\t# none"},
      {tree.get(), "# only a comment", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Prefilled buffers reveal whether a failed match wrote anything.
    char b0[128] = "unchanged", b1[128] = "unchanged", b2[128] = "unchanged";
    // Buffers are passed positionally by mark number, and null slots skip marks that are not used.
    // The result is non-null on a match.
    const char* rc = xregex(c.prog, c.line, b0, b1, b2, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc != nullptr, c.match);
    if (c.match) {
      EXPECT_STREQ(b0, c.c0);
      EXPECT_STREQ(b1, c.c1);
      EXPECT_STREQ(b2, c.c2);
    } else {
      EXPECT_STREQ(b0, "unchanged");
      EXPECT_STREQ(b1, "unchanged");
    }
  }
}

// A repeated group keeps its last iteration, so "ab" gives "b". An absent optional group writes an
// empty string over "old", and mark $3 fills the fourth buffer.
TEST_F(Xreg, CapturesOfRepeatedAndAbsentGroups) {
  xreg_ptr r(xregcmp("(a|b)$0+"));
  ASSERT_NE(r, nullptr);
  char b[8] = "x";
  ASSERT_NE(xregex(r.get(), "ab", b), nullptr);
  EXPECT_STREQ(b, "b");

  xreg_ptr opt(xregcmp("x(y)$3?z"));
  ASSERT_NE(opt, nullptr);
  char o[8] = "old";
  ASSERT_NE(xregex(opt.get(), "xz", nullptr, nullptr, nullptr, o), nullptr);
  EXPECT_STREQ(o, "");
  ASSERT_NE(xregex(opt.get(), "xyz", nullptr, nullptr, nullptr, o), nullptr);
  EXPECT_STREQ(o, "y");
}

// A capture must fit its buffer with its NUL: exactly at the size it does,
// one byte more is refused and no buffer is touched.
TEST_F(Xreg, CaptureBufferBound) {
  // "aaa" plus its NUL fills char[4] exactly. "aaaa" needs 5 bytes, so the call fails before
  // copying into either buffer.
  xreg_ptr r(xregcmp("^(a*)$0-(b*)$1$"));
  ASSERT_NE(r, nullptr);
  char small[4] = "old";
  char other[16] = "old";
  EXPECT_NE(xregex(r.get(), "aaa-bb", small, other), nullptr);
  EXPECT_STREQ(small, "aaa");
  EXPECT_STREQ(other, "bb");
  // memcpy with 4 bytes restores "old" with its NUL in the 4-byte buffer.
  std::memcpy(small, "old", 4);
  std::strcpy(other, "old");
  EXPECT_EQ(xregex(r.get(), "aaaa-bb", small, other), nullptr);
  EXPECT_STREQ(small, "old");
  EXPECT_STREQ(other, "old");
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "capture buffer too small");
  // A zero-sized buffer holds nothing, not even the empty capture.
  EXPECT_EQ(xregex(r.get(), "-", xreg_buf(other, 0)), nullptr);
}

// Deep recursion and exponential backtracking end as no match with an error
// instead of exhausting the stack or the time.
TEST_F(Xreg, RunawayMatchesAreBounded) {
  // Each (a|b) iteration adds a recursion level, so 100000 'a's exceed the depth bound. "^(a+)*b$"
  // cannot match, and it exhausts the step limit instead.
  struct Case {
    const char* pattern;
    std::string subject;
    const char* error;
  };
  const Case cases[] = {
      {"^(a|b)*$", std::string(100000, 'a'), "nesting too deep"},
      // Quadratic even with failures remembered: the step limit holds.
      {"^(a+)*b$", std::string(100000, 'a'), "too much backtracking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    g_errors.clear();
    xreg_ptr r(xregcmp(c.pattern));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(xregxec(r.get(), c.subject.c_str()), 0);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], c.error);
  }
  // A long path under the bounds still matches.
  g_errors.clear();
  // The loop stops at exactly 1000 characters, 125 copies of "/abcdefg", which stays within both
  // bounds.
  xreg_ptr r(xregcmp("^(/[a-z]+)+$"));
  ASSERT_NE(r, nullptr);
  std::string path;
  while (path.size() < 1000) path += "/abcdefg";
  EXPECT_EQ(xregxec(r.get(), path.c_str()), 1);
  // One level of recursion per character over the longest path.
  xreg_ptr chars(xregcmp("^([a-z]|/)*$"));
  ASSERT_NE(chars, nullptr);
  // At MAXPATHLEN_QVS the depth bound must still allow one level per character.
  path.resize(MAXPATHLEN_QVS);
  EXPECT_EQ(xregxec(chars.get(), path.c_str()), 1);
  EXPECT_TRUE(g_errors.empty());
}

// Nested repetitions used to backtrack exponentially until the step limit
// gave up after twenty million steps, reporting "too much backtracking".
// Remembering failed positions answers them, right, within the limit.
TEST_F(Xreg, NestedRepetitionsAreAnsweredWithinTheLimit) {
  struct Case {
    const char* pattern;
    std::string subject;
    int hit;
  };
  const std::string upper(3000, 'A');
  // Each pattern would backtrack exponentially. hit is the expected xregxec result, and no error
  // text may appear.
  const Case cases[] = {
      {"^(a|a)*c$", std::string(2000, 'a'), 0},
      {"^(a|a)*c$", std::string(2000, 'a') + "c", 1},
      {"(x+x+)+y", std::string(2000, 'x'), 0},
      {"(x+x+)+y", std::string(2000, 'x') + "y", 1},
      {"^([A-Z_]+)$0*$", upper + "a", 0},
      {"^([A-Z_]+)$0*-$", upper + "-", 1},
      {"^(([a-z]+/)*[a-z]+)+$", std::string(300, 'a') + "/b/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    g_errors.clear();
    xreg_ptr r(xregcmp(c.pattern));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(xregxec(r.get(), c.subject.c_str()), c.hit);
    // front() is streamed only when the expectation fails, and g_errors is then non-empty.
    EXPECT_TRUE(g_errors.empty()) << g_errors.front();
  }
  // Captures still come from the match found.
  xreg_ptr r(xregcmp("^(x+x+)$0+y"));
  ASSERT_NE(r, nullptr);
  char out[64];
  const std::string subject = std::string(40, 'x') + "y";
  ASSERT_NE(xregex(r.get(), subject.c_str(), out), nullptr);
  // How the x's split between the two x+ is not fixed, only that each needs one, so the capture
  // holds at least two.
  EXPECT_GE(std::strlen(out), 2u);
  EXPECT_TRUE(g_errors.empty());
}

// 70000 literal characters exceed the program size, and compilation fails with "regexp too big".
TEST_F(Xreg, HugePatternIsRefused) {
  std::string big(70000, 'a');
  EXPECT_EQ(xregcmp(big.c_str()), nullptr);
  ASSERT_EQ(g_errors.size(), 1u);
  EXPECT_EQ(g_errors[0], "regexp too big");
}

}  // namespace
}  // namespace qvs

/*
 * Tests the list-file code: tokenising with getqmot, escaping with quotemot, the four element
 * loaders and how they differ, the dump_plist/load_plist pair, and the one-line-per-element
 * jsavelist/jloadlist format. The helpers turn an xlist's element and property chains into vectors
 * of name/value pairs, so a whole list can be compared with a single EXPECT_EQ. The fixture gives
 * each test a temporary directory and a fresh list, and calls endlistfiles both before and after
 * the test. Most tests are tables of cases run in a loop under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "lib/listfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/common.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

using tokens = std::vector<std::pair<int, std::string>>;
using prop_list = std::vector<std::pair<std::string, std::string>>;

// Makes a heap copy with xmalloc, the form in which these tests pass every value to xaddprop and
// xlputprop; strlen + 1 leaves room for the NUL that strcpy writes.
char* xs(const char* s) {
  auto* d = static_cast<char*>(xmalloc(std::strlen(s) + 1));
  std::strcpy(d, s);
  return d;
}

// Follows the next pointers from the head, so the vector keeps the chain's order; a null head
// gives an empty vector.
prop_list props_of(const xpnode* p) {
  prop_list out;
  for (; p != nullptr; p = p->next) out.emplace_back(p->name, p->value);
  return out;
}

// Builds one prop_list per element, in chain order. l itself must not be null, but an empty
// element chain gives an empty vector.
std::vector<prop_list> elems_of(const xlist* l) {
  std::vector<prop_list> out;
  for (const xelem* e = l->elems; e != nullptr; e = e->next)
    out.push_back(props_of(e->props));
  return out;
}

// Reads text (which may hold NULs) to its end, at most 20 tokens.
tokens read_all(const std::string& text, bool comments = false) {
  // getqmot keeps its reader state in the shared g_listfile and leaves each token's text in
  // g_listfile.qmot, which is read right after each call; lookahead is zeroed so an earlier read
  // does not affect this one.
  g_listfile.lookahead = 0;
  g_listfile.qcomments = comments;
  qsource src;
  // The source is bounded by end rather than by a terminator, so text may hold NULs; the "NUL ends
  // the source" case shows that reading still stops at the first one.
  src.p = text.data();
  src.end = text.data() + text.size();
  tokens out;
  // The 20-token cap ends a run that never reaches QMOT_END; the QMOT_END token itself is kept as
  // the last entry.
  for (int i = 0; i < 20; ++i) {
    int k = getqmot(src);
    out.emplace_back(k, g_listfile.qmot);
    if (k == QMOT_END) break;
  }
  // Set back so that later reads and loaders skip comments again.
  g_listfile.qcomments = false;
  return out;
}

// A temporary directory, a fresh list and a clean reader for each test.
class ListFile : public ::testing::Test {
 protected:
  // endlistfiles runs before newlist, so nothing left by an earlier test is in place when this
  // test builds its list; the ASSERT on dir_ stops the test if the temporary directory could not
  // be made.
  void SetUp() override {
    endlistfiles();
    ASSERT_FALSE(dir_.empty());
    l_ = newlist();
    ASSERT_NE(l_, nullptr);
  }
  void TearDown() override {
    (void)freelist(l_);
    endlistfiles();
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void write(const char* name, const std::string& text) const {
    std::FILE* f = std::fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Reads byte by byte, so NULs are kept; "(missing)" is returned when the file cannot be opened,
  // and DumpRefusesWhatWouldNotLoadBack relies on this to see that no file was made.
  std::string read(const char* name) const {
    std::string out;
    std::FILE* f = std::fopen(path(name).c_str(), "r");
    if (f == nullptr) return "(missing)";
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    std::fclose(f);
    return out;
  }
  // Runs a loader on text.
  int load(int (*loader)(std::FILE*, xlist*), const std::string& text) {
    // The loaders take a FILE*, so the text goes through a real file named "in", rewritten on each
    // call. In these tests the loader's result is the number of elements read from the file: 0 for
    // an empty file, -1 for a malformed one.
    write("in", text);
    std::FILE* f = std::fopen(path("in").c_str(), "r");
    int n = loader(f, l_);
    std::fclose(f);
    return n;
  }

  // tmp_ must stay declared before dir_, because members are initialised in declaration order and
  // dir_ is taken from tmp_.path().
  testpeer::temp_dir tmp_{"listfile"};
  std::string dir_ = tmp_.path();
  xlist* l_ = nullptr;
};

TEST(GetQmot, Tokens) {
  // A token of QMOT_MAX characters is the longest that is accepted; the refused cases add one more
  // character.
  const std::string long_word(QMOT_MAX, 'w');
  struct Case {
    const char* what;
    std::string text;
    tokens want;
    bool comments = false;
  };
  // Each case lists every expected (kind, text) pair, ending with the end token. A backslash keeps
  // the next character as it is, so \n gives 'n'. A '-' is joined to whatever token follows it. A
  // string left open, or a token that is too long, gives QMOT_BAD with the first QMOT_MAX
  // characters as its text, and reading goes on with the next token.
  const Case cases[] = {
      {"blanks between words",
       " \t\r\nITEM\t{\n",
       {{3, "ITEM"}, {3, "{"}, {0, ""}}},
      {"quoted with escapes", R"("a\"b\\c\n")", {{2, "a\"b\\cn"}, {0, ""}}},
      {"empty string", R"("" x)", {{2, ""}, {3, "x"}, {0, ""}}},
      {"minus joins the next token",
       "- 12 -x -\"q\"",
       {{1, "-12"}, {3, "-x"}, {2, "-q"}, {0, ""}}},
      {"digits stop at a non-digit", "12ab}", {{1, "12"}, {3, "ab}"}, {0, ""}}},
      {"quote and hash inside a bare word", "a\"b#c", {{3, "a\"b#c"}, {0, ""}}},
      {"comment skipped", "# note \"x\nword", {{3, "word"}, {0, ""}}},
      {"comment returned",
       "#note\nword",
       {{4, "#note"}, {3, "word"}, {0, ""}},
       true},
      {"NUL ends the source", std::string("a\0b", 3), {{3, "a"}, {0, ""}}},
      {"empty source", "", {{0, ""}}},
      {"string left open", "\"abc", {{QMOT_BAD, "abc"}, {0, ""}}},
      {"1023 characters fit",
       long_word + " x",
       {{3, long_word}, {3, "x"}, {0, ""}}},
      {"1024 refused, reading goes on",
       long_word + "w x",
       {{QMOT_BAD, long_word}, {3, "x"}, {0, ""}}},
      {"1024 quoted refused",
       "\"" + long_word + "w\" x",
       {{QMOT_BAD, long_word}, {3, "x"}, {0, ""}}},
      {"1024 digits refused",
       std::string(QMOT_MAX + 1, '7'),
       {{QMOT_BAD, std::string(QMOT_MAX, '7')}, {0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.text, c.comments), c.want);
  }
}

TEST(QuoteMot, EscapesAndBound) {
  struct Case {
    const char* what;
    std::string text;
    bool refused;
    std::string want;
  };
  // a1021 plus a quote is QMOT_MAX - 1 characters, and QMOT_MAX once the quote is escaped, so it
  // fits. a1021 plus "a\" is QMOT_MAX characters, and the escaped backslash makes it QMOT_MAX + 1,
  // so it is refused. The quoted form carries no surrounding quote marks.
  const std::string a1021(QMOT_MAX - 2, 'a');
  const Case cases[] = {
      {"plain", "abc", false, "abc"},
      {"empty", "", false, ""},
      {"quote and backslash", "a\"b\\c", false, "a\\\"b\\\\c"},
      {"exactly 1023 once quoted", a1021 + "\"", false, a1021 + "\\\""},
      {"1024 once quoted", a1021 + "a\\", true, ""},
      {"1024 plain", std::string(QMOT_MAX + 1, 'a'), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* q = quotemot(c.text.c_str());
    if (c.refused) {
      EXPECT_EQ(q, nullptr);
    } else {
      // ASSERT rather than EXPECT, so a null result is never passed to std::string.
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(std::string(q), c.want);
    }
  }
}

TEST_F(ListFile, LoadersDifferInPropertyOrderAndListProperties) {
  // The first name is quoted and the second is bare, so the loaders see both forms.
  const std::string elems = "ITEM {\n \"a\" \"1\"\n b \"2\"\n}\n";
  const std::string with_props = "LP \"v\"\n" + elems;
  const prop_list ab = {{"a", "1"}, {"b", "2"}};
  const prop_list ba = {{"b", "2"}, {"a", "1"}};
  struct Case {
    const char* what;
    int (*loader)(std::FILE*, xlist*);
    const std::string* text;
    prop_list props;
    bool list_prop;
  };
  // nloadlist gets the text without the LP line, because a list property makes it fail (see the
  // malformed table). nloadlist and gloadlist give the properties as b then a; iloadlist and
  // hloadlist keep the file's order.
  const Case cases[] = {
      {"nloadlist", nloadlist, &elems, ba, false},
      {"gloadlist", gloadlist, &with_props, ba, true},
      {"iloadlist", iloadlist, &with_props, ab, true},
      {"hloadlist", hloadlist, &with_props, ab, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both calls come before each load, so each loader's result is compared with an empty start
    // and not with what the previous case left.
    razlist(l_);
    (void)razlprops(l_);
    EXPECT_EQ(load(c.loader, *c.text), 1);
    EXPECT_EQ(elems_of(l_), std::vector<prop_list>{c.props});
    EXPECT_EQ(xlgetprop(l_, "LP") != nullptr, c.list_prop);
  }
  // Checked after the loop, once hloadlist has run: the element property names a and b are
  // expected in hloadnames, and the list property name LP is not.
  ASSERT_NE(g_listfile.hloadnames, nullptr);
  EXPECT_NE(hlec(g_listfile.hloadnames, "a"), nullptr);
  EXPECT_NE(hlec(g_listfile.hloadnames, "b"), nullptr);
  EXPECT_EQ(hlec(g_listfile.hloadnames, "LP"), nullptr);
}

TEST_F(ListFile, MalformedFilesKeepWhatCameBefore) {
  const std::string good = "ITEM { n \"1\" }\n";
  struct Case {
    const char* what;
    int (*loader)(std::FILE*, xlist*);
    std::string text;
    int result;
    std::size_t elems_after;
  };
  // elems_after counts the good element plus any element kept before the failure. For example,
  // "bare } as a value" returns -1 but leaves 2 elements, while "missing {" leaves 1. A } inside
  // quotes is an ordinary value, so that case succeeds.
  const Case cases[] = {
      {"empty file", gloadlist, "", 0, 0},
      {"comments only", gloadlist, "# nothing\n", 0, 0},
      {"bare } as a value", iloadlist, good + "ITEM { a } }", -1, 2},
      {"quoted } is a value", iloadlist, good + "ITEM { a \"}\" }", 2, 2},
      {"missing {", gloadlist, good + "ITEM a \"b\"", -1, 1},
      {"element left open", iloadlist, good + "ITEM { a \"1\"", -1, 2},
      {"value missing at the end", iloadlist, good + "ITEM { a", -1, 2},
      {"list property without value", gloadlist, good + "name", -1, 1},
      {"list property in nloadlist", nloadlist, good + "p \"v\"", -1, 1},
      {"string left open", hloadlist, good + "ITEM { a \"1", -1, 2},
      {"token too long", iloadlist,
       good + "ITEM { a \"" + std::string(QMOT_MAX + 1, 'x') + "\" }", -1, 2},
      {"empty name", iloadlist, good + "ITEM { \"\" \"v\" }", -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    razlist(l_);
    EXPECT_EQ(load(c.loader, c.text), c.result);
    EXPECT_EQ(elems_of(l_).size(), c.elems_after);
    if (c.elems_after > 0) {
      // Whatever happens later in the file, the good element stays first and unchanged.
      EXPECT_EQ(elems_of(l_)[0], (prop_list{{"n", "1"}}));
    }
  }
}

// A loader's failure lines name the loader the caller used, whatever helper
// writes them.
TEST_F(ListFile, FailuresAreLoggedUnderTheLoadersName) {
  struct Case {
    const char* name;
    int (*loader)(std::FILE*, xlist*);
    const char* report;  // the loader's own error report
  };
  const Case cases[] = {
      {"nloadlist", nloadlist, "builtin: pspace: Erreur nloadlist"},
      {"gloadlist", gloadlist, "gloadlist: bad end"},
      {"iloadlist", iloadlist, "builtin: pspace: Erreur iloadlist"},
      {"hloadlist", hloadlist, "builtin: pspace: Erreur hloadlist"},
  };
  // g_log is global, so its pref function is saved here and put back after the loop.
  const log_pref_fn saved = g_log.pref;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_reset_for_tests();
    // Every setting is answered as absent, so log_init runs on its defaults.
    g_log.pref = [](const char*) -> const char* { return nullptr; };
    std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s", dir_.c_str());
    ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "qvs", 0), 0);
    // "ITEM a" has no '{', so every loader fails on it.
    EXPECT_EQ(load(c.loader, "ITEM a"), -1);
    logclose();
    const std::string log = read("log/qvs.lg1");
    // The line about the missing '{' must carry the name of the loader that was called, after a
    // space; the operator() check rules out a lambda's name appearing in its place.
    EXPECT_NE(log.find(std::string(" ") + c.name + ": Missing `{'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.report), std::string::npos) << log;
    EXPECT_EQ(log.find("operator()"), std::string::npos) << log;
    // Removing the log directory gives each loader's lines a fresh file to be checked in.
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/log'").c_str()), 0);
  }
  log_reset_for_tests();
  g_log.pref = saved;
}

TEST_F(ListFile, LoadingAppendsAfterExistingElements) {
  xaddprop(xaddelem(l_), "n", xs("old"));
  // The result 2 counts only the elements read from the file, not the one that was already there.
  EXPECT_EQ(load(iloadlist, "ITEM { n \"new1\" } ITEM { n \"new2\" }"), 2);
  EXPECT_EQ(elems_of(l_),
            (std::vector<prop_list>{
                {{"n", "old"}}, {{"n", "new1"}}, {{"n", "new2"}}}));
}

TEST_F(ListFile, SaveThenLoadGivesTheSameList) {
  // Each value is something the tokeniser treats specially when it is not quoted, so the round
  // trip has to depend on quotemot's escaping.
  const char* awkward[] = {
      "say \"hi\"",     "back\\slash", "",           "}",         "ITEM", "{",
      "#not a comment", "-12",         "two\nlines", "tab\there", "end\\"};
  xelem* last = nullptr;
  for (const char* v : awkward) {
    last = xpielem(last, l_);
    xaddprop(last, "value", xs(v));
    xaddprop(last, "s_name with \"quote\"", xs(v));
    xaddprop(last, "empty", xs(""));
  }
  // The list property names hold a quote, a space, a leading digit and a leading '-', and they
  // must come back unchanged.
  xlputprop(l_, "plain", xs("p\"1"));
  xlputprop(l_, "two words", xs(""));
  xlputprop(l_, "9lives", xs("\\"));
  xlputprop(l_, "-dash", xs("x"));
  ASSERT_EQ(dump_plist(l_, path("dump").c_str()), RETOUI);

  xlist* back = newlist();
  ASSERT_EQ(load_plist(back, path("dump").c_str()), RETOUI);
  EXPECT_EQ(elems_of(back), elems_of(l_));
  // The loader prepends list properties: they come back reversed.
  prop_list want = props_of(l_->props);
  // The expected order is the reverse of l_'s chain, matching what load_plist produces.
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(props_of(back->props), want);
  EXPECT_EQ(freelist(back), RETOUI);
}

TEST_F(ListFile, SaversWriteTheFileFormat) {
  xelem* e = xaddelem(l_);
  xaddprop(e, "a", xs("x\"y"));
  xaddprop(e, "b", xs(""));
  xlputprop(l_, "LP", xs("v"));
  xlmodiprop(l_, "count", -3);  // an integer is written as its text
  ASSERT_EQ(dump_plist(l_, path("g").c_str()), RETOUI);
  // List properties come first, one line each: a bare name, a tab, then the quoted value. Then
  // comes each element as ITEM with its quoted name/value pairs indented by a tab, and a blank
  // line after the closing brace. The integer -3 given to xlmodiprop is written as the string
  // "-3".
  EXPECT_EQ(read("g"),
            "count\t\"-3\"\n"
            "LP\t\"v\"\n"
            "ITEM\t{\n\t\"a\"\t\"x\\\"y\"\n\t\"b\"\t\"\"\n}\n\n");
  std::FILE* f = std::fopen(path("n").c_str(), "w");
  // nsavelist writes only the element part and returns the number of elements, 1 here.
  EXPECT_EQ(nsavelist(f, l_), 1);
  std::fclose(f);
  EXPECT_EQ(read("n"), "ITEM\t{\n\t\"a\"\t\"x\\\"y\"\n\t\"b\"\t\"\"\n}\n\n");
}

TEST_F(ListFile, DumpRefusesWhatWouldNotLoadBack) {
  // Only list properties: written, but no element means RETNON.
  xlputprop(l_, "LP", xs("v"));
  EXPECT_EQ(dump_plist(l_, path("props").c_str()), RETNON);
  EXPECT_EQ(read("props"), "LP\t\"v\"\n");

  // A value whose quoted form exceeds the token size: refused, no file.
  xelem* e = xaddelem(l_);
  // QMOT_MAX - 1 'v's and a quote become QMOT_MAX + 1 characters once the quote is escaped, one
  // too many.
  std::string big(QMOT_MAX - 1, 'v');
  big += '"';
  xaddprop(e, "big", xs(big.c_str()));
  EXPECT_EQ(dump_plist(l_, path("big").c_str()), RETNON);
  EXPECT_EQ(read("big"), "(missing)");
  std::FILE* f = std::fopen(path("big2").c_str(), "w");
  EXPECT_EQ(gsavelist(f, l_), -1);
  std::fclose(f);

  EXPECT_EQ(dump_plist(l_, path("no/such/dir").c_str()), RETNON);
  EXPECT_EQ(load_plist(l_, path("absent").c_str()), RETNON);
  // The earlier failures leave l_ holding the element added above, so a failed load that cleared
  // the list would show up here.
  EXPECT_NE(l_->elems, nullptr);  // not touched when the file is missing
}

TEST_F(ListFile, LineFormatRoundTrip) {
  xelem* last = nullptr;
  // The null entry gives an element with no "line" property; jsavelist still writes an empty line
  // for it and counts it among the 5.
  const char* values[] = {"first", "", nullptr, "  spaced  ", "last"};
  for (const char* v : values) {
    last = xpielem(last, l_);
    if (v != nullptr) xaddprop(last, "line", xs(v));
    xaddprop(last, "other", xs("x"));
  }
  std::FILE* f = std::fopen(path("lines").c_str(), "w");
  EXPECT_EQ(jsavelist(f, l_, "line"), 5);
  std::fclose(f);
  EXPECT_EQ(read("lines"), "first\n\n\n  spaced  \nlast\n");

  xlist* back = newlist();
  // The element "replaced" is missing from the expected result: unlike iloadlist, jloadlist does
  // not keep the elements already in the list.
  xaddprop(xaddelem(back), "line", xs("replaced"));
  f = std::fopen(path("lines").c_str(), "r");
  EXPECT_EQ(jloadlist(f, back, "line"), 5);
  std::fclose(f);
  std::vector<prop_list> want = {{{"line", "first"}},
                                 {{"line", ""}},
                                 {{"line", ""}},
                                 {{"line", "  spaced  "}},
                                 {{"line", "last"}}};
  EXPECT_EQ(elems_of(back), want);
  EXPECT_EQ(freelist(back), RETOUI);
}

TEST_F(ListFile, LineFormatBounds) {
  const std::string max(QMOT_MAX, 'm');
  struct Case {
    const char* what;
    std::string text;
    int result;
    std::vector<std::string> lines;
  };
  // A final line without a newline still counts. A line of QMOT_MAX characters fits, whether or
  // not it ends the file. QMOT_MAX + 1 gives -1, keeping only the lines before it.
  const Case cases[] = {
      {"no newline at the end", "a\nb", 2, {"a", "b"}},
      {"1023 characters and newline", max + "\nz\n", 2, {max, "z"}},
      {"1023 characters at the end", "z\n" + max, 2, {"z", max}},
      {"1024 characters refused", "z\n" + max + "m\ny\n", -1, {"z"}},
      {"empty file", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("in", c.text);
    std::FILE* f = std::fopen(path("in").c_str(), "r");
    EXPECT_EQ(jloadlist(f, l_, "L"), c.result);
    std::fclose(f);
    std::vector<std::string> got;
    for (const xelem* e = l_->elems; e != nullptr; e = e->next)
      got.emplace_back(*xgetprop(const_cast<xelem*>(e), "L"));
    EXPECT_EQ(got, c.lines);
  }
  // A value that would not come back as one line is refused.
  razlist(l_);
  // A newline inside the value would read back as two elements, so jsavelist returns -1.
  xaddprop(xaddelem(l_), "L", xs("two\nlines"));
  std::FILE* f = std::fopen(path("out").c_str(), "w");
  EXPECT_EQ(jsavelist(f, l_, "L"), -1);
  std::fclose(f);
}

}  // namespace
}  // namespace qvs

/*
 * Tests the backup selection logic: find-style filters compiled by filter_cmp and matched with
 * file_match, shell patterns, the standard, object and Notes checks that setbkupcrits installs,
 * file-system class lookups and the refusal report. A fixture builds a temporary tree whose modes,
 * sizes, times and owners it sets, and it resets the global criteria, walker, report, file-system
 * class and preference state before and after each test. Most tests follow one order: load a
 * request element with setbkupcrits, make a file current through check, then read the verdict,
 * g_bkp.bkperrcode, g_report and g_crit. Because chown gives files to another uid, building the
 * tree needs that privilege on Linux.
 */
#include "backup/criteria.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/fsclass.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

namespace fs = std::filesystem;

// These are the owner and group of the "owned" file; the -user and -group filter cases select it
// by these numbers.
constexpr uid_t OTHER_UID = 1234;
constexpr gid_t OTHER_GID = 4321;
// This is the number of seconds in a day; every time in the tree is set as a multiple of it away
// from now_.
constexpr std::time_t DAY = 86400;

// A temporary tree of files whose modes, sizes, times and owners the test
// sets, and a clean criteria, walker and report state around each test.
class Criteria : public ::testing::Test {
 protected:
  // The globals are replaced with fresh values, so nothing from an earlier test carries over, such
  // as an installed check or report entries. inibkpcrits(true) is the reset used between requests,
  // and inibkpcrits(false) is the per-file reset that check uses.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    inibkpcrits(true);
    g_crit = crit_state{};
    g_bkp = bkp_state{};
    g_bkp.service = "LISTDIR";
    resetreport();
    fsclass_reset();
    endprefs();
    // old_ lies ten days back, so it falls beyond the five-day thresholds of the -mtime +5 and
    // -mtime -5 cases.
    now_ = std::time(nullptr);
    old_ = now_ - 10 * DAY;
  }
  void TearDown() override {
    // list_ holds every element built by element(), and freeing it here also covers tests that
    // stop early on a failed ASSERT.
    if (list_ != nullptr) freelist(list_);
    list_ = nullptr;
    inibkpcrits(true);
    resetreport();
    fsclass_reset();
    endprefs();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes size bytes of 'x', then sets mode, owner and both times. On Linux, chown to a uid other
  // than the caller's needs privilege.
  void mkfile(const std::string& name, std::size_t size, mode_t mode,
              std::time_t mtime, uid_t uid = 0, gid_t gid = 0) {
    std::string p = path(name);
    {
      std::ofstream f(p, std::ios::binary);
      f << std::string(size, 'x');
    }
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    settime(name, mtime);
  }
  void mkdir(const std::string& name, std::time_t mtime) {
    ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0);
    settime(name, mtime);
  }
  void settime(const std::string& name, std::time_t mtime) {
    // utimes takes the access time first and then the modification time. Both are set to mtime,
    // which is why -atime -2 selects the same file as a recent mtime does.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path(name).c_str(), tv), 0);
  }

  // The tree most filter cases run on.
  void mktree() {
    // Sizes sit around 1024-byte units. As the -size cases show, 0 bytes count as 0, 1 to 1024
    // bytes count as 1 and 1025 bytes count as 2; big.dat's 102401 bytes count as 101, just over
    // +100.
    mkfile("a.c", 0, 0644, old_);
    mkfile("b.h", 1, 0600, old_);
    mkfile("c.txt", 1024, 0644, old_);
    mkfile("d.txt", 1025, 0644, now_ - DAY);
    mkfile("big.dat", 100 * 1024 + 1, 0644, old_);
    mkfile("owned", 10, 0640, old_, OTHER_UID, OTHER_GID);
    mkdir("sub", old_);
    // Creating inner gives sub a link count of 3 (its entry, its own "." and inner's ".."), which
    // -links +2 selects. Creating it also changes sub's mtime, so the time is set again
    // afterwards.
    ASSERT_EQ(::mkdir(path("sub/inner").c_str(), 0755), 0);
    settime("sub", old_);
  }
  // The names are in sorted order, because selected keeps this order and the cases compare whole
  // vectors.
  static std::vector<std::string> tree_names() {
    return {"a.c", "b.h", "big.dat", "c.txt", "d.txt", "owned", "sub"};
  }

  // The entries of the tree that a compiled filter selects.
  std::vector<std::string> selected(const sfndnode* root) const {
    // Each name is matched by its full path against the compiled tree, and RETOUI from file_match
    // means it is selected.
    std::vector<std::string> out;
    for (const std::string& n : tree_names())
      if (file_match(path(n).c_str(), root) == RETOUI) out.push_back(n);
    return out;
  }

  // Makes `name` the walker's current file and runs the standard check.
  int check(const std::string& name) {
    std::string p = path(name);
    // Both names get the same full path, and the status is read into bkpstbuf, so the check works
    // on this file.
    EXPECT_TRUE(g_bkp.bkpfullcmpname.assign(p));
    EXPECT_TRUE(g_bkp.bkpfname.assign(p));
    EXPECT_EQ(::stat(p.c_str(), &g_bkp.bkpstbuf), 0);
    // This clears the verdict kept for the previous file; without it std_match_crits answers from
    // that verdict, as RefusalReportAndCachedVerdict shows.
    inibkpcrits(false);
    return std_match_crits();
  }

  // A request element holding the given properties.
  xelem* element(
      std::initializer_list<std::pair<const char*, std::string>> props) {
    // Elements accumulate in one list per test. Each value is copied into its own xmalloc buffer
    // together with its terminating zero.
    if (list_ == nullptr) list_ = newlist();
    xelem* e = xaddelem(list_);
    for (const auto& [name, value] : props) {
      char* v = static_cast<char*>(xmalloc(value.size() + 1));
      std::memcpy(v, value.c_str(), value.size() + 1);
      xaddprop(e, name, v);
    }
    return e;
  }

  // Writes the text as a preference file in the temp dir and loads it; endprefs in SetUp and
  // TearDown drops it again.
  void prefs(const std::string& text) {
    std::string p = path("qvs.prf");
    std::ofstream(p) << text;
    ASSERT_EQ(loadprefs(p.c_str()), RETOUI);
  }

  testpeer::temp_dir tmp_{"crit"};
  std::string dir_ = tmp_.path();
  std::time_t now_ = 0, old_ = 0;
  xlist* list_ = nullptr;
};

// Every filter of the table against the tree; the names it selects.
TEST_F(Criteria, FilterSelectsFiles) {
  mktree();
  struct stat ac;
  // The inode number is only known at run time, so the -inum case is built from it.
  ASSERT_EQ(::stat(path("a.c").c_str(), &ac), 0);
  using names = std::vector<std::string>;
  struct Case {
    std::string filter;
    names want;
  };
  // Expected names are in tree order. "! ( -user root -o -perm 644 )" keeps only owned, the one
  // entry not owned by root whose mode 0640 is also not 644. "-mtime -5" and "-atime -2" pick
  // d.txt, which is one day old; every other entry is ten days old.
  const Case cases[] = {
      {"-name *.c -o -name *.h", {"a.c", "b.h"}},
      {"-type f -size +100", {"big.dat"}},
      {"-size 1", {"b.h", "c.txt", "owned"}},
      {"-size 2", {"d.txt"}},
      {"-size 0", {"a.c"}},
      {"-size -1 -type f", {"a.c"}},
      {"-perm 644", {"a.c", "big.dat", "c.txt", "d.txt"}},
      {"-perm +644", {"a.c", "big.dat", "c.txt", "d.txt"}},
      {"-perm -100644", {"a.c", "big.dat", "c.txt", "d.txt"}},
      {"-perm -644", {}},
      {"-type d", {"sub"}},
      {"-type dir", {"sub"}},
      {"! ( -user root -o -perm 644 )", {"owned"}},
      {"-user 1234", {"owned"}},
      {"-group 4321 -a -type f", {"owned"}},
      {"-user root -type f -perm 600", {"b.h"}},
      {"-links +2", {"sub"}},
      {"-inum " + std::to_string(ac.st_ino), {"a.c"}},
      {"-newer " + path("c.txt") + " -type f", {"d.txt"}},
      {"-mtime -5", {"d.txt"}},
      {"-mtime +5 -type f -name *.txt", {"c.txt"}},
      {"-atime -2", {"d.txt"}},
      {"( -name a.c )", {"a.c"}},
      {"-name ?.? -o -name [b-c]*.dat", {"a.c", "b.h", "big.dat"}},
  };
  // A null root fails the case at once, and each compiled tree is freed before the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    sfndnode* root = filter_cmp(c.filter.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(selected(root), c.want);
    freefndnode(root);
  }
}

// "-mtime 3" is one exact second, three days before the compilation.
TEST_F(Criteria, MtimeWithoutSignIsOneSecond) {
  // An unsigned -mtime is measured from the moment of compilation. The result is valid only if the
  // clock stayed in the same second from t0 through matching, so up to five tries are made.
  for (int tries = 0; tries < 5; tries++) {
    std::time_t t0 = std::time(nullptr);
    // "three" lies exactly three days before t0 and "near" one second later, so only the first may
    // match.
    mkfile("three", 1, 0644, t0 - 3 * DAY);
    mkfile("near", 1, 0644, t0 - 3 * DAY + 1);
    sfndnode* root = filter_cmp("-mtime 3");
    ASSERT_NE(root, nullptr);
    bool same_second = std::time(nullptr) == t0;
    int three = file_match(path("three").c_str(), root);
    int near = file_match(path("near").c_str(), root);
    freefndnode(root);
    // Results from a run that crossed a second boundary are thrown away, and the files are written
    // again.
    if (!same_second) continue;
    EXPECT_EQ(three, RETOUI);
    EXPECT_EQ(near, RETNON);
    return;
  }
  FAIL() << "the clock kept moving";
}

// Bad filters are refused with the message an operator sees in the log.
TEST_F(Criteria, FilterSyntaxErrors) {
  // many repeats "-type f " 18 times, which is 36 tokens, one over the limit. most drops the first
  // pair and adds "!", giving 34 + 1 = 35 tokens, which must still compile.
  std::string many;
  for (int i = 0; i < 18; i++) many += "-type f ";  // 36 tokens
  std::string most = "! " + many.substr(8);         // 35 tokens
  struct Case {
    std::string filter;
    const char* message;  // null: refused without a message
  };
  const Case cases[] = {
      {"-name", "syntax error in filter -name, argument expected"},
      {"( -type d", "syntax error in filter ( -type d, ) expected"},
      {"-type x", "error in filter -type x : -type needs b, c, d or f"},
      {"-foo", "error in filter -foo :syntax error, type '0' unknown"},
      {"-name a -o",
       "error in filter -name a -o :syntax error, type '-1' unknown"},
      {"-type d )", nullptr},
      {"-size 12k", "syntax error in filter -size 12k: illegal numeric value"},
      {"-size +", "syntax error in filter -size +: illegal numeric value"},
      {"-perm 9", "syntax error in filter -perm 9: illegal numeric value"},
      {"-size 99999999999999999999999",
       "syntax error in filter -size 99999999999999999999999: illegal "
       "numeric value"},
      {"-user nosuchuser_qvs", "User nosuchuser_qvs not found"},
      {"-group nosuchgroup_qvs", "User nosuchgroup_qvs not found"},
      {"-newer /nonexistent/qvs -type f",
       "-newer: can't get status of /nonexistent/qvs"},
      {"", nullptr},
      {" \t ", nullptr},
      {many, "more than 35 tokens"},
  };
  // The private log at level 100 writes the refusal messages where CaptureStderr can read them.
  ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "qvs", 1), 0);
  xlog_setlevel(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ::testing::internal::CaptureStderr();
    sfndnode* root = filter_cmp(c.filter.c_str());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(root, nullptr);
    freefndnode(root);
    // A case without a message only checks that no line mentioning "filter" was logged.
    if (c.message != nullptr)
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else
      EXPECT_EQ(err.find("filter"), std::string::npos) << err;
  }
  log_reset_for_tests();
  // The log is reset first, and the 35-token filter must then compile to a tree.
  sfndnode* root = filter_cmp(most.c_str());
  EXPECT_NE(root, nullptr);
  freefndnode(root);
}

// A pattern ends at the first blank or tab, so "x.c -type f" and "x.c\t" match like "x.c". An
// unclosed bracket never matches, a backslash makes the next character literal, and a '-' at the
// end of a set is literal. "*" and "?" match "/usr/" while "usr" does not, and a path ending in
// "/" fails "*.c".
TEST_F(Criteria, ShellPatterns) {
  // A run of 1000 'a's can never match a pattern ending in b; this case checks that the many
  // backtracking choices still end in RETNON.
  const std::string many_a(1000, 'a');
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"/x/bx", "[a-c]x", true},
      {"/x/dx", "[a-c]x", false},
      {"-", "[ab-]", true},
      {"b", "[ab-]", true},
      {"/x/*", "\\*", true},
      {"/x/a", "\\*", false},
      {"/usr/", "*", true},
      {"/usr/", "?", true},
      {"/usr/", "usr", false},
      {"dir/x.c", "*.c", true},
      {"dir/x.c/", "*.c", false},
      {"x.c.h", "*.c", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"aXbYc", "*a*b*c", true},
      {"aXbYd", "*a*b*c", false},
      {"x.c", "x.c -type f", true},
      {"x.c", "x.c\t", true},
      {"a", "[abc", false},
      {"]", "[\\]]", true},
      {"q", "[a-cq]", true},
      {"abc", "", false},
      {"", "*", true},
      {many_a.c_str(), "*a*a*a*a*a*a*a*a*b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path);
    EXPECT_EQ(smatch(c.path, c.pattern), c.match ? RETOUI : RETNON);
  }
}

// std_match_crits: each request and file, the verdict, the reason code,
// what reaches the status report and whether the file goes as unchanged.
TEST_F(Criteria, StandardDecisionOrder) {
  mktree();
  mkfile("x.log", 5, 0644, old_);
  mkfile("future", 5, 0644, now_ + 2 * DAY);
  // Creating a file sets its status-change time to now: "not modified"
  // needs a date after it.
  const std::string gt = std::to_string(now_ + DAY);
  // lt lies five days back: d.txt, one day old, is after it and refused with 64, while a.c, ten
  // days old, is before it and accepted.
  const std::string lt = std::to_string(now_ - 5 * DAY);
  // eq is a.c's exact mtime, so n_mteq accepts a.c and refuses d.txt.
  const std::string eq = std::to_string(old_);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> props;
    bool sndunchanged;
    const char* file;
    int rc;
    int code;       // bkperrcode after a refusal
    long reported;  // files not treated counted
    bool unchanged;
  };
  // Time criteria refuse with 64, or with 65 for n_mtgt, unless sndunchanged is set; then the file
  // is accepted and marked unchanged. When s_rexi and s_rexe are both given, a file matching
  // neither or both is accepted. An s_rexi match wins over a failing filter, only filter refusals
  // are counted, and a filter or expression that fails to compile restricts nothing.
  const Case cases[] = {
      {"no criteria", {}, false, "a.c", RETOUI, 0, 0, false},
      {"mteq differs", {{"n_mteq", eq}}, false, "d.txt", RETNON, 64, 0, false},
      {"mteq equal", {{"n_mteq", eq}}, false, "a.c", RETOUI, 0, 0, false},
      {"mtgt not modified",
       {{"n_mtgt", gt}},
       false,
       "a.c",
       RETNON,
       65,
       0,
       false},
      {"mtgt modified", {{"n_mtgt", gt}}, false, "future", RETOUI, 0, 0, false},
      {"mtgt unchanged sent",
       {{"n_mtgt", gt}},
       true,
       "a.c",
       RETOUI,
       0,
       0,
       true},
      {"mtlt", {{"n_mtlt", lt}}, false, "d.txt", RETNON, 64, 0, false},
      {"mtlt before", {{"n_mtlt", lt}}, false, "a.c", RETOUI, 0, 0, false},
      {"time that does not parse",
       {{"n_mtlt", "soon"}},
       false,
       "d.txt",
       RETNON,
       64,
       0,
       false},
      {"only rexi, not met",
       {{"s_rexi", "\\.c$"}},
       false,
       "b.h",
       RETNON,
       66,
       0,
       false},
      {"only rexi, met",
       {{"s_rexi", "\\.c$"}},
       false,
       "a.c",
       RETOUI,
       0,
       0,
       false},
      {"rexi and rexe, neither",
       {{"s_rexi", "\\.c$"}, {"s_rexe", "\\.log$"}},
       false,
       "b.h",
       RETOUI,
       0,
       0,
       false},
      {"rexi and rexe, both",
       {{"s_rexi", "x"}, {"s_rexe", "\\.log$"}},
       false,
       "x.log",
       RETOUI,
       0,
       0,
       false},
      {"rexe met, not reported",
       {{"s_rexe", "\\.log$"}},
       false,
       "x.log",
       RETNON,
       67,
       0,
       false},
      {"inclusion wins over filter",
       {{"s_rexi", "\\.c$"}, {"s_rexe", "zz"}, {"s_fltr", "-type d"}},
       false,
       "a.c",
       RETOUI,
       0,
       0,
       false},
      {"filter mismatch reported",
       {{"s_fltr", "-name *.h"}},
       false,
       "a.c",
       RETNON,
       62,
       1,
       false},
      {"filter match",
       {{"s_fltr", "-name *.h"}},
       false,
       "b.h",
       RETOUI,
       0,
       0,
       false},
      {"bad filter ignored",
       {{"s_fltr", "-type q"}},
       false,
       "a.c",
       RETOUI,
       0,
       0,
       false},
      {"bad rexi ignored",
       {{"s_rexi", "(a"}},
       false,
       "a.c",
       RETOUI,
       0,
       0,
       false},
      {"directory skips times and expressions",
       {{"n_mteq", "1"}, {"s_rexi", "nomatch"}},
       false,
       "sub",
       RETOUI,
       0,
       0,
       false},
      {"directory meets the filter",
       {{"s_fltr", "-type f"}},
       false,
       "sub",
       RETNON,
       62,
       1,
       false},
      {"directory unchanged",
       {{"n_mtgt", gt}},
       true,
       "sub",
       RETOUI,
       0,
       0,
       true},
      {"xdev INIT is no restriction",
       {{"s_xdev", "INIT"}},
       false,
       "sub",
       RETOUI,
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inibkpcrits(true);
    resetreport();
    // Elements accumulate in list_ across cases, and only the newest one is passed to
    // setbkupcrits.
    if (list_ == nullptr) list_ = newlist();
    xelem* e = xaddelem(list_);
    for (const auto& [name, value] : c.props) {
      char* v = static_cast<char*>(xmalloc(value.size() + 1));
      std::memcpy(v, value.c_str(), value.size() + 1);
      xaddprop(e, name, v);
    }
    ASSERT_EQ(setbkupcrits(e, c.sndunchanged), RETOUI);
    // With regular_file as SetUp left it, setbkupcrits installs the standard check.
    EXPECT_EQ(g_bkp.pfnbk_check_crits, &std_match_crits);
    // The code is cleared because it is only set on refusal; otherwise a stale code would carry
    // into the next accepted case.
    g_bkp.bkperrcode = 0;
    EXPECT_EQ(check(c.file), c.rc);
    EXPECT_EQ(g_bkp.bkperrcode, c.code);
    // Only refusals that reach the report are counted, and in these cases those are the filter
    // refusals with code 62.
    EXPECT_EQ(g_report.nfilesnot + g_report.ndirsnot, c.reported);
    EXPECT_EQ(g_crit.bkpunchanged, c.unchanged);
  }
  freelist(list_);
  list_ = nullptr;
}

// A filter refusal goes to the report with its reason text and criterion;
// the verdict on a file is kept until the next file.
TEST_F(Criteria, RefusalReportAndCachedVerdict) {
  mktree();
  xelem* e = element({{"s_fltr", "-name *.h"}});
  ASSERT_EQ(setbkupcrits(e, false), RETOUI);
  ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "qvs", 1), 0);
  // Level 20 is enough to log the "Bad end" line that names the file.
  xlog_setlevel(20);
  ::testing::internal::CaptureStderr();
  // a.c does not end in .h, so the filter refuses it with 62.
  EXPECT_EQ(check("a.c"), RETNON);
  const std::string err = ::testing::internal::GetCapturedStderr();
  log_reset_for_tests();
  EXPECT_NE(err.find(" std_match_crits: Bad end: filters does not match for "
                     "file `" +
                     path("a.c") + "'"),
            std::string::npos)
      << err;
  // The first report entry carries the code, the full path, the message text and, as its
  // criterion, the filter text.
  ASSERT_NE(g_report.first, nullptr);
  EXPECT_EQ(g_report.first->code, 62);
  EXPECT_EQ(std::string(g_report.first->name), path("a.c"));
  EXPECT_STREQ(g_report.first->message, "Doesn't match filter");
  EXPECT_STREQ(g_report.first->criterion, "-name *.h");

  EXPECT_EQ(check("b.h"), RETOUI);
  // Once b.h is removed, a fresh evaluation can no longer match it, which tells a kept verdict
  // apart from a new one.
  ASSERT_EQ(::unlink(path("b.h").c_str()), 0);
  EXPECT_EQ(std_match_crits(), RETOUI);  // same file, verdict kept
  inibkpcrits(false);
  EXPECT_EQ(std_match_crits(), RETNON);  // next file: filter stats again
  freelist(list_);
  list_ = nullptr;
}

// LIST_EXCLUDED makes exclusion refusals reach the report.
TEST_F(Criteria, ListExcludedReportsExclusions) {
  mktree();
  // With LIST_EXCLUDED set, an s_rexe match still gives code 67 but now adds a report entry,
  // unlike the "rexe met, not reported" case.
  prefs("LIST_EXCLUDED \"YES\"\n");
  xelem* e = element({{"s_rexe", "\\.c$"}});
  ASSERT_EQ(setbkupcrits(e, false), RETOUI);
  EXPECT_EQ(check("a.c"), RETNON);
  EXPECT_EQ(g_bkp.bkperrcode, 67);
  ASSERT_NE(g_report.first, nullptr);
  EXPECT_STREQ(g_report.first->message, "Match exclusion filter");
  EXPECT_STREQ(g_report.first->criterion, "\\.c$");
  freelist(list_);
  list_ = nullptr;
}

// This counts calls to fake_basetype, so the tests can tell a cache hit from a fresh lookup.
int g_fake_calls = 0;
// It is installed as g_fsclass.pfnbasetype and decides by substring of the path: "unreadable"
// fails with -1, "nfs" gives type nfs, and any other path gives ext4.
int fake_basetype(const char* path, fstype_buf& out) {
  g_fake_calls++;
  if (std::strstr(path, "unreadable") != nullptr) return -1;
  (void)out.assign(std::strstr(path, "nfs") != nullptr ? "nfs" : "ext4");
  return 0;
}

// Directories on excluded file systems or devices are refused with 69 and
// reported; files are not tested by class.
TEST_F(Criteria, FileSystemAndDeviceRestrictions) {
  mkdir("nfsdir", old_);
  mkfile("nfsfile", 1, 0644, old_);
  mkdir("local", old_);
  g_fsclass.pfnbasetype = &fake_basetype;
  struct stat st;
  // st_dev is the device the tree lives on, and st_dev + 1 names some other device for the s_xdev
  // cases.
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  struct Case {
    const char* what;
    const char* prop;
    std::string value;
    const char* file;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"NORMAL_FS skips nfs", "s_allowedfs", "NORMAL_FS", "nfsdir", RETNON,
       "File system excluded"},
      {"ALL_EXCEPT_NFS skips nfs", "s_allowedfs", "ALL_EXCEPT_NFS", "nfsdir",
       RETNON, "File system excluded"},
      {"ALL_FS keeps nfs", "s_allowedfs", "ALL_FS", "nfsdir", RETOUI, nullptr},
      {"unknown value: no restriction", "s_allowedfs", "SOME", "nfsdir", RETOUI,
       nullptr},
      {"files are not classed", "s_allowedfs", "NORMAL_FS", "nfsfile", RETOUI,
       nullptr},
      {"NORMAL_FS keeps local", "s_allowedfs", "NORMAL_FS", "local", RETOUI,
       nullptr},
      {"other device", "s_xdev", std::to_string(st.st_dev + 1), "local", RETNON,
       "Not in current File System"},
      {"same device", "s_xdev", std::to_string(st.st_dev), "local", RETOUI,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inibkpcrits(true);
    resetreport();
    fsclass_reset();
    // The function is installed again after fsclass_reset, so every case uses the path-based type.
    g_fsclass.pfnbasetype = &fake_basetype;
    ASSERT_EQ(setbkupcrits(element({{c.prop, c.value}}), false), RETOUI);
    EXPECT_EQ(check(c.file), c.rc);
    // A refusal by device or class uses code 69 and counts as one directory not treated; an
    // accepted case leaves the report empty.
    if (c.message != nullptr) {
      EXPECT_EQ(g_bkp.bkperrcode, 69);
      ASSERT_NE(g_report.first, nullptr);
      EXPECT_STREQ(g_report.first->message, c.message);
      EXPECT_EQ(g_report.ndirsnot, 1);
    } else {
      EXPECT_EQ(g_report.first, nullptr);
    }
  }
  freelist(list_);
  list_ = nullptr;
}

// The class of a device is examined once and then answered from the cache,
// most recently used first; a failing examination is class 4 and not kept.
TEST_F(Criteria, FileSystemClassCache) {
  g_fsclass.pfnbasetype = &fake_basetype;
  g_fake_calls = 0;
  EXPECT_EQ(is_fs("/a/nfs/x", 7), FS_NFS);
  EXPECT_EQ(is_fs("/a/nfs/y", 7), FS_NFS);
  EXPECT_EQ(isnfsfile("/a/nfs/z", 7), -1);
  EXPECT_EQ(isnormalfile("/a/nfs/z", 7), 0);
  // Three lookups on device 7 with different paths cost one call. The answer is kept by device,
  // and isnfsfile and isnormalfile read the same cache; for an nfs device they return -1 and 0.
  EXPECT_EQ(g_fake_calls, 1);
  EXPECT_EQ(is_fs("/local", 8), FS_NORMAL);
  // The most recently looked-up device moves to slot 0.
  EXPECT_EQ(g_fsclass.cache[0].dev, 8u);
  EXPECT_EQ(is_fs("/a/nfs/x", 7), FS_NFS);
  // A hit on device 7 moves it back to the front without a new call.
  EXPECT_EQ(g_fsclass.cache[0].dev, 7u);
  EXPECT_EQ(g_fake_calls, 2);
  // A failing lookup gives -2 from isnfsfile and FS_OTHER from is_fs. Since the failure is not
  // cached, both calls reach the function, which brings the count from 2 to 4.
  EXPECT_EQ(isnfsfile("/unreadable", 9), -2);
  EXPECT_EQ(is_fs("/unreadable", 9), FS_OTHER);
  EXPECT_EQ(g_fake_calls, 4);
  // The cache is bounded: the least recently used device is dropped.
  for (std::uint64_t d = 100; d < 100 + FSCACHE_SIZE + 5; d++)
    (void)is_fs("/local", d);
  // FSCACHE_SIZE + 5 new devices overflow the cache, which stays at FSCACHE_SIZE entries. Device 7
  // has been dropped, so its next lookup calls the function again.
  EXPECT_EQ(g_fsclass.ncache, FSCACHE_SIZE);
  g_fake_calls = 0;
  (void)is_fs("/a/nfs/x", 7);
  EXPECT_EQ(g_fake_calls, 1);
}

// The Linux layer names the real file systems; the names class as before.
TEST_F(Criteria, BaseTypesOfLinuxFileSystems) {
  fstype_buf t;
  ASSERT_EQ(qvs_statvfs_basetype(dir_.c_str(), t), 0);
  // The temp dir's own file system is expected to class as normal.
  EXPECT_EQ(fs_class_of(t.c_str()), FS_NORMAL) << t.c_str();
  ASSERT_EQ(qvs_statvfs_basetype("/proc", t), 0);
  EXPECT_STREQ(t.c_str(), "proc");
  // A path that cannot be examined gives -1.
  EXPECT_EQ(qvs_statvfs_basetype("/nonexistent/qvs", t), -1);
  struct Case {
    const char* type;
    int cls;
  };
  // nfs3 classes as NFS as well, and names the classing does not know, including the empty one,
  // give FS_OTHER.
  const Case cases[] = {
      {"nfs", FS_NFS},      {"nfs3", FS_NFS},    {"ufs", FS_NORMAL},
      {"tmpfs", FS_NORMAL}, {"ext4", FS_NORMAL}, {"xfs", FS_NORMAL},
      {"btrfs", FS_NORMAL}, {"proc", FS_OTHER},  {"cifs", FS_OTHER},
      {"0x1234", FS_OTHER}, {"", FS_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(fs_class_of(c.type), c.cls);
  }
}

// The kind in g_bkp.regular_file chooses the check that setbkupcrits installs, even with no
// request element.
TEST_F(Criteria, InstallsTheCheckOfTheListingKind) {
  struct Case {
    int kind;
    bkfunc want;
  };
  const Case cases[] = {{1, &std_match_crits},
                        {3, &std_match_crits},
                        {4, &obj_match_crits},
                        {6, &notes_match_crits},
                        {7, &bkp_noerror}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    g_bkp.regular_file = c.kind;
    g_bkp.pfnbk_check_crits = &bkp_noerror;  // what was there before
    ASSERT_EQ(setbkupcrits(nullptr, false), RETOUI);
    EXPECT_EQ(g_bkp.pfnbk_check_crits, c.want);
  }
}

// Object volumes: inclusion refusals are reported too, exclusions always.
TEST_F(Criteria, ObjectChecks) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> props;
    const char* name;
    int rc;
    int code;
    const char* criterion;
  };
  // A name matching s_rexi is accepted even when it also matches s_rexe, as db1 does with "1".
  const Case cases[] = {
      {"rexi not met", {{"s_rexi", "^db"}}, "log1", RETNON, 66, "^db"},
      {"rexi met",
       {{"s_rexi", "^db"}, {"s_rexe", "1"}},
       "db1",
       RETOUI,
       0,
       nullptr},
      {"rexe met", {{"s_rexe", "1$"}}, "log1", RETNON, 67, "1$"},
      {"nothing", {}, "log1", RETOUI, 0, nullptr},
  };
  // Kind 4 makes setbkupcrits install obj_match_crits, which only needs bkpfullcmpname, so no file
  // is created or examined.
  g_bkp.regular_file = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inibkpcrits(true);
    resetreport();
    if (list_ == nullptr) list_ = newlist();
    xelem* e = xaddelem(list_);
    for (const auto& [name, value] : c.props) {
      char* v = static_cast<char*>(xmalloc(value.size() + 1));
      std::memcpy(v, value.c_str(), value.size() + 1);
      xaddprop(e, name, v);
    }
    ASSERT_EQ(setbkupcrits(e, false), RETOUI);
    ASSERT_TRUE(g_bkp.bkpfullcmpname.assign(c.name));
    inibkpcrits(false);
    g_bkp.bkperrcode = 0;
    EXPECT_EQ(g_bkp.pfnbk_check_crits(), c.rc);
    EXPECT_EQ(g_bkp.bkperrcode, c.code);
    if (c.criterion != nullptr) {
      ASSERT_NE(g_report.first, nullptr);
      EXPECT_STREQ(g_report.first->criterion, c.criterion);
      // Object refusals carry the criterion but no message text.
      EXPECT_EQ(g_report.first->message, nullptr);
    } else {
      EXPECT_EQ(g_report.first, nullptr);
    }
  }
  freelist(list_);
  list_ = nullptr;
}

TEST_F(Criteria, NotesEntriesAlwaysMatch) {
  // With a handle other than -1 the entry is not marked unchanged; with -1 it is, unless it is a
  // directory.
  g_bkp.bkpfhandle = 5;
  EXPECT_EQ(notes_match_crits(), RETOUI);
  EXPECT_FALSE(g_crit.bkpunchanged);
  inibkpcrits(false);
  g_bkp.bkpfhandle = -1;
  EXPECT_EQ(notes_match_crits(), RETOUI);
  EXPECT_TRUE(g_crit.bkpunchanged);
  // A Notes directory has no contents, and is not unchanged for that.
  inibkpcrits(false);
  g_bkp.bkpstbuf.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(notes_match_crits(), RETOUI);
  EXPECT_FALSE(g_crit.bkpunchanged);
  // Clears the directory mode set above.
  g_bkp.bkpstbuf = {};
}

TEST_F(Criteria, ProcDirectory) {
  EXPECT_EQ(isprocdir("/proc"), RETOUI);
  // Only the exact string "/proc" gives RETOUI; a trailing slash does not.
  EXPECT_EQ(isprocdir("/proc/"), RETNON);
  EXPECT_EQ(isprocdir("/usr"), RETNON);
  prefs("SAVE_PROC_DIR \"0\"\n");
  // With SAVE_PROC_DIR "0", "/proc" still gives RETOUI; with "1" it gives RETNON.
  EXPECT_EQ(isprocdir("/proc"), RETOUI);
  // endprefs drops the first preference file, so the second load starts from nothing.
  endprefs();
  prefs("SAVE_PROC_DIR \"1\"\n");
  EXPECT_EQ(isprocdir("/proc"), RETNON);
}

TEST_F(Criteria, NameLists) {
  struct Case {
    const char* list;
    const char* name;
    bool case_sensitive;
    bool found;
  };
  // Entries are separated by '|' and compared whole, so a prefix, the whole list or a lone "/"
  // does not match. An empty list, or an empty entry between two bars, matches an empty name. Case
  // is ignored only when the third argument is false.
  const Case cases[] = {
      {"/a|/b|/c", "/b", true, true},
      {"/a|/b|/c", "/c", true, true},
      {"/a|/b|/c", "/B", true, false},
      {"/a|/b|/c", "/B", false, true},
      {"/a|/b", "/", true, false},
      {"/a|/b", "/a|/b", true, false},
      {"", "", true, true},
      {"/a||/b", "", true, true},
      {"/abc", "/ab", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    EXPECT_EQ(instrings(c.list, c.name, c.case_sensitive),
              c.found ? RETOUI : RETNON);
  }
  // The list is a writable array, so the test can see that after the call the list text is as it
  // was.
  char list[] = "/x|/y";
  (void)instrings(list, "/y", true);
  EXPECT_STREQ(list, "/x|/y");
}

TEST_F(Criteria, ErrorsThatMustNotBeReported) {
  ASSERT_TRUE(g_bkp.bkpdirname.assign("/var/spool"));
  ASSERT_TRUE(g_bkp.bkpfullcmpname.assign("/var/spool/lock"));
  // With no variables set, no error is exempt.
  EXPECT_EQ(bkp_noerror(), RETNON);
  ::setenv("NOERROR_DIRS", "/tmp|/VAR/SPOOL", 1);
  // NOERROR_DIRS names the directory in upper case, so it matches only once NOERROR_IGNORE_CASE is
  // set. That variable is set to an empty string, so its presence is what counts.
  EXPECT_EQ(bkp_noerror(), RETNON);
  ::setenv("NOERROR_IGNORE_CASE", "", 1);
  EXPECT_EQ(bkp_noerror(), RETOUI);
  ::unsetenv("NOERROR_IGNORE_CASE");
  ::unsetenv("NOERROR_DIRS");
  ::setenv("NOERROR_FILES", "/var/spool/lock", 1);
  // NOERROR_FILES is compared with the full name of the file itself.
  EXPECT_EQ(bkp_noerror(), RETOUI);
  ::unsetenv("NOERROR_FILES");
}

TEST_F(Criteria, ReasonTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // Codes 62 to 69 have texts, except 68; codes outside that range give null.
  const Case cases[] = {
      {62, "Does not match filter"},
      {63, "Bad file specification"},
      {64, "Times do not match"},
      {65, "File/directory not modified since specified date"},
      {66, "Does not match inclusion filter"},
      {67, "Match exclusion filter"},
      {68, nullptr},
      {69, "File system excluded"},
      {61, nullptr},
      {70, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.text == nullptr)
      EXPECT_EQ(zeberrmsg(c.code), nullptr);
    else
      EXPECT_STREQ(zeberrmsg(c.code), c.text);
  }
}

// A request without device or class restriction does not inherit the
// previous request's.
TEST_F(Criteria, RestrictionsDoNotOutliveTheRequest) {
  mkdir("local", old_);
  // Device "1" and NORMAL_FS refuse the local directory. After inibkpcrits(true), an element
  // without these properties must accept it again.
  ASSERT_EQ(
      setbkupcrits(element({{"s_xdev", "1"}, {"s_allowedfs", "NORMAL_FS"}}),
                   false),
      RETOUI);
  EXPECT_EQ(check("local"), RETNON);
  inibkpcrits(true);
  ASSERT_EQ(setbkupcrits(element({}), false), RETOUI);
  EXPECT_EQ(check("local"), RETOUI);
  freelist(list_);
  list_ = nullptr;
}

}  // namespace
}  // namespace qvs

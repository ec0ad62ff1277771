/*
 * Tests the logging module: the line format and message numbers, filtering by level and mask, the
 * banner, err_log classes, cutting of overlong input, failures during log_init, settings resets,
 * the choice between the two files .lg1 and .lg2, and whole lines under concurrent writers. The
 * fixture points g_log.pref at test_pref, so every setting comes from the settings() map, and
 * points g_log.dirorva at a fresh temporary root, so the files land in <root>/log.
 * log_reset_for_tests runs in both SetUp and TearDown. Tables that need a fresh log call TearDown
 * and SetUp themselves between cases.
 */
#include "lib/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
// GCC 12 warns, wrongly, about std::function members inside std::regex
// when optimising with sanitizers on.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

// KDLOG lines in these tests are expected to carry 2015 in their message number, as in I2015010.
constexpr int log_module = 2015;

// Settings the log reads, instead of the environment and preference files.
std::map<std::string, std::string>& settings() {
  // A function-local static, so it lasts from test to test; SetUp clears it.
  static std::map<std::string, std::string> m;
  return m;
}
const char* test_pref(const char* key) {
  auto it = settings().find(key);
  // A key that is not set gives nullptr. The level tests expect the log to treat this as "not set"
  // and use a level of 20.
  return it == settings().end() ? nullptr : it->second.c_str();
}

// A missing or unreadable file gives an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Matches a time stamp such as 2024/01/31 23:59:59, four-digit year first.
const char* const TS = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

// A temporary installation root; the log lives in <root>/log.
class LogTest : public ::testing::Test {
 protected:
  // A new temp_dir on every SetUp means that TearDown followed by SetUp inside a table starts each
  // case with an empty root.
  void SetUp() override {
    // Each case of a table starts afresh with TearDown and SetUp.
    tmp_ = std::make_unique<testpeer::temp_dir>("log");
    root_ = tmp_->path();
    ASSERT_FALSE(root_.empty());
    log_reset_for_tests();
    settings().clear();
    g_log.pref = &test_pref;
    std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s", root_.c_str());
  }
  void TearDown() override {
    log_reset_for_tests();
    // kdqpref is put back so that code run after these tests looks settings up the normal way.
    g_log.pref = &kdqpref;
    tmp_.reset();
  }
  std::string file(const char* ending) const {
    return root_ + "/log/qvs" + ending;
  }
  // Opens the shared log at the given level with the agent's names.
  void open_shared(int level, long maxsize = 0) {
    settings()["QVSLOGLEVEL"] = std::to_string(level);
    if (maxsize > 0) settings()["MAX_LOGSIZE"] = std::to_string(maxsize);
    // On failure, g_log.errstr is printed with the assertion.
    ASSERT_EQ(log_init(LOG_SHARED, "qvs", "QVS", "qvs", 0), 0) << g_log.errstr;
  }
  // The log lines written so far, the banner left out.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    // Banner lines start with nine asterisks and are skipped. Lines from .lg1 come before those
    // from .lg2, so after a rotation this order need not be the order in which they were written.
    for (const char* e : {".lg1", ".lg2"})
      for (std::string& l : lines_of(slurp(file(e))))
        if (!l.empty() && l.rfind("*********", 0) != 0) out.push_back(l);
    return out;
  }
  std::unique_ptr<testpeer::temp_dir> tmp_;
  std::string root_;
};

TEST_F(LogTest, LineFormat) {
  struct Case {
    const char* what;
    int level, module, msgnum, line, err;
    const char* fmt;
    const char* arg;
    const char* expected;  // regex of the line after the time stamp
  };
  // The letter comes from the level: 10 gives E, 20 I, 30 X, 50 V, 60 and 80 D, and 45 '?'. The
  // number is the module in four digits followed by msgnum in three, so module 1 with msgnum 5
  // gives 0001005. A nonzero kd_line adds [L128]. errno adds "(number: text)", or just "(9999)"
  // when it has no text. A final newline is dropped and any other newline becomes a space.
  const Case cases[] = {
      {"main event", 20, 2015, 370, 0, 0, "End of service request from host %s",
       "alpha",
       R"( I2015370 qvs \(PID\) mainserv: End of service request from host alpha)"},
      {"small numbers get zeros", 10, 1, 5, 0, 0, "x%s", "y",
       R"( E0001005 qvs \(PID\) mainserv: xy)"},
      {"source line", 30, 2602, 40, 128, 0, "Name `%s'", "n",
       R"( X2602040 qvs \(PID\) mainserv \[L128\]: Name `n')"},
      {"system error", 10, 2602, 10, 0, ENOENT, "Cannot open `%s'", "f",
       R"( E2602010 qvs \(PID\) mainserv: Cannot open `f' \(2: No such file or directory\))"},
      {"unknown error number", 10, 2602, 10, 0, 9999, "Bad end: %s", "x",
       R"( E2602010 qvs \(PID\) mainserv: Bad end: x \(9999\))"},
      {"final newline", 50, 2001, 20, 0, 0, "two%s\n", "",
       R"( V2001020 qvs \(PID\) mainserv: two)"},
      {"inner newline", 60, 2001, 30, 0, 0, "one\ntwo %s", "three",
       R"( D2001030 qvs \(PID\) mainserv: one two three)"},
      {"newline in a value", 80, 2001, 40, 0, 0, "name %s", "a\nb",
       R"( D2001040 qvs \(PID\) mainserv: name a b)"},
      {"level without a letter", 45, 2001, 50, 0, 0, "odd%s", "",
       R"( \?2001050 qvs \(PID\) mainserv: odd)"},
  };
  // Level 80 lets every case through, so each case writes exactly one line.
  open_shared(80);
  for (const Case& c : cases) {
    kd_log_attrs("mainserv", c.module, c.level, c.msgnum);
    g_log.kd_line = c.line;
    // After each line, errno and kd_line are expected back at 0, so neither carries over to the
    // next line.
    errno = c.err;
    EXPECT_EQ(kd_log(c.fmt, c.arg), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(g_log.kd_line, 0);
  }
  auto lines = written();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string re = std::string("^") + TS + cases[i].expected + "$";
    // The expected PID is the test's own, since no process is forked here.
    re.replace(re.find("PID"), 3, std::to_string(getpid()));
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(re))) << lines[i];
  }
}

TEST_F(LogTest, PrivateModeLeavesOutTheIdentification) {
  settings()["QVSLOGLEVEL"] = "20";
  ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "qvs", 0), 0);
  // kd_line applies only to the first line; the second has no [L7], since the first call clears
  // it.
  g_log.kd_line = 7;
  KDLOG(20, 10, "hello %d", 5);
  KDLOG(20, 20, "again");
  logclose();
  auto lines = written();
  ASSERT_EQ(lines.size(), 2u);
  // In private mode, the "qvs (PID)" identification between the number and the name is absent.
  std::string re1 =
      std::string("^") + TS + " I2015010 [A-Za-z_0-9]+ \\[L7\\]: hello 5$";
  std::string re2 = std::string("^") + TS + " I2015020 [A-Za-z_0-9]+: again$";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(re1))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(re2))) << lines[1];
  // Closed: a private log must be opened first.
  kd_log_attrs("f", 1, 10, 10);
  EXPECT_EQ(kd_log("lost"), -1);
  EXPECT_STREQ(g_log.errstr, "Open the log file first");
}

TEST_F(LogTest, LevelAndMaskDecideWhatIsWritten) {
  struct Case {
    const char* what;
    const char* level;
    const char* mask;
    std::vector<std::string> expected;  // messages written, in order
    const char* banner;                 // regex of the banner, or null
  };
  // Level 30 writes KDLOG lines up to 30, and err_log class 3 (level 30) but not class 8 (level
  // 60). A mask of "1" drops every KDLOG line but keeps class 3. At level 10 no banner is written.
  // A level that is missing or not a number is taken as 20.
  const Case cases[] = {
      {"level 30",
       "30",
       nullptr,
       {"at 10", "at 30", "class 3"},
       R"(\*{9} \S+ \S+ START OF APPLICATION "qvs", LOGLEVEL="30")"},
      {"level 80",
       "80",
       nullptr,
       {"at 10", "at 30", "at 40", "at 80", "class 3", "class 8"},
       R"(\*{9} \S+ \S+ START OF APPLICATION "qvs", LOGLEVEL="80")"},
      {"mask",
       "30",
       "1",
       {"class 3"},
       R"(\*{9} \S+ \S+ START OF APPLICATION "qvs", LOGLEVEL="30", MASK="1")"},
      {"level 10: no banner", "10", nullptr, {"at 10"}, nullptr},
      {"absent level is 20",
       nullptr,
       nullptr,
       {"at 10"},
       R"(\*{9} \S+ \S+ START OF APPLICATION "qvs", LOGLEVEL="20")"},
      {"unreadable level is 20",
       "abc",
       nullptr,
       {"at 10"},
       R"(\*{9} \S+ \S+ START OF APPLICATION "qvs", LOGLEVEL="20")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (c.level) settings()["QVSLOGLEVEL"] = c.level;
    if (c.mask) settings()["QVSMASK"] = c.mask;
    ASSERT_EQ(log_init(LOG_SHARED, "qvs", "QVS", "qvs", 0), 0);
    KDLOG(10, 10, "at 10");
    KDLOG(30, 20, "at 30");
    KDLOG(40, 30, "at 40");
    KDLOG(80, 40, "at 80");
    err_log(3, "class %d", 3);
    err_log(8, "class %d", 8);
    std::vector<std::string> got;
    for (const std::string& l : written())
      got.push_back(l.substr(l.find(": ") + 2));
    EXPECT_EQ(got, c.expected);
    auto all = lines_of(slurp(file(".lg1")));
    bool has_banner = false;
    for (const std::string& l : all)
      if (l.rfind("*********", 0) == 0) {
        has_banner = true;
        if (c.banner) {
          EXPECT_TRUE(std::regex_match(l, std::regex(c.banner))) << l;
        }
      }
    EXPECT_EQ(has_banner, c.banner != nullptr);
  }
}

TEST_F(LogTest, BannerCarriesTheExtraText) {
  settings()["QVSLOGLEVEL"] = "20";
  // The extra text goes inside the quotes after the application name, separated by a space; the
  // regex also expects the file to start with a newline before the banner.
  ASSERT_EQ(log_init2(LOG_SHARED, "qvs", "QVS", "qvs", 0, "4.2.9-1"), 0);
  std::string text = slurp(file(".lg1"));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::string("\n\\*{9} ") + TS +
                       " START OF APPLICATION \"qvs 4.2.9-1\", "
                       "LOGLEVEL=\"20\"\n")))
      << text;
}

TEST_F(LogTest, ErrLogClassesAndBuiltinLines) {
  struct Case {
    int cls, level;
  };
  // The low four bits pick the level: 1 and 2 give 20, 3 gives 30, 4 and 5 give 40, 6 and 7 give
  // 50, 8 gives 60, and 0 and 9 give 80. 0x40 keeps that mapping (0x41 gives 20, 0x48 gives 60),
  // while 0x10, 0x20 and 0x31 give 10.
  const Case cases[] = {{0x10, 10}, {0x20, 10}, {0x31, 10}, {1, 20}, {2, 20},
                        {3, 30},    {4, 40},    {5, 40},    {6, 50}, {7, 50},
                        {8, 60},    {0x41, 20}, {0x48, 60}, {9, 80}, {0, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    EXPECT_EQ(err_log_level(c.cls), c.level);
  }
  open_shared(30);
  g_log.kd_mask = 1;  // the mask does not hold err_log back
  errno = EACCES;
  // The argument's "%s" is printed as it stands. EACCES is appended as "(13: Permission denied)",
  // and errno is cleared afterwards.
  EXPECT_EQ(err_log(0x10, "%s", "100%s done"), 0);  // not expanded again
  EXPECT_EQ(errno, 0);
  // Class 4 maps to level 40, above the open level of 30, so nothing is written, yet the call
  // still returns 0.
  EXPECT_EQ(err_log(4, "dropped"), 0);
  pspace("Memory allocation problem");
  auto lines = written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          std::string("^") + TS +
          R"( E0000000 qvs \(\d+\) builtin: 100%s done \(13: Permission denied\)$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          std::string("^") + TS +
          R"( I0000000 qvs \(\d+\) builtin: pspace: Memory allocation problem$)")))
      << lines[1];
}

TEST_F(LogTest, OverlongFormatsAndValuesAreCutNotOverflowed) {
  open_shared(20);
  kd_log_attrs("f", 1, 20, 10);
  std::string fmt(LOG_MAXFMT + 100, 'a');
  // The format holds no conversion, so the unused argument 0 is never read.
  EXPECT_EQ(kd_log(fmt.c_str(), 0), 0);
  // A cut through "%s" drops the unfinished conversion.
  std::string cut(LOG_MAXFMT - 1, 'b');
  cut += "%s";
  EXPECT_EQ(kd_log(cut.c_str(), "never"), 0);
  std::string value(20000, 'v');
  EXPECT_EQ(kd_log("%s", value.c_str()), 0);
  auto lines = written();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(lines[0].find(": ") + 2),
            std::string(LOG_MAXFMT, 'a'));
  EXPECT_EQ(lines[1].substr(lines[1].find(": ") + 2),
            std::string(LOG_MAXFMT - 1, 'b'));
  // The whole line, with its newline, comes to exactly LOG_MAXLINE characters.
  EXPECT_EQ(lines[2].size() + 1, static_cast<std::size_t>(LOG_MAXLINE));
  EXPECT_EQ(lines[2].find_first_not_of('v', lines[2].find(": ") + 2),
            std::string::npos);
}

TEST_F(LogTest, AnUnusableDirectoryNeverStopsTheCaller) {
  struct Case {
    const char* what;
    int mode;
    const char* setup;  // shell command run in the root first
    const char* errstr;
  };
  // Each setup makes one step of log_init fail: log is a plain file; the root itself is removed;
  // the lock file is a directory; .lg1 is a directory.
  const Case cases[] = {
      {"log is a file", LOG_PRIVATE, "touch log", "Can't use Kdq log dir"},
      {"root is missing", LOG_PRIVATE, "rmdir \"$PWD\"",
       "Can't create log dir"},
      {"no lock file", LOG_SHARED, "mkdir log && mkdir log/qvs.lck",
       "Can't find lock file"},
      {"log file not writable", LOG_PRIVATE, "mkdir -p log/qvs.lg1",
       "Can't open public log file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string cmd = "cd " + root_ + " && " + c.setup;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    settings()["QVSLOGLEVEL"] = "30";
    // log_init reports -1 with a message, yet leaves errno at 0, and the logging calls that follow
    // must neither fail nor set errno.
    EXPECT_EQ(log_init(c.mode, "qvs", "QVS", "qvs", 0), -1);
    EXPECT_STREQ(g_log.errstr, c.errstr);
    EXPECT_EQ(errno, 0);
    KDLOG(10, 10, "lost %s", "message");
    EXPECT_EQ(err_log(1, "lost too"), 0);
    EXPECT_EQ(errno, 0);
    // The root is recreated, since one case removes it and TearDown and the next SetUp run in it.
    ASSERT_EQ(std::system(("mkdir -p " + root_).c_str()), 0);
  }
  std::string long_name(300, 'q');
  // A 300-character file name is refused before any file is touched.
  EXPECT_EQ(log_init(LOG_SHARED, "qvs", "QVS", long_name.c_str(), 0), -1);
  EXPECT_STREQ(g_log.errstr, "Log file or identification name too long");
}

TEST_F(LogTest, ResetRereadsOnlyWhatIsPresent) {
  // The log is opened with a maximum of 5000 and MAX_LOGSIZE is then removed, to show that a reset
  // keeps a value whose setting is absent.
  open_shared(20, 5000);
  settings().erase("MAX_LOGSIZE");
  settings()["QVSLOGLEVEL"] = "40";
  log_reset_defaults(LOG_SHARED, "QVS");
  EXPECT_EQ(g_log.kd_loglevel, 40);
  // At level 40, kd_highlog is expected to be 1 and kdqhighlog -1; the table below shows level 30
  // gives 0 and 0, and 31 gives 1 and -1.
  EXPECT_EQ(g_log.kd_highlog, 1);
  EXPECT_EQ(g_log.kdqhighlog, -1);
  EXPECT_EQ(g_log.maxlogsize, 5000);
  // A MAX_LOGSIZE of 0 is ignored, and the 5000 stays.
  settings()["MAX_LOGSIZE"] = "0";  // would empty a file on every line
  log_reset_defaults(LOG_SHARED, "QVS");
  EXPECT_EQ(g_log.maxlogsize, 5000);
  settings().erase("MAX_LOGSIZE");
  settings()["QVSMASK"] = "3";
  log_reset_defaults(LOG_SHARED, "QVS");
  std::string text = slurp(file(".lg1"));
  // Each reset writes a ">>>>>>>>>" line giving the level, and also the mask once one is set.
  EXPECT_NE(text.find(">>>>>>>>> LOG VARS RESET USING PREF, LOGLEVEL=\"40\"\n"),
            std::string::npos);
  EXPECT_NE(text.find(">>>>>>>>> LOG VARS RESET USING PREF, LOGLEVEL=\"40\", "
                      "MASK=\"3\"\n"),
            std::string::npos);

  struct Case {
    int level, highlog, kdqhighlog;
  };
  for (const Case& c : {Case{30, 0, 0}, Case{31, 1, -1}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.level);
    int old = g_log.kd_loglevel;
    // xlog_setlevel returns the level in force before the call, which is why old is read first.
    EXPECT_EQ(xlog_setlevel(c.level), old);
    EXPECT_EQ(g_log.kd_highlog, c.highlog);
    EXPECT_EQ(g_log.kdqhighlog, c.kdqhighlog);
  }
}

// Which file a line goes to, given the two files already there.
TEST_F(LogTest, RotationChoosesBetweenTheTwoFiles) {
  constexpr long MAX = 200;
  struct Case {
    const char* what;
    long size1, size2;  // -1: absent
    int age1, age2;     // seconds in the past of the modification time
    const char* target;
    bool emptied;  // the target was removed before the line
  };
  // A full file (size at least MAX) is passed over when the other file is not full. When both
  // files are small, the newer one is used, and a tie goes to .lg2. When both are full, the older
  // one is emptied and used, again with a tie going to .lg2. A missing .lg1 is used before an
  // existing .lg2.
  const Case cases[] = {
      {"nothing yet", -1, -1, 0, 0, ".lg1", false},
      {"lg1 small, no lg2", 10, -1, 0, 0, ".lg1", false},
      {"lg1 full, no lg2", MAX, -1, 0, 0, ".lg2", false},
      {"no lg1, lg2 present", -1, 10, 0, 0, ".lg1", false},
      {"both small, lg1 newer", 10, 10, 5, 50, ".lg1", false},
      {"both small, lg2 newer", 10, 10, 50, 5, ".lg2", false},
      {"both small, same time", 10, 10, 5, 5, ".lg2", false},
      {"lg1 full, lg2 small", MAX, 10, 5, 50, ".lg2", false},
      {"lg1 small, lg2 full", 10, MAX, 50, 5, ".lg1", false},
      {"both full, lg1 older", MAX + 5, MAX, 50, 5, ".lg1", true},
      {"both full, lg2 older", MAX, MAX + 5, 5, 50, ".lg2", true},
      {"both full, same time", MAX, MAX, 5, 5, ".lg2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    open_shared(20, MAX);
    ::unlink(file(".lg1").c_str());  // drop the banner's file
    std::pair<const char*, std::pair<long, int>> files[] = {
        {".lg1", {c.size1, c.age1}}, {".lg2", {c.size2, c.age2}}};
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    for (auto& [ending, spec] : files) {
      if (spec.first < 0) continue;
      // Fills the file with size dots, then sets both its access and modification times age
      // seconds back.
      std::ofstream(file(ending)) << std::string(spec.first, '.');
      timespec t[2] = {now, now};
      t[0].tv_sec -= spec.second;
      t[1].tv_sec -= spec.second;
      ASSERT_EQ(::utimensat(AT_FDCWD, file(ending).c_str(), t, 0), 0);
    }
    KDLOG(20, 10, "the line");
    std::string text = slurp(file(c.target));
    ASSERT_GE(text.size(), 8u);
    EXPECT_EQ(text.substr(text.size() - 9), "the line\n");
    // No dots remain only when the target was emptied or did not exist before the line.
    EXPECT_EQ(
        text.find('.') == std::string::npos,
        c.emptied || (std::string(c.target) == ".lg1" ? c.size1 : c.size2) < 0);
    struct stat st;
    ASSERT_EQ(::stat(file(c.target).c_str(), &st), 0);
    // Whichever way the target was reached, its permission bits are expected to be 0666.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
}

// A private log that has reached the maximum moves to the other file on
// the next line.
TEST_F(LogTest, PrivateLogRotatesWhileOpen) {
  settings()["QVSLOGLEVEL"] = "20";
  settings()["MAX_LOGSIZE"] = "300";
  ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "qvs", 0), 0);
  // Twenty lines of about 60 characters each pass 300 several times, so the log must switch files
  // while it stays open.
  for (int i = 0; i < 20; ++i) KDLOG(20, 10, "line %d of the private log", i);
  logclose();
  struct stat s1, s2;
  ASSERT_EQ(::stat(file(".lg1").c_str(), &s1), 0);
  ASSERT_EQ(::stat(file(".lg2").c_str(), &s2), 0);
  // A file grows at most one line past the maximum.
  EXPECT_LT(s1.st_size, 300 + 100);
  EXPECT_LT(s2.st_size, 300 + 100);
  bool last_kept = false;
  for (const std::string& l : written())
    if (l.find("line 19 of") != std::string::npos) last_kept = true;
  EXPECT_TRUE(last_kept);
}

// Several processes write the shared log at once, with a maximum small
// enough that the files rotate under load.  Every line must come out whole.
TEST_F(LogTest, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int WRITERS = 6;
  constexpr int LINES = 400;
  open_shared(20, 20000);
  std::vector<pid_t> kids;
  for (int w = 0; w < WRITERS; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < LINES; ++i) {
        // Each writer uses its own letter, and the payload length varies with i and w; for
        // example, w = 1 and i = 2 give 20 + (74 + 11) % 300 = 105 'b's.
        std::string payload(20 + (i * 37 + w * 11) % 300, 'a' + w);
        KDLOG(20, 10, "w=%d i=%d n=%zu %s", w, i, payload.size(),
              payload.c_str());
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> pids;
  for (pid_t k : kids) pids.insert(std::to_string(k));
  const std::regex line_re(
      std::string("^") + TS +
      R"( I2015010 qvs \((\d+)\) \S+: w=(\d) i=(\d+) n=(\d+) ([a-z]+)$)");
  int total = 0;
  for (const char* e : {".lg1", ".lg2"}) {
    SCOPED_TRACE(e);
    std::string text = slurp(file(e));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    int last_i[WRITERS];
    std::fill(std::begin(last_i), std::end(last_i), -1);
    for (const std::string& l : lines_of(text)) {
      if (l.empty() || l.rfind("*********", 0) == 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
      int w = std::stoi(m[2]);
      int i = std::stoi(m[3]);
      std::size_t n = std::stoul(m[4]);
      // Every line must come from one of the forked children, with a payload of the stated length
      // made only of its writer's letter. Within one file, each writer's i must only increase.
      EXPECT_TRUE(pids.count(m[1])) << "line of another process: " << l;
      EXPECT_EQ(m[5].length(), n) << l;
      EXPECT_EQ(m[5].str(), std::string(n, 'a' + w)) << l;
      EXPECT_GT(i, last_i[w]) << "lines of one writer out of order";
      last_i[w] = i;
      ++total;
    }
  }
  // Some lines went with a removed file, but the files hold many.
  EXPECT_GT(total, 0);
  struct stat s1, s2;
  ASSERT_EQ(::stat(file(".lg1").c_str(), &s1), 0);
  ASSERT_EQ(::stat(file(".lg2").c_str(), &s2), 0);
  // Neither file may grow much past the 20000 maximum, even with six writers racing.
  EXPECT_LT(s1.st_size, 20000 + 1000);
  EXPECT_LT(s2.st_size, 20000 + 1000);
}

// Fifty processes at once, rotating often: every line is whole, the two
// files hold one unbroken stretch of the common order (the older file full
// when it was left, then the newer one), so that no line inside that
// stretch and no rotation is lost.
TEST_F(LogTest, FiftyWritersLoseNoLineAndNoRotation) {
  constexpr int WRITERS = 50;
  constexpr int LINES = 120;
  constexpr long MAX = 20000;
  open_shared(20, MAX);
  std::vector<pid_t> kids;
  for (int w = 0; w < WRITERS; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < LINES; ++i) {
        const std::string payload(10 + (i * 31 + w * 7) % 90, 'x');
        KDLOG(20, 10, "w=%d i=%d n=%zu %s", w, i, payload.size(),
              payload.c_str());
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  struct stat s1, s2;
  ASSERT_EQ(::stat(file(".lg1").c_str(), &s1), 0);
  ASSERT_EQ(::stat(file(".lg2").c_str(), &s2), 0);
  // Whole seconds are compared first and nanoseconds only on a tie, to tell which file was written
  // last.
  const bool one_older = s1.st_mtim.tv_sec != s2.st_mtim.tv_sec
                             ? s1.st_mtim.tv_sec < s2.st_mtim.tv_sec
                             : s1.st_mtim.tv_nsec < s2.st_mtim.tv_nsec;
  const char* older = one_older ? ".lg1" : ".lg2";
  const char* newer = one_older ? ".lg2" : ".lg1";
  const struct stat& so = one_older ? s1 : s2;
  const struct stat& sn = one_older ? s2 : s1;
  // The older file must have reached MAX before writing moved on from it; otherwise a rotation
  // came too early.
  EXPECT_GE(so.st_size, MAX) << "the older file was left before it was full";
  EXPECT_LT(so.st_size, MAX + 400);
  EXPECT_LT(sn.st_size, MAX + 400);
  const std::regex line_re(
      std::string("^") + TS +
      R"( I2015010 qvs \((\d+)\) \S+: w=(\d+) i=(\d+) n=(\d+) (x*)$)");
  std::vector<std::vector<int>> seen(WRITERS);
  // The older file is read first, so each writer's numbers come out in write order.
  for (const char* e : {older, newer}) {
    SCOPED_TRACE(e);
    for (const std::string& l : lines_of(slurp(file(e)))) {
      if (l.empty() || l.rfind("*********", 0) == 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << "torn line: " << l;
      ASSERT_EQ(m[5].length(), std::stoul(m[4])) << l;
      const int w = std::stoi(m[2]);
      ASSERT_LT(w, WRITERS);
      seen[w].push_back(std::stoi(m[3]));
    }
  }
  int present = 0;
  for (int w = 0; w < WRITERS; ++w) {
    SCOPED_TRACE(w);
    if (seen[w].empty()) continue;
    ++present;
    // Once a writer's line is kept, every later one of it is.
    EXPECT_EQ(seen[w].back(), LINES - 1);
    for (std::size_t k = 1; k < seen[w].size(); ++k)
      ASSERT_EQ(seen[w][k], seen[w][k - 1] + 1) << "a line is missing";
  }
  EXPECT_GT(present, 0);
}

TEST_F(LogTest, AssertionsAndSignalNames) {
  open_shared(20);
  assert_error("walker.cc", 12);
  auto lines = written();
  ASSERT_EQ(lines.size(), 1u);
  // assert_error writes an error line numbered E0050010 that gives the line and the file.
  EXPECT_NE(lines[0].find(" E0050010 qvs ("), std::string::npos);
  EXPECT_NE(lines[0].find(
                "assert_error: Assertion failed at line 12 in file walker.cc"),
            std::string::npos)
      << lines[0];
  struct Case {
    int sig;
    const char* name;
  };
  // A signal with no name, such as 200, is shown as "SIG:" followed by its number.
  for (const Case& c : {Case{SIGSEGV, "SIGSEGV"}, Case{SIGUSR1, "SIGUSR1"},
                        Case{SIGBUS, "SIGBUS"}, Case{SIGCHLD, "SIGCHLD"},
                        Case{SIGTERM, "SIGTERM"}, Case{200, "SIG:200"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(signal_str(c.sig), c.name);
  }
}

}  // namespace
}  // namespace qvs

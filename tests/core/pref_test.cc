/*
 * Exercises the preference layer: the word reader getmot, kdqisyes, number preferences, preference
 * files found along a search path, the kdq.cfg list, and per-service configuration files. The
 * preference tables live in globals (g_pref), so each test or case calls endprefs before it loads
 * anything and the Pref fixture calls it again afterwards. log_capture sends log lines to a
 * captured standard error so that a case can check the warning a malformed file produces. mem_file
 * feeds a string to the readers through a FILE, and opt turns a possibly null C string into an
 * optional so that null and text results compare directly.
 */
#include "core/pref.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

using testing::HasSubstr;

// Lines logged while it lives (levels up to 60, to standard error).
class log_capture {
 public:
  log_capture() {
    // The log is reset and opened with PREFTESTLOGLEVEL at 0, so no start banner is written, then
    // raised to level 60 before standard error is captured.
    log_reset_for_tests();
    ::setenv("PREFTESTLOGLEVEL", "0", 1);  // no start banner
    (void)log_init(LOG_PRIVATE, "preftest", "PREFTEST", "preftest", 1);
    ::unsetenv("PREFTESTLOGLEVEL");
    (void)xlog_setlevel(60);
    testing::internal::CaptureStderr();
  }
  // The capture ends only on the first call and later calls return the kept text; the destructor
  // calls it, so a capture never stays open into the next case.
  std::string text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStderr();
      done_ = true;
      log_reset_for_tests();
    }
    return text_;
  }
  ~log_capture() { (void)text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// A file in memory for the word reader.
struct mem_file {
  // fmemopen reads text's own buffer, so text must live as long as f; text is declared first and
  // so is built before f.
  explicit mem_file(const std::string& s) : text(s) {
    f = fmemopen(text.data(), text.size(), "r");
  }
  ~mem_file() {
    if (f != nullptr) std::fclose(f);
  }
  std::string text;
  std::FILE* f;
};

std::optional<std::string> opt(const char* s) {
  return s == nullptr ? std::nullopt : std::optional<std::string>(s);
}

class Pref : public ::testing::Test {
 protected:
  // Because LookupOrder sets KDQ_BUFFERISE and kdqpref checks the environment first, it is unset
  // around every test.
  void SetUp() override {
    endprefs();
    ASSERT_FALSE(dir_.empty());
    ::unsetenv("KDQ_BUFFERISE");
  }
  void TearDown() override {
    endprefs();
    ::unsetenv("KDQ_BUFFERISE");
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Only the parent directory is created, one level deep, so names such as "d2/qvs.prf" work.
  void write(const std::string& name, const std::string& text) const {
    std::string p = path(name);
    std::string d = p.substr(0, p.rfind('/'));
    ::mkdir(d.c_str(), 0755);
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  testpeer::temp_dir tmp_{"pref"};
  std::string dir_ = tmp_.path();
};

TEST(GetMot, Words) {
  struct word {
    int kind;
    std::string text;
    long number = 0;
    bool operator==(const word&) const = default;
  };
  const std::string w1023(MAXPATHLEN_QVS, 'w');
  struct Case {
    const char* what;
    std::string input;
    std::vector<word> want;
  };
  // A backslash takes the next character as it is ("\n" gives n), and # starts a comment only at
  // the start of a word. Numbers follow C bases ("010" is 8, "0x1F" is 31), and "5abc" reads as 5.
  // A word longer than MAXPATHLEN_QVS gives MOT_BAD with the first MAXPATHLEN_QVS characters, and
  // reading resumes at the next word.
  const Case cases[] = {
      {"pair",
       "PRIORITY \"5,80\"\n",
       {{MOT_WORD, "PRIORITY"}, {MOT_QUOTED, "5,80"}, {MOT_END, ""}}},
      {"three quote characters",
       "'a b' `c\"d` \"e'f\"",
       {{MOT_QUOTED, "a b"},
        {MOT_QUOTED, "c\"d"},
        {MOT_QUOTED, "e'f"},
        {MOT_END, ""}}},
      {"backslash keeps the quote",
       R"("a\"b" 'it\'s' "c\\" "\n")",
       {{MOT_QUOTED, "a\"b"},
        {MOT_QUOTED, "it's"},
        {MOT_QUOTED, "c\\"},
        {MOT_QUOTED, "n"},
        {MOT_END, ""}}},
      {"empty quoted word", "\"\"", {{MOT_QUOTED, ""}, {MOT_END, ""}}},
      {"comments",
       "# all \"of\" this\nKEY#not # gone\n\"#kept\"",
       {{MOT_WORD, "KEY#not"}, {MOT_QUOTED, "#kept"}, {MOT_END, ""}}},
      {"separators",
       "A\r\n\t\"v\"\r\n",
       {{MOT_WORD, "A"}, {MOT_QUOTED, "v"}, {MOT_END, ""}}},
      {"numbers",
       "12 -7 010 0x1F 5abc -x -",
       {{MOT_NUMBER, "12", 12},
        {MOT_NUMBER, "-7", -7},
        {MOT_NUMBER, "010", 8},
        {MOT_NUMBER, "0x1F", 31},
        {MOT_NUMBER, "5abc", 5},
        {MOT_WORD, "-x"},
        {MOT_WORD, "-"},
        {MOT_END, ""}}},
      {"quote left open", "\"abc", {{MOT_BAD, "abc"}}},
      {"1023 characters",
       w1023 + " \"" + w1023 + "\"",
       {{MOT_WORD, w1023}, {MOT_QUOTED, w1023}, {MOT_END, ""}}},
      {"1024 plain refused",
       w1023 + "w next",
       {{MOT_BAD, w1023}, {MOT_WORD, "next"}, {MOT_END, ""}}},
      {"1024 quoted refused",
       "'" + w1023 + "w' next",
       {{MOT_BAD, w1023}, {MOT_WORD, "next"}, {MOT_END, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endprefs();
    mem_file m(c.input);
    ASSERT_NE(m.f, nullptr);
    std::vector<word> got;
    mot_buf w;
    // Exactly as many words are read as the case expects, and the number is compared only for
    // MOT_NUMBER.
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      long n = 0;
      int k = getmot(m.f, w, &n);
      got.push_back({k, std::string(w.view()), k == MOT_NUMBER ? n : 0});
    }
    EXPECT_EQ(got, c.want);
  }
  endprefs();
}

TEST(KdqIsYes, Table) {
  struct Case {
    const char* text;
    bool yes;
  };
  // "yes" in any case is accepted if followed only by blanks or tabs; a leading blank, any other
  // character or null gives false.
  const Case cases[] = {
      {"yes", true},    {"YES", true},    {"yEs", true},    {"Yes   ", true},
      {"yes\t ", true}, {"y", false},     {"ye", false},    {"yess", false},
      {"yes!", false},  {"yes x", false}, {" yes", false},  {"", false},
      {"no", false},    {"OUI", false},   {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(kdqisyes(c.text), c.yes);
  }
}

// Every number preference is read the same way: a whole decimal within its
// range, else the default and a line in the log saying so.
TEST(PrefNumber, WholeDecimalInRangeElseDefaultAndLogged) {
  const testpeer::temp_dir dir("prefnum");
  log_reset_for_tests();
  // Sends the log to log/preftest.lg1 under the temporary directory; clearing g_log.pref keeps
  // log_init from reading preferences, and it is set back to &kdqpref at the end.
  std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s", dir.c_str());
  g_log.pref = nullptr;
  ASSERT_EQ(log_init(LOG_PRIVATE, "qvs", "QVS", "preftest", 0), 0);
  (void)xlog_setlevel(10);
  struct Case {
    const char* text;  // null: absent
    long lo, hi;
    long want;
    bool logged;
  };
  // Accepted: optional surrounding blanks, an optional minus and decimal digits within [lo, hi].
  // Rejected: "+3", "0x10", "12k", empty text, overflow and anything out of range; each gives the
  // default 7 and one log line. An absent value gives 7 silently.
  const Case cases[] = {
      {nullptr, LONG_MIN, LONG_MAX, 7, false},
      {"123", LONG_MIN, LONG_MAX, 123, false},
      {" \t42 \t", LONG_MIN, LONG_MAX, 42, false},
      {"-5", LONG_MIN, LONG_MAX, -5, false},
      {"0", 0, 10, 0, false},
      {"10", 0, 10, 10, false},
      {"11", 0, 10, 7, true},
      {"-1", 0, 10, 7, true},
      {"abc", LONG_MIN, LONG_MAX, 7, true},
      {"12k", LONG_MIN, LONG_MAX, 7, true},
      {"+3", LONG_MIN, LONG_MAX, 7, true},
      {"0x10", LONG_MIN, LONG_MAX, 7, true},
      {"", LONG_MIN, LONG_MAX, 7, true},
      {"99999999999999999999", LONG_MIN, LONG_MAX, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
    EXPECT_EQ(pref_number("SOME_KEY", c.text, 7, c.lo, c.hi), c.want);
  }
  // pref_int reads the key through kdqpref, whose first place is the
  // environment, and keeps to the range of an int.
  ::setenv("QVS_PREFNUM_TEST", "4294967296", 1);
  // 4294967296 fits a long but not an int, so pref_int falls back to 3 and logs once; that line is
  // why `want` starts at 1.
  EXPECT_EQ(pref_int("QVS_PREFNUM_TEST", 3), 3);
  ::setenv("QVS_PREFNUM_TEST", "65552", 1);
  EXPECT_EQ(pref_int("QVS_PREFNUM_TEST", 3), 65552);
  ::unsetenv("QVS_PREFNUM_TEST");
  EXPECT_EQ(pref_long("QVS_PREFNUM_TEST", 9), 9);

  std::FILE* f = std::fopen(dir.sub("log/preftest.lg1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  std::fclose(f);
  log_reset_for_tests();
  g_log.pref = &kdqpref;
  int lines = 0;
  for (std::size_t p = 0;
       (p = text.find("Bad value `", p)) != std::string::npos; ++p)
    ++lines;
  int want = 1;  // the int that does not fit
  for (const Case& c : cases) want += c.logged ? 1 : 0;
  EXPECT_EQ(lines, want) << text;
  EXPECT_NE(text.find("Bad value `12k' for preference SOME_KEY - using default "
                      "value 7"),
            std::string::npos)
      << text;
}

TEST_F(Pref, PreferenceFileLines) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::pair<const char*, const char*>> lookups;  // key, value
    const char* logged;  // a line that must be logged, or null
  };
  const Case cases[] = {
      {"unquoted value stops reading",
       "A \"1\"\nMCHK 1\nCHARSET \"iso\"\n",
       {{"A", "1"}, {"MCHK", nullptr}, {"CHARSET", nullptr}},
       "Warning - error in preference file on keyword MCHK"},
      {"quoted value taken",
       "MCHK \"1\"\n",
       {{"MCHK", "1"}},
       "Adding preference MCHK, value 1"},
      {"first of two stays",
       "A \"1\"\nA \"2\"\nB \"3\"\n",
       {{"A", "1"}, {"B", "3"}},
       "Warning - could not insert preference A, value 2"},
      {"quoted key",
       "'MY KEY' \"v\" `K2` 'w'",
       {{"MY KEY", "v"}, {"K2", "w"}},
       nullptr},
      {"number in key place ends quietly",
       "A \"1\"\n12 \"x\"\nB \"2\"\n",
       {{"A", "1"}, {"B", nullptr}},
       nullptr},
      {"comments and empty value", "# c\nA \"\" # t\n", {{"A", ""}}, nullptr},
      {"value left open",
       "A \"1\"\nB \"2",
       {{"A", "1"}, {"B", nullptr}},
       "Warning - error in preference file on keyword B"},
      {"key without value",
       "A \"1\"\nB",
       {{"A", "1"}, {"B", nullptr}},
       "Warning - error in preference file on keyword B"},
      {"empty file", "", {{"A", nullptr}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endprefs();
    write("qvs.prf", c.file);
    log_capture log;
    // loadprefs returns RETOUI even when a line is malformed: reading stops there and earlier
    // entries stay. A duplicate key keeps its first value with a warning, and later keys are still
    // read.
    EXPECT_EQ(loadprefs(path("qvs.prf").c_str()), RETOUI);
    for (const auto& [key, value] : c.lookups) {
      SCOPED_TRACE(key);
      EXPECT_EQ(opt(getpref(key)), opt(value));
    }
    if (c.logged != nullptr) {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
  }
}

TEST_F(Pref, SearchPathTakesTheFirstFileOnly) {
  write("d2/qvs.prf", "A \"2\"\n");
  write("d3/qvs.prf", "A \"3\"\nB \"3\"\n");
  ::mkdir(path("d1").c_str(), 0755);
  const std::string too_long(MAXPATHLEN_QVS, 'x');
  // d1 has no qvs.prf; the empty entry and the entry longer than MAXPATHLEN_QVS are passed over,
  // so d2's file is loaded and d3's is never read.
  std::string search =
      path("d1") + "::/" + too_long + ":" + path("d2") + ":" + path("d3");
  {
    log_capture log;
    EXPECT_EQ(iniprefs(search.c_str(), "qvs"), RETOUI);
    EXPECT_THAT(log.text(), HasSubstr("Preference file found"));
  }
  EXPECT_EQ(opt(getpref("A")), opt("2"));
  EXPECT_EQ(getpref("B"), nullptr);  // files are not merged

  endprefs();
  // d1 alone holds no file, so iniprefs returns RETNON and leaves preftab null.
  EXPECT_EQ(iniprefs(path("d1").c_str(), "qvs"), RETNON);
  EXPECT_EQ(g_pref.preftab, nullptr);
  EXPECT_EQ(getpref("A"), nullptr);

  // An empty path is the current directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(path("d3").c_str()), 0);
  int rc = iniprefs("", "qvs");
  // The directory is restored before any check, so a failing expectation cannot leave the test in
  // d3.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(rc, RETOUI);
  EXPECT_EQ(opt(getpref("B")), opt("3"));
}

TEST_F(Pref, LookupOrder) {
  write("qvs.prf", "KDQ_BUFFERISE \"prf\"\nONLY_PRF \"p\"\n");
  write("kdq.cfg", "KDQ_BUFFERISE \"cfg\"\nONLY_CFG \"c\"\nONLY_CFG \"c2\"\n");
  ASSERT_EQ(loadprefs(path("qvs.prf").c_str()), RETOUI);
  ASSERT_EQ(loadkdqfile(path("kdq.cfg").c_str()), RETOUI);
  struct Case {
    const char* what;
    const char* env;  // KDQ_BUFFERISE in the environment, or null
    const char* key;
    const char* kdq;  // kdqpref
    const char* get;  // getpref
  };
  // kdqpref tries the environment, then the preference file, then kdq.cfg, taking the first entry
  // of a name there ("c", not "c2"); getpref reads only the preference file. An empty environment
  // value still wins.
  const Case cases[] = {
      {"preference file over kdq.cfg", nullptr, "KDQ_BUFFERISE", "prf", "prf"},
      {"environment first", "env", "KDQ_BUFFERISE", "env", "prf"},
      {"empty environment value still wins", "", "KDQ_BUFFERISE", "", "prf"},
      {"preference file only", nullptr, "ONLY_PRF", "p", "p"},
      {"kdq.cfg only: first of the name", nullptr, "ONLY_CFG", "c", nullptr},
      {"nowhere", nullptr, "ABSENT_KEY", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env != nullptr)
      ::setenv("KDQ_BUFFERISE", c.env, 1);
    else
      ::unsetenv("KDQ_BUFFERISE");
    EXPECT_EQ(opt(kdqpref(c.key)), opt(c.kdq));
    EXPECT_EQ(opt(getpref(c.key)), opt(c.get));
  }
  ::unsetenv("KDQ_BUFFERISE");
  // Without a preference file, kdq.cfg still answers kdqpref.
  xlist* kept = g_pref.kdqlist;
  // endprefs frees both tables, so kdqlist is detached first and reattached afterwards: the
  // preference file is gone while kdq.cfg stays loaded.
  g_pref.kdqlist = nullptr;
  endprefs();
  g_pref.kdqlist = kept;
  EXPECT_EQ(getpref("KDQ_BUFFERISE"), nullptr);
  EXPECT_EQ(opt(kdqpref("KDQ_BUFFERISE")), opt("cfg"));
}

TEST_F(Pref, ConfigurationFile) {
  struct Case {
    const char* what;
    std::string file;
    int rc;
    std::vector<std::string> names;  // list properties, in order
    const char* logged;
  };
  // loadkdqlist keeps every entry in file order, duplicates included; on an error it returns
  // RETNON and keeps the entries before it.
  const Case cases[] = {
      {"file order kept",
       "A \"1\"\nB 'two words'\nA \"3\"\n",
       RETOUI,
       {"A", "B", "A"},
       "Loadkdqlist: normal end"},
      {"unquoted value",
       "A \"1\"\nPORT_NUMBER 700\nC \"3\"\n",
       RETNON,
       {"A"},
       "Warning ! Error in configuration file"},
      {"number as key",
       "A \"1\"\n12 \"x\"\n",
       RETNON,
       {"A"},
       "Warning ! Error in configuration file"},
      {"value left open",
       "A \"1\"\nB \"x",
       RETNON,
       {"A"},
       "Warning ! Error in configuration file"},
      {"empty file", "", RETOUI, {}, "Loadkdqlist: normal end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endprefs();
    mem_file m(c.file);
    // loadkdqlist must leave the shared look-ahead character as it found it, so a reader already
    // in progress is not disturbed; 'Z' marks it.
    g_pref.motlook = 'Z';  // another text being read keeps its look-ahead
    log_capture log;
    EXPECT_EQ(loadkdqlist(m.f), c.rc);
    EXPECT_EQ(g_pref.motlook, 'Z');
    std::vector<std::string> names;
    ASSERT_NE(g_pref.kdqlist, nullptr);
    for (const xpnode* p = g_pref.kdqlist->props; p != nullptr; p = p->next)
      names.emplace_back(p->name);
    EXPECT_EQ(names, c.names);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
  }
  // The last case loaded an empty file, so A is not found; a missing file makes loadkdqfile return
  // RETNON.
  EXPECT_EQ(opt(kdqpref("A")), std::nullopt);  // "empty file" ran last
  EXPECT_EQ(loadkdqfile(path("absent.cfg").c_str()), RETNON);
}

TEST_F(Pref, ServiceConfigurationFiles) {
  write("auth_FILEINFO.cfg", "specific\n");
  write("auth.cfg", "general\n");
  write("proxy_RESTORE.cfg", "proxy specific\n");
  write("auth_../x.cfg", "reached through a slash\n");
  struct Case {
    const char* what;
    std::string dir;
    const char* service;
    const char* kind;
    const char* first_line;  // null: no file
    const char* logged;
  };
  const std::string long_dir = dir_ + "/" + std::string(1000, 'd');
  // kind_service.cfg is tried before kind.cfg. write() made a real auth_../x.cfg, yet service
  // "../x" still gets the general file. A directory name of over 1000 characters exceeds the path
  // limit, so no file is opened.
  const Case cases[] = {
      {"service file wins", dir_, "FILEINFO", "auth", "specific",
       " auth file for service 'FILEINFO' is "},
      {"general file", dir_, "LISTDIR", "auth", "general", nullptr},
      {"no file of the kind", dir_, "LISTDIR", "proxy", nullptr,
       " No proxy file found for service 'LISTDIR'"},
      {"service name leading elsewhere", dir_, "../x", "auth", "general",
       nullptr},
      {"name over 1023 characters", long_dir, "FILEINFO", "auth", nullptr,
       " No auth file found for service 'FILEINFO'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture log;
    // file_ptr owns the opened FILE and is null when no file was found.
    file_ptr f = opensrvcfg(c.dir.c_str(), c.service, c.kind);
    if (c.first_line == nullptr) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      char line[64] = {};
      ASSERT_NE(std::fgets(line, sizeof line, f.get()), nullptr);
      EXPECT_EQ(std::string(line), std::string(c.first_line) + "\n");
    }
    if (c.logged != nullptr) {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
  }
}

}  // namespace
}  // namespace qvs

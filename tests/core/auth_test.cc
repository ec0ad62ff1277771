// Auth and proxy files read by the access checks.

#include "core/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "core/kdqvars.h"
#include "tests/support/peer.h"

namespace qvs {
namespace {

// Each case cuts one word with memgetmot, using an optional set of separators, and checks the word
// and the character the returned pointer stops on. A null word means the call returns null, as for
// an empty line, a bare newline or a line that is only a comment. The word can be empty: ",rest"
// with "," gives "" and stops on ','.
TEST(Memgetmot, CutsWordsAndStopsOnSeparators) {
  struct Case {
    const char* line;
    const char* seps;
    const char* word;  // null: no word
    char stop;
  };
  // "host   [1]" with "[" stops on '[', so blanks before a listed separator are skipped, while
  // "host   x" stops on the blank. '#' always stops a word, and '|' is part of a word unless it is
  // listed.
  const Case cases[] = {
      {"  abc def", nullptr, "abc", ' '},    {"\tabc", nullptr, "abc", '\0'},
      {"qvs.* ALLOW", ".", "qvs", '.'},      {"host[1]", "[", "host", '['},
      {"host   [1]", "[", "host", '['},      {"host   x", "[", "host", ' '},
      {"abc#x", nullptr, "abc", '#'},        {",rest", ",", "", ','},
      {"a|b c", nullptr, "a|b", ' '},        {"word\n", nullptr, "word", '\n'},
      {"   # comment", nullptr, nullptr, 0}, {"", ".", nullptr, 0},
      {"\n", nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    mot_word w;
    // The word goes into w; the return value points at the character that ended it.
    const char* stop = memgetmot(c.line, w, c.seps);
    if (c.word == nullptr) {
      EXPECT_EQ(stop, nullptr);
      continue;
    }
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(w.view(), c.word);
    EXPECT_EQ(*stop, c.stop);
  }
}

// Continuing after a word never runs past the end of the line or into a
// comment.
TEST(Memgetmot, ContinuationStaysAtEndAndComment) {
  // "a#b" stops on '#', and continuing from there must not reach "b", so the second memgetmot
  // returns null. For "a" the stop is the terminating NUL, and memnextmot hands back that same
  // pointer.
  const char line[] = "a#b";
  mot_word w;
  const char* stop = memgetmot(line, w, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(memgetmot(memnextmot(stop), w, nullptr), nullptr);
  const char end[] = "a";
  stop = memgetmot(end, w, nullptr);
  EXPECT_EQ(memnextmot(stop), stop);
}

// kdq_inlist splits the list on '|' and compares whole, case-sensitive names. "*" matches any name
// only when it is the whole list, so "a|*" does not match "z". An empty element matches an empty
// name, as in "" and "a||b".
TEST(KdqInlist, MatchesWholeNamesOrLoneStar) {
  struct Case {
    const char* list;
    const char* name;
    bool in;
  };
  const Case cases[] = {
      {"*", "anything", true},   {"a|b|c", "b", true}, {"a|b|c", "c", true},
      {"a|b|c", "d", false},     {"abc", "ab", false}, {"ab", "abc", false},
      {"a|*", "z", false},       {"", "", true},       {"a||b", "", true},
      {"HostA", "hosta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    EXPECT_EQ(kdq_inlist(c.list, c.name), c.in);
  }
}

// Each test points g_vars.dirkdq at its own temporary directory, so the access functions read
// files from there. TearDown resets g_vars so later tests do not see that directory.
class AccessFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_vars.dirkdq.assign(dir.path())); }
  void TearDown() override { g_vars = vars_state{}; }
  // The file is removed first, so a null text means "no file" and no case sees the file left by
  // the previous one.
  void put(const std::string& name, const char* text) {
    ::unlink(dir.sub(name).c_str());
    if (text != nullptr) dir.write(name, text);
  }
  testpeer::temp_dir dir;
};

TEST_F(AccessFiles, AuthFirstMatchingLineDecides) {
  struct Case {
    const char* what;
    std::string file;  // "-": no file
    const char* host;
    const char* user;
    int resv;
    bool allowed;
  };
  const std::string longword(1030, 'x');
  // The prefix "*.* ALLOW * * #" has 15 characters, so the padding makes a line of exactly 1023
  // characters before the newline; pad1024 is one longer and must be refused.
  const std::string pad1023 =
      "*.* ALLOW * * #" + std::string(1023 - 15, 'p') + "\n";
  const std::string pad1024 =
      "*.* ALLOW * * #" + std::string(1024 - 15, 'p') + "\n";
  // A resv of -1 stands for a caller on a reserved port and 0 for one that is not. "[1]" after a
  // host requires a reserved port, "[0]" requires its absence, and a line with "[2]" is passed
  // over. A line missing its service part or its verdict is also passed over.
  const Case cases[] = {
      {"no auth file", "-", "hostA", "joe", 0, false},
      {"allow everything", "*.* ALLOW * *\n", "hostA", "joe", 0, true},
      {"deny then allow: denied host", "qvs.* DENY hostA *\nqvs.* ALLOW * *\n",
       "hostA", "joe", 0, false},
      {"deny then allow: other host", "qvs.* DENY hostA *\nqvs.* ALLOW * *\n",
       "hostB", "joe", 0, true},
      {"no line matches", "other.* ALLOW * *\n", "hostA", "joe", 0, false},
      {"lists", "x|qvs|y.f ALLOW hostB|hostA ann|joe\n", "hostA", "joe", 0,
       true},
      {"user not in list", "qvs.f ALLOW * ann|bob\n", "hostA", "joe", 0, false},
      {"star inside a list is a name", "qvs.f ALLOW a|* *\n", "hostA", "joe", 0,
       false},
      {"[1] without reserved port", "*.* ALLOW *[1] *\n", "hostA", "joe", 0,
       false},
      {"[1] with reserved port", "*.* ALLOW *[1] *\n", "hostA", "joe", -1,
       true},
      {"[0] with reserved port", "*.* ALLOW * [0] *\n", "hostA", "joe", -1,
       false},
      {"[0] without reserved port", "*.* ALLOW * [0] *\n", "hostA", "joe", 0,
       true},
      {"[2] is skipped", "*.* DENY *[2] *\n*.* ALLOW * *\n", "hostA", "joe", 0,
       true},
      {"missing service part", "qvs ALLOW * *\n", "hostA", "joe", 0, false},
      {"missing service part, later line", "qvs ALLOW * *\nqvs.x ALLOW * *\n",
       "hostA", "joe", 0, true},
      {"missing verdict", "qvs.x\n*.* ALLOW * *\n", "hostA", "joe", 0, true},
      {"bad verdict", "*.* MAYBE * *\n", "hostA", "joe", 0, false},
      {"missing user spec", "*.* ALLOW *\n", "hostA", "joe", 0, false},
      {"missing host spec", "*.* ALLOW\n", "hostA", "joe", 0, false},
      {"comments, blanks and indentation",
       "# rules\n\n   \t*.* ALLOW * *   # everyone\n", "hostA", "joe", 0, true},
      {"line of 1023 characters", pad1023, "hostA", "joe", 0, true},
      {"line of 1024 characters is refused", pad1024, "hostA", "joe", 0, false},
      // Only the whole line counts: its tail past the limit is no rule.
      {"over-long line's tail", longword + " *.* ALLOW * *\n", "hostA", "joe",
       0, false},
      {"over-long line, then a rule", longword + "\n*.* ALLOW * *\n", "hostA",
       "joe", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("auth.cfg", c.file == "-" ? nullptr : c.file.c_str());
    // kdq_auth1 returns -1 when the service is allowed and 0 when it is refused.
    EXPECT_EQ(kdq_auth1("qvs", c.host, c.user, c.resv), c.allowed ? -1 : 0);
  }
}

// Once auth_FILEINFO.cfg exists, only that file is read for FILEINFO, which is denied despite the
// general allow. LISTDIR has no file of its own and still uses auth.cfg.
TEST_F(AccessFiles, ServiceSpecificAuthFileHidesTheGeneralOne) {
  put("auth.cfg", "*.* ALLOW * *\n");
  put("auth_FILEINFO.cfg", "*.* DENY * *\n");
  EXPECT_EQ(kdq_auth1("FILEINFO", "h", "u", 0), 0);
  EXPECT_EQ(kdq_auth1("LISTDIR", "h", "u", 0), -1);
}

// Lines read "[services,port] host,user local[,group]". The first line matching host, remote user,
// service and port sets luser and lgroup. A local user of "*" maps to the remote name "joe" with
// an empty group. Malformed lines are skipped, and with no match the result is RETNON with
// nobody/nogroup.
TEST_F(AccessFiles, ProxyMapsToFirstMatchingLine) {
  struct Case {
    const char* what;
    const char* file;  // null: no file
    const char* service;
    int resv;
    int rc;
    const char* luser;
    const char* lgroup;
  };
  const Case cases[] = {
      {"no proxy file", nullptr, "qvs", 0, RETNON, "nobody", "nogroup"},
      {"same name", "*,* *\n", "qvs", 0, RETOUI, "joe", ""},
      {"service and port", "[RESTORE,1] hostA,joe backup,staff\n", "RESTORE",
       -1, RETOUI, "backup", "staff"},
      {"port does not fit", "[RESTORE,1] hostA,joe backup,staff\n", "RESTORE",
       0, RETNON, "nobody", "nogroup"},
      {"other service", "[RESTORE,1] hostA,joe backup,staff\n", "FILEINFO", -1,
       RETNON, "nobody", "nogroup"},
      {"empty service list", "[,0] *,joe x\n", "any", 0, RETOUI, "x", ""},
      {"brackets without port", "[qvs] *,* y,g\n", "qvs", -1, RETOUI, "y", "g"},
      {"bad port is skipped", "[qvs,2] *,* bad\n*,* good\n", "qvs", 0, RETOUI,
       "good", ""},
      {"missing bracket", "[qvs *,* bad\n*,* good\n", "qvs", 0, RETOUI, "good",
       ""},
      {"host without comma", "hostA joe bad\n*,* good\n", "qvs", 0, RETOUI,
       "good", ""},
      {"missing local user", "*,joe\n*,* good\n", "qvs", 0, RETOUI, "good", ""},
      {"host and user lists", "h1|hostA,ann|joe u1,g1\n", "qvs", 0, RETOUI,
       "u1", "g1"},
      {"no line matches", "hostB,* x\n", "qvs", 0, RETNON, "nobody", "nogroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("proxy.cfg", c.file);
    ident_buf luser;
    ident_buf lgroup;
    EXPECT_EQ(kdq_proxy1("hostA", c.resv, c.service, "joe", luser, lgroup),
              c.rc);
    EXPECT_EQ(luser.view(), c.luser);
    EXPECT_EQ(lgroup.view(), c.lgroup);
  }
}

// doproxauth runs the auth check and then the proxy mapping. The status is 4 when the auth file
// denies and 8 otherwise. Only a successful mapping to an existing user, and an existing group if
// one is named, fills uid and gid. Without a group, as for "root", the user's primary group is
// used.
TEST_F(AccessFiles, DoproxauthNeedsBothFilesAndKnownNames) {
  struct Case {
    const char* what;
    const char* auth;
    const char* proxy;
    int rc;
    int status;
    int uid, gid;
  };
  const Case cases[] = {
      {"mapped to nobody", "*.* ALLOW * *\n", "*,* nobody,nogroup\n", RETOUI, 8,
       65534, 65534},
      {"primary group of the user", "*.* ALLOW * *\n", "*,* root\n", RETOUI, 8,
       0, 0},
      {"auth file denies", "*.* DENY * *\n", "*,* nobody\n", RETNON, 4, -1, -1},
      {"no proxy file: defaults not used", "*.* ALLOW * *\n", nullptr, RETNON,
       8, -1, -1},
      {"unknown local user", "*.* ALLOW * *\n", "*,* no_such_user_here\n",
       RETNON, 8, -1, -1},
      {"unknown group", "*.* ALLOW * *\n", "*,* nobody,no_such_group_here\n",
       RETNON, 8, -1, -1},
      {"empty local user", "*.* ALLOW * *\n", "*,* ,nogroup\n", RETNON, 8, -1,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("auth.cfg", c.auth);
    put("proxy.cfg", c.proxy);
    // The starting values differ from every expected result, so each check shows that doproxauth
    // wrote the field. A refusal sets uid and gid to -1.
    int status = 0;
    uid_t uid = 1;
    gid_t gid = 1;
    EXPECT_EQ(doproxauth(&status, "qvs", "hostA", "joe", 0, &uid, &gid), c.rc);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(static_cast<int>(uid), c.uid);
    EXPECT_EQ(static_cast<int>(gid), c.gid);
  }
}

}  // namespace
}  // namespace qvs

// Start-up settings: environment, kdq.cfg, portnum.cfg, bounds, priority.

#include "core/kdqvars.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "comm/hosts.h"
#include "core/pref.h"
#include "tests/support/peer.h"

namespace qvs {
namespace {

// The variables kdqvarset reads from the environment; SetUp and TearDown unset them all so values
// from the shell or an earlier test do not leak in.
const char* const kEnvKeys[] = {
    "ORVA",         "KDQDIR",        "KDHOME",          "QVSAPPLIC",
    "QVSARGV0",     "QVSDIR",        "QVSPATH",         "KDQ_NODAEMON",
    "PORT_NUMBER",  "KDQ_PKT_DEBUG", "KDQ_MAXTCPWRITE", "SHARE_MEM_SIZE",
    "KDQ_HOSTNAME", "KDQ_HOSTFILE",  "KDQ_ONLYHOSTFILE"};

class Varset : public ::testing::Test {
 protected:
  // ORVA, KDQDIR and HOME all point at the temporary root, so kdqvarset finds its files there.
  void SetUp() override {
    for (const char* k : kEnvKeys) ::unsetenv(k);
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("ORVA", root.path().c_str(), 1);
    ::setenv("KDQDIR", root.kdqdir().c_str(), 1);
    ::setenv("HOME", root.path().c_str(), 1);
    endprefs();
  }
  // Resets g_vars, the host table and the preferences, so the tests can run in any order.
  void TearDown() override {
    for (const char* k : kEnvKeys) ::unsetenv(k);
    ::setenv("HOME", saved_home.c_str(), 1);
    endprefs();
    g_vars = vars_state{};
    hosts_reset();
  }
  testpeer::install_root root{testpeer::install_root::bare};
  std::string saved_home;
};

TEST_F(Varset, ConfigurationFiles) {
  // Going by the cases, cfg_source is 0 without kdq.cfg, 1 when the file was read and -1 on a
  // syntax error; without settings the port is 617 and shared memory 65536. In "portnum.cfg
  // overrides" kdq.cfg says 700 but portnum.cfg begins with 800, so portnum is 800 while kdqpref
  // still reports 700; the text after the number is ignored.
  struct Case {
    const char* what;
    std::string cfg;      // "-": no kdq.cfg
    const char* portnum;  // null: no portnum.cfg
    const char* env_nodaemon;
    int port;
    int nodaemon;
    int share_mem;
    int source;
    const char* pref_port;  // kdqpref("PORT_NUMBER")
  };
  const Case cases[] = {
      {"no kdq.cfg", "-", nullptr, nullptr, 617, 0, 65536, 0, nullptr},
      {"applied", "QVSLOGLEVEL \"3\"\nPORT_NUMBER \"700\"\n", nullptr, nullptr,
       700, 0, 65536, 1, "700"},
      {"without QVSLOGLEVEL nothing applies", "PORT_NUMBER \"700\"\n", nullptr,
       nullptr, 617, 0, 65536, 1, "700"},
      {"portnum.cfg overrides", "QVSLOGLEVEL '1'\nPORT_NUMBER '700'\n",
       "800 extra\n", nullptr, 800, 0, 65536, 1, "700"},
      {"syntax error keeps earlier entries",
       "QVSLOGLEVEL \"3\"\nPORT_NUMBER 700\n", nullptr, nullptr, 617, 0, 65536,
       -1, nullptr},
      {"shared memory below the minimum",
       "QVSLOGLEVEL \"3\"\nSHARE_MEM_SIZE \"100\"\n", nullptr, nullptr, 617, 0,
       4096, 1, nullptr},
      {"shared memory above the maximum",
       "QVSLOGLEVEL \"3\"\nSHARE_MEM_SIZE \"9999999\"\n", nullptr, nullptr, 617,
       0, 524288, 1, nullptr},
      {"shared memory off", "QVSLOGLEVEL \"3\"\nSHARE_MEM_SIZE \"0\"\n",
       nullptr, nullptr, 617, 0, 0, 1, nullptr},
      {"environment overrides KDQ_NODAEMON",
       "QVSLOGLEVEL \"3\"\nKDQ_NODAEMON \"1\"\n", nullptr, "0", 617, 0, 65536,
       1, nullptr},
      {"KDQ_NODAEMON from the file", "QVSLOGLEVEL \"3\"\nKDQ_NODAEMON \"1\"\n",
       nullptr, nullptr, 617, 1, 65536, 1, nullptr},
      {"non-numeric port reads as 0",
       "QVSLOGLEVEL \"3\"\nPORT_NUMBER \"abc\"\n", nullptr, nullptr, 0, 0,
       65536, 1, "abc"},
      // A value longer than a path is a malformed file: nothing applies
      // and the keys after it are not read.
      {"over-long log file name",
       "QVSLOGLEVEL \"3\"\nQVSLOGFILE \"" + std::string(1100, 'f') +
           "\"\nPORT_NUMBER \"700\"\n",
       nullptr, nullptr, 617, 0, 65536, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one root, so each starts with no loaded preferences and removes the files
    // from the case before.
    endprefs();
    ::unlink((root.kdqdir() + "/kdq.cfg").c_str());
    ::unlink((root.kdqdir() + "/portnum.cfg").c_str());
    if (c.cfg != "-") root.kdq_file("kdq.cfg", c.cfg);
    if (c.portnum != nullptr) root.kdq_file("portnum.cfg", c.portnum);
    if (c.env_nodaemon != nullptr) {
      ::setenv("KDQ_NODAEMON", c.env_nodaemon, 1);
    } else {
      ::unsetenv("KDQ_NODAEMON");
    }
    // The "KDQ_NODAEMON from the file" case shows a kdq.cfg value applies when the environment
    // leaves the key unset, while the case before shows "0" in the environment wins.
    ASSERT_EQ(kdqvarset("QVS", "qvs", "/some/dir/qvs"), RETOUI);
    EXPECT_EQ(g_vars.portnum, c.port);
    EXPECT_EQ(g_vars.nodaemon, c.nodaemon);
    EXPECT_EQ(g_vars.share_mem_size, c.share_mem);
    EXPECT_EQ(g_vars.cfg_source, c.source);
    const char* p = kdqpref("PORT_NUMBER");
    EXPECT_EQ(p == nullptr ? std::string("(none)") : std::string(p),
              c.pref_port == nullptr ? "(none)" : c.pref_port);
  }
}

TEST_F(Varset, NamesAndSearchPath) {
  ::unsetenv("KDQDIR");
  // With KDQDIR unset, kdqvarset derives it as ORVA plus "/kdq" and exports it; argv0 is the last
  // part of "/some/dir/qvs".
  ASSERT_EQ(kdqvarset("QVS", "qvs", "/some/dir/qvs"), RETOUI);
  const std::string r = root.path();
  EXPECT_EQ(g_vars.dirkdq.view(), r + "/kdq");
  EXPECT_STREQ(std::getenv("KDQDIR"), (r + "/kdq").c_str());
  EXPECT_EQ(g_vars.argv0.view(), "qvs");
  EXPECT_EQ(g_vars.dirapplic.view(), r + "/qvs");
  EXPECT_EQ(g_vars.pathapplic.view(), r + "/.qvs:" + r + "/qvs:" + r + "/kdq");
  EXPECT_EQ(g_vars.conffile.view(), r + "/kdq/qvs.cfg");
  EXPECT_FALSE(g_vars.localhost.empty());

  // The layer's own application leaves its directory out of the path.
  endprefs();
  ::setenv("QVSAPPLIC", "kdq", 1);
  ::setenv("QVSARGV0", "agent", 1);
  ::setenv("KDHOME", "/kh", 1);
  // With QVSAPPLIC set to kdq the search path is only KDHOME's ".kdq" and the root's kdq
  // directory; QVSARGV0 replaces the name taken from the third argument.
  ASSERT_EQ(kdqvarset("QVS", "qvs", "qvs"), RETOUI);
  EXPECT_EQ(g_vars.argv0.view(), "agent");
  EXPECT_EQ(g_vars.pathapplic.view(), "/kh/.kdq:" + r + "/kdq");
}

// The local host name is the system's, lower case and without its domain,
// unless KDQ_HOSTNAME names a host of the same address.  A private hosts
// file gives the addresses, so the case does not depend on the resolver.
TEST_F(Varset, LocalHostName) {
  char sys[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating zero even when the name is
  // cut.
  ASSERT_EQ(::gethostname(sys, sizeof sys - 1), 0);
  std::string own(sys);
  for (char& ch : own) ch = static_cast<char>(std::tolower(ch));
  own = own.substr(0, own.find('.'));
  root.write_file("hosts",
                  "10.9.8.7 " + own + " samehost\n" + "10.9.8.8 otherhost\n");
  struct Case {
    const char* what;
    std::string forced;  // KDQ_HOSTNAME; empty: not set
    int result;
    std::string name;
  };
  const Case cases[] = {
      {"system name", "", RETOUI, own},
      {"KDQ_HOSTNAME of the same address", "samehost", RETOUI, "samehost"},
      {"KDQ_HOSTNAME of another address", "otherhost", RETOUI, own},
      {"KDQ_HOSTNAME without an address", "nowhere", RETOUI, own},
      {"KDQ_HOSTNAME too long", std::string(300, 'h'), RETNON, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endprefs();
    hosts_reset();
    g_vars = vars_state{};
    ::setenv("KDQ_HOSTFILE", root.sub("hosts").c_str(), 1);
    ::setenv("KDQ_ONLYHOSTFILE", "1", 1);
    if (c.forced.empty()) {
      ::unsetenv("KDQ_HOSTNAME");
    } else {
      ::setenv("KDQ_HOSTNAME", c.forced.c_str(), 1);
    }
    // A 300-character KDQ_HOSTNAME makes kdqvarset return RETNON, so no name is checked for that
    // case.
    ASSERT_EQ(kdqvarset("QVS", "qvs", "qvs"), c.result);
    if (c.result == RETOUI) {
      EXPECT_EQ(g_vars.localhost.view(), c.name);
    }
  }
}

// Values that do not fit a path make the start-up fail instead of being cut.
TEST_F(Varset, OverlongValuesFail) {
  struct Case {
    const char* key;
    std::string value;
  };
  // Each case sets one variable on top of a valid ORVA and KDQDIR. The first ORVA is a missing
  // directory, not a long one; the KDHOME of 1015 characters fits alone but makes the search path
  // composed from it too long.
  const Case cases[] = {
      {"ORVA", root.path() + "/missing"},
      {"ORVA", "/" + std::string(1100, 'o')},
      {"KDQDIR", "/" + std::string(1100, 'k')},
      {"QVSPATH", std::string(1100, 'p')},
      {"QVSDIR", std::string(1100, 'd')},
      {"KDHOME", "/" + std::string(1015, 'h')},  // composed search path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    endprefs();
    ::setenv("ORVA", root.path().c_str(), 1);
    ::setenv("KDQDIR", root.kdqdir().c_str(), 1);
    ::unsetenv("KDHOME");
    ::setenv(c.key, c.value.c_str(), 1);
    EXPECT_EQ(kdqvarset("QVS", "qvs", "qvs"), RETNON);
    ::unsetenv(c.key);
  }
}

TEST(Settings, SharedMemoryClamp) {
  // 0 stays 0, which turns shared memory off; anything else below 4096, negatives included,
  // becomes 4096, and anything above 524288 becomes 524288.
  const int cases[][2] = {{0, 0},           {100, 4096},    {-5, 4096},
                          {4096, 4096},     {65536, 65536}, {524288, 524288},
                          {524289, 524288}, {4095, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(clamp_share_mem(c[0]), c[1]);
  }
}

TEST(Settings, PriorityIncrement) {
  struct Case {
    const char* value;  // null: no PRIORITY preference
    bool change;
    int incr;
  };
  // No PRIORITY keeps the caller's level 50 and gives 0. Level 100 gives -20, 80 gives -12 and 0
  // gives 20, and 250 behaves like 100. Class 0 or a negative level gives no change, and "abc"
  // gives 20, like level 0.
  const Case cases[] = {
      {nullptr, true, 0},  // the caller's class 5 and level 50
      {"1,100", true, -20}, {"1,0", true, 20},  {"5,80", true, -12},
      {"0,100", false, 0},  {"100", true, -20}, {"1,250", true, -20},
      {"1,-1", false, 0},   {"abc", true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // 99 is a marker: when no change is reported, incr is not checked.
    int incr = 99;
    EXPECT_EQ(prio_increment(c.value, 5, 50, &incr), c.change);
    if (c.change) {
      EXPECT_EQ(incr, c.incr);
    }
  }
}

TEST(Settings, AtoiReadsTheLeadingNumber) {
  struct Case {
    const char* text;
    int value;
  };
  // Leading blanks and a sign are accepted and reading stops at the first non-digit; null, empty
  // or non-numeric text gives 0, and a value beyond an int also gives 0.
  const Case cases[] = {{"617", 617}, {"  42x", 42},     {"-3", -3},
                        {"abc", 0},   {"", 0},           {nullptr, 0},
                        {"+7", 7},    {"99999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(kdq_atoi(c.text), c.value);
  }
}

}  // namespace
}  // namespace qvs

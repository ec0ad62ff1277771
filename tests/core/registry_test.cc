// The service function table and the services file.

#include "core/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/fileprops.h"
#include "codec/cipher.h"
#include "comm/packet.h"
#include "core/auth.h"
#include "core/kdqvars.h"
#include "restore/props.h"
#include "tests/support/peer.h"

namespace qvs {
namespace {

// Two stubs that the tests only register and compare by address; their return values never come
// into play here.
int serv_a(pconn*) { return RETOUI; }
int serv_b(pconn*) { return RETNON; }

TEST(ServiceTable, RegistersFindsAndRefuses) {
  // The table is process-wide, so each test empties it at both ends to keep entries from leaking
  // into other tests.
  reset_registry();
  EXPECT_EQ(raddmfunc(serv_a, "A"), RETOUI);
  EXPECT_EQ(raddmfunc(serv_b, "B"), RETOUI);
  EXPECT_EQ(raddmfunc(serv_b, "A"), RETNON);  // a name is registered once
  EXPECT_EQ(raddmfunc(nullptr, "C"), RETNON);
  EXPECT_EQ(rgetmfunc("A"), &serv_a);
  EXPECT_EQ(rgetmfunc("B"), &serv_b);
  EXPECT_EQ(rgetmfunc("C"), nullptr);
  // Names are compared whole: "AB" does not find "A" even though it begins with it.
  EXPECT_EQ(rgetmfunc("AB"), nullptr);
  // A new entry starts undecided; authorization is settled later, on a first request.
  EXPECT_EQ(rgetmentry("A")->access, ACCESS_UNDECIDED);
  // The latest name of a function registered twice wins.
  EXPECT_EQ(raddmfunc(serv_a, "A2"), RETOUI);
  EXPECT_STREQ(rgetnamfunc(serv_a), "A2");
  reset_registry();
}

TEST(ServiceTable, RefusesPastItsSize) {
  reset_registry();
  // Static storage keeps every c_str() pointer valid for the rest of the test, whatever the table
  // holds on to.
  static std::string names[MAXSERVFUNCS + 1];
  // The loop runs MAXSERVFUNCS + 1 times: the first MAXSERVFUNCS names fill the table and the
  // extra one is refused.
  for (std::size_t i = 0; i <= MAXSERVFUNCS; ++i) {
    names[i] = "S" + std::to_string(i);
    EXPECT_EQ(raddmfunc(serv_a, names[i].c_str()),
              i < MAXSERVFUNCS ? RETOUI : RETNON);
  }
  EXPECT_EQ(rgetmfunc(names[MAXSERVFUNCS].c_str()), nullptr);
  reset_registry();
}

class ServicesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A relative program is resolved under this root, so "prog" becomes "/opt/root/bin/prog"; the
    // services file is read from the temporary directory.
    ASSERT_TRUE(g_vars.dirorva.assign("/opt/root"));
    ASSERT_TRUE(g_vars.dirkdq.assign(dir.path()));
  }
  // Resetting the globals keeps both directories from leaking into later tests.
  void TearDown() override { g_vars = vars_state{}; }
  testpeer::temp_dir dir;
};

TEST_F(ServicesFile, LooksUpProgramAndArguments) {
  struct Case {
    const char* what;
    std::string file;  // "-": no file
    int count;
    const char* program;
    std::vector<std::string> args;
  };
  // "qvs /p" followed by exactly MAXSERVARGS words is the most accepted; one word more makes the
  // lookup fail.
  std::string many = "qvs /p";
  for (int i = 0; i < MAXSERVARGS; ++i) many += " a";
  std::string toomany = many + " a";
  // 7 + 1100 = 1107 characters, well past the limit, so this line is skipped and the next one is
  // used.
  const std::string longline = "qvs /p " + std::string(1100, 'x') + "\n";
  // The longest line taken: 1023 characters before its newline.
  const std::string fullline = "qvs /p " + std::string(1016, 'x');
  const Case cases[] = {
      {"absolute program",
       "qvs /usr/bin/agent agent\n",
       1,
       "/usr/bin/agent",
       {"agent"}},
      {"relative program, two words",
       "qvs prog a1 a2\n",
       2,
       "/opt/root/bin/prog",
       {"a1", "a2"}},
      {"tabs, indentation, comments",
       "# services\n\n  \tother /x y\n\tqvs\t/p\tw1  w2 # note\n",
       2,
       "/p",
       {"w1", "w2"}},
      {"first matching line",
       "qvs /first f\nqvs /second s\n",
       1,
       "/first",
       {"f"}},
      {"program without argument", "qvs /p\n", -1, "", {}},
      {"program then comment", "qvs /p # a\n", -1, "", {}},
      {"name only", "qvs\n", -1, "", {}},
      {"name as a prefix of the word", "qvsx /p a\nqvs /p a\n", -1, "", {}},
      {"no matching line", "other /p a\n", -1, "", {}},
      {"no services file", "-", -1, "", {}},
      {"most arguments", many + "\n", MAXSERVARGS, "/p", {}},
      {"too many arguments", toomany + "\n", -1, "", {}},
      {"over-long line is skipped", longline + "qvs /p a\n", 1, "/p", {"a"}},
      {"line of 1023 characters",
       fullline + "\n",
       1,
       "/p",
       {std::string(1016, 'x')}},
      {"line of 1024 characters is skipped",
       fullline + "y\nqvs /q b\n",
       1,
       "/q",
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.sub("services").c_str());
    if (c.file != "-") dir.write("services", c.file);
    path_buf program;
    // One slot beyond the most arguments leaves room for the terminating null.
    char* argv[MAXSERVARGS + 1];
    const int n = rgetserv("qvs", program, argv);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(program.view(), c.program);
    // On failure the program must be empty and argv is not inspected.
    if (n < 0) continue;
    EXPECT_EQ(argv[n], nullptr);
    for (std::size_t i = 0; i < c.args.size(); ++i)
      EXPECT_STREQ(argv[i], c.args[i].c_str());
  }
}

TEST_F(ServicesFile, RelativeProgramMustFitAPath) {
  // A 1016-character root plus "/bin/prog" would give 1025 characters; the lookup fails with -1
  // instead of moving on to the absolute "/p" line.
  ASSERT_TRUE(g_vars.dirorva.assign("/" + std::string(1015, 'r')));
  dir.write("services", "qvs prog a\nqvs /p a\n");
  path_buf program;
  char* argv[MAXSERVARGS + 1];
  EXPECT_EQ(rgetserv("qvs", program, argv), -1);
  EXPECT_TRUE(program.empty());
}

}  // namespace
}  // namespace qvs

namespace qvs {
namespace {

// Whatever services are built in, they are registered in the start-up order,
// and the libraries' hooks are in place.
TEST(ServiceTable, StartupRegistrationKeepsTheOrder) {
  // Clearing every hook first shows that regservices itself installs each one.
  reset_registry();
  g_pkt.pfnapplimsg = nullptr;
  g_fprops.pfnsendacl = nullptr;
  g_cipher.pfnreport = nullptr;
  g_rprops.impuser = nullptr;
  ASSERT_EQ(regservices(), RETOUI);
  EXPECT_NE(g_pkt.pfnapplimsg, nullptr);
  EXPECT_NE(g_fprops.pfnsendacl, nullptr);
  EXPECT_NE(g_cipher.pfnreport, nullptr);
  EXPECT_EQ(g_rprops.impuser, &g_auth.is_impersonnate);
  const char* const order[] = {"FILEINFO",   "LISTDIR",   "NEWFILEINFO",
                               "NEWLISTDIR", "RESTORE",   "SETTRCOD",
                               "CMDOUTPUT",  "DEVOUTPUT", "REPORT"};
  // The built-in services may be any subset of this list, so each name need only come later than
  // the one before it; a name out of order or repeated pushes next past the end.
  std::size_t next = 0;
  for (std::size_t i = 0; i < g_registry.count; ++i) {
    const std::string name = g_registry.entries[i].name;
    while (next < std::size(order) && name != order[next]) ++next;
    EXPECT_LT(next, std::size(order)) << name << " out of order";
    ++next;
  }
  // A second start-up registration finds every name already taken and fails.
  EXPECT_EQ(regservices(), RETNON);  // names are registered once
  reset_registry();
}

}  // namespace
}  // namespace qvs

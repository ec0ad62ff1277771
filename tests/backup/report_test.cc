#include "backup/report.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/conn.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "core/registry.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

namespace fs = std::filesystem;

// One packet as the master reads it, decoded here from the raw bytes.
struct packet {
  int code = 0, param = 0;
  std::vector<std::string> args;
};

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Header: code, parameter, packet number, length, 16 bits each, most
// significant byte first; the body holds NUL-ended strings, then 10 zeros.
bool read_packet(int fd, packet& out) {
  std::uint8_t h[8];
  if (!read_all(fd, h, 8)) return false;
  out = packet{};
  out.code = (h[0] << 8) | h[1];
  out.param = (h[2] << 8) | h[3];
  std::size_t len = (h[6] << 8) | h[7];
  std::vector<std::uint8_t> body(len);
  if (len > 0 && !read_all(fd, body.data(), len)) return false;
  if (len < 10) return len == 0;
  for (std::size_t i = len - 10; i < len; i++)
    if (body[i] != 0) return false;
  std::size_t at = 0;
  while (at < len - 10) {
    std::string s(reinterpret_cast<const char*>(body.data() + at));
    at += s.size() + 1;
    out.args.push_back(s);
  }
  return at == len - 10;
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    saved_applic_ = g_vars.dirapplic;
    ASSERT_TRUE(g_vars.dirapplic.assign(dir_));
    resetreport();
    endprefs();
  }
  void TearDown() override {
    if (conn_ != nullptr) free_pconn(conn_);
    if (peer_ >= 0) ::close(peer_);
    resetreport();
    endprefs();
    g_vars.dirapplic = saved_applic_;
  }

  void prefs(const std::string& text) {
    std::string p = dir_ + "/qvs.prf";
    std::ofstream(p) << text;
    ASSERT_EQ(loadprefs(p.c_str()), RETOUI);
  }
  void exclusions(const std::string& text) {
    std::ofstream(dir_ + "/" + REPORT_PRF) << text;
  }

  // The agent's connection on one end of a socketpair, the master's end in
  // peer_.
  void connect() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    conn_ = alloc_pconn();
    ASSERT_NE(conn_, nullptr);
    conn_->sockfd = sv[0];
    peer_ = sv[1];
    // A packet that never comes fails the test instead of hanging it.
    struct timeval tv = {10, 0};
    ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  }

  // The packets the master receives up to NR_EOFERRS.
  std::vector<packet> received() {
    std::vector<packet> out;
    packet p;
    while (read_packet(peer_, p)) {
      out.push_back(p);
      if (p.code == 76) break;
    }
    return out;
  }

  testpeer::temp_dir tmp_{"rpt"};
  std::string dir_ = tmp_.path();
  path_buf saved_applic_;
  pconn* conn_ = nullptr;
  int peer_ = -1;
};

struct add {
  int kind;
  int code;
  const char* name;
  unsigned ftype;
};

// The same sequence of problems in each mode: what is recorded and counted.
// The same name refused twice in a row counts once as not treated.
TEST_F(Report, ModesRecordAndCount) {
  const add seq[] = {
      {1, 24, "/a", S_IFREG}, {2, 62, "/b", S_IFDIR}, {2, 62, "/b", S_IFDIR},
      {3, 25, "/c", S_IFREG}, {2, 69, "/b", S_IFDIR}, {2, 62, "/c", S_IFREG},
  };
  struct Case {
    int mode;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {FULL_REPORT, {"/a", "/b", "/c", "/b", "/c"}},
      {ERROR_REPORT, {"/a", "/c"}},
      {SHORT_REPORT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    resetreport();
    g_report.srvreportmode = c.mode;
    for (const add& a : seq)
      EXPECT_EQ(addreport(a.kind, a.code, a.name, a.ftype, "msg", nullptr),
                RETOUI);
    std::vector<std::string> names;
    for (const rptentry* e = g_report.first; e != nullptr; e = e->next)
      names.push_back(e->name);
    EXPECT_EQ(names, c.recorded);
    EXPECT_EQ(g_report.nerrors, 2);
    EXPECT_EQ(g_report.ndirsnot, 2);
    EXPECT_EQ(g_report.nfilesnot, 2);
  }
}

TEST_F(Report, ModeFromPreference) {
  struct Case {
    const char* prf;  // null: no preference file
    int before;
    int after;
  };
  const Case cases[] = {
      {nullptr, ERROR_REPORT, FULL_REPORT},
      {"REPORT_LEVEL \"FULL_REPORT\"\n", SHORT_REPORT, FULL_REPORT},
      {"REPORT_LEVEL \"ERROR_REPORT\"\n", FULL_REPORT, ERROR_REPORT},
      {"REPORT_LEVEL \"SHORT_REPORT\"\n", FULL_REPORT, SHORT_REPORT},
      {"REPORT_LEVEL \"short_report\"\n", ERROR_REPORT, ERROR_REPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prf != nullptr ? c.prf : "none");
    endprefs();
    if (c.prf != nullptr) prefs(c.prf);
    g_report.srvreportmode = c.before;
    setreportmode();
    EXPECT_EQ(g_report.srvreportmode, c.after);
  }
}

// report.prf keeps named files, and any name containing a DIRNAME, out of
// the report and its counters.
TEST_F(Report, ExclusionList) {
  exclusions(
      "ITEM\t{\n\t\"FILENAME\"\t\"/etc/passwd\"\n}\n"
      "ITEM\t{\n\t\"DIRNAME\"\t\"/tmp\"\n}\n"
      "ITEM\t{\n\t\"DIRNAME\"\t\"\"\n}\n");
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"/etc/passwd", false}, {"/etc/passwd2", true}, {"/tmp/x", false},
      {"/var/tmp/x", false},  {"/home/u/x", true},    {"/etc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = g_report.nerrors;
    EXPECT_EQ(addreport(1, 24, c.name, S_IFREG, nullptr, nullptr), RETOUI);
    EXPECT_EQ(g_report.nerrors - before, c.kept ? 1 : 0);
  }
}

TEST_F(Report, MissingExclusionListKeepsEverything) {
  EXPECT_EQ(addreport(3, 24, "/tmp/x", S_IFREG, nullptr, nullptr), RETOUI);
  EXPECT_EQ(g_report.nerrors, 1);
  EXPECT_EQ(g_report.nfilesnot, 1);
  EXPECT_NE(g_report.first, nullptr);
}

// REPORT: one NR_FILERR per entry, in order, then NR_EOFERRS with the
// counters; the report is empty afterwards.
TEST_F(Report, ServiceSendsEntriesThenCounters) {
  connect();
  ASSERT_EQ(addreport(1, 24, "/data/a", S_IFREG, "Cannot read file", nullptr),
            RETOUI);
  ASSERT_EQ(
      addreport(2, 62, "/data/b", S_IFREG, "Doesn't match filter", "-name *.c"),
      RETOUI);
  ASSERT_EQ(addreport(2, 69, "/nfs", S_IFDIR, "File system excluded", nullptr),
            RETOUI);
  ASSERT_EQ(rsreport(conn_), RETOUI);
  std::vector<packet> got = received();
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    int code, param;
    std::vector<std::string> args;
  };
  const Want want[] = {
      {75, 24, {"/data/a", "Cannot read file", ""}},
      {75, 62, {"/data/b", "Doesn't match filter", "-name *.c"}},
      {75, 69, {"/nfs", "File system excluded", ""}},
      {76, 0, {"1", "1", "1"}},
  };
  for (std::size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].code, want[i].code);
    EXPECT_EQ(got[i].param, want[i].param);
    EXPECT_EQ(got[i].args, want[i].args);
  }
  EXPECT_EQ(g_report.first, nullptr);
  EXPECT_EQ(g_report.nerrors + g_report.ndirsnot + g_report.nfilesnot, 0);

  // A second REPORT finds an empty report; the last name is forgotten too.
  ASSERT_EQ(addreport(2, 62, "/data/b", S_IFREG, nullptr, nullptr), RETOUI);
  ASSERT_EQ(rsreport(conn_), RETOUI);
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"0", "0", "1"}));
}

TEST_F(Report, ShortReportSendsOnlyCounters) {
  prefs("REPORT_LEVEL \"SHORT_REPORT\"\n");
  setreportmode();
  connect();
  ASSERT_EQ(addreport(3, 24, "/x", S_IFREG, "m", nullptr), RETOUI);
  ASSERT_EQ(addreport(2, 69, "/d", S_IFDIR, "m", nullptr), RETOUI);
  ASSERT_EQ(rsreport(conn_), RETOUI);
  std::vector<packet> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 76);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"1", "1", "1"}));
}

// A master that went away: the service fails and the report stays for a
// later REPORT.
// Also when write buffering holds the packets back until the end.
TEST_F(Report, FailedSendKeepsTheReport) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "direct");
    resetreport();
    connect();
    kdq_buff_writes(conn_, buffered);
    ASSERT_EQ(addreport(1, 24, "/x", S_IFREG, "m", nullptr), RETOUI);
    ::close(peer_);
    peer_ = -1;
    EXPECT_EQ(rsreport(conn_), RETNON);
    ASSERT_NE(g_report.first, nullptr);
    EXPECT_STREQ(g_report.first->name, "/x");
    EXPECT_EQ(g_report.nerrors, 1);
    free_pconn(conn_);
    conn_ = nullptr;
  }
}

TEST_F(Report, BufferedReportLeavesBeforeItIsEmptied) {
  connect();
  kdq_buff_writes(conn_, true);
  ASSERT_EQ(addreport(3, 24, "/x", S_IFREG, "m", nullptr), RETOUI);
  ASSERT_EQ(rsreport(conn_), RETOUI);
  EXPECT_EQ(conn_->write_stack, nullptr);
  std::vector<packet> got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"/x", "m", ""}));
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"1", "0", "1"}));
}

// Start-up sets the mode from the preference and registers REPORT.
TEST_F(Report, RegisteredAtStartUp) {
  prefs("REPORT_LEVEL \"ERROR_REPORT\"\n");
  reset_registry();
  g_report.srvreportmode = 0;
  ASSERT_EQ(regservices(), RETOUI);
  EXPECT_EQ(g_report.srvreportmode, ERROR_REPORT);
  EXPECT_EQ(rgetmfunc("REPORT"), &rsreport);
  reset_registry();
}

}  // namespace
}  // namespace qvs

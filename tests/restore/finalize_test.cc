// Property handling and finalisation in process: the parser is fed a
// stream built here and the files it leaves are examined.

#include "restore/finalize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/report.h"
#include "core/auth.h"
#include "core/registry.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/writers.h"
#include "tests/restore/rsttest.h"

namespace qvs {
namespace {

using rsttest::bytes;
using rsttest::stream_builder;

struct entry {
  int code;
  std::string name, message;
};

class Finalize : public ::testing::Test {
 protected:
  void SetUp() override {
    insthooks();  // the restore sees the identity the agent took on
    resetreport();
    g_auth.is_impersonnate = 0;
  }
  void TearDown() override {
    g_auth.is_impersonnate = 0;
    resetreport();
  }
  // Runs one restore of `stream` with restoration mode `mode`.
  std::vector<entry> restore(const bytes& stream, int mode) {
    g_report.srvreportmode = FULL_REPORT;
    inirstprops(true);
    inirstfile(true);
    inirstprocs(true);
    g_rst.expect = rst_expect::name;
    g_rst.mustreat = false;
    g_rst.rststatus = 0;
    g_rst.volume.clear();
    g_rst.srchost.clear();
    setrstmask();
    setnewcrits();
    inirstpropcrits(mode);
    bytes buf = stream;  // the parser may change what it reads
    (void)rstore(buf.data(), buf.size());
    endrstore();
    std::vector<entry> out;
    for (rptentry* e = g_report.first; e != nullptr; e = e->next)
      out.push_back(
          {e->code, e->name ? e->name : "", e->message ? e->message : ""});
    resetreport();
    return out;
  }
  std::string at(const std::string& rel) const { return dir + "/" + rel; }
  rsttest::temp_dir tmp{"fin"};
  std::string dir = tmp.path();
};

TEST_F(Finalize, OwnerCheckWhileImpersonating) {
  g_auth.is_impersonnate = 12345;
  stream_builder b;
  b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "mine")
      .prop("n_uid", "12345")
      .binary("b_fsiz", rsttest::text_bytes(10))
      .end();
  b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "other")
      .prop("n_uid", "0")
      .binary("b_fsiz", rsttest::text_bytes(10))
      .end();
  b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "noname")
      .prop("s_usr", "no-such-user-here")
      .binary("b_fsiz", rsttest::text_bytes(10))
      .end();
  const auto rep = restore(b.data(), 4);
  struct stat st;
  EXPECT_EQ(::stat(at("mine").c_str(), &st), 0);
  EXPECT_NE(::stat(at("other").c_str(), &st), 0);
  EXPECT_NE(::stat(at("noname").c_str(), &st), 0);
  int notowner = 0;
  for (const entry& e : rep) {
    if (e.code == RPT_OWNER && e.message == "Not owner") ++notowner;
  }
  // One entry per refused file.
  EXPECT_EQ(notowner, 2);
}

TEST_F(Finalize, OwnershipByNameFallsBackToTheNumber) {
  stream_builder b;
  b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "f")
      .prop("n_uid", "100")
      .prop("n_gid", "200")
      .prop("s_usr", "no-such-user-here")
      .prop("s_grp", "root")
      .binary("b_fsiz", rsttest::text_bytes(10))
      .end();
  const auto rep = restore(b.data(), 8);
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 100u);
  EXPECT_EQ(st.st_gid, 0u);  // the group name wins over its number
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].code, 0x37);
  EXPECT_EQ(rep[0].message, "User name not found");
}

TEST_F(Finalize, LinksDirectoriesAndParents) {
  // A hard link whose target is newer than the backup is kept, with
  // protection on.
  rsttest::write_bytes(at("target"), rsttest::text_bytes(5));
  rsttest::write_bytes(at("link"), rsttest::text_bytes(6));
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, at("link").c_str(), old, 0);
  stream_builder b;
  b.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "link")
      .prop("n_mtime", "2000")
      .prop("s_flink", at("target"))
      .end();
  // A symbolic link over an existing file, without protection below.
  rsttest::write_bytes(at("sym"), rsttest::text_bytes(5));
  b.begin("S_IFLNK")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "sym")
      .prop("s_fslnk", "target")
      .end();
  // Two records of one directory: the first times win, applied at the end.
  for (const char* t : {"3000", "4000"}) {
    b.begin("S_IFDIR")
        .prop("s_locat", dir)
        .prop("s_cmpnt", "d")
        .prop("n_mode", "16877")
        .prop("n_atime", t)
        .prop("n_mtime", t)
        .end();
  }
  b.begin("S_IFREG")
      .prop("s_locat", dir + "/d")
      .prop("s_cmpnt", "in")
      .binary("b_fsiz", rsttest::text_bytes(3))
      .end();
  // Two missing levels above a file.
  b.begin("S_IFREG")
      .prop("s_locat", dir + "/x/y")
      .prop("s_cmpnt", "deep")
      .binary("b_fsiz", rsttest::text_bytes(3))
      .end();
  auto rep = restore(b.data(), 1 | 2 | 16);
  struct stat st, tt;
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  ASSERT_EQ(::lstat(at("target").c_str(), &tt), 0);
  EXPECT_NE(st.st_ino, tt.st_ino);
  ASSERT_EQ(::lstat(at("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 3000);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(at("x/y").c_str(), &st), 0);
  // A parent that no record describes is never group- or world-writable.
  EXPECT_EQ(st.st_mode & 07777, 0777u & ~(g_rst.saved_umask | 022u));
  EXPECT_EQ(rsttest::read_file(at("x/y/deep")), rsttest::text_bytes(3));
  bool linkrep = false, symrep = false;
  for (const entry& e : rep) {
    if (e.name == at("link")) linkrep = e.code == 0x32;
    if (e.name == at("sym")) symrep = e.code == 0x38;
  }
  EXPECT_TRUE(linkrep);
  EXPECT_TRUE(symrep);  // protected: the file stays, the link cannot be made

  // Without protection both links replace what is there.
  stream_builder c;
  c.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "link")
      .prop("n_mtime", "2000")
      .prop("s_flink", at("target"))
      .end();
  c.begin("S_IFLNK")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "sym")
      .prop("s_fslnk", "target")
      .end();
  rep = restore(c.data(), 1 | 2);
  EXPECT_TRUE(rep.empty());
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, tt.st_ino);
  ASSERT_EQ(::lstat(at("sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Data for a name that is now a symbolic link replaces the link; the
  // link's target is untouched.
  stream_builder d;
  d.begin("S_IFREG")
      .prop("s_locat", dir)
      .prop("s_cmpnt", "sym")
      .binary("b_fsiz", rsttest::text_bytes(9))
      .end();
  rep = restore(d.data(), 0);
  EXPECT_TRUE(rep.empty());
  ASSERT_EQ(::lstat(at("sym").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(rsttest::read_file(at("target")), rsttest::text_bytes(5));
}

// Numbers of the stream: a number outside its field's range is refused
// rather than wrapped to an unrelated owner, mode or time.
TEST(RestoreNumbers, ReadInRangeOnly) {
  struct Case {
    const char* text;
    long long lo, hi;
    bool ok;
    long long want;
  };
  constexpr long long imin = INT_MIN, imax = INT_MAX, umax = UINT32_MAX;
  const Case cases[] = {
      {"123", imin, imax, true, 123},
      {"  42", imin, imax, true, 42},
      {"+7", imin, imax, true, 7},
      {"12abc", imin, imax, true, 12},  // as sscanf took it
      {"-1", imin, umax, true, -1},
      {"", imin, imax, false, 0},
      {"abc", imin, imax, false, 0},
      {"-", imin, imax, false, 0},
      {"2147483648", imin, imax, false, 0},
      {"-2147483649", imin, imax, false, 0},
      {"4294967294", imin, umax, true, 4294967294LL},
      {"4294967296", imin, umax, false, 0},
      {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
      {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
      {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
      {"-9223372036854775809", LLONG_MIN, LLONG_MAX, false, 0},
      {"184467440737095516160", LLONG_MIN, LLONG_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long long n = 0;
    EXPECT_EQ(rstnum(c.text, c.lo, c.hi, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.want);
    }
  }
}

}  // namespace
}  // namespace qvs

// The send buffer and the file record inside one process: the agent's
// writer on one end of a socketpair, the test decoder on the other.

#include "backup/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backup/fileprops.h"
#include "backup/listing.h"
#include "codec/checksum.h"
#include "codec/compsel.h"
#include "comm/conn.h"
#include "tests/backup/testmaster.h"

namespace qvs {
namespace {

using bktest::packet;
using bktest::record;

// Reads every packet of one transfer (up to NR_EOFWR or NR_NOTOK) from fd.
std::vector<packet> read_transfer(int fd, packet* last) {
  std::vector<packet> out;
  for (;;) {
    std::uint8_t h[8];
    std::size_t got = 0;
    while (got < 8) {
      const ssize_t r = ::read(fd, h + got, 8 - got);
      if (r <= 0) return out;
      got += static_cast<std::size_t>(r);
    }
    packet p;
    p.code = (h[0] << 8) | h[1];
    p.param = (h[2] << 8) | h[3];
    const std::size_t len = p.code >= 64 ? ((h[6] << 8) | h[7]) : 0;
    p.body.resize(len);
    got = 0;
    while (got < len) {
      const ssize_t r = ::read(fd, p.body.data() + got, len - got);
      if (r <= 0) return out;
      got += static_cast<std::size_t>(r);
    }
    if (p.code != 67) {
      *last = p;
      if (p.code == 73) out.push_back(p);
      return out;
    }
    out.push_back(std::move(p));
  }
}

// A socketpair, the agent's connection record on one end and a reader
// thread on the other.
class SendBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_sendbuf();
    g_sbuf.iniprops_sent = true;  // keep records small and uniform
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    conn_ = alloc_pconn();
    ASSERT_NE(conn_, nullptr);
    conn_->sockfd = sv_[0];
    initfilecompress(&comp_, "", NO_COMPRESS);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    reset_sendbuf();
    ::unsetenv("FILEBUFSIZE");
    ::unsetenv("TEST_AUGMENTED");
    ::close(sv_[0]);
    ::close(sv_[1]);
    conn_->sockfd = -1;
  }

  // Sends `path` (with a status that may be doctored) as one record in one
  // transfer and decodes what arrives.
  record send(const std::string& path, int level, int cktype,
              void (*doctor)(struct stat&) = nullptr, int* err = nullptr,
              bool open_it = true) {
    g_chksum.chksumtype = cktype;
    g_sbuf.cktype_read = true;
    packet last;
    std::vector<packet> pkts;
    std::thread reader([&] { pkts = read_transfer(sv_[1], &last); });
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    if (doctor != nullptr) doctor(st);
    const int fd = open_it ? ::open(path.c_str(), O_RDONLY) : -1;
    lstreq req;
    (void)req.component.assign("f");
    int e = 0;
    EXPECT_EQ(rwrfstart(conn_, &e), RETOUI);
    EXPECT_EQ(rsendfile(level, req, st, fd, st.st_size, path.c_str(), nullptr,
                        nullptr, &comp_, &e),
              RETOUI);
    EXPECT_EQ(rwrfend(&e), RETOUI);
    if (err != nullptr) *err = e;
    ::close(fd);
    reader.join();
    EXPECT_EQ(last.code, 73);
    bktest::decoder dec;
    dec.set_cktype(cktype);
    std::vector<record> recs;
    std::string why;
    EXPECT_TRUE(dec.decode(pkts, recs, &why)) << why;
    packets_ = pkts.size();
    EXPECT_EQ(recs.size(), 1u);
    return recs.empty() ? record{} : recs[0];
  }

  std::string file(const std::string& name,
                   const std::vector<std::uint8_t>& b) {
    const std::string p = dir_ + "/" + name;
    bktest::write_bytes(p, b);
    return p;
  }

  int sv_[2] = {-1, -1};
  pconn* conn_ = nullptr;
  compress_ctx comp_;  // the request's masks and key
  testpeer::temp_dir tmp_{"bkunit"};
  std::string dir_ = tmp_.path();
  std::size_t packets_ = 0;
};

TEST_F(SendBuffer, BufferSizeFromPreference) {
  struct Case {
    const char* value;
    std::size_t size, round;
  };
  const Case cases[] = {
      {"100", 64512, 63488}, {"70000", 64512, 63488},
      {"512", 512, 480},     {"65535", 65535, 64512},
      {"abc", 64512, 63488}, {"4096", 4096, 4096 - 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_sendbuf();
    ::setenv("FILEBUFSIZE", c.value, 1);
    int err = 0;
    ASSERT_EQ(rwrfstart(conn_, &err), RETOUI);
    EXPECT_EQ(g_sbuf.fbufsize, c.size);
    EXPECT_EQ(g_sbuf.round_bufsize, c.round);
  }
}

// A record longer than one buffer has the checksum of its bytes in one
// piece, for every type, and no property straddles two packets.
TEST_F(SendBuffer, RecordAcrossPacketsKeepsItsChecksum) {
  ::setenv("FILEBUFSIZE", "2048", 1);
  const std::string p = file("multi", bktest::text_bytes(30000));
  // Paced sending (SLEEP_BUFFERS, here without a pause) writes each packet
  // on its own; otherwise small packets are gathered.  The bytes are the
  // same.
  for (const char* paced : {"0", "1"}) {
    ::setenv("SLEEP_BUFFERS", paced, 1);
    for (int type : {0, 1, 2}) {
      SCOPED_TRACE(std::string("paced ") + paced + ", type " +
                   std::to_string(type));
      reset_sendbuf();
      g_sbuf.iniprops_sent = true;
      const record r = send(p, 3, type);
      EXPECT_TRUE(r.ck_ok) << r.ck_sent << " vs " << r.ck_ours;
      EXPECT_EQ(r.content, bktest::read_file(p));
      EXPECT_GT(packets_, 10u);
    }
  }
  ::unsetenv("SLEEP_BUFFERS");
}

TEST_F(SendBuffer, ShrinkingAndGrowingFiles) {
  const std::string p = file("f", bktest::text_bytes(100000));
  struct Case {
    const char* what;
    void (*doctor)(struct stat&);
    const char* augmented;
    bool truncated;
  };
  const Case cases[] = {
      {"shrunk", [](struct stat& s) { s.st_size = 150000; }, "0", true},
      {"grown", [](struct stat& s) { s.st_size = 50000; }, "0", true},
      {"grown, tested", [](struct stat& s) { s.st_size = 50000; }, "1", true},
      {"rewritten in place", [](struct stat& s) { s.st_mtim.tv_sec -= 10; },
       "0", true},
      {"unchanged", nullptr, "0", false},
      {"unchanged, tested", nullptr, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_sendbuf();
    g_sbuf.iniprops_sent = true;
    ::setenv("TEST_AUGMENTED", c.augmented, 1);
    int err = 0;
    const record r = send(p, 3, 0, c.doctor, &err);
    EXPECT_EQ(r.has("u_ftrnc"), c.truncated);
    EXPECT_EQ(err, c.truncated ? 24 : 0);
    EXPECT_TRUE(r.ck_ok);
    EXPECT_EQ(r.names().back(), c.truncated ? "u_ftrnc" : "n_size");
  }
}

// Contents asked for that cannot be read are marked, never sent as an
// empty file: a descriptor whose reads fail, and no descriptor at all.
TEST_F(SendBuffer, UnreadableContentsAreMarked) {
  const std::string p = file("u", bktest::text_bytes(5000));
  struct Case {
    const char* what;
    std::string path;
    bool open_it;
  };
  const Case cases[] = {
      {"reads fail", dir_, true},
      {"no descriptor", p, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_sendbuf();
    g_sbuf.iniprops_sent = true;
    int err = 0;
    const record r = send(
        c.path, 3, 0,
        [](struct stat& s) {
          s.st_mode = S_IFREG | 0644;
          s.st_size = 5000;
        },
        &err, c.open_it);
    EXPECT_EQ(r.get("s_abxvz_ftype"), "S_IFREG");
    EXPECT_TRUE(r.content.empty());
    EXPECT_EQ(r.names().back(), "u_ftrnc");
    EXPECT_EQ(err, 24);
    EXPECT_TRUE(r.ck_ok);
  }
}

// Sizes, times, inodes and devices go out as their true 64-bit values.
TEST_F(SendBuffer, NumbersAreWholeDecimalValues) {
  const std::string p = file("n", {});
  const record r = send(p, 2, 0, [](struct stat& s) {
    s.st_size = 5368709120LL;   // 5 GiB
    s.st_mtime = 8589934592LL;  // after 2106
    s.st_atime = 4102444800LL;  // 2100
    s.st_ino = 0x123456789ULL;
  });
  EXPECT_EQ(r.get("n_fsize"), "5368709120");
  EXPECT_EQ(r.get("n_size"), "5368709120");
  EXPECT_EQ(r.get("n_modtim"), "8589934592");
  EXPECT_EQ(r.get("n_mtime"), "8589934592");
  EXPECT_EQ(r.get("n_atime"), "4102444800");
  EXPECT_EQ(r.get("n_ino"), "4886718345");
}

TEST(FileTypes, NamesBothWays) {
  struct Case {
    unsigned mode;
    const char* name;
  };
  const Case cases[] = {
      {1, "S_IFOBJ"},
      {2, "S_IFDEV"},
      {S_IFDIR | 0755, "S_IFDIR"},
      {S_IFCHR, "S_IFCHR"},
      {S_IFREG | 0644, "S_IFREG"},
      {S_IFBLK, "S_IFBLK"},
      {S_IFIFO, "S_IFIFO"},
      {0x5000, "S_IFNAM"},
      {S_IFLNK | 0777, "S_IFLNK"},
      {S_IFSOCK | 0755, "unknown"},
      {0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(ftyptoa(c.mode), c.name);
    if (std::string(c.name) != "unknown") {
      EXPECT_EQ(atoftyp(c.name), c.mode < 3 ? c.mode : (c.mode & 0xF000));
    }
  }
  EXPECT_EQ(atoftyp("S_IFSOCK"), 0u);
}

}  // namespace
}  // namespace qvs

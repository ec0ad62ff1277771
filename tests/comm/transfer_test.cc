// Argument vectors and data packets against a hand-written peer: wire bytes,
// bounded unpacking, bodies read in pieces, oversized and short bodies, the
// peer closing while the agent writes or reads, and the EAGAIN retries.

#include "comm/transfer.h"

#include <fcntl.h>

#include <string>

#include "lib/blockpool.h"
#include "lib/xmalloc.h"
#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

class TransferTest : public CommTest {};

TEST_F(TransferTest, ArgumentVectorWireBytes) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
    bytes wire;
  };
  const bytes ten(10, 0);
  const Case cases[] = {
      {"two arguments, one empty",
       {"abc", ""},
       cat({raw_hdr(NR_OK, 0, 0, 15), str_bytes("abc"), bytes{0, 0}, ten})},
      {"no argument: header only", {}, raw_hdr(NR_OK, 0, 0, 0)},
      {"stops at a null pointer",
       {"x", nullptr, "y"},
       cat({raw_hdr(NR_OK, 0, 0, 12), bytes{'x', 0}, ten})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(rwrargv(c, NR_OK, 0, k.args), RETOUI);
    EXPECT_EQ(read_n(peer, k.wire.size()), k.wire);
  }
  // The variadic form, with and without the trailing null.
  ASSERT_EQ(rwrargs(c, NR_NOTOK, 20, "Service execution fails", nullptr),
            RETOUI);
  EXPECT_EQ(read_n(peer, 8 + 24 + 10),
            cat({raw_hdr(NR_NOTOK, 20, 0, 34),
                 str_bytes("Service execution fails"), bytes(11, 0)}));
}

TEST_F(TransferTest, ArgumentVectorAboveTheLimitIsNotSent) {
  g_pkt.maxtcpwrite = 100;
  const std::string a(80, 'a');
  EXPECT_EQ(rwrargs(c, NR_OK, 0, a.c_str()), RETOUI);  // 91 bytes
  EXPECT_EQ(read_n(peer, 8 + 91).size(), 99u);
  const std::string b(90, 'b');
  EXPECT_EQ(rwrargs(c, NR_OK, 0, b.c_str()), RETNON);  // 101 bytes
  g_pkt.maxtcpwrite = 0;
  // Without a configured limit the length field still bounds the body.
  const std::string big(65530, 'c');
  EXPECT_EQ(rwrargs(c, NR_OK, 0, big.c_str()), RETNON);
  EXPECT_TRUE(read_pending(peer).empty());
}

// A peer's argument body, unpacked into more, fewer and too small buffers.
TEST_F(TransferTest, UnpacksArgumentsIntoBoundedBuffers) {
  const bytes body1 = cat({str_bytes("hello"), bytes(11, 0)});  // 1 argument
  {
    SCOPED_TRACE("three buffers for one argument");
    write_all(peer, cat({raw_hdr(NR_EXECUTE, 3, 0, 16), body1}));
    char a[16] = "junk", b[16] = "junk", d[16] = "junk";
    int code = 0, param = 0;
    EXPECT_EQ(rrdargs(c, &code, &param, a, b, d), 3);
    EXPECT_EQ(code, NR_EXECUTE);
    EXPECT_EQ(param, 3);
    EXPECT_STREQ(a, "hello");
    EXPECT_STREQ(b, "");
    EXPECT_STREQ(d, "");
  }
  {
    SCOPED_TRACE("twelve buffers: the trailing zeros run out");
    log_capture log;
    write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 16), body1}));
    char bufs[12][8];
    int code = 0, param = 0;
    const int n = rrdargs(c, &code, &param, bufs[0], bufs[1], bufs[2], bufs[3],
                          bufs[4], bufs[5], bufs[6], bufs[7], bufs[8], bufs[9],
                          bufs[10], bufs[11]);
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(bufs[0], "hello");
    EXPECT_TRUE(log.has("Warning ! too few arguments in buffer"));
    EXPECT_TRUE(log.has("first argument was hello"));
  }
  {
    SCOPED_TRACE("a string exactly at the bound and one past it");
    write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 18), str_bytes("1234567"),
                         bytes{0}, str_bytes("12345678"), bytes{0}, bytes{0}}));
    char fits[8];
    bounded_str<7> too_small;
    int code = 0, param = 0;
    EXPECT_EQ(rrdargs(c, &code, &param, fits, too_small), -1);
    EXPECT_STREQ(fits, "1234567");
    EXPECT_TRUE(too_small.empty());
    // What does not fit stays unread: a larger buffer takes it.
    std::string rest;
    EXPECT_EQ(rrdnxtarg(c, rest), 1);
    EXPECT_EQ(rest, "12345678");
  }
}

TEST_F(TransferTest, NextArgumentsComeFromTheSameBody) {
  write_all(peer, cat({raw_hdr(NR_EXECUTE, 0, 0, 22), str_bytes("REXEC"),
                       bytes{0}, str_bytes("ls -l"), bytes{0}, bytes(10, 0)}));
  char name[16];
  int code = 0, param = 0;
  ASSERT_EQ(rrdargs(c, &code, &param, name), 1);
  EXPECT_STREQ(name, "REXEC");
  path_buf cmd;
  ASSERT_EQ(rrdnxtarg(c, cmd), 1);
  EXPECT_EQ(cmd.view(), "ls -l");
  EXPECT_EQ(cmd.size(), 5u);
  // Ten trailing zeros serve ten more empty strings, then nothing is left.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rrdnxtarg(c, name), 1);
  EXPECT_EQ(rrdnxtarg(c, name), -1);
}

TEST_F(TransferTest, ArgumentsWithoutBodyOrAfterClose) {
  write_all(peer, raw_hdr(NR_OK, 0, 0, 0));
  char a[8] = "junk";
  int code = 0, param = 0;
  EXPECT_EQ(rrdargs(c, &code, &param, a), 0);
  EXPECT_EQ(rrdnxtarg(c, a), -1);
  write_all(peer, raw_hdr(NR_CLOSE, 0, 0, 0));
  EXPECT_EQ(rrdargs(c, &code, &param, a), 0);
  EXPECT_EQ(code, NR_CLOSE);
  EXPECT_EQ(c->sockfd, -1);
}

TEST_F(TransferTest, BodyReadInPieces) {
  bytes body(150);
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>(i);
  }
  write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 150), body}));
  int code = 0, param = 0, len = 0;
  ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  ASSERT_EQ(len, 150);
  bytes got(150);
  int n = 100;
  ASSERT_EQ(rrdbuf(c, got.data(), &n), 1);
  EXPECT_TRUE(c->need_rcv_more);
  EXPECT_EQ(c->bytes_read, 100u);
  // Asking for more than is left would eat the next packet: refused.
  n = 51;
  EXPECT_EQ(rrdbuf(c, got.data() + 100, &n), -1);
  n = 50;
  ASSERT_EQ(rrdbuf(c, got.data() + 100, &n), 1);
  EXPECT_FALSE(c->need_rcv_more);
  EXPECT_EQ(got, body);
}

TEST_F(TransferTest, PeerClosingMidBodyFails) {
  write_all(peer, cat({raw_hdr(NR_OK, 0, 0, 100), bytes(40, 'x')}));
  close_peer();
  int code = 0, param = 0, len = 0;
  ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  bytes got(100);
  int n = 100;
  EXPECT_EQ(rrdbuf(c, got.data(), &n), -1);
  // Arguments from a short body fail the same way.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(c->sockfd);
  c->sockfd = sv[0];
  write_all(sv[1], cat({raw_hdr(NR_OK, 0, 0, 30), str_bytes("abc")}));
  ::close(sv[1]);
  char a[8];
  EXPECT_EQ(rrdargs(c, &code, &param, a), -1);
}

TEST_F(TransferTest, DataPacketsWireBytesAndRelease) {
  static int released = 0;
  released = 0;
  const pkt_free_fn count = [](void*) { ++released; };
  {
    SCOPED_TRACE("rwrite: separate header");
    char data[] = "0123456789";
    int len = 10, err = -1;
    ASSERT_EQ(rwrite(c, NR_OK, 2, data, &len, 0, data, count, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_n(peer, 18),
              cat({raw_hdr(NR_OK, 2, 0, 10), str_bytes("0123456789")}));
    EXPECT_EQ(released, 1);
  }
  {
    SCOPED_TRACE("rwrite1: header built in the 8 free bytes");
    auto* buf = static_cast<std::uint8_t*>(rxmalloc(8 + 5));
    std::memset(buf, 0xee, 8);
    std::memcpy(buf + 8, "hello", 5);
    int len = 5, err = -1;
    ASSERT_EQ(rwrite1(c, NR_EOFWR, 0, buf, &len, 0, buf, &rxmfree, &err), 1);
    EXPECT_EQ(read_n(peer, 13),
              cat({raw_hdr(NR_EOFWR, 0, 0, 5), str_bytes("hello")}));
    int nfree = 0;
    (void)rxm_slots(&nfree);
    EXPECT_GE(nfree, 1);  // the block went back to the pool
  }
  {
    SCOPED_TRACE("rframe, rwrframed: packets framed in turn leave together");
    auto* buf = static_cast<std::uint8_t*>(rxmalloc(8 + 5 + 8 + 2));
    (void)rframe(c, NR_OK, 0, "hello", 5, buf);
    (void)rframe(c, NR_EOFWR, 7, "ok", 2, buf + 13);
    int err = -1;
    ASSERT_EQ(rwrframed(c, buf, 23, &rxmfree, &err), 1);
    EXPECT_EQ(read_n(peer, 23),
              cat({raw_hdr(NR_OK, 0, 0, 5), str_bytes("hello"),
                   raw_hdr(NR_EOFWR, 7, 0, 2), str_bytes("ok")}));
  }
  {
    SCOPED_TRACE("no data: header only");
    int len = 0, err = -1;
    ASSERT_EQ(rwrite1(c, NR_EOFWR, 0, nullptr, &len, 0, nullptr, nullptr, &err),
              1);
    EXPECT_EQ(read_n(peer, 8), raw_hdr(NR_EOFWR, 0, 0, 0));
  }
  {
    SCOPED_TRACE("a body the length field cannot hold is refused");
    std::vector<char> big(65536 + 8);
    int len = 65536, err = 0;
    released = 0;
    EXPECT_EQ(
        rwrite1(c, NR_OK, 0, big.data(), &len, 0, big.data(), count, &err), -1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(err, rerr_max_tcp);
    EXPECT_EQ(released, 1);  // the writer owned the data
    EXPECT_TRUE(read_pending(peer).empty());
  }
  {
    SCOPED_TRACE("a body on a code whose header announces none is refused");
    std::vector<char> b(8 + 4);
    int len = 4, err = 0;
    released = 0;
    EXPECT_EQ(rwrite1(c, NR_ERROR, 0, b.data(), &len, 0, b.data(), count, &err),
              -1);
    EXPECT_EQ(err, rerr_protocol);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(read_pending(peer).empty());
  }
}

// A peer that goes away while the agent writes: what it sent before leaving
// tells an orderly close (34) from a failure (16).
TEST_F(TransferTest, BrokenPipeTellsOrderlyCloseFromFailure) {
  struct Case {
    const char* what;
    bytes sent_before_leaving;
    int want_err;
  };
  const Case cases[] = {
      {"NR_CLOSE after unread packets",
       cat({raw_hdr(NR_OK, 0, 0, 3), str_bytes("abc"),
            raw_hdr(NR_KEEPALIVE, 0, 0, 0), raw_hdr(NR_CLOSE, 0, 0, 0)}),
       rerr_closed},
      {"nothing", {}, rerr_socket},
      {"a body cut short", cat({raw_hdr(NR_OK, 0, 0, 30), str_bytes("ab")}),
       rerr_socket},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (c->sockfd >= 0) ::close(c->sockfd);
    c->sockfd = sv[0];
    c->state = 0;
    if (!k.sent_before_leaving.empty()) write_all(sv[1], k.sent_before_leaving);
    ::close(sv[1]);
    char data[] = "payload";
    int len = 7, err = -1;
    EXPECT_EQ(rwrite(c, NR_OK, 0, data, &len, 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, k.want_err);
    EXPECT_EQ(len, 0);
    if (k.want_err == rerr_closed) {
      EXPECT_EQ(c->sockfd, -1);  // closed without sending NR_CLOSE
    }
  }
}

// EAGAIN is retried 30 times in one call, one pause each; the 31st fails.
TEST_F(TransferTest, WriteRetriesEagainThirtyTimes) {
  ASSERT_EQ(::fcntl(c->sockfd, F_SETFL, O_NONBLOCK), 0);
  // Fill the socket so that every further write would block.
  std::vector<char> fill(4096, 'f');
  while (::write(c->sockfd, fill.data(), fill.size()) > 0) {
  }
  {
    SCOPED_TRACE("the 31st EAGAIN fails the write");
    char data[] = "x";
    int len = 1, err = 0;
    sleeps = 0;
    EXPECT_EQ(rwrite(c, NR_OK, 0, data, &len, 0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, rerr_socket);
    EXPECT_EQ(sleeps, 30);
  }
  {
    SCOPED_TRACE("room after the 30th pause: the write goes through");
    static int drain_fd = -1;
    drain_fd = peer;
    on_sleep = [](int n) {
      if (n == 30) (void)read_pending(drain_fd);
    };
    sleeps = 0;
    char data[] = "y";
    int len = 1, err = 0;
    // The first header write may have gone out partly: the peer sees a
    // stream it has drained, so only the result matters here.
    EXPECT_EQ(rwrite(c, NR_OK, 0, data, &len, 0, nullptr, nullptr, &err), 1);
    EXPECT_EQ(sleeps, 30);
    on_sleep = nullptr;
  }
}

TEST_F(TransferTest, ReadRetriesEagainAndStopsOnExitSignal) {
  ASSERT_EQ(::fcntl(c->sockfd, F_SETFL, O_NONBLOCK), 0);
  int code = 0, param = 0;
  sleeps = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETNON);
  EXPECT_EQ(sleeps, 30);
  // A termination signal ends a blocked read at once.
  g_xfer.exitsig = 15;
  sleeps = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETNON);
  EXPECT_EQ(sleeps, 0);
  g_xfer.exitsig = 0;
  // A header that arrives during the pauses is read whole.
  static int feed_fd = -1;
  feed_fd = peer;
  on_sleep = [](int n) {
    if (n == 3) write_all(feed_fd, raw_hdr(NR_OK, 1, 0, 0));
  };
  sleeps = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETOUI);
  EXPECT_EQ(param, 1);
  on_sleep = nullptr;
}

}  // namespace
}  // namespace qvs::testing

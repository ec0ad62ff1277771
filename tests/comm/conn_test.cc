// The connection record: socket buffer sizes, write buffering and its
// thresholds, the orderly close with and without buffering, the drain after
// a broken pipe, the retry stack and the read stack.

#include "comm/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "comm/retry.h"
#include "lib/blockpool.h"
#include "lib/xmalloc.h"
#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

class ConnTest : public CommTest {};

// Sends `n` data bytes with rwrite1 from a pool block.
int send_block(pconn* c, int n, std::uint8_t fill) {
  auto* buf =
      static_cast<std::uint8_t*>(rxmalloc(static_cast<std::size_t>(n) + 8));
  std::memset(buf + 8, fill, static_cast<std::size_t>(n));
  int len = n, err = 0;
  return rwrite1(c, NR_OK, 0, buf, &len, 0, buf, &rxmfree, &err);
}

TEST_F(ConnTest, BufferisePreference) {
  struct Case {
    const char* value;
    int want;
    bool on;
  };
  const Case cases[] = {
      {"OUI", 1, true}, {"NON", 0, false}, {nullptr, -1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value != nullptr ? k.value : "absent");
    scoped_env e("KDQ_BUFFERISE", k.value);
    EXPECT_EQ(kdq_set_bufferise(c), k.want);
    EXPECT_EQ((c->state & PCONN_BUFFERISE) != 0, k.on);
    if (k.on) {
      EXPECT_EQ(c->write_stack_maxsize, 43701);
    }
  }
}

// With default sizes the stack holds 43701 bytes: 20000 + 20000 stay, the
// third packet of 20000 sends the first two before it is queued.
TEST_F(ConnTest, WriteBufferingThresholds) {
  scoped_env e("KDQ_BUFFERISE", "OUI");
  ASSERT_EQ(kdq_set_bufferise(c), 1);
  ASSERT_EQ(send_block(c, 20000 - 8, 'a'), 1);
  EXPECT_EQ(c->write_stack_size, 20000);
  ASSERT_EQ(send_block(c, 20000 - 8, 'b'), 1);
  EXPECT_EQ(c->write_stack_size, 40000);
  EXPECT_TRUE(read_pending(peer).empty());
  ASSERT_EQ(send_block(c, 20000 - 8, 'c'), 1);
  EXPECT_EQ(c->write_stack_size, 20000);
  const bytes out = read_n(peer, 40000);
  ASSERT_EQ(out.size(), 40000u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 8), raw_hdr(NR_OK, 0, 0, 19992));
  EXPECT_EQ(out[8], 'a');
  EXPECT_EQ(bytes(out.begin() + 20000, out.begin() + 20008),
            raw_hdr(NR_OK, 0, 0, 19992));
  EXPECT_EQ(out[20008], 'b');
  EXPECT_TRUE(read_pending(peer).empty());
  // A packet larger than the threshold alone is still queued.
  ASSERT_EQ(send_block(c, 50000, 'd'), 1);
  EXPECT_EQ(c->write_stack_size, 50008);
  EXPECT_EQ(read_n(peer, 20000)[8], 'c');
}

// Small pool blocks are copied before they wait on the stack, so the pool
// gets them back at once.
TEST_F(ConnTest, QueuedSmallPoolBlocksAreCopied) {
  scoped_env e("KDQ_BUFFERISE", "OUI");
  ASSERT_EQ(kdq_set_bufferise(c), 1);
  ASSERT_EQ(send_block(c, 100, 's'), 1);
  ASSERT_NE(c->write_stack, nullptr);
  EXPECT_EQ(c->write_stack->free_fn, &pkt_xmfree);
  ASSERT_EQ(send_block(c, 6000, 'l'), 1);
  EXPECT_EQ(c->write_stack->next->free_fn, &rxmfree);
}

TEST_F(ConnTest, ReadFlushesQueuedPacketsFirst) {
  scoped_env e("KDQ_BUFFERISE", "OUI");
  ASSERT_EQ(kdq_set_bufferise(c), 1);
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "ready"), RETOUI);
  EXPECT_TRUE(read_pending(peer).empty());
  write_all(peer, raw_hdr(NR_EXECUTE, 0, 0, 0));
  int code = 0, param = 0;
  ASSERT_EQ(rrdhdr(c, &code, &param), RETOUI);
  EXPECT_EQ(read_n(peer, 8 + 16),
            cat({raw_hdr(NR_OK, 0, 0, 16), str_bytes("ready"), bytes(11, 0)}));
}

// Closing a healthy connection sends exactly one NR_CLOSE, unnumbered, after
// any answer still held by write buffering.
TEST_F(ConnTest, OrderlyCloseSendsOneCloseAfterQueuedAnswers) {
  struct Case {
    const char* what;
    const char* bufferise;
    bool recovery;
  };
  const Case cases[] = {
      {"plain", nullptr, false},
      {"numbered packets", nullptr, true},
      {"write buffering holds the last answer", "OUI", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pconn* cc = alloc_pconn();
    ASSERT_NE(cc, nullptr);
    cc->sockfd = sv[0];
    scoped_env e("KDQ_BUFFERISE", k.bufferise);
    (void)kdq_set_bufferise(cc);
    if (k.recovery) {
      cc->options |= KDQ_RECOVERY_OPTION;
      cc->sndpktnum = 5;
    }
    ASSERT_EQ(rwrargs(cc, NR_NOTOK, 20, "bye"), RETOUI);
    EXPECT_EQ(closeconn(cc), RETOUI);
    const int num = k.recovery ? 5 : 0;
    EXPECT_EQ(read_n(sv[1], 1000),
              cat({raw_hdr(NR_NOTOK, 20, num, 14), str_bytes("bye"),
                   bytes(11, 0), raw_hdr(NR_CLOSE, 0, 0, 0)}));
    ::close(sv[1]);
  }
}

TEST_F(ConnTest, CloseToAVanishedPeerIsLoggedAndStillCloses) {
  close_peer();
  EXPECT_EQ(ll_closeconn(c), RETOUI);
  EXPECT_EQ(c->sockfd, -1);
  EXPECT_EQ(c->magic, PCONN_MAGIC);
  EXPECT_EQ(ll_closeconn(c), RETOUI);  // a closed record is left alone
}

// With write buffering on, a queued packet meets the broken pipe when it is
// flushed; the drained NR_CLOSE still makes it an orderly end.
TEST_F(ConnTest, FlushMeetingThePeersCloseReportsClosed) {
  scoped_env e("KDQ_BUFFERISE", "OUI");
  ASSERT_EQ(kdq_set_bufferise(c), 1);
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "late"), RETOUI);
  write_all(peer, raw_hdr(NR_CLOSE, 0, 0, 0));
  close_peer();
  EXPECT_EQ(kdq_flush_writes(c), -2);
  EXPECT_EQ(c->sockfd, -1);
  EXPECT_EQ(c->write_stack, nullptr);
}

TEST_F(ConnTest, CheckNrCloseDrainsUntilItDecides) {
  struct Case {
    const char* what;
    bytes unread;
    int maxtcpwrite;
    int want;
  };
  const Case cases[] = {
      {"close behind bodies",
       cat({raw_hdr(NR_OK, 0, 0, 5000), bytes(5000, 1),
            raw_hdr(NR_ACK, 0, 0, 9), raw_hdr(NR_CLOSE, 0, 0, 0)}),
       10000, RETOUI},
      {"no close", cat({raw_hdr(NR_OK, 0, 0, 2), bytes{1, 2}}), 10000, RETNON},
      {"oversized body",
       cat({raw_hdr(NR_OK, 0, 0, 2000), bytes(2000, 0),
            raw_hdr(NR_CLOSE, 0, 0, 0)}),
       1000, RETNON},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(c->sockfd);
    c->sockfd = sv[0];
    g_pkt.maxtcpwrite = k.maxtcpwrite;
    write_all(sv[1], k.unread);
    ::close(sv[1]);
    EXPECT_EQ(check_nr_close(c), k.want);
  }
}

TEST(ConnRecord, RetrySizeFromPreferences) {
  struct Case {
    const char* what;
    const char* snd;
    const char* retry;
    int want;
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr, 196656},
      {"small send buffer raised", "1000", nullptr, 65536},
      {"from the send buffer", "40000", nullptr, 120000},
      {"explicit value unchanged", "40000", "100", 100},
      {"explicit zero", "40000", "0", 0},
      // Not a byte count: the derived size, not a limit of 0 or less.
      {"bad explicit value", "40000", "lots", 120000},
      {"negative explicit value", nullptr, "-1", 196656},
      {"bad send buffer", "40k", nullptr, 196656},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    scoped_env e("KDQ_SNDBUFSIZE", k.snd);
    e.set("KDQ_RETRY_SIZE", k.retry);
    pconn* c = alloc_pconn();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(g_conn.kdq_retry_size, k.want);
    EXPECT_EQ(c->sockfd, -1);
    EXPECT_EQ(c->rnxtsockfd, -1);
    free_pconn(c);
  }
  g_conn = conn_state{};
}

// The sizes are TCP tuning: applied on a loopback TCP socket, left alone on
// a socketpair.
TEST(ConnRecord, SocketBuffersOnTcpOnly) {
  auto rcvbuf = [](int fd) {
    int v = 0;
    socklen_t l = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l);
    return v;
  };
  auto sndbuf = [](int fd) {
    int v = 0;
    socklen_t l = sizeof v;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l);
    return v;
  };
  struct Case {
    const char* what;
    const char* rcv;
    const char* snd;
    int want_rcv, want_snd;
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr, 65552, 65552},
      {"not a number", "abc", "0", 65552, 65552},
      {"preferences", "30000", "40000", 30000, 40000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    scoped_env e("KDQ_RCVBUFSIZE", k.rcv);
    e.set("KDQ_SNDBUFSIZE", k.snd);
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(t, 0);
    setconnbufs(t);
    // Linux reports twice the size asked for.
    EXPECT_EQ(rcvbuf(t), 2 * k.want_rcv);
    EXPECT_EQ(sndbuf(t), 2 * k.want_snd);
    // Small answers leave at once, and the retry stack holds what both
    // buffers may hold.
    int nodelay = 0;
    socklen_t l = sizeof nodelay;
    ::getsockopt(t, IPPROTO_TCP, TCP_NODELAY, &nodelay, &l);
    EXPECT_NE(nodelay, 0);
    EXPECT_GE(g_conn.kdq_retry_size, 8 * sndbuf(t));
    ::close(t);
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int before = sndbuf(sv[0]);
  setconnbufs(sv[0]);
  EXPECT_EQ(sndbuf(sv[0]), before);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Packets written while numbering is on stay for resending, oldest dropped
// first, the stack exceeding its limit by less than one packet.
TEST_F(ConnTest, RetryStackKeepsNewestWithinTheLimit) {
  g_conn.kdq_retry_size = 100;
  auto pkt = [](int datalen) {
    void* m = xmalloc(sizeof(kdq_pkt));
    auto* p = new (m) kdq_pkt{};
    p->datalen = datalen;
    p->data =
        static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(datalen)));
    p->free_arg = p->data;
    p->free_fn = &pkt_xmfree;
    return p;
  };
  ASSERT_TRUE(add_retry_pkt(c, pkt(20)));
  ASSERT_TRUE(add_retry_pkt(c, pkt(20)));
  // 40 + 70 reaches the limit, but dropping the oldest would leave 90,
  // below it: nothing is dropped.
  ASSERT_TRUE(add_retry_pkt(c, pkt(70)));
  EXPECT_EQ(c->retry_bytes, 110);
  // 110 + 50: both packets of 20 go (140, then 120 are not below 100);
  // dropping the 70 would leave 50, below the limit, so it stays.
  ASSERT_TRUE(add_retry_pkt(c, pkt(50)));
  EXPECT_EQ(c->retry_bytes, 120);
  ASSERT_NE(c->retry_stack, nullptr);
  EXPECT_EQ(c->retry_stack->datalen, 70);
  free_retry_stack(c);
  EXPECT_EQ(c->retry_bytes, 0);
}

// With numbering on every packet written is kept, the caller's own data (no
// release function) as a copy: a number missing from the stack would fail
// the recovery that asks for it.
TEST_F(ConnTest, NumberedPacketsGoToTheRetryStack) {
  c->options |= KDQ_RECOVERY_OPTION;
  c->sndpktnum = 1;
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "a"), RETOUI);
  char mine[] = "mine";
  int len = 4, err = 0;
  ASSERT_EQ(rwrite(c, NR_OK, 0, mine, &len, 0, nullptr, nullptr, &err), 1);
  ASSERT_EQ(send_block(c, 10, 'z'), 1);
  int n = 0;
  for (kdq_pkt* p = c->retry_stack; p != nullptr; p = p->next) ++n;
  ASSERT_EQ(n, 3);
  EXPECT_EQ(c->retry_stack->pktnum, 1);
  const kdq_pkt* kept = c->retry_stack->next;
  EXPECT_EQ(kept->pktnum, 2);
  EXPECT_NE(kept->data, reinterpret_cast<std::uint8_t*>(mine));
  EXPECT_EQ(std::memcmp(kept->data, "mine", 4), 0);
  EXPECT_EQ(kept->next->pktnum, 3);
  // The pool block was copied before it was kept.
  EXPECT_EQ(kept->next->free_fn, &pkt_xmfree);
  const bytes out = read_n(peer, 8 + 12 + 8 + 4 + 8 + 10);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 8), raw_hdr(NR_OK, 0, 1, 12));
  EXPECT_EQ(bytes(out.begin() + 20, out.begin() + 28), raw_hdr(NR_OK, 0, 2, 4));
}

// A failure while numbering is on starts recovery; without a recovery port
// there is none, so the connection ends and its stacks are released.
TEST_F(ConnTest, FailureWithNumberingEndsTheConnection) {
  c->options |= KDQ_RECOVERY_OPTION;
  c->sndpktnum = 1;
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "kept"), RETOUI);
  close_peer();
  char data[] = "x";
  int len = 1, err = 0;
  EXPECT_EQ(rwrite(c, NR_OK, 0, data, &len, 0, nullptr, nullptr, &err), -1);
  EXPECT_EQ(err, rerr_socket);
  EXPECT_EQ(c->sockfd, -1);
  EXPECT_EQ(c->retry_stack, nullptr);
  EXPECT_EQ(c->options & KDQ_RECOVERY_OPTION, 0u);
}

TEST_F(ConnTest, StackedCloseIsReadBeforeTheSocket) {
  c->options |= KDQ_RECOVERY_OPTION;
  ASSERT_EQ(add_nrclose_pkt(c), RETOUI);
  write_all(peer, raw_hdr(NR_OK, 0, 1, 0));  // must not be read
  int code = 0, param = 0;
  EXPECT_EQ(rrdhdr(c, &code, &param), RETBREAK);
  EXPECT_EQ(code, NR_CLOSE);
  EXPECT_EQ(c->read_stack, nullptr);
  EXPECT_EQ(read_pending(peer).size(), 0u);  // nothing sent back
}

TEST(ConnRecord, RecoveryPortIsTheFirstFreePort) {
  // Occupy two ports and start the search on the first of them.
  auto listen_on = [](int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Listeners with SO_REUSEADDR too: the recovery socket then binds to
    // their port and only its listen fails.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, 1) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  };
  int base = 0, s1 = -1, s2 = -1;
  for (int p = 7000; p < 9000 && s2 < 0; p += 10) {
    if (s1 >= 0) ::close(s1);
    s1 = listen_on(p);
    s2 = s1 >= 0 ? listen_on(p + 1) : -1;
    base = p;
  }
  ASSERT_GE(s2, 0);
  char port[16];
  std::snprintf(port, sizeof port, "%d", base);
  scoped_env e("KDQ_FIRST_RECOVER_PORT", port);
  for (const char* reuse : {"-1", "1"}) {
    SCOPED_TRACE(reuse);
    e.set("SO_REUSEADDR", reuse);
    pconn* c = alloc_pconn();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(mk_next_portnum(c), RETOUI);
    EXPECT_GE(c->rnxtportnum, base + 2);
    EXPECT_GE(c->rnxtsockfd, 0);
    close_kdq_socket(c);
    EXPECT_EQ(c->rnxtportnum, 0);
    EXPECT_EQ(c->rnxtsockfd, -1);
    free_pconn(c);
  }
  ::close(s1);
  ::close(s2);
}

}  // namespace
}  // namespace qvs::testing

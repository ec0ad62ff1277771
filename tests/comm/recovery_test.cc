// Recovery of a broken connection: what is resent, the exchange on the
// recovery port with a real peer process over loopback TCP, the read stack
// served before the socket, a close asked for on the recovery port, a
// reconnection that never comes, and a long transfer whose packet numbers
// wrap before the connection breaks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "comm/retry.h"
#include "lib/xmalloc.h"
#include "tests/comm/comm_fixture.h"
#include "tests/support/net.h"

namespace qvs::testing {
namespace {

using testpeer::free_port;

class RecoveryTest : public CommTest {};

// A kept packet numbered `num` with an 8-byte header in its data and `n`
// body bytes of `fill`.
kdq_pkt* kept_pkt(std::uint16_t num, int n, std::uint8_t fill) {
  auto* p = new (xmalloc(sizeof(kdq_pkt))) kdq_pkt{};
  auto* d =
      static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(8 + n)));
  const auto h = pack_hdr(NR_OK, 0, num, n);
  std::memcpy(d, h.data(), 8);
  std::memset(d + 8, fill, static_cast<std::size_t>(n));
  p->pktnum = num;
  p->code = NR_OK;
  p->len = n;
  p->data = d;
  p->datalen = 8 + n;
  p->free_arg = d;
  p->free_fn = &pkt_xmfree;
  return p;
}

TEST_F(RecoveryTest, ResendsWhatThePeerLacksAcrossTheWrap) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> kept;
    std::uint16_t next;       // sndpktnum
    std::uint16_t peer_last;  // what the peer has whole
    std::vector<std::uint16_t> resent;
    bool ok;
  };
  const Case cases[] = {
      {"nothing missing: only NR_WRITEDONE", {5, 6, 7}, 8, 7, {}, true},
      {"the last two", {5, 6, 7}, 8, 5, {6, 7}, true},
      {"after the wrap", {65534, 65535, 1, 2}, 3, 65535, {1, 2}, true},
      {"from before the wrap",
       {65534, 65535, 1},
       2,
       65533,
       {65534, 65535, 1},
       true},
      {"the peer has nothing yet", {1, 2}, 3, 0, {1, 2}, true},
      {"more lost than kept", {10, 11}, 12, 5, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_capture log;
    c->sndpktnum = k.next;
    for (std::size_t i = 0; i < k.kept.size(); ++i) {
      ASSERT_TRUE(
          add_retry_pkt(c, kept_pkt(k.kept[i], 20 + static_cast<int>(i),
                                    static_cast<std::uint8_t>('a' + i))));
    }
    // The peer's acknowledgements, one per resent packet, wait already.
    for (std::size_t j = 0; j < k.resent.size(); ++j)
      write_all(peer, raw_hdr(NR_ACK, 0, 0, 0));
    EXPECT_EQ(write_not_sent(c, k.peer_last), k.ok ? RETOUI : RETNON);
    bytes want;
    for (std::uint16_t n : k.resent) {
      const std::size_t at = static_cast<std::size_t>(
          std::find(k.kept.begin(), k.kept.end(), n) - k.kept.begin());
      const int len = 20 + static_cast<int>(at);
      want = cat({want, raw_hdr(NR_OK, 0, n, len),
                  bytes(static_cast<std::size_t>(len),
                        static_cast<std::uint8_t>('a' + at))});
    }
    if (k.ok) want = cat({want, raw_hdr(NR_WRITEDONE, 0, 0, 0)});
    EXPECT_EQ(read_pending(peer), want);
    if (k.ok && !k.resent.empty()) {
      // What the peer has is released; the resent packets stay kept.
      ASSERT_NE(c->retry_stack, nullptr);
      EXPECT_EQ(c->retry_stack->pktnum, k.resent.front());
    }
    if (!k.ok) {
      EXPECT_TRUE(log.has("Can't find pkt 6 in the retry stack"));
      EXPECT_EQ(g_reco.attempt, 1);
    }
    free_retry_stack(c);
  }
}

// Content packets written as one run are one record on the retry stack; a
// peer that has the first of them gets the others resent one by one.
TEST_F(RecoveryTest, ResendsFromInsideAGatheredRun) {
  c->options |= KDQ_RECOVERY_OPTION;
  c->sndpktnum = 65534;
  auto* buf = static_cast<std::uint8_t*>(xmalloc(3 * 8 + 5 + 2));
  EXPECT_EQ(rframe(c, NR_OK, 0, "hello", 5, buf), 65534);
  EXPECT_EQ(rframe(c, NR_OK, 0, "ok", 2, buf + 13), 65535);
  EXPECT_EQ(rframe(c, NR_EOFWR, 0, nullptr, 0, buf + 23), 1);
  int err = 0;
  ASSERT_EQ(rwrframed(c, buf, 31, &pkt_xmfree, &err), 1);
  EXPECT_EQ(read_n(peer, 31).size(), 31u);
  ASSERT_NE(c->retry_stack, nullptr);
  EXPECT_EQ(c->retry_stack->pktnum, 65534);
  write_all(peer, cat({raw_hdr(NR_ACK, 0, 0, 0), raw_hdr(NR_ACK, 0, 0, 0)}));
  EXPECT_EQ(write_not_sent(c, 65534), RETOUI);
  EXPECT_EQ(read_pending(peer),
            cat({raw_hdr(NR_OK, 0, 65535, 2), str_bytes("ok"),
                 raw_hdr(NR_EOFWR, 0, 1, 0), raw_hdr(NR_WRITEDONE, 0, 0, 0)}));
}

// The retry stack never keeps more than half the number range, so that the
// packet after a number is never ambiguous once numbers wrap.
TEST_F(RecoveryTest, RetryStackSpansAtMostHalfTheNumbers) {
  g_conn.kdq_retry_size = 1 << 30;
  c->options |= KDQ_RECOVERY_OPTION;
  c->sndpktnum = 65000;
  for (int i = 0; i < 40000; ++i) {
    ASSERT_EQ(rwrhdr(c, NR_ACK, 0), RETOUI);
    if (i % 50 == 0) (void)read_pending(peer);
  }
  int n = 0;
  for (kdq_pkt* p = c->retry_stack; p != nullptr; p = p->next) ++n;
  EXPECT_EQ(n, 32768);
  EXPECT_EQ(c->retry_tail->pktnum, pktnum_prev(c->sndpktnum));
}

int connect_port(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Ends a socket with a reset, as a cut connection does.
void reset_close(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// Raw I/O of the peer process: false on any failure (the peer then ends
// with a status naming the step).
bool put(int fd, const bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}
bool get_hdr(int fd, int code, int param = -1, int num = -1) {
  const bytes h = read_n(fd, 8);
  if (h.size() != 8) return false;
  return (h[0] << 8 | h[1]) == code &&
         (param < 0 || (h[2] << 8 | h[3]) == param) &&
         (num < 0 || (h[4] << 8 | h[5]) == num);
}

bytes pattern(int n) {
  bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// The agent's side (this process) with a recovery port, and a peer process
// that plays the master with raw bytes on loopback TCP.
class RecoveryTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pkt = pkt_state{};
    g_conn = conn_state{};
    g_xfer.exitsig = 0;
    g_reco.recovered = 0;
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &l);
    main_port = ntohs(a.sin_port);
    env.set("KDQ_FIRST_RECOVER_PORT", std::to_string(free_port()).c_str());
    env.set("RESTART_TIMEOUT", "10");
    env.set("RECOVER_TIMEOUT", "10");
    ASSERT_EQ(::pipe(go), 0);
  }
  void TearDown() override {
    if (c != nullptr && c->magic == PCONN_MAGIC) free_pconn(c);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(lfd);
    ::close(go[0]);
    ::close(go[1]);
  }

  // Accepts the peer's main connection and opens the recovery port;
  // numbering is on as if agreed.
  void accept_peer() {
    c = alloc_pconn();
    ASSERT_NE(c, nullptr);
    c->sockfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(c->sockfd, 0);
    ASSERT_EQ(pconn_setstr(&c->remotehost, "peerhost"), RETOUI);
    ASSERT_EQ(mk_next_portnum(c), RETOUI);
    c->options |= KDQ_RECOVERY_OPTION;
    c->sndpktnum = 1;
    // The peer learns the recovery port as a master does, from here.
    const std::uint16_t p = c->rnxtportnum;
    ASSERT_EQ(::write(go[1], &p, sizeof p), 2);
  }

  // Runs `peer_main(main socket, recovery port)` in a child process.
  template <typename F>
  void start_peer(F peer_main) {
    pid = ::fork();
    if (pid == 0) {
      const int s = connect_port(main_port);
      std::uint16_t p = 0;
      if (s < 0 || ::read(go[0], &p, sizeof p) != 2) ::_exit(100);
      ::_exit(peer_main(s, p));
    }
  }

  int peer_status() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
  }

  scoped_env env;
  int lfd = -1;
  int main_port = 0;
  int go[2] = {-1, -1};
  pid_t pid = -1;
  pconn* c = nullptr;
};

// The agent had half of packet 7's body when the connection broke: it
// reports 6, the peer resends 7 whole, and the interrupted read is served
// again from the first byte it asked for.
TEST_F(RecoveryTcpTest, HalfReceivedPacketIsServedAgainFromTheReadStack) {
  log_capture log;
  const bytes body = pattern(100);
  start_peer([&](int s, int port) {
    if (!put(s, cat({raw_hdr(NR_OK, 0, 7, 100),
                     bytes(body.begin(), body.begin() + 50)})))
      return 1;
    char b = 0;
    if (::read(go[0], &b, 1) != 1) return 2;  // the agent read 50 bytes
    reset_close(s);
    const int r = connect_port(port);
    if (r < 0) return 3;
    if (!put(r, raw_hdr(NR_REACCEPT, 0, 0, 0)) || !get_hdr(r, NR_ACK)) return 4;
    // Nothing numbered came from the agent; it has everything up to 6.
    if (!put(r, raw_hdr(NR_LASTPKTRCV, 0, 0, 0)) ||
        !get_hdr(r, NR_LASTPKTRCV, 6))
      return 5;
    if (!put(r, cat({raw_hdr(NR_OK, 0, 7, 100), body})) || !get_hdr(r, NR_ACK))
      return 6;
    if (!put(r, raw_hdr(NR_WRITEDONE, 0, 0, 0))) return 7;
    if (!get_hdr(r, NR_WRITEDONE)) return 8;  // nothing to resend
    if (!put(r, raw_hdr(NR_EOFWR, 0, 8, 0))) return 9;
    if (!get_hdr(r, NR_OK, 0, 1)) return 10;  // the answer, numbered 1
    return 0;
  });
  accept_peer();
  int code = 0, param = 0, len = 0;
  ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  EXPECT_EQ(len, 100);
  std::uint8_t got[100] = {};
  int n = 50;
  ASSERT_EQ(rrdbuf(c, got, &n), 1);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  n = 50;
  ASSERT_EQ(rrdbuf(c, got + 50, &n), 1);
  EXPECT_EQ(bytes(got, got + 100), body);
  EXPECT_FALSE(c->need_rcv_more);
  ASSERT_EQ(rrdhdr(c, &code, &param, &len), RETOUI);
  EXPECT_EQ(code, NR_EOFWR);
  EXPECT_EQ(c->rcvpktnum, 8);
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "done"), RETOUI);
  EXPECT_EQ(peer_status(), 0);
  EXPECT_TRUE(
      log.has("The last pkt was not completely received, last_pktnum=6"));
  EXPECT_TRUE(log.has("**** Connection with peerhost recovered ****"));
  EXPECT_EQ(g_reco.recovered, 1);
}

// A peer that closes instead of reconnecting says so on the recovery port:
// the read under way returns NR_CLOSE.  Only the host of the connection may
// come in on that port.  An exchange that stalls ends at RECOVER_TIMEOUT,
// a peer that never comes back at RESTART_TIMEOUT, both for good.
TEST_F(RecoveryTcpTest, CloseRequestOrNoReconnection) {
  enum peer_does { req_close, intruder_first, stall_exchange, nothing };
  struct Case {
    const char* what;
    peer_does does;
    int want;
    const char* line;
  };
  const Case cases[] = {
      {"NR_REQ_CLOSE", req_close, RETBREAK,
       "Host 'peerhost' request to close the connection"},
      {"another host first", intruder_first, RETBREAK,
       "Refused a recovery connection from another host than `peerhost'"},
      {"exchange stalled past RECOVER_TIMEOUT", stall_exchange, RETNON,
       "**** Recover timedout with peerhost"},
      {"no reconnection", nothing, RETNON,
       "Can't accept connection from host 'peerhost' on port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_capture log;
    env.set("RESTART_TIMEOUT", "2");
    env.set("RECOVER_TIMEOUT", "1");
    start_peer([&](int s, int port) {
      reset_close(s);
      if (k.does == nothing) {
        ::sleep(5);
        return 0;
      }
      if (k.does == intruder_first) {
        // Another address of this host: let in, then shown the door.
        const int x = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
        ::bind(x, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(x, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
          return 2;
        (void)put(x, raw_hdr(NR_REACCEPT, 0, 0, 0));
        if (!read_n(x, 8).empty()) return 3;  // closed without an answer
        ::close(x);
      }
      const int r = connect_port(port);
      if (k.does == stall_exchange) {
        if (r < 0 || !put(r, raw_hdr(NR_REACCEPT, 0, 0, 0))) return 4;
        ::sleep(5);
        return 0;
      }
      return r >= 0 && put(r, raw_hdr(NR_REQ_CLOSE, 0, 0, 0)) ? 0 : 1;
    });
    accept_peer();
    const auto t0 = std::chrono::steady_clock::now();
    int code = 0, param = 0;
    EXPECT_EQ(rrdhdr(c, &code, &param), k.want);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
    EXPECT_LE(secs, 8);  // far from the 120 s default
    if (k.want == RETBREAK) {
      EXPECT_EQ(code, NR_CLOSE);
      EXPECT_EQ(c->rnxtportnum, 0);
    } else {
      EXPECT_TRUE(log.has("**** Can't recover connection with peerhost ****"));
      EXPECT_EQ(c->sockfd, -1);
    }
    EXPECT_TRUE(log.has(k.line)) << log.text();
    if (k.does != nothing && k.does != stall_exchange) {
      EXPECT_EQ(peer_status(), 0);
    } else {
      ::kill(pid, SIGKILL);
      (void)peer_status();
    }
    free_pconn(c);
    c = nullptr;
  }
}

// A long transfer through the layer on both sides: 70000 numbered packets,
// so that the numbers wrap, and the connection broken after the wrap.  Each
// packet arrives once, in order, and the numbers run on across the wrap.
TEST_F(RecoveryTcpTest, LongTransferWrapsAndRecovers) {
  constexpr int total = 70000;
  constexpr int cut_at = 66000;
  start_peer([&](int s, int port) {
    // The opening side, as qvsmaster --host.
    g_reco.recovered = 0;
    pconn* m = alloc_pconn();
    m->sockfd = s;
    setconnbufs(s);
    (void)pconn_setstr(&m->remotehost, "127.0.0.1");
    m->caller = 1;
    m->options |= KDQ_RECOVERY_OPTION;
    m->sndpktnum = 1;
    m->rnxtportnum = static_cast<std::uint16_t>(port);
    for (int i = 1; i <= total; ++i) {
      const std::string v = std::to_string(i);
      if (rwrargs(m, NR_OK, 0, v.c_str()) != RETOUI) return 1;
    }
    int code = 0, param = 0;
    std::string answer;
    if (rrdargs(m, &code, &param, answer) != 1 || answer != "all") return 2;
    return g_reco.recovered == 1 ? 0 : 3;
  });
  accept_peer();
  setconnbufs(c->sockfd);
  std::uint16_t prev = 0;
  for (int i = 1; i <= total; ++i) {
    int code = 0, param = 0;
    std::string v;
    ASSERT_EQ(rrdargs(c, &code, &param, v), 1) << "packet " << i;
    ASSERT_EQ(v, std::to_string(i));
    ASSERT_EQ(c->rcvpktnum, pktnum_next(prev)) << "packet " << i;
    prev = c->rcvpktnum;
    if (i == cut_at) {
      // Break the connection under the reader: a reset to the peer, and a
      // socket that is not connected in its place.
      const int other = ::socket(AF_INET, SOCK_STREAM, 0);
      linger lg{1, 0};
      ::setsockopt(c->sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::dup2(other, c->sockfd);
      ::close(other);
    }
  }
  EXPECT_EQ(prev, total % 65535);
  ASSERT_EQ(rwrargs(c, NR_OK, 0, "all"), RETOUI);
  EXPECT_EQ(peer_status(), 0);
  EXPECT_EQ(g_reco.recovered, 1);
}

}  // namespace
}  // namespace qvs::testing

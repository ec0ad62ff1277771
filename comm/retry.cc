// Retry and read stacks, the recovery port, and the recovery entry point.

#include "comm/retry.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "comm/packet.h"
#include "comm/sock.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2014;

// A kept packet is never more than this many numbers behind the newest, so
// that numbers stay unambiguous after they wrap.
constexpr int max_kept_span = 32767;

// How far number b is after number a, in the 1..65535 cycle.
int pktnum_distance(std::uint16_t a, std::uint16_t b) {
  // Counts steps in a cycle that skips 0, so wrapping takes one step less than plain 16-bit
  // arithmetic: from 65530 to 3 gives -65527 + 65535 = 8 (65531 to 65535, then 1, 2, 3).
  const int d = static_cast<int>(b) - static_cast<int>(a);
  return d >= 0 ? d : d + 65535;
}

// Precondition: the stack is not empty. Takes the head, the oldest record, off the front and
// subtracts its size from retry_bytes.
void unlink_oldest(pconn* c) {
  kdq_pkt* old = c->retry_stack;
  const std::int32_t osize = pkt_stack_size(old);
  c->retry_stack = old->next;
  // Without this the tail would still point at the freed record, and the next append would write
  // into it.
  if (c->retry_stack == nullptr) c->retry_tail = nullptr;
  c->retry_bytes -= osize;
  KDLOG(60, 3, "Removing pkt %d (len=%d) from retry stack for sockfd %d",
        old->pktnum, osize, c->sockfd);
  free_kdq_pkt(old);
}

}  // namespace

constinit reco_state g_reco;

bool add_retry_pkt(pconn* c, kdq_pkt* p) {
  // On refusal `p` is not linked anywhere, so the caller still owns it. The recovery option is
  // cleared so that no further packets are offered.
  if (c->shm != nullptr) {
    KDLOG(10, 1, "Cannot recover when using shared memory");
    KDLOG(10, 2, "+++ OLD +++: Appl won't use Kdq_Recovery option.");
    c->options &= ~KDQ_RECOVERY_OPTION;
    c->sndpktnum = 0;
    return false;
  }
  const std::int32_t size = pkt_stack_size(p);
  // Drops the oldest only while the stack, even without it, would still reach the limit. Example:
  // limit 100, records 50 and 40, new 20: 90 - 50 + 20 = 60 < 100, so nothing is dropped and the
  // stack holds 110.
  while (c->retry_bytes + size >= g_conn.kdq_retry_size &&
         c->retry_stack != nullptr) {
    const std::int32_t osize = pkt_stack_size(c->retry_stack);
    if (c->retry_bytes - osize + size < g_conn.kdq_retry_size) break;
    unlink_oldest(c);
  }
  // Records more than max_kept_span numbers behind the new packet are dropped even when there is
  // room, so that a number found later by write_not_sent cannot be an older lap of the cycle.
  while (c->retry_stack != nullptr &&
         pktnum_distance(c->retry_stack->pktnum, p->pktnum) > max_kept_span) {
    unlink_oldest(c);
  }
  // Appends at the tail, so the stack runs from oldest to newest. write_not_sent relies on this
  // order when it resends.
  p->next = nullptr;
  if (c->retry_tail != nullptr) {
    c->retry_tail->next = p;
  } else {
    c->retry_stack = p;
  }
  c->retry_tail = p;
  c->retry_bytes += size;
  KDLOG(60, 4, "Storing pkt %d (len=%d) in retry stack for sockfd %d",
        p->pktnum, size, c->sockfd);
  KDLOG(60, 5, "Having %d bytes stored in retry stack for sockfd %d",
        c->retry_bytes, c->sockfd);
  return true;
}

// Frees every record in turn, then leaves an empty stack: no records, no tail, zero bytes.
void free_retry_stack(pconn* c) {
  kdq_pkt* p = c->retry_stack;
  while (p != nullptr) {
    kdq_pkt* next = p->next;
    free_kdq_pkt(p);
    p = next;
  }
  c->retry_stack = c->retry_tail = nullptr;
  c->retry_bytes = 0;
}

void free_read_stack(pconn* c) {
  kdq_rdpkt* p = c->read_stack;
  while (p != nullptr) {
    kdq_rdpkt* next = p->next;
    // A record's body is a separate allocation from its node, so each is released on its own.
    if (p->body != nullptr) (void)xmfree(p->body);
    (void)xmfree(p);
    p = next;
  }
  c->read_stack = nullptr;
}

int add_nrclose_pkt(pconn* c) {
  void* m = xmalloc(sizeof(kdq_rdpkt));
  if (m == nullptr) return RETNON;
  // The value-initialisation zeroes the record, so only the code needs setting. Parameter, number
  // and length stay 0 and there is no body.
  auto* rp = new (m) kdq_rdpkt{};
  put_be16(&rp->hdr[0], NR_CLOSE);
  // Walks to the end so that packets already received are read before the close.
  kdq_rdpkt** at = &c->read_stack;
  while (*at != nullptr) at = &(*at)->next;
  *at = rp;
  return RETOUI;
}

namespace {

// Opens a listening socket on `port`; -1 when the port is taken.
int listen_on(int port, int reuse) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // -2, not -1, means no socket could be made at all. mk_next_portnum stops its port scan on -2
  // instead of trying the next port.
  if (s < 0) return -2;
  // A negative preference leaves SO_REUSEADDR untouched. Otherwise its value is passed as the
  // option value.
  if (reuse >= 0) {
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0) {
      KDLOG(60, 11, "setsockopt (SO_REUSEADDR) succeeds");
    } else {
      KDLOG(10, 12, "Warning : setsockopt (SO_REUSEADDR) failed");
    }
  } else {
    KDLOG(60, 13, "Not setting REUSEADDR, preference value < 0");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  put_be16(&a.sin_port, static_cast<std::uint16_t>(port));  // address 0: any
  // With SO_REUSEADDR a port another socket listens on may still bind: the
  // listen then fails, and the port counts as busy too.
  if (port > 0 && port <= 65535 &&
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(s, 1) == 0) {
    // Backlog 1: only the one peer is expected on this port.
    return s;
  }
  ::close(s);
  return -1;
}

// True when `fd`'s peer has the address of the main connection's peer.
bool same_peer(int fd) {
  // With no recorded peer address, any connection on the recovery port is accepted.
  if (!g_reco.have_peer_addr) return true;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
    return false;
  const sockaddr_storage& want = g_reco.peer_addr;
  auto v4 = [](const sockaddr_storage& x, std::uint8_t out[16]) {
    // IPv4 and IPv4-mapped IPv6 compare as the same 16 bytes.
    std::memset(out, 0, 16);
    if (x.ss_family == AF_INET) {
      out[10] = out[11] = 0xff;
      std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in&>(x).sin_addr,
                  4);
    } else if (x.ss_family == AF_INET6) {
      std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(x).sin6_addr, 16);
    }
  };
  std::uint8_t a[16], b[16];
  v4(ss, a);
  v4(want, b);
  return std::memcmp(a, b, 16) == 0;
}

// Only sets the flag. The interrupted system call then fails with EINTR, and the I/O loops look at
// the flag.
void on_reco_alarm(int) { g_reco.timedout = 1; }

void start_reco_timer() {
  // Default 900 seconds. Zero or a negative value still arms a 1-second timer.
  const int secs = pref_int("RECOVER_TIMEOUT", 900);
  g_reco.timedout = 0;
  struct sigaction sa {};
  sa.sa_handler = &on_reco_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read or write must end
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(static_cast<unsigned>(secs > 0 ? secs : 1));
}

// SIGALRM is ignored before the timer is cancelled, so an alarm already pending cannot run the
// handler afterwards. Clearing the flag keeps a late expiry from failing later I/O.
void stop_reco_timer() {
  ::signal(SIGALRM, SIG_IGN);
  ::alarm(0);
  g_reco.timedout = 0;
}

// After an interrupted or failed call: true (and the attempt final) when the
// recovery timer ran out.
bool reco_timed_out() {
  // The flag is consumed once. Setting attempt to 1 makes the reset return 1, which ends
  // kdq_recover's retries.
  if (g_reco.timedout == 0) return false;
  g_reco.timedout = 0;
  g_reco.attempt = 1;
  pkt_trace("**** Recover timedout with %s (pid=%d) ****", g_reco.peer,
            static_cast<int>(::getpid()));
  KDLOG(60, 30, "**** Recover timedout with %s (pid=%d) ****", g_reco.peer,
        static_cast<int>(::getpid()));
  return true;
}

// Reads one 8-byte header as it came, with its trace line.
int reco_read_raw(int fd, std::uint8_t h[pkt_hdr_size]) {
  int n = pkt_hdr_size;
  if (reco_read_data(fd, h, &n) != RETOUI) return RETNON;
  const int code = get_be16(&h[0]);
  // Header layout: code at bytes 0-1, parameter at 2-3, packet number at 4-5, and the body length
  // at 6-7. Only codes from pkt_first_body_code upward carry a length.
  const int len = code >= pkt_first_body_code ? get_be16(&h[6]) : 0;
  pkt_trace_hdr("Receiving", get_be16(&h[4]), code, get_be16(&h[2]), len);
  // A maxtcpwrite of 0 disables the size check.
  if (g_pkt.maxtcpwrite != 0 && len > g_pkt.maxtcpwrite) {
    KDLOG(10, 31, "Illegal size of block received : %d (maximum %d)", len,
          g_pkt.maxtcpwrite);
    return RETNON;
  }
  return RETOUI;
}

// Reads a header that must carry `want`; its parameter in *param.
bool reco_expect(int fd, int want, int* param) {
  int code = 0, p = 0, len = 0;
  if (reco_read_hdr(fd, &code, &p, &len) != RETOUI) return false;
  // On a mismatch *param is left unchanged. Any body the unexpected header announced stays unread
  // on the socket.
  if (code != want) {
    KDLOG(10, 32, "Expected %s during recovery, got %s", nr_code_str(want),
          nr_code_str(code));
    return false;
  }
  if (param != nullptr) *param = p;
  return true;
}

void close_reco_socket(pconn* c) {
  if (c->sockfd >= 0) ::close(c->sockfd);
  c->sockfd = -1;
}

// The last number received, announced in NR_LASTPKTRCV, with its log line.
std::uint16_t announce_last(const pconn* c) {
  // While a body is still being read, the number before rcvpktnum is announced, so the peer
  // resends that whole packet.
  const std::uint16_t last = last_pkt_received(c);
  if (c->need_rcv_more) {
    KDLOG(60, 33, "The last pkt was not completely received, last_pktnum=%d",
          last);
  } else {
    KDLOG(60, 34, "The last pkt was completely received, last_pktnum=%d", last);
  }
  return last;
}

// A connection to host:port within `seconds`; -1 when none answers.
int reco_connect(const char* host, int port, int seconds) {
  addrinfo hints{};
  // No family is set in the hints, so both IPv4 and IPv6 addresses are tried, in the order the
  // resolver returns them.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string ports = std::to_string(port);
  if (::getaddrinfo(host, ports.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // The loop ends at the first address whose connect succeeds within `seconds`.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (toconnect(fd, a->ai_addr, a->ai_addrlen, seconds) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::uint16_t last_pkt_received(const pconn* c) {
  // Example: rcvpktnum 42 with its body half read gives the number before 42.
  return c->need_rcv_more ? pktnum_prev(c->rcvpktnum) : c->rcvpktnum;
}

int mk_next_portnum(pconn* c) {
  // These are reset first, so every failure path leaves rnxtportnum 0, which kdq_recover reads as
  // "no recovery port".
  c->rnxtportnum = 0;
  c->rnxtsockfd = -1;
  g_reco.have_peer_addr = false;
  if (c->sockfd >= 0) {
    socklen_t sl = sizeof g_reco.peer_addr;
    // Only an IPv4 or IPv6 peer is recorded. Any other family leaves have_peer_addr false, and
    // same_peer then lets any host in.
    g_reco.have_peer_addr =
        ::getpeername(c->sockfd, reinterpret_cast<sockaddr*>(&g_reco.peer_addr),
                      &sl) == 0 &&
        (g_reco.peer_addr.ss_family == AF_INET ||
         g_reco.peer_addr.ss_family == AF_INET6);
  }
  const int first = pref_int("KDQ_FIRST_RECOVER_PORT", 1024);
  const int reuse = pref_int("SO_REUSEADDR", 1);
  // The do-while tries at least one port: a first port above 10000 gets exactly one attempt.
  int port = first;
  do {
    const int s = listen_on(port, reuse);
    // A failure to create any socket ends the scan at once, because later ports would fail the
    // same way.
    if (s == -2) {
      set_errstr("Error openning socket");
      KDLOG(10, 10, "Bad end: %s", take_errstr());
      return RETNON;
    }
    if (s >= 0) {
      c->rnxtsockfd = s;
      c->rnxtportnum = static_cast<std::uint16_t>(port);
      KDLOG(60, 14, "Normal end (rnxtportnum=%d, rnxtsockfd=%d)", port, s);
      return RETOUI;
    }
    KDLOG(60, 15, "Can't bind socket on port %d", port);
    ++port;
  } while (port <= 10000);
  set_errstr("Can't bind recovery port");
  KDLOG(10, 16, "Bad end: %s", take_errstr());
  return RETNON;
}

int reco_write_data(int fd, const void* buf, int len) {
  const auto* b = static_cast<const std::uint8_t*>(buf);
  int done = 0;
  int eagains = 0;
  while (done < len) {
    errno = 0;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t w = ::send(fd, b + done, static_cast<std::size_t>(len - done),
                             MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    // A send that wrote nothing is treated like EAGAIN, so it is retried with the same bounded
    // sleeps.
    const int e = w == 0 ? EAGAIN : get_errno();
    // Checked before the EINTR retry: the recovery alarm interrupts send with EINTR, and this is
    // where the loop ends instead of resuming.
    if (g_xfer.exitsig != 0 || reco_timed_out()) return RETNON;
    if (e == EINTR) {
      KDLOG(60, 40, "Got EINTR");
      continue;
    }
    // At most max_eagain sleeps per call; after that EAGAIN fails like any other error.
    if (e == EAGAIN && ++eagains <= max_eagain) {
      KDLOG(10, 41, "Got EAGAIN (%d)", eagains);
      g_xfer.eagain_sleep();
      continue;
    }
    if (e == EPIPE || e == ECONNRESET) {
      KDLOG(60, 42, "Broken pipe during packet write operation");
    } else {
      KDLOG(10, 43, "Error writing header: Wrote %d", done);
    }
    return RETNON;
  }
  return RETOUI;
}

// On failure *len holds the bytes actually read. On success it is left at the requested count.
int reco_read_data(int fd, void* buf, int* len) {
  auto* b = static_cast<std::uint8_t*>(buf);
  const int want = *len;
  int got = 0;
  int eagains = 0;
  while (got < want) {
    errno = 0;
    const ssize_t r = ::read(fd, b + got, static_cast<std::size_t>(want - got));
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    // End of file means the peer closed. It fails without retrying, and the partial count is
    // reported.
    if (r == 0) {
      KDLOG(10, 44, "peer has closed connection");
      *len = got;
      return RETNON;
    }
    const int e = get_errno();
    if (g_xfer.exitsig != 0 || reco_timed_out()) {
      *len = got;
      return RETNON;
    }
    if (e == EINTR) {
      KDLOG(60, 40, "Got EINTR");
      continue;
    }
    if (e == EAGAIN && ++eagains <= max_eagain) {
      KDLOG(10, 41, "Got EAGAIN (%d)", eagains);
      g_xfer.eagain_sleep();
      continue;
    }
    KDLOG(10, 45, "Received error while reading data (nread == %d, errno=%d)",
          -1, e);
    *len = got;
    return RETNON;
  }
  return RETOUI;
}

int reco_write_hdr(int fd, int code, int param, int pktnum) {
  // Headers from here carry a body length of 0. Bodies are written separately with
  // reco_write_data.
  const auto h = pack_hdr(code, param, pktnum, 0);
  pkt_trace_hdr("Sending", pktnum, code, param, 0);
  return reco_write_data(fd, h.data(), pkt_hdr_size);
}

// Reads only the header. The caller must read the *len body bytes itself before the next header.
int reco_read_hdr(int fd, int* code, int* param, int* len) {
  std::uint8_t h[pkt_hdr_size];
  if (reco_read_raw(fd, h) != RETOUI) return RETNON;
  const int rcode = get_be16(&h[0]);
  if (code != nullptr) *code = rcode;
  if (param != nullptr) *param = get_be16(&h[2]);
  if (len != nullptr) *len = rcode >= pkt_first_body_code ? get_be16(&h[6]) : 0;
  return RETOUI;
}

namespace {

// One packet of a kept record: a record with a separate header holds one; a
// record whose data starts with the header may hold a run of whole packets
// (gathered content packets).
struct kept_piece {
  // hdr points at the 8 header bytes, body at the bytes after them, and bodylen says how many of
  // those belong to this packet.
  const std::uint8_t* hdr = nullptr;
  const std::uint8_t* body = nullptr;
  int bodylen = 0;
};

// The packets of record p, in order, handed to `f` until it returns false.
template <typename F>
void for_each_piece(const kdq_pkt* p, F f) {
  // A record with its own header is a single packet. The callback's answer is irrelevant because
  // nothing follows it.
  if (p->hdr != nullptr) {
    (void)f(kept_piece{p->hdr, p->data, p->data != nullptr ? p->datalen : 0});
    return;
  }
  int off = 0;
  // Only whole headers are walked; trailing bytes shorter than a header are ignored.
  while (p->data != nullptr && off + pkt_hdr_size <= p->datalen) {
    const std::uint8_t* h = p->data + off;
    const int code = get_be16(&h[0]);
    int len = code >= pkt_first_body_code ? get_be16(&h[6]) : 0;
    // The length is clipped to the bytes left. Example: datalen 20, a header at offset 0
    // announcing 100 gives bodylen 12.
    if (len > p->datalen - off - pkt_hdr_size)
      len = p->datalen - off - pkt_hdr_size;
    if (!f(kept_piece{h, h + pkt_hdr_size, len})) return;
    off += pkt_hdr_size + len;
  }
}

// True when record p holds the packet numbered `num`.
bool holds(const kdq_pkt* p, std::uint16_t num) {
  bool found = false;
  for_each_piece(p, [&](const kept_piece& k) {
    // Each piece overwrites `found`. Returning !found stops the walk at the first match, so a
    // match is never overwritten.
    found = get_be16(&k.hdr[4]) == num;
    return !found;
  });
  return found;
}

}  // namespace

int write_not_sent(pconn* c, std::uint16_t peer_last) {
  KDLOG(60, 50, "Entering (last_rcvnum=%d, next_sndnum=%d)", peer_last,
        c->sndpktnum);
  // The first number the peer lacks. Example: the peer announced 41 and sndpktnum is 42, so
  // nothing was lost.
  const std::uint16_t want = pktnum_next(peer_last);
  long sent = 0;
  // Nothing missing: the peer has everything written, or the first packet
  // it lacks is still waiting on the write stack (it leaves with the next
  // flush).
  const bool all_there = want == c->sndpktnum || (c->write_stack != nullptr &&
                                                  holds(c->write_stack, want));
  if (!all_there) {
    // Searched from the oldest record. A peer that lacks a packet older than everything kept
    // cannot be served.
    kdq_pkt* from = c->retry_stack;
    while (from != nullptr && !holds(from, want)) from = from->next;
    if (from == nullptr) {
      KDLOG(10, 51, "Can't find pkt %d in the retry stack", want);
      std::snprintf(g_reco.why, sizeof g_reco.why,
                    "Can't find pkt %d in the retry stack", want);
      // A missing packet cannot appear on another try, so attempt 1 makes this failure final.
      g_reco.attempt = 1;
      return RETNON;
    }
    while (c->retry_stack != from) unlink_oldest(c);
    bool ok = true;
    bool started = false;
    for (kdq_pkt* p = from; p != nullptr && ok; p = p->next) {
      for_each_piece(p, [&](const kept_piece& k) {
        const std::uint16_t num = get_be16(&k.hdr[4]);
        // Inside the first record, gathered pieces numbered before `want` are skipped. Every piece
        // after it is resent.
        if (!started && num != want) return true;  // the peer has it
        started = true;
        const int code = get_be16(&k.hdr[0]);
        const int param = get_be16(&k.hdr[2]);
        pkt_trace("Resending pkt %d with code %s, parameter %s, length %d\n",
                  num, nr_code_str(code), nr_param_str(param), k.bodylen);
        KDLOG(60, 52, "Resending pkt %d with code %s, parameter %s, length %d",
              num, nr_code_str(code), nr_param_str(param), k.bodylen);
        // Lock-step: each packet must be answered with NR_ACK before the next is sent. A failed
        // send or a missing answer stops both loops.
        ok = reco_write_data(c->sockfd, k.hdr, pkt_hdr_size) == RETOUI &&
             (k.bodylen == 0 ||
              reco_write_data(c->sockfd, k.body, k.bodylen) == RETOUI) &&
             reco_expect(c->sockfd, NR_ACK, nullptr);
        sent += pkt_hdr_size + k.bodylen;
        return ok;
      });
    }
    if (!ok) return RETNON;
  }
  // NR_WRITEDONE is sent even when nothing was resent, because the peer's read_not_received waits
  // for it.
  if (reco_write_hdr(c->sockfd, NR_WRITEDONE, 0, 0) != RETOUI) return RETNON;
  KDLOG(20, 53, "%d bytes sent during recover.", static_cast<int>(sent));
  return RETOUI;
}

int read_not_received(pconn* c) {
  // Anything left from an earlier, interrupted attempt is dropped before the resent packets are
  // collected.
  free_read_stack(c);
  kdq_rdpkt** tail = &c->read_stack;
  bool have_prev = false;
  std::uint16_t prev = 0;
  for (;;) {
    std::uint8_t h[pkt_hdr_size];
    if (reco_read_raw(c->sockfd, h) != RETOUI) return RETNON;
    const int code = get_be16(&h[0]);
    const int param = get_be16(&h[2]);
    const std::uint16_t num = get_be16(&h[4]);
    const int len = code >= pkt_first_body_code ? get_be16(&h[6]) : 0;
    // The end marker itself is not stored.
    if (code == NR_WRITEDONE) return RETOUI;
    // Only the same number twice in a row counts as a repeat; the numbers are not otherwise
    // checked.
    if (have_prev && num == prev) {
      KDLOG(10, 60, "Received pkt %d twice", num);
      return RETNON;
    }
    void* m = xmalloc(sizeof(kdq_rdpkt));
    if (m == nullptr) return RETNON;
    auto* rp = new (m) kdq_rdpkt{};
    std::memcpy(rp->hdr, h, pkt_hdr_size);
    rp->len = static_cast<std::uint32_t>(len);
    *tail = rp;  // on the stack at once: released with it on failure
    tail = &rp->next;
    // A failed or short body read leaves the half-filled record on the stack. It is freed with the
    // stack at the next free_read_stack.
    if (len > 0) {
      rp->body =
          static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(len)));
      int n = len;
      if (rp->body == nullptr ||
          reco_read_data(c->sockfd, rp->body, &n) != RETOUI)
        return RETNON;
    }
    pkt_trace("Rcv retry pkt %d with code %s, parameter %s, length %d\n", num,
              nr_code_str(code), nr_param_str(param), len);
    KDLOG(60, 61, "Rcv retry pkt %d with code %s, parameter %s, length %d", num,
          nr_code_str(code), nr_param_str(param), len);
    // Each packet is stored before it is acknowledged, matching the lock-step wait in the peer's
    // write_not_sent.
    if (reco_write_hdr(c->sockfd, NR_ACK, 0, 0) != RETOUI) return RETNON;
    have_prev = true;
    prev = num;
  }
}

int server_reset(pconn* c) {
  // Failing to get a connection is final (1): a second wait on the same port would fail the same
  // way.
  g_reco.attempt = 1;
  const int secs = pref_int("RESTART_TIMEOUT", 120);
  KDLOG(60, 70, "Setting up timeout to %d secondes", secs);
  const std::time_t deadline = std::time(nullptr) + (secs > 0 ? secs : 1);
  int fd = -1;
  for (;;) {
    const auto left = static_cast<int>(deadline - std::time(nullptr));
    if (left <= 0 || g_xfer.exitsig != 0) break;
    // Each accept waits only the seconds still left, so refused hosts do not extend the overall
    // RESTART_TIMEOUT.
    fd = raccept(c->rnxtsockfd, left);
    if (fd < 0) break;
    if (same_peer(fd)) break;
    KDLOG(10, 71, "Refused a recovery connection from another host than `%s'",
          g_reco.peer);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    KDLOG(10, 72, "Can't accept connection from host '%s' on port %d",
          g_reco.peer, c->rnxtportnum);
    // A reason set earlier in this recovery is kept, not overwritten.
    if (g_reco.why[0] == '\0')
      std::snprintf(g_reco.why, sizeof g_reco.why,
                    "Can't accept connection from host '%s' on port %d",
                    g_reco.peer, c->rnxtportnum);
    return 1;
  }
  c->sockfd = fd;
  // What the old socket brought ahead comes again after the last packet.
  c->ahead.pos = c->ahead.len = 0;
  setconnbufs(fd);
  // Once the peer is back, a broken exchange returns 2 and kdq_recover tries again. A time-out or
  // a missing packet resets this to 1.
  g_reco.attempt = 2;
  start_reco_timer();
  // Returns whatever attempt holds at the moment of failure, so a time-out seen during the
  // exchange makes the failure final.
  const auto fail = [&] {
    stop_reco_timer();
    close_reco_socket(c);
    return g_reco.attempt;
  };
  int code = 0;
  if (reco_read_hdr(fd, &code, nullptr, nullptr) != RETOUI) {
    KDLOG(10, 73, "Can't read first recovery packet comming from host '%s'",
          g_reco.peer);
    return fail();
  }
  if (code == NR_REQ_CLOSE) {
    (void)add_nrclose_pkt(c);
    stop_reco_timer();
    close_reco_socket(c);
    KDLOG(20, 74, "Host '%s' request to close the connection", g_reco.peer);
    return 3;
  }
  // Any other first packet is a failed exchange, with no further reply.
  if (code != NR_REACCEPT) return fail();
  int peer_last = 0;
  // Mirror of caller_reset: the accepting side answers the caller's last number with its own, and
  // receives the caller's resends before sending its own. Swapping either pair would leave both
  // sides waiting.
  if (reco_write_hdr(fd, NR_ACK, 0, 0) != RETOUI ||
      !reco_expect(fd, NR_LASTPKTRCV, &peer_last) ||
      reco_write_hdr(fd, NR_LASTPKTRCV, announce_last(c), 0) != RETOUI ||
      read_not_received(c) != RETOUI ||
      write_not_sent(c, static_cast<std::uint16_t>(peer_last)) != RETOUI)
    return fail();
  stop_reco_timer();
  return 0;
}

int caller_reset(pconn* c) {
  g_reco.attempt = 1;
  const int secs = pref_int("RESTART_TIMEOUT", 120);
  // The pause between connect attempts is a hundredth of the timeout, at least 1 second: 120 gives
  // 1, 500 gives 5.
  const int sleep_time = secs / 100 > 0 ? secs / 100 : 1;
  KDLOG(60, 80, "Setting up timeout to %d secondes (sleep_time=%d)", secs,
        sleep_time);
  const std::time_t deadline = std::time(nullptr) + (secs > 0 ? secs : 1);
  int fd = -1;
  for (;;) {
    const auto left = static_cast<int>(deadline - std::time(nullptr));
    if (left <= 0 || g_xfer.exitsig != 0) break;
    // Connects to the port the peer opened as its recovery port.
    fd = reco_connect(c->remotehost, c->rnxtportnum, left);
    if (fd >= 0) break;
    ::sleep(static_cast<unsigned>(sleep_time));
  }
  if (fd < 0) {
    KDLOG(10, 81, "Can't reopen connection to host '%s' on port %d",
          g_reco.peer, c->rnxtportnum);
    if (g_reco.why[0] == '\0')
      std::snprintf(g_reco.why, sizeof g_reco.why,
                    "Can't reopen connection to host '%s' on port %d",
                    g_reco.peer, c->rnxtportnum);
    return 1;
  }
  c->sockfd = fd;
  // What the old socket brought ahead comes again after the last packet.
  c->ahead.pos = c->ahead.len = 0;
  setconnbufs(fd);
  g_reco.attempt = 2;
  start_reco_timer();
  if (reco_write_hdr(fd, NR_REACCEPT, 0, 0) != RETOUI) {
    KDLOG(10, 82, "Can't write first recovery packet to host '%s'",
          g_reco.peer);
    stop_reco_timer();
    close_reco_socket(c);
    return g_reco.attempt;
  }
  int peer_last = 0;
  // The caller sends first at each step: its write_not_sent is paired with the server's
  // read_not_received, and then the roles reverse.
  if (!reco_expect(fd, NR_ACK, nullptr) ||
      reco_write_hdr(fd, NR_LASTPKTRCV, announce_last(c), 0) != RETOUI ||
      !reco_expect(fd, NR_LASTPKTRCV, &peer_last) ||
      write_not_sent(c, static_cast<std::uint16_t>(peer_last)) != RETOUI ||
      read_not_received(c) != RETOUI) {
    stop_reco_timer();
    close_reco_socket(c);
    return g_reco.attempt;
  }
  KDLOG(20, 83, "Recovery ok with host `%s', retry port is %d", g_reco.peer,
        c->rnxtportnum);
  stop_reco_timer();
  return 0;
}

int kdq_recover(pconn* c) {
  // With the recovery option off nothing is touched: no socket is closed and no alarm is changed.
  if (c == nullptr || (c->options & KDQ_RECOVERY_OPTION) == 0) return RETNON;
  // SIGALRM belongs to the recovery while it runs.
  const unsigned caller_alarm = ::alarm(0);
  struct sigaction ign {
  }, old_alarm{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGALRM, &ign, &old_alarm);
  const std::time_t start = std::time(nullptr);
  const auto restore_alarm = [&] {
    ::sigaction(SIGALRM, &old_alarm, nullptr);
    if (caller_alarm > 0) {
      // Re-arms the caller's alarm minus the time recovery took, with at least 1 second so that it
      // still fires. Example: 30 seconds left and 12 spent gives 18; 40 spent gives 1.
      const auto spent = static_cast<unsigned>(std::time(nullptr) - start);
      ::alarm(caller_alarm > spent ? caller_alarm - spent : 1);
    }
  };
  const char* peer = c->remotehost != nullptr ? c->remotehost : "<Unknown>";
  g_reco.peer = peer;
  g_reco.why[0] = '\0';
  bool give_up = false;
  // Checked before anything else on `c` is touched; an invalid connection is neither closed nor
  // freed.
  if (c->magic != PCONN_MAGIC) {
    KDLOG(10, 20, "Got an invalid pconn.");
    restore_alarm();
    return RETNON;
  }
  if (c->shm != nullptr) {
    KDLOG(10, 21, "Cannot recover when using shared memory");
    c->state |= PCONN_PEER_CLOSED;
    give_up = true;
  } else if (c->rnxtportnum == 0) {
    KDLOG(10, 22, "Restarting connection with `%s' and next port num undefined",
          peer);
    std::snprintf(g_reco.why, sizeof g_reco.why, "no recovery port");
    c->state |= PCONN_PEER_CLOSED;
    give_up = true;
  }
  // At most 10 reconnections. Each one starts by closing the broken socket.
  for (int attempt = 0; !give_up && attempt < 10; ++attempt) {
    pkt_trace("**** Connection error on sockfd (%d) with %s ****", c->sockfd,
              peer);
    KDLOG(60, 25, "**** Connection error on sockfd (%d) with %s ****",
          c->sockfd, peer);
    close_reco_socket(c);
    const int r = c->caller != 0 ? caller_reset(c) : server_reset(c);
    // The peer asked to close. Clearing rnxtportnum makes any later recovery on this connection
    // fail at once.
    if (r == 3) {
      c->rnxtportnum = 0;
      KDLOG(20, 26, "Got request to close the connection");
      restore_alarm();
      return RETBREAK;
    }
    // The peer came back but the exchange broke: the next attempt waits for, or reconnects to, the
    // same port again.
    if (r == 2) {
      KDLOG(20, 27, "Connection with %s broken during recovery, retrying...",
            peer);
      continue;
    }
    if (r == 1) {
      KDLOG(10, 23, "Can't reset connection with host `%s'", peer);
      break;
    }
    pkt_trace("**** Connection with %s recovered ****\n", peer);
    KDLOG(10, 28, "**** Connection with %s recovered ****", peer);
    // Any other value here is 0, a successful recovery.
    ++g_reco.recovered;
    restore_alarm();
    return RETOUI;
  }
  // Reached on give-up, on a final failure, or after 10 attempts: the socket is closed and the
  // connection's buffers are released.
  close_kdq_socket(c);
  free_pconn_buf(c);
  pkt_trace("**** Can't recover connection with %s ****\n", peer);
  KDLOG(10, 24, "**** Can't recover connection with %s ****", peer);
  restore_alarm();
  return RETNON;
}

}  // namespace qvs

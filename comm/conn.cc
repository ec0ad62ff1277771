// The connection record: creation, socket buffers, write buffering, orderly
// close, the drain after a broken pipe, and release.

#include "comm/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "comm/retry.h"
#include "comm/shm.h"
#include "comm/sock.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2007;

// KDQ_SNDBUFSIZE as setconnbufs and the write stack use it: a value that
// parses as 0 (or not at all) means the default.
int sndbufsize() {
  const int v = pref_int("KDQ_SNDBUFSIZE", 0);
  return v > 0 ? v : DEFAULT_SNDBUFSIZE;
}

}  // namespace

// True for a stream socket of an internet family: the buffer sizes are TCP
// tuning and only slow a Unix-domain socketpair down.
bool is_inet_socket(int fd) {
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 ||
      type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
    return false;
  }
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

namespace {

// Without an explicit KDQ_RETRY_SIZE the retry stack must hold every byte
// the peer may not have had: this side's send buffer and the peer's receive
// buffer as the system sizes them (twice what was asked for), and what a
// relay between the two holds.  Eight times the send buffer actually in
// force covers them; the size derived from KDQ_SNDBUFSIZE alone does not.
void fit_retry_size(int sockfd) {
  if (kdqpref("KDQ_RETRY_SIZE") != nullptr) return;
  int snd = 0;
  socklen_t sl = sizeof snd;
  if (::getsockopt(sockfd, SOL_SOCKET, SO_SNDBUF, &snd, &sl) != 0 || snd <= 0)
    return;
  const long want = 8L * snd;
  if (want > g_conn.kdq_retry_size && want <= 0x7fffffffL) {
    g_conn.kdq_retry_size = static_cast<int>(want);
    KDLOG(60, 18, "Using kdq_retry_size=%d", g_conn.kdq_retry_size);
  }
}

void discard_write_stack(pconn* c) {
  kdq_pkt* p = c->write_stack;
  while (p != nullptr) {
    kdq_pkt* next = p->next;
    free_kdq_pkt(p);
    p = next;
  }
  c->write_stack = c->write_tail = nullptr;
  c->write_stack_size = 0;
}

void free_str(char** s) {
  if (*s != nullptr) (void)xmfree(*s);
  *s = nullptr;
}

}  // namespace

constinit conn_state g_conn;

bool pconn_ok(const pconn* c) {
  // A connection the peer closed during a recovery has no socket any more
  // but still an NR_CLOSE to read.
  return c != nullptr && c->magic == PCONN_MAGIC &&
         (c->sockfd >= 0 || c->shm != nullptr || c->read_stack != nullptr);
}

int pconn_setstr(char** field, const char* value) {
  const std::size_t n = std::strlen(value) + 1;
  auto* s = static_cast<char*>(xmalloc(n));
  if (s == nullptr) return RETNON;
  std::memcpy(s, value, n);
  free_str(field);
  *field = s;
  return RETOUI;
}

pconn* alloc_pconn() {
  void* m = xmalloc(sizeof(pconn));
  if (m == nullptr) {
    set_errstr("Memory error");
    KDLOG(10, 1, "Bad end: %s", take_errstr());
    return nullptr;
  }
  auto* c = new (m) pconn{};
  c->magic = PCONN_MAGIC;
  c->sockfd = -1;
  c->rnxtsockfd = -1;
  c->ctime = std::time(nullptr);
  kdq_catch_sigpipe();
  // An explicit size is used as given; a bad one (not a byte count) gets the
  // size derived from KDQ_SNDBUFSIZE.
  const int retry = pref_int("KDQ_RETRY_SIZE", -1, 0, INT_MAX);
  if (retry >= 0) {
    g_conn.kdq_retry_size = retry;
  } else {
    const int snd = pref_int("KDQ_SNDBUFSIZE", DEFAULT_SNDBUFSIZE);
    const long r = 3L * snd;
    g_conn.kdq_retry_size =
        r < MIN_RETRY_SIZE
            ? MIN_RETRY_SIZE
            : static_cast<int>(r > 0x7fffffffL ? 0x7fffffffL : r);
  }
  KDLOG(60, 2, "Using kdq_retry_size=%d", g_conn.kdq_retry_size);
  return c;
}

void setconnbufs(int sockfd) {
  if (!is_inet_socket(sockfd)) {
    KDLOG(60, 10, "Socket %d is not a TCP socket, buffer sizes left alone",
          sockfd);
    return;
  }
  const char* text = kdqpref("KDQ_RCVBUFSIZE");
  int rcv = pref_int("KDQ_RCVBUFSIZE", 0);
  if (text != nullptr && rcv > 0) {
    KDLOG(60, 11, "Using preference determined value `%s' for SO_RCVBUF", text);
  } else {
    rcv = DEFAULT_RCVBUFSIZE;
    KDLOG(60, 12, "Using default value `%d' for SO_RCVBUF", rcv);
  }
  if (::setsockopt(sockfd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) {
    KDLOG(10, 13, "setsockopt (sockfd=%d, SO_RCVBUF, buff_size=%d) failed",
          sockfd, rcv);
  }
  text = kdqpref("KDQ_SNDBUFSIZE");
  int snd = pref_int("KDQ_SNDBUFSIZE", 0);
  if (text != nullptr && snd > 0) {
    KDLOG(60, 14, "Using preference determined value `%s' for KDQ_SNDBUFSIZE",
          text);
  } else {
    snd = DEFAULT_SNDBUFSIZE;
    KDLOG(60, 15, "Using default value `%d' for SO_SNDBUF", snd);
  }
  if (::setsockopt(sockfd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) {
    KDLOG(10, 16, "setsockopt (sockfd=%d, SO_SNDBUF, buff_size=%d) failed",
          sockfd, snd);
  }
  // Every packet leaves in one write and the peer answers it before sending
  // more: holding a small write back until the previous one is acknowledged
  // only adds the peer's delayed-acknowledgement time to each answer.
  const int one = 1;
  if (::setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    KDLOG(10, 17, "setsockopt (sockfd=%d, TCP_NODELAY) failed", sockfd);
  }
  fit_retry_size(sockfd);
}

int kdq_set_bufferise(pconn* c) {
  constexpr int log_module = 2004;  // write buffering
  const char* v = kdqpref("KDQ_BUFFERISE");
  if (v == nullptr) {
    kdq_buff_writes(c, false);
    KDLOG(50, 20, "Using bufferisation for tcp buffer preference not found");
    return -1;
  }
  if (std::strcmp(v, "OUI") == 0) {
    kdq_buff_writes(c, true);
    KDLOG(50, 21, "Using bufferisation for tcp buffer OUI");
    return 1;
  }
  kdq_buff_writes(c, false);
  KDLOG(50, 22, "Don't Using bufferisation for tcp buffer NON");
  return 0;
}

bool kdq_read_ahead(pconn* c, std::uint32_t size) {
  if (c == nullptr || c->magic != PCONN_MAGIC || c->ahead.buf != nullptr)
    return false;
  c->ahead.buf = static_cast<std::uint8_t*>(xmalloc(size));
  if (c->ahead.buf == nullptr) return false;
  c->ahead.size = size;
  c->ahead.pos = c->ahead.len = 0;
  return true;
}

void kdq_buff_writes(pconn* c, bool on) {
  constexpr int log_module = 2004;  // write buffering
  if (c == nullptr || c->magic != PCONN_MAGIC) return;
  if (on) {
    if ((c->state & PCONN_BUFFERISE) != 0) return;
    c->write_stack_maxsize = sndbufsize() * 2 / 3;
    KDLOG(60, 30, "Using write_stack_maxsize = `%d'", c->write_stack_maxsize);
    discard_write_stack(c);
    c->state |= PCONN_BUFFERISE;
    return;
  }
  if ((c->state & PCONN_BUFFERISE) == 0) return;
  if (c->write_stack != nullptr) (void)kdq_flush_writes(c);
  discard_write_stack(c);
  c->state &= ~PCONN_BUFFERISE;
}

int add_write_pkt(pconn* c, kdq_pkt* p) {
  constexpr int log_module = 2004;  // write buffering
  if (!pkt_copy_pooled(p)) {
    free_kdq_pkt(p);
    set_errstr("Memory error");
    KDLOG(10, 40, "Bad end: %s", take_errstr());
    return 0;
  }
  const std::int32_t size = pkt_stack_size(p);
  if (c->write_stack_size + size > c->write_stack_maxsize &&
      c->write_stack != nullptr) {
    const int r = kdq_flush_writes(c);
    if (r != -1) {
      free_kdq_pkt(p);
      if (r == -2) KDLOG(60, 41, "Connection closed by peer");
      return r;
    }
  }
  p->next = nullptr;
  if (c->write_tail != nullptr) {
    c->write_tail->next = p;
  } else {
    c->write_stack = p;
  }
  c->write_tail = p;
  c->write_stack_size += size;
  KDLOG(60, 42, "Storing pkt %d (len=%d) in write stack for sockfd %d",
        p->pktnum, size, c->sockfd);
  KDLOG(60, 43, "Having %d bytes stored in write stack for sockfd %d",
        c->write_stack_size, c->sockfd);
  return -1;
}

int kdq_flush_writes(pconn* c) {
  constexpr int log_module = 2004;  // write buffering
  while (c->write_stack != nullptr) {
    kdq_pkt* p = c->write_stack;
    c->write_stack = p->next;
    if (c->write_stack == nullptr) c->write_tail = nullptr;
    c->write_stack_size -= pkt_stack_size(p);
    p->next = nullptr;
    int err = 0;
    if (really_write_pkt(c, p, &err) != 1) {
      if (err == rerr_closed) {
        KDLOG(60, 50, "Connection closed by peer");
        return -2;
      }
      return 0;
    }
  }
  return -1;
}

int ll_closeconn(pconn* c) {
  constexpr int log_module = 2006;  // connection close
  if (!pconn_ok(c)) return RETOUI;
  if ((c->state & PCONN_PEER_CLOSED) == 0) {
    // Answers still held by write buffering leave before the NR_CLOSE, and
    // the NR_CLOSE itself is written at once, not queued.
    kdq_buff_writes(c, false);
  }
  if (pconn_ok(c) && (c->state & PCONN_PEER_CLOSED) == 0) {
    c->options &= ~KDQ_RECOVERY_OPTION;
    c->sndpktnum = 0;
    if (rwrhdr(c, NR_CLOSE, 0, 0) != RETOUI) {
      KDLOG(40, 60, "Warning - error closing connection to host `%s'",
            c->remotehost != nullptr ? c->remotehost : "");
    }
  }
  if (c->magic != PCONN_MAGIC) return RETOUI;
  discard_write_stack(c);
  c->state &= ~PCONN_BUFFERISE;
  close_kdq_socket(c);
  c->state &= ~PCONN_PEER_CLOSED;
  return RETOUI;
}

int closeconn(pconn* c) {
  (void)ll_closeconn(c);
  free_pconn(c);
  return RETOUI;
}

void close_kdq_socket(pconn* c) {
  constexpr int log_module = 2006;  // connection close
  if (c == nullptr) return;
  if (c->sockfd >= 0) {
    ::close(c->sockfd);
    KDLOG(60, 70, "socket %d closed", c->sockfd);
    c->sockfd = -1;
  }
  if (c->rnxtsockfd >= 0) {
    ::close(c->rnxtsockfd);
    KDLOG(60, 70, "socket %d closed", c->rnxtsockfd);
    c->rnxtsockfd = -1;
  }
  c->rnxtportnum = 0;
  c->options &= ~KDQ_RECOVERY_OPTION;
  c->sndpktnum = 0;
  if (c->shm != nullptr) {
    KDLOG(60, 71, "Removing shared memory...");
    // After the peer's NR_CLOSE nothing will drain buffer 0 any more: no
    // point in waiting for it.
    if ((c->state & PCONN_PEER_CLOSED) == 0) (void)waitshmem(c, nullptr);
    razshmem(c, nullptr);
    KDLOG(60, 72, "Shared memory removed");
  }
}

void free_pconn_buf(pconn* c) {
  if (c == nullptr) return;
  if (c->argbuf != nullptr) (void)xmfree(c->argbuf);
  c->argbuf = nullptr;
  c->arglen = c->argleft = 0;
  if (c->ahead.buf != nullptr) (void)xmfree(c->ahead.buf);
  c->ahead = read_ahead{};
  free_retry_stack(c);
  free_read_stack(c);
  discard_write_stack(c);
}

void free_pconn(pconn* c) {
  if (c == nullptr || c->magic != PCONN_MAGIC) {
    KDLOG(10, 80, "Bad end: %s", "Invalid connection record");
    return;
  }
  close_kdq_socket(c);
  free_pconn_buf(c);
  free_str(&c->remotehost);
  free_str(&c->service);
  free_str(&c->user);
  c->magic = 0;
  (void)xmfree(c);
}

int check_read_data(pconn* c, void* buf, int* len) {
  const int want = *len;
  const read_full_result r = read_full_ahead(c->sockfd, buf, want, c->ahead,
                                             {__func__, log_module, 91, 0});
  if (r.closed) {
    KDLOG(10, 90, "peer has closed connection");
  } else if (r.got < want && !r.stopped) {
    KDLOG(10, 92, "Received error while reading data (nread == %d, errno=%d)",
          -1, r.err);
  }
  *len = r.got;
  return r.got == want ? RETOUI : RETNON;
}

int check_nr_close(pconn* c) {
  constexpr int log_module = 2006;  // connection close
  if (c == nullptr || c->sockfd < 0) return RETNON;
  for (;;) {
    std::uint8_t h[pkt_hdr_size];
    int n = pkt_hdr_size;
    if (check_read_data(c, h, &n) != RETOUI) {
      KDLOG(60, 100, "return(NON)");
      return RETNON;
    }
    const int code = get_be16(&h[0]);
    const int len = code >= pkt_first_body_code ? get_be16(&h[6]) : 0;
    pkt_trace_hdr("Got unread", get_be16(&h[4]), code, get_be16(&h[2]), len);
    if (code == NR_CLOSE) {
      KDLOG(60, 101, "return(OUI): Got NR_CLOSE");
      return RETOUI;
    }
    if (g_pkt.maxtcpwrite != 0 && len > g_pkt.maxtcpwrite) {
      KDLOG(10, 102, "Illegal size of block received : %d (maximum %d)", len,
            g_pkt.maxtcpwrite);
      return RETNON;
    }
    // The body is of no use any more: read it in pieces and drop it.
    std::uint8_t scratch[4096];
    int left = len;
    while (left > 0) {
      int k = left < static_cast<int>(sizeof scratch)
                  ? left
                  : static_cast<int>(sizeof scratch);
      if (check_read_data(c, scratch, &k) != RETOUI) {
        KDLOG(60, 100, "return(NON)");
        return RETNON;
      }
      left -= k;
    }
  }
}

}  // namespace qvs

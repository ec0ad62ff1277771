// Retry and read stacks, the recovery port, and the recovery entry point.

#include "comm/retry.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <new>

#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2014;

}  // namespace

bool add_retry_pkt(pconn* c, kdq_pkt* p) {
  if (c->shm != nullptr) {
    KDLOG(10, 1, "Cannot recover when using shared memory");
    KDLOG(10, 2, "+++ OLD +++: Appl won't use Kdq_Recovery option.");
    c->options &= ~KDQ_RECOVERY_OPTION;
    c->sndpktnum = 0;
    return false;
  }
  const std::int32_t size = pkt_stack_size(p);
  while (c->retry_bytes + size >= g_conn.kdq_retry_size &&
         c->retry_stack != nullptr) {
    kdq_pkt* old = c->retry_stack;
    const std::int32_t osize = pkt_stack_size(old);
    if (c->retry_bytes - osize + size < g_conn.kdq_retry_size) break;
    c->retry_stack = old->next;
    if (c->retry_stack == nullptr) c->retry_tail = nullptr;
    c->retry_bytes -= osize;
    KDLOG(60, 3, "Removing pkt %d (len=%d) from retry stack for sockfd %d",
          old->pktnum, osize, c->sockfd);
    free_kdq_pkt(old);
  }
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
    if (p->body != nullptr) (void)xmfree(p->body);
    (void)xmfree(p);
    p = next;
  }
  c->read_stack = nullptr;
}

int add_nrclose_pkt(pconn* c) {
  void* m = xmalloc(sizeof(kdq_rdpkt));
  if (m == nullptr) return RETNON;
  auto* rp = new (m) kdq_rdpkt{};
  put_be16(&rp->hdr[0], NR_CLOSE);
  kdq_rdpkt** at = &c->read_stack;
  while (*at != nullptr) at = &(*at)->next;
  *at = rp;
  return RETOUI;
}

int mk_next_portnum(pconn* c) {
  c->rnxtportnum = 0;
  c->rnxtsockfd = -1;
  const int first = pref_int("KDQ_FIRST_RECOVER_PORT", 1024);
  const int reuse = pref_int("SO_REUSEADDR", 1);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    set_errstr("Error openning socket");
    KDLOG(10, 10, "Bad end: %s", take_errstr());
    return RETNON;
  }
  if (reuse >= 0) {
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0) {
      KDLOG(60, 11, "setsockopt (SO_REUSEADDR) succeeds");
    } else {
      KDLOG(10, 12, "Warning : setsockopt (SO_REUSEADDR) failed");
    }
  } else {
    KDLOG(60, 13, "Not setting REUSEADDR, preference value < 0");
  }
  int port = first;
  do {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    put_be16(&a.sin_port, static_cast<std::uint16_t>(port));  // address 0: any
    if (port > 0 && port <= 65535 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (::listen(s, 1) != 0) break;
      c->rnxtsockfd = s;
      c->rnxtportnum = static_cast<std::uint16_t>(port);
      KDLOG(60, 14, "Normal end (rnxtportnum=%d, rnxtsockfd=%d)", port, s);
      return RETOUI;
    }
    KDLOG(60, 15, "Can't bind socket on port %d", port);
    ++port;
  } while (port <= 10000);
  ::close(s);
  set_errstr("Can't bind recovery port");
  KDLOG(10, 16, "Bad end: %s", take_errstr());
  return RETNON;
}

int kdq_recover(pconn* c) {
  if (c == nullptr || (c->options & KDQ_RECOVERY_OPTION) == 0) return RETNON;
  const char* peer = c->remotehost != nullptr ? c->remotehost : "<Unknown>";
  if (c->magic != PCONN_MAGIC) {
    KDLOG(10, 20, "Got an invalid pconn.");
    return RETNON;
  }
  if (c->shm != nullptr) {
    KDLOG(10, 21, "Cannot recover when using shared memory");
    c->state |= PCONN_PEER_CLOSED;
  } else if (c->rnxtportnum == 0) {
    KDLOG(10, 22, "Restarting connection with `%s' and next port num undefined",
          peer);
    c->state |= PCONN_PEER_CLOSED;
  } else {
    KDLOG(10, 23, "Can't reset connection with host `%s'", peer);
  }
  close_kdq_socket(c);
  free_pconn_buf(c);
  pkt_trace("**** Can't recover connection with %s ****\n", peer);
  KDLOG(10, 24, "**** Can't recover connection with %s ****", peer);
  return RETNON;
}

}  // namespace qvs

// Packet bodies: argument vectors, raw data packets, the packet writer and
// the data reader.

#include "comm/transfer.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/retry.h"
#include "comm/shm.h"
#include "comm/sock.h"
#include "lib/blockpool.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2019;

// Each argument vector ends with this many zero bytes.
constexpr int argv_trailer = 10;

// Pool blocks shorter than this are copied before a packet outlives the call,
// so the pool does not grow with the write and retry stacks.
constexpr int pooled_copy_limit = 5120;

void on_sigpipe(int) { g_xfer.brokpipe = 1; }

kdq_pkt* new_pkt() {
  void* m = xmalloc(sizeof(kdq_pkt));
  return m != nullptr ? new (m) kdq_pkt{} : nullptr;
}

// Result of writing one piece of a packet.
enum class wr_res { ok, failed, closed, recovered };

// Writes the pieces in order, retrying transient errors.  A broken pipe drains
// what the peer sent to tell its orderly close from a failure; a failure calls
// recovery.
wr_res write_pieces(pconn* c, iovec* iov, int cnt, int* err, int* eagains) {
  // Empty pieces are skipped first, so that a piece is never handed to
  // writev with nothing in it.
  while (cnt > 0 && iov->iov_len == 0) {
    ++iov;
    --cnt;
  }
  while (cnt > 0) {
    g_xfer.brokpipe = 0;
    errno = 0;
    *err = rerr_socket;
    ssize_t w;
    if (c->shm != nullptr) {
      // A short count means a semaphore failed or the peer went away
      // (errno says which); what was written stays written.
      w = shmwritev(c, iov, cnt);
      if (w == 0) {
        if (errno == 0) errno = EIO;
        w = -1;
      }
    } else {
      w = cnt == 1 ? ::write(c->sockfd, iov->iov_base, iov->iov_len)
                   : ::writev(c->sockfd, iov, cnt);
    }
    if (w > 0) {
      auto left = static_cast<std::size_t>(w);
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --cnt;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
      continue;
    }
    const int e = w == 0 ? EAGAIN : get_errno();
    if (g_xfer.exitsig != 0) return wr_res::failed;
    if (g_xfer.brokpipe != 0 || e == EPIPE) {
      KDLOG(60, 1, "Broken pipe during packet write operation");
      if (check_nr_close(c) == RETOUI) return wr_res::closed;
    } else if (e == EINTR) {
      KDLOG(60, 2, "Got EINTR");
      continue;
    } else if (e == EAGAIN && ++*eagains <= max_eagain) {
      KDLOG(10, 3, "Got EAGAIN (%d)", *eagains);
      g_xfer.eagain_sleep();
      continue;
    } else {
      if (e == EAGAIN) KDLOG(10, 3, "Got EAGAIN (%d)", *eagains);
      KDLOG(10, 4, "Error writing data: Wrote %d on sockfd %d",
            static_cast<int>(w), c->sockfd);
    }
    const int r = kdq_recover(c);
    if (r == RETOUI) return wr_res::recovered;
    if (r == RETBREAK) {
      KDLOG(60, 5, "Connection closed by peer: DONT_SEND_NRCLOSE");
      return wr_res::closed;
    }
    return wr_res::failed;
  }
  return wr_res::ok;
}

// read_full on the shared-memory channel: a short count is the peer's end
// when it went away, else a failure (a semaphore, a damaged block).  With a
// read-ahead buffer the bytes it holds come first, and the ring read that
// completes `want` also brings what follows into it.
read_full_result shm_read_full(pconn* c, void* buf, int want) {
  read_full_result res;
  read_ahead& ra = c->ahead;
  auto* b = static_cast<std::uint8_t*>(buf);
  res.got = ra.take(b, want);
  if (res.got == want) return res;
  errno = 0;
  if (ra.buf != nullptr) {
    // The buffer is empty here.
    std::uint32_t more = 0;
    res.got +=
        shmread_ahead(c, b + res.got, want - res.got, ra.buf, ra.size, &more);
    ra.pos = 0;
    ra.len = more;
  } else {
    res.got += shmread(c, b + res.got, want - res.got);
  }
  if (res.got < want) {
    const int e = errno;
    if (g_xfer.exitsig != 0) {
      res.stopped = true;
    } else if (e == EPIPE) {
      res.closed = true;
    } else {
      res.err = e != 0 ? e : EIO;
    }
  }
  return res;
}

// Copies `len` bytes of the current argument into dst[i] and logs it.
void trace_arg(int i, std::string_view v) {
  pkt_trace("Got parameter %d: %.*s\n", i, static_cast<int>(v.size()),
            v.data());
  KDLOG(60, 6, "Got parameter %d: %.*s", i, static_cast<int>(v.size()),
        v.data());
}

// Unpacks strings from the received-arguments buffer into dst.  The number
// filled, or -1 when one does not fit its destination.
int unpack_args(pconn* c, std::span<const arg_buf> dst, int warn_level) {
  constexpr int log_module = 2018;  // argument transfer
  int filled = 0;
  for (const arg_buf& d : dst) {
    const std::uint8_t* pos = c->argbuf + (c->arglen - c->argleft);
    const void* z = c->argleft > 0 ? std::memchr(pos, 0, c->argleft) : nullptr;
    if (z == nullptr) {
      // The body ends without a terminating zero: the destination gets what
      // is left (when it fits) and the unpacking stops here.
      (void)d.set(std::string_view(reinterpret_cast<const char*>(pos),
                                   static_cast<std::size_t>(c->argleft)));
      c->argleft = 0;
      const void* z0 =
          c->arglen > 0 ? std::memchr(c->argbuf, 0, c->arglen) : nullptr;
      const int first =
          z0 != nullptr ? static_cast<int>(
                              static_cast<const std::uint8_t*>(z0) - c->argbuf)
                        : c->arglen;
      if (warn_level <= 10) {
        KDLOG(10, 7, "Warning ! too few arguments in buffer");
        KDLOG(10, 8, "first argument was %.*s", first,
              reinterpret_cast<const char*>(c->argbuf));
      } else {
        KDLOG(40, 7, "Warning ! too few arguments in buffer");
        KDLOG(40, 8, "first argument was %.*s", first,
              reinterpret_cast<const char*>(c->argbuf));
      }
      return filled;
    }
    const auto n =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - pos);
    const std::string_view v(reinterpret_cast<const char*>(pos), n);
    if (!d.set(v)) {
      KDLOG(10, 9, "Argument %d of %zu bytes does not fit its buffer",
            filled + 1, n);
      set_errstr("Argument too long for its buffer");
      return -1;
    }
    c->argleft -= static_cast<std::int32_t>(n + 1);
    ++filled;
    trace_arg(filled, v);
  }
  return filled;
}

}  // namespace

constinit xfer_state g_xfer;

void kdq_sleep1() { ::sleep(1); }

void pkt_xmfree(void* p) { (void)xmfree(p); }

void free_kdq_pkt(kdq_pkt* p) {
  if (p == nullptr) return;
  if (p->hdr != nullptr) (void)xmfree(p->hdr);
  if (p->free_fn != nullptr) p->free_fn(p->free_arg);
  (void)xmfree(p);
}

bool pkt_copy_borrowed(kdq_pkt* p) {
  if (p->data == nullptr || p->free_fn != nullptr) return true;
  auto* copy = static_cast<std::uint8_t*>(
      xmalloc(static_cast<std::size_t>(p->datalen > 0 ? p->datalen : 1)));
  if (copy == nullptr) return false;
  std::memcpy(copy, p->data, static_cast<std::size_t>(p->datalen));
  p->data = copy;
  p->free_arg = copy;
  p->free_fn = &pkt_xmfree;
  return true;
}

bool pkt_copy_pooled(kdq_pkt* p) {
  if (p->data == nullptr || p->datalen >= pooled_copy_limit ||
      p->free_fn != &rxmfree || p->free_arg == nullptr) {
    return true;
  }
  auto* copy = static_cast<std::uint8_t*>(
      xmalloc(static_cast<std::size_t>(p->datalen > 0 ? p->datalen : 1)));
  if (copy == nullptr) return false;
  std::memcpy(copy, p->data, static_cast<std::size_t>(p->datalen));
  rxmfree(p->free_arg);
  p->data = copy;
  p->free_arg = copy;
  p->free_fn = &pkt_xmfree;
  return true;
}

void kdq_catch_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = &on_sigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (::sigaction(SIGPIPE, &sa, nullptr) == 0) g_xfer.sigpipe_installed = 1;
}

bool arg_buf::set(std::string_view v) const {
  if (str_ != nullptr) {
    str_->assign(v);
    return true;
  }
  if (p_ == nullptr || cap_ == 0) return false;
  if (v.size() + 1 > cap_) {
    p_[0] = '\0';
    if (fix_ != nullptr) fix_(obj_);
    return false;
  }
  std::memcpy(p_, v.data(), v.size());
  p_[v.size()] = '\0';
  if (fix_ != nullptr) fix_(obj_);
  return true;
}

// Argument vector body:  arg1 00 arg2 00 ... argN 00, then 10 zero bytes.
// The packet leaves as one buffer: 8 header bytes, then the body.
int rwrargv(pconn* c, int code, int param, std::span<const char* const> args) {
  constexpr int log_module = 2018;  // argument transfer
  if (!pconn_ok(c)) {
    set_errstr("Invalid connection record");
    KDLOG(10, 20, "Bad end: %s", take_errstr());
    return RETNON;
  }
  std::size_t nargs = 0;
  std::size_t body = argv_trailer;
  for (const char* a : args) {
    if (a == nullptr) break;
    ++nargs;
    body += std::strlen(a) + 1;
  }
  if (nargs == 0) return rwrhdr(c, code, param, 0);
  for (std::size_t i = 0; i < nargs; ++i)
    trace_arg(static_cast<int>(i + 1), args[i]);
  KDLOG(60, 21, "Got %d parameters", static_cast<int>(nargs));
  KDLOG(60, 22, "lenght of block is: %d", static_cast<int>(body));
  if (g_pkt.maxtcpwrite != 0 &&
      body > static_cast<std::size_t>(g_pkt.maxtcpwrite)) {
    KDLOG(10, 23, "Illegal size of transmission block : %d (maximum %d)",
          static_cast<int>(body), g_pkt.maxtcpwrite);
    return RETNON;
  }
  if (body > static_cast<std::size_t>(pkt_max_body)) {
    // The length field cannot say more, even with no configured limit.
    KDLOG(10, 23, "Illegal size of transmission block : %d (maximum %d)",
          static_cast<int>(body), pkt_max_body);
    return RETNON;
  }
  xmem_ptr<std::uint8_t> owned(
      static_cast<std::uint8_t*>(xmalloc(body + pkt_hdr_size)));
  kdq_pkt* p = owned != nullptr ? new_pkt() : nullptr;
  if (p == nullptr) {
    KDLOG(10, 24, "Error allocating block for pkt %d (size %d, host `%s')",
          c->sndpktnum, static_cast<int>(body + pkt_hdr_size),
          c->remotehost != nullptr ? c->remotehost : "");
    return RETNON;
  }
  std::uint8_t* const buf = owned.release();  // the packet gives it back
  std::uint8_t* w = buf + pkt_hdr_size;
  for (std::size_t i = 0; i < nargs; ++i) {
    const std::size_t n = std::strlen(args[i]) + 1;
    std::memcpy(w, args[i], n);
    w += n;
  }
  std::memset(w, 0, argv_trailer);
  p->code = static_cast<std::uint16_t>(code);
  p->param = static_cast<std::uint16_t>(param);
  p->len = static_cast<std::int32_t>(body);
  p->pktnum = make_hdr(c, code, param, buf + pkt_hdr_size,
                       static_cast<long>(body), buf);
  p->data = buf;
  p->datalen = static_cast<std::int32_t>(body + pkt_hdr_size);
  p->free_arg = buf;
  p->free_fn = &pkt_xmfree;
  int err = 0;
  if (kdq_write_pkt(c, p, &err) != 1) {
    if (err == rerr_closed) {
      KDLOG(60, 25, "Connection closed by peer");
    } else {
      KDLOG(10, 26, "Bad end: %s", take_errstr());
    }
    return RETNON;
  }
  return RETOUI;
}

namespace {

// Common part of rwrite and rwrite1.  `hdr_inline`: the header goes into the
// 8 bytes in front of the data.
int send_data(pconn* c, int code, int param, void* data, int* len,
              void* free_arg, pkt_free_fn free_fn, int* err, bool hdr_inline) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  const auto give_back = [&] {
    if (free_fn != nullptr) free_fn(free_arg);
  };
  const int n = len != nullptr ? *len : 0;
  if (!pconn_ok(c)) {
    set_errstr("Invalid connection record");
    KDLOG(10, 40, "Bad end: %s", take_errstr());
    give_back();
    *err = rerr_socket;
    if (len != nullptr) *len = 0;
    return -1;
  }
  if (data == nullptr) {
    if (hdr_inline) KDLOG(60, 41, "No data provided");
    give_back();
    if (rwrhdr_err(c, code, param, err) != RETOUI) {
      if (len != nullptr) *len = 0;
      return -1;
    }
    *err = 0;
    return 1;
  }
  if (code < pkt_first_body_code && n > 0) {
    // The header of such a code announces no body: the bytes would be read
    // as the next packets and desynchronise the peer.
    KDLOG(10, 44, "Packet code %d carries no body: %d bytes refused", code, n);
    give_back();
    *err = rerr_protocol;
    if (len != nullptr) *len = 0;
    return -1;
  }
  if (n < 0 || n > pkt_max_body) {
    // The length field holds 16 bits: a larger body would be announced
    // wrong and desynchronise the peer, so it is refused.
    KDLOG(10, 42, "WARNING: Trying to write too much data: %d", n);
    give_back();
    *err = rerr_max_tcp;
    if (len != nullptr) *len = 0;
    return -1;
  }
  xmem_ptr<kdq_pkt> owned(new_pkt());
  std::uint8_t* hdr = nullptr;
  if (owned != nullptr && !hdr_inline) {
    hdr = static_cast<std::uint8_t*>(xmalloc(pkt_hdr_size));
  }
  if (owned == nullptr || (!hdr_inline && hdr == nullptr)) {
    set_errstr("Memory error");
    KDLOG(10, 43, "Bad end: %s", take_errstr());
    give_back();
    *err = rerr_memory;
    if (len != nullptr) *len = 0;
    return -1;
  }
  kdq_pkt* const p = owned.release();  // kdq_write_pkt frees it
  auto* bytes = static_cast<std::uint8_t*>(data);
  p->code = static_cast<std::uint16_t>(code);
  p->param = static_cast<std::uint16_t>(param);
  p->len = n;
  p->free_arg = free_arg;
  p->free_fn = free_fn;
  if (hdr_inline) {
    p->pktnum = make_hdr(c, code, param, bytes + pkt_hdr_size, n, bytes);
    p->data = bytes;
    p->datalen = n + pkt_hdr_size;
  } else {
    p->pktnum = make_hdr(c, code, param, bytes, n, hdr);
    p->hdr = hdr;
    p->data = bytes;
    p->datalen = n;
  }
  if (kdq_write_pkt(c, p, err) != 1) {
    if (len != nullptr) *len = 0;
    return -1;
  }
  return 1;
}

}  // namespace

int rwrite(pconn* c, int code, int param, void* data, int* len, int,
           void* free_arg, pkt_free_fn free_fn, int* err) {
  return send_data(c, code, param, data, len, free_arg, free_fn, err, false);
}

int rwrite1(pconn* c, int code, int param, void* buf, int* len, int,
            void* free_arg, pkt_free_fn free_fn, int* err) {
  return send_data(c, code, param, buf, len, free_arg, free_fn, err, true);
}

std::uint16_t rframe(pconn* c, int code, int param, const void* body,
                     std::size_t len, std::uint8_t* out) {
  const std::uint16_t num =
      make_hdr(c, code, param, body, static_cast<long>(len), out);
  if (len > 0) std::memcpy(out + pkt_hdr_size, body, len);
  return num;
}

int rwrframed(pconn* c, std::uint8_t* buf, std::size_t len, pkt_free_fn free_fn,
              int* err) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  kdq_pkt* p = new_pkt();
  if (p == nullptr) {
    if (free_fn != nullptr) free_fn(buf);
    *err = rerr_memory;
    return -1;
  }
  // One record for the run of packets: their headers are in the data, the
  // record is known by the number of the first.
  p->code = NR_OK;
  if (len >= static_cast<std::size_t>(pkt_hdr_size))
    p->pktnum = get_be16(&buf[4]);
  p->len = static_cast<std::int32_t>(len);
  p->data = buf;
  p->datalen = static_cast<std::int32_t>(len);
  p->free_arg = buf;
  p->free_fn = free_fn;
  return kdq_write_pkt(c, p, err);
}

int rrdargv(pconn* c, int* code, int* param, std::span<const arg_buf> dst) {
  constexpr int log_module = 2018;  // argument transfer
  if (!pconn_ok(c)) {
    set_errstr("Invalid connection record");
    KDLOG(10, 50, "Bad end: %s", take_errstr());
    return -1;
  }
  int len = 0;
  const int r = rrdhdr(c, code, param, &len);
  if (r == RETBREAK) {
    KDLOG(60, 51, "Connection closed by peer");
    return 0;
  }
  if (r != RETOUI) return -1;
  if (c->argbuf != nullptr) (void)xmfree(c->argbuf);
  c->argbuf = nullptr;
  c->arglen = c->argleft = 0;
  if (len > 0) {
    xmem_ptr<std::uint8_t> b(
        static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(len))));
    if (b == nullptr) {
      set_errstr("Memory error");
      KDLOG(10, 52, "Bad end: %s", take_errstr());
      return -1;
    }
    int n = len;
    if (rrdbuf(c, b.get(), &n) != 1) return -1;
    c->argbuf = b.release();
    c->arglen = c->argleft = len;
  }
  if (dst.empty() || len == 0) return 0;
  return unpack_args(c, dst, 40);
}

int rrdnxtargv(pconn* c, std::span<const arg_buf> dst) {
  constexpr int log_module = 2018;  // argument transfer
  if (!pconn_ok(c) || c->argbuf == nullptr || c->argleft <= 0) {
    KDLOG(40, 60, "No arguments left to read");
    return -1;
  }
  return unpack_args(c, dst, 10);
}

int rrdbuf(pconn* c, void* buf, int* len) {
  constexpr int log_module = 2013;  // data reading
  if (!pconn_ok(c) || len == nullptr || *len < 0) {
    set_errstr("Invalid connection record");
    KDLOG(10, 70, "Bad end: %s", take_errstr());
    return -1;
  }
  const std::uint32_t left = c->in_len - c->bytes_read;
  if (static_cast<std::uint32_t>(*len) > left) {
    // More would come from the next packet and lose the stream's framing.
    KDLOG(10, 71, "Request to read %d bytes in a pkt with %u bytes left", *len,
          left);
    *len = 0;
    return -1;
  }
  if (*len == 0) return 1;
  const int r = kdq_read_data(c, buf, len, false);
  KDLOG(60, 72,
        "Normal end (res=%s, need_rcv_more=%s, in_len=%d, bytes_read=%d)",
        r == 1 ? "NR_RDALL" : "NR_RDERR", c->need_rcv_more ? "OUI" : "NON",
        static_cast<int>(c->in_len), static_cast<int>(c->bytes_read));
  return r;
}

int kdq_write_pkt(pconn* c, kdq_pkt* p, int* err) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  if (!pconn_ok(c)) {
    free_kdq_pkt(p);
    *err = rerr_socket;
    return -1;
  }
  if ((c->state & PCONN_BUFFERISE) != 0) {
    const int r = add_write_pkt(c, p);
    if (r == -1) {
      *err = 0;
      return 1;
    }
    *err = r == -2 ? rerr_closed : rerr_socket;
    return -1;
  }
  return really_write_pkt(c, p, err);
}

int really_write_pkt(pconn* c, kdq_pkt* p, int* err) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  if (!pconn_ok(c)) {
    free_kdq_pkt(p);
    *err = rerr_socket;
    return -1;
  }
  bool kept = false;
  if ((c->options & KDQ_RECOVERY_OPTION) != 0) {
    // Every numbered packet must be there to be resent: data the caller
    // keeps is copied, or a recovery would find the number missing.
    if (!pkt_copy_pooled(p) || !pkt_copy_borrowed(p)) {
      free_kdq_pkt(p);
      *err = rerr_memory;
      return -1;
    }
    kept = add_retry_pkt(c, p);
  }
  int eagains = 0;
  // Header and body leave in one system call.
  iovec iov[2];
  int cnt = 0;
  if (p->hdr != nullptr) iov[cnt++] = {p->hdr, pkt_hdr_size};
  if (p->datalen > 0)
    iov[cnt++] = {p->data, static_cast<std::size_t>(p->datalen)};
  const wr_res r = write_pieces(c, iov, cnt, err, &eagains);
  if (r == wr_res::closed) {
    c->state |= PCONN_PEER_CLOSED;
    (void)ll_closeconn(c);
    *err = rerr_closed;
    KDLOG(60, 80, "Connection closed by peer");
    if (!kept) free_kdq_pkt(p);
    return -1;
  }
  if (r == wr_res::failed) {
    // A kept packet belongs to the retry stack (released with it).
    if (!kept) free_kdq_pkt(p);
    if (*err == 0) *err = rerr_socket;
    return -1;
  }
  *err = 0;
  if (!kept) free_kdq_pkt(p);
  return 1;
}

int kdq_read_data(pconn* c, void* buf, int* len, bool hdrmode) {
  constexpr int log_module = 2013;  // data reading
  if (!pconn_ok(c) || len == nullptr || *len < 0) {
    set_errstr("Invalid connection record");
    KDLOG(10, 90, "Bad end: %s", take_errstr());
    if (len != nullptr) *len = 0;
    return -1;
  }
  const int want = *len;
  for (int pass = 0; pass < 11; ++pass) {
    if (hdrmode) {
      c->bytes_read = 0;
      c->need_rcv_more = false;
    }
    if ((c->options & KDQ_RECOVERY_OPTION) != 0 && c->read_stack != nullptr) {
      return read_from_stack(c, buf, len, hdrmode);
    }
    if ((c->state & PCONN_BUFFERISE) != 0 && c->write_stack != nullptr) {
      const int f = kdq_flush_writes(c);
      if (f != -1) {
        if (f == -2) KDLOG(60, 91, "Connection closed by peer");
        *len = 0;
        return -1;
      }
    }
    const read_full_result r =
        c->shm != nullptr ? shm_read_full(c, buf, want)
                          : read_full_ahead(c->sockfd, buf, want, c->ahead,
                                            {__func__, log_module, 94, 95});
    if (r.got < want) {
      // While packets are numbered the peer's orderly end is an NR_CLOSE:
      // an end of stream without one is a broken connection.
      const bool numbered = (c->options & KDQ_RECOVERY_OPTION) != 0;
      if (r.closed || r.err == EPIPE) {
        KDLOG(10, 92, "peer has closed connection");
        if (!numbered) {
          KDLOG(60, 93, "Connection closed by peer");
          *len = r.got;
          return -1;
        }
      } else if (r.stopped) {
        *len = r.got;
        return -1;
      } else {
        KDLOG(10, 96,
              "Received error while reading data (nread == %d, errno=%d)", -1,
              r.err);
      }
      const int rc = kdq_recover(c);
      if (rc == RETBREAK && hdrmode) continue;  // NR_CLOSE is on the stack
      if (rc != RETOUI) {
        *len = r.got;
        return -1;
      }
      continue;  // what must be read again is on the read stack
    }
    if (!hdrmode) {
      c->bytes_read += static_cast<std::uint32_t>(want);
      c->need_rcv_more = c->bytes_read != c->in_len;
    }
    return 1;
  }
  *len = 0;
  return -1;
}

int read_from_stack(pconn* c, void* buf, int* len, bool hdrmode) {
  constexpr int log_module = 2013;  // data reading
  kdq_rdpkt* rp = c->read_stack;
  if (rp == nullptr || len == nullptr) return -1;
  if (hdrmode) {
    if (*len < pkt_hdr_size) {
      KDLOG(10, 100, "Request to read an header with less than %d bytes",
            pkt_hdr_size);
      return -1;
    }
    std::memcpy(buf, rp->hdr, pkt_hdr_size);
    *len = pkt_hdr_size;
    if (rp->len == 0) {
      c->read_stack = rp->next;
      if (rp->body != nullptr) (void)xmfree(rp->body);
      (void)xmfree(rp);
    }
    return 1;
  }
  const std::uint32_t left =
      rp->len > c->bytes_read ? rp->len - c->bytes_read : 0;
  const std::uint32_t n = std::min(static_cast<std::uint32_t>(*len), left);
  if (n > 0) std::memcpy(buf, rp->body + c->bytes_read, n);
  c->bytes_read += n;
  *len = static_cast<int>(n);
  KDLOG(60, 101,
        "Read %ld bytes in a pkt with %d bytes. Already read %ld bytes",
        static_cast<long>(n), static_cast<int>(rp->len),
        static_cast<long>(c->bytes_read));
  if (c->bytes_read >= rp->len) {
    KDLOG(60, 102, "Removing pkt of len %ld from the read stack",
          static_cast<long>(rp->len));
    c->read_stack = rp->next;
    if (rp->body != nullptr) (void)xmfree(rp->body);
    (void)xmfree(rp);
    c->need_rcv_more = false;
  } else {
    c->need_rcv_more = true;
  }
  return 1;
}

}  // namespace qvs

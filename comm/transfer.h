#pragma once
// Packet bodies: the packet record every outgoing packet travels in, argument
// vectors, raw data packets, and the two lowest loops of the layer (the
// packet writer and the data reader) with their retries of transient errors
// and their detection of the peer's close.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "lib/common.h"

namespace qvs {

struct pconn;

// How a packet gives its data back once written: called with the release
// argument.  Null: the caller keeps the data.
using pkt_free_fn = void (*)(void*);

// Release function for blocks of the checked allocator (xmfree returns a
// status, which a release function has no use for).  Pool blocks are given
// back with rxmfree itself.
void pkt_xmfree(void* p);

// One outgoing packet.  Allocated by the sender, owned by the writer once
// handed to kdq_write_pkt.
struct kdq_pkt {
  std::uint16_t pktnum = 0;  // the number make_hdr put in the header
  std::int32_t len = 0;      // body length the header announces
  std::uint16_t code = 0;
  std::uint16_t param = 0;
  std::uint8_t* hdr = nullptr;   // separate 8-byte header (xmalloc), or null
                                 // when the data starts with the header
  std::uint8_t* data = nullptr;  // bytes written after the header
  std::int32_t datalen = 0;
  void* free_arg = nullptr;  // given back through free_fn when done
  pkt_free_fn free_fn = nullptr;
  kdq_pkt* next = nullptr;  // write stack and retry stack link
};

// Bytes a packet counts for on the write and retry stacks.
inline std::int32_t pkt_stack_size(const kdq_pkt* p) {
  return p->datalen + (p->hdr != nullptr ? 8 : 0);
}

// A packet whose data the caller keeps (no release function) gets a copy of
// its own, so that it can outlive the call on the retry stack.  False when
// memory runs out.
bool pkt_copy_borrowed(kdq_pkt* p);

// Before a packet outlives the call (write stack, retry stack): a pool block
// shorter than 5120 bytes is copied into an xmalloc block and given back to
// the pool at once.  False when the copy cannot be allocated.
[[nodiscard]] bool pkt_copy_pooled(kdq_pkt* p);

// Releases a packet: its header, its data through its release function, and
// the record.
void free_kdq_pkt(kdq_pkt* p);

// The pause between two tries after EAGAIN: one second.
void kdq_sleep1();

// Flags the loops test.  Signal handlers only set them.
struct xfer_state {
  volatile std::sig_atomic_t exitsig = 0;   // termination signal taken
  volatile std::sig_atomic_t brokpipe = 0;  // SIGPIPE since the last write
  int sigpipe_installed = 0;
  void (*eagain_sleep)() = &kdq_sleep1;  // tests replace the pause
};
extern xfer_state g_xfer;

// Installs the layer's SIGPIPE handler (it sets brokpipe).
void kdq_catch_sigpipe();

// Sends an argument vector: each argument and a zero byte, then 10 zero
// bytes.  No argument: a header-only packet.  RETOUI, or RETNON (body above
// maxtcpwrite, allocation or write failure, peer closed).  A null pointer in
// `args` ends the vector.
[[nodiscard]] int rwrargv(pconn* c, int code, int param,
                          std::span<const char* const> args);

// rwrargs(c, code, param, "a", "b") or with a trailing nullptr.
template <typename... A>
[[nodiscard]] int rwrargs(pconn* c, int code, int param, A... args) {
  if constexpr (sizeof...(A) == 0) {
    return rwrargv(c, code, param, {});
  } else {
    const char* v[] = {static_cast<const char*>(args)...};
    return rwrargv(c, code, param, v);
  }
}

// Sends `*len` bytes of `data` as the body of a packet with a separate
// header.  A null `data` sends a header-only packet.  `free_fn(free_arg)` is
// called once the packet no longer needs the data (also on failure).
// 1, or -1 with *err 34 (peer closed) or 16 and *len set to 0.  Bodies above
// 65535 bytes are refused.
[[nodiscard]] int rwrite(pconn* c, int code, int param, void* data, int* len,
                         int unused, void* free_arg, pkt_free_fn free_fn,
                         int* err);

// As rwrite, but `buf` holds 8 free bytes in front of the `*len` data bytes:
// the header is built there and header and body leave in one write.
[[nodiscard]] int rwrite1(pconn* c, int code, int param, void* buf, int* len,
                          int unused, void* free_arg, pkt_free_fn free_fn,
                          int* err);

// Frames one packet into `out` (8 + `len` bytes): its header, numbered as
// make_hdr numbers it, then the `len` body bytes.  Packets framed in turn
// can leave together through rwrframed.  Returns the packet number.
std::uint16_t rframe(pconn* c, int code, int param, const void* body,
                     std::size_t len, std::uint8_t* out);

// Sends `len` bytes that are whole packets framed by rframe, in one write.
// Takes `buf` over in every case and gives it back with `free_fn(buf)`.
// 1, or -1 with *err (19 when no packet record can be allocated).
[[nodiscard]] int rwrframed(pconn* c, std::uint8_t* buf, std::size_t len,
                            pkt_free_fn free_fn, int* err);

// A destination for one received argument string.  Built from a char array,
// a bounded_str, a std::string (grows as needed) or a pointer and capacity
// (capacity counts the terminating zero).
class arg_buf {
 public:
  arg_buf(char* p, std::size_t cap) : p_(p), cap_(cap) {}
  template <std::size_t N>
  arg_buf(char (&a)[N]) : p_(a), cap_(N) {}
  template <std::size_t N>
  arg_buf(bounded_str<N>& s)
      : p_(s.data()), cap_(N + 1), obj_(&s), fix_(&resync_of<N>) {}
  arg_buf(std::string& s) : str_(&s) {}

  // Stores `v`; false when it does not fit (the destination is then left an
  // empty string).
  [[nodiscard]] bool set(std::string_view v) const;

 private:
  template <std::size_t N>
  static void resync_of(void* o) {
    static_cast<bounded_str<N>*>(o)->resync();
  }
  char* p_ = nullptr;
  std::size_t cap_ = 0;
  void* obj_ = nullptr;
  void (*fix_)(void*) = nullptr;
  std::string* str_ = nullptr;
};

// Reads the next packet and unpacks its argument vector into `dst`, in
// order.  Returns the number of destinations filled (a destination past the
// end of the vector is filled with ""), 0 after NR_CLOSE, -1 on failure or
// when a string does not fit its destination.  The rest of the body stays
// for rrdnxtarg.
[[nodiscard]] int rrdargv(pconn* c, int* code, int* param,
                          std::span<const arg_buf> dst);

template <typename... D>
[[nodiscard]] int rrdargs(pconn* c, int* code, int* param, D&&... dst) {
  if constexpr (sizeof...(D) == 0) {
    return rrdargv(c, code, param, {});
  } else {
    const arg_buf v[] = {arg_buf(dst)...};
    return rrdargv(c, code, param, v);
  }
}

// Unpacks further strings of the last argument packet.  The number filled,
// or -1 when nothing is left or a string does not fit.
[[nodiscard]] int rrdnxtargv(pconn* c, std::span<const arg_buf> dst);

template <typename... D>
[[nodiscard]] int rrdnxtarg(pconn* c, D&&... dst) {
  if constexpr (sizeof...(D) == 0) {
    return rrdnxtargv(c, {});
  } else {
    const arg_buf v[] = {arg_buf(dst)...};
    return rrdnxtargv(c, v);
  }
}

// Reads `*len` body bytes of the packet announced by the last rrdhdr; a body
// may be read in several calls.  Asking for more than the unread rest is
// refused.  1, or -1.
[[nodiscard]] int rrdbuf(pconn* c, void* buf, int* len);

// Entry of all sending: queues the packet when write buffering is on, else
// writes it now.  Takes `p` over in every case.  1, or -1 with *err.
[[nodiscard]] int kdq_write_pkt(pconn* c, kdq_pkt* p, int* err);

// Writes one packet now.  Takes `p` over.  1, or -1 with *err (34: the peer
// closed the connection, which is then closed at low level).
[[nodiscard]] int really_write_pkt(pconn* c, kdq_pkt* p, int* err);

// Reads exactly `*len` bytes.  In header mode the consumed count of the
// current packet is reset first.  1, or -1 with *len the bytes read.
[[nodiscard]] int kdq_read_data(pconn* c, void* buf, int* len, bool hdrmode);

// Serves a read from the recovery read stack.  1, or -1.
[[nodiscard]] int read_from_stack(pconn* c, void* buf, int* len, bool hdrmode);

}  // namespace qvs

// The packet header and argument reader: headers, argument vectors into
// every kind of destination, further arguments of the same packet and raw
// body reads in pieces, on whatever bytes the peer sends.
//
// Input: bytes 0-3 are the reading plan (2 bits per packet, cycled, picking
// how the next packet is read; byte 0 bit 0 also arms the recovery-option
// negotiation, bit 1 lifts the body limit); the rest is what the peer sends.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/harness.h"

namespace {

using namespace qvs;

// Reads the argument vector of the next packet into destinations of every
// kind, then the rest of it.
bool read_args(pconn* c, unsigned how) {
  int code = 0, param = 0;
  char small[8];
  bounded_str<15> bounded;
  std::string grow;
  char big[200];
  const int n = how == 0 ? rrdargs(c, &code, &param, small, bounded, grow)
                         : rrdargs(c, &code, &param, grow, big);
  if (n <= 0) return n == 0 && code != NR_CLOSE;
  for (int i = 0; i < 100000; ++i) {
    if (rrdnxtarg(c, (i & 1) != 0 ? arg_buf(grow) : arg_buf(small)) < 0) break;
  }
  return true;
}

// Reads the next header and its body in pieces of `piece` bytes, asking
// once for more than is left.
bool read_body(pconn* c, int piece) {
  int code = 0, param = 0, len = 0;
  if (rrdhdr(c, &code, &param, &len) != RETOUI) return false;
  std::uint8_t buf[4096];
  int too_many = len + 1;
  if (too_many <= static_cast<int>(sizeof buf) &&
      rrdbuf(c, buf, &too_many) != -1)
    std::abort();  // more than the packet holds must be refused
  int left = len;
  while (left > 0) {
    int n = std::min(left, piece);
    if (rrdbuf(c, buf, &n) != 1) return false;
    left -= n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t plan;
  std::memcpy(&plan, data, 4);
  fuzz::input_conn conn(data + 4, size - 4);
  pconn* c = conn.get();
  if ((plan & 1) != 0) can_test_new_options();
  if ((plan & 2) != 0) g_pkt.maxtcpwrite = 0;
  for (int i = 0; i < 1000 && pconn_ok(c); ++i) {
    const unsigned how = (plan >> (2 * (i % 16))) & 3;
    const bool go_on =
        how < 2 ? read_args(c, how) : read_body(c, how == 2 ? 4096 : 7);
    if (!go_on) break;
  }
  g_pkt = pkt_state{};
  return 0;
}

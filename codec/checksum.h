#pragma once
// File checksums: every record the agent sends ends with a checksum over its
// bytes as they travel, so that the restoring side can tell a damaged
// transfer.  Three algorithms (Fletcher's variant, CRC-32/BZIP2, a 16-bit
// byte sum); the host's administrator chooses one with CHECKSUM.  Bytes may
// be added in any number of runs: the value is the same as for one run.

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/common.h"

namespace qvs {

// Values of `chksumtype` and of "n_ckstype".
inline constexpr int CHKSUM_FLETCHER = 0;
inline constexpr int CHKSUM_CRC = 1;
inline constexpr int CHKSUM_BYTESUM = 2;
// For chksum_start only: keep all three accumulators, for a reader that
// learns the type in the middle of a record.
inline constexpr int CHKSUM_ALL = -1;

// Values of chksum_state::simd_limit.  With NONE the CRC is also computed
// without the vector library.
inline constexpr int CHKSUM_SIMD_NONE = 0;
inline constexpr int CHKSUM_SIMD_SSE2 = 1;
inline constexpr int CHKSUM_SIMD_AVX2 = 2;

// Most-significant-bit-first table of the CRC-32 polynomial 0x04C11DB7:
// entry i is i << 24 shifted eight times, the polynomial folded in whenever
// a 1 is shifted out.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k)
      r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[i] = r;
  }
  return t;
}

// What the checksum module keeps between calls.
struct chksum_state {
  int chksumtype = CHKSUM_FLETCHER;  // chosen once at start-up by inichksum
  // Built at compile time, so it is there before start-up reaches inichksum.
  std::array<std::uint32_t, 256> crc32_table = make_crc32_table();
  // Highest vector code the sums may use, when the processor has it:
  // CHKSUM_SIMD_NONE, _SSE2 or _AVX2 (tests lower it to reach every path).
  int simd_limit = CHKSUM_SIMD_AVX2;
};
extern chksum_state g_chksum;

// Reads CHECKSUM from the preference file with getpref: 1 selects CRC, 2 the
// byte sum, anything else (or nothing) Fletcher.  Reports the choice.
// Called once at start-up.
void inichksum();

// The per-record accumulators.  Plain data: copy, compare, or reset by
// chksum_start.
struct chksum_acc {
  int type = CHKSUM_FLETCHER;  // one of CHKSUM_*, or CHKSUM_ALL
  std::uint32_t crc = 0xFFFFFFFFu;  // the CRC register, not yet complemented
  std::uint16_t bytesum = 0;
  std::uint32_t flsum1 = 0;  // 0..254
  std::uint32_t flsum2 = 0;  // 0..254 between runs
};

// Resets acc for a new record of the given type (CHKSUM_ALL: all three).  An
// unknown type counts as Fletcher.
void chksum_start(chksum_acc& acc, int type);

// Adds len bytes.  Only the accumulators of acc.type are updated.
void chksum_add(chksum_acc& acc, const void* buf, std::size_t len);

// The final value of the given type (acc must have been started with that
// type or with CHKSUM_ALL): CRC the complement of the register, the byte sum,
// Fletcher flsum1 * 256 + flsum2.
std::uint32_t chksum_value(const chksum_acc& acc, int type);

// The text of the final value as it goes into "n_cksum": "%lu" for CRC, "%hu"
// for the others.
using chksum_text_buf = bounded_str<15>;
chksum_text_buf chksum_text(const chksum_acc& acc, int type);

// The three algorithms one byte at a time, exactly as defined; the vector
// code above must agree with them for any split of the input.
void chksum_add_bytewise(chksum_acc& acc, const void* buf, std::size_t len);

}  // namespace qvs

#pragma once
// Pieces shared by the LZ1 and LZ3_3 coders (lz.cc, lz_encode.cc,
// lz_decode.cc, lz_decode_avx512.cc); nothing outside them includes it.
// Every compressor and decoder below is one compiled form: the entry points
// of lz.h choose among them at run time by the processor's vector level.

#include <cstddef>
#include <cstdint>

#include "codec/lz.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVS_LZ_X86 1
#endif
#if defined(__x86_64__)
#define QVS_LZ_WIDE 1
#endif

namespace qvs::lz_internal {

constexpr int log_module = 5200;

constexpr std::uint32_t TABLE_SLOTS = 4096;
constexpr std::uint32_t MAX_MATCH = 18;  // longest copy item
constexpr std::uint32_t MIN_MATCH = 3;   // shortest copy item
constexpr std::uint32_t GROUP_ITEMS = 16;
constexpr std::uint32_t MAX_DISTANCE = 4095;

// The text every LZ3_3 table entry refers to at the start of a call.  Padded
// so that the word-wise compare and copy may read past its 18 bytes.
alignas(16) inline constexpr std::uint8_t lz3_start_text[32] = {
    '1', '2', '3', '4', '5', '6', '7', '8', '9',
    '0', '1', '2', '3', '4', '5', '6', '7', '8'};

// Hash of the three bytes at a position: x = b0 << 8 ^ b1 << 4 ^ b2,
// h = (40543 * x) >> 4.  LZ1 uses h & 0xFFF as its slot, LZ3_3 (h & 0x1FF) * 8
// as the first index of an eight-entry partition.
inline std::uint32_t hash_of(std::uint32_t b0, std::uint32_t b1,
                             std::uint32_t b2) {
  return (40543u * ((b0 << 8) ^ (b1 << 4) ^ b2)) >> 4;
}
inline std::uint32_t hash3(const std::uint8_t* p) {
  return hash_of(p[0], p[1], p[2]);
}
inline std::uint32_t part_of(std::uint32_t b0, std::uint32_t b1,
                             std::uint32_t b2) {
  return (hash_of(b0, b1, b2) & 0x1FFu) << 3;
}
inline std::uint32_t lz3_partition(const std::uint8_t* p) {
  return part_of(p[0], p[1], p[2]);
}

// Whether a vector code may run: the processor has it and the tests have
// not lowered the limit below it (lz.cc).
bool lz_simd(int level);
inline bool lz_avx2() { return lz_simd(LZ_SIMD_AVX2); }
inline bool lz_avx512() { return lz_simd(LZ_SIMD_AVX512); }

// The compressors (lz_encode.cc).  Each writes the stream of src/len into
// dst (len + COMPRESS_OVERRUN bytes of room) and returns its length, or 0
// when the block is to be stored in the copied form instead.  The table
// lives in wrk_mem.  lz1_encode16 takes blocks of up to 64 KiB.
std::uint32_t lz1_encode16(void* wrk_mem, const std::uint8_t* src,
                           std::uint32_t len, std::uint8_t* dst);
std::uint32_t lz1_encode32(void* wrk_mem, const std::uint8_t* src,
                           std::uint32_t len, std::uint8_t* dst);
std::uint32_t lz3_encode_portable(void* wrk_mem, const std::uint8_t* src,
                                  std::uint32_t len, std::uint8_t* dst);
#if defined(QVS_LZ_X86)
std::uint32_t lz1_encode16_avx2(void* wrk_mem, const std::uint8_t* src,
                                std::uint32_t len, std::uint8_t* dst);
std::uint32_t lz3_encode_avx2(void* wrk_mem, const std::uint8_t* src,
                              std::uint32_t len, std::uint8_t* dst);
#endif

// The decoders (lz_decode.cc, lz_decode_avx512.cc): the decompress action of
// the entry points, with the same arguments and results.
int lz1_decode(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out);
int lz3_decode(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out);
#if defined(QVS_LZ_WIDE)
int lz3_decode_avx512(const std::uint8_t* src, std::uint32_t src_len,
                      std::uint8_t* dst, std::uint32_t dst_size,
                      compress_out* out);
#endif

}  // namespace qvs::lz_internal

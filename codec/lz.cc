#include "codec/lz.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "lib/log.h"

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

namespace qvs {

constexpr int log_module = 5200;

constinit lz_state g_lz;

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

constexpr std::uint32_t TABLE_SLOTS = 4096;
constexpr std::uint32_t MAX_MATCH = 18;   // longest copy item
constexpr std::uint32_t MIN_MATCH = 3;    // shortest copy item
constexpr std::uint32_t GROUP_ITEMS = 16;
constexpr std::uint32_t MAX_DISTANCE = 4095;

// The text every LZ3_3 table entry refers to at the start of a call.  Padded
// so that the word-wise compare and copy may read past its 18 bytes.
alignas(16) constexpr std::uint8_t lz3_start_text[32] = {
    '1', '2', '3', '4', '5', '6', '7', '8', '9',
    '0', '1', '2', '3', '4', '5', '6', '7', '8'};

const compress_identity lz1_identity = {
    0x4B3E387Bu, 0x4003u, "LZRW1-A", "1.0", "22-Jun-1991", "", "", "", ""};
const compress_identity lz3_identity = {
    0x01B90B91u, 0x4010u, "LZRW3-A", "1.0", "15-Jul-1990", "", "", "", ""};
// The LZ3_3 compressor's table, aligned, fits the codec's working memory.
static_assert(TABLE_SLOTS * sizeof(std::uint32_t) + 3 <= 0x4010u);

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first three bytes of a 32-bit load, whatever the host's byte order.
constexpr std::uint32_t FIRST3_MASK =
    std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;

inline std::uint32_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Number of leading equal bytes in two 8-byte loads (x = a ^ b): 8 when
// they are equal.
inline std::uint32_t equal_bytes(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
  else
    return static_cast<std::uint32_t>(std::countl_zero(x)) >> 3;
}

// Length of the common prefix of a and b, at most 18.  Both must be readable
// for 18 bytes.  Word-wise and without branches on the data, so a match of
// any length costs the same; the result is what a byte loop would give.
inline std::uint32_t match_len(const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint32_t n0 = equal_bytes(load64(a) ^ load64(b));
  const std::uint32_t n1 = equal_bytes(load64(a + 8) ^ load64(b + 8));
  std::uint32_t x2 = load16(a + 16) ^ load16(b + 16);
  std::uint32_t n2;
  if constexpr (std::endian::native == std::endian::little)
    n2 = static_cast<std::uint32_t>(std::countr_zero(x2 | 0x10000u)) >> 3;
  else
    n2 = static_cast<std::uint32_t>(std::countl_zero((x2 << 16) | 0x8000u)) >> 3;
  // n0 and n1 are 8 exactly when their words are equal: masks, not
  // branches, add the following words.
  const std::uint32_t m0 = 0u - (n0 >> 3), m1 = 0u - (n1 >> 3);
  return n0 + (m0 & (n1 + (m1 & n2)));
}

// Length of the common prefix of a and b, at most 10 (the rest of a match
// whose first 8 bytes are equal).
inline std::uint32_t match_len10(const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint32_t n0 = equal_bytes(load64(a) ^ load64(b));
  if (n0 < 8) return n0;
  if (a[8] != b[8]) return 8;
  return a[9] == b[9] ? 10 : 9;
}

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

// Hashes of many positions ahead of the item loop: the loop then looks a
// position's hash up instead of computing it on its critical path.  Only the
// low 16 bits of 40543 * x reach bits 4..15, so 16-bit lanes give the same
// values: h[i] == hash3(src + base + i) & 0xFFF.
constexpr std::uint32_t HASH_AHEAD = 1024;

struct hash_ahead {
  std::uint32_t base = 0, end = 0;  // positions [base, end) are hashed
  std::uint16_t h[HASH_AHEAD];

  // Hashes positions [pos, stop) or as many of them as fit.  Every one of
  // them has at least three bytes after it in src.
  void fill(const std::uint8_t* src, std::uint32_t pos, std::uint32_t stop) {
    base = pos;
    end = stop - pos < HASH_AHEAD ? stop : pos + HASH_AHEAD;
    const std::uint32_t n = end - base;
    const std::uint8_t* p = src + base;
    std::uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i mul = _mm_set1_epi16(static_cast<short>(40543));
    // Reads up to byte end + 1 of the block: end is at most its length - 17.
    for (; i + 16 <= n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      const __m128i c =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
      __m128i xl = _mm_xor_si128(
          _mm_xor_si128(_mm_unpacklo_epi8(zero, a),
                        _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 4)),
          _mm_unpacklo_epi8(c, zero));
      __m128i xh = _mm_xor_si128(
          _mm_xor_si128(_mm_unpackhi_epi8(zero, a),
                        _mm_slli_epi16(_mm_unpackhi_epi8(b, zero), 4)),
          _mm_unpackhi_epi8(c, zero));
      xl = _mm_srli_epi16(_mm_mullo_epi16(xl, mul), 4);
      xh = _mm_srli_epi16(_mm_mullo_epi16(xh, mul), 4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), xl);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i + 8), xh);
    }
#endif
    for (; i < n; ++i) h[i] = static_cast<std::uint16_t>(hash3(p + i) & 0xFFF);
  }

#if defined(QVS_LZ_X86)
  // The same with AVX2, 32 positions a step.
  __attribute__((target("avx2"))) void fill_avx2(const std::uint8_t* src,
                                                 std::uint32_t pos,
                                                 std::uint32_t stop) {
    base = pos;
    end = stop - pos < HASH_AHEAD ? stop : pos + HASH_AHEAD;
    const std::uint32_t n = end - base;
    const std::uint8_t* p = src + base;
    std::uint32_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i mul = _mm256_set1_epi16(static_cast<short>(40543));
    for (; i + 32 <= n; i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
      __m256i xl = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_unpacklo_epi8(zero, a),
                           _mm256_slli_epi16(_mm256_unpacklo_epi8(b, zero), 4)),
          _mm256_unpacklo_epi8(c, zero));
      __m256i xh = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_unpackhi_epi8(zero, a),
                           _mm256_slli_epi16(_mm256_unpackhi_epi8(b, zero), 4)),
          _mm256_unpackhi_epi8(c, zero));
      xl = _mm256_srli_epi16(_mm256_mullo_epi16(xl, mul), 4);
      xh = _mm256_srli_epi16(_mm256_mullo_epi16(xh, mul), 4);
      // Lanes hold positions 0-7, 16-23 (xl) and 8-15, 24-31 (xh).
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i),
                          _mm256_permute2x128_si256(xl, xh, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i + 16),
                          _mm256_permute2x128_si256(xl, xh, 0x31));
    }
    for (; i < n; ++i) h[i] = static_cast<std::uint16_t>(hash3(p + i) & 0xFFF);
  }
#endif

  // The hash of pos, a position where at least 18 bytes remain (stop is the
  // first position where fewer do).
  inline std::uint32_t at(const std::uint8_t* src, std::uint32_t pos,
                          std::uint32_t stop) {
    if (pos >= end) fill(src, pos, stop);
    return h[pos - base];
  }
};

inline void put_le16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Start of the table in the caller's working memory, aligned up to 4 bytes.
template <class T>
T* table_of(void* wrk_mem) {
  auto a = reinterpret_cast<std::uintptr_t>(wrk_mem);
  return reinterpret_cast<T*>((a + 3) & ~std::uintptr_t{3});
}

// Writes the copied form: flag 1, three zeros, the source.
std::uint32_t store_copied(const std::uint8_t* src, std::uint32_t len,
                           std::uint8_t* dst) {
  dst[0] = FLAG_COPY;
  dst[1] = dst[2] = dst[3] = 0;
  if (len > 0) std::memcpy(dst + 4, src, len);
  return len + 4;
}

// ---------------------------------------------------------------------------
// Compressor frame, shared by both codecs
//
// Items are searched while at least 18 source bytes remain; the rest are
// literals.  Groups of 16 items run without per-item end tests while 288
// source bytes remain.  W, the bytes written counting the control word
// reserved for the group in progress, only grows; the block stays compressed
// exactly when the final W is at most the source length, so W is checked
// before each group and at the end.  A group adds at most 34 bytes, well
// within COMPRESS_OVERRUN.

// Codec has  bool item(const uint8_t*& p, uint8_t*& op) , which codes one
// item at p (at least 18 source bytes remain), advances p and op, and says
// whether the item was a copy, and  uint32_t group(p, op) , which codes 16
// items (at least 288 source bytes remain) and returns their control word.  Returns the stream length, or 0 when the
// block is to be copied instead.
template <class Codec>
std::uint32_t compress_frame(Codec& codec, const std::uint8_t* src,
                             std::uint32_t len, std::uint8_t* dst) {
  const std::uint8_t* p = src;
  const std::uint8_t* const end = src + len;
  std::uint8_t* const wlimit = dst + len;  // W may not pass this
  dst[0] = FLAG_COMPRESS;
  dst[1] = dst[2] = dst[3] = 0;
  std::uint8_t* ctrlp = dst + 4;
  std::uint8_t* op = ctrlp + 2;
  std::uint32_t ctrl = 0;
  std::uint32_t nitems = 0;  // items in the group in progress

  // Full groups of searched items.
  if (len >= GROUP_ITEMS * MAX_MATCH) {
    const std::uint8_t* const group_limit = end - GROUP_ITEMS * MAX_MATCH;
    while (p <= group_limit) {
      if (op > wlimit) return 0;
      ctrl = codec.group(p, op);
      put_le16(ctrlp, ctrl);
      ctrlp = op;
      op += 2;
    }
  }
  ctrl = 0;
  // Single searched items near the end.
  if (len >= MAX_MATCH) {
    const std::uint8_t* const item_limit = end - MAX_MATCH;
    while (p <= item_limit) {
      if (nitems == 0 && op > wlimit) return 0;
      ctrl |= static_cast<std::uint32_t>(codec.item(p, op)) << nitems;
      if (++nitems == GROUP_ITEMS) {
        put_le16(ctrlp, ctrl);
        ctrlp = op;
        op += 2;
        ctrl = 0;
        nitems = 0;
      }
    }
  }
  // The last bytes are literals.
  while (p < end) {
    if (nitems == 0 && op > wlimit) return 0;
    std::uint32_t n = GROUP_ITEMS - nitems;
    if (n > static_cast<std::uint32_t>(end - p))
      n = static_cast<std::uint32_t>(end - p);
    std::memcpy(op, p, n);
    op += n;
    p += n;
    nitems += n;
    if (nitems == GROUP_ITEMS) {
      put_le16(ctrlp, ctrl);
      ctrlp = op;
      op += 2;
      ctrl = 0;
      nitems = 0;
    }
  }
  if (op > wlimit) return 0;
  if (nitems == 0) return static_cast<std::uint32_t>(ctrlp - dst);
  // The unused high bits of the last control word are ones.
  put_le16(ctrlp, ctrl | (0xFFFFu << nitems));
  return static_cast<std::uint32_t>(op - dst);
}

// ---------------------------------------------------------------------------
// LZ1 compressor
//
// The table holds source positions.  It is cleared for every block, so the
// stream depends on the block alone; a cleared slot (position 0) is never a
// false candidate, because the bytes at position 0 hash to the slot they were
// stored in.  Blocks of up to 64 KiB use 16-bit positions: half the cache.

// Wide: the hashes ahead are computed with AVX2 (only in code compiled for
// it).
template <class Pos, bool Wide = false>
struct lz1_coder {
  const std::uint8_t* src;
  Pos* table;
  std::uint32_t stop;  // first position with fewer than 18 bytes after it
  hash_ahead hashes;

  // Codes 16 items (at least 288 source bytes remain) and returns their
  // control word.  The hashes of the whole group are in hand before it
  // starts, so an item is a table read and write, one test and a store; the
  // position alone carries from item to item.  After a copy it waits for
  // the copy's length: most copies are shorter than 8 bytes, and their
  // length comes from the same 8-byte compare that tests the candidate.
  inline std::uint32_t group(const std::uint8_t*& pr, std::uint8_t*& opr) {
    std::uint32_t pos = static_cast<std::uint32_t>(pr - src);
    // The last item of the group starts at most 15 * 18 bytes further on.
    if (pos + (GROUP_ITEMS - 1) * MAX_MATCH >= hashes.end) {
#if defined(QVS_LZ_X86)
      if constexpr (Wide) hashes.fill_avx2(src, pos, stop); else
#endif
      hashes.fill(src, pos, stop);
    }
    std::uint32_t hi = pos - hashes.base;
    const std::uint16_t* const h = hashes.h;
    const std::uint8_t* const s = src;
    Pos* const t = table;
    std::uint8_t* op = opr;
    std::uint32_t ctrl = 0;
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < GROUP_ITEMS; ++i) {
      const std::uint32_t slot = h[hi];
      const std::uint32_t cand = t[slot];
      t[slot] = static_cast<Pos>(pos);
      const std::uint32_t dist = pos - cand;
      // The candidate is at or before pos, so its first bytes are readable
      // even when it is too far or not there.
      const std::uint64_t x = load64(s + cand) ^ load64(s + pos);
      std::uint32_t bad = static_cast<std::uint32_t>(x) & FIRST3_MASK;
      bad |= static_cast<std::uint32_t>(dist - 1 >= MAX_DISTANCE);
      // One branch for both tests: the empty asm keeps the compiler from
      // splitting it into two.
      asm("" : "+r"(bad));
      if (bad == 0) {
        std::uint32_t n = equal_bytes(x);
        if (n == 8) [[unlikely]] n = 8 + match_len10(s + cand + 8, s + pos + 8);
        op[0] = static_cast<std::uint8_t>(((dist >> 4) & 0xF0) | (n - MIN_MATCH));
        op[1] = static_cast<std::uint8_t>(dist);
        op += 2;
        pos += n;
        hi += n;
        ctrl |= 1u << i;
      } else {
        *op++ = s[pos];
        ++pos;
        ++hi;
      }
    }
    pr = src + pos;
    opr = op;
    return ctrl;
  }

  inline bool item(const std::uint8_t*& p, std::uint8_t*& op) {
    const std::uint32_t pos = static_cast<std::uint32_t>(p - src);
    const std::uint32_t slot = hashes.at(src, pos, stop);
    const std::uint32_t cand = table[slot];
    table[slot] = static_cast<Pos>(pos);
    const std::uint32_t dist = pos - cand;
    // One branch for both tests: the candidate is at or before p, so its
    // first bytes are readable even when it is too far or not there.
    const std::uint32_t near = dist - 1 < MAX_DISTANCE;
    const std::uint32_t same =
        ((load32(src + cand) ^ load32(p)) & FIRST3_MASK) == 0;
    if ((near & same) != 0) {
      const std::uint32_t n = match_len(src + cand, p);
      op[0] = static_cast<std::uint8_t>(((dist >> 4) & 0xF0) | (n - MIN_MATCH));
      op[1] = static_cast<std::uint8_t>(dist);
      op += 2;
      p += n;
      return true;
    }
    *op++ = *p++;
    return false;
  }
};

template <class Pos, bool Wide = false>
std::uint32_t lz1_encode(void* wrk_mem, const std::uint8_t* src,
                         std::uint32_t len, std::uint8_t* dst) {
  lz1_coder<Pos, Wide> coder{src, table_of<Pos>(wrk_mem),
                       len >= MAX_MATCH ? len - MAX_MATCH + 1 : 0, {}};
  std::memset(coder.table, 0, TABLE_SLOTS * sizeof(Pos));
  return compress_frame(coder, src, len, dst);
}

// The highest vector code the processor can run: AVX2 with BMI1/2 (for the
// scalar part of the same functions) for the compressors; for the LZ3_3
// decoder's AVX-512 form also the byte and word permutes and compresses it
// uses (VBMI, VBMI2), which only 64-bit builds have.
int lz_cpu_level() {
#if defined(QVS_LZ_X86)
  static const int level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") == 0 ||
        __builtin_cpu_supports("bmi") == 0 ||
        __builtin_cpu_supports("bmi2") == 0)
      return LZ_SIMD_NONE;
#if defined(QVS_LZ_WIDE)
    if (__builtin_cpu_supports("avx512f") != 0 &&
        __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vl") != 0 &&
        __builtin_cpu_supports("avx512vbmi") != 0 &&
        __builtin_cpu_supports("avx512vbmi2") != 0 &&
        __builtin_cpu_supports("popcnt") != 0)
      return LZ_SIMD_AVX512;
#endif
    return LZ_SIMD_AVX2;
  }();
  return level;
#else
  return LZ_SIMD_NONE;
#endif
}

// Whether a vector code may run: the processor has it and the tests have
// not lowered the limit below it.
bool lz_simd(int level) {
  return lz_cpu_level() >= level && g_lz.simd_limit >= level;
}
bool lz_avx2() { return lz_simd(LZ_SIMD_AVX2); }
bool lz_avx512() { return lz_simd(LZ_SIMD_AVX512); }

// The LZ1 compressor of blocks up to 64 KiB compiled again for AVX2: the
// hashes of the positions ahead are computed 32 at a time.
#if defined(QVS_LZ_X86)
__attribute__((target("avx2,bmi,bmi2"), flatten)) std::uint32_t
lz1_encode16_avx2(void* wrk_mem, const std::uint8_t* src, std::uint32_t len,
                  std::uint8_t* dst) {
  return lz1_encode<std::uint16_t, true>(wrk_mem, src, len, dst);
}
#endif

// ---------------------------------------------------------------------------
// LZ3_3 compressor
//
// Table entries are 0 for the start text, else source position + 1.  The
// compressor mirrors the decoder's updates item by item; it remembers the
// partition of the last two literal positions it searched, which are the
// positions it inserts later, so no position is hashed twice.
//
// The search scores each entry of the partition as length * 8 + (7 - slot),
// so that the highest score is the longest match and, among equals, the
// lowest slot.  Beside the table, the compressor keeps the first eight bytes
// at the position of every entry (the start text's for entries naming it):
// the lengths over 8 bytes of all eight entries come from these copies at
// once, without reading at the entries' positions, so an item waits for
// two loads and a compare.  Only entries equal over all 8 bytes are
// followed further, at their positions.

inline const std::uint8_t* lz3_at(const std::uint8_t* src, std::uint32_t v) {
  return v != 0 ? src + (v - 1) : lz3_start_text;
}

// Follows the entries of `full` (equal over 8 bytes) up to 18 bytes.
inline std::uint32_t lz3_extend(std::uint32_t full, const std::uint32_t* e,
                                const std::uint8_t* src, const std::uint8_t* p,
                                std::uint32_t score) {
  while (full != 0) {
    const std::uint32_t s = static_cast<std::uint32_t>(std::countr_zero(full));
    full &= full - 1;
    const std::uint32_t n = 8 + match_len10(lz3_at(src, e[s]) + 8, p + 8);
    const std::uint32_t sc = (n << 3) | (7 - s);
    score = sc > score ? sc : score;
    if (n == MAX_MATCH) break;  // no later slot can beat it
  }
  return score;
}

struct lz3_search_portable {
  // The score over the first 8 bytes of the eight entries, from their
  // prefixes; `full` gets the entries equal over all 8.
  static inline std::uint32_t find8(const std::uint64_t* pre,
                                    std::uint64_t head, std::uint32_t& full) {
    std::uint32_t score = 0;
    full = 0;
    for (std::uint32_t s = 0; s < 8; ++s) {
      const std::uint32_t n = equal_bytes(pre[s] ^ head);
      full |= (n >> 3) << s;
      const std::uint32_t sc = (n << 3) | (7 - s);
      score = sc > score ? sc : score;
    }
    return score;
  }
};

#if defined(QVS_LZ_X86)
// The same with the eight prefixes in vector lanes: the count of leading
// equal bytes is ((t & -t) - 1) / 0xFF.. per lane, t marking the differing
// bytes.
struct lz3_search_avx2 {
  __attribute__((target("avx2"))) static inline std::uint32_t find8(
      const std::uint64_t* pre, std::uint64_t head8, std::uint32_t& full) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi64x(-1);
    const __m256i one64 = _mm256_set1_epi64x(1);
    const __m256i low_bits = _mm256_set1_epi8(1);
    const __m256i head = _mm256_set1_epi64x(static_cast<long long>(head8));
    const __m256i g0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pre));
    const __m256i g1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pre + 4));
    const __m256i t0 = _mm256_xor_si256(_mm256_cmpeq_epi8(g0, head), ones);
    const __m256i t1 = _mm256_xor_si256(_mm256_cmpeq_epi8(g1, head), ones);
    const __m256i b0 = _mm256_sub_epi64(
        _mm256_and_si256(t0, _mm256_sub_epi64(zero, t0)), one64);
    const __m256i b1 = _mm256_sub_epi64(
        _mm256_and_si256(t1, _mm256_sub_epi64(zero, t1)), one64);
    const __m256i n0 = _mm256_sad_epu8(_mm256_and_si256(b0, low_bits), zero);
    const __m256i n1 = _mm256_sad_epu8(_mm256_and_si256(b1, low_bits), zero);
    const __m256i eight = _mm256_set1_epi64x(8);
    full = static_cast<std::uint32_t>(_mm256_movemask_pd(
               _mm256_castsi256_pd(_mm256_cmpeq_epi64(n0, eight)))) |
           (static_cast<std::uint32_t>(_mm256_movemask_pd(
                _mm256_castsi256_pd(_mm256_cmpeq_epi64(n1, eight))))
            << 4);
    const __m256i sc0 =
        _mm256_or_si256(_mm256_slli_epi64(n0, 3), _mm256_setr_epi64x(7, 6, 5, 4));
    const __m256i sc1 =
        _mm256_or_si256(_mm256_slli_epi64(n1, 3), _mm256_setr_epi64x(3, 2, 1, 0));
    __m256i m = _mm256_max_epu32(sc0, sc1);
    m = _mm256_max_epu32(m, _mm256_permute4x64_epi64(m, 0x4E));
    m = _mm256_max_epu32(m, _mm256_shuffle_epi32(m, 0x4E));
    return static_cast<std::uint32_t>(_mm256_cvtsi256_si32(m));
  }
};
#endif

template <class Search>
struct lz3_coder {
  const std::uint8_t* src;
  std::uint32_t* table;
  std::uint64_t* pre;  // first eight bytes at the position of every entry
  std::uint32_t stop;  // first position with fewer than 18 bytes after it
  hash_ahead hashes;
  std::uint32_t cycle = 0;    // slot the next insertion overwrites
  std::uint32_t pending = 0;  // literals not yet inserted (0..2)
  std::uint32_t part1 = 0;    // partition of the last literal position
  std::uint32_t part2 = 0;    // partition of the literal before it

  inline void insert(std::uint32_t part, std::uint32_t pos) {
    table[part + cycle] = pos + 1;
    pre[part + cycle] = load64(src + pos);
    cycle = (cycle + 1) & 7;
  }

  inline std::uint32_t group(const std::uint8_t*& pr, std::uint8_t*& opr) {
    std::uint32_t pos = static_cast<std::uint32_t>(pr - src);
    if (pos + (GROUP_ITEMS - 1) * MAX_MATCH >= hashes.end)
      hashes.fill(src, pos, stop);
    std::uint32_t hi = pos - hashes.base;
    const std::uint16_t* const h = hashes.h;
    const std::uint8_t* const s = src;
    std::uint32_t* const t = table;
    std::uint64_t* const pr8 = pre;
    std::uint8_t* op = opr;
    std::uint32_t c = cycle, pend = pending, p1 = part1, p2 = part2;
    std::uint32_t ctrl = 0;
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < GROUP_ITEMS; ++i) {
      const std::uint32_t part = (h[hi] & 0x1FFu) << 3;
      std::uint32_t full;
      std::uint32_t score = Search::find8(pr8 + part, load64(s + pos), full);
      if (score >= (MIN_MATCH << 3)) {
        if (full != 0) [[unlikely]]
          score = lz3_extend(full, t + part, s, s + pos, score);
        const std::uint32_t best = score >> 3;
        const std::uint32_t index = part + 7 - (score & 7);
        op[0] = static_cast<std::uint8_t>(((index >> 4) & 0xF0) |
                                          (best - MIN_MATCH));
        op[1] = static_cast<std::uint8_t>(index);
        op += 2;
        if (pend == 2) {
          t[p2 + c] = pos - 1;
          pr8[p2 + c] = load64(s + pos - 2);
          c = (c + 1) & 7;
          t[p1 + c] = pos;
          pr8[p1 + c] = load64(s + pos - 1);
          c = (c + 1) & 7;
        } else if (pend == 1) {
          t[p1 + c] = pos;
          pr8[p1 + c] = load64(s + pos - 1);
          c = (c + 1) & 7;
        }
        pend = 0;
        t[part + c] = pos + 1;
        pr8[part + c] = load64(s + pos);
        c = (c + 1) & 7;
        pos += best;
        hi += best;
        ctrl |= 1u << i;
      } else {
        *op++ = s[pos];
        if (pend == 2) {
          t[p2 + c] = pos - 1;
          pr8[p2 + c] = load64(s + pos - 2);
          c = (c + 1) & 7;
        } else {
          ++pend;
        }
        p2 = p1;
        p1 = part;
        ++pos;
        ++hi;
      }
    }
    cycle = c;
    pending = pend;
    part1 = p1;
    part2 = p2;
    pr = src + pos;
    opr = op;
    return ctrl;
  }

  inline bool item(const std::uint8_t*& p, std::uint8_t*& op) {
    const std::uint32_t pos = static_cast<std::uint32_t>(p - src);
    const std::uint32_t part = (hashes.at(src, pos, stop) & 0x1FFu) << 3;
    std::uint32_t full;
    std::uint32_t score = Search::find8(pre + part, load64(p), full);
    if (full != 0) score = lz3_extend(full, table + part, src, p, score);
    const std::uint32_t best = score >> 3;
    if (best >= MIN_MATCH) {
      const std::uint32_t index = part + 7 - (score & 7);
      op[0] = static_cast<std::uint8_t>(((index >> 4) & 0xF0) |
                                        (best - MIN_MATCH));
      op[1] = static_cast<std::uint8_t>(index);
      op += 2;
      if (pending == 2) {
        insert(part2, pos - 2);
        insert(part1, pos - 1);
      } else if (pending == 1) {
        insert(part1, pos - 1);
      }
      pending = 0;
      insert(part, pos);
      p += best;
      return true;
    }
    *op++ = *p++;
    if (pending == 2) insert(part2, pos - 2);
    else ++pending;
    part2 = part1;
    part1 = part;
    return false;
  }
};

template <class Search>
std::uint32_t lz3_encode(void* wrk_mem, const std::uint8_t* src,
                         std::uint32_t len, std::uint8_t* dst) {
  // 32 KiB on the stack: the working memory holds the table alone.
  alignas(32) std::uint64_t pre[TABLE_SLOTS];
  lz3_coder<Search> coder{src, table_of<std::uint32_t>(wrk_mem), pre,
                          len >= MAX_MATCH ? len - MAX_MATCH + 1 : 0, {}};
  if (len >= MAX_MATCH) {  // shorter blocks are not searched
    std::memset(coder.table, 0, TABLE_SLOTS * sizeof(std::uint32_t));
    const std::uint64_t text = load64(lz3_start_text);
    for (std::uint32_t i = 0; i < TABLE_SLOTS; ++i) pre[i] = text;
  }
  return compress_frame(coder, src, len, dst);
}

#if defined(QVS_LZ_X86)
// The whole compressor is compiled again for AVX2 (flatten inlines the frame
// and the search into it), and chosen at run time.
__attribute__((target("avx2"), flatten)) std::uint32_t lz3_encode_avx2(
    void* wrk_mem, const std::uint8_t* src, std::uint32_t len,
    std::uint8_t* dst) {
  return lz3_encode<lz3_search_avx2>(wrk_mem, src, len, dst);
}
#endif

std::uint32_t lz3_encode_best(void* wrk_mem, const std::uint8_t* src,
                              std::uint32_t len, std::uint8_t* dst) {
#if defined(QVS_LZ_X86)
  if (lz_avx2()) return lz3_encode_avx2(wrk_mem, src, len, dst);
#endif
  return lz3_encode<lz3_search_portable>(wrk_mem, src, len, dst);
}

// ---------------------------------------------------------------------------
// Decoders
//
// A group needs at most 2 + 32 stream bytes and writes at most 16 * 18
// output bytes.  While the stream holds FAST_IN more bytes after the control
// word and the output FAST_OUT more room, a group runs with no bounds test
// but the one on the copy source; items then move whole words, reading up to
// 16 stream bytes and writing up to 32 output bytes from their start (later
// items overwrite the excess).  Elsewhere every item is checked.

constexpr std::ptrdiff_t FAST_IN = 32 + 24;
constexpr std::ptrdiff_t FAST_OUT = GROUP_ITEMS * MAX_MATCH + 32;
constexpr std::uint32_t NO_OVERLAP = 64;

// Moves one copy item of n bytes from `from`, dist bytes behind the output
// (or NO_OVERLAP), as a byte loop would, writing up to 32 bytes.
inline void copy_item_wild(std::uint8_t* op, const std::uint8_t* from,
                           std::uint32_t dist, std::uint32_t n) {
  if (dist >= 16) {
    std::memcpy(op, from, 16);
    std::memcpy(op + 16, from + 16, 16);
  } else if (dist >= 8) {
    std::memcpy(op, from, 8);
    std::memcpy(op + 8, from + 8, 8);
    std::memcpy(op + 16, from + 16, 8);
  } else {
    // A period shorter than 8: the first 8 bytes one by one, then words
    // from a whole number of periods back (at least 8), which are written.
    static constexpr std::uint8_t span[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    const std::uint32_t head = n < 8 ? n : 8;
    for (std::uint32_t i = 0; i < head; ++i) op[i] = from[i];
    if (n > 8) {
      const std::uint32_t back = span[dist];
      std::memcpy(op + 8, op + 8 - back, 8);
      std::memcpy(op + 16, op + 16 - back, 8);
    }
  }
}

// Decoder state of the stream in hand.
struct dec_io {
  const std::uint8_t* ip;
  const std::uint8_t* iend;
  std::uint8_t* dst;
  std::uint8_t* op;
  std::uint8_t* oend;
};

// LZ1 has no table: the copy source is dist bytes back.
struct lz1_dec {
  // The copy source for value v at output position op and its distance
  // behind op, or null when the stream may not refer there.
  inline const std::uint8_t* source(std::uint32_t v, std::uint8_t* dst,
                                    std::uint8_t* op,
                                    std::uint32_t& dist) const {
    if (v - 1 >= static_cast<std::uint32_t>(op - dst)) return nullptr;
    dist = v;
    return op - v;
  }
  inline void before_copy(std::uint8_t*, std::uint8_t*, std::uint32_t) {}
  inline void after_copy(std::uint8_t*, std::uint8_t*, std::uint32_t,
                         const std::uint8_t*, std::uint32_t, std::uint32_t) {}

  // One group of 16 items with room for all of it in the stream and the
  // output; false when refused.  Literal runs move as one word (the
  // sentinel bit ends the last run after item 15).
  inline bool group(std::uint32_t ctrl, const std::uint8_t*& ipr,
                    std::uint8_t*& opr, std::uint8_t* dst) {
    const std::uint8_t* ip = ipr;
    std::uint8_t* op = opr;
    const std::uint32_t bits = ctrl | 0x10000u;
    std::uint32_t i = 0;
    for (;;) {
      const std::uint32_t lits =
          static_cast<std::uint32_t>(std::countr_zero(bits >> i));
      std::memcpy(op, ip, 16);
      op += lits;
      ip += lits;
      i += lits;
      if (i >= GROUP_ITEMS) break;
      const std::uint32_t a = ip[0];
      const std::uint32_t v = ((a & 0xF0) << 4) | ip[1];
      const std::uint32_t n = (a & 0x0F) + MIN_MATCH;
      ip += 2;
      std::uint32_t dist;
      const std::uint8_t* from = source(v, dst, op, dist);
      if (from == nullptr) return false;
      copy_item_wild(op, from, dist, n);
      op += n;
      if (++i >= GROUP_ITEMS) break;
    }
    ipr = ip;
    opr = op;
    return true;
  }
};

// The table keys of the two literals before a copy item that has run
// literals before it: k2 (of the one two bytes back) is due when run >= 2,
// k1 when run >= 1; those not due become the extra entry.  Conditional
// moves, where the compiler would branch: whether they are due follows no
// pattern (most copies follow another copy or a single literal).
inline void drop_not_due(std::uint32_t run, std::size_t& k2, std::size_t& k1) {
  const std::size_t extra = TABLE_SLOTS;
#if defined(__x86_64__)
  asm("cmpl $2, %[run]\n\tcmovb %[x], %[k2]\n\t"
      "testl %[run], %[run]\n\tcmovz %[x], %[k1]"
      : [k2] "+r"(k2), [k1] "+r"(k1)
      : [run] "r"(run), [x] "r"(extra)
      : "cc");
#else
  k2 = run >= 2 ? k2 : extra;
  k1 = run != 0 ? k1 : extra;
#endif
}

// How an LZ3_3 decoder's table names bytes: by address (the portable
// decoder: a copy takes its source with no arithmetic), or by output offset
// (the AVX-512 decoder: half the size, so that the table shares the
// first-level cache with its lists).  Either way the start text has an
// entry of its own.
struct lz3_addresses {
  using entry = const std::uint8_t*;
  static entry start() { return lz3_start_text; }
  static entry of(const std::uint8_t*, const std::uint8_t* p) { return p; }
  static const std::uint8_t* bytes(entry e, const std::uint8_t*) { return e; }
};
struct lz3_offsets {
  using entry = std::uint32_t;
  static constexpr entry START = 0xFFFFFFFFu;
  static entry start() { return START; }
  static entry of(const std::uint8_t* dst, const std::uint8_t* p) {
    return static_cast<entry>(p - dst);
  }
  static const std::uint8_t* bytes(entry e, const std::uint8_t* dst) {
    return e == START ? lz3_start_text : dst + e;
  }
};

// Inserts the literals at [pos, end) into an LZ3_3 decoder's table, the one
// at j into slot (j + d) & 7 of its partition, in order.  Hashes eight
// positions at a time in 16-bit lanes (only the low 16 bits of 40543 * x
// reach the partition); lanes past end go to the extra entry.  Reads dst up
// to end + 8: bytes past end + 1 only reach the dropped lanes.
template <class E>
inline void insert_run(typename E::entry* t, const std::uint8_t* dst,
                       std::uint32_t pos, std::uint32_t end, std::uint32_t d) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i mul = _mm_set1_epi16(static_cast<short>(40543));
  const __m128i part = _mm_set1_epi16(0xFF8);
  const __m128i seven = _mm_set1_epi16(7);
  const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i extra = _mm_set1_epi16(static_cast<short>(TABLE_SLOTS));
  alignas(16) std::uint16_t key[8];
  for (; pos < end; pos += 8) {
    const std::uint8_t* p = dst + pos;
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2));
    __m128i x = _mm_xor_si128(
        _mm_xor_si128(_mm_unpacklo_epi8(zero, a),
                      _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 4)),
        _mm_unpacklo_epi8(c, zero));
    x = _mm_and_si128(_mm_srli_epi16(_mm_mullo_epi16(x, mul), 1), part);
    const __m128i k =
        _mm_add_epi16(lane, _mm_set1_epi16(static_cast<short>(pos + d)));
    x = _mm_or_si128(x, _mm_and_si128(k, seven));
    // Lanes at or past end take the extra entry.
    const std::uint32_t live = end - pos < 8 ? end - pos : 8;
    const __m128i dead = _mm_cmpgt_epi16(
        lane, _mm_set1_epi16(static_cast<short>(live - 1)));
    x = _mm_or_si128(_mm_andnot_si128(dead, x), _mm_and_si128(dead, extra));
    _mm_store_si128(reinterpret_cast<__m128i*>(key), x);
    for (std::uint32_t j = 0; j < 8; ++j) t[key[j]] = E::of(dst, p + j);
  }
#else
  for (; pos < end; ++pos)
    t[lz3_partition(dst + pos) + ((pos + d) & 7)] = E::of(dst, dst + pos);
#endif
}

// LZ3_3's table, holding at every copy item the entries the compressor held
// there.  Every item of a stream makes exactly one insertion, in the order
// of the items: a literal its own position (once the two bytes after it are
// written), a copy its position into the partition of its index.  So the
// cycle counter is the item's number modulo 8, and as groups hold 16 items,
// that is the item's index in its group modulo 8.
//
// The decoder's entries name the bytes (in the output, or the start text) as
// E says, in a table of its own on the stack.  Every entry names a byte
// already written or the start text, whatever the stream, so a copy's source
// needs no check.
//
// The table is read only by copy items, so the literals of a run are
// inserted when the next copy item comes, not one by one: `ins` is the first
// literal position not inserted yet (the end of the last copy).  Of a run
// [ins, q) before a copy at q, the positions up to q - 3 go in before the
// copy reads the table (eight hashes at a time), the last two (whose hashes
// cover the copy's first bytes) after it is written, then q.
template <class E>
struct lz3_dec {
  typename E::entry* table;  // TABLE_SLOTS entries and one for dead stores
  std::uint32_t ins = 0;

  // Every entry, the extra one too, names the start text.
  static void reset(typename E::entry* t) {
    for (std::uint32_t k = 0; k <= TABLE_SLOTS; ++k) t[k] = E::start();
  }

  // The source of a copy item near the ends of the stream, checked all the
  // same; null when refused.
  inline const std::uint8_t* source(std::uint32_t index, std::uint8_t* dst,
                                    std::uint8_t* op,
                                    std::uint32_t& dist) const {
    const std::uint8_t* v = E::bytes(table[index], dst);
    if (v == lz3_start_text) {
      dist = NO_OVERLAP;
      return v;
    }
    const auto off = static_cast<std::uintptr_t>(v - dst);
    const auto written = static_cast<std::uintptr_t>(op - dst);
    if (off >= written) return nullptr;
    dist = static_cast<std::uint32_t>(written - off);
    return v;
  }
  // One group of 16 items with room for all of it in the stream and the
  // output, at least two bytes written.  Literal runs move as one word (the
  // sentinel bit ends the last run after item 15); a copy moves 32 bytes
  // unless it overlaps itself.  Both insertions of the literals before a
  // copy are always computed; those not due go to the extra entry.
  inline bool group(std::uint32_t ctrl, const std::uint8_t*& ipr,
                    std::uint8_t*& opr, std::uint8_t* dst) {
    const std::uint8_t* ip = ipr;
    std::uint8_t* op = opr;
    typename E::entry* const t = table;
    const std::uint8_t* in = dst + ins;
    const std::uint32_t bits = ctrl | 0x10000u;
    std::uint32_t i = 0;
    for (;;) {
      const std::uint32_t lits =
          static_cast<std::uint32_t>(std::countr_zero(bits >> i));
      std::memcpy(op, ip, 16);
      op += lits;
      ip += lits;
      i += lits;
      if (i >= GROUP_ITEMS) break;
      const std::uint32_t a = ip[0];
      const std::uint32_t index = ((a & 0xF0) << 4) | ip[1];
      const std::uint32_t n = (a & 0x0F) + MIN_MATCH;
      ip += 2;
      const auto run = static_cast<std::uint32_t>(op - in);
      if (run > 2) [[unlikely]] {
        const auto q = static_cast<std::uint32_t>(op - dst);
        insert_run<E>(t, dst, q - run, q - 2, i - q);
      }
      // Entries name bytes already written, or the start text.
      const std::uint8_t* const from = E::bytes(t[index], dst);
      const std::uintptr_t dist = reinterpret_cast<std::uintptr_t>(op) -
                                  reinterpret_cast<std::uintptr_t>(from);
      if (dist >= 16) [[likely]] {
        std::memcpy(op, from, 16);
        std::memcpy(op + 16, from + 16, 16);
      } else {
        copy_item_wild(op, from, static_cast<std::uint32_t>(dist), n);
      }
      // x of q - 2 is l2 << 8 ^ l1 << 4 ^ b0, of q - 1 l1 << 8 ^ b0 << 4 ^ b1.
      const std::uint32_t u = (std::uint32_t{op[-1]} << 4) ^ from[0];
      const std::uint32_t x2 = (std::uint32_t{op[-2]} << 8) ^ u;
      const std::uint32_t x1 = (u << 4) ^ from[1];
      std::size_t k2 = (((40543u * x2) >> 1) & 0xFF8u) | ((i - 2) & 7);
      std::size_t k1 = (((40543u * x1) >> 1) & 0xFF8u) | ((i - 1) & 7);
      drop_not_due(run, k2, k1);
      t[k2] = E::of(dst, op - 2);
      t[k1] = E::of(dst, op - 1);
      t[(index & ~7u) | (i & 7)] = E::of(dst, op);
      op += n;
      in = op;
      if (++i >= GROUP_ITEMS) break;
    }
    ins = static_cast<std::uint32_t>(in - dst);
    ipr = ip;
    opr = op;
    return true;
  }

  // A copy item, item i of its group, starts at q: the literals before
  // q - 2 go in (the literal at j is item i - (q - j)).
  inline void before_copy(std::uint8_t* dst, std::uint8_t* q,
                          std::uint32_t i) {
    const std::uint32_t end = static_cast<std::uint32_t>(q - dst);
    const std::uint32_t d = i - end;
    for (std::uint32_t pos = ins; pos + 2 < end; ++pos)
      table[lz3_partition(dst + pos) + ((pos + d) & 7)] = E::of(dst, dst + pos);
  }
  // A copy item of n bytes, item i of its group, with the given index, read
  // from `from`, was written at q: the last two literals before it go in
  // (their hashes cover the copy's first two bytes), then q goes into the
  // item's partition.
  inline void after_copy(std::uint8_t* dst, std::uint8_t* q,
                         std::uint32_t index, const std::uint8_t* from,
                         std::uint32_t n, std::uint32_t i) {
    const std::uint32_t pos = static_cast<std::uint32_t>(q - dst);
    const std::uint32_t b0 = from[0], b1 = from[1];
    const std::uint32_t run = pos - ins;
    if (run >= 2)
      table[part_of(q[-2], q[-1], b0) + ((i - 2) & 7)] = E::of(dst, q - 2);
    if (run >= 1)
      table[part_of(q[-1], b0, b1) + ((i - 1) & 7)] = E::of(dst, q - 1);
    table[(index & ~7u) + (i & 7)] = E::of(dst, q);
    ins = pos + n;
  }
};

// Expands a compressed stream (after the header), or only its next group
// when `one`.  false when refused.
template <class Dec>
bool decode_groups(Dec& dec, dec_io& io, bool one = false) {
  const std::uint8_t* ip = io.ip;
  const std::uint8_t* const iend = io.iend;
  std::uint8_t* const dst = io.dst;
  std::uint8_t* op = io.op;
  std::uint8_t* const oend = io.oend;

  for (bool first = true; ip < iend && (first || !one); first = false) {
    // A control word must be whole and have an item after it.
    if (iend - ip < 3) return false;
    const std::uint32_t ctrl = ip[0] | (std::uint32_t{ip[1]} << 8);
    ip += 2;

    // The LZ3_3 group reads the two bytes before a copy and takes the start
    // text as at least 16 bytes behind.
    if (iend - ip >= FAST_IN && oend - op >= FAST_OUT && op - dst >= 16) {
      if (!dec.group(ctrl, ip, op, dst)) return false;
      continue;
    }

    // Near either end: every item checked.
    for (std::uint32_t i = 0; i < GROUP_ITEMS && ip < iend; ++i) {
      if (((ctrl >> i) & 1) == 0) {
        if (op == oend) return false;
        *op++ = *ip++;
        continue;
      }
      if (iend - ip < 2) return false;
      const std::uint32_t a = ip[0];
      const std::uint32_t v = ((a & 0xF0) << 4) | ip[1];
      const std::uint32_t n = (a & 0x0F) + MIN_MATCH;
      ip += 2;
      if (static_cast<std::uint32_t>(oend - op) < n) return false;
      dec.before_copy(dst, op, i);
      std::uint32_t dist;
      const std::uint8_t* from = dec.source(v, dst, op, dist);
      if (from == nullptr) return false;
      for (std::uint32_t k = 0; k < n; ++k) op[k] = from[k];
      dec.after_copy(dst, op, v, from, n, i);
      op += n;
    }
  }
  io.op = op;
  io.ip = ip;
  return true;
}

// ---------------------------------------------------------------------------
// LZ3_3 decoder, AVX-512 form
//
// The portable decoder spends much of its time on branches that follow the
// data: the end of every group, and the literal runs before copies, whose
// insertions it hashes byte by byte.  This form works on batches of up to 32
// groups in two passes.  The first parses the groups in vector registers, 16
// items at a time, into lists: per item (its first stream byte, its table
// key as a literal, and as a copy its own key and the masks and bytes of the
// keys of the two items before it) and per copy (its item, index, output
// offset and end).  The second runs the copies in order, each after the
// literals before it, as the portable decoder does but with no group ends;
// the keys of a run's literals come from the lists, the first two with no
// branch.  The table holds output offsets rather than addresses: half the
// size, so that it shares the first-level cache with the lists.

#if defined(QVS_LZ_WIDE)
// GCC 12's AVX-512 headers pass "undefined" vectors as the unused operand of
// their masked builtins, which its flow analysis then reports as read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define QVS_WIDE_TARGET  \
  __attribute__((target( \
      "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// Stream offsets of the eight items of a control byte: item k starts at
// k + (copies before it), each copy taking two bytes.
struct item_offsets {
  std::uint64_t v[256];
  constexpr item_offsets() : v{} {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint64_t w = 0;
      for (std::uint32_t k = 0; k < 8; ++k) {
        const std::uint32_t off =
            k + static_cast<std::uint32_t>(std::popcount(b & ((1u << k) - 1)));
        w |= std::uint64_t{off} << (8 * k);
      }
      v[b] = w;
    }
  }
};
constexpr item_offsets lz3_item_offsets;

constexpr std::uint32_t BATCH_GROUPS = 32;
constexpr std::uint32_t BATCH_ITEMS = BATCH_GROUPS * GROUP_ITEMS;
// A group reads 64 stream bytes from its first item.
constexpr std::ptrdiff_t WIDE_IN = 2 + 64;

// A batch parsed ahead of its copies.  Per item of the batch (a literal's
// copy fields are not used): ck to ls.  Per copy, in order: the rest.
struct lz3_batch {
  alignas(64) std::uint16_t ck[BATCH_ITEMS + 32];    // its own table key
  alignas(64) std::uint16_t a1[BATCH_ITEMS + 32];    // key masks of the two
  alignas(64) std::uint16_t a2[BATCH_ITEMS + 32];    // items before a copy,
  alignas(64) std::uint16_t x1[BATCH_ITEMS + 32];    // and their bytes as
  alignas(64) std::uint16_t x2[BATCH_ITEMS + 32];    // far as they are known
  alignas(64) std::uint8_t bytes[BATCH_ITEMS + 64];  // first stream byte
  alignas(64) std::uint16_t klit[BATCH_ITEMS + 32];  // table key as a literal
  alignas(64) std::uint16_t item[BATCH_ITEMS + 32];  // the copies' items,
  alignas(64) std::uint16_t idx[BATCH_ITEMS + 32];   // table indexes,
  alignas(64) std::uint32_t op[BATCH_ITEMS + 32];    // output offsets
  alignas(64) std::uint32_t end[BATCH_ITEMS + 32];   // and ends
};

// The parse's position.
struct batch_pos {
  const std::uint8_t* ip;  // next control word
  std::uint32_t out;       // its output offset
  std::uint32_t carry;     // literals since the last copy, at most 3
  std::uint32_t ni, nc;    // items and copies in the batch so far
  __m128i prev;            // the first stream bytes of the group before
};

// Parses one group whose 64 stream bytes after the control word may be read.
QVS_WIDE_TARGET inline void parse_group(lz3_batch& b, batch_pos& p) {
  const std::uint8_t* const ip = p.ip;
  const std::uint32_t ctrl = ip[0] | (std::uint32_t{ip[1]} << 8);
  const std::uint8_t* const items = ip + 2;
  const __mmask16 cm = static_cast<__mmask16>(ctrl);
  const std::uint32_t lo_copies =
      static_cast<std::uint32_t>(std::popcount(ctrl & 0xFFu));
  // The stream offset of every item, and of the byte after it.
  const std::uint64_t lo = lz3_item_offsets.v[ctrl & 0xFF];
  const std::uint64_t hi =
      lz3_item_offsets.v[ctrl >> 8] + 0x0101010101010101ull * (8 + lo_copies);
  const __m128i so =
      _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  const __m128i so1 = _mm_add_epi8(so, _mm_set1_epi8(1));
  const __m512i win = _mm512_loadu_si512(items);
  const __m256i pairs =
      _mm256_set_m128i(_mm_unpackhi_epi8(so, so1), _mm_unpacklo_epi8(so, so1));
  // Each item's two bytes in a 16-bit lane: a copy's length and index.
  const __m256i w = _mm512_castsi512_si256(
      _mm512_permutexvar_epi8(_mm512_zextsi256_si512(pairs), win));
  const __m256i n =
      _mm256_add_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0xF)),
                       _mm256_set1_epi16(MIN_MATCH));
  const __m256i index = _mm256_or_si256(
      _mm256_slli_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0xF0)), 4),
      _mm256_srli_epi16(w, 8));
  // Output offsets within the group: the sums of the lengths before.
  const __m256i len = _mm256_mask_blend_epi16(cm, _mm256_set1_epi16(1), n);
  __m256i ends = len;
  ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 2));
  ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 4));
  ends = _mm256_add_epi16(ends, _mm256_slli_si256(ends, 8));
  ends = _mm256_mask_add_epi16(
      ends, 0xFF00, ends, _mm256_permutexvar_epi16(_mm256_set1_epi16(7), ends));
  const __m256i starts = _mm256_sub_epi16(ends, len);
  const __m256i lane =
      _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i ck =
      _mm256_or_si256(_mm256_and_si256(index, _mm256_set1_epi16(0xFF8)),
                      _mm256_and_si256(lane, _mm256_set1_epi16(7)));
  const __m128i bytes = _mm512_castsi512_si128(
      _mm512_permutexvar_epi8(_mm512_zextsi128_si512(so), win));
  // The bytes of the two items before each: in x of q - 2 (l2 << 8 ^ l1 << 4
  // ^ b0) and of q - 1 (l1 << 8 ^ b0 << 4 ^ b1), all but the copy's bytes.
  const __m256i l1 = _mm256_cvtepu8_epi16(_mm_alignr_epi8(bytes, p.prev, 15));
  const __m256i l2 = _mm256_cvtepu8_epi16(_mm_alignr_epi8(bytes, p.prev, 14));
  const __m256i x1 = _mm256_slli_epi16(l1, 8);
  const __m256i x2 =
      _mm256_xor_si256(_mm256_slli_epi16(l2, 8), _mm256_slli_epi16(l1, 4));
  // A copy inserts the item before it if that is a literal, and the one
  // before that if both are: their key masks (cycle slots i - 1, i - 2),
  // else the extra entry's.
  const std::uint32_t lits3 =
      ((~ctrl & 0xFFFFu) << 3) | ((7u << (3 - p.carry)) & 7u);
  const std::uint32_t due1 = (lits3 >> 2) & ctrl;
  const std::uint32_t due2 = due1 & (lits3 >> 1);
  const __m256i extra = _mm256_set1_epi16(static_cast<short>(TABLE_SLOTS));
  const __m256i a1 = _mm256_mask_blend_epi16(
      static_cast<__mmask16>(due1), extra,
      _mm256_setr_epi16(0xFFF, 0xFF8, 0xFF9, 0xFFA, 0xFFB, 0xFFC, 0xFFD, 0xFFE,
                        0xFFF, 0xFF8, 0xFF9, 0xFFA, 0xFFB, 0xFFC, 0xFFD,
                        0xFFE));
  const __m256i a2 = _mm256_mask_blend_epi16(
      static_cast<__mmask16>(due2), extra,
      _mm256_setr_epi16(0xFFE, 0xFFF, 0xFF8, 0xFF9, 0xFFA, 0xFFB, 0xFFC, 0xFFD,
                        0xFFE, 0xFFF, 0xFF8, 0xFF9, 0xFFA, 0xFFB, 0xFFC,
                        0xFFD));

  const std::uint32_t k0 = p.ni;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.ck + k0), ck);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.a1 + k0), a1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.a2 + k0), a2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.x1 + k0), x1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.x2 + k0), x2);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b.bytes + k0), bytes);
  const std::uint32_t c0 = p.nc;
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(b.item + c0),
      _mm256_maskz_compress_epi16(
          cm,
          _mm256_add_epi16(lane, _mm256_set1_epi16(static_cast<short>(k0)))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.idx + c0),
                      _mm256_maskz_compress_epi16(cm, index));
  const __m512i out = _mm512_set1_epi32(static_cast<int>(p.out));
  _mm512_storeu_si512(
      b.op + c0, _mm512_maskz_compress_epi32(
                     cm, _mm512_add_epi32(_mm512_cvtepu16_epi32(starts), out)));
  _mm512_storeu_si512(
      b.end + c0, _mm512_maskz_compress_epi32(
                      cm, _mm512_add_epi32(_mm512_cvtepu16_epi32(ends), out)));

  const std::uint32_t copies = static_cast<std::uint32_t>(std::popcount(ctrl));
  p.prev = bytes;
  p.ip = items + GROUP_ITEMS + copies;
  p.out += static_cast<std::uint32_t>(_mm256_extract_epi16(ends, 15));
  p.ni += GROUP_ITEMS;
  p.nc += copies;
  if (copies != 0) {
    const auto trail =
        static_cast<std::uint32_t>(std::countl_zero((ctrl << 16) | 0x8000u));
    p.carry = trail < 3 ? trail : 3;
  } else {
    p.carry = 3;
  }
}

// 32 bytes in 16-bit lanes.
QVS_WIDE_TARGET inline __m512i widen_bytes(const std::uint8_t* p) {
  return _mm512_cvtepu8_epi16(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Every item's table key as a literal, over its byte and those of the two
// items after it: right for every literal with two literals after it in its
// run, the only ones that take their key from here.
QVS_WIDE_TARGET inline void key_literals(lz3_batch& b, std::uint32_t ni) {
  // The items after the last are read, not used.
  _mm512_storeu_si512(b.bytes + ni, _mm512_setzero_si512());
  const __m512i slot =
      _mm512_set_epi16(7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5,
                       4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0);
  for (std::uint32_t k = 0; k < ni; k += 32) {
    const __m512i x = _mm512_xor_si512(
        _mm512_xor_si512(_mm512_slli_epi16(widen_bytes(b.bytes + k), 8),
                         _mm512_slli_epi16(widen_bytes(b.bytes + k + 1), 4)),
        widen_bytes(b.bytes + k + 2));
    const __m512i part = _mm512_and_si512(
        _mm512_srli_epi16(
            _mm512_mullo_epi16(x, _mm512_set1_epi16(static_cast<short>(40543))),
            1),
        _mm512_set1_epi16(0xFF8));
    _mm512_storeu_si512(b.klit + k, _mm512_or_si512(part, slot));
  }
}

// Inserts the cnt literals at output offsets p... whose keys are at k, in
// order, eight at a time (lanes past cnt go to the extra entry).
QVS_WIDE_TARGET inline void insert_keyed(std::uint32_t* t,
                                         const std::uint16_t* k,
                                         std::uint32_t cnt, std::uint32_t p) {
  const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i extra = _mm_set1_epi16(static_cast<short>(TABLE_SLOTS));
  for (std::uint32_t m = 0; m < cnt; m += 8, p += 8) {
    const __m128i keys =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + m));
    const __mmask8 live =
        _mm_cmplt_epu16_mask(lane, _mm_set1_epi16(static_cast<short>(cnt - m)));
    const __m128i key = _mm_mask_blend_epi16(live, extra, keys);
    t[_mm_extract_epi16(key, 0)] = p;
    t[_mm_extract_epi16(key, 1)] = p + 1;
    t[_mm_extract_epi16(key, 2)] = p + 2;
    t[_mm_extract_epi16(key, 3)] = p + 3;
    t[_mm_extract_epi16(key, 4)] = p + 4;
    t[_mm_extract_epi16(key, 5)] = p + 5;
    t[_mm_extract_epi16(key, 6)] = p + 6;
    t[_mm_extract_epi16(key, 7)] = p + 7;
  }
}

// The keys of the first two literals of the run before a copy: ka is due
// when the run has at least three, kb when it has four; those not due become
// the extra entry.  Conditional moves: the run's length follows no pattern.
inline void drop_beyond_run(std::uint32_t run, std::size_t& ka,
                            std::size_t& kb) {
  const std::size_t extra = TABLE_SLOTS;
  asm("cmpl $3, %[run]\n\tcmovb %[x], %[ka]\n\t"
      "cmpl $4, %[run]\n\tcmovb %[x], %[kb]"
      : [ka] "+r"(ka), [kb] "+r"(kb)
      : [run] "r"(run), [x] "r"(extra)
      : "cc");
}

// Runs the copies of a parsed batch in order, each with the literals before
// it, then the literals after the last; the batch starts at output offset
// out and holds ni items, nc of them copies.
QVS_WIDE_TARGET inline void run_batch(const lz3_batch& b, std::uint32_t ni,
                                      std::uint32_t nc, std::uint32_t out,
                                      lz3_dec<lz3_offsets>& dec,
                                      std::uint8_t* dst) {
  std::uint32_t* const t = dec.table;
  // The literals before the first copy that came in the batch before.
  if (nc != 0 && dec.ins < out) {
    const std::uint32_t q = b.op[0];
    std::memcpy(dst + out, b.bytes, 16);
    insert_run<lz3_offsets>(t, dst, dec.ins, out < q - 2 ? out : q - 2,
                            (b.ck[b.item[0]] & 7) - q);
  }
  std::uint32_t ld = out;  // where the literals before the next copy go
  std::uint32_t ls = 0;    // and the first of their items
  for (std::uint32_t c = 0; c < nc; ++c) {
    const std::uint32_t k = b.item[c];
    const std::uint32_t q = b.op[c];
    std::uint8_t* const op = dst + q;
    std::memcpy(dst + ld, b.bytes + ls, 16);
    // The literals of the run but its last two go in before the copy reads
    // the table: the first two with no branch (those a run of four or fewer
    // lacks go to the extra entry), the rest of a run of five or more on a
    // branch taken for one copy in sixteen.
    const std::uint32_t run = q - ld;
    std::size_t ka = b.klit[ls], kb = b.klit[ls + 1];
    drop_beyond_run(run, ka, kb);
    t[ka] = ld;
    t[kb] = ld + 1;
    if (run > 4) [[unlikely]] {
      for (std::uint32_t j = 16; j < run; j += 16)
        std::memcpy(dst + ld + j, b.bytes + ls + j, 16);
      insert_keyed(t, b.klit + ls + 2, run - 4, ld + 2);
    }
    // Entries name bytes already written, or the start text.
    const std::uint32_t e = t[b.idx[c]];
    const std::uint8_t* const from = lz3_offsets::bytes(e, dst);
    const std::uint32_t qe = b.end[c];
    const std::uintptr_t dist = reinterpret_cast<std::uintptr_t>(op) -
                                reinterpret_cast<std::uintptr_t>(from);
    if (dist >= 16) [[likely]] {
      std::memcpy(op, from, 16);
      std::memcpy(op + 16, from + 16, MAX_MATCH - 16);
    } else {
      copy_item_wild(op, from, static_cast<std::uint32_t>(dist), qe - q);
    }
    const std::uint32_t b0 = from[0];
    const std::uint32_t x2 = b.x2[k] ^ b0;
    const std::uint32_t x1 = b.x1[k] ^ (b0 << 4) ^ from[1];
    // The masks keep the partition bits and put the cycle slot, or give the
    // extra entry.
    const std::size_t k2 = (((40543u * x2) >> 1) | 0x1007u) & b.a2[k];
    const std::size_t k1 = (((40543u * x1) >> 1) | 0x1007u) & b.a1[k];
    t[k2] = q - 2;
    t[k1] = q - 1;
    t[b.ck[k]] = q;
    ld = qe;
    ls = k + 1;
  }
  for (std::uint32_t j = 0; ls + j < ni; j += 16)
    std::memcpy(dst + ld + j, b.bytes + ls + j, 16);
  if (nc != 0) dec.ins = ld;
}

// Expands a compressed stream (after the header), batches while the stream
// and the output have room for them, single groups near the ends.
QVS_WIDE_TARGET __attribute__((flatten)) bool lz3_decode_wide(
    lz3_dec<lz3_offsets>& dec, dec_io& io) {
  std::uint8_t* const dst = io.dst;
  lz3_batch b;
  for (;;) {
    const auto out = static_cast<std::uint32_t>(io.op - dst);
    const std::ptrdiff_t in_left = io.iend - io.ip;
    const std::ptrdiff_t room = io.oend - io.op;
    if (in_left >= WIDE_IN && room >= FAST_OUT && out >= 16) {
      // Groups that fit whatever their items: each takes at most 34 stream
      // bytes and 288 output bytes.
      const auto by_in = static_cast<std::uint32_t>(
          (in_left - WIDE_IN) / (2 + 2 * GROUP_ITEMS) + 1);
      const auto by_out = static_cast<std::uint32_t>(
          (room - FAST_OUT) / (GROUP_ITEMS * MAX_MATCH) + 1);
      std::uint32_t groups = by_in < by_out ? by_in : by_out;
      groups = groups < BATCH_GROUPS ? groups : BATCH_GROUPS;
      const std::uint32_t since = out - dec.ins;
      // The stream bytes before the control word are the last two items'
      // where those are literals, the only case in which they are used.
      const __m128i prev = _mm_insert_epi8(
          _mm_insert_epi8(_mm_setzero_si128(), io.ip[-1], 15), io.ip[-2], 14);
      batch_pos p{io.ip, out, since < 3 ? since : 3, 0, 0, prev};
      for (std::uint32_t g = 0; g < groups; ++g) parse_group(b, p);
      key_literals(b, p.ni);
      run_batch(b, p.ni, p.nc, out, dec, dst);
      io.ip = p.ip;
      io.op = dst + p.out;
      continue;
    }
    if (io.ip >= io.iend) return true;
    if (!decode_groups(dec, io, true)) return false;
  }
}
#pragma GCC diagnostic pop
#endif

// Common decompression frame: header, copied form, then the codec's groups.
template <class Dec>
int decompress(Dec& dec, const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out,
               const char* name) {
  if (src_len < 4) {
    KDLOG(10, 20, "%s stream of %u bytes has no header", name, src_len);
    return COMPRESS_ERROR;
  }
  if (src[0] == FLAG_COPY) {
    const std::uint32_t n = src_len - 4;
    if (n > dst_size) {
      KDLOG(10, 21, "%s stream expands to %u bytes, more than %u", name, n,
            dst_size);
      return COMPRESS_ERROR;
    }
    if (n > 0) std::memcpy(dst, src + 4, n);
    out->dst_len = n;
    return COMPRESS_ACTION_DECOMPRESS;
  }
  dec_io io{src + 4, src + src_len, dst, dst, dst + dst_size};
  bool taken;
#if defined(QVS_LZ_WIDE)
  if constexpr (std::is_same_v<Dec, lz3_dec<lz3_offsets>>)
    taken = lz3_decode_wide(dec, io);
  else
#endif
    taken = decode_groups(dec, io);
  if (!taken) {
    KDLOG(10, 22, "Malformed %s stream of %u bytes refused", name, src_len);
    return COMPRESS_ERROR;
  }
  out->dst_len = static_cast<std::uint32_t>(io.op - dst);
  return COMPRESS_ACTION_DECOMPRESS;
}

// Checks common to both entry points; false when the call is refused.
bool check_call(std::uint16_t action, void* wrk_mem, const void* src,
                std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                compress_out* out, bool needs_wrk, const char* name) {
  if (out == nullptr) return false;
  out->dst_len = 0;
  if (action == COMPRESS_ACTION_IDENTITY) return true;
  if ((src == nullptr && src_len > 0) || (dst == nullptr && dst_size > 0)) {
    KDLOG(10, 10, "%s called without buffers", name);
    return false;
  }
  if (action == COMPRESS_ACTION_COMPRESS) {
    if (wrk_mem == nullptr || dst == nullptr) {
      KDLOG(10, 11, "%s called without working memory", name);
      return false;
    }
    if (src_len > COMPRESS_MAX_BLOCK ||
        dst_size < src_len + COMPRESS_OVERRUN) {
      KDLOG(10, 12, "%s: block of %u bytes does not fit %u bytes", name,
            src_len, dst_size);
      return false;
    }
    return true;
  }
  if (action == COMPRESS_ACTION_DECOMPRESS) {
    if (needs_wrk && wrk_mem == nullptr) {
      KDLOG(10, 11, "%s called without working memory", name);
      return false;
    }
    return true;
  }
  KDLOG(10, 13, "%s: unknown action %u", name, unsigned{action});
  return false;
}

}  // namespace

int lz1_compress(std::uint16_t action, void* wrk_mem, const void* src,
                 std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                 compress_out* out) {
  if (!check_call(action, wrk_mem, src, src_len, dst, dst_size, out, false,
                  "LZ1"))
    return COMPRESS_ERROR;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  switch (action) {
    case COMPRESS_ACTION_IDENTITY:
      out->identity = &lz1_identity;
      return action;
    case COMPRESS_ACTION_COMPRESS: {
      std::uint32_t n;
      if (src_len > 65536) n = lz1_encode<std::uint32_t>(wrk_mem, s, src_len, d);
#if defined(QVS_LZ_X86)
      else if (lz_avx2()) n = lz1_encode16_avx2(wrk_mem, s, src_len, d);
#endif
      else n = lz1_encode<std::uint16_t>(wrk_mem, s, src_len, d);
      out->dst_len = n != 0 ? n : store_copied(s, src_len, d);
      return action;
    }
    default: {
      lz1_dec dec;
      return decompress(dec, s, src_len, d, dst_size, out, "LZ1");
    }
  }
}

int lz3_3_compress(std::uint16_t action, void* wrk_mem, const void* src,
                   std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                   compress_out* out) {
  if (!check_call(action, wrk_mem, src, src_len, dst, dst_size, out, true,
                  "LZ3_3"))
    return COMPRESS_ERROR;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  switch (action) {
    case COMPRESS_ACTION_IDENTITY:
      out->identity = &lz3_identity;
      return action;
    case COMPRESS_ACTION_COMPRESS: {
      std::uint32_t n = lz3_encode_best(wrk_mem, s, src_len, d);
      out->dst_len = n != 0 ? n : store_copied(s, src_len, d);
      return action;
    }
    default: {
      // The table lives on the stack: with addresses, it is twice the size
      // of the positions the working memory has room for.
#if defined(QVS_LZ_WIDE)
      if (lz_avx512()) {
        alignas(64) std::uint32_t tab[TABLE_SLOTS + 1];
        lz3_dec<lz3_offsets>::reset(tab);
        lz3_dec<lz3_offsets> dec{tab};
        return decompress(dec, s, src_len, d, dst_size, out, "LZ3_3");
      }
#endif
      alignas(64) const std::uint8_t* tab[TABLE_SLOTS + 1];
      lz3_dec<lz3_addresses>::reset(tab);
      lz3_dec<lz3_addresses> dec{tab};
      return decompress(dec, s, src_len, d, dst_size, out, "LZ3_3");
    }
  }
}

}  // namespace qvs

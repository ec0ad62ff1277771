// The LZ1 and LZ3_3 compressors: one frame for both, each codec's item
// search, and their forms compiled for AVX2.

#include <bit>
#include <cstddef>
#include <cstring>

#include "codec/lz_internal.h"

namespace qvs::lz_internal {

namespace {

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
    n2 =
        static_cast<std::uint32_t>(std::countl_zero((x2 << 16) | 0x8000u)) >> 3;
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
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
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
      const __m256i a =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i b =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      const __m256i c =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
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
// items (at least 288 source bytes remain) and returns their control word.
// Returns the stream length, or 0 when the block is to be copied instead.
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
      if constexpr (Wide)
        hashes.fill_avx2(src, pos, stop);
      else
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
        if (n == 8) [[unlikely]]
          n = 8 + match_len10(s + cand + 8, s + pos + 8);
        op[0] =
            static_cast<std::uint8_t>(((dist >> 4) & 0xF0) | (n - MIN_MATCH));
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
  lz1_coder<Pos, Wide> coder{src,
                             table_of<Pos>(wrk_mem),
                             len >= MAX_MATCH ? len - MAX_MATCH + 1 : 0,
                             {}};
  std::memset(coder.table, 0, TABLE_SLOTS * sizeof(Pos));
  return compress_frame(coder, src, len, dst);
}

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
    const __m256i g0 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pre));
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
    const __m256i sc0 = _mm256_or_si256(_mm256_slli_epi64(n0, 3),
                                        _mm256_setr_epi64x(7, 6, 5, 4));
    const __m256i sc1 = _mm256_or_si256(_mm256_slli_epi64(n1, 3),
                                        _mm256_setr_epi64x(3, 2, 1, 0));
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
      op[0] =
          static_cast<std::uint8_t>(((index >> 4) & 0xF0) | (best - MIN_MATCH));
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
    if (pending == 2)
      insert(part2, pos - 2);
    else
      ++pending;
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
  lz3_coder<Search> coder{src,
                          table_of<std::uint32_t>(wrk_mem),
                          pre,
                          len >= MAX_MATCH ? len - MAX_MATCH + 1 : 0,
                          {}};
  if (len >= MAX_MATCH) {  // shorter blocks are not searched
    std::memset(coder.table, 0, TABLE_SLOTS * sizeof(std::uint32_t));
    const std::uint64_t text = load64(lz3_start_text);
    for (std::uint32_t i = 0; i < TABLE_SLOTS; ++i) pre[i] = text;
  }
  return compress_frame(coder, src, len, dst);
}

}  // namespace

std::uint32_t lz1_encode16(void* wrk_mem, const std::uint8_t* src,
                           std::uint32_t len, std::uint8_t* dst) {
  return lz1_encode<std::uint16_t>(wrk_mem, src, len, dst);
}

std::uint32_t lz1_encode32(void* wrk_mem, const std::uint8_t* src,
                           std::uint32_t len, std::uint8_t* dst) {
  return lz1_encode<std::uint32_t>(wrk_mem, src, len, dst);
}

std::uint32_t lz3_encode_portable(void* wrk_mem, const std::uint8_t* src,
                                  std::uint32_t len, std::uint8_t* dst) {
  return lz3_encode<lz3_search_portable>(wrk_mem, src, len, dst);
}

#if defined(QVS_LZ_X86)
// The LZ1 compressor of blocks up to 64 KiB compiled again for AVX2: the
// hashes of the positions ahead are computed 32 at a time.
__attribute__((target("avx2,bmi,bmi2"), flatten)) std::uint32_t
lz1_encode16_avx2(void* wrk_mem, const std::uint8_t* src, std::uint32_t len,
                  std::uint8_t* dst) {
  return lz1_encode<std::uint16_t, true>(wrk_mem, src, len, dst);
}

// The whole compressor is compiled again for AVX2 (flatten inlines the frame
// and the search into it), and chosen at run time.
__attribute__((target("avx2"), flatten)) std::uint32_t lz3_encode_avx2(
    void* wrk_mem, const std::uint8_t* src, std::uint32_t len,
    std::uint8_t* dst) {
  return lz3_encode<lz3_search_avx2>(wrk_mem, src, len, dst);
}
#endif

}  // namespace qvs::lz_internal

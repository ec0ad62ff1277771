#pragma once
// The LZ1 and LZ3_3 decoders' pieces, shared by the portable decoders
// (lz_decode.cc) and the AVX-512 LZ3_3 decoder (lz_decode_avx512.cc), which
// decodes the groups near the ends of a stream as the portable one does.

#include <bit>
#include <cstddef>
#include <cstring>

#include "codec/lz_internal.h"

namespace qvs::lz_internal {

// Decoder state of the stream in hand.
struct dec_io {
  const std::uint8_t* ip;
  const std::uint8_t* iend;
  std::uint8_t* dst;
  std::uint8_t* op;
  std::uint8_t* oend;
};

// Common decompression frame (lz_decode.cc): header, copied form, then the
// codec's groups, which decode(dec, io) expands (false when refused).  The
// groups come through a pointer, once a block, so that the frame's logging
// stays out of the decoders' loops.
int decompress(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out,
               const char* name, bool (*decode)(void* dec, dec_io& io),
               void* dec);

// Internal linkage on purpose: each decoder's file compiles its own copy,
// which GCC then inlines into its one caller as it did when the decoders
// shared a file (it does not inline a template of external linkage that is
// called once).
namespace {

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
    const __m128i dead =
        _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<short>(live - 1)));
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
  inline void before_copy(std::uint8_t* dst, std::uint8_t* q, std::uint32_t i) {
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

}  // namespace
}  // namespace qvs::lz_internal

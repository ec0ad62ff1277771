// The LZ3_3 decoder, AVX-512 form (64-bit x86 builds only).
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

#include <bit>
#include <cstring>

#include "codec/lz_decode.h"

#if defined(QVS_LZ_WIDE)

namespace qvs::lz_internal {

namespace {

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
//
// Starts on a cache line: its loops then sit in the instruction cache and
// the decoded-instruction cache as they did when the function happened to
// fall on one.  The same code 16 bytes further on ran 2 to 4% slower.
QVS_WIDE_TARGET __attribute__((flatten, aligned(64))) bool lz3_decode_wide(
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

bool wide_groups(void* dec, dec_io& io) {
  return lz3_decode_wide(*static_cast<lz3_dec<lz3_offsets>*>(dec), io);
}

}  // namespace

int lz3_decode_avx512(const std::uint8_t* src, std::uint32_t src_len,
                      std::uint8_t* dst, std::uint32_t dst_size,
                      compress_out* out) {
  // The table lives on the stack, as output offsets.
  alignas(64) std::uint32_t tab[TABLE_SLOTS + 1];
  lz3_dec<lz3_offsets>::reset(tab);
  lz3_dec<lz3_offsets> dec{tab};
  return decompress(src, src_len, dst, dst_size, out, "LZ3_3", &wide_groups,
                    &dec);
}

}  // namespace qvs::lz_internal

#pragma GCC diagnostic pop
#endif  // QVS_LZ_WIDE

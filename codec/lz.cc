#include "codec/lz.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "lib/log.h"

namespace qvs {

constexpr int log_module = 5200;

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

// Index of the first differing byte of two 8-byte loads (x = a ^ b != 0).
inline std::uint32_t first_diff(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
  else
    return static_cast<std::uint32_t>(std::countl_zero(x)) >> 3;
}

// Length of the common prefix of a and b, at most 18.  Both must be readable
// for 18 bytes.  Word-wise, so the result is what a byte loop would give.
inline std::uint32_t match_len(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x = load64(a) ^ load64(b);
  if (x != 0) return first_diff(x);
  x = load64(a + 8) ^ load64(b + 8);
  if (x != 0) return 8 + first_diff(x);
  if (a[16] != b[16]) return 16;
  return a[17] == b[17] ? 18 : 17;
}

// x = b0 << 8 ^ b1 << 4 ^ b2, h = (40543 * x) >> 4.
inline std::uint32_t hash3(const std::uint8_t* p) {
  std::uint32_t x = (std::uint32_t{p[0]} << 8) ^ (std::uint32_t{p[1]} << 4) ^
                    std::uint32_t{p[2]};
  return (40543u * x) >> 4;
}
inline std::uint32_t lz1_slot(const std::uint8_t* p) {
  return hash3(p) & 0xFFFu;
}
inline std::uint32_t lz3_partition(const std::uint8_t* p) {
  return (hash3(p) & 0x1FFu) << 3;
}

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
// whether the item was a copy.  Returns the stream length, or 0 when the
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
      ctrl = 0;
      for (std::uint32_t i = 0; i < GROUP_ITEMS; ++i)
        ctrl |= static_cast<std::uint32_t>(codec.item(p, op)) << i;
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

template <class Pos>
struct lz1_coder {
  const std::uint8_t* src;
  Pos* table;

  inline bool item(const std::uint8_t*& p, std::uint8_t*& op) {
    const std::uint32_t pos = static_cast<std::uint32_t>(p - src);
    const std::uint32_t slot = lz1_slot(p);
    const std::uint32_t cand = table[slot];
    table[slot] = static_cast<Pos>(pos);
    const std::uint32_t dist = pos - cand;
    if (dist - 1 < MAX_DISTANCE &&
        ((load32(src + cand) ^ load32(p)) & FIRST3_MASK) == 0) {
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

template <class Pos>
std::uint32_t lz1_encode(void* wrk_mem, const std::uint8_t* src,
                         std::uint32_t len, std::uint8_t* dst) {
  lz1_coder<Pos> coder{src, table_of<Pos>(wrk_mem)};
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

struct lz3_coder {
  const std::uint8_t* src;
  std::uint32_t* table;
  std::uint32_t cycle = 0;    // slot the next insertion overwrites
  std::uint32_t pending = 0;  // literals not yet inserted (0..2)
  std::uint32_t part1 = 0;    // partition of the last literal position
  std::uint32_t part2 = 0;    // partition of the literal before it

  inline void insert(std::uint32_t part, std::uint32_t pos) {
    table[part + cycle] = pos + 1;
    cycle = (cycle + 1) & 7;
  }

  inline const std::uint8_t* at(std::uint32_t v) const {
    return v != 0 ? src + (v - 1) : lz3_start_text;
  }

  inline bool item(const std::uint8_t*& p, std::uint8_t*& op) {
    const std::uint32_t pos = static_cast<std::uint32_t>(p - src);
    const std::uint32_t part = lz3_partition(p);
    const std::uint32_t* e = table + part;
    const std::uint32_t head = load32(p) & FIRST3_MASK;
    std::uint32_t best = MIN_MATCH - 1, best_slot = 0;
    for (std::uint32_t s = 0; s < 8; ++s) {
      const std::uint8_t* c = at(e[s]);
      if ((load32(c) & FIRST3_MASK) != head) continue;
      const std::uint32_t n = match_len(c, p);
      if (n > best) {
        best = n;
        best_slot = s;
        if (n == MAX_MATCH) break;  // ties go to the lowest slot
      }
    }
    if (best >= MIN_MATCH) {
      const std::uint32_t index = part + best_slot;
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

std::uint32_t lz3_encode(void* wrk_mem, const std::uint8_t* src,
                         std::uint32_t len, std::uint8_t* dst) {
  lz3_coder coder{src, table_of<std::uint32_t>(wrk_mem)};
  std::memset(coder.table, 0, TABLE_SLOTS * sizeof(std::uint32_t));
  return compress_frame(coder, src, len, dst);
}

// ---------------------------------------------------------------------------
// Decoders
//
// A group needs at most 2 + 32 stream bytes and writes at most 16 * 18
// output bytes.  While the stream holds FAST_IN more bytes and the output
// FAST_OUT more room, a group runs with no bounds test but the one on the
// copy source; literals and copies then move whole words and may write up to
// 16 bytes past their end, which later items overwrite.  Elsewhere every
// item is checked.

constexpr std::ptrdiff_t FAST_IN = 2 + 32 + 16;
constexpr std::ptrdiff_t FAST_OUT = GROUP_ITEMS * MAX_MATCH + 16;

// Copies n (3..18) bytes from from = op - dist, byte by byte in effect, with
// up to 32 bytes written.
inline void copy_match_wild(std::uint8_t* op, const std::uint8_t* from,
                            std::uint32_t dist, std::uint32_t n) {
  if (dist >= 16) {
    std::memcpy(op, from, 16);
    std::memcpy(op + 16, from + 16, 16);
  } else if (dist >= 8) {
    std::memcpy(op, from, 8);
    std::memcpy(op + 8, from + 8, 8);
    std::memcpy(op + 16, from + 16, 8);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) op[i] = from[i];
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
  // The copy source for value v at output position op, or null when the
  // stream may not refer there.
  inline const std::uint8_t* source(std::uint32_t v, std::uint8_t* dst,
                                    std::uint8_t* op) const {
    if (v == 0 || v > static_cast<std::uint32_t>(op - dst)) return nullptr;
    return op - v;
  }
  inline void after_literals(std::uint8_t*, std::uint8_t*, std::uint32_t) {}
  inline void after_copy(std::uint8_t*, std::uint8_t*, std::uint32_t) {}
};

// LZ3_3's table, updated after every item exactly as the compressor does.
struct lz3_dec {
  std::uint32_t* table;
  std::uint32_t cycle = 0;
  std::uint32_t pending = 0;

  inline void insert(const std::uint8_t* dst, std::uint32_t pos) {
    table[lz3_partition(dst + pos) + cycle] = pos + 1;
    cycle = (cycle + 1) & 7;
  }
  inline const std::uint8_t* source(std::uint32_t index, std::uint8_t* dst,
                                    std::uint8_t* op) const {
    const std::uint32_t v = table[index];
    if (v == 0) return lz3_start_text;
    // Entries are positions already written; anything else is refused.
    if (v - 1 >= static_cast<std::uint32_t>(op - dst)) return nullptr;
    return dst + (v - 1);
  }
  // k literals were written ending at op.
  inline void after_literals(std::uint8_t* dst, std::uint8_t* op,
                             std::uint32_t k) {
    std::uint32_t pos = static_cast<std::uint32_t>(op - dst) - k;
    for (std::uint32_t j = 0; j < k; ++j, ++pos) {
      if (pending == 2) insert(dst, pos - 2);
      else ++pending;
    }
  }
  // A copy item with the given index was written at output position q.
  inline void after_copy(std::uint8_t* dst, std::uint8_t* q,
                         std::uint32_t index) {
    const std::uint32_t pos = static_cast<std::uint32_t>(q - dst);
    if (pending >= 1) insert(dst, pos - pending);
    if (pending == 2) insert(dst, pos - 1);
    pending = 0;
    table[(index & ~7u) + cycle] = pos + 1;
    cycle = (cycle + 1) & 7;
  }
};

// Distance of a copy source behind op, for the word-wise copy; a source
// outside the output (the start text) never overlaps it.
inline std::uint32_t distance_of(const std::uint8_t* from,
                                 const std::uint8_t* dst,
                                 const std::uint8_t* op) {
  if (from >= dst && from < op) return static_cast<std::uint32_t>(op - from);
  return MAX_MATCH + 16;
}

// Expands a compressed stream (after the header).  false when refused.
template <class Dec>
bool decode_groups(Dec& dec, dec_io& io) {
  const std::uint8_t* ip = io.ip;
  const std::uint8_t* const iend = io.iend;
  std::uint8_t* const dst = io.dst;
  std::uint8_t* op = io.op;
  std::uint8_t* const oend = io.oend;

  while (ip < iend) {
    // A control word must be whole and have an item after it.
    if (iend - ip < 3) return false;
    const std::uint32_t ctrl = ip[0] | (std::uint32_t{ip[1]} << 8);
    ip += 2;

    if (iend - ip >= FAST_IN && oend - op >= FAST_OUT) {
      // The sentinel bit ends the last run of literals after item 15.
      const std::uint32_t bits = ctrl | 0x10000u;
      std::uint32_t i = 0;
      for (;;) {
        const std::uint32_t lits =
            static_cast<std::uint32_t>(std::countr_zero(bits >> i));
        if (lits != 0) {
          std::memcpy(op, ip, 16);
          op += lits;
          ip += lits;
          dec.after_literals(dst, op, lits);
          i += lits;
          if (i >= GROUP_ITEMS) break;
        }
        const std::uint32_t a = ip[0];
        const std::uint32_t v = ((a & 0xF0) << 4) | ip[1];
        const std::uint32_t n = (a & 0x0F) + MIN_MATCH;
        ip += 2;
        const std::uint8_t* from = dec.source(v, dst, op);
        if (from == nullptr) return false;
        copy_match_wild(op, from, distance_of(from, dst, op), n);
        dec.after_copy(dst, op, v);
        op += n;
        if (++i >= GROUP_ITEMS) break;
      }
      continue;
    }

    // Near either end: every item checked.
    for (std::uint32_t i = 0; i < GROUP_ITEMS && ip < iend; ++i) {
      if (((ctrl >> i) & 1) == 0) {
        if (op == oend) return false;
        *op++ = *ip++;
        dec.after_literals(dst, op, 1);
        continue;
      }
      if (iend - ip < 2) return false;
      const std::uint32_t a = ip[0];
      const std::uint32_t v = ((a & 0xF0) << 4) | ip[1];
      const std::uint32_t n = (a & 0x0F) + MIN_MATCH;
      ip += 2;
      if (static_cast<std::uint32_t>(oend - op) < n) return false;
      const std::uint8_t* from = dec.source(v, dst, op);
      if (from == nullptr) return false;
      for (std::uint32_t k = 0; k < n; ++k) op[k] = from[k];
      dec.after_copy(dst, op, v);
      op += n;
    }
  }
  io.op = op;
  return true;
}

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
  if (!decode_groups(dec, io)) {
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
      std::uint32_t n = src_len <= 65536
                            ? lz1_encode<std::uint16_t>(wrk_mem, s, src_len, d)
                            : lz1_encode<std::uint32_t>(wrk_mem, s, src_len, d);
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
      std::uint32_t n = lz3_encode(wrk_mem, s, src_len, d);
      out->dst_len = n != 0 ? n : store_copied(s, src_len, d);
      return action;
    }
    default: {
      lz3_dec dec{table_of<std::uint32_t>(wrk_mem)};
      // Every entry starts at the start text.
      std::memset(dec.table, 0, TABLE_SLOTS * sizeof(std::uint32_t));
      return decompress(dec, s, src_len, d, dst_size, out, "LZ3_3");
    }
  }
}

}  // namespace qvs

#pragma once
// The two block codecs of the data blocks: LZ1 (LZRW1-A) and LZ3_3 (LZRW3-A),
// single-pass LZ77 coders with a 4096-entry table and no entropy coding.
// One call compresses or expands one block; the compressors keep their table
// in working memory that the caller supplies (the LZ3_3 decoder keeps one of
// its own on the stack).  The decoders never trust a stream: anything that
// would read or write out of bounds is refused.
//
// Stream of one block (both codecs):
//   offset 0  1 byte   flag: 1 = copied, anything else = compressed
//   offset 1  3 bytes  zero
//   offset 4  rest     copied: the source bytes; compressed: groups
// A group is a 16-bit control word, low byte first, then up to 16 items.  Bit
// i (from the least significant) describes item i: 0 a literal byte, 1 a copy
// item A B of length (A & 0x0F) + 3 and value (A >> 4) * 256 + B.  LZ1's value
// is the distance back from the output position (1..4095); LZ3_3's is an index
// into the decoder's table.  The unused high bits of the last control word
// are 1; a control word is only written when an item follows it.

#include <cstdint>

namespace qvs {

// Actions of the codec entry points.
inline constexpr std::uint16_t COMPRESS_ACTION_IDENTITY = 0;
inline constexpr std::uint16_t COMPRESS_ACTION_COMPRESS = 1;
inline constexpr std::uint16_t COMPRESS_ACTION_DECOMPRESS = 2;

// Result of an entry point that refused its arguments or its stream (never an
// action value, never one of the RET* codes).
inline constexpr int COMPRESS_ERROR = -3;

// Flag byte of a stream.
inline constexpr std::uint8_t FLAG_COMPRESS = 0;
inline constexpr std::uint8_t FLAG_COPY = 1;

// Room a compressing destination needs beyond the source length.  The stream
// itself is never longer than source length + 4 (the copied form).
inline constexpr std::uint32_t COMPRESS_OVERRUN = 1024;

// Largest block the compressors take.  Blocks of the agent are at most 64 KB;
// the limit only keeps positions well inside 32 bits.
inline constexpr std::uint32_t COMPRESS_MAX_BLOCK = 1u << 30;

// What the identity action reports about a codec.
struct compress_identity {
  std::uint32_t id;      // 0x4B3E387B for LZ1, 0x01B90B91 for LZ3_3
  std::uint32_t memory;  // bytes of working memory the codec needs
  const char* name;      // "LZRW1-A", "LZRW3-A"
  const char* version;   // "1.0"
  const char* date;      // "22-Jun-1991", "15-Jul-1990"
  const char* copyright;
  const char* author;
  const char* affiliation;
  const char* vendor;
};

// The out-value of an entry point.  The identity action fills `identity` (a
// static record, not to be freed); the other actions fill `dst_len`.
struct compress_out {
  std::uint32_t dst_len = 0;
  const compress_identity* identity = nullptr;
};

inline constexpr int LZ_SIMD_NONE = 0;
inline constexpr int LZ_SIMD_AVX2 = 1;
inline constexpr int LZ_SIMD_AVX512 = 2;

// What the codecs keep between calls: only the choice of vector code.
struct lz_state {
  // Highest vector code the codecs may use, when the processor has it:
  // LZ_SIMD_NONE, LZ_SIMD_AVX2 (the compressors) or LZ_SIMD_AVX512 (the
  // LZ3_3 decoder).  Tests lower it to reach every path; the streams and
  // the output are the same.
  int simd_limit = LZ_SIMD_AVX512;
};
extern lz_state g_lz;

// One entry point per codec, arguments in this order: action, working memory,
// source, source length, destination, destination size, out-value.
//   COMPRESS_ACTION_IDENTITY: fills out->identity; the rest may be null/0.
//   COMPRESS_ACTION_COMPRESS: compresses src into dst, which must hold at
//     least src_len + COMPRESS_OVERRUN bytes; out->dst_len gets the stream
//     length (at most src_len + 4).  The same source always gives the same
//     stream.
//   COMPRESS_ACTION_DECOMPRESS: expands the stream src/src_len into dst;
//     out->dst_len gets the output length.  A stream that is truncated, refers
//     before the start of the output or to a table entry it may not read, or
//     would produce more than dst_size bytes is refused.  Bytes of dst up to
//     dst_size may be written even when they end up beyond the output.
// wrk_mem must hold at least identity->memory bytes; it need not be aligned
// or initialised.  Returns the action, or COMPRESS_ERROR (then out->dst_len
// is 0 and the contents of dst are unspecified).
int lz1_compress(std::uint16_t action, void* wrk_mem, const void* src,
                 std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                 compress_out* out);
int lz3_3_compress(std::uint16_t action, void* wrk_mem, const void* src,
                   std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                   compress_out* out);

// The type of both entry points, for the caller that installs one of them.
using compress_fn = int (*)(std::uint16_t action, void* wrk_mem,
                            const void* src, std::uint32_t src_len, void* dst,
                            std::uint32_t dst_size, compress_out* out);

}  // namespace qvs

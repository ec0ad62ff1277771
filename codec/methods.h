#pragma once
// Compression method codes and the codec behind each.  Shared by the side
// that compresses blocks (compsel) and the side that expands them (restore),
// so that both map a block code to the same codec.

#include "codec/lz.h"

namespace qvs {

// Compression method codes.  A block's code is a compression code or'ed with
// an encryption code (keys.h), or NULL_BLOCK.
inline constexpr int NO_COMPRESS = 0;
inline constexpr int LZ1_COMPRESS = 1;
inline constexpr int LZ3_3_COMPRESS = 2;
inline constexpr int ANY_COMPRESS = 3;
inline constexpr int NULL_BLOCK = 0x9F;

// The value of a method name ("NO_COMPRESS", "LZ1_COMPRESS",
// "LZ3_3_COMPRESS", "ANY_COMPRESS"), or -1.
int cmpvaltoi(const char* name);
// The name of a method value, or null.
const char* cmpitoa(int value);

// The codec of a method or block code, judged by its compression bits: LZ1
// or LZ3_3; null for NO_COMPRESS, for both bits at once (ANY_COMPRESS, and
// so NULL_BLOCK) and for negative codes.
[[nodiscard]] compress_fn codec_of(int code);

// The working memory the codec of `code` needs, from its identity record:
// 0 when the code has no codec, -1 when the codec gives no identity.
long check_wrkmem(int code);

}  // namespace qvs

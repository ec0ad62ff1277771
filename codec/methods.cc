/*
 * Maps method names to codes and back through one table, picks a codec by a code's two compression
 * bits, and asks that codec's identity action for its working-memory size.
 */
#include "codec/methods.h"

#include "lib/nametab.h"

namespace qvs {

namespace {

constexpr code_name method_names[] = {
    {NO_COMPRESS, "NO_COMPRESS"},
    {LZ1_COMPRESS, "LZ1_COMPRESS"},
    {LZ3_3_COMPRESS, "LZ3_3_COMPRESS"},
    {ANY_COMPRESS, "ANY_COMPRESS"},
};

}  // namespace

int cmpvaltoi(const char* name) { return code_of(method_names, name); }

const char* cmpitoa(int value) { return name_of(method_names, value); }

compress_fn codec_of(int code) {
  if (code < 0) return nullptr;
  // Only the two compression bits decide, so encryption bits are ignored; NULL_BLOCK 0x9F & 3
  // gives 3, both bits, and so no codec.
  switch (code & ANY_COMPRESS) {
    case LZ1_COMPRESS:
      return &lz1_compress;
    case LZ3_3_COMPRESS:
      return &lz3_3_compress;
    default:
      return nullptr;
  }
}

long check_wrkmem(int code) {
  const compress_fn fn = codec_of(code);
  if (fn == nullptr) return 0;
  compress_out out;
  // The identity action is called with no buffers.
  if (fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out) !=
          COMPRESS_ACTION_IDENTITY ||
      out.identity == nullptr) {
    return -1;
  }
  return static_cast<long>(out.identity->memory);
}

}  // namespace qvs

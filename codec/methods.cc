#include "codec/methods.h"

#include <cstring>

namespace qvs {

int cmpvaltoi(const char* name) {
  if (name == nullptr) return -1;
  if (std::strcmp(name, "NO_COMPRESS") == 0) return NO_COMPRESS;
  if (std::strcmp(name, "LZ1_COMPRESS") == 0) return LZ1_COMPRESS;
  if (std::strcmp(name, "LZ3_3_COMPRESS") == 0) return LZ3_3_COMPRESS;
  if (std::strcmp(name, "ANY_COMPRESS") == 0) return ANY_COMPRESS;
  return -1;
}

const char* cmpitoa(int value) {
  switch (value) {
    case NO_COMPRESS:
      return "NO_COMPRESS";
    case LZ1_COMPRESS:
      return "LZ1_COMPRESS";
    case LZ3_3_COMPRESS:
      return "LZ3_3_COMPRESS";
    case ANY_COMPRESS:
      return "ANY_COMPRESS";
    default:
      return nullptr;
  }
}

compress_fn codec_of(int code) {
  if (code < 0) return nullptr;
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
  if (fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out) !=
          COMPRESS_ACTION_IDENTITY ||
      out.identity == nullptr) {
    return -1;
  }
  return static_cast<long>(out.identity->memory);
}

}  // namespace qvs

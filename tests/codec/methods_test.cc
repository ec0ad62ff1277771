#include "codec/methods.h"

#include <gtest/gtest.h>

#include "codec/keys.h"
#include "codec/lz.h"

namespace qvs {
namespace {

// Both sides of a transfer look the codec up by the block code, encryption
// bits included; the null block and the bare masks have none.
TEST(CodecOf, FollowsTheCompressionBitsOfABlockCode) {
  struct Case {
    const char* what;
    int code;
    compress_fn fn;
    long wrkmem;
  };
  const Case cases[] = {
      {"none", NO_COMPRESS, nullptr, 0},
      {"LZ1", LZ1_COMPRESS, &lz1_compress, 0x4003},
      {"LZ3_3", LZ3_3_COMPRESS, &lz3_3_compress, 0x4010},
      {"LZ1 and Blowfish", LZ1_COMPRESS | FISH_CRYPT, &lz1_compress, 0x4003},
      {"LZ3_3 and DES", LZ3_3_COMPRESS | DES_CRYPT, &lz3_3_compress, 0x4010},
      {"DES alone", DES_CRYPT, nullptr, 0},
      {"mask of both", ANY_COMPRESS, nullptr, 0},
      {"null block", NULL_BLOCK, nullptr, 0},
      {"negative", -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codec_of(c.code), c.fn);
    EXPECT_EQ(check_wrkmem(c.code), c.wrkmem);
  }
}

}  // namespace
}  // namespace qvs

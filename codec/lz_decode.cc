// The portable LZ1 and LZ3_3 decoders, and the frame of every decoder.

#include "codec/lz_decode.h"

#include "lib/log.h"

namespace qvs::lz_internal {

namespace {

// dec must be the lz1_dec that lz1_decode passes along with this function.
bool lz1_groups(void* dec, dec_io& io) {
  return decode_groups(*static_cast<lz1_dec*>(dec), io);
}

bool lz3_groups(void* dec, dec_io& io) {
  return decode_groups(*static_cast<lz3_dec<lz3_addresses>*>(dec), io);
}

}  // namespace

int decompress(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out,
               const char* name, bool (*decode)(void* dec, dec_io& io),
               void* dec) {
  // Every stream has the 4-byte header, even when the block is empty.
  if (src_len < 4) {
    KDLOG(10, 20, "%s stream of %u bytes has no header", name, src_len);
    return COMPRESS_ERROR;
  }
  // Any flag other than FLAG_COPY is treated as compressed.
  if (src[0] == FLAG_COPY) {
    // A 104-byte copied stream expands to 100 bytes.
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
  // Decoding starts after the header, with the output position at dst.
  dec_io io{src + 4, src + src_len, dst, dst, dst + dst_size};
  if (!decode(dec, io)) {
    KDLOG(10, 22, "Malformed %s stream of %u bytes refused", name, src_len);
    return COMPRESS_ERROR;
  }
  // The output length is how far the decoder advanced op.
  out->dst_len = static_cast<std::uint32_t>(io.op - dst);
  return COMPRESS_ACTION_DECOMPRESS;
}

int lz1_decode(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out) {
  lz1_dec dec;
  return decompress(src, src_len, dst, dst_size, out, "LZ1", &lz1_groups, &dec);
}

int lz3_decode(const std::uint8_t* src, std::uint32_t src_len,
               std::uint8_t* dst, std::uint32_t dst_size, compress_out* out) {
  // The table lives on the stack: with addresses, it is twice the size of
  // the positions the working memory has room for.
  alignas(64) const std::uint8_t* tab[TABLE_SLOTS + 1];
  // Every entry starts out naming the start text, so a copy can read any slot before it has been
  // filled.
  lz3_dec<lz3_addresses>::reset(tab);
  lz3_dec<lz3_addresses> dec{tab};
  return decompress(src, src_len, dst, dst_size, out, "LZ3_3", &lz3_groups,
                    &dec);
}

}  // namespace qvs::lz_internal

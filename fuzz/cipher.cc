// Cipher framing, decrypting side: DES and Blowfish blocks of any length
// and content under any key text and byte order.  Blocks encrypted by the
// agent itself must come back as they were.
//
// Input: byte 0 bit 0 picks Blowfish over DES, bit 1 the other byte order;
// then the key text up to a zero byte; the rest is the block.

#include "codec/cipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace qvs;
  if (size < 2) return 0;
  const bool fish = (data[0] & 1) != 0;
  const int endian = (data[0] & 2) != 0 ? 1 : 0;
  const auto* key_start = reinterpret_cast<const char*>(data + 1);
  const auto* zero =
      static_cast<const char*>(std::memchr(key_start, 0, size - 1));
  if (zero == nullptr) return 0;
  const std::string key(key_start, zero);
  const std::uint8_t* block = reinterpret_cast<const std::uint8_t*>(zero) + 1;
  const long m = static_cast<long>(data + size - block);

  const int init = fish ? rfish_inidecrypt(key.c_str(), endian, "fuzz")
                        : rdes_inidecrypt(key.c_str(), endian, "fuzz");
  if (init == RETOUI) {
    // Exactly the block's bytes: a read or write past them is seen.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[m == 0 ? 1 : m]);
    if (m > 0) std::memcpy(buf.get(), block, static_cast<std::size_t>(m));
    const long n =
        fish ? rfish_decrypt(buf.get(), m) : rdes_decrypt(buf.get(), m);
    if (n > m || n < -1) std::abort();
  }

  // Round trip of the same bytes as plain text.
  const int enc =
      fish ? rfish_inicrypt(key.c_str()) : rdes_inicrypt(key.c_str());
  if (enc == RETOUI) {
    std::unique_ptr<std::uint8_t[]> buf(
        new std::uint8_t[static_cast<std::size_t>(m) + CRYPT_OVERHEAD]);
    if (m > 0) std::memcpy(buf.get(), block, static_cast<std::size_t>(m));
    const long e =
        fish ? rfish_encrypt(buf.get(), m) : rdes_encrypt(buf.get(), m);
    if (e != m / 8 * 8 + 8) std::abort();
    if ((fish ? rfish_inidecrypt(key.c_str(), 0, "fuzz")
              : rdes_inidecrypt(key.c_str(), 0, "fuzz")) != RETOUI)
      std::abort();
    const long d =
        fish ? rfish_decrypt(buf.get(), e) : rdes_decrypt(buf.get(), e);
    if (d != m || (m > 0 && std::memcmp(buf.get(), block,
                                        static_cast<std::size_t>(m)) != 0))
      std::abort();
  }
  return 0;
}

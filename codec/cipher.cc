// The classic DES and Blowfish interfaces of libcrypto are deprecated in
// OpenSSL 3 but are exactly the published ciphers our streams use.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "codec/cipher.h"

#include <openssl/blowfish.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/byteorder.h"
#include "lib/log.h"

namespace qvs {

constexpr int log_module = 5401;

constinit cipher_state g_cipher;

struct des_ctx {
  DES_key_schedule sched;
  std::uint8_t work[DES_PIECE];  // one piece is encrypted here, then copied
};

struct fish_ctx {
  BF_KEY key;
};

namespace {

// Reports one problem of the file being decrypted.
void cipher_report(const char* message, bool untreated = false) {
  if (g_cipher.pfnreport != nullptr)
    g_cipher.pfnreport(CRYPT_ERRCODE, g_cipher.decrypt_name, message,
                       untreated);
}

bool usable_key(const char* key) {
  if (key == nullptr || key[0] == '\0') {
    KDLOG(10, 1, "Empty encryption key - encryption initialization fails");
    return false;
  }
  if (std::strlen(key) > CRYPTKEY_MAX) {
    KDLOG(10, 2, "Encryption key longer than %zu characters - not usable",
          CRYPTKEY_MAX);
    return false;
  }
  return true;
}

// Random filler from position n up to the last byte of its 8-byte group,
// which receives the count n mod 8.  Returns the encrypted length p + 1.
long add_filler(std::uint8_t* buf, long n) {
  const int c = static_cast<int>(n % 8);
  const long p = n + (7 - c);
  err_log(8, "Number of bytes to consider in last block of 8 : %d", c);
  if (p > n) {
    const int len = static_cast<int>(p - n);
    if (RAND_bytes(buf + n, len) != 1) {
      // The filler is never read back; any bytes will do.
      std::uint32_t x = static_cast<std::uint32_t>(std::time(nullptr)) ^
                        static_cast<std::uint32_t>(n) ^ 0x9E3779B9u;
      for (int i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[n + i] = static_cast<std::uint8_t>(x);
      }
    }
  }
  err_log(8, "Storing number of bytes to consider at position %ld", p);
  buf[p] = static_cast<std::uint8_t>(c);
  return p + 1;
}

// Checks the length of an encrypted block.
bool decrypt_length_ok(const char* func, long m) {
  if (m > 0 && m % 8 == 0) return true;
  KDLOG(10, 3,
        "%s : encrypted block of %ld bytes is not a positive multiple "
        "of 8 - not decrypted",
        func, m);
  cipher_report("The file was not decrypted correctly");
  return false;
}

// The plain length from the count byte of the last group.
long plain_length(long m, int c) {
  if (c >= 0 && c <= 7) return m - 8 + c;
  err_log(2, "The file was not decrypted correctly");
  cipher_report("The file was not decrypted correctly");
  return m - 8;
}

bool des_alloc() {
  if (g_cipher.des == nullptr) {
    g_cipher.des.reset(static_cast<des_ctx*>(std::calloc(1, sizeof(des_ctx))));
  }
  return g_cipher.des != nullptr;
}

bool fish_alloc() {
  if (g_cipher.fish == nullptr) {
    g_cipher.fish.reset(
        static_cast<fish_ctx*>(std::calloc(1, sizeof(fish_ctx))));
  }
  return g_cipher.fish != nullptr;
}

int des_setup(const char* key) {
  if (!usable_key(key) || !des_alloc()) return RETNON;
  DES_cblock k;
  if (g_cipher.des_keyset && std::strcmp(key, g_cipher.des_keytext) == 0) {
    std::memcpy(k, g_cipher.des_savedkey, 8);
  } else {
    std::strcpy(g_cipher.des_keytext, key);  // length checked above
    DES_string_to_key(key, &k);
    std::memcpy(g_cipher.des_savedkey, k, 8);
    g_cipher.des_keyset = true;
  }
  std::memcpy(g_cipher.des_key, k, 8);
  DES_set_key_unchecked(&k, &g_cipher.des->sched);
  OPENSSL_cleanse(k, sizeof k);
  return RETOUI;
}

int fish_setup(const char* key) {
  if (!usable_key(key) || !fish_alloc()) return RETNON;
  if (g_cipher.fish_keyset && std::strcmp(key, g_cipher.fish_keytext) == 0) {
    return RETOUI;
  }
  // The standard schedule: the key bytes cycled over the P-array in
  // big-endian groups, starting from the digits of pi.
  BF_set_key(&g_cipher.fish->key, static_cast<int>(std::strlen(key)),
             reinterpret_cast<const unsigned char*>(key));
  std::strcpy(g_cipher.fish_keytext, key);
  g_cipher.fish_keyset = true;
  return RETOUI;
}

// PCBC over len bytes of buf (a multiple of 8) with chaining value iv;
// leaves in iv the last cipher block of the piece for the next one.
void des_piece(std::uint8_t* buf, long len, DES_cblock* iv, int enc) {
  des_ctx* d = g_cipher.des.get();
  DES_cblock next;
  if (enc == DES_DECRYPT) std::memcpy(next, buf + len - 8, 8);
  DES_pcbc_encrypt(buf, d->work, len, &d->sched, iv, enc);
  std::memcpy(buf, d->work, static_cast<std::size_t>(len));
  if (enc == DES_ENCRYPT) std::memcpy(next, buf + len - 8, 8);
  std::memcpy(*iv, next, 8);
}

}  // namespace

int rdes_inicrypt(const char* key) {
  KDLOG(50, 10, "Entering rdes_inicrypt()");
  return des_setup(key);
}

int rdes_inidecrypt(const char* key, int n_endian, const char* fname) {
  g_cipher.decrypt_name = fname != nullptr ? fname : "";
  if (n_endian == 1) {
    // The DES library works on bytes, but the writing host's stream cannot
    // be told apart from ours: refuse rather than restore garbage.
    KDLOG(10, 11, "File was encrypted on a host of different byte order");
    cipher_report("File was encrypted on a host of different byte order", true);
    return RETNON;
  }
  if (des_setup(key) != RETOUI) return RETNON;
  std::memset(g_cipher.des_key, 0, sizeof g_cipher.des_key);
  return RETOUI;
}

int rfish_inicrypt(const char* key) {
  KDLOG(50, 12, "Entering rfish_inicrypt()");
  if (fish_setup(key) != RETOUI) {
    err_log(2,
            "Warning ! could not initialization tables for BlowFish algorithm "
            "- encryption initialization fails !");
    return RETNON;
  }
  return RETOUI;
}

int rfish_inidecrypt(const char* key, int n_endian, const char* fname) {
  g_cipher.decrypt_name = fname != nullptr ? fname : "";
  if (rfish_inicrypt(key) != RETOUI) return RETNON;
  g_cipher.fish_swap = n_endian == 1;
  KDLOG(40, 13, "Bytes in decryption will %sbe inverted",
        g_cipher.fish_swap ? "" : "NOT ");
  return RETOUI;
}

long rdes_encrypt(std::uint8_t* buf, long n) {
  err_log(7, "Entering rdes_encrypt(), size is %ld", n);
  if (!g_cipher.des_keyset || g_cipher.des == nullptr || n < 0) return -1;
  DES_cblock iv = {0};
  long pos = 0;
  while (n - pos > static_cast<long>(DES_PIECE) - 1) {
    des_piece(buf + pos, DES_PIECE, &iv, DES_ENCRYPT);
    pos += DES_PIECE;
  }
  const long m = add_filler(buf, n);
  des_piece(buf + pos, m - pos, &iv, DES_ENCRYPT);
  err_log(7, "Exiting rdes_encrypt(), return size is %ld", m);
  return m;
}

long rdes_decrypt(std::uint8_t* buf, long m) {
  if (!decrypt_length_ok(__func__, m)) return -1;
  if (!g_cipher.des_keyset || g_cipher.des == nullptr) return -1;
  DES_cblock iv = {0};
  long pos = 0;
  while (m - pos > static_cast<long>(DES_PIECE)) {
    des_piece(buf + pos, DES_PIECE, &iv, DES_DECRYPT);
    pos += DES_PIECE;
  }
  des_piece(buf + pos, m - pos, &iv, DES_DECRYPT);
  const int c = buf[m - 1];
  err_log(8,
          "Restoring number of bytes to consider in last block from position "
          "%ld - size = %ld",
          m - 1, m);
  err_log(8, "Number of bytes to consider in last block of 8 : %d", c);
  return plain_length(m, c);
}

long rfish_encrypt(std::uint8_t* buf, long n) {
  err_log(7, "Entering rfish_encrypt(), size is %ld", n);
  if (!g_cipher.fish_keyset || g_cipher.fish == nullptr || n < 0) return -1;
  const BF_KEY* k = &g_cipher.fish->key;
  const long m = add_filler(buf, n);
  for (long i = 0; i < m; i += 8) {
    BF_LONG w[2] = {get_be32(buf + i), get_be32(buf + i + 4)};
    BF_encrypt(w, k);
    put_be32(buf + i, w[0]);
    put_be32(buf + i + 4, w[1]);
  }
  err_log(7, "Exiting rfish_encrypt(), return size is %ld", m);
  return m;
}

long rfish_decrypt(std::uint8_t* buf, long m) {
  if (!decrypt_length_ok(__func__, m)) return -1;
  if (!g_cipher.fish_keyset || g_cipher.fish == nullptr) return -1;
  const BF_KEY* k = &g_cipher.fish->key;
  if (g_cipher.fish_swap) {
    for (long i = 0; i < m; i += 8) {
      BF_LONG w[2] = {get_le32(buf + i), get_le32(buf + i + 4)};
      BF_decrypt(w, k);
      put_le32(buf + i, w[0]);
      put_le32(buf + i + 4, w[1]);
    }
  } else {
    for (long i = 0; i < m; i += 8) {
      BF_LONG w[2] = {get_be32(buf + i), get_be32(buf + i + 4)};
      BF_decrypt(w, k);
      put_be32(buf + i, w[0]);
      put_be32(buf + i + 4, w[1]);
    }
  }
  return plain_length(m, static_cast<signed char>(buf[m - 1]));
}

void schedule_wiper::operator()(des_ctx* p) const {
  OPENSSL_cleanse(p, sizeof(des_ctx));
  std::free(p);
}

void schedule_wiper::operator()(fish_ctx* p) const {
  OPENSSL_cleanse(p, sizeof(fish_ctx));
  std::free(p);
}

void end_ciphers() {
  cipher_state& c = g_cipher;
  const cryptreportfn report = c.pfnreport;
  OPENSSL_cleanse(c.des_keytext, sizeof c.des_keytext);
  OPENSSL_cleanse(c.des_key, sizeof c.des_key);
  OPENSSL_cleanse(c.des_savedkey, sizeof c.des_savedkey);
  OPENSSL_cleanse(c.fish_keytext, sizeof c.fish_keytext);
  c = cipher_state{};  // wipes and frees the schedules
  c.pfnreport = report;
}

}  // namespace qvs

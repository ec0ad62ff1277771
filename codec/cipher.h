#pragma once
// DES (PCBC) and Blowfish (ECB) encryption of data blocks, in place.  An
// encrypted block is the plain bytes, then 1 to 8 bytes of filler whose last
// byte counts the meaningful bytes of the last 8-byte group:
//
//   | plain bytes (n) | random filler | count = n mod 8 |
//   total = n rounded down to a multiple of 8, plus 8
//
// The caller's buffer needs CRYPT_OVERHEAD bytes of room past the plain
// bytes.  DES runs in pieces of DES_PIECE bytes, each chained to the next
// through its last cipher block.  Blowfish words are taken most significant
// byte first, as the big-endian hosts that wrote our streams do.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/keys.h"

namespace qvs {

inline constexpr std::size_t CRYPT_OVERHEAD = 8;
inline constexpr std::size_t DES_PIECE = 8192;

struct des_ctx;   // cipher.cc: the DES library's key schedule
struct fish_ctx;  // cipher.cc: the Blowfish library's key

// Wipes a key schedule, then frees it (cipher.cc).  The schedules come from
// calloc, not xmalloc, so they have a holder of their own.
struct schedule_wiper {
  void operator()(des_ctx* p) const;
  void operator()(fish_ctx* p) const;
};
template <typename T>
using schedule_ptr = std::unique_ptr<T, schedule_wiper>;

// Report code of every problem of a file being decrypted.
inline constexpr int CRYPT_ERRCODE = 72;

// Receives one problem of the file being decrypted: the report code, the
// file's name, the message, and whether the file is left untreated.
using cryptreportfn = void (*)(int code, const char* name, const char* message,
                               bool untreated);

struct cipher_state {
  // DES: current key text, the key derived from it and its saved copy.
  char des_keytext[CRYPTKEY_MAX + 1] = {};
  bool des_keyset = false;
  std::uint8_t des_key[8] = {};
  std::uint8_t des_savedkey[8] = {};
  schedule_ptr<des_ctx> des;  // schedule, allocated on first use
  // Blowfish: current key text and its schedule.
  char fish_keytext[CRYPTKEY_MAX + 1] = {};
  bool fish_keyset = false;
  schedule_ptr<fish_ctx> fish;
  bool fish_swap = false;  // decrypting words written least significant first
  // The file being decrypted, named in the reports of bad blocks.
  const char* decrypt_name = "";
  // Where those reports go (the status report, installed at start-up);
  // null: they are only logged.
  cryptreportfn pfnreport = nullptr;
};
extern cipher_state g_cipher;

// Key set-up for encryption.  RETOUI; RETNON for an empty key text, one
// longer than CRYPTKEY_MAX, or when the schedule cannot be made.
[[nodiscard]] int rdes_inicrypt(const char* key);
[[nodiscard]] int rfish_inicrypt(const char* key);

// Key set-up for decryption of the file `fname` written by a host whose
// "n_endian" value is `n_endian`.  DES refuses n_endian 1 (reported, code
// 72); Blowfish byte-swaps the words when it is 1.  RETOUI or RETNON.
[[nodiscard]] int rdes_inidecrypt(const char* key, int n_endian = 0,
                                  const char* fname = "");
[[nodiscard]] int rfish_inidecrypt(const char* key, int n_endian = 0,
                                   const char* fname = "");

// Encrypts the n plain bytes of buf in place and returns the encrypted
// length (n rounded down to a multiple of 8, plus 8).  buf must hold n +
// CRYPT_OVERHEAD bytes.  -1 when no key is set or n is negative.
[[nodiscard]] long rdes_encrypt(std::uint8_t* buf, long n);
[[nodiscard]] long rfish_encrypt(std::uint8_t* buf, long n);

// Decrypts the m bytes of buf in place and returns the plain length.  m must
// be a positive multiple of 8; otherwise -1, reported.  A count byte above
// 7 means a wrong key or damaged data: reported ("The file was not
// decrypted correctly"), and the last 8 bytes are dropped (m - 8).
[[nodiscard]] long rdes_decrypt(std::uint8_t* buf, long m);
[[nodiscard]] long rfish_decrypt(std::uint8_t* buf, long m);

// Releases the key schedules and forgets the keys (not the report hook).
void end_ciphers();

}  // namespace qvs

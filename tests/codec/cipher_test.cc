#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "codec/cipher.h"

#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <vector>

#include "backup/report.h"
#include "core/registry.h"
#include "lib/byteorder.h"

namespace qvs {
namespace {

constexpr const char* kKey = "a key of the host";

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

struct Cipher {
  const char* name;
  int (*inicrypt)(const char*);
  int (*inidecrypt)(const char*, int, const char*);
  long (*encrypt)(std::uint8_t*, long);
  long (*decrypt)(std::uint8_t*, long);
};
const Cipher kCiphers[] = {
    {"DES", rdes_inicrypt, rdes_inidecrypt, rdes_encrypt, rdes_decrypt},
    {"Blowfish", rfish_inicrypt, rfish_inidecrypt, rfish_encrypt,
     rfish_decrypt},
};

class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    insthooks();  // problems go to the status report, as in the agent
    end_ciphers();
    freereport();
  }
  void TearDown() override {
    end_ciphers();
    freereport();
  }
  // The messages of the status report, in order.
  static std::vector<std::string> reported() {
    std::vector<std::string> v;
    for (const rptentry* e = g_report.first; e != nullptr; e = e->next) {
      EXPECT_EQ(e->code, 72);
      EXPECT_STREQ(e->name, "f");
      v.emplace_back(e->message != nullptr ? e->message : "");
    }
    return v;
  }
};

// Lengths around the 8-byte groups and the 8192-byte DES pieces: the
// encrypted length, the count byte and the round trip.
TEST_F(CipherTest, FramingRoundTrips) {
  struct Case {
    long n;
    long m;
  };
  const Case cases[] = {{0, 8},       {1, 8},         {7, 8},
                        {8, 16},      {9, 16},        {8184, 8192},
                        {8190, 8192}, {8191, 8192},   {8192, 8200},
                        {8193, 8200}, {16385, 16392}, {20000, 20008}};
  for (const Cipher& c : kCiphers) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(k.n));
      const auto plain = random_bytes(static_cast<std::size_t>(k.n),
                                      static_cast<unsigned>(k.n));
      std::vector<std::uint8_t> buf(plain);
      buf.resize(plain.size() + CRYPT_OVERHEAD);
      ASSERT_EQ(c.inicrypt(kKey), RETOUI);
      const long m = c.encrypt(buf.data(), k.n);
      ASSERT_EQ(m, k.m);
      if (k.n >= 8) {
        EXPECT_NE(0, std::memcmp(buf.data(), plain.data(), 8));
      }
      ASSERT_EQ(c.inidecrypt(kKey, 0, "f"), RETOUI);
      ASSERT_EQ(c.decrypt(buf.data(), m), k.n);
      EXPECT_EQ(buf[static_cast<std::size_t>(m - 1)], k.n % 8);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
  }
}

// The filler is random, so the same plain block gives different cipher
// texts unless its length leaves no filler (n mod 8 == 7).  Eight bytes
// take seven bytes of filler: two encryptions share them once in 2^56.
TEST_F(CipherTest, FillerVariesBetweenEncryptions) {
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.inicrypt(kKey), RETOUI);
    std::vector<std::uint8_t> a(8 + CRYPT_OVERHEAD, 'x'), b(a);
    ASSERT_EQ(c.encrypt(a.data(), 8), 16);
    ASSERT_EQ(c.encrypt(b.data(), 8), 16);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 8));
    EXPECT_NE(0, std::memcmp(a.data() + 8, b.data() + 8, 8));
  }
}

// Our DES is the standard cipher: with a zero chaining value the first PCBC
// block is the library's own ECB of the first plain block under the key
// that the classic string-to-key function makes of the text; the pieces are
// chained through their last cipher block.
TEST(CipherStandard, DesIsPcbcOfStandardDesInChainedPieces) {
  end_ciphers();
  const long n = 20000;
  const auto plain = random_bytes(n, 7);
  std::vector<std::uint8_t> buf(plain);
  buf.resize(n + CRYPT_OVERHEAD);
  ASSERT_EQ(rdes_inicrypt(kKey), RETOUI);
  ASSERT_EQ(rdes_encrypt(buf.data(), n), 20008);

  DES_cblock key;
  DES_string_to_key(kKey, &key);
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_cblock in, out;
  std::memcpy(in, plain.data(), 8);
  DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
  EXPECT_EQ(0, std::memcmp(out, buf.data(), 8));

  // Two full pieces of 8192 bytes, then the plain part of the final piece.
  std::vector<std::uint8_t> expect(n);
  DES_cblock iv = {0};
  const long starts[] = {0, 8192, 16384};
  const long lens[] = {8192, 8192, n - 16384};
  for (int i = 0; i < 3; ++i) {
    DES_cblock ivc;
    std::memcpy(ivc, iv, 8);
    DES_pcbc_encrypt(plain.data() + starts[i], expect.data() + starts[i],
                     lens[i], &ks, &ivc, DES_ENCRYPT);
    std::memcpy(iv, expect.data() + starts[i] + lens[i] - 8, 8);
  }
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
  end_ciphers();
}

// Blowfish with the key text's bytes as key and the words taken most
// significant byte first: a published test vector (key and plain text all
// 0xFF) and the library's ECB on bytes agree with our first block.
TEST(CipherStandard, BlowfishIsTheStandardCipherOnBigEndianWords) {
  end_ciphers();
  const char key[] = "\xff\xff\xff\xff\xff\xff\xff\xff";
  std::vector<std::uint8_t> buf(16 + CRYPT_OVERHEAD, 0xFF);
  ASSERT_EQ(rfish_inicrypt(key), RETOUI);
  ASSERT_EQ(rfish_encrypt(buf.data(), 16), 24);
  const std::uint8_t vector[8] = {0x51, 0x86, 0x6F, 0xD5,
                                  0xB8, 0x5E, 0xCB, 0x8A};
  EXPECT_EQ(0, std::memcmp(buf.data(), vector, 8));

  const auto plain = random_bytes(64, 3);
  std::vector<std::uint8_t> b2(plain);
  b2.resize(64 + CRYPT_OVERHEAD);
  ASSERT_EQ(rfish_inicrypt(kKey), RETOUI);
  ASSERT_EQ(rfish_encrypt(b2.data(), 64), 72);
  BF_KEY bk;
  BF_set_key(&bk, static_cast<int>(std::strlen(kKey)),
             reinterpret_cast<const unsigned char*>(kKey));
  for (int i = 0; i < 64; i += 8) {
    std::uint8_t out[8];
    BF_ecb_encrypt(plain.data() + i, out, &bk, BF_ENCRYPT);
    EXPECT_EQ(0, std::memcmp(out, b2.data() + i, 8)) << "block " << i / 8;
  }
  end_ciphers();
}

// A stream written by a host that takes the words least significant byte
// first decrypts with n_endian 1; read as ours it is garbage.
TEST_F(CipherTest, BlowfishOtherByteOrder) {
  const long n = 1003;
  const auto plain = random_bytes(n, 11);
  BF_KEY bk;
  BF_set_key(&bk, static_cast<int>(std::strlen(kKey)),
             reinterpret_cast<const unsigned char*>(kKey));
  std::vector<std::uint8_t> stream(plain);
  stream.resize(1008, 0xAA);
  stream[1007] = n % 8;
  for (std::size_t i = 0; i < stream.size(); i += 8) {
    BF_LONG w[2] = {get_le32(&stream[i]), get_le32(&stream[i + 4])};
    BF_encrypt(w, &bk);
    put_le32(&stream[i], w[0]);
    put_le32(&stream[i + 4], w[1]);
  }
  std::vector<std::uint8_t> buf(stream);
  ASSERT_EQ(rfish_inidecrypt(kKey, 1, "f"), RETOUI);
  ASSERT_EQ(rfish_decrypt(buf.data(), 1008), n);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));

  buf = stream;
  ASSERT_EQ(rfish_inidecrypt(kKey, 0, "f"), RETOUI);
  const long got = rfish_decrypt(buf.data(), 1008);
  EXPECT_FALSE(got == n && std::equal(plain.begin(), plain.end(), buf.begin()));
}

TEST_F(CipherTest, DesRefusesOtherByteOrder) {
  EXPECT_EQ(rdes_inidecrypt(kKey, 1, "f"), RETNON);
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "File was encrypted on a host of different byte "
                            "order"});
  EXPECT_EQ(g_report.nerrors, 1);
  EXPECT_EQ(g_report.nfilesnot, 1);
  EXPECT_EQ(rdes_inidecrypt(kKey, 0, "f"), RETOUI);
}

// Lengths that cannot be an encrypted block are refused before any byte is
// touched; a wrong key shows as a bad count and drops the last group.
TEST_F(CipherTest, DecryptRefusesBadBlocks) {
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.inidecrypt(kKey, 0, "f"), RETOUI);
    for (long m : {0L, 1L, 7L, 9L, 15L, -8L}) {
      SCOPED_TRACE(m);
      std::vector<std::uint8_t> buf(16, 0x5A);
      EXPECT_EQ(c.decrypt(buf.data(), m), -1);
      EXPECT_EQ(buf, std::vector<std::uint8_t>(16, 0x5A));
    }
    EXPECT_EQ(reported().size(), 6u);
    freereport();
    // The last byte of the last group is the count.  A 71-byte block takes
    // no filler (71 mod 8 == 7) and the groups decrypt one after the other,
    // so its first 64 bytes decrypt to plain bytes whose last one, byte 63,
    // is the count we choose: no random byte decides the outcome.
    struct Count {
      int byte;
      long got;
      bool reported;
    };
    const Count counts[] = {{0, 56, false},  {5, 61, false},   {7, 63, false},
                            {8, 56, true},   {0x7f, 56, true}, {0x80, 56, true},
                            {0xff, 56, true}};
    for (const Count& k : counts) {
      SCOPED_TRACE(k.byte);
      std::vector<std::uint8_t> buf(71 + CRYPT_OVERHEAD, 1);
      buf[63] = static_cast<std::uint8_t>(k.byte);
      ASSERT_EQ(c.inicrypt(kKey), RETOUI);
      ASSERT_EQ(c.encrypt(buf.data(), 71), 72);
      ASSERT_EQ(c.inidecrypt(kKey, 0, "f"), RETOUI);
      EXPECT_EQ(c.decrypt(buf.data(), 64), k.got);
      EXPECT_EQ(reported().size(), k.reported ? 1u : 0u);
      freereport();
    }
    // Encrypted with another key (63 bytes: no filler either), the block
    // decrypts to bytes whose count is out of range for both ciphers.
    std::vector<std::uint8_t> buf(63 + CRYPT_OVERHEAD, 1);
    ASSERT_EQ(c.inicrypt("another key"), RETOUI);
    ASSERT_EQ(c.encrypt(buf.data(), 63), 64);
    ASSERT_EQ(c.inidecrypt(kKey, 0, "f"), RETOUI);
    EXPECT_EQ(c.decrypt(buf.data(), 64), 56);
    EXPECT_EQ(reported(),
              std::vector<std::string>{"The file was not decrypted correctly"});
    freereport();
  }
}

// Setting keys up: empty and over-long texts are refused; switching keys
// and back gives the first key's cipher again.
TEST_F(CipherTest, KeySetUp) {
  const std::string k63(63, 'k'), k64(64, 'k');
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.inicrypt(""), RETNON);
    EXPECT_EQ(c.inicrypt(k64.c_str()), RETNON);
    EXPECT_EQ(c.inicrypt(k63.c_str()), RETOUI);

    std::vector<std::uint8_t> a(40 + CRYPT_OVERHEAD, 9), b(a);
    ASSERT_EQ(c.inicrypt("first"), RETOUI);
    ASSERT_EQ(c.encrypt(a.data(), 40), 48);
    ASSERT_EQ(c.inicrypt("second"), RETOUI);
    ASSERT_EQ(c.encrypt(b.data(), 40), 48);
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), 40));
    ASSERT_EQ(c.inidecrypt("first", 0, "f"), RETOUI);
    ASSERT_EQ(c.decrypt(a.data(), 48), 40);
    EXPECT_EQ(a[0], 9);
    EXPECT_EQ(a[39], 9);
  }
}

}  // namespace
}  // namespace qvs

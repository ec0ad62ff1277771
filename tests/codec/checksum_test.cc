#include "codec/checksum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/pref.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

// The three algorithms one byte at a time, exactly as defined, with the
// second Fletcher sum reduced at every byte so that no run length can
// overflow it.
struct model {
  std::uint32_t crc = 0xFFFFFFFFu;
  std::uint32_t bytesum = 0;
  std::uint32_t fl1 = 0, fl2 = 0;

  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t b = p[i];
      std::uint32_t r = crc ^ (b << 24);
      for (int k = 0; k < 8; ++k)
        r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
      crc = r;
      bytesum = (bytesum + b) % 65536;
      fl1 += b;
      if (fl1 > 254) fl1 -= 255;
      fl2 = (fl2 + fl1) % 255;
    }
  }
  std::uint32_t value(int type) const {
    if (type == CHKSUM_CRC) return ~crc;
    if (type == CHKSUM_BYTESUM) return bytesum;
    return fl1 * 256 + fl2;
  }
};

const int kTypes[] = {CHKSUM_FLETCHER, CHKSUM_CRC, CHKSUM_BYTESUM};
const int kSimd[] = {CHKSUM_SIMD_NONE, CHKSUM_SIMD_SSE2, CHKSUM_SIMD_AVX2};

class Checksum : public ::testing::Test {
 protected:
  void SetUp() override { g_chksum = chksum_state{}; }
  void TearDown() override { g_chksum = chksum_state{}; }
};

TEST_F(Checksum, CheckValuesAndTexts) {
  struct Case {
    const char* what;
    std::string_view data;
    int type;
    std::uint32_t value;
    const char* text;
  };
  const Case cases[] = {
      {"CRC of 123456789", "123456789", CHKSUM_CRC, 4236843288u, "4236843288"},
      {"Fletcher of abc", "abc", CHKSUM_FLETCHER, 10060, "10060"},
      {"byte sum of abc", "abc", CHKSUM_BYTESUM, 294, "294"},
      {"CRC of nothing", "", CHKSUM_CRC, 0, "0"},
      {"Fletcher of nothing", "", CHKSUM_FLETCHER, 0, "0"},
      // A first sum of 255 is 0: "minus 255 when the result exceeds 254".
      {"Fletcher of one 0xFF", "\xff", CHKSUM_FLETCHER, 0, "0"},
      {"Fletcher of 0xFE", "\xfe", CHKSUM_FLETCHER, 254 * 256 + 254, "65278"},
  };
  for (int simd : kSimd) {
    g_chksum.simd_limit = simd;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " simd " + std::to_string(simd));
      chksum_acc acc;
      chksum_start(acc, c.type);
      chksum_add(acc, c.data.data(), c.data.size());
      EXPECT_EQ(chksum_value(acc, c.type), c.value);
      EXPECT_STREQ(chksum_text(acc, c.type).c_str(), c.text);
    }
  }
  // The byte sum wraps at 16 bits: 258 * 255 = 65790 = 65536 + 254.
  std::string ff(258, '\xff');
  chksum_acc acc;
  chksum_start(acc, CHKSUM_BYTESUM);
  chksum_add(acc, ff.data(), ff.size());
  EXPECT_STREQ(chksum_text(acc, CHKSUM_BYTESUM).c_str(), "254");
}

TEST_F(Checksum, CrcTableIsTheMsbFirstTable) {
  EXPECT_EQ(g_chksum.crc32_table[0], 0u);
  EXPECT_EQ(g_chksum.crc32_table[1], 0x04C11DB7u);
  EXPECT_EQ(g_chksum.crc32_table[255], 0xB1F740B4u);
}

// However the bytes are cut into runs, and whichever vector code sums them,
// the value is the byte loop's.  Sizes cross the vector widths and the
// internal chunk of 4096 bytes.
TEST_F(Checksum, AnySplitOfTheInputGivesTheSameValue) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(150000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Long stretches of 0xFF push the sums to their largest.
  std::fill(data.begin() + 20000, data.begin() + 60000, 0xFF);
  model m;
  m.add(data.data(), data.size());

  for (int simd : kSimd) {
    g_chksum.simd_limit = simd;
    for (int split = 0; split < 6; ++split) {
      SCOPED_TRACE("simd " + std::to_string(simd) + " split " +
                   std::to_string(split));
      chksum_acc all, one[3];
      chksum_start(all, CHKSUM_ALL);
      for (int t = 0; t < 3; ++t) chksum_start(one[t], kTypes[t]);
      std::size_t off = 0;
      while (off < data.size()) {
        std::size_t n = split == 0 ? data.size()
                        : split == 1 ? 1
                        : split == 2 ? 1 + rng() % 70
                        : split == 3 ? 4095 + rng() % 3
                                     : 1 + rng() % 20000;
        n = std::min(n, data.size() - off);
        chksum_add(all, data.data() + off, n);
        for (auto& acc : one) chksum_add(acc, data.data() + off, n);
        off += n;
      }
      for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(chksum_value(all, kTypes[t]), m.value(kTypes[t]));
        EXPECT_EQ(chksum_value(one[t], kTypes[t]), m.value(kTypes[t]));
      }
    }
  }
  chksum_acc bytewise;
  chksum_start(bytewise, CHKSUM_ALL);
  chksum_add_bytewise(bytewise, data.data(), 77);
  chksum_add_bytewise(bytewise, data.data() + 77, data.size() - 77);
  for (int t : kTypes) EXPECT_EQ(chksum_value(bytewise, t), m.value(t));
}

// One run longer than 2^32 / 255 bytes: a second Fletcher sum reduced only at
// the end of the run would have wrapped; the value stays the exact one.
TEST_F(Checksum, FletcherOfOneHugeRunStaysExact) {
  std::vector<std::uint8_t> data(17u << 20, 0xFE);
  model m;
  m.add(data.data(), data.size());
  chksum_acc acc;
  chksum_start(acc, CHKSUM_FLETCHER);
  chksum_add(acc, data.data(), data.size());
  EXPECT_EQ(chksum_value(acc, CHKSUM_FLETCHER), m.value(CHKSUM_FLETCHER));
}

TEST_F(Checksum, StartResetsAndUnknownTypeIsFletcher) {
  chksum_acc acc;
  chksum_start(acc, CHKSUM_CRC);
  chksum_add(acc, "xyz", 3);
  chksum_start(acc, 7);
  chksum_add(acc, "abc", 3);
  EXPECT_EQ(acc.type, CHKSUM_FLETCHER);
  EXPECT_EQ(chksum_value(acc, CHKSUM_FLETCHER), 10060u);
}

// CHECKSUM comes from the preference file only.
TEST_F(Checksum, InichksumFollowsThePreference) {
  struct Case {
    const char* what;
    const char* line;  // null: no preference file
    int type;
  };
  const Case cases[] = {
      {"no preference file", nullptr, CHKSUM_FLETCHER},
      {"CRC", "CHECKSUM \"1\"\n", CHKSUM_CRC},
      {"byte sum", "CHECKSUM \"2\"\n", CHKSUM_BYTESUM},
      {"Fletcher", "CHECKSUM \"0\"\n", CHKSUM_FLETCHER},
      {"3 is Fletcher", "CHECKSUM \"3\"\n", CHKSUM_FLETCHER},
      {"not a number", "CHECKSUM \"crc\"\n", CHKSUM_FLETCHER},
  };
  const testpeer::temp_dir dir("chksum");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.sub("qvs.prf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    endprefs();
    if (c.line != nullptr) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.line, f);
      std::fclose(f);
      ASSERT_EQ(loadprefs(path.c_str()), RETOUI);
    }
    g_chksum.chksumtype = -5;
    inichksum();
    EXPECT_EQ(g_chksum.chksumtype, c.type);
  }
  endprefs();
}

}  // namespace
}  // namespace qvs

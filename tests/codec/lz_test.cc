#include "codec/lz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qvs {
namespace {

using bytes = std::vector<std::uint8_t>;

// A missing vector stops the test (callers wrap this in
// ASSERT_NO_FATAL_FAILURE): the cases below index into the streams.
void read_vector(const std::string& name, bytes& out) {
  const std::string path = std::string(QVS_VECTORS_DIR) + "/lzrw/" + name;
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f.good()) << "missing vector " << path;
  out.assign(std::istreambuf_iterator<char>(f), {});
}

struct codec {
  const char* name;
  compress_fn fn;
  const char* ext;
};
const codec codecs[] = {{"LZ1", lz1_compress, ".lz1"},
                        {"LZ3_3", lz3_3_compress, ".lz3"}};

// Every vector code the codecs may take (the LZ3_3 search, the LZ3_3
// decoder) gives the same streams and the same output; where the processor
// lacks one, the codecs take the next below.
const int kSimd[] = {LZ_SIMD_NONE, LZ_SIMD_AVX2, LZ_SIMD_AVX512};

// Working memory as the callers size it, on the heap so that ASan sees any
// access past the identity's size.
bytes working_memory(compress_fn fn) {
  compress_out out;
  EXPECT_EQ(fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out),
            COMPRESS_ACTION_IDENTITY);
  return bytes(out.identity->memory, 0xA5);
}

bytes compress(compress_fn fn, bytes& wrk, const bytes& in) {
  bytes dst(in.size() + COMPRESS_OVERRUN);
  compress_out out;
  EXPECT_EQ(fn(COMPRESS_ACTION_COMPRESS, wrk.data(), in.data(),
               static_cast<std::uint32_t>(in.size()), dst.data(),
               static_cast<std::uint32_t>(dst.size()), &out),
            COMPRESS_ACTION_COMPRESS);
  dst.resize(out.dst_len);
  return dst;
}

// Expands into a buffer of exactly `room` bytes; false when refused.
bool expand(compress_fn fn, bytes& wrk, const bytes& stream, std::size_t room,
            bytes& result) {
  result.assign(room, 0);
  compress_out out;
  int rc = fn(COMPRESS_ACTION_DECOMPRESS, wrk.data(), stream.data(),
              static_cast<std::uint32_t>(stream.size()), result.data(),
              static_cast<std::uint32_t>(room), &out);
  if (rc == COMPRESS_ERROR) {
    EXPECT_EQ(out.dst_len, 0u);
    return false;
  }
  EXPECT_EQ(rc, COMPRESS_ACTION_DECOMPRESS);
  EXPECT_LE(out.dst_len, room);
  result.resize(out.dst_len);
  return true;
}

// The streams of the published reference code, both directions, both codecs.
// Decoding goes into a buffer of exactly the block's size, so a word-wise copy
// that wrote past the block would show under ASan.
TEST(LzVectors, EveryBlockCompressesAndExpandsByteExact) {
  const char* names[] = {
      "empty",        "byte1",       "text17",        "text18",
      "start18",      "run19",       "text287",       "text288",
      "text289",      "group_exact", "fit_lz1",       "over_lz1",
      "fit_lz3",      "over_lz3",    "random1000",    "start_repeat",
      "start_partial", "dist4095",   "dist4096",      "runs",
      "text65536",    "bash63488",   "zeros63488"};
  for (int simd : kSimd) {
    g_lz.simd_limit = simd;
    for (const codec& c : codecs) {
      bytes wrk = working_memory(c.fn);
      for (const char* name : names) {
        SCOPED_TRACE(std::string(c.name) + " " + name + " simd " +
                     std::to_string(simd));
        bytes in, stream;
        ASSERT_NO_FATAL_FAILURE(read_vector(std::string(name) + ".in", in));
        ASSERT_NO_FATAL_FAILURE(read_vector(std::string(name) + c.ext, stream));
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(compress(c.fn, wrk, in), stream);
        bytes back;
        ASSERT_TRUE(expand(c.fn, wrk, stream, in.size(), back));
        EXPECT_EQ(back, in);
      }
    }
  }
  g_lz = lz_state{};
}

TEST(LzIdentity, RecordsNameTheAlgorithmsAndTheirMemory) {
  struct Case {
    compress_fn fn;
    std::uint32_t id, memory;
    std::string name, date;
  };
  const Case cases[] = {
      {lz1_compress, 0x4B3E387Bu, 16387, "LZRW1-A", "22-Jun-1991"},
      {lz3_3_compress, 0x01B90B91u, 16400, "LZRW3-A", "15-Jul-1990"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compress_out out;
    ASSERT_EQ(c.fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0,
                   &out),
              COMPRESS_ACTION_IDENTITY);
    ASSERT_NE(out.identity, nullptr);
    EXPECT_EQ(out.identity->id, c.id);
    EXPECT_EQ(out.identity->memory, c.memory);
    EXPECT_EQ(out.identity->name, c.name);
    EXPECT_STREQ(out.identity->version, "1.0");
    EXPECT_EQ(out.identity->date, c.date);
  }
}

// ---------------------------------------------------------------------------
// An independent model of both compressors, written plainly from the rules
// of the format: byte loops, an LZ1 table that starts empty, LZ3_3 positions
// kept as (text or source, offset).  The codecs' word-wise compares and their
// reuse of hashes must give the same streams.

std::uint32_t model_hash(const std::uint8_t* p) {
  std::uint32_t x = (std::uint32_t{p[0]} << 8) ^ (std::uint32_t{p[1]} << 4) ^
                    std::uint32_t{p[2]};
  return (40543u * x) >> 4;
}

bytes model_compress(bool lz3, const bytes& in) {
  static const std::uint8_t text[] = "123456789012345678";
  const std::size_t len = in.size();
  bytes out = {0, 0, 0, 0};
  std::vector<long> t1(4096, -1);  // LZ1: -1 is an empty slot
  std::vector<long> t3(4096, -1);  // LZ3_3: -1 is the start text
  unsigned cycle = 0, pending = 0;
  auto insert = [&](long pos) {
    t3[(model_hash(&in[pos]) & 0x1FF) * 8 + cycle] = pos;
    cycle = (cycle + 1) % 8;
  };
  std::size_t k = 0, ctrl_at = 0, p = 0;
  while (p < len) {
    if (k % 16 == 0) {
      ctrl_at = out.size();
      out.push_back(0);
      out.push_back(0);
    }
    std::size_t n = 0;
    unsigned value = 0;
    if (len - p >= 18) {
      if (!lz3) {
        std::uint32_t h = model_hash(&in[p]) & 0xFFF;
        long cand = t1[h];
        t1[h] = static_cast<long>(p);
        if (cand >= 0 && static_cast<std::size_t>(cand) < p &&
            p - cand <= 4095) {
          while (n < 18 && in[cand + n] == in[p + n]) ++n;
          if (n < 3) n = 0;
          value = static_cast<unsigned>(p - cand);
        }
      } else {
        std::uint32_t part = (model_hash(&in[p]) & 0x1FF) * 8;
        for (unsigned s = 0; s < 8; ++s) {
          long e = t3[part + s];
          const std::uint8_t* c = e < 0 ? text : &in[e];
          std::size_t m = 0;
          while (m < 18 && c[m] == in[p + m]) ++m;
          if (m >= 3 && m > n) {
            n = m;
            value = part + s;
          }
        }
        if (n >= 3) {
          if (pending >= 1) insert(static_cast<long>(p - pending));
          if (pending == 2) insert(static_cast<long>(p - 1));
          pending = 0;
          t3[(value & ~7u) + cycle] = static_cast<long>(p);
          cycle = (cycle + 1) % 8;
        } else {
          if (++pending == 3) {
            insert(static_cast<long>(p - 2));
            pending = 2;
          }
        }
      }
    }
    if (n >= 3) {
      out[ctrl_at + (k % 16) / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
      out.push_back(static_cast<std::uint8_t>(((value >> 8) << 4) | (n - 3)));
      out.push_back(static_cast<std::uint8_t>(value & 0xFF));
      p += n;
    } else {
      out.push_back(in[p]);
      p += 1;
    }
    ++k;
  }
  std::size_t written = out.size();
  if (k % 16 != 0) {
    for (std::size_t i = k % 16; i < 16; ++i)
      out[ctrl_at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  } else {
    written += 2;  // the control word reserved for a group that never came
  }
  if (written > len) {
    out = {1, 0, 0, 0};
    out.insert(out.end(), in.begin(), in.end());
  }
  return out;
}

// Blocks with structure: runs of literals and copies at every kind of
// distance (overlapping ones included), some bytes from a small alphabet.
bytes structured_block(std::mt19937& rng, std::size_t len) {
  bytes b;
  b.reserve(len);
  std::uniform_int_distribution<int> kind(0, 9), byte(0, 255), small(0, 3);
  while (b.size() < len) {
    int k = kind(rng);
    std::size_t n = 1 + rng() % 40;
    if (k < 3 || b.empty()) {
      for (std::size_t i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(k == 0 ? 'a' + small(rng)
                                                     : byte(rng)));
    } else {
      std::size_t maxd = k < 6 ? 16 : (k < 8 ? 4200 : b.size());
      std::size_t d = 1 + rng() % std::min(maxd, b.size());
      for (std::size_t i = 0; i < n; ++i) b.push_back(b[b.size() - d]);
    }
  }
  b.resize(len);
  return b;
}

TEST(LzModel, RandomBlocksGiveTheModelsStreamsAndRoundTrip) {
  std::mt19937 rng(12345);
  const std::size_t sizes[] = {0, 1, 17, 18, 19, 100, 287, 288, 289, 1000,
                               4096, 4097, 20000, 63488, 65536};
  for (const codec& c : codecs) {
    bytes wrk = working_memory(c.fn);
    for (int round = 0; round < 12; ++round) {
      g_lz.simd_limit = kSimd[round % 3];
      for (std::size_t size : sizes) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size) +
                     " round " + std::to_string(round));
        bytes in = structured_block(rng, size);
        bytes stream = compress(c.fn, wrk, in);
        ASSERT_EQ(stream, model_compress(c.fn == lz3_3_compress, in));
        EXPECT_LE(stream.size(), std::max<std::size_t>(size, 1) + 4);
        if (stream[0] == FLAG_COMPRESS) {
          EXPECT_LE(stream.size(), size);
        }
        bytes back;
        ASSERT_TRUE(expand(c.fn, wrk, stream, size, back));
        EXPECT_EQ(back, in);
      }
    }
  }
  g_lz = lz_state{};
}

// Blocks beyond 64 KiB take another table layout in LZ1; the stream rules
// stay the same.
TEST(LzModel, BlocksLargerThan64KiBRoundTrip) {
  std::mt19937 rng(99);
  bytes in = structured_block(rng, 200000);
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    bytes wrk = working_memory(c.fn);
    bytes stream = compress(c.fn, wrk, in);
    EXPECT_EQ(stream, model_compress(c.fn == lz3_3_compress, in));
    bytes back;
    ASSERT_TRUE(expand(c.fn, wrk, stream, in.size(), back));
    EXPECT_EQ(back, in);
  }
}

// The working memory may start at any address; the codecs align their table
// inside the identity's size.  The buffers are exact, so ASan sees any
// access past them.
TEST(LzModel, WorkingMemoryNeedNotBeAligned) {
  std::mt19937 rng(5);
  const bytes small = structured_block(rng, 63488);
  const bytes large = structured_block(rng, 100000);  // 32-bit LZ1 table
  for (const codec& c : codecs) {
    const bytes aligned = working_memory(c.fn);
    for (std::size_t offset = 1; offset < 4; ++offset) {
      for (const bytes* in : {&small, &large}) {
        SCOPED_TRACE(std::string(c.name) + " offset " + std::to_string(offset) +
                     " size " + std::to_string(in->size()));
        std::vector<std::uint8_t> raw(offset + aligned.size());
        bytes dst(in->size() + COMPRESS_OVERRUN);
        compress_out out;
        ASSERT_EQ(c.fn(COMPRESS_ACTION_COMPRESS, raw.data() + offset,
                       in->data(), static_cast<std::uint32_t>(in->size()),
                       dst.data(), static_cast<std::uint32_t>(dst.size()),
                       &out),
                  COMPRESS_ACTION_COMPRESS);
        dst.resize(out.dst_len);
        EXPECT_EQ(dst, model_compress(c.fn == lz3_3_compress, *in));
        bytes back(in->size());
        ASSERT_EQ(c.fn(COMPRESS_ACTION_DECOMPRESS, raw.data() + offset,
                       dst.data(), static_cast<std::uint32_t>(dst.size()),
                       back.data(), static_cast<std::uint32_t>(back.size()),
                       &out),
                  COMPRESS_ACTION_DECOMPRESS);
        EXPECT_EQ(back, *in);
      }
    }
  }
}

// The table left in the working memory by one block must not change the next
// block's stream: the same block gives the same bytes whatever came before.
TEST(LzModel, StreamDoesNotDependOnThePreviousBlock) {
  std::mt19937 rng(7);
  bytes first = structured_block(rng, 63488);
  // The second block repeats much of the first, so stale entries would match.
  bytes second(first.begin() + 1000, first.end());
  second.resize(63488, 'x');
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    bytes fresh = working_memory(c.fn);
    bytes expected = compress(c.fn, fresh, second);
    bytes used = working_memory(c.fn);
    (void)compress(c.fn, used, first);
    EXPECT_EQ(compress(c.fn, used, second), expected);
  }
}

// The decoders, written plainly from the rules of the format: byte loops, and
// for LZ3_3 the table updated after every item with its cycle counter and
// count of pending literals.
bytes model_expand(bool lz3, const bytes& s) {
  static const std::uint8_t text[] = "123456789012345678";
  bytes out;
  std::vector<long> t3(4096, -1);  // -1 is the start text
  unsigned cycle = 0, pending = 0;
  auto insert = [&](std::size_t pos) {
    t3[(model_hash(&out[pos]) & 0x1FF) * 8 + cycle] = static_cast<long>(pos);
    cycle = (cycle + 1) % 8;
  };
  std::size_t ip = 4;
  while (ip < s.size()) {
    const unsigned ctrl = s[ip] | (unsigned{s[ip + 1]} << 8);
    ip += 2;
    for (unsigned i = 0; i < 16 && ip < s.size(); ++i) {
      if (((ctrl >> i) & 1) == 0) {
        out.push_back(s[ip++]);
        if (lz3 && ++pending == 3) {
          insert(out.size() - 3);
          pending = 2;
        }
        continue;
      }
      const unsigned value = ((unsigned{s[ip]} >> 4) << 8) | s[ip + 1];
      const std::size_t n = (s[ip] & 0x0F) + 3u;
      ip += 2;
      const std::size_t q = out.size();
      if (!lz3) {
        for (std::size_t k = 0; k < n; ++k) out.push_back(out[q - value + k]);
        continue;
      }
      const long e = t3[value];
      for (std::size_t k = 0; k < n; ++k)
        out.push_back(e < 0 ? text[k] : out[static_cast<std::size_t>(e) + k]);
      if (pending >= 1) insert(q - pending);
      if (pending == 2) insert(q - 1);
      pending = 0;
      t3[(value & ~7u) + cycle] = static_cast<long>(q);
      cycle = (cycle + 1) % 8;
    }
  }
  return out;
}

// A well-formed stream of random items, copies with the given percentage:
// LZ1 distances anywhere in the output written (short ones, which overlap,
// as often as not), LZ3_3 indexes anywhere in the table, so copies come from
// slots and partitions the compressor would not choose.
bytes random_stream(std::mt19937& rng, bool lz3, std::size_t items,
                    unsigned copy_percent) {
  bytes s = {0, 0, 0, 0};
  std::size_t written = 0, ctrl_at = 0;
  for (std::size_t k = 0; k < items; ++k) {
    if (k % 16 == 0) {
      ctrl_at = s.size();
      s.push_back(0);
      s.push_back(0);
    }
    const bool copy = rng() % 100 < copy_percent && (lz3 || written > 0);
    if (!copy) {
      s.push_back(static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 'a' + rng() % 3));
      ++written;
      continue;
    }
    const unsigned n = 3 + rng() % 16;
    unsigned value;
    if (lz3) {
      value = rng() % 4096;
    } else {
      const std::size_t far = std::min<std::size_t>(written, 4095);
      value = static_cast<unsigned>(
          1 + rng() % (rng() % 2 == 0 ? std::min<std::size_t>(far, 20) : far));
    }
    s[ctrl_at + (k % 16) / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    s.push_back(static_cast<std::uint8_t>(((value >> 8) << 4) | (n - 3)));
    s.push_back(static_cast<std::uint8_t>(value));
    written += n;
  }
  for (std::size_t i = items % 16; items % 16 != 0 && i < 16; ++i)
    s[ctrl_at + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return s;
}

// The decoders take any well-formed stream, not only the compressors' own:
// the output is the model's whether the room is exact or generous.
// With few copies, literal runs of every length cross group ends and the
// ends of the vector decoder's batches.
TEST(LzModel, RandomWellFormedStreamsExpandAsTheModelExpandsThem) {
  std::mt19937 rng(31337);
  const std::size_t items[] = {1, 2, 3, 15, 16, 17, 33, 300, 5000, 20000};
  const unsigned copy_percents[] = {5, 45, 95};
  for (const codec& c : codecs) {
    bytes wrk = working_memory(c.fn);
    const bool lz3 = c.fn == lz3_3_compress;
    for (std::size_t count : items) {
      for (unsigned percent : copy_percents) {
        const bytes stream = random_stream(rng, lz3, count, percent);
        const bytes expected = model_expand(lz3, stream);
        for (int simd : kSimd) {
          g_lz.simd_limit = simd;
          SCOPED_TRACE(std::string(c.name) + " items " +
                       std::to_string(count) + " copies " +
                       std::to_string(percent) + "% simd " +
                       std::to_string(simd));
          for (std::size_t room :
               {expected.size(), expected.size() + COMPRESS_OVERRUN}) {
            bytes back;
            ASSERT_TRUE(expand(c.fn, wrk, stream, room, back));
            EXPECT_EQ(back, expected);
          }
        }
      }
    }
  }
  g_lz = lz_state{};
}

// ---------------------------------------------------------------------------
// Streams that must be refused, never followed out of bounds.

TEST(LzMalformed, BadStreamsAreRefused) {
  struct Case {
    const char* what;
    bool lz1, lz3;  // refused by which codec
    bytes stream;
    std::size_t room;
  };
  const Case cases[] = {
      {"no header", true, true, {}, 64},
      {"short header", true, true, {0, 0, 0}, 64},
      {"truncated control word", true, true, {0, 0, 0, 0, 0x00}, 64},
      {"control word with no item", true, true, {0, 0, 0, 0, 0x00, 0x00}, 64},
      {"truncated copy item", true, true, {0, 0, 0, 0, 0x01, 0x00, 0x0F}, 64},
      {"literal then truncated copy",
       true,
       true,
       {0, 0, 0, 0, 0x02, 0x00, 'a', 0x0F},
       64},
      {"distance 0", true, false, {0, 0, 0, 0, 0x02, 0x00, 'a', 0x00, 0x00},
       64},
      {"distance beyond the output",
       true,
       false,
       {0, 0, 0, 0, 0x02, 0x00, 'a', 0x00, 0x02},
       64},
      {"first item a copy (LZ1 has nothing behind it)",
       true,
       false,
       {0, 0, 0, 0, 0x01, 0x00, 0x0F, 0x01},
       64},
      {"copy longer than the room",
       true,
       true,
       {0, 0, 0, 0, 0x02, 0x00, 'a', 0x0F, 0x01},
       18},
      {"literals beyond the room", true, true, {0, 0, 0, 0, 0, 0, 'a', 'b', 'c'},
       2},
      {"copied form longer than the room", true, true, {1, 0, 0, 0, 1, 2, 3},
       2},
  };
  for (const codec& c : codecs) {
    bytes wrk = working_memory(c.fn);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + k.what);
      bytes result;
      bool refused = !expand(c.fn, wrk, k.stream, k.room, result);
      EXPECT_EQ(refused, c.fn == lz1_compress ? k.lz1 : k.lz3);
    }
  }
}

TEST(LzMalformed, WellFormedEdgeStreamsAreTaken) {
  struct Case {
    const char* what;
    compress_fn fn;
    bytes stream;
    bytes expected;
  };
  const Case cases[] = {
      {"LZ1 empty compressed form", lz1_compress, {0, 0, 0, 0}, {}},
      {"LZ3_3 empty compressed form", lz3_3_compress, {0, 0, 0, 0}, {}},
      {"empty copied form", lz1_compress, {1, 0, 0, 0}, {}},
      // Any flag but 1 is the compressed form.
      {"flag 7", lz1_compress, {7, 0, 0, 0, 0xFE, 0xFF, 'a'}, {'a'}},
      // Last group: literal, copy at distance 1 of 3 bytes; unused bits 0 or
      // 1 make no difference to a decoder.
      {"unused bits zero", lz1_compress, {0, 0, 0, 0, 0x02, 0x00, 'a', 0x00, 1},
       {'a', 'a', 'a', 'a'}},
      // Any LZ3_3 index refers to the start text at the start of a block.
      {"LZ3_3 index 4095",
       lz3_3_compress,
       {0, 0, 0, 0, 0x01, 0x00, 0xF2, 0xFF},
       {'1', '2', '3', '4', '5'}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bytes wrk = working_memory(k.fn);
    bytes result;
    ASSERT_TRUE(expand(k.fn, wrk, k.stream, 64, result));
    EXPECT_EQ(result, k.expected);
  }
}

TEST(LzMalformed, BadCallsAreRefused) {
  bytes wrk = working_memory(lz3_3_compress);
  bytes src(100, 'a'), dst(100 + COMPRESS_OVERRUN);
  compress_out out;
  for (const codec& c : codecs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn(3, wrk.data(), src.data(), 100, dst.data(), 1124, &out),
              COMPRESS_ERROR);
    EXPECT_EQ(c.fn(COMPRESS_ACTION_COMPRESS, wrk.data(), src.data(), 100,
                   dst.data(), 100 + COMPRESS_OVERRUN - 1, &out),
              COMPRESS_ERROR);
    EXPECT_EQ(c.fn(COMPRESS_ACTION_COMPRESS, nullptr, src.data(), 100,
                   dst.data(), 1124, &out),
              COMPRESS_ERROR);
    EXPECT_EQ(c.fn(COMPRESS_ACTION_COMPRESS, wrk.data(), src.data(), 100,
                   dst.data(), 1124, nullptr),
              COMPRESS_ERROR);
  }
  EXPECT_EQ(lz3_3_compress(COMPRESS_ACTION_DECOMPRESS, nullptr, src.data(),
                           100, dst.data(), 1124, &out),
            COMPRESS_ERROR);
}

// Random damage to real streams: every result is either a refusal or an
// output within the room given, the same at every vector level.  Run under
// ASan, any read or write out of bounds fails the test.
TEST(LzMalformed, RandomCorruptionsNeverOverrun) {
  std::mt19937 rng(2024);
  const char* names[] = {"text287", "runs", "bash63488", "start_repeat",
                         "dist4095"};
  for (const codec& c : codecs) {
    bytes wrk = working_memory(c.fn);
    for (const char* name : names) {
      SCOPED_TRACE(std::string(c.name) + " " + name);
      bytes in, good;
      ASSERT_NO_FATAL_FAILURE(read_vector(std::string(name) + ".in", in));
      ASSERT_NO_FATAL_FAILURE(read_vector(std::string(name) + c.ext, good));
      ASSERT_GT(good.size(), 4u);
      for (int trial = 0; trial < 300; ++trial) {
        bytes s = good;
        switch (trial % 4) {
          case 0:  // flip a few bytes
            for (int k = 0; k < 1 + trial % 5; ++k)
              s[4 + rng() % (s.size() - 4)] ^=
                  static_cast<std::uint8_t>(1 + rng() % 255);
            break;
          case 1:  // cut the stream short
            s.resize(4 + rng() % (s.size() - 4));
            break;
          case 2:  // random bytes after a valid header
            for (std::size_t i = 4 + rng() % (s.size() - 4); i < s.size(); ++i)
              s[i] = static_cast<std::uint8_t>(rng());
            break;
          default:  // extra bytes at the end
            for (int k = 0; k < 1 + trial % 40; ++k)
              s.push_back(static_cast<std::uint8_t>(rng()));
            break;
        }
        s[0] = FLAG_COMPRESS;
        const std::size_t rooms[] = {in.size(), in.size() / 2,
                                     in.size() + COMPRESS_OVERRUN};
        for (std::size_t room : rooms) {
          // Every vector level takes the same decision and gives the same
          // output.
          bytes first, result;
          g_lz.simd_limit = kSimd[0];
          const bool taken = expand(c.fn, wrk, s, room, first);
          for (int simd : kSimd) {
            g_lz.simd_limit = simd;
            ASSERT_EQ(expand(c.fn, wrk, s, room, result), taken)
                << "trial " << trial << " room " << room << " simd " << simd;
            if (taken) {
              ASSERT_EQ(result, first)
                  << "trial " << trial << " room " << room << " simd "
                  << simd;
            }
          }
        }
      }
    }
  }
  g_lz = lz_state{};
}

}  // namespace
}  // namespace qvs

/*
 * Computes three running checksums over data fed in pieces: a CRC, a Fletcher pair kept modulo
 * 255, and a 16-bit byte sum. chksum_start resets an accumulator and fixes its type, chksum_add
 * feeds bytes, and chksum_value or chksum_text read the result; CHKSUM_ALL updates all three sums
 * at once. For the Fletcher and byte sums, chksum_add calls the fastest kernel the processor
 * offers, capped by g_chksum.simd_limit and looked up again on every call. chksum_add_bytewise
 * computes the same sums one byte at a time. inichksum sets the global type from the CHECKSUM
 * preference.
 */
#include "codec/checksum.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/log.h"

#if defined(QVS_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only x86 builds compile the SSE2 and AVX2 kernels below.
#define QVS_CHKSUM_X86 1
#endif

namespace qvs {

constexpr int log_module = 5500;

// constinit means it is set up at compile time, ready before any dynamic initializer; it holds the
// chosen type, simd_limit and the CRC table used by the bytewise path.
constinit chksum_state g_chksum;

namespace {

// Fletcher and the byte sum are linear in the bytes, so a run is summed in
// chunks without reducing at every byte.  For a chunk b[0..n) the chunk sums
//   A = sum b[j]              B = sum (n - j) * b[j]
// advance the state by  flsum2 += n * flsum1 + B,  flsum1 += A  (mod 255).
// With n <= 4096, B < 255 * 4096 * 4097 / 2 < 2^32, so 32-bit lanes hold it.
constexpr std::size_t FL_CHUNK = 4096;

struct chunk_sums {
  std::uint32_t a;  // sum of the bytes
  std::uint32_t b;  // sum of the bytes weighted n - j
};

// b adds the running total a after each byte, so byte j counts n - j times: for bytes {1,2}, a = 3
// and b = 1 + 3 = 4 = 2*1 + 1*2.
chunk_sums sums_portable(const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = 0, b = 0;
  for (std::size_t j = 0; j < n; ++j) {
    a += p[j];
    b += a;
  }
  return {a, b};
}

std::uint32_t bytesum_portable(const std::uint8_t* p, std::size_t n) {
  // Four separate sums let the adds run in parallel; truncating to 32 bits is exact because
  // chksum_add passes at most 1 MiB at a time.
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    s0 += p[j];
    s1 += p[j + 1];
    s2 += p[j + 2];
    s3 += p[j + 3];
  }
  for (; j < n; ++j) s0 += p[j];
  return static_cast<std::uint32_t>(s0 + s1 + s2 + s3);
}

#if defined(QVS_CHKSUM_X86)

// The first shuffle adds the swapped 64-bit halves and the second the swapped neighbour lanes,
// leaving the total of all four lanes in lane 0.
__attribute__((target("sse2"))) std::uint32_t hsum_epi32_sse2(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// 16 bytes a step: the bytes widened to 16 bits and weighted 16..1.
__attribute__((target("sse2"))) chunk_sums sums_sse2(const std::uint8_t* p,
                                                     std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i vs1 = zero, vs2 = zero;
  std::size_t steps = n / 16;
  for (std::size_t i = 0; i < steps; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // Before each 16-byte step, every byte summed so far gains weight 16, so B takes 16 times the
    // running sum (shift by 4).
    vs2 = _mm_add_epi32(vs2, _mm_slli_epi32(vs1, 4));
    // A SAD against zero sums each 8-byte half into one lane; the horizontal add then collects all
    // of them.
    vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(v, zero));
    __m128i lo = _mm_unpacklo_epi8(v, zero);
    __m128i hi = _mm_unpackhi_epi8(v, zero);
    vs2 = _mm_add_epi32(
        vs2, _mm_add_epi32(_mm_madd_epi16(lo, w_lo), _mm_madd_epi16(hi, w_hi)));
  }
  std::uint32_t a = hsum_epi32_sse2(vs1);
  std::uint32_t b = hsum_epi32_sse2(vs2);
  // The tail: every byte so far is weighted by the tail's length more.
  std::size_t done = steps * 16, rest = n - done;
  chunk_sums t = sums_portable(p + done, rest);
  // With n = 20, 16 bytes go by vector and rest = 4; every earlier byte then gains weight 4, hence
  // b + 4 * a.
  return {a + t.a, b + static_cast<std::uint32_t>(rest) * a + t.b};
}

__attribute__((target("sse2"))) std::uint32_t bytesum_sse2(
    const std::uint8_t* p, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s0 = zero, s1 = zero;
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    s0 = _mm_add_epi64(
        s0,
        _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)),
                     zero));
    s1 = _mm_add_epi64(
        s1, _mm_sad_epu8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 16)),
                zero));
  }
  __m128i s = _mm_add_epi64(s0, s1);
  // Folds the high 64-bit lane into the low one; the low 32 bits hold the whole sum within the
  // caller's 1 MiB cap.
  s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) +
         bytesum_portable(p + j, n - j);
}

__attribute__((target("avx2"))) std::uint32_t hsum_epi32_avx2(__m256i v) {
  __m128i s =
      _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// 64 bytes a step in two vectors: the first weighted 64..33, the second
// 32..1 (maddubs: unsigned bytes times small signed weights, no overflow).
__attribute__((target("avx2"))) chunk_sums sums_avx2(const std::uint8_t* p,
                                                     std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i w_hi = _mm256_setr_epi8(
      64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
      46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33);
  const __m256i w_lo = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23,
                                        22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                        12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i vs1 = zero, vs2 = zero, vs2b = zero;
  std::size_t steps = n / 64;
  for (std::size_t i = 0; i < steps; ++i) {
    const auto* q = reinterpret_cast<const __m256i*>(p + 64 * i);
    __m256i v0 = _mm256_loadu_si256(q);
    __m256i v1 = _mm256_loadu_si256(q + 1);
    // A shift by 6 multiplies by 64, the width of one step.
    vs2 = _mm256_add_epi32(vs2, _mm256_slli_epi32(vs1, 6));
    vs1 = _mm256_add_epi32(vs1, _mm256_add_epi32(_mm256_sad_epu8(v0, zero),
                                                 _mm256_sad_epu8(v1, zero)));
    // Each 16-bit pair sum stays below 255 * 127; adding the two vectors in
    // 16 bits could overflow, so they are widened first.
    __m256i m0 = _mm256_madd_epi16(_mm256_maddubs_epi16(v0, w_hi), ones);
    // maddubs needs its second operand as signed bytes, and the weights, at most 64, fit in them.
    __m256i m1 = _mm256_madd_epi16(_mm256_maddubs_epi16(v1, w_lo), ones);
    vs2b = _mm256_add_epi32(vs2b, _mm256_add_epi32(m0, m1));
  }
  std::uint32_t a = hsum_epi32_avx2(vs1);
  // The two weighted partial sums join to form B.
  std::uint32_t b = hsum_epi32_avx2(_mm256_add_epi32(vs2, vs2b));
  std::size_t done = steps * 64, rest = n - done;
  chunk_sums t = sums_portable(p + done, rest);
  return {a + t.a, b + static_cast<std::uint32_t>(rest) * a + t.b};
}

__attribute__((target("avx2"))) std::uint32_t bytesum_avx2(
    const std::uint8_t* p, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s0 = zero, s1 = zero;
  std::size_t j = 0;
  for (; j + 64 <= n; j += 64) {
    const auto* q = reinterpret_cast<const __m256i*>(p + j);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(_mm256_loadu_si256(q), zero));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(_mm256_loadu_si256(q + 1), zero));
  }
  __m256i s = _mm256_add_epi64(s0, s1);
  __m128i h =
      _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(h)) +
         bytesum_portable(p + j, n - j);
}

#endif  // QVS_CHKSUM_X86

using sums_fn = chunk_sums (*)(const std::uint8_t*, std::size_t);
using bytesum_fn = std::uint32_t (*)(const std::uint8_t*, std::size_t);

struct chksum_kernels {
  sums_fn sums;
  bytesum_fn bytesum;
};

// The vector code this processor offers, asked once.
int cpu_simd_level() {
  static const int level = [] {
#if defined(QVS_CHKSUM_X86)
    // Initializes the CPU data that the feature checks read.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return CHKSUM_SIMD_AVX2;
    if (__builtin_cpu_supports("sse2")) return CHKSUM_SIMD_SSE2;
#endif
    return CHKSUM_SIMD_NONE;
  }();
  return level;
}

int simd_level() {
  int cpu = cpu_simd_level();
  // Takes the numerically smaller of the CPU level and simd_limit.
  return g_chksum.simd_limit < cpu ? g_chksum.simd_limit : cpu;
}

// Chosen on every call, so a change of simd_limit affects the next add.
chksum_kernels kernels() {
#if defined(QVS_CHKSUM_X86)
  switch (simd_level()) {
    case CHKSUM_SIMD_AVX2:
      return {sums_avx2, bytesum_avx2};
    case CHKSUM_SIMD_SSE2:
      return {sums_sse2, bytesum_sse2};
    default:
      break;
  }
#endif
  return {sums_portable, bytesum_portable};
}

void fletcher_add(chksum_acc& acc, const std::uint8_t* p, std::size_t len) {
  sums_fn sums = kernels().sums;
  // Reducing first puts both sums in 0..254 whatever state came in.
  std::uint32_t s1 = acc.flsum1 % 255, s2 = acc.flsum2 % 255;
  while (len > 0) {
    std::size_t n = len < FL_CHUNK ? len : FL_CHUNK;
    chunk_sums cs = sums(p, n);
    // Worked case: s1 10, s2 5, chunk {1,2} with A 3 and B 4 gives s2 = 5 + 2*10 + 4 = 29 and s1 =
    // 13, as the bytewise loop does.
    s2 = static_cast<std::uint32_t>(
        (s2 + static_cast<std::uint64_t>(n) * s1 + cs.b) % 255);
    s1 = (s1 + cs.a) % 255;
    p += n;
    len -= n;
  }
  acc.flsum1 = s1;
  acc.flsum2 = s2;
}

// Slicing tables for the portable CRC: crc_slices[k][i] is the register after
// i << 24 has gone through k + 1 zero bytes.
struct crc_slice_tables {
  std::uint32_t t[8][256];
};
constexpr crc_slice_tables make_crc_slices() {
  crc_slice_tables s{};
  auto base = make_crc32_table();
  for (int i = 0; i < 256; ++i) s.t[0][i] = base[i];
  // Each table adds one zero byte to the previous one: shift left by 8 and fold the byte shifted
  // out back in through the base table.
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 256; ++i)
      s.t[k][i] = (s.t[k - 1][i] << 8) ^ base[s.t[k - 1][i] >> 24];
  return s;
}
constexpr crc_slice_tables crc_slices = make_crc_slices();

// Big-endian because the register is MSB-first: the first byte in memory meets the top byte of the
// register.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t crc_portable(std::uint32_t crc, const std::uint8_t* p,
                           std::size_t len) {
  const auto& t = crc_slices.t;
  while (len >= 8) {
    // The top byte of x still has 8 bytes to pass, so it uses t[7]; the low byte of y has 1 left,
    // so it uses t[0].
    std::uint32_t x = crc ^ load_be32(p);
    std::uint32_t y = load_be32(p + 4);
    crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^
          t[4][x & 0xFF] ^ t[3][y >> 24] ^ t[2][(y >> 16) & 0xFF] ^
          t[1][(y >> 8) & 0xFF] ^ t[0][y & 0xFF];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
  return crc;
}

void crc_add(chksum_acc& acc, const std::uint8_t* p, std::size_t len) {
#if defined(QVS_HAVE_ISAL)
  // ISA-L's crc32_ieee complements its seed on entry and its result on exit;
  // the register kept here is the uncomplemented one.
  if (g_chksum.simd_limit != CHKSUM_SIMD_NONE) {
    // Used unless simd_limit is CHKSUM_SIMD_NONE, so that setting also sends the CRC through the
    // portable code.
    acc.crc = ~crc32_ieee(~acc.crc, p, len);
    return;
  }
#endif
  acc.crc = crc_portable(acc.crc, p, len);
}

// The "%hu"/"%lu" texts of the value; a uint32 has at most 10 digits.
chksum_text_buf to_text(std::uint32_t v) {
  char tmp[16];
  // res.ptr marks the end of the digits and no terminator is written, so the length is the pointer
  // difference.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  chksum_text_buf out;
  (void)out.assign(
      std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
  return out;
}

}  // namespace

void inichksum() {
  // Any value other than the CRC and byte-sum codes selects Fletcher.
  const int type = kdq_atoi(getpref("CHECKSUM"));
  if (type == CHKSUM_CRC) {
    g_chksum.chksumtype = CHKSUM_CRC;
    err_log(3, "Using CRC checksum for file checking");
  } else if (type == CHKSUM_BYTESUM) {
    g_chksum.chksumtype = CHKSUM_BYTESUM;
    err_log(3, "Using byte summation checksum for file checking");
  } else {
    g_chksum.chksumtype = CHKSUM_FLETCHER;
    err_log(3, "Using Fletcher's algorithm for file checking");
  }
  KDLOG(50, 1, "Checksum type %d", g_chksum.chksumtype);
}

void chksum_start(chksum_acc& acc, int type) {
  // Unknown types fall back to Fletcher, in line with chksum_add running Fletcher for anything
  // that is not CRC or byte sum.
  if (type != CHKSUM_CRC && type != CHKSUM_BYTESUM && type != CHKSUM_ALL)
    type = CHKSUM_FLETCHER;
  // Value-initialization clears every sum, so a reused accumulator carries nothing over.
  acc = chksum_acc{};
  acc.type = type;
}

void chksum_add(chksum_acc& acc, const void* buf, std::size_t len) {
  if (len == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  bool all = acc.type == CHKSUM_ALL;
  if (all || acc.type == CHKSUM_CRC) crc_add(acc, p, len);
  if (all || acc.type == CHKSUM_BYTESUM) {
    bytesum_fn sum = kernels().bytesum;
    std::uint32_t s = acc.bytesum;
    // Chunks keep the 32-bit lane sums far from overflow.
    for (std::size_t off = 0; off < len; off += (1u << 20)) {
      std::size_t n = len - off < (1u << 20) ? len - off : (1u << 20);
      s += sum(p + off, n);
    }
    // Only the low 16 bits are kept: a sum of 70000 is stored as 4464.
    acc.bytesum = static_cast<std::uint16_t>(s);
  }
  if (all || (acc.type != CHKSUM_CRC && acc.type != CHKSUM_BYTESUM))
    fletcher_add(acc, p, len);
}

void chksum_add_bytewise(chksum_acc& acc, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  bool all = acc.type == CHKSUM_ALL;
  bool crc = all || acc.type == CHKSUM_CRC;
  bool bsum = all || acc.type == CHKSUM_BYTESUM;
  bool fl = all || (!crc && !bsum);
  const auto& table = g_chksum.crc32_table;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t b = p[i];
    if (crc) acc.crc = (acc.crc << 8) ^ table[(acc.crc >> 24) ^ b];
    if (bsum) acc.bytesum = static_cast<std::uint16_t>(acc.bytesum + b);
    if (fl) {
      acc.flsum1 += b;
      // flsum1 was at most 254 + 255, so one subtraction brings it back to 0..254.
      if (acc.flsum1 > 254) acc.flsum1 -= 255;
      acc.flsum2 += acc.flsum1;
      // Reducing only near the limit spares a division at most bytes; 255 * 2^24 plus at most 254
      // stays below 2^32.
      if (acc.flsum2 >= 255u * 0x1000000u) acc.flsum2 %= 255;
    }
  }
  // The final reduction leaves flsum2 in 0..254, the range fletcher_add leaves it in.
  if (fl) acc.flsum2 %= 255;
}

// The type argument picks the value to read, independently of acc.type.
std::uint32_t chksum_value(const chksum_acc& acc, int type) {
  switch (type) {
    case CHKSUM_CRC:
      // Only the result is complemented; the register stays uncomplemented for further adds.
      return ~acc.crc;
    case CHKSUM_BYTESUM:
      return acc.bytesum;
    default:
      // flsum1 is the high part and flsum2 the low: 13 and 29 give 13 * 256 + 29 = 3357.
      return acc.flsum1 * 256 + acc.flsum2 % 255;
  }
}

chksum_text_buf chksum_text(const chksum_acc& acc, int type) {
  return to_text(chksum_value(acc, type));
}

}  // namespace qvs

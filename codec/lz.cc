/*
 * Implements the two codec entry points. Each first validates its arguments with check_call, then
 * does one of three things: answers the identity action with a static record, compresses with an
 * encoder chosen by block size and vector level, or hands the stream to a decoder. An encoder that
 * returns 0 makes the entry point store the block in copied form instead. The processor's vector
 * level is probed once per process, and lz_simd caps it by g_lz.simd_limit.
 */
#include "codec/lz.h"

#include <cstring>

#include "codec/lz_internal.h"
#include "lib/log.h"

namespace qvs {

// Initialised at compile time, so simd_limit is already LZ_SIMD_AVX512 before any dynamic
// initialiser runs; tests lower it to reach other paths.
constinit lz_state g_lz;

namespace lz_internal {

namespace {

const compress_identity lz1_identity = {
    0x4B3E387Bu, 0x4003u, "LZRW1-A", "1.0", "22-Jun-1991", "", "", "", ""};
const compress_identity lz3_identity = {
    0x01B90B91u, 0x4010u, "LZRW3-A", "1.0", "15-Jul-1990", "", "", "", ""};

// Writes the copied form: flag 1, three zeros, the source.
std::uint32_t store_copied(const std::uint8_t* src, std::uint32_t len,
                           std::uint8_t* dst) {
  dst[0] = FLAG_COPY;
  dst[1] = dst[2] = dst[3] = 0;
  // With len 0 the source may be null, since check_call accepts that, so memcpy is skipped.
  if (len > 0) std::memcpy(dst + 4, src, len);
  // A 100-byte source gives a 104-byte stream, well inside the COMPRESS_OVERRUN room the
  // destination must have.
  return len + 4;
}

// The highest vector code the processor can run: AVX2 with BMI1/2 (for the
// scalar part of the same functions) for the compressors; for the LZ3_3
// decoder's AVX-512 form also the byte and word permutes and compresses it
// uses (VBMI, VBMI2), which only 64-bit builds have.
int lz_cpu_level() {
#if defined(QVS_LZ_X86)
  // The probe runs once, on the first call, and later calls return the stored level.
  static const int level = [] {
    // Sets up the feature data so the tests below also work when called before static constructors
    // have run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") == 0 ||
        __builtin_cpu_supports("bmi") == 0 ||
        __builtin_cpu_supports("bmi2") == 0)
      return LZ_SIMD_NONE;
#if defined(QVS_LZ_WIDE)
    if (__builtin_cpu_supports("avx512f") != 0 &&
        __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vl") != 0 &&
        __builtin_cpu_supports("avx512vbmi") != 0 &&
        __builtin_cpu_supports("avx512vbmi2") != 0 &&
        __builtin_cpu_supports("popcnt") != 0)
      return LZ_SIMD_AVX512;
#endif
    return LZ_SIMD_AVX2;
  }();
  return level;
#else
  return LZ_SIMD_NONE;
#endif
}

// Checks common to both entry points; false when the call is refused.
bool check_call(std::uint16_t action, void* wrk_mem, const void* src,
                std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                compress_out* out, bool needs_wrk, const char* name) {
  if (out == nullptr) return false;
  // Cleared before any refusal, so every COMPRESS_ERROR leaves dst_len at 0.
  out->dst_len = 0;
  if (action == COMPRESS_ACTION_IDENTITY) return true;
  // A null pointer is accepted only with a zero length.
  if ((src == nullptr && src_len > 0) || (dst == nullptr && dst_size > 0)) {
    KDLOG(10, 10, "%s called without buffers", name);
    return false;
  }
  if (action == COMPRESS_ACTION_COMPRESS) {
    if (wrk_mem == nullptr || dst == nullptr) {
      KDLOG(10, 11, "%s called without working memory", name);
      return false;
    }
    // src_len is tested first, so the sum is at most 2^30 + 1024 and cannot wrap.
    if (src_len > COMPRESS_MAX_BLOCK || dst_size < src_len + COMPRESS_OVERRUN) {
      KDLOG(10, 12, "%s: block of %u bytes does not fit %u bytes", name,
            src_len, dst_size);
      return false;
    }
    return true;
  }
  if (action == COMPRESS_ACTION_DECOMPRESS) {
    // LZ1 passes needs_wrk false; LZ3_3 passes true.
    if (needs_wrk && wrk_mem == nullptr) {
      KDLOG(10, 11, "%s called without working memory", name);
      return false;
    }
    return true;
  }
  KDLOG(10, 13, "%s: unknown action %u", name, unsigned{action});
  return false;
}

}  // namespace

bool lz_simd(int level) {
  // With simd_limit at LZ_SIMD_AVX2 on an AVX-512 processor, lz_simd(LZ_SIMD_AVX512) is false and
  // lz_simd(LZ_SIMD_AVX2) is true.
  return lz_cpu_level() >= level && g_lz.simd_limit >= level;
}

}  // namespace lz_internal

using lz_internal::check_call;
using lz_internal::lz1_identity;
using lz_internal::lz3_identity;
using lz_internal::lz_avx2;
using lz_internal::store_copied;

int lz1_compress(std::uint16_t action, void* wrk_mem, const void* src,
                 std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                 compress_out* out) {
  if (!check_call(action, wrk_mem, src, src_len, dst, dst_size, out, false,
                  "LZ1"))
    return COMPRESS_ERROR;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  switch (action) {
    case COMPRESS_ACTION_IDENTITY:
      out->identity = &lz1_identity;
      return action;
    case COMPRESS_ACTION_COMPRESS: {
      std::uint32_t n;
      // Blocks over 65536 bytes take lz1_encode32, which has no vector form; smaller ones take the
      // AVX2 encoder when lz_avx2 allows.
      if (src_len > 65536)
        n = lz_internal::lz1_encode32(wrk_mem, s, src_len, d);
#if defined(QVS_LZ_X86)
      else if (lz_avx2())
        n = lz_internal::lz1_encode16_avx2(wrk_mem, s, src_len, d);
#endif
      else
        n = lz_internal::lz1_encode16(wrk_mem, s, src_len, d);
      // A result of 0 selects the copied form: the source behind flag 1 and three zero bytes.
      out->dst_len = n != 0 ? n : store_copied(s, src_len, d);
      return action;
    }
    default:
      // Only decompression reaches here, as check_call refuses unknown actions.
      return lz_internal::lz1_decode(s, src_len, d, dst_size, out);
  }
}

int lz3_3_compress(std::uint16_t action, void* wrk_mem, const void* src,
                   std::uint32_t src_len, void* dst, std::uint32_t dst_size,
                   compress_out* out) {
  if (!check_call(action, wrk_mem, src, src_len, dst, dst_size, out, true,
                  "LZ3_3"))
    return COMPRESS_ERROR;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  switch (action) {
    case COMPRESS_ACTION_IDENTITY:
      out->identity = &lz3_identity;
      return action;
    case COMPRESS_ACTION_COMPRESS: {
      std::uint32_t n;
#if defined(QVS_LZ_X86)
      if (lz_avx2())
        n = lz_internal::lz3_encode_avx2(wrk_mem, s, src_len, d);
      else
#endif
        n = lz_internal::lz3_encode_portable(wrk_mem, s, src_len, d);
      out->dst_len = n != 0 ? n : store_copied(s, src_len, d);
      return action;
    }
    default:
#if defined(QVS_LZ_WIDE)
      // The AVX-512 decoder is used only when lz_avx512 allows; otherwise the portable decoder
      // expands the stream.
      if (lz_internal::lz_avx512())
        return lz_internal::lz3_decode_avx512(s, src_len, d, dst_size, out);
#endif
      return lz_internal::lz3_decode(s, src_len, d, dst_size, out);
  }
}

}  // namespace qvs

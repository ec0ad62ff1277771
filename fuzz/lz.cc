// The LZ1 and LZ3_3 decoders on any stream, at every vector level the
// processor has: each level must take the same decision and give the same
// bytes, and nothing may be read or written out of bounds.  The input is
// also compressed and expanded again, which must give it back.
//
// Input: byte 0 picks the codec (bit 0) and whether the room given to the
// decoder is exact or from bytes 1-2; the rest is the stream.

#include "codec/lz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace qvs;

constexpr int levels[] = {LZ_SIMD_NONE, LZ_SIMD_AVX2, LZ_SIMD_AVX512};

struct result {
  int rc = 0;
  std::vector<std::uint8_t> out;
};

// Expands into a buffer of exactly `room` bytes, so that a write past it is
// seen by AddressSanitizer.
result expand(compress_fn fn, void* wrk, const std::uint8_t* src, std::size_t n,
              std::uint32_t room) {
  std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[room == 0 ? 1 : room]);
  compress_out out;
  result r;
  r.rc = fn(COMPRESS_ACTION_DECOMPRESS, wrk, src, static_cast<std::uint32_t>(n),
            room == 0 ? nullptr : dst.get(), room, &out);
  if (r.rc == COMPRESS_ACTION_DECOMPRESS) {
    if (out.dst_len > room) std::abort();
    r.out.assign(dst.get(), dst.get() + out.dst_len);
  } else if (r.rc != COMPRESS_ERROR || out.dst_len != 0) {
    std::abort();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const compress_fn fn = (data[0] & 1) != 0 ? &lz3_3_compress : &lz1_compress;
  compress_out id;
  if (fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &id) !=
      COMPRESS_ACTION_IDENTITY)
    std::abort();
  std::vector<std::uint8_t> wrk(id.identity->memory);

  // The stream in a block of its own size: a read past it is seen.
  const std::size_t n = size - 3;
  std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[n == 0 ? 1 : n]);
  std::memcpy(src.get(), data + 3, n);
  std::uint32_t room = static_cast<std::uint32_t>(data[1]) << 8 | data[2];
  if ((data[0] & 2) != 0) room += 65536;

  result first;
  for (int level : levels) {
    g_lz.simd_limit = level;
    result r = expand(fn, wrk.data(), n == 0 ? nullptr : src.get(), n, room);
    if (level == levels[0]) {
      first = std::move(r);
    } else if (r.rc != first.rc || r.out != first.out) {
      std::abort();  // the vector decoder disagrees with the portable one
    }
  }

  // Round trip of the same bytes at every level.
  std::vector<std::uint8_t> packed(n + COMPRESS_OVERRUN);
  for (int level : levels) {
    g_lz.simd_limit = level;
    compress_out out;
    if (fn(COMPRESS_ACTION_COMPRESS, wrk.data(), src.get(),
           static_cast<std::uint32_t>(n), packed.data(),
           static_cast<std::uint32_t>(packed.size()),
           &out) != COMPRESS_ACTION_COMPRESS ||
        out.dst_len > n + 4)
      std::abort();
    result back = expand(fn, wrk.data(), packed.data(), out.dst_len,
                         static_cast<std::uint32_t>(n));
    if (back.rc != COMPRESS_ACTION_DECOMPRESS || back.out.size() != n ||
        (n > 0 && std::memcmp(back.out.data(), src.get(), n) != 0))
      std::abort();
  }
  g_lz = lz_state{};
  return 0;
}

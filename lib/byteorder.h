/*
 * Packs and unpacks 16, 32 and 64-bit unsigned values as big-endian bytes at any address, plus one
 * little-endian 32-bit pair. Each value goes one byte at a time, so neither alignment nor the
 * host's own byte order matters.
 */
#pragma once
// Big-endian (network and "host byte order" of the host the agent stands for)
// packing.  Every wire field and every value that must look big-endian goes
// through these.

#include <cstdint>

namespace qvs {

inline void put_be16(void* p, std::uint16_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
// Most significant byte first: 0x12345678 is written as 12 34 56 78.
inline void put_be32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}
// The high 32 bits go to the first four bytes.
inline void put_be64(void* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(static_cast<std::uint8_t*>(p) + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t get_be16(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
// Each byte is widened to uint32_t before the shift, so a byte of 0x80 or more shifted by 24 stays
// unsigned instead of overflowing int.
inline std::uint32_t get_be32(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
         (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}
inline std::uint64_t get_be64(const void* p) {
  return (std::uint64_t{get_be32(p)} << 32) |
         get_be32(static_cast<const std::uint8_t*>(p) + 4);
}
// Least significant byte first: 0x12345678 becomes 78 56 34 12.
inline void put_le32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v >> 16);
  b[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t get_le32(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
         (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace qvs

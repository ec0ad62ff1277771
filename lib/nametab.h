#pragma once
// Tables of codes and their names (compression methods, ciphers, packet
// codes, error texts) and the two lookups every such table needs.

#include <span>
#include <string_view>

namespace qvs {

struct code_name {
  int code;
  const char* name;
};

// The name of `code` in `tab`, or null when the table lacks it.
constexpr const char* name_of(std::span<const code_name> tab, int code) {
  for (const code_name& e : tab) {
    if (e.code == code) return e.name;
  }
  return nullptr;
}

// The code of `name` in `tab` (an exact match), or `none` when the table
// lacks it or name is null.
constexpr int code_of(std::span<const code_name> tab, const char* name,
                      int none = -1) {
  if (name == nullptr) return none;
  const std::string_view n(name);
  for (const code_name& e : tab) {
    if (n == e.name) return e.code;
  }
  return none;
}

}  // namespace qvs

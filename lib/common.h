#pragma once
// Return codes, fixed limits and the bounded string that every subsystem of
// the agent shares.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace qvs {

// Module boundaries speak these codes.  Compare with the constant: RETBREAK
// is non-zero.
inline constexpr int RETOUI = -1;    // success, or true
inline constexpr int RETNON = 0;     // failure, or false
inline constexpr int RETBREAK = -2;  // stop without error

// Paths and message buffers of the design hold this many characters.
inline constexpr std::size_t MAXPATHLEN_QVS = 1023;

// A string of at most N characters kept in place.  append refuses what does
// not fit and keeps what it had, so a fixed-size buffer of the design becomes
// a checked bound instead of an overflow.
template <std::size_t N>
class bounded_str {
 public:
  // Empty.  A constant (the state of a module, constinit) is all zeros; at
  // run time only the terminator is written: a path on the stack is 1 KB.
  constexpr bounded_str() {
    if (std::is_constant_evaluated()) {
      for (char& c : buf_) c = '\0';
    } else {
      buf_[0] = '\0';
    }
  }
  explicit bounded_str(std::string_view s) {
    buf_[0] = '\0';
    (void)assign(s);
  }
  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const char* c_str() const { return buf_; }
  char* data() { return buf_; }
  std::string_view view() const { return {buf_, len_}; }
  operator std::string_view() const { return view(); }
  void clear() {
    len_ = 0;
    buf_[0] = '\0';
  }
  [[nodiscard]] bool append(std::string_view s) {
    if (s.size() > N - len_) return false;
    if (s.empty()) return true;  // an empty view may carry a null pointer
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    buf_[len_] = '\0';
    return true;
  }
  [[nodiscard]] bool append(char c) { return append(std::string_view(&c, 1)); }
  [[nodiscard]] bool assign(std::string_view s) {
    if (s.size() > N) return false;
    clear();
    return append(s);
  }
  // Cuts the string back to n characters (n <= size()).
  void truncate(std::size_t n) {
    if (n < len_) {
      len_ = n;
      buf_[len_] = '\0';
    }
  }
  // After writing into data() directly, recomputes the length (bounded by N).
  void resync() {
    buf_[N] = '\0';
    len_ = std::strlen(buf_);
  }

 private:
  std::size_t len_ = 0;
  char buf_[N + 1];
};

using path_buf = bounded_str<MAXPATHLEN_QVS>;

}  // namespace qvs

/*
 * Ownership passes between holders only by moving. -1 means nothing is owned, and the descriptor
 * is closed only by reset, reassignment or destruction.
 */
#pragma once
// Owns one descriptor and closes it on every way out.

#include <unistd.h>

#include <utility>

namespace qvs {

class unique_fd {
 public:
  constexpr explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  // Releasing the source before reset makes a self-move harmless: fd_ is already -1 when reset
  // runs, so nothing is closed and the same value comes back.
  unique_fd& operator=(unique_fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace qvs

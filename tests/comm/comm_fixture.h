#pragma once
// What the communication tests share: a connection record on one end of a
// socketpair with a hand-written peer on the other, raw byte helpers for
// that peer, scoped environment settings (every preference is looked up in
// the environment first) and a capture of the application log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace qvs::testing {

using bytes = std::vector<std::uint8_t>;

// A header written byte by byte, independent of the code under test.
inline bytes raw_hdr(int code, int param, int num, int len) {
  return {
      static_cast<std::uint8_t>(code >> 8),  static_cast<std::uint8_t>(code),
      static_cast<std::uint8_t>(param >> 8), static_cast<std::uint8_t>(param),
      static_cast<std::uint8_t>(num >> 8),   static_cast<std::uint8_t>(num),
      static_cast<std::uint8_t>(len >> 8),   static_cast<std::uint8_t>(len)};
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes str_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

inline void write_all(int fd, const bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::write(fd, b.data() + off, b.size() - off);
    ASSERT_GT(w, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(w);
  }
}

// Reads exactly n bytes (fewer when the other end closes).
inline bytes read_n(int fd, std::size_t n) {
  bytes b(n);
  std::size_t off = 0;
  while (off < n) {
    const ssize_t r = ::read(fd, b.data() + off, n - off);
    if (r <= 0) break;
    off += static_cast<std::size_t>(r);
  }
  b.resize(off);
  return b;
}

// Everything readable now, without waiting.
inline bytes read_pending(int fd) {
  bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Sets environment variables for the life of the object.
class scoped_env {
 public:
  scoped_env() = default;
  scoped_env(const char* key, const char* value) { set(key, value); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
  ~scoped_env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first) {
        ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const char* key, const char* value) {
    const char* old = std::getenv(key);
    saved_.push_back({key, {old != nullptr, old != nullptr ? old : ""}});
    if (value != nullptr) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

using testpeer::temp_dir;

// Sends the application log of this process to a file of a temporary
// installation root, at level 60.
class log_capture {
 public:
  log_capture() {
    log_reset_for_tests();
    std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s",
                  dir_.path().c_str());
    g_log.pref = nullptr;
    (void)log_init(LOG_PRIVATE, "qvs", "QVS", "commtest", 0);
    (void)xlog_setlevel(60);
  }
  ~log_capture() { log_reset_for_tests(); }
  std::string text() const {
    std::ifstream f(dir_.path() + "/log/commtest.lg1");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool has(const std::string& line) const {
    return text().find(line) != std::string::npos;
  }

 private:
  temp_dir dir_;
};

// A connection record on one end of a socketpair; `peer` is the other end.
class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pkt = pkt_state{};
    g_conn = conn_state{};
    g_xfer.exitsig = 0;
    g_xfer.brokpipe = 0;
    g_xfer.eagain_sleep = &count_sleep;
    sleeps = 0;
    on_sleep = nullptr;
    hosts_reset();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    c = alloc_pconn();
    ASSERT_NE(c, nullptr);
    c->sockfd = sv[0];
    peer = sv[1];
    // A safety net: bytes the code under test never writes fail the test's
    // read instead of blocking the run.
    timeval tv{30, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    if (c != nullptr && c->magic == PCONN_MAGIC) free_pconn(c);
    c = nullptr;
    if (peer >= 0) ::close(peer);
    peer = -1;
    g_xfer.eagain_sleep = &kdq_sleep1;
    g_xfer.exitsig = 0;
    end_pkt_trace();
  }

  // Closes the peer's end (the agent then sees EOF or a broken pipe).
  void close_peer() {
    ::close(peer);
    peer = -1;
  }

  // The pause after EAGAIN, replaced so that tests do not sleep.
  static void count_sleep() {
    ++sleeps;
    if (on_sleep != nullptr) on_sleep(sleeps);
  }
  static inline int sleeps = 0;
  static inline void (*on_sleep)(int n) = nullptr;

  pconn* c = nullptr;
  int peer = -1;
};

}  // namespace qvs::testing

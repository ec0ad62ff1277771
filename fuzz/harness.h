#pragma once
// What the fuzz targets share: a connection record whose peer has sent the
// input and closed its side, and a scratch directory of the process.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/transfer.h"

namespace qvs::fuzz {

// The pause after EAGAIN, which a fuzz run does not wait for.
inline void no_sleep() {}

// A connection record on one end of a socketpair.  The other end has sent
// the input and shut its sending side, so the record reads the input and
// then the peer's close; what the record sends is left unread.
class input_conn {
 public:
  input_conn(const std::uint8_t* data, std::size_t size) {
    g_pkt = pkt_state{};
    g_conn = conn_state{};
    g_xfer.exitsig = 0;
    g_xfer.brokpipe = 0;
    g_xfer.eagain_sleep = &no_sleep;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    peer_ = sv[1];
    // Room for the whole input, and for what the record answers.
    const int room = 4 << 20;
    (void)::setsockopt(peer_, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    (void)::fcntl(peer_, F_SETFL, O_NONBLOCK);
    std::size_t off = 0;
    while (off < size) {
      const ssize_t w = ::write(peer_, data + off, size - off);
      if (w <= 0) break;  // the rest does not fit: the input ends there
      off += static_cast<std::size_t>(w);
    }
    (void)::shutdown(peer_, SHUT_WR);
    c_ = alloc_pconn();
    if (c_ == nullptr) std::abort();
    c_->sockfd = sv[0];
  }
  ~input_conn() {
    if (c_ != nullptr && c_->magic == PCONN_MAGIC) {
      close_kdq_socket(c_);
      free_pconn(c_);
    }
    ::close(peer_);
  }
  input_conn(const input_conn&) = delete;
  input_conn& operator=(const input_conn&) = delete;

  pconn* get() const { return c_; }

 private:
  pconn* c_ = nullptr;
  int peer_ = -1;
};

// A directory of this process under TMPDIR (or /tmp), made on first use.
inline const std::string& scratch_dir() {
  static std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") +
                       "/qvs-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// Writes `size` bytes to the file `name` of the scratch directory and
// returns its path.
inline std::string scratch_file(const std::string& name,
                                const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace qvs::fuzz

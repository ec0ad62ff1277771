/*
 * Finds a TCP port for a test listener by trying ports between 10000 and the start of the kernel's
 * ephemeral range, one trial bind each. The first port tried depends on the process id and on how
 * many calls came before, so parallel test processes and repeated calls rarely pick the same port.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace qvs::testpeer {

namespace {

// The first ephemeral port (32768 unless the host says otherwise).
int ephemeral_low() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // A missing or unreadable file, or a low bound under 12000, falls back to 32768, which keeps the
  // span below positive.
  if (!(f >> low) || low < 12000) low = 32768;
  return low;
}

bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A bind on every address succeeds only when no socket holds the port, and the socket is closed
  // at once so the port is free again for the caller.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  static std::atomic<unsigned> calls{0};
  constexpr int first = 10000;
  const int span = ephemeral_low() - first - 1;
  const unsigned start =
      static_cast<unsigned>(::getpid()) * 7919u + calls.fetch_add(1) * 104729u;
  for (int i = 0; i < span; ++i) {
    // With a low bound of 32768 the span is 22767, and the candidates are 10000 + (start + 2i) mod
    // 22767, between 10000 and 32766.
    const int port = first + static_cast<int>((start + i * 2u) %
                                              static_cast<unsigned>(span));
    if (bindable(port)) return port;
  }
  // Zero when no tried port could be bound.
  return 0;
}

}  // namespace qvs::testpeer

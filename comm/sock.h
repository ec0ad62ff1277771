#pragma once
// TCP connections: opening with a time limit from an ordinary or a reserved
// local port, accepting with a time limit, and the socket options the
// preferences ask for.

#include <sys/socket.h>

#include <cstdint>

namespace qvs {

// Transient errors on a socket are retried this many times per call, one
// second apart; the next one counts as a hard error.
inline constexpr int max_eagain = 30;

// Opens a TCP connection to host.  The port is `port` when positive, else
// the port of `service`, else -port; a negative port connects from a
// reserved local port.  The socket, or -1.
int tcp_open(const char* host, const char* service, int port);

// A TCP socket bound to a reserved local port (moving down from 1023,
// wrapping below 512), the port in *port; or -1.
int myrresvport(int* port);

// A TCP socket bound to an ordinary local port (moving up from 1025,
// wrapping above 32000); or -1.
int mynormalport();

// connect and accept with a time limit in seconds (0: none).  The call's
// result; after a time-out -1 with errno 0.  The caller's alarm is kept.
int toconnect(int sockfd, const sockaddr* addr, socklen_t len, int seconds);
int toaccept(int sockfd, sockaddr* addr, socklen_t* len, int seconds);

// Accepts one connection on a listening socket and applies SO_LINGER,
// SO_KEEPALIVE and SO_REUSEADDR.  The new socket, or -1.
int raccept(int lsockfd, int seconds);

// How read_full ended.  All was read when got is what was asked.
struct read_full_result {
  int got = 0;           // bytes read
  bool closed = false;   // the peer closed the connection (read gave 0)
  bool stopped = false;  // a termination signal was taken (g_xfer.exitsig)
  int err = 0;           // get_errno() of the read that failed, else 0
};

// Where read_full logs its retries: the caller's function name and log
// module, and the message numbers of "Got EINTR" and "Got EAGAIN (%d)"
// (0: no line).  The lines read as the caller's own.
struct read_full_log {
  const char* func;
  int module;
  int eintr_msg;
  int eagain_msg;
};

// Reads `want` bytes from a socket into buf, going on after EINTR and after
// up to max_eagain EAGAINs (pausing through g_xfer.eagain_sleep).  Stops at
// the end of the stream, at another error, or when a termination signal has
// been taken; the caller decides what each of these means.
read_full_result read_full(int fd, void* buf, int want,
                           const read_full_log& log);

// Bytes received ahead of what was asked, for a reader that takes a stream
// in many small pieces (an 8-byte header, then its body): one read brings
// what the socket holds, the next pieces come from here.
struct read_ahead {
  std::uint8_t* buf = nullptr;  // owned (xmalloc); null: reading straight
  std::uint32_t size = 0;
  std::uint32_t pos = 0;  // next byte to hand out
  std::uint32_t len = 0;  // end of the bytes held
  std::uint32_t held() const { return len - pos; }
  // Copies what it holds, up to `want` bytes, to dst; the count.
  int take(void* dst, int want);
};

// read_full through `ra`: what it holds first, then one readv into buf and
// the read-ahead buffer together, so that a large piece lands in place and
// whatever follows it waits in `ra`.  The same ends as read_full.
read_full_result read_full_ahead(int fd, void* buf, int want, read_ahead& ra,
                                 const read_full_log& log);

}  // namespace qvs

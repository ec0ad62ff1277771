#pragma once
// TCP connections: opening with a time limit from an ordinary or a reserved
// local port, accepting with a time limit, and the socket options the
// preferences ask for.

#include <sys/socket.h>

namespace qvs {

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

}  // namespace qvs

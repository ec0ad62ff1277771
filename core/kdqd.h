#pragma once
// The resident daemon: listens on the communication port, reads the
// master's first request (the service and the remote user), and starts the
// program that the services file names for that service on the connection.

#include <cstdint>

#include "lib/common.h"

namespace qvs {

// How long a new connection may take to send its request.
inline constexpr unsigned KDQD_REQUEST_TIMEOUT = 60;

struct kdqd_options {
  int port = 0;                      // 0: PORT_NUMBER / portnum.cfg
  const char* listen = "127.0.0.1";  // address to listen on
  bool foreground = false;           // also when KDQ_NODAEMON is set
};

struct kdqd_state {
  int listenfd = -1;
  int sigfd = -1;    // termination and child signals
  int port = 0;      // the port actually listened on
  long started = 0;  // connections handed to a service
};
extern kdqd_state g_kdqd;

// The port to listen on: `--port` when given, else the first word of
// portnum.cfg, else PORT_NUMBER, else 617.
int kdqd_port(int optport);

// Runs the daemon until SIGTERM or SIGINT.  0 after a clean stop, 1 when it
// cannot start (settings, address, port).
int kdqd_main(const kdqd_options& opt, const char* progname);

// Serves one accepted connection in a child process: reads NR_EXECUTE
// (service, user), and executes the service's program with "-S fd -h host
// -s service -u user [-R]".  Returns only on failure, after answering the
// master; the caller then ends the child.
void kdqd_serve(int fd);

}  // namespace qvs

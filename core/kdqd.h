#pragma once
// The resident daemon: listens on the communication port, reads the
// master's first request (the service and the remote user), and starts the
// program that the services file names for that service on the connection.

#include <cstdint>

#include "lib/common.h"

namespace qvs {

// Most agents (and connections waiting for their first packet) at once,
// unless --max-agents or the preference KDQ_MAXAGENTS says otherwise.
inline constexpr int KDQD_MAX_AGENTS_DEFAULT = 100;

struct kdqd_options {
  int port = 0;                      // 0: PORT_NUMBER / portnum.cfg
  const char* listen = "127.0.0.1";  // address to listen on
  bool foreground = false;           // also when KDQ_NODAEMON is set
  int max_agents = 0;                // 0: KDQ_MAXAGENTS, else the default
  const char* pid_file = "";         // "": $ORVA/log/kdqd.pid; "-": none
};

struct kdqd_state {
  int listenfd = -1;
  int sigfd = -1;      // termination and child signals
  int port = 0;        // the port actually listened on
  long started = 0;    // connections handed to a service
  int running = 0;     // children not yet reaped
  int max_agents = 0;  // the cap in force
  long refused = 0;    // connections refused at the cap
};

// The cap on concurrent children: `optmax` when above 0, else the
// preference KDQ_MAXAGENTS when above 0, else KDQD_MAX_AGENTS_DEFAULT.
int kdqd_max_agents(int optmax);
extern kdqd_state g_kdqd;

// The port to listen on: `--port` when given, else the first word of
// portnum.cfg, else PORT_NUMBER, else 617.
int kdqd_port(int optport);

// Runs the daemon until SIGTERM or SIGINT.  0 after a clean stop, 1 when it
// cannot start (settings, address, port).
int kdqd_main(const kdqd_options& opt, const char* progname);

// Serves one accepted connection in a child process: reads NR_EXECUTE
// (service, user) within the time limit of an unauthenticated conversation
// (KDQ_AUTH_TIMEOUT, core/auth.h), and executes the service's program with "-S
// fd -h host -s service -u user [-R]".  Returns only on failure, after
// answering the master; the caller then ends the child.
void kdqd_serve(int fd);

}  // namespace qvs

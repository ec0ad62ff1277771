#pragma once
// Command and device output: the standard output of a command run on this
// host (CMDOUTPUT) or the raw contents of a device (DEVOUTPUT), each sent as
// one record typed "S_IFOBJ" or "S_IFDEV" that echoes the request's
// properties and cuts the stream into data blocks until it ends.

#include <sys/types.h>

#include <cstdio>

#include "lib/common.h"

namespace qvs {

struct pconn;
struct xelem;

// Record types of rsndoutput.
inline constexpr int OUTPUT_CMD = 1;
inline constexpr int OUTPUT_DEV = 2;

// The running command's stream, kept process-wide so that a stream left
// from an interrupted request is closed at the start of the next one.
struct cmdout_state {
  std::FILE* stream = nullptr;  // the command's standard output
  pid_t pid = -1;               // the command interpreter running it
  bounded_str<511> message;     // "Cannot fork specified process: `%s'"
};
extern cmdout_state g_cmdout;

// The services CMDOUTPUT and DEVOUTPUT.  RETOUI when the stream was sent or
// an error was answered, RETNON otherwise.
[[nodiscard]] int rscmdoutput(pconn* conn);
[[nodiscard]] int rsdevoutput(pconn* conn);

// Starts `cmdline` through /bin/sh with its standard output readable as
// g_cmdout.stream; its standard input is /dev/null and it inherits no other
// descriptor of the agent.  RETOUI, or RETNON with g_cmdout.message set.
[[nodiscard]] int rstartcmd(const char* cmdline);

// Closes the command stream and waits for the command; its exit status is
// not examined.
void rendcmd();

// Writes one output record from `stream`: type OUTPUT_CMD or OUTPUT_DEV,
// `blksize` the requested block input size (0: the default).  RETOUI or
// RETNON (*err set).
[[nodiscard]] int rsndoutput(xelem* elem, std::FILE* stream, int type,
                             long blksize, int* err);

}  // namespace qvs

#pragma once
// Start of the agent process: the information arguments, the settings, the
// log, the connection record from the command line, the version announced
// to the master, the request loop and the end sequence.

#include "lib/common.h"

namespace qvs {

struct pconn;

// The agent's version, as announced to the master and printed.
inline constexpr const char* QVS_VERSION = "4.2.9-1";
inline constexpr const char* QVS_INFO =
    "Main slave process for backup services (backup and restore)";

// Names the agent gives the shared configuration code.
inline constexpr const char* QVS_PREFIX = "QVS";
inline constexpr const char* QVS_APPLIC = "qvs";
inline constexpr const char* QVS_PROGNAME = "qvs";

// Longest host, service or user name taken from the command line.
inline constexpr std::size_t MAXARGLEN_QVS = MAXPATHLEN_QVS;

// Called at the end of the process when set.
using cleanup_fn = void (*)();

struct startup_state {
  const char* progname = nullptr;  // argv[0] as started
  char** envp = nullptr;
  cleanup_fn cleanup = nullptr;
  char* defvolume = nullptr;              // default volume name (xmalloc)
  char* defloc = nullptr;                 // default location (xmalloc)
  char charset[MAXPATHLEN_QVS + 1] = {};  // announced to the master
};
extern startup_state g_startup;

// The agent: everything from the memory log to the exit status.
int qvs_main(int argc, char** argv, char** envp);

// "-version", "-usage" and "-info" when they are the only argument: print
// and end the process.  Returns otherwise.
void kdargs(int argc, char** argv);

// Builds the connection record from the command line ("-S" socket, "-h"
// host, "-s" service, "-u" user, "-R" reserved port).  Null when the record
// cannot be made or a value is longer than MAXARGLEN_QVS.
pconn* inisconn(int argc, char** argv);

// Sends NR_OK with the recovery port and the arguments version and
// character set.  RETOUI, or RETNON.
[[nodiscard]] int announce_version(pconn* c);

// Closes the connection and the per-process modules, then exits.
[[noreturn]] void endsession(pconn* c, int status);

}  // namespace qvs

#pragma once
// The settings the agent establishes at start-up: installation and
// communication layer directories, application names and search path, the
// local host name, the configuration variables of kdq.cfg, the standard
// streams and the process priority.

#include "lib/common.h"

namespace qvs {

// A host name of the local host holds at most this many characters.
inline constexpr std::size_t MAXHOSTNAMELEN_QVS = 255;

// Start-up values of the configuration variables.
inline constexpr int DEFAULT_PORT_NUMBER = 617;
inline constexpr int DEFAULT_SHARE_MEM_SIZE = 65536;
inline constexpr int MAX_SHARE_MEM_SIZE = 524288;
inline constexpr int MIN_SHARE_MEM_SIZE = 4096;
inline constexpr int DEFAULT_MAXTCPWRITE = 65535;

// One-line files that name the installation root and the communication
// layer directory when the environment does not.
inline constexpr const char* ORVA_DEFAULT_FILE = "/etc/default/orva";
inline constexpr const char* KDQ_DEFAULT_FILE = "/etc/default/kdq";
inline constexpr const char* ORVA_DEFAULT_DIR = "/usr/orva";

using host_buf = bounded_str<MAXHOSTNAMELEN_QVS>;

// Everything kdqvarset fills in.  The strings are bounded: a value that does
// not fit makes kdqvarset fail instead of being cut.
struct vars_state {
  bool set = false;     // kdqvarset completed
  path_buf argv0;       // program name for messages
  path_buf dirorva;     // installation root
  path_buf dirkdq;      // communication layer directory
  path_buf myhome;      // home directory
  path_buf nomapplic;   // application name
  path_buf dirapplic;   // application directory
  path_buf pathapplic;  // application search path
  path_buf appprefix;   // upper-case key prefix, "QVS"
  host_buf localhost;

  // Configuration variables (kdq.cfg), with their start-up defaults.
  int applic_loglevel = 0;            // <prefix>LOGLEVEL
  char msgcode = '\0';                // <prefix>MSGCODE, first character
  path_buf logfile;                   // <prefix>LOGFILE
  path_buf conffile;                  // <prefix>CONF
  int portnum = DEFAULT_PORT_NUMBER;  // PORT_NUMBER, then portnum.cfg
  int nodaemon = 0;                   // KDQ_NODAEMON
  int kdq_timeout = 0;                // KDQ_TIMEOUT
  path_buf logdir;                    // KDQ_LOGDIR
  bool testserv = false;              // KDQ_TESTSERV
  int share_mem_size = DEFAULT_SHARE_MEM_SIZE;  // SHARE_MEM_SIZE
  int strip_domain = -1;                        // STRIP_DOMAIN
  int maxtcpwrite = DEFAULT_MAXTCPWRITE;        // KDQ_MAXTCPWRITE
  // Where the variables came from: 0 defaults (no file), 1 the file, -1 the
  // file had a syntax error.
  int cfg_source = 0;
  path_buf cfgname;  // kdq.cfg's path, for the messages
};
extern vars_state g_vars;

// The leading decimal number of `s` as atoi reads it ("12x" 12, "abc" 0,
// null 0); values beyond int are 0.
int kdq_atoi(const char* s);

// Establishes every setting above for the application prefix, application
// name and program name ("QVS", "qvs", "qvs"): environment, installation
// files, kdq.cfg and portnum.cfg, local host name, the preference file, the
// host-name settings and the packet trace.  RETOUI, or RETNON when the
// installation root is missing, a composed value does not fit, the host
// name is unknown or the packet trace cannot start.
[[nodiscard]] int kdqvarset(const char* prefix, const char* applic,
                            const char* progname);

// Applies the configuration variables loaded from kdq.cfg, key by key.
void applykdqvars();

// Clamps SHARE_MEM_SIZE: 0 stays 0 (off), above 524288 gives 524288, any
// other value below 4096 gives 4096.
int clamp_share_mem(int size);

// Standard output to /dev/null, standard error to the file named by
// <prefix>_STDERR (appended to), else /dev/null.
void reset_output(const char* prefix);

// The nice increment for a PRIORITY value ("class,level" or "level";
// `defcls` when the class is missing, `deflevel` when there is no value).
// True with *incr when the priority is to change (class >= 1, level >= 0).
bool prio_increment(const char* value, int defcls, int deflevel, int* incr);

// Sets the process priority from the preference PRIORITY, else from
// (cls, level).
void kdqpriority(int cls, int level);

}  // namespace qvs

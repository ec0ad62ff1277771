#pragma once
// The settings the agent establishes at start-up: installation and
// communication layer directories, application names and search path, the
// local host name, and the configuration variables of kdq.cfg.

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

// Everything kdqvarset fills in.  The strings are bounded: a value that does
// not fit makes kdqvarset fail instead of being cut.
struct vars_state {
  bool set = false;            // kdqvarset completed
  path_buf argv0;              // program name for messages
  path_buf dirorva;            // installation root
  path_buf dirkdq;             // communication layer directory
  path_buf myhome;             // home directory
  path_buf nomapplic;          // application name
  path_buf dirapplic;          // application directory
  path_buf pathapplic;         // application search path
  path_buf appprefix;          // upper-case key prefix, "QVS"
  bounded_str<MAXHOSTNAMELEN_QVS> localhost;

  // Configuration variables (kdq.cfg), with their start-up defaults.
  int applic_loglevel = 0;     // <prefix>LOGLEVEL
  char msgcode = '\0';         // <prefix>MSGCODE, first character
  path_buf logfile;            // <prefix>LOGFILE
  path_buf conffile;           // <prefix>CONF
  int portnum = DEFAULT_PORT_NUMBER;  // PORT_NUMBER, then portnum.cfg
  int nodaemon = 0;            // KDQ_NODAEMON
  int kdq_timeout = 0;         // KDQ_TIMEOUT
  path_buf logdir;             // KDQ_LOGDIR
  bool testserv = false;       // KDQ_TESTSERV
  int share_mem_size = DEFAULT_SHARE_MEM_SIZE;  // SHARE_MEM_SIZE
  int strip_domain = -1;       // STRIP_DOMAIN
  int maxtcpwrite = DEFAULT_MAXTCPWRITE;        // KDQ_MAXTCPWRITE
  // Where the variables came from: 0 defaults (no file), 1 the file, -1 the
  // file had a syntax error.
  int cfg_source = 0;
};
extern vars_state g_vars;

}  // namespace qvs

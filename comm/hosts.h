#pragma once
// Host names: the private hosts file searched before (or instead of) the
// system resolver, the local host name, and the name of the peer of an
// accepted socket (reverse lookup confirmed by a forward lookup).

#include <netdb.h>
#include <netinet/in.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "lib/common.h"

namespace qvs {

struct pconn;

// Bounds of one hosts-file line.  An address word longer than
// HOSTFILE_ADDR_MAX characters makes the line skipped; a name longer than
// HOSTFILE_NAME_MAX is skipped (never matched, never kept); names after the
// fifth are ignored.
inline constexpr std::size_t HOSTFILE_ADDR_MAX = 31;
inline constexpr std::size_t HOSTFILE_NAME_MAX = 255;
inline constexpr int HOSTFILE_MAX_NAMES = 5;

// Size of the name buffer of getpeerhost.
inline constexpr std::size_t PEERHOST_LEN = 256;

struct hosts_state {
  bool prefs_read = false;                     // readhostprefs has run
  char hostfile[MAXPATHLEN_QVS + 1] = {};      // KDQ_HOSTFILE; "" none
  bool use_resolver = true;                    // KDQ_ONLYHOSTFILE clears it
  int strip_domain = 1;                        // STRIP_DOMAIN
  int resvport_cursor = 1024;                  // myrresvport moves down from it
  int normalport_cursor = 1024;                // mynormalport moves up from it
  int accept_count = 0;                        // raccept, for log lines
  volatile std::sig_atomic_t alarm_fired = 0;  // toconnect/toaccept time-out

  // The line readhostfile found last.
  char found_addr[HOSTFILE_ADDR_MAX + 1] = {};
  char found_names[HOSTFILE_MAX_NAMES][HOSTFILE_NAME_MAX + 1] = {};
  int found_nnames = 0;

  // The host entry set_myhost builds from it; the next lookup overwrites it.
  hostent he = {};
  char* he_aliases[HOSTFILE_MAX_NAMES] = {};
  in_addr he_addr = {};
  char* he_addrs[2] = {};
};
extern hosts_state g_hosts;

// Reads KDQ_HOSTFILE and KDQ_ONLYHOSTFILE (once).
void readhostprefs();

// Searches the hosts file for the first line whose address is `addr` or one
// of whose names is `name` (either may be null).  RETOUI when found (kept
// for set_myhost), RETNON otherwise or when the file cannot be read.
int readhostfile(const char* name, const char* addr);

// Turns the line found last into the static host entry.
hostent* set_myhost();

// Host entry of a name (hosts file, then the system resolver when allowed),
// or null.  Static: the next lookup overwrites it.
hostent* mygethostbyname(const char* name);

// Host entry of an IPv4 address (4 bytes, AF_INET), or null.
hostent* mygethostbyaddr(const void* addr, int len, int family);

// The address of a dotted text in network order, or INADDR_NONE for
// "NOTDEFINED", for a text starting with a character of ALPHA_HOSTS, and
// for anything that is not an address.
in_addr_t myinet_addr(const char* text);

// The address (network order) of a host given as dotted text or name; 0 for
// "NOTDEFINED" and when the name cannot be resolved (then *err = 15).
in_addr_t gethinaddr(const char* host, int* err = nullptr);

// The local host's name, lower case, without its domain when STRIP_DOMAIN
// is on, or KDQ_HOSTNAME when that names this host.  RETOUI, or RETNON.
[[nodiscard]] int mygethostname(char* buf, std::size_t size);

// 1 when `name` and the local host's name share their domain part (or one
// has none), else 0.  `local` null: the name found at start-up.
int local_domain(const char* name, const char* local = nullptr);

// The name of the peer of a connected socket into name (PEERHOST_LEN bytes);
// *resv = 1 when its port lies in 512..1023.  RETOUI, or RETNON.
[[nodiscard]] int getpeerhost(char* name, int sockfd, int* resv);

// The name of the host at the other end of `c`, for log lines: its
// remotehost, or `none` without a connection or a name.
const char* peer_host(const pconn* c, const char* none = "unknown");

// Reads STRIP_DOMAIN; KDQ_HOSTFILE and KDQ_ONLYHOSTFILE are read again on
// the next lookup.
void rhostby_init();

// Back to the start-up state (tests).
void hosts_reset();

}  // namespace qvs

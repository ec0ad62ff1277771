#pragma once
// The listing services: FILEINFO and LISTDIR (and their NEW variants that
// also list unchanged files), the reading of their request element, the
// directory walk through the exchangeable walker operations, the hard-link
// table kept for the whole session, and the negative answer rslsterr.

#include <sys/stat.h>

#include <cstdint>

#include "codec/compsel.h"
#include "lib/common.h"

namespace qvs {

struct pconn;
struct xelem;
struct xlist;

// Listing kinds (regular_file).
inline constexpr int LIST_STDFILES = 1;
inline constexpr int LIST_OBJECTS = 4;
inline constexpr int LIST_NOTES = 6;

// Default detail level and the level of a file listed as unchanged.
inline constexpr int DEFAULT_DETLEVEL = 2;
inline constexpr int UNCHANGED_DETLEVEL = 4;

// Longest composed name: prefix and entry name together.
inline constexpr std::size_t MAXFULLNAME = 1024;

// Longest directory name that still gets the "Could not access" message.
inline constexpr std::size_t MAXMSGDIRNAME = 477;

// The listing request record, cleared at the start of every request.  Part
// of every file record as its cosmetic properties.
struct lstreq {
  bounded_str<255> host;       // s_host, or the local host name
  bounded_str<255> volume;     // s_volum
  bounded_str<1023> location;  // s_locat (FILEINFO) or s_flloc (LISTDIR)
  bounded_str<255> component;  // s_cmpnt, or the entry name during a walk
  bounded_str<255> version;    // never filled by a request
  void clear() {
    host.clear();
    volume.clear();
    location.clear();
    component.clear();
    version.clear();
  }
};

// The walker operations that a listing kind installs.  Each returns RETOUI or
// RETNON (pfnbk_dir_ok also RETBREAK: refused, answer already sent).
using bkfunc = int (*)();

// Set-up of the Notes walker for FILEINFO / LISTDIR: RETOUI when its seven
// operations are installed.
using notesinifunc = int (*)(xelem* elem);

// What one listing request and its current file hold.  One request at a
// time, so there is exactly one of these.
struct bkp_state {
  int regular_file = LIST_STDFILES;  // 1 standard, 4 objects, 6 Notes
  path_buf bkpvolname;               // the volume name
  path_buf bkpdirname;               // volume followed by s_flloc
  bounded_str<1024> bkpfullcmpname;  // full name of the current file
  path_buf bkpfname;          // name used in system calls for the current file
  struct stat bkpstbuf = {};  // status of the current file
  int bkpfhandle = -1;        // its open descriptor, -1 when none
  std::int64_t bkpfilesize = 0;  // content bytes to send
  path_buf bkpsympt;             // link target, when has_sympt
  bool has_sympt = false;
  int bkpdetlevel = DEFAULT_DETLEVEL;
  std::uint16_t bkperrcode = 0;  // code of the last error
  bounded_str<511> bkpmessage;   // text of the last error
  bool sndunchanged = false;     // on during NEWFILEINFO / NEWLISTDIR
  const char* service = "";      // "FILEINFO" or "LISTDIR"
  pconn* conn = nullptr;         // connection of the running request
  lstreq req;                    // the listing request record
  xlist* reqlist = nullptr;      // the list that owns the request element
  xelem* elem = nullptr;         // the request element while it lives
  compress_ctx comp;             // its masks and key, then each transfer

  // Walker operations; null when the kind does not provide one.
  bkfunc pfnbk_stat_open = nullptr;
  bkfunc pfnbk_close_file = nullptr;
  bkfunc pfnbk_check_crits = nullptr;
  bkfunc pfnbk_dir_ok = nullptr;
  bkfunc pfnbk_open_dir = nullptr;
  bkfunc pfnbk_next_dir_elem = nullptr;
  bkfunc pfnbk_close_dir = nullptr;

  // Installed by the Notes module; null while Notes volumes are not served.
  notesinifunc pfninibknotesfil = nullptr;
  notesinifunc pfninibknotesdir = nullptr;
};
extern bkp_state g_bkp;

// The services, registered as FILEINFO, NEWFILEINFO, LISTDIR and NEWLISTDIR.
// RETOUI when the service loop may go on (also after an error answered to the
// master), RETNON when the exchange failed.
[[nodiscard]] int rsfileinfo(pconn* conn);
[[nodiscard]] int rsnewfileinfo(pconn* conn);
[[nodiscard]] int rsdirinfo(pconn* conn);
[[nodiscard]] int rsnewdirinfo(pconn* conn);

// Read and check a request: RETOUI (walker ready), RETBREAK (answer sent) or
// RETNON.
[[nodiscard]] int inilstfil(pconn* conn);
[[nodiscard]] int inilstdir(pconn* conn);

// Answers NR_NOTOK with `code` and `message` on the running request's
// connection.  RETOUI when sent, RETNON when not.
[[nodiscard]] int rslsterr(int code, const char* message);

// Walks the listed directory, sending one record per entry.  RETOUI at the
// end of the directory, RETNON when a record could not be sent.
[[nodiscard]] int bkuploop();

// The hard-link table: (device, inode) -> full name of the first file seen.
// Lives from start-up to exit so that links are known across requests.
[[nodiscard]] int inilinks();
// The stored name of (dev, ino), or null.  The pointer lives as long as the
// table.
const char* islink(std::uint64_t dev, std::uint64_t ino);
// Stores dir + '/' + name under (dev, ino).  RETOUI, or RETNON (logged).
int addlink(std::uint64_t dev, std::uint64_t ino, const char* dir,
            const char* name);
void free_node_tab();

}  // namespace qvs

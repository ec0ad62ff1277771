/*
 * Serves two remote requests, information on one file (FILEINFO) and a directory listing
 * (LISTDIR); the "new" variants run the same code with sndunchanged set for the duration. Each rs*
 * entry reads the request into the global g_bkp through inilstfil or inilstdir, which check the
 * host, build the full name and pick a walker that installs the pfnbk_* hooks. It then opens and
 * tests the file or walks the directory through those hooks, sends records between rwrfstart and
 * rwrfend, and always frees the request and flushes the connection. A hash table keyed on device
 * and inode remembers the first name of each multiply-linked file, so later names are sent as
 * links to it.
 */
#include "backup/listing.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backup/content.h"
#include "backup/criteria.h"
#include "backup/report.h"
#include "backup/walker.h"
#include "codec/compsel.h"
#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/plist.h"
#include "comm/transfer.h"
#include "core/kdqvars.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 2301;

// State of the request in progress, shared with the walker hooks and the criteria code;
// begin_request resets its per-request fields.
constinit bkp_state g_bkp;

namespace {

// One entry of the hard-link table.  dev and ino are the 16-byte key.
struct linkrec {
  // dev and ino must stay first and adjacent: linkrec_key hands the table the address of dev, and
  // the table reads two 64-bit words from there.
  std::uint64_t dev;
  std::uint64_t ino;
  char* name;  // xmalloc'ed full name of the first file seen
};

struct links_state {
  // Null until the first addlink creates the table, and again after free_node_tab.
  htable* nodetab = nullptr;
};
constinit links_state g_links;

const void* linkrec_key(const void* rec) {
  return &static_cast<const linkrec*>(rec)->dev;
}

// Null when there is no element or no such property; otherwise the property's first string.
const char* elem_value(xelem* e, const char* name) {
  if (e == nullptr) return nullptr;
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// A record sent with the mark of a file that changed or could not be read
// while it was sent (u_ftrnc, code 24) also goes to the status report, so
// that the loss is heard of without decoding the record.
void report_if_marked(int err) {
  // The file type bits of the current status go with the report entry. Nothing is reported when
  // bkp_noerror returns RETOUI.
  bkp_state& b = g_bkp;
  if (err != rerr_read_file || bkp_noerror() == RETOUI) return;
  (void)addreport(RPT_ERROR, rerr_read_file, b.bkpfullcmpname.c_str(),
                  b.bkpstbuf.st_mode & S_IFMT,
                  "File changed or could not be read while it was sent",
                  nullptr);
}

// Allocates the request element (inside a list that owns it) and reads it.
// 0 when read; else the answer code (19 memory, 63 unreadable).
int read_request(pconn* conn) {
  // The element lives inside reqlist, so after free_request neither g_bkp.elem nor strings taken
  // from it may be used.
  g_bkp.reqlist = newlist();
  g_bkp.elem = g_bkp.reqlist != nullptr ? xaddelem(g_bkp.reqlist) : nullptr;
  if (g_bkp.elem == nullptr) return rerr_memory;
  int code = 0, param = 0, err = 0;
  if (rreadelem(conn, &code, &param, g_bkp.elem, &err) != RETOUI) return 63;
  return 0;
}

void free_request() {
  if (g_bkp.reqlist != nullptr) {
    (void)freelist(g_bkp.reqlist);
    g_bkp.reqlist = nullptr;
  }
  g_bkp.elem = nullptr;
}

// True when `host` names this machine: the same name, or a name whose
// addresses meet the local host's.
bool is_local_host(const char* host) {
  // Exact name match first; otherwise every address of the host is compared with every address of
  // the local name by family, length and bytes. Any lookup failure counts as not local.
  const char* local = g_vars.localhost.c_str();
  if (std::strcmp(host, local) == 0) return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* a = nullptr;
  addrinfo* b = nullptr;
  bool same = false;
  if (::getaddrinfo(host, nullptr, &hints, &a) == 0 &&
      ::getaddrinfo(local, nullptr, &hints, &b) == 0) {
    for (addrinfo* p = a; p != nullptr && !same; p = p->ai_next) {
      for (addrinfo* q = b; q != nullptr && !same; q = q->ai_next) {
        same = p->ai_family == q->ai_family && p->ai_addrlen == q->ai_addrlen &&
               std::memcmp(p->ai_addr, q->ai_addr, p->ai_addrlen) == 0;
      }
    }
  }
  // Freed separately because the first lookup can succeed while the second fails.
  if (a != nullptr) ::freeaddrinfo(a);
  if (b != nullptr) ::freeaddrinfo(b);
  return same;
}

// Answers an error of inilstfil / inilstdir: RETBREAK when sent.
int answer(int code, const char* message) {
  // RETBREAK tells callers the request has had its error answer and must not be answered again;
  // RETNON that not even the error could be sent.
  return rslsterr(code, message) == RETOUI ? RETBREAK : RETNON;
}

// The parts of the request common to both services: host and volume.
// RETOUI, RETNON (no answer) or RETBREAK (answered).
int read_host_volume(const char* wronghost_fmt, bool dirlist) {
  // Names are cleared first so that an early return leaves no name from the previous request. A
  // request for another host gets no answer at all. A missing host means the local one, a missing
  // volume the empty string, and an unparsable n_det leaves DEFAULT_DETLEVEL.
  bkp_state& b = g_bkp;
  b.req.clear();
  b.bkpvolname.clear();
  b.bkpdirname.clear();
  b.bkpfullcmpname.clear();
  const char* host = elem_value(b.elem, "s_host");
  if (host != nullptr && !is_local_host(host)) {
    KDLOG(10, 1, wronghost_fmt, host);
    return RETNON;
  }
  if (!b.req.host.assign(host != nullptr ? host : g_vars.localhost.view()))
    return answer(63, "Cannot read file criteria specifications");
  const char* vol = elem_value(b.elem, "s_volum");
  if (vol == nullptr) {
    if (dirlist)
      KDLOG(40, 2,
            "volume property not got : assuming volume list is required");
    vol = "";
  }
  // bkpfullcmpname starts as the volume; callers append location and component to it.
  if (!b.req.volume.assign(vol) || !b.bkpvolname.assign(vol) ||
      !b.bkpfullcmpname.assign(vol)) {
    KDLOG(10, 3, "Volume name too long in request `%.100s'", vol);
    return answer(63, "Cannot read file criteria specifications");
  }
  const char* det = elem_value(b.elem, "n_det");
  b.bkpdetlevel = DEFAULT_DETLEVEL;
  if (det != nullptr) {
    int n = 0;
    if (std::sscanf(det, "%d", &n) == 1) b.bkpdetlevel = n;
  }
  return RETOUI;
}

// Chooses and sets up the walker from the volume name.  RETOUI when ready.
int set_walker(bool dirlist) {
  // Special volumes are chosen by exact name. The objects volume runs its init and is then always
  // answered with an error. A failed init of the other walkers is returned as RETBREAK, so callers
  // treat the request as finished without answering it.
  bkp_state& b = g_bkp;
  const std::string_view vol = b.bkpvolname.view();
  if (vol == "raw_device:") {
    KDLOG(10, 4, "List device NOT emplemented on this system");
    return answer(63, "List device NOT emplemented on this machine");
  }
  if (vol == "zeb_objects:") {
    b.regular_file = LIST_OBJECTS;
    (void)(dirlist ? inibkobjdir(b.elem) : inibkobjfil(b.elem));
    // Without an answer the master would wait for ever.
    return answer(63, "objects not yet supported on this system");
  }
  if (vol == "Lotus_Notes:") {
    b.regular_file = LIST_NOTES;
    notesinifunc fn = dirlist ? b.pfninibknotesdir : b.pfninibknotesfil;
    if (fn == nullptr) {
      KDLOG(10, 5, "Lotus Notes databases not supported on this system");
      return answer(63, "Lotus Notes databases not supported on this system");
    }
    return fn(b.elem) == RETOUI ? RETOUI : RETBREAK;
  }
  b.regular_file = LIST_STDFILES;
  const int rc = dirlist ? inibkstddir(b.elem) : inibkstdfil(b.elem);
  return rc == RETOUI ? RETOUI : RETBREAK;
}

// Clears the hooks so those of a previous request cannot be called; a handle of -1 means no file
// is open.
void begin_request(pconn* conn, const char* service) {
  bkp_state& b = g_bkp;
  b.service = service;
  b.conn = conn;
  b.bkpfhandle = -1;
  b.has_sympt = false;
  b.bkpsympt.clear();
  b.bkpfilesize = 0;
  b.bkperrcode = 0;
  b.bkpmessage.clear();
  b.pfnbk_close_file = nullptr;
  b.pfnbk_close_dir = nullptr;
  b.pfnbk_check_crits = nullptr;
}

void close_current() {
  // The handle is marked closed even when no close hook is installed.
  if (g_bkp.pfnbk_close_file != nullptr) (void)g_bkp.pfnbk_close_file();
  g_bkp.bkpfhandle = -1;
}

// The first and the last `n` characters of s.
std::string_view head(std::string_view s, std::size_t n) {
  // Used to shorten names in messages: head("abcdef",2) is "ab", tail("abcdef",2) is "ef", and a
  // string shorter than n is returned whole.
  return s.substr(0, std::min(n, s.size()));
}
std::string_view tail(std::string_view s, std::size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

// The error travels as an NR_NOTOK reply carrying code and message; a send failure is only logged.
int rslsterr(int code, const char* message) {
  if (rwrargs(g_bkp.conn, NR_NOTOK, code, message) == RETOUI) return RETOUI;
  KDLOG(10, 6, "trouble sending notification of file stat failure to host `%s'",
        peer_host(g_bkp.conn, ""));
  return RETNON;
}

// Steps run in a fixed order: read the element, set the report mode, then host and volume,
// location, component and walker. The first failing step returns.
int inilstfil(pconn* conn) {
  bkp_state& b = g_bkp;
  begin_request(conn, "FILEINFO");
  const int rd = read_request(conn);
  if (rd == rerr_memory)
    return answer(rerr_memory, "Memory error in file info service request");
  if (rd != 0) {
    KDLOG(10, 7, "File specification error in file info service request");
    return answer(63, "Cannot read file criteria specifications");
  }
  // s_rstcr is kept only through its bits 0xE0 and only if one is set: "37" (0x25) gives 32, while
  // "5" leaves the default 64.
  int mode = 64;
  if (const char* r = elem_value(b.elem, "s_rstcr")) {
    int n = 0;
    if (std::sscanf(r, "%d", &n) == 1 && (n & 0xE0) != 0) mode = n & 0xE0;
  }
  g_report.srvreportmode = mode;
  setreportmode();

  int rc =
      read_host_volume("Request for file info from wrong host `%s'", false);
  if (rc != RETOUI) return rc;
  bool ok = true;
  // Builds volume + location + '/' + component: volume "", location "/etc", component "hosts"
  // gives "/etc/hosts". A location of "/" is recorded but not appended, since the separator that
  // follows supplies it.
  if (const char* loc = elem_value(b.elem, "s_locat")) {
    if (std::strcmp(loc, "/") != 0) {
      ok = b.req.location.assign(loc) && b.bkpfullcmpname.append(loc);
    } else {
      ok = b.req.location.assign("/");
    }
    ok = ok && b.bkpfullcmpname.append('/');
  }
  const char* cmp = elem_value(b.elem, "s_cmpnt");
  if (cmp == nullptr) {
    KDLOG(10, 8, "Request for file info fails : incomplete file specification");
    // A missing component gets no answer, unlike the other faults here.
    return RETNON;
  }
  if (std::strcmp(cmp, "/") != 0) {
    ok = ok && b.req.component.assign(cmp) && b.bkpfullcmpname.append(cmp);
  } else {
    ok = ok && b.req.component.assign("/");
    // A component of "/" adds one only when the name does not already end in '/'.
    if (ok && !b.bkpfullcmpname.view().ends_with('/'))
      ok = b.bkpfullcmpname.append('/');
  }
  if (!ok) {
    KDLOG(10, 9, "Request for file info fails : file name too long");
    return answer(63, "Cannot read file criteria specifications");
  }
  rc = set_walker(false);
  if (rc != RETOUI) return rc;
  (void)b.bkpfname.assign(b.bkpfullcmpname.view());
  return RETOUI;
}

int inilstdir(pconn* conn) {
  bkp_state& b = g_bkp;
  begin_request(conn, "LISTDIR");
  const int rd = read_request(conn);
  if (rd == rerr_memory)
    return answer(rerr_memory, "Memory error in file info service request");
  if (rd != 0) {
    KDLOG(10, 10,
          "Directory specification error in directory info service request");
    return answer(63, "Cannot read file criteria specifications");
  }
  int rc =
      read_host_volume("Request for directory info from wrong host `%s'", true);
  if (rc != RETOUI) return rc;
  const char* loc = elem_value(b.elem, "s_flloc");
  if (loc == nullptr) {
    KDLOG(10, 11,
          "Request for directory info fails : incomplete directory "
          "specification");
    return answer(63, "Cannot read file criteria specifications");
  }
  if (!b.req.location.assign(loc) || !b.bkpdirname.assign(b.bkpvolname) ||
      !b.bkpdirname.append(loc) || !b.bkpfullcmpname.assign(b.bkpdirname)) {
    KDLOG(10, 12, "Request for directory info fails : directory name too long");
    return answer(rerr_access, "Directory name too long");
  }
  return set_walker(true);
}

// Returns RETOUI whenever an answer, even an error one, reached the master; RETNON when nothing
// could be sent. The checks run in order: open, compression key, criteria, start of transmission,
// send. The cleanup after the if runs on every path, and a failed flush turns any result into
// RETNON.
int rsfileinfo(pconn* conn) {
  bkp_state& b = g_bkp;
  g_crit.bkpunchanged = 0;
  int rc = inilstfil(conn);
  // Both RETOUI and RETBREAK from inilstfil mean an answer was sent.
  int result = rc == RETNON ? RETNON : RETOUI;
  if (rc == RETOUI) {
    inibkpcrits(true);
    (void)setbkupcrits(b.elem, b.sndunchanged);
    int err = 0;
    const char* full = b.bkpfullcmpname.c_str();
    if (b.pfnbk_stat_open() != RETOUI) {
      result = rslsterr(b.bkperrcode, b.bkpmessage.c_str());
    } else if (set_compress_perms(&b.comp, b.elem, full, false, &b.bkpstbuf) !=
               RETOUI) {
      // The key search fails only for a name too long to build the key
      // file's path: that file is refused, the session goes on.
      result = rslsterr(rerr_access, "File name too long");
    } else if (b.pfnbk_check_crits != nullptr &&
               b.pfnbk_check_crits() != RETOUI) {
      result = rslsterr(b.bkperrcode, "Backup criteria not met");
    } else if (rwrfstart(conn, &err) != RETOUI) {
      KDLOG(10, 13, "Unsuccessful return from rwrfstart");
      result = rslsterr(err, "Error in file transmission startup");
    } else {
      // A file the criteria found unchanged is sent at UNCHANGED_DETLEVEL instead of the requested
      // level.
      const int level =
          g_crit.bkpunchanged ? UNCHANGED_DETLEVEL : b.bkpdetlevel;
      if (rsendfile(level, b.req, b.bkpstbuf, b.bkpfhandle, b.bkpfilesize, full,
                    b.has_sympt ? b.bkpsympt.c_str() : nullptr, nullptr,
                    &b.comp, &err) == RETOUI) {
        report_if_marked(err);
        result = rwrfend(&err) == RETOUI ? RETOUI : RETNON;
      } else {
        (void)rwrferr(err, "Error in file transmission", &err);
        result = RETNON;
      }
    }
  }
  free_request();
  close_current();
  int ferr = 0;
  if (rflushsent(&ferr) != RETOUI) result = RETNON;
  return result;
}

int rsnewfileinfo(pconn* conn) {
  // Restored after the call so that plain requests do not inherit it.
  g_bkp.sndunchanged = true;
  const int rc = rsfileinfo(conn);
  g_bkp.sndunchanged = false;
  return rc;
}

// Unlike FILEINFO, the criteria are set up before the request is read. A pfnbk_dir_ok result of
// RETBREAK counts as answered (RETOUI), any other failure as RETNON.
int rsdirinfo(pconn* conn) {
  bkp_state& b = g_bkp;
  b.has_sympt = false;
  inibkpcrits(true);
  int rc = inilstdir(conn);
  int result = rc == RETNON ? RETNON : RETOUI;
  bool listed = false;
  if (rc == RETOUI) {
    rc = b.pfnbk_dir_ok != nullptr ? b.pfnbk_dir_ok() : RETOUI;
    if (rc != RETOUI) {
      result = rc == RETBREAK ? RETOUI : RETNON;
    } else {
      (void)setbkupcrits(b.elem, b.sndunchanged);
      int err = 0;
      if (set_compress_perms(&b.comp, b.elem, b.bkpdirname.c_str(), true,
                             nullptr) != RETOUI) {
        // As for FILEINFO: only a name too long for the key file's path.
        result = rslsterr(rerr_access, "Directory name too long");
      } else if (b.pfnbk_open_dir() != RETOUI) {
        // The message holds 511 characters: a long name is cut so that the
        // master still hears why.
        b.bkpmessage.clear();
        char msg[512];
        // The precision cuts the directory name to MAXMSGDIRNAME-1 characters.
        std::snprintf(msg, sizeof msg, "Could not access directory '%.*s... ",
                      static_cast<int>(std::min<std::size_t>(
                          b.bkpdirname.size(), MAXMSGDIRNAME - 1)),
                      b.bkpdirname.c_str());
        (void)b.bkpmessage.assign(msg);
        KDLOG(10, 14,
              "%s : Could not list requested directory `%s' : access error",
              b.service, b.bkpdirname.c_str());
        result = rslsterr(rerr_stat, b.bkpmessage.c_str());
      } else if (rwrfstart(conn, &err) != RETOUI) {
        KDLOG(10, 15,
              "%s : trouble opening transmission of files in directory\n%s ",
              b.service, b.bkpdirname.c_str());
        result = rslsterr(rerr_socket, "Cannot open file transmission");
      } else if (bkuploop() != RETOUI) {
        result = RETNON;
      } else {
        // Set only when the whole loop ran; a failed rwrfend is just logged and leaves the result
        // as it is.
        listed = true;
        if (rwrfend(&err) != RETOUI)
          KDLOG(10, 16,
                "Warning, Trouble closeing transmission of files in directory "
                "`%s'",
                b.bkpdirname.c_str());
      }
    }
  }
  // Cleanup runs on every path: end the criteria, close the directory hook, free the request,
  // flush, then log the outcome.
  endbkpcrits();
  if (b.pfnbk_close_dir != nullptr) (void)b.pfnbk_close_dir();
  free_request();
  int ferr = 0;
  if (rflushsent(&ferr) != RETOUI) result = RETNON;
  if (listed) {
    KDLOG(20, 17, "End of successful listing of directory %s",
          b.bkpdirname.c_str());
  } else {
    KDLOG(20, 18, "End of UNSUCCESSFUL listing of directory %s",
          b.bkpdirname.c_str());
  }
  return result;
}

int rsnewdirinfo(pconn* conn) {
  g_bkp.sndunchanged = true;
  const int rc = rsdirinfo(conn);
  g_bkp.sndunchanged = false;
  return rc;
}

// Walks entries delivered by pfnbk_next_dir_elem, each setting bkpfname. An empty name stands for
// the directory itself. An entry whose name is too long is reported and skipped, and one that
// cannot be opened or fails the criteria is closed and skipped silently. Only a failed send stops
// the walk with RETNON.
int bkuploop() {
  bkp_state& b = g_bkp;
  path_buf prefix;
  (void)prefix.assign(b.bkpdirname);
  // The prefix always ends in exactly one '/' before entry names are appended.
  if (!prefix.view().ends_with('/') && !prefix.append('/')) return RETNON;
  const std::string_view pre = prefix.view();
  while (b.pfnbk_next_dir_elem() == RETOUI) {
    inibkpcrits(false);
    const std::string_view name = b.bkpfname.view();
    b.bkpfullcmpname.clear();
    if (name.empty()) {
      if (!b.bkpfullcmpname.assign(b.bkpdirname)) return RETNON;
    } else if (pre.size() + name.size() > MAXFULLNAME) {
      char msg[512];
      std::snprintf(msg, sizeof msg,
                    "Directory name '%.*s ..... %.*s' + file name '%.*s' is "
                    "too long",
                    static_cast<int>(head(pre, 50).size()), pre.data(),
                    static_cast<int>(tail(pre, 50).size()),
                    tail(pre, 50).data(),
                    static_cast<int>(std::min<std::size_t>(name.size(), 300)),
                    name.data());
      char full[MAXPATHLEN_QVS + 1];
      std::snprintf(full, sizeof full, "%.*s ... %.*s%.*s",
                    static_cast<int>(head(pre, 50).size()), pre.data(),
                    static_cast<int>(tail(pre, 50).size()),
                    tail(pre, 50).data(), static_cast<int>(name.size()),
                    name.data());
      KDLOG(10, 19, "%s", msg);
      (void)addreport(1, rerr_access, full, S_IFREG, msg, nullptr);
      continue;
    } else {
      (void)b.bkpfullcmpname.assign(pre);
      (void)b.bkpfullcmpname.append(name);
    }
    if (b.pfnbk_stat_open() != RETOUI) {
      close_current();
      continue;
    }
    if (b.pfnbk_check_crits != nullptr && b.pfnbk_check_crits() != RETOUI) {
      close_current();
      continue;
    }
    const char* hardlink = nullptr;
    const struct stat& st = b.bkpstbuf;
    // Only non-directories linked more than once are tracked. The first name seen is recorded; a
    // later name of the same device and inode is sent as a link to it, with its file closed and
    // size set to 0 so the contents go only once.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      hardlink = islink(st.st_dev, st.st_ino);
      // Listed again in this session, the first name is not a link to
      // itself: it is sent in full once more.
      if (hardlink != nullptr && b.bkpfullcmpname.view() == hardlink)
        hardlink = nullptr;
      else if (hardlink != nullptr) {
        if (b.bkpfhandle >= 0) ::close(b.bkpfhandle);
        b.bkpfhandle = -1;
        b.bkpfilesize = 0;
      } else if (islink(st.st_dev, st.st_ino) == nullptr) {
        (void)addlink(st.st_dev, st.st_ino, b.bkpdirname.c_str(),
                      b.bkpfname.c_str());
      }
    }
    // A component too long for the request is sent empty, and the volume is cut to 255 characters.
    if (!b.req.component.assign(name)) b.req.component.clear();
    (void)b.req.volume.assign(head(b.bkpvolname.view(), 255));
    KDLOG(50, 20, "%s : file `%s' meets backup criteria", b.service,
          b.bkpfullcmpname.c_str());
    const int level = g_crit.bkpunchanged ? UNCHANGED_DETLEVEL : b.bkpdetlevel;
    int err = 0;
    if (rsendfile(level, b.req, st, b.bkpfhandle, b.bkpfilesize,
                  b.bkpfullcmpname.c_str(),
                  b.has_sympt ? b.bkpsympt.c_str() : nullptr, hardlink, &b.comp,
                  &err) != RETOUI) {
      KDLOG(10, 21, "%s : trouble writing file info for file `%s'", b.service,
            b.bkpfullcmpname.c_str());
      close_current();
      return RETNON;
    }
    report_if_marked(err);
    close_current();
  }
  return RETOUI;
}

int inilinks() {
  // The table is made once; later calls reuse it.
  if (g_links.nodetab != nullptr) return RETOUI;
  g_links.nodetab = hini(201, 2 * sizeof(std::uint64_t), linkrec_key);
  if (g_links.nodetab == nullptr) {
    KDLOG(10, 22, "Warning ! Could not initialize node table ");
    return RETNON;
  }
  return RETOUI;
}

// Null when no table exists or the file is not recorded. The name belongs to the table and lives
// until free_node_tab.
const char* islink(std::uint64_t dev, std::uint64_t ino) {
  if (g_links.nodetab == nullptr) return nullptr;
  const std::uint64_t key[2] = {dev, ino};
  const auto* rec = static_cast<const linkrec*>(hlec(g_links.nodetab, key));
  return rec != nullptr ? rec->name : nullptr;
}

// Stores dir + '/' + name, leaving out the '/' when dir already ends in one, so "/a/" or "/a" with
// "b" both give "/a/b". The size dl + 1 + nl + 1 covers separator and NUL. On any failure return
// xmem_ptr frees both blocks, and that includes a refused insertion such as an existing key.
int addlink(std::uint64_t dev, std::uint64_t ino, const char* dir,
            const char* name) {
  const std::size_t dl = std::strlen(dir);
  const char* sep = (dl > 0 && dir[dl - 1] == '/') ? "" : "/";
  if (inilinks() != RETOUI) {
    KDLOG(10, 23,
          "Warning - could not insert link information for file %s%s%s, "
          "inode %llu",
          dir, sep, name, static_cast<unsigned long long>(ino));
    return RETNON;
  }
  const std::size_t nl = std::strlen(name);
  xmem_ptr<linkrec> rec(static_cast<linkrec*>(xmalloc(sizeof(linkrec))));
  xmem_ptr<char> text(static_cast<char*>(xmalloc(dl + 1 + nl + 1)));
  if (rec == nullptr || text == nullptr) {
    KDLOG(10, 24,
          "Memory error inserting link information for file %s%s%s, inode "
          "%llu",
          dir, sep, name, static_cast<unsigned long long>(ino));
    return RETNON;
  }
  char* t = text.get();
  std::memcpy(t, dir, dl);
  std::size_t at = dl;
  if (*sep != '\0') t[at++] = '/';
  std::memcpy(t + at, name, nl + 1);
  rec->dev = dev;
  rec->ino = ino;
  rec->name = t;
  if (hins2(g_links.nodetab, rec.get()) != HOK) {
    KDLOG(10, 23,
          "Warning - could not insert link information for file %s%s%s, "
          "inode %llu",
          dir, sep, name, static_cast<unsigned long long>(ino));
    return RETNON;
  }
  // The table owns both now; free_node_tab gives them back.
  (void)text.release();
  (void)rec.release();
  return RETOUI;
}

void free_node_tab() {
  if (g_links.nodetab == nullptr) return;
  // The records are collected before hfin because the table does not free them; each name and
  // record is then given back, and the null pointer lets inilinks build a new table.
  std::vector<linkrec*> recs;
  for (void* r = hfirst(g_links.nodetab); r != nullptr;
       r = hnext(g_links.nodetab))
    recs.push_back(static_cast<linkrec*>(r));
  (void)hfin(g_links.nodetab);
  for (linkrec* rec : recs) {
    (void)xmfree(rec->name);
    (void)xmfree(rec);
  }
  g_links.nodetab = nullptr;
}

}  // namespace qvs

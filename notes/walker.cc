/*
 * Implements the backup walker for the Notes volume. inibknotesfil or inibknotesdir puts these
 * functions into the walker pointers of g_bkp, and the listing then drives them. wnt_notes sorts
 * names by calling match, which moves the shared parse pointer g_notes_walk.parse forward. A
 * directory's entries come from get_notes into g_notes_walk.listing and are handed out one at a
 * time by notes_next_file. For a database, the helper makes a copy, which notes_stat_open opens
 * and stats; notes_close must follow it to close that copy, end the helper's backup and free
 * copyname.
 */
#include "notes/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "backup/criteria.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "comm/packet.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "notes/agent.h"

namespace qvs {

constexpr int log_module = 3601;

constinit notes_walk_state g_notes_walk;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Every Notes directory may be descended into.
int notes_oktobkdir() { return RETOUI; }

// A name from the helper's listing that stays one entry of its directory.
bool plain_entry(const char* n) {
  // Rejects the empty name, "." and any name that holds a separator, so the entry joined to its
  // directory stays one level below it; ".." is skipped before this test.
  return *n != '\0' && std::strcmp(n, ".") != 0 &&
         std::strpbrk(n, "/\\") == nullptr;
}

// The status of an entry that has no file behind it: a directory, or a
// database the helper found unchanged.  Owned by the agent's user.
void synthetic_status(mode_t type, mode_t perms, bool now) {
  // The whole struct is zeroed, so an unchanged database (now false) keeps every time at zero.
  struct stat& st = g_bkp.bkpstbuf;
  st = {};
  st.st_mode = type | perms;
  st.st_nlink = 1;
  st.st_uid = ::geteuid();
  st.st_gid = ::getegid();
  if (now) st.st_mtime = st.st_atime = st.st_ctime = std::time(nullptr);
  // A handle of -1 with size 0 leaves the backup path no data to read.
  g_bkp.bkpfhandle = -1;
  g_bkp.bkpfilesize = 0;
}

void free_copyname() {
  // Setting the name to null makes a second call do nothing.
  if (g_notes_walk.copyname != nullptr) (void)xmfree(g_notes_walk.copyname);
  g_notes_walk.copyname = nullptr;
}

}  // namespace

// Example: parse "Lotus_Notes:/mail/a.nsf" with pattern "Lotus_Notes:" stops at "/"; the
// separators are skipped, so parse becomes "mail/a.nsf" and the result is CONTINUE_PARSE.
int match(const char* pattern) {
  notes_walk_state& w = g_notes_walk;
  const char* t = w.parse;
  const char* p = pattern;
  while (*p != '\0' && *t != '\0' &&
         std::tolower(static_cast<unsigned char>(*p)) ==
             std::tolower(static_cast<unsigned char>(*t))) {
    ++p;
    ++t;
  }
  // parse moves to where the comparison stopped, even when the match then fails.
  w.parse = t;
  // The whole pattern must be used up, and the text must end there or reach a separator, so
  // "Lotus_Notes:x" fails.
  if (*p == '\0' && (*t == '\0' || is_sep(*t))) {
    while (is_sep(*t)) ++t;
    w.parse = t;
    if (*t != '\0') {
      KDLOG(80, 1, "End of match, CONTINUE_PARSE new parse value is : `%s'", t);
      return CONTINUE_PARSE;
    }
    KDLOG(80, 2, "End of match, MATCH_FOUND");
    return MATCH_FOUND;
  }
  KDLOG(80, 3, "End of match, match FAILS");
  return MATCH_FAILS;
}

int wnt_notes(const char* name) {
  notes_walk_state& w = g_notes_walk;
  // A null name is read as "", which fails the volume match and gives NOTES_NO_MATCH.
  w.parse = name != nullptr ? name : "";
  const int r = match(NOTES_VOLUME);
  // "Lotus_Notes:" and "Lotus_Notes:/" are both the root, because match skips the trailing
  // separators.
  if (r == MATCH_FOUND) return NOTES_ROOT;
  if (r == MATCH_FAILS) {
    KDLOG(80, 4, "return NO_MATCH");
    return NOTES_NO_MATCH;
  }
  // Component by component: the extension of each one is what follows its
  // last ".", so that "a.b/c.nsf" and "old.mail.nsf" are databases too.
  for (const char* p = w.parse;;) {
    const char* end = p;
    while (*end != '\0' && !is_sep(*end)) ++end;
    const char* dot = nullptr;
    for (const char* q = p; q < end; ++q)
      if (*q == '.') dot = q;
    if (dot != nullptr) {
      // Example: for the component "a.nsf", parse is set to "nsf" and match returns MATCH_FOUND.
      // For "a.nsfx", the "x" is no separator, so the match fails and the name stays a directory.
      w.parse = dot + 1;
      const int m = match(NOTES_EXTENSION);
      if (m == MATCH_FOUND) return NOTES_DB;
      if (m == CONTINUE_PARSE) return NOTES_NO_MATCH;  // a database is a leaf
    }
    p = end;
    while (is_sep(*p)) ++p;
    // Trailing separators end the name, so "Lotus_Notes:mail/" is a directory.
    if (*p == '\0') return NOTES_DIR;
  }
}

int notes_is_dir(const char* name) {
  const int c = wnt_notes(name);
  return c == NOTES_ROOT || c == NOTES_DIR ? RETOUI : RETNON;
}

// A single-file request needs only stat/open and close, so the directory operations are left null.
int inibknotesfil(xelem*) {
  bkp_state& b = g_bkp;
  g_notes_walk.service = "FILEINFO";
  KDLOG(20, 5, "%s : Request to list `notes' type file `%s'",
        g_notes_walk.service, b.bkpfullcmpname.c_str());
  b.pfnbk_stat_open = &notes_stat_open;
  b.pfnbk_close_file = &notes_close;
  b.pfnbk_dir_ok = nullptr;
  b.pfnbk_open_dir = nullptr;
  b.pfnbk_next_dir_elem = nullptr;
  b.pfnbk_close_dir = nullptr;
  return RETOUI;
}

int inibknotesdir(xelem*) {
  bkp_state& b = g_bkp;
  g_notes_walk.service = "LISTDIR";
  KDLOG(20, 6, "%s : Request to list `notes' directory `%s'",
        g_notes_walk.service, b.bkpdirname.c_str());
  b.pfnbk_stat_open = &notes_stat_open;
  b.pfnbk_close_file = &notes_close;
  b.pfnbk_dir_ok = &notes_oktobkdir;
  b.pfnbk_open_dir = &notes_open_dir;
  b.pfnbk_next_dir_elem = &notes_next_file;
  b.pfnbk_close_dir = &notes_close_dir;
  return RETOUI;
}

// Directories get a made-up status. A database is asked of the helper, and its copy is opened and
// its status stored in g_bkp. Each failure fills msg, reports the name as not treated and returns
// RETNON.
int notes_stat_open() {
  bkp_state& b = g_bkp;
  notes_walk_state& w = g_notes_walk;
  const char* full = b.bkpfullcmpname.c_str();
  b.bkpfhandle = -1;
  b.bkpfilesize = 0;
  b.has_sympt = false;
  const int cls = wnt_notes(full);
  if (cls == NOTES_ROOT || cls == NOTES_DIR) {
    synthetic_status(S_IFDIR, 0755, true);
    return RETOUI;
  }
  // Failures default to rerr_open_file; only the fstat failure and the negative size use
  // rerr_stat.
  int code = rerr_open_file;
  char msg[512];
  msg[0] = '\0';
  if (cls == NOTES_NO_MATCH) {
    std::snprintf(msg, sizeof msg, "%s : Not a Lotus Notes name `%.450s'",
                  w.service, full);
  } else {
    free_copyname();
    w.copyname = request_backup_notes(full);
    if (w.copyname == nullptr) {
      // request_backup_notes has already put its reason in bkpmessage. It is copied here because
      // bkpmessage is cleared further down before the report.
      std::snprintf(msg, sizeof msg, "%s", b.bkpmessage.c_str());
    } else if (std::strcmp(w.copyname, NOTES_NOT_MODIFIED) == 0) {
      synthetic_status(S_IFREG, 0644, false);
      // The status is a regular file of size 0 with zero times; bkpunchanged tells the backup that
      // the database has not changed.
      g_crit.bkpunchanged = true;
      return RETOUI;
    } else {
      // Not blocking: a FIFO named as the copy must not hang the agent.
      const int fd =
          ::open(w.copyname, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      struct stat st;
      if (fd < 0) {
        KDLOG(30, 7, "Error on open of file `%s'", w.copyname);
        std::snprintf(msg, sizeof msg,
                      "%s : Cannot open file for info on `%.450s'", w.service,
                      w.copyname);
      } else if (::fstat(fd, &st) != 0) {
        std::snprintf(msg, sizeof msg, "%s : Cannot stat file - errno = %d",
                      w.service, errno);
        code = rerr_stat;
        ::close(fd);
      } else if (!S_ISREG(st.st_mode)) {
        std::snprintf(
            msg, sizeof msg,
            "%s : Copy `%.400s' of the database is not a regular file",
            w.service, w.copyname);
        ::close(fd);
      } else if (st.st_size < 0) {
        std::snprintf(msg, sizeof msg, "%s : Absurd file size ", w.service);
        code = rerr_stat;
        ::close(fd);
      } else {
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // copyfd and bkpfhandle hold the same descriptor; notes_close compares them to learn
        // whether it is still open.
        w.copyfd = fd;
        b.bkpstbuf = st;
        b.bkpstbuf.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
        b.bkpfilesize = st.st_size;
        b.bkpfhandle = fd;
        KDLOG(50, 8, "Opened file `%s', bkpstbuf.st_size = %ld", w.copyname,
              static_cast<long>(st.st_size));
        return RETOUI;
      }
    }
  }
  b.bkperrcode = static_cast<std::uint16_t>(code);
  b.bkpmessage.clear();
  (void)b.bkpmessage.append(
      std::string_view(msg).substr(0, b.bkpmessage.capacity()));
  KDLOG(10, 9, "return NON");
  // An error, not only a file left out: the master must hear that this
  // database is missing from the backup.
  (void)addreport(RPT_ERROR | RPT_NOT_TREATED, code, full, 1,
                  b.bkpmessage.c_str(), nullptr);
  return RETNON;
}

// end_backup_notes does nothing when no copy is open, so this can follow any notes_stat_open,
// including a failed one.
int notes_close() {
  notes_walk_state& w = g_notes_walk;
  if (w.copyfd >= 0) {
    KDLOG(50, 10, "Closing temporyary file");
    // The listing may have closed it already (and said so in bkpfhandle).
    if (g_bkp.bkpfhandle == w.copyfd) {
      ::close(w.copyfd);
      g_bkp.bkpfhandle = -1;
    }
    w.copyfd = -1;
  }
  (void)end_backup_notes();
  free_copyname();
  return RETOUI;
}

// Always returns RETOUI. When no list can be allocated or fetched, listing stays null and
// notes_next_file ends at once, so the directory reads as empty; only the failure of get_notes is
// reported.
int notes_open_dir() {
  bkp_state& b = g_bkp;
  notes_walk_state& w = g_notes_walk;
  if (w.listing != nullptr) {
    KDLOG(60, 11,
          "Warning - opening of new directory, but directory already "
          "open");
    (void)freelist(w.listing);
  }
  w.listing = newlist();
  w.pos = nullptr;
  w.listing_started = false;
  if (w.listing == nullptr) {
    KDLOG(60, 12,
          "Warning ! Could not allocate structure for listing of directory "
          "`%s'",
          b.bkpdirname.c_str());
    return RETOUI;
  }
  if (get_notes(b.bkpdirname.c_str(), w.listing) != LIST_OK) {
    KDLOG(60, 13, "Warning ! Could not get list of notes in directory `%s'",
          b.bkpdirname.c_str());
    (void)freelist(w.listing);
    w.listing = nullptr;
    // Listed as empty, the directory's databases would silently be
    // missing from the backup.
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, rerr_open_file,
                    b.bkpdirname.c_str(), S_IFDIR,
                    "Lotus Notes agent could not list the directory", nullptr);
  }
  return RETOUI;
}

// On the first call, listing_started is false and the walk starts with the first element; after
// that it moves to the next one. Entries with no NOM property, "..", names plain_entry refuses,
// and names bkpfname cannot take (assign returns false) are skipped.
int notes_next_file() {
  bkp_state& b = g_bkp;
  notes_walk_state& w = g_notes_walk;
  if (w.listing == nullptr) {
    KDLOG(60, 14, "Warning - directory '%s' not open", b.bkpdirname.c_str());
    return RETNON;
  }
  for (;;) {
    w.pos = w.listing_started ? xnextelm(w.pos) : xfirstelm(w.listing);
    w.listing_started = true;
    if (w.pos == nullptr) {
      KDLOG(50, 15, "End of listing for directory `%s'", b.bkpdirname.c_str());
      return RETNON;
    }
    char** nom = xgetprop(w.pos, "NOM");
    if (nom == nullptr || *nom == nullptr) {
      KDLOG(60, 16,
            "Warning ! Name of notes not found during listing for directory "
            "`%s'",
            b.bkpdirname.c_str());
      continue;
    }
    if (std::strcmp(*nom, "..") == 0) {
      KDLOG(60, 17, "Not sending pseudo-notes `..'");
      continue;
    }
    if (!plain_entry(*nom) || !b.bkpfname.assign(*nom)) {
      KDLOG(20, 18, "Warning ! Entry `%.200s' of directory `%s' refused", *nom,
            b.bkpdirname.c_str());
      continue;
    }
    KDLOG(50, 19, "notes_next_file() : RETOUI (name of notes is `%s'", *nom);
    return RETOUI;
  }
}

// Resets pos and listing_started so the next notes_open_dir starts a fresh walk.
int notes_close_dir() {
  notes_walk_state& w = g_notes_walk;
  if (w.listing == nullptr) {
    KDLOG(60, 20,
          "Warning - request to close listing of notes `directory' `%s', but "
          "directory not open",
          g_bkp.bkpdirname.c_str());
    return RETNON;
  }
  (void)freelist(w.listing);
  w.listing = nullptr;
  w.pos = nullptr;
  w.listing_started = false;
  return RETOUI;
}

}  // namespace qvs

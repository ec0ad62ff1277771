#include "backup/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backup/criteria.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "codec/keys.h"
#include "comm/packet.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"

namespace qvs {

constexpr int log_module = 2602;

constinit stdwalk_state g_stdwalk;

namespace {

// How often the status of a name is taken again when the object behind it
// was removed or replaced while it was being examined.
constexpr int MAX_STATUS_RETRIES = 3;

}  // namespace

namespace {

const char* elem_value(xelem* e, const char* name) {
  if (e == nullptr) return nullptr;
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// s_folln: a decimal number, non-zero to follow symbolic links.
void read_follow(xelem* e) {
  const char* v = elem_value(e, "s_folln");
  int n = 0;
  if (v != nullptr) std::sscanf(v, "%d", &n);
  g_stdwalk.follow = n != 0;
  if (g_stdwalk.follow) {
    KDLOG(40, 1, "Following symbolic links");
  } else {
    KDLOG(40, 2, "Symbolic links not followed");
  }
}

// Records the failure of the current file in bkperrcode / bkpmessage.
void set_error(int code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void set_error(int code, const char* fmt, ...) {
  bkp_state& b = g_bkp;
  b.bkperrcode = static_cast<std::uint16_t>(code);
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The message buffer holds 511 characters; a longer text is cut there.
  b.bkpmessage.clear();
  (void)b.bkpmessage.append(std::string_view(
      text, std::min(std::strlen(text), decltype(b.bkpmessage)::capacity())));
}

// The failure goes to the status report unless the file is one whose errors
// are not reported.
int stat_open_failed() {
  bkp_state& b = g_bkp;
  if (bkp_noerror() != RETOUI) {
    (void)addreport(1, b.bkperrcode, b.bkpfullcmpname.c_str(),
                    b.bkpstbuf.st_mode & S_IFMT, b.bkpmessage.c_str(), nullptr);
  }
  KDLOG(10, 3, "Bad end: %s", b.bkpmessage.c_str());
  return RETNON;
}

// Opens a regular file for its contents.  O_NONBLOCK keeps a file that
// turned into a FIFO since its status was taken from hanging the walk, and
// O_NOCTTY a terminal from becoming ours; O_NOATIME leaves access times
// alone where the caller owns the file.
int open_contents(const char* name, bool nofollow) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                    (nofollow ? O_NOFOLLOW : 0);
  int fd = ::open(name, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(name, flags);
  return fd;
}

// Takes the status of the opened descriptor as the current file's, so that
// the record describes the very object whose contents are read, also when
// the name was replaced (an editor saving by rename) after the status was
// taken.  A regular file keeps its descriptor; any other object is listed
// from its status without contents.  RETOUI, or RETNON (reported) when the
// descriptor cannot be examined.
int adopt_opened(int fd) {
  bkp_state& b = g_bkp;
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    const int e = errno;
    ::close(fd);
    set_error(rerr_stat, "%s : Cannot stat file - errno = %d", b.service, e);
    return stat_open_failed();
  }
  if (now.st_ino != b.bkpstbuf.st_ino || now.st_dev != b.bkpstbuf.st_dev) {
    KDLOG(40, 13,
          "File `%s' replaced since its status was taken: sending the file "
          "now in place",
          b.bkpfullcmpname.c_str());
  }
  b.bkpstbuf = now;
  if (!S_ISREG(now.st_mode)) {
    ::close(fd);
    return RETOUI;
  }
  if (now.st_size < 0) {
    ::close(fd);
    set_error(rerr_stat, "%s : Absurd file size ", b.service);
    return stat_open_failed();
  }
  // O_NONBLOCK stays: it changes nothing for a regular file.
  b.bkpfhandle = fd;
  b.bkpfilesize = now.st_size;
  return RETOUI;
}

// Whether a failure of errno `e` on a name whose status we just took means
// that the name was removed or replaced in between, so that taking the
// status again finds what is there now.
bool changed_under_us(int e, int attempt) {
  return (e == ENOENT || e == ELOOP || e == EINVAL) &&
         attempt < MAX_STATUS_RETRIES;
}

}  // namespace

int inibkstdfil(xelem* elem) {
  read_follow(elem);
  g_stdwalk.ratim = false;
  g_bkp.pfnbk_stat_open = stdstatopen;
  g_bkp.pfnbk_close_file = stdclosefile;
  g_bkp.pfnbk_dir_ok = nullptr;
  g_bkp.pfnbk_open_dir = nullptr;
  g_bkp.pfnbk_next_dir_elem = nullptr;
  g_bkp.pfnbk_close_dir = nullptr;
  (void)g_bkp.bkpfname.assign(g_bkp.bkpfullcmpname.view());
  return RETOUI;
}

int inibkstddir(xelem* elem) {
  read_follow(elem);
  stdwalk_state& w = g_stdwalk;
  w.savedcwd.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (w.savedcwd.get() < 0)
    KDLOG(10, 4, "Cannot remember the working directory - errno = %d", errno);
  w.list_self = elem_value(elem, "s_slf") != nullptr;
  w.list_parent = elem_value(elem, "s_pnt") != nullptr;
  w.ratim = elem_value(elem, "u_ratim") != nullptr;
  g_bkp.pfnbk_stat_open = stdstatopen;
  g_bkp.pfnbk_close_file = stdclosefile;
  g_bkp.pfnbk_dir_ok = oktobkdir;
  g_bkp.pfnbk_open_dir = stdopendir;
  g_bkp.pfnbk_next_dir_elem = stdnextelem;
  g_bkp.pfnbk_close_dir = stdclosedir;
  (void)g_bkp.bkpfname.assign(g_bkp.bkpfullcmpname.view());
  return RETOUI;
}

int inibkobjfil(xelem*) {
  KDLOG(10, 5,
        "WARNING ! a file on an `object' type volume was requested, but "
        "objects not yet supported on this system");
  return RETNON;
}

int inibkobjdir(xelem*) {
  KDLOG(10, 6,
        "WARNING ! a directory on an `object' type volume was requested, but "
        "objects not yet supported on this system");
  return RETNON;
}

int stdstatopen() {
  bkp_state& b = g_bkp;
  stdwalk_state& w = g_stdwalk;
  b.bkpfhandle = -1;
  b.bkpfilesize = 0;
  b.has_sympt = false;
  b.bkpsympt.clear();
  w.status_from_lstat = false;
  const char* name = b.bkpfname.c_str();
  const char* full = b.bkpfullcmpname.c_str();

  if (w.follow && std::strncmp(full, "/dev/", 5) != 0) {
    // Only regular files are opened: opening a FIFO or a device node would
    // block or act on the device.  Anything else is listed from its status.
    for (int attempt = 0;; ++attempt) {
      if (::stat(name, &b.bkpstbuf) != 0) {
        const int e = errno;
        std::memset(&b.bkpstbuf, 0, sizeof b.bkpstbuf);
        set_error(rerr_open_file, "%s : Cannot open file for info on `%s'",
                  b.service, full);
        KDLOG(40, 7, "stat errno = %d", e);
        return stat_open_failed();
      }
      if (!S_ISREG(b.bkpstbuf.st_mode)) return RETOUI;
      const int fd = open_contents(name, false);
      if (fd >= 0) return adopt_opened(fd);
      const int e = errno;
      if (changed_under_us(e, attempt)) continue;
      set_error(rerr_open_file, "%s : Cannot open file for info on `%s'",
                b.service, full);
      KDLOG(40, 14, "open errno = %d", e);
      return stat_open_failed();
    }
  }

  for (int attempt = 0;; ++attempt) {
    if (::lstat(name, &b.bkpstbuf) != 0) {
      const int e = errno;
      std::memset(&b.bkpstbuf, 0, sizeof b.bkpstbuf);
      set_error(rerr_stat, "%s : Could not stat file `%s' - errno = %d",
                b.service, full, e);
      return stat_open_failed();
    }
    w.status_from_lstat = true;
    if (S_ISLNK(b.bkpstbuf.st_mode)) {
      char target[MAXPATHLEN_QVS + 2];
      const ssize_t n = ::readlink(name, target, sizeof target);
      if (n < 0 && changed_under_us(errno, attempt)) continue;
      if (n < 0 || static_cast<std::size_t>(n) > MAXPATHLEN_QVS) {
        // A target longer than 1023 characters would be sent cut short and
        // restored as a different link: refuse it instead.
        const int e = n < 0 ? errno : ENAMETOOLONG;
        set_error(rerr_read_comm,
                  "%s : Cannot read symbolic link to file %s - errno = %d",
                  b.service, full, e);
        return stat_open_failed();
      }
      (void)b.bkpsympt.assign(std::string_view(target, n));
      b.has_sympt = true;
    }
    if (b.bkpdetlevel != 3 || !S_ISREG(b.bkpstbuf.st_mode)) return RETOUI;
    // O_NOFOLLOW: a link put in the file's place is not read through; its
    // status is taken again instead.
    const int fd = open_contents(name, true);
    if (fd >= 0) return adopt_opened(fd);
    const int e = errno;
    if (changed_under_us(e, attempt)) continue;
    set_error(rerr_open_file, "%s : Cannot open file `%s' - errno %d",
              b.service, full, e);
    return stat_open_failed();
  }
}

int stdclosefile() {
  bkp_state& b = g_bkp;
  if (b.bkpfhandle >= 0) {
    ::close(b.bkpfhandle);
    b.bkpfhandle = -1;
  }
  if (g_stdwalk.ratim && b.bkpstbuf.st_mode != 0) {
    const struct timespec times[2] = {b.bkpstbuf.st_atim, b.bkpstbuf.st_mtim};
    const int flags = g_stdwalk.status_from_lstat ? AT_SYMLINK_NOFOLLOW : 0;
    if (::utimensat(AT_FDCWD, b.bkpfname.c_str(), times, flags) != 0) {
      KDLOG(60, 8, "Warning - could not reset access time for file `%s'",
            b.bkpfullcmpname.c_str());
    }
  }
  return RETOUI;
}

int oktobkdir() {
  bkp_state& b = g_bkp;
  stdwalk_state& w = g_stdwalk;
  const char* dir = b.bkpdirname.c_str();
  const std::size_t len = b.bkpdirname.size();
  if (w.check_dir_length < 0) {
    const char* v = kdqpref("CHECK_DIR_LENGTH");
    w.check_dir_length =
        v != nullptr && (std::strcmp(v, "OUI") == 0 ||
                         std::strcmp(v, "YES") == 0 || std::strcmp(v, "1") == 0)
            ? 1
            : 0;
  }
  int code = 0;
  char msg[512];
  if (w.check_dir_length == 1 && len > CHECK_DIR_MAXLEN) {
    code = rerr_access;
    std::snprintf(msg, sizeof msg,
                  "Directory name '%.50s  .....  %s' is too long", dir,
                  dir + len - 50);
  } else {
    if (w.check_dir_length != 1)
      KDLOG(60, 9, "directory length is %d (don't check it)",
            static_cast<int>(len));
    struct stat st;
    if (::stat(dir, &st) != 0) {
      code = rerr_access;
      std::snprintf(msg, sizeof msg,
                    "Directory `%.400s' not found, or access denied %d", dir,
                    errno);
    } else if (!S_ISDIR(st.st_mode)) {
      code = rerr_access;
      std::snprintf(msg, sizeof msg, "File `%.400s' is not a directory", dir);
    } else if (::chdir(dir) != 0) {
      code = rerr_access;
      std::snprintf(msg, sizeof msg,
                    "Directory `%.400s' not found, or access denied %d", dir,
                    errno);
    } else if (::access(ZEB_NOBACKUP_FILE, F_OK) == 0) {
      code = 68;
      std::snprintf(msg, sizeof msg,
                    "Directory `%.400s' not backed up : contains file %s", dir,
                    ZEB_NOBACKUP_FILE);
    } else if (isprocdir(dir) == RETOUI) {
      code = 69;
      std::snprintf(msg, sizeof msg,
                    "Directory `%.400s' not backed up on %s systems", dir,
                    "SPARC SOLARIS 2");
    }
  }
  if (code == 0) return RETOUI;
  KDLOG(20, 10, "%s", msg);
  // A directory that cannot be entered is a directory not backed up: it
  // goes into the status report like a file that cannot be read.  Those
  // left out on purpose (the marker file, system directories) do not.
  if (code == rerr_access && bkp_noerror() != RETOUI)
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, code, dir, S_IFDIR, msg,
                    nullptr);
  return rslsterr(code, msg) == RETOUI ? RETBREAK : RETNON;
}

int stdopendir() {
  stdwalk_state& w = g_stdwalk;
  if (w.dir != nullptr) ::closedir(w.dir);
  w.dir = ::opendir(".");
  return w.dir != nullptr ? RETOUI : RETNON;
}

int stdnextelem() {
  stdwalk_state& w = g_stdwalk;
  if (w.dir == nullptr) return RETNON;
  const char* keyfile = get_cryptkey_file();
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(w.dir);
    if (d == nullptr) {
      if (errno != 0)
        KDLOG(10, 11, "Error reading directory `%s' - errno = %d",
              g_bkp.bkpdirname.c_str(), errno);
      return RETNON;
    }
    const char* n = d->d_name;
    if (std::strcmp(n, "..") == 0 && !w.list_parent) continue;
    if (std::strcmp(n, ".") == 0 && !w.list_self) continue;
    if (keyfile != nullptr && std::strcmp(n, keyfile) == 0) continue;
    if (!g_bkp.bkpfname.assign(n)) continue;  // longer than any file name
    return RETOUI;
  }
}

int stdclosedir() {
  stdwalk_state& w = g_stdwalk;
  if (w.dir != nullptr) {
    ::closedir(w.dir);
    w.dir = nullptr;
  }
  if (w.savedcwd.get() >= 0) {
    if (::fchdir(w.savedcwd.get()) != 0)
      KDLOG(10, 12, "Cannot go back to the working directory - errno = %d",
            errno);
    w.savedcwd.reset();
  }
  return RETOUI;
}

}  // namespace qvs

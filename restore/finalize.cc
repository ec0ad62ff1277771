#include "restore/finalize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "backup/report.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "restore/acl.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/redirect.h"

namespace qvs {

constexpr int log_module = 2501;

rfin_state g_rfin;  // holds a bounded string: not constinit

namespace {

const char* dest() { return g_rst.rstdestname.c_str(); }

void report(int kind, int code, const char* why, const char* extra) {
  (void)addreport(kind, code, dest(), g_rst.rstcurtype, why, extra);
}

// Sets both times of `name`; with `link`, of the symbolic link itself.
int set_times(const char* name, std::time_t atime, std::time_t mtime,
              bool link = false) {
  timespec ts[2] = {{atime, 0}, {mtime, 0}};
  return ::utimensat(AT_FDCWD, name, ts, link ? AT_SYMLINK_NOFOLLOW : 0);
}

void change_owner(uid_t owner, gid_t group, const char* extra) {
  const int rc = g_rfin.fd >= 0   ? ::fchown(g_rfin.fd, owner, group)
                 : g_rfin.symlink ? ::lchown(dest(), owner, group)
                                  : ::chown(dest(), owner, group);
  if (rc != 0) {
    const int e = errno;
    report(RPT_ERROR, RPT_OWNER, std::strerror(e), extra);
    err_log(35, "Warning - could not set ownership properties for file `%s'",
            dest());
  }
}

}  // namespace

void forget_lastdir() {
  g_rfin.lastdir.clear();
  if (g_rfin.lastdirfd >= 0) ::close(g_rfin.lastdirfd);
  g_rfin.lastdirfd = -1;
}

int lastdir_of(const char* path, const char** base) {
  if (g_rfin.lastdirfd < 0) return -1;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path || slash[1] == '\0') return -1;
  if (std::string_view(path, slash - path) != g_rfin.lastdir.view()) return -1;
  *base = slash + 1;
  return g_rfin.lastdirfd;
}

namespace {

// Holds `dir`, just found or made, as the last parent directory.  Without
// a descriptor (none left, say) files are opened by their whole name.
void keep_lastdir(std::string_view dir, int fd) {
  forget_lastdir();
  if (!g_rfin.lastdir.assign(dir)) {
    if (fd >= 0) ::close(fd);
    return;
  }
  g_rfin.lastdirfd = fd;
}

int open_dir(const char* dir) {
  return ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int chkpath(const char* path, mode_t mode) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return RETOUI;
  path_buf parent;
  if (!parent.assign(std::string_view(path, slash - path))) return RETNON;
  if (parent.view() == g_rfin.lastdir.view()) return RETOUI;
  const int fd = open_dir(parent.c_str());
  if (fd >= 0) {
    keep_lastdir(parent.view(), fd);
    return RETOUI;
  }
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      keep_lastdir(parent.view(), -1);
      return RETOUI;
    }
    errno = ENOTDIR;
    return RETNON;
  }
  if (chkpath(parent.c_str(), mode) != RETOUI) return RETNON;
  if (::mkdir(parent.c_str(), mode) != 0) {
    const int e = errno;
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RETOUI;
    errno = e;
    return RETNON;
  }
  keep_lastdir(parent.view(), open_dir(parent.c_str()));
  return RETOUI;
}

int rsthardlink(const char* target_in) {
  bool toolong = false;
  const char* red = doredirect(target_in, g_rst.srchost.c_str(), &toolong);
  path_buf target;
  if (toolong || !target.assign(red != nullptr ? red : target_in)) {
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_LINK_FAILED, "File name too long",
           target_in);
    return RETNON;
  }
  if (::link(target.c_str(), dest()) == 0) {
    KDLOG(50, 1, "Restored hard link %s to %s", dest(), target.c_str());
    return RETOUI;
  }
  int e = errno;
  struct stat tst, dst;
  if (e == EEXIST && ::lstat(target.c_str(), &tst) == 0) {
    bool replace = true;
    if (g_rprops.checktime) {
      const bool dgone = ::lstat(dest(), &dst) != 0;
      replace = tst.st_mtime <= g_rprops.mtime &&
                (dgone || dst.st_mtime <= g_rprops.mtime);
    }
    if (replace) {
      (void)::unlink(dest());
      if (::link(target.c_str(), dest()) == 0) {
        KDLOG(50, 1, "Restored hard link %s to %s", dest(), target.c_str());
        return RETOUI;
      }
      e = errno;
    }
  }
  report(RPT_ERROR | RPT_NOT_TREATED, RPT_LINK_FAILED, std::strerror(e),
         target.c_str());
  err_log(35, "Warning - could not restore link file %s", dest());
  err_log(3, " - should be linked to %s", target.c_str());
  return RETNON;
}

int ensure_exist() {
  const unsigned t = g_rst.rstcurtype;
  if (t == RST_REG || t == RST_NAM || t == RST_OBJ || t == RST_DEV)
    return RETOUI;
  if (t == RST_DIR) {
    err_log(3, "Restoring directory `%s'...", dest());
    g_rst.dest_existed = false;
    if (::mkdir(dest(), 0777) != 0) {
      g_rst.dest_existed = true;
      const int e = errno;
      struct stat st;
      if (::stat(dest(), &st) == 0 && S_ISDIR(st.st_mode)) return RETOUI;
      err_log(3, "Unable to create directory `%s'", dest());
      report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, std::strerror(e),
             nullptr);
      return RETNON;
    }
    return RETOUI;
  }
  if (t == RST_LNK) {
    g_rfin.symlink = true;
    if ((g_rst.rststatus & ST_FSLNK) != 0) {
      if (!g_rprops.checktime) (void)::unlink(dest());
      if (::symlink(g_rprops.fslnk.c_str(), dest()) != 0) {
        const int e = errno;
        report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, std::strerror(e),
               nullptr);
        err_log(35, "Warning - could not restore symbolic link file %s",
                dest());
        err_log(3, " - should be linked to %s", g_rprops.fslnk.c_str());
      } else {
        KDLOG(50, 2, "Restored symbolic link %s to %s", dest(),
              g_rprops.fslnk.c_str());
      }
      g_rprops.fslnk.clear();
    }
    return RETOUI;
  }
  // Devices, FIFOs and other special files.
  const mode_t type = static_cast<mode_t>(t) & S_IFMT;
  g_rst.dest_existed = false;
  if (::mknod(dest(), type | 0777, g_rprops.rdev) != 0) {
    g_rst.dest_existed = true;
    const int e = errno;
    struct stat st;
    if (::lstat(dest(), &st) == 0 && (st.st_mode & S_IFMT) == type)
      return RETOUI;
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_FILE_MISSING, std::strerror(e),
           nullptr);
    err_log(3, "Unable to create special file `%s'", dest());
    return RETNON;
  }
  return RETOUI;
}

void rstownbyname() {
  rprops_state& p = g_rprops;
  const unsigned s = g_rst.rststatus;
  bool have_owner = false, have_group = false;
  uid_t owner = p.myuid;
  gid_t group = p.mygid;
  if ((s & ST_USR) != 0) {
    owner = p.usr_uid;
    have_owner = true;
  } else {
    if (!p.usrname.empty())
      report(RPT_ERROR, RPT_OWNER, "User name not found", p.usrname.c_str());
    if ((s & ST_UID) != 0) {
      owner = p.uid;
      have_owner = true;
    }
  }
  if ((s & ST_GRP) != 0) {
    group = p.grp_gid;
    have_group = true;
  } else if (!p.grpname.empty()) {
    report(RPT_ERROR, RPT_GROUP_UNKNOWN, "Group name not found",
           p.grpname.c_str());
  } else if ((s & ST_GID) != 0) {
    group = p.gid;
    have_group = true;
  }
  if (!have_owner && !have_group) {
    err_log(3, "Warning - ownership properties not specified for file `%s'",
            dest());
    return;
  }
  char extra[32];
  std::snprintf(extra, sizeof extra, "%d/%d", static_cast<int>(owner),
                static_cast<int>(group));
  change_owner(owner, group, extra);
}

void rstownbyid() {
  rprops_state& p = g_rprops;
  const unsigned s = g_rst.rststatus;
  bool have_owner = true, have_group = true;
  uid_t owner = p.myuid;
  gid_t group = p.mygid;
  if ((s & ST_UID) != 0)
    owner = p.uid;
  else if ((s & ST_USR) != 0)
    owner = p.usr_uid;
  else
    have_owner = false;
  if ((s & ST_GID) != 0)
    group = p.gid;
  else if ((s & ST_GRP) != 0)
    group = p.grp_gid;
  else
    have_group = false;
  if (!have_owner && !have_group) {
    err_log(3, "Warning - ownership properties not specified for file `%s'",
            dest());
    return;
  }
  char extra[16];
  std::snprintf(extra, sizeof extra, "%d", static_cast<int>(owner));
  change_owner(owner, group, extra);
}

void rstmodes() {
  if ((g_rst.rststatus & ST_MODE) == 0) {
    err_log(3, "Warning - permissions not specified for file `%s'", dest());
    return;
  }
  const mode_t m = g_rprops.mode & 07777;
  const int rc = g_rfin.fd >= 0 ? ::fchmod(g_rfin.fd, m) : ::chmod(dest(), m);
  if (rc != 0) {
    const int e = errno;
    report(RPT_ERROR, RPT_PERMS, std::strerror(e), nullptr);
    err_log(36, "Warning - could not set permissions for file `%s'", dest());
    return;
  }
  KDLOG(60, 3, "New look perms for file `%s' reset to %o (%x)", dest(),
        static_cast<unsigned>(m), static_cast<unsigned>(m));
}

void treattimes() {
  const rprops_state& p = g_rprops;
  if (!p.rsttimes) return;
  const unsigned s = g_rst.rststatus;
  if ((s & (ST_ATIME | ST_MTIME)) == 0) {
    err_log(3,
            "Warning - access and modification times not specified for file "
            "`%s'",
            dest());
    return;
  }
  // A time not received stays as it is now.
  struct stat st {};
  if ((s & (ST_ATIME | ST_MTIME)) != (ST_ATIME | ST_MTIME))
    (void)(g_rfin.fd >= 0 ? ::fstat(g_rfin.fd, &st) : ::lstat(dest(), &st));
  const std::time_t at = (s & ST_ATIME) != 0 ? p.atime : st.st_atime;
  const std::time_t mt = (s & ST_MTIME) != 0 ? p.mtime : st.st_mtime;
  if (g_rst.rstcurtype == RST_DIR) {
    if (g_rfin.dirnames.contains(g_rst.rstdestname.view())) return;
    auto* d = static_cast<dirtime*>(xmalloc(sizeof(dirtime)));
    const std::size_t n = g_rst.rstdestname.size();
    char* name = static_cast<char*>(xmalloc(n + 1));
    if (d == nullptr || name == nullptr) {
      if (d != nullptr) (void)xmfree(d);
      if (name != nullptr) (void)xmfree(name);
      report(RPT_ERROR, RPT_TIMES, "memory error", nullptr);
      return;
    }
    std::memcpy(name, dest(), n + 1);
    *d = dirtime{name, at, mt, g_rfin.dirtimes};
    g_rfin.dirtimes = d;
    try {
      g_rfin.dirnames.emplace(name);
    } catch (const std::bad_alloc&) {
      // Not remembered: the directory's times are set twice if it comes
      // again, the first ones last.
    }
    KDLOG(60, 4, "storing atime %ld, mtime %ld for directory `%s'",
          static_cast<long>(at), static_cast<long>(mt), dest());
    return;
  }
  int rc;
  if (g_rfin.fd >= 0) {
    const timespec ts[2] = {{at, 0}, {mt, 0}};
    rc = ::futimens(g_rfin.fd, ts);
  } else {
    rc = set_times(dest(), at, mt, g_rfin.symlink);
  }
  if (rc != 0) {
    const int e = errno;
    report(RPT_ERROR, RPT_TIMES, std::strerror(e), nullptr);
    err_log(35, "Warning - could not set time for file `%s'", dest());
    return;
  }
  KDLOG(60, 5, "Time reset for file `%s'", dest());
}

void resettimes() {
  dirtime* d = g_rfin.dirtimes;
  g_rfin.dirtimes = nullptr;
  g_rfin.dirnames.clear();
  while (d != nullptr) {
    if (set_times(d->name, d->atime, d->mtime) != 0) {
      const int e = errno;
      (void)addreport(RPT_ERROR, RPT_TIMES, d->name, RST_DIR, std::strerror(e),
                      nullptr);
      err_log(35, "Warning - could not reset access time for directory `%s'",
              d->name);
    } else {
      KDLOG(60, 6,
            "Successfully reset access time for directory `%s' (%ld - %ld)",
            d->name, static_cast<long>(d->atime), static_cast<long>(d->mtime));
    }
    dirtime* next = d->next;
    (void)xmfree(d->name);
    (void)xmfree(d);
    d = next;
  }
}

int treatfile() {
  err_log(6, "treatfile: enterring for `%s'", dest());
  g_rfin.symlink = false;
  // An open file's directory exists.
  if (g_rfin.fd < 0 && chkpath(dest(), 0777) != RETOUI) {
    const int e = errno;
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, std::strerror(e), nullptr);
    err_log(3, "Unable to create or access directory hierarchy for `%s'",
            dest());
    return RETNON;
  }
  if ((g_rst.rststatus & ST_FLINK) != 0) {
    (void)rsthardlink(g_rprops.flink.c_str());
    g_rprops.flink.clear();
  }
  if (ensure_exist() != RETOUI) return RETNON;
  if (g_rprops.rstownbyname_on)
    rstownbyname();
  else if (g_rprops.rstownbyid_on)
    rstownbyid();
  if (g_rprops.rstperms && !g_rfin.symlink) rstmodes();
  treattimes();
  if (rstacl_pending()) {
    if (restore_solacls() != RETOUI)
      err_log(3, "Unable to restore SOLARIS ACL for `%s' file", dest());
  } else if (!g_rfin.symlink &&
             (g_rst.dest_existed || parent_has_default(dest()))) {
    // Entries created under a directory with default entries inherit them,
    // and an existing file keeps its list; a file sent without one has none.
    (void)rstacl_plain(dest());
  }
  return RETOUI;
}

}  // namespace qvs

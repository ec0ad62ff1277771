#include "restore/finalize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "backup/report.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "restore/acl.h"
#include "restore/confine.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/redirect.h"

namespace qvs {

constexpr int log_module = 2501;

constinit rfin_state g_rfin;

namespace {

const char* dest() { return g_rst.rstdestname.c_str(); }

void report(int kind, int code, const char* why, const char* extra) {
  (void)addreport(kind, code, dest(), g_rst.rstcurtype, why, extra);
}

// The file's directory and name (finalisation never follows a link in
// the name's last place).
int at_dir() { return g_rfin.dirfd; }
const char* at_name() { return g_rfin.name; }

// Sets the permissions of `name` in `dirfd` without following a link.
int chmod_nofollow(int dirfd, const char* name, mode_t m) {
  constexpr long sys_fchmodat2 = 452;  // the same number on every machine
  if (::syscall(sys_fchmodat2, dirfd, name, m, AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  if (errno != ENOSYS) return -1;
  return ::fchmodat(dirfd, name, m, AT_SYMLINK_NOFOLLOW);
}

void change_owner(uid_t owner, gid_t group, const char* extra) {
  const int rc = g_rfin.fd >= 0 ? ::fchown(g_rfin.fd, owner, group)
                                : ::fchownat(at_dir(), at_name(), owner, group,
                                             AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    const int e = errno;
    if (e == EPERM && ::geteuid() != 0) {
      // Only root gives files away: an agent running as a user restores
      // them as its own, as tar does for users, without an error.
      KDLOG(40, 8, "Ownership of `%s' left to this user (not root)", dest());
      return;
    }
    report(RPT_ERROR, RPT_OWNER, std::strerror(e), extra);
    err_log(35, "Warning - could not set ownership properties for file `%s'",
            dest());
  }
}

// A path that reaches the file being finalised whatever its type, for the
// calls that take a path (access control lists): its descriptor under
// /proc, which names that very file.  `fd` receives a descriptor to close
// (or -1).  Null when the file cannot be opened.
const char* proc_path(char (&buf)[40], int* fd) {
  *fd = -1;
  int use = g_rfin.fd;
  if (use < 0) {
    *fd = ::openat(at_dir(), at_name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) return nullptr;
    use = *fd;
  }
  std::snprintf(buf, sizeof buf, "/proc/self/fd/%d", use);
  return buf;
}

}  // namespace

int rsthardlink(const char* target_in) {
  // The target is redirected for the host the destination was computed
  // for, and must stay below a destination as the file itself: a target
  // that no rule covers is refused when the file was redirected (or
  // confinement was asked), and looked up from "/" otherwise.
  const rst_state& r = g_rst;
  bool toolong = false;
  std::size_t base = 1;
  const char* red = doredirect(target_in, r.desthost.c_str(), &toolong, &base);
  path_buf target;
  if (toolong || !target.assign(red != nullptr ? red : target_in)) {
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_LINK_FAILED, "File name too long",
           target_in);
    return RETNON;
  }
  const bool strict = red != nullptr;
  int tdir = -1;
  const char* tname = nullptr;
  int rc = RST_OUTSIDE;
  if (red != nullptr || !(r.rstconversion || r.confine))
    rc = rst_at_owned(target.c_str(), base, strict, false, &tdir, &tname);
  if (rc != 0) {
    KDLOG(10, 7, "Hard link target `%s' of `%s' refused: %s", target.c_str(),
          dest(), rst_why(rc));
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_LINK_FAILED, rst_why(rc),
           target.c_str());
    err_log(35, "Warning - could not restore link file %s", dest());
    err_log(3, " - should be linked to %s", target.c_str());
    return RETNON;
  }
  int result = RETNON;
  int e = 0;
  if (::linkat(tdir, tname, at_dir(), at_name(), 0) == 0) {
    result = RETOUI;
  } else {
    e = errno;
    struct stat tst, dst;
    if (e == EEXIST && ::fstatat(tdir, tname, &tst, AT_SYMLINK_NOFOLLOW) == 0) {
      bool replace = true;
      if (g_rprops.checktime) {
        const bool dgone =
            ::fstatat(at_dir(), at_name(), &dst, AT_SYMLINK_NOFOLLOW) != 0;
        replace = tst.st_mtime <= g_rprops.mtime &&
                  (dgone || dst.st_mtime <= g_rprops.mtime);
      }
      if (replace) {
        (void)::unlinkat(at_dir(), at_name(), 0);
        if (::linkat(tdir, tname, at_dir(), at_name(), 0) == 0)
          result = RETOUI;
        else
          e = errno;
      }
    }
  }
  ::close(tdir);
  if (result == RETOUI) {
    KDLOG(50, 1, "Restored hard link %s to %s", dest(), target.c_str());
    return RETOUI;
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
  const int dir = at_dir();
  const char* name = at_name();
  struct stat st;
  if (t == RST_DIR) {
    err_log(3, "Restoring directory `%s'...", dest());
    g_rst.dest_existed = false;
    if (::mkdirat(dir, name, 0777) != 0) {
      g_rst.dest_existed = true;
      const int e = errno;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return RETOUI;
        if (S_ISLNK(st.st_mode)) {
          // Its owner, permissions and times would go to what the link
          // names; the link stays, and the directory is not restored.
          err_log(3, "Unable to create directory `%s'", dest());
          report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                 "a symbolic link is in the place of the directory", nullptr);
          return RETNON;
        }
      }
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
      if (!g_rprops.checktime) (void)::unlinkat(dir, name, 0);
      if (::symlinkat(g_rprops.fslnk.c_str(), dir, name) != 0) {
        const int e = errno;
        report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, std::strerror(e),
               nullptr);
        err_log(35, "Warning - could not restore symbolic link file %s",
                dest());
        err_log(3, " - should be linked to %s", g_rprops.fslnk.c_str());
      } else {
        rst_made_link(dir, name);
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
  if (::mknodat(dir, name, type | 0777, g_rprops.rdev) != 0) {
    g_rst.dest_existed = true;
    const int e = errno;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (st.st_mode & S_IFMT) == type)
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
  const int rc = g_rfin.fd >= 0 ? ::fchmod(g_rfin.fd, m)
                                : chmod_nofollow(at_dir(), at_name(), m);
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
    (void)(g_rfin.fd >= 0
               ? ::fstat(g_rfin.fd, &st)
               : ::fstatat(at_dir(), at_name(), &st, AT_SYMLINK_NOFOLLOW));
  const std::time_t at = (s & ST_ATIME) != 0 ? p.atime : st.st_atime;
  const std::time_t mt = (s & ST_MTIME) != 0 ? p.mtime : st.st_mtime;
  if (g_rst.rstcurtype == RST_DIR) {
    if (g_rfin.dirnames != nullptr &&
        g_rfin.dirnames->contains(g_rst.rstdestname.view()))
      return;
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
    *d = dirtime{name,           at, mt, g_rst.destbase, g_rst.deststrict,
                 g_rfin.dirtimes};
    g_rfin.dirtimes = d;
    try {
      if (g_rfin.dirnames == nullptr)
        g_rfin.dirnames = std::make_unique<rfin_state::name_set>();
      g_rfin.dirnames->emplace(name);
    } catch (const std::bad_alloc&) {
      // Not remembered: the directory's times are set twice if it comes
      // again, the first ones last.
    }
    KDLOG(60, 4, "storing atime %ld, mtime %ld for directory `%s'",
          static_cast<long>(at), static_cast<long>(mt), dest());
    return;
  }
  // A file whose data could not all be written (a full disk, a damaged
  // block) gets the oldest time there is, not the original's: a later
  // restore, which keeps files as new as the archive's, then replaces this
  // part of a file instead of taking it for the whole of it.
  const bool partial = g_rst.data_failed;
  if (partial)
    KDLOG(30, 9, "File `%s' is not whole: its times are set to 0", dest());
  const timespec ts[2] = {{partial ? 0 : at, 0}, {partial ? 0 : mt, 0}};
  const int rc = g_rfin.fd >= 0 ? ::futimens(g_rfin.fd, ts)
                                : ::utimensat(at_dir(), at_name(), ts,
                                              AT_SYMLINK_NOFOLLOW);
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
  if (g_rfin.dirnames != nullptr) g_rfin.dirnames->clear();
  while (d != nullptr) {
    // Looked up again below its destination: the way to it may have
    // changed since.
    int dir = -1;
    const char* name = nullptr;
    int rc = rst_at(d->name, d->base, d->strict, false, &dir, &name);
    if (rc == 0) {
      const timespec ts[2] = {{d->atime, 0}, {d->mtime, 0}};
      if (::utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW) != 0) rc = errno;
    }
    if (rc != 0) {
      (void)addreport(RPT_ERROR, RPT_TIMES, d->name, RST_DIR, rst_why(rc),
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

namespace {

// treatfile, the file's directory found.
int treat_at() {
  if ((g_rst.rststatus & ST_FLINK) != 0) {
    // A link not made (reported) leaves nothing of this record to finish:
    // what the name holds, if anything, is another file.
    const int rc = rsthardlink(g_rprops.flink.c_str());
    g_rprops.flink.clear();
    if (rc != RETOUI) return RETNON;
  }
  if (ensure_exist() != RETOUI) return RETNON;
  if (g_rprops.rstownbyname_on)
    rstownbyname();
  else if (g_rprops.rstownbyid_on)
    rstownbyid();
  if (g_rprops.rstperms && !g_rfin.symlink) rstmodes();
  treattimes();
  // A symbolic link has no list of its own: setting one would set its
  // target's.
  if (g_rfin.symlink) return RETOUI;
  const bool pending = rstacl_pending();
  if (!pending && !g_rst.dest_existed && !parent_has_default(dest(), at_dir()))
    return RETOUI;
  char buf[40];
  int fd = -1;
  const char* path = proc_path(buf, &fd);
  if (pending) {
    if (path == nullptr || restore_solacls(path) != RETOUI)
      err_log(3, "Unable to restore SOLARIS ACL for `%s' file", dest());
  } else if (path != nullptr) {
    // Entries created under a directory with default entries inherit them,
    // and an existing file keeps its list; a file sent without one has none.
    (void)rstacl_plain(path);
  }
  if (fd >= 0) ::close(fd);
  return RETOUI;
}

}  // namespace

int treatfile() {
  err_log(6, "treatfile: enterring for `%s'", dest());
  g_rfin.symlink = false;
  // The directory of the file, below its destination, made when missing.
  // An open file's was found when it was opened (a cache hit here).
  int dir = -1;
  const char* name = nullptr;
  const int rc =
      rst_at(dest(), g_rst.destbase, g_rst.deststrict, true, &dir, &name);
  if (rc != 0) {
    report(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, rst_why(rc), nullptr);
    err_log(3, "Unable to create or access directory hierarchy for `%s'",
            dest());
    return RETNON;
  }
  g_rfin.dirfd = dir;
  g_rfin.name = name;
  const int result = treat_at();
  g_rfin.dirfd = -1;
  g_rfin.name = nullptr;
  return result;
}

}  // namespace qvs

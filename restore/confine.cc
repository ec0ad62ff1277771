#include "restore/confine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qvs {

constinit rconf_state g_rconf;

namespace {

std::uint64_t link_key(const struct stat& st) {
  // A collision only makes a trusted link untrusted.
  return static_cast<std::uint64_t>(st.st_ino) ^
         (static_cast<std::uint64_t>(st.st_dev) << 44);
}

int sys_openat2(int dirfd, const char* path, std::uint64_t flags,
                std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(
      ::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pushes the components of `p` on `todo`, the first one last (popped
// first).
void push_components(std::vector<std::string>& todo, std::string_view p) {
  std::size_t end = p.size();
  while (end > 0) {
    std::size_t start = p.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (end > start) todo.emplace_back(p.substr(start, end - start));
    end = start == 0 ? 0 : start - 1;
  }
}

// Walks `rel` below `basefd`, one component at a time, without following a
// symbolic link unless the rule allows it (see the header).  With
// `follow_last` the last component may be a trusted link too, followed
// even under the strict rule (a device named by a link); otherwise it is
// not looked up.  Gives the directory holding the last component (the
// caller's to close) and that component ("." for `rel` empty).
int walk(int basefd, bool root, std::string_view rel, bool strict, bool create,
         bool follow_last, int* dirfd, std::string* last) {
  std::vector<int> stack;
  const int fd0 = ::fcntl(basefd, F_DUPFD_CLOEXEC, 0);
  if (fd0 < 0) return errno;
  stack.push_back(fd0);
  std::vector<std::string> todo;
  push_components(todo, rel);
  int links = 0, rc = 0;
  std::string name = ".";
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") {
      if (todo.empty()) name = ".";
      continue;
    }
    if (c == "..") {
      if (stack.size() > 1) {
        ::close(stack.back());
        stack.pop_back();
      } else if (!root) {
        rc = RST_OUTSIDE;
        break;
      }
      if (todo.empty()) name = ".";
      continue;
    }
    const bool is_last = todo.empty();
    if (is_last && !follow_last) {
      name = std::move(c);
      break;
    }
    if (!is_last) {
      // A directory (never a link: O_NOFOLLOW) in one call.
      const int d = ::openat(stack.back(), c.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (d >= 0) {
        stack.push_back(d);
        continue;
      }
    }
    int fd = ::openat(stack.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && is_last) {
      name = std::move(c);  // a device name not there yet
      break;
    }
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(stack.back(), c.c_str(), 0777) != 0 && errno != EEXIST) {
        rc = errno;
        break;
      }
      fd = ::openat(stack.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      rc = errno;
      break;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      rc = errno;
      ::close(fd);
      break;
    }
    if (S_ISDIR(st.st_mode) && !is_last) {
      stack.push_back(fd);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      if (is_last) {
        name = std::move(c);
        break;
      }
      rc = ENOTDIR;
      break;
    }
    if ((strict && !is_last) || !rst_trusted_link(st)) {
      ::close(fd);
      rc = RST_OUTSIDE;
      break;
    }
    if (++links > RST_MAXLINKS) {
      ::close(fd);
      rc = ELOOP;
      break;
    }
    char target[MAXPATHLEN_QVS + 1];
    const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
    ::close(fd);
    if (n < 0) {
      rc = errno;
      break;
    }
    if (static_cast<std::size_t>(n) >= sizeof target) {
      rc = ENAMETOOLONG;
      break;
    }
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (t.starts_with('/')) {
      if (!root) {
        rc = RST_OUTSIDE;
        break;
      }
      while (stack.size() > 1) {
        ::close(stack.back());
        stack.pop_back();
      }
    }
    push_components(todo, t);
  }
  if (rc == 0) {
    *dirfd = stack.back();
    stack.pop_back();
    *last = std::move(name);
  }
  for (int fd : stack) ::close(fd);
  return rc;
}

// Makes the destination `dir` and its missing parents, as named.
void make_base(path_buf& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir.data()[i] != '/') continue;
    const char saved = dir.data()[i];
    dir.data()[i] = '\0';
    (void)::mkdir(dir.c_str(), 0777);
    dir.data()[i] = saved;
  }
}

// The descriptor of the destination `base` (cached; not to be closed).
int base_fd(std::string_view base, bool create, int* rc) {
  rconf_state& c = g_rconf;
  if (c.basefd >= 0 && c.base.view() == base) return c.basefd;
  path_buf b;
  if (base.empty() || base[0] != '/') {
    *rc = RST_OUTSIDE;
    return -1;
  }
  if (!b.assign(base)) {
    *rc = ENAMETOOLONG;
    return -1;
  }
  int fd = ::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    make_base(b);
    fd = ::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    *rc = errno;
    return -1;
  }
  close_fd(c.basefd);
  c.basefd = fd;
  (void)c.base.assign(b.view());
  return fd;
}

// A name cut into its destination, the path of its parent below it, and
// its last component.
struct split_name {
  std::string_view base;
  std::string_view rest;    // below the destination, without leading '/'
  std::string_view parent;  // rest without its last component
  const char* name;         // last component, or "."
  std::size_t dirlen;       // length of the parent's whole name in path
};

int split(const char* path, std::size_t baselen, split_name* s) {
  const std::string_view p(path);
  if (p.empty() || p[0] != '/' || baselen == 0 || baselen > p.size())
    return RST_OUTSIDE;
  s->base = p.substr(0, baselen);
  std::size_t i = baselen;
  while (i < p.size() && p[i] == '/') ++i;
  s->rest = p.substr(i);
  if (s->rest.empty()) {
    s->parent = {};
    s->name = ".";
    s->dirlen = p.size();
    return 0;
  }
  const std::size_t slash = s->rest.rfind('/');
  if (slash == std::string_view::npos) {
    s->parent = {};
    s->name = path + i;
    s->dirlen = baselen;
  } else {
    s->parent = s->rest.substr(0, slash);
    s->name = path + i + slash + 1;
    s->dirlen = i + slash;
  }
  if (*s->name == '\0') s->name = ".";
  if (std::strcmp(s->name, "..") == 0) return RST_OUTSIDE;
  return 0;
}

constexpr std::uint64_t beneath_no_links =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Makes the missing directories of `rel` below `bfd` from the deepest one
// there (a restore into an empty directory makes most of its directories:
// each would otherwise be walked from the destination).  0 with *out, an
// errno value, or EAGAIN when something else than a missing directory is
// met: the walk then decides.
int make_below(int bfd, std::string_view rel, int* out) {
  std::size_t have = rel.size();  // rel[0, have) is missing
  int fd = -1;
  while (fd < 0) {
    const std::size_t slash = rel.rfind('/', have - 1);
    if (slash == std::string_view::npos || slash == 0) {
      have = 0;
      fd = ::fcntl(bfd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return errno;
      break;
    }
    have = slash;
    path_buf p;
    if (!p.assign(rel.substr(0, have))) return ENAMETOOLONG;
    fd = sys_openat2(bfd, p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                     beneath_no_links);
    if (fd < 0 && errno != ENOENT) return EAGAIN;
  }
  std::size_t i = have == 0 ? 0 : have + 1;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string c(rel.substr(i, j - i));
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (::mkdirat(fd, c.c_str(), 0777) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    const int next =
        ::openat(fd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return EAGAIN;  // not a directory (a link?) meanwhile
    fd = next;
  }
  *out = fd;
  return 0;
}

// The parent directory named by `s` (the caller's to close).
int resolve_parent(const split_name& s, bool strict, bool create, int* dirfd) {
  int rc = 0;
  const int bfd = base_fd(s.base, create, &rc);
  if (bfd < 0) return rc;
  if (s.parent.empty()) {
    *dirfd = ::fcntl(bfd, F_DUPFD_CLOEXEC, 0);
    return *dirfd >= 0 ? 0 : errno;
  }
  const bool root = s.base == "/";
  if (g_rconf.use_openat2) {
    path_buf rel;
    if (!rel.assign(s.parent)) return ENAMETOOLONG;
    const int fd = sys_openat2(
        bfd, rel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, beneath_no_links);
    if (fd >= 0) {
      *dirfd = fd;
      return 0;
    }
    const int e = errno;
    if (e == ENOSYS || e == EPERM || e == EINVAL || e == E2BIG) {
      g_rconf.use_openat2 = false;  // the walk below does the same
    } else if (e == ELOOP || e == EXDEV) {
      if (strict) return RST_OUTSIDE;  // a link, or a way out
    } else if (e != ENOENT || !create) {
      return e;
    } else {
      const int m = make_below(bfd, s.parent, dirfd);
      if (m != EAGAIN) return m;
    }
  }
  std::string last;
  return walk(bfd, root, s.rest, strict, create, false, dirfd, &last);
}

}  // namespace

bool rst_trusted_link(const struct stat& st) {
  if (!S_ISLNK(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return g_rconf.made_links == nullptr ||
         !g_rconf.made_links->contains(link_key(st));
}

void rst_made_link(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    try {
      if (g_rconf.made_links == nullptr)
        g_rconf.made_links =
            std::make_unique<std::unordered_set<std::uint64_t>>();
      g_rconf.made_links->insert(link_key(st));
    } catch (...) {
      // Out of memory: the link may be followed later as any trusted link
      // of the system.
    }
  }
}

int rst_at(const char* path, std::size_t baselen, bool strict, bool create,
           int* dirfd, const char** name) {
  rconf_state& c = g_rconf;
  split_name s;
  int rc = split(path, baselen, &s);
  if (rc != 0) return rc;
  *name = s.name;
  const std::string_view dir(path, s.dirlen);
  if (c.lastdirfd >= 0 && c.lastbaselen == baselen && c.laststrict == strict &&
      c.lastdir.view() == dir) {
    *dirfd = c.lastdirfd;
    return 0;
  }
  int fd = -1;
  rc = resolve_parent(s, strict, create, &fd);
  if (rc != 0) return rc;
  close_fd(c.lastdirfd);
  if (c.lastdir.assign(dir)) {
    c.lastdirfd = fd;
    c.lastbaselen = baselen;
    c.laststrict = strict;
  } else {
    c.lastdir.clear();
    ::close(fd);
    return ENAMETOOLONG;
  }
  *dirfd = fd;
  return 0;
}

int rst_at_owned(const char* path, std::size_t baselen, bool strict,
                 bool create, int* dirfd, const char** name) {
  split_name s;
  const int rc = split(path, baselen, &s);
  if (rc != 0) return rc;
  *name = s.name;
  return resolve_parent(s, strict, create, dirfd);
}

int rst_open_devlink(const char* path, std::size_t baselen, bool strict,
                     int* why) {
  split_name s;
  *why = split(path, baselen, &s);
  if (*why != 0) return -1;
  const int bfd = base_fd(s.base, false, why);
  if (bfd < 0) return -1;
  int dirfd = -1;
  std::string last;
  *why = walk(bfd, s.base == "/", s.rest, strict, false, true, &dirfd, &last);
  if (*why != 0) return -1;
  struct stat st, ost;
  int fd = -1;
  if (::fstatat(dirfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *why = errno;
  } else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
    *why = ENODEV;
  } else {
    fd = ::openat(dirfd, last.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *why = errno;
    } else if (::fstat(fd, &ost) != 0 || ost.st_rdev != st.st_rdev ||
               (ost.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      close_fd(fd);
      *why = ENODEV;
    } else {
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  ::close(dirfd);
  return fd;
}

const char* rst_why(int rc) {
  if (rc == RST_OUTSIDE) return "path leads outside the destination";
  if (rc == ENODEV) return "symbolic link to something other than a device";
  return std::strerror(rc);
}

void rst_confine_reset() {
  rconf_state& c = g_rconf;
  close_fd(c.basefd);
  c.base.clear();
  close_fd(c.lastdirfd);
  c.lastdir.clear();
  if (c.made_links != nullptr) c.made_links->clear();
}

}  // namespace qvs

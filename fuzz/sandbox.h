#pragma once
// A cage for the targets that write files and start commands (the restore
// stream): the process moves into namespaces of its own, where every file
// system is read-only and without devices except a scratch file system of
// its own, the directories libFuzzer writes to, and the few device files of
// /dev a process needs; commands it starts see no other process and no
// network.  A restore that strays from its destination then fails instead
// of writing into the machine.
//
// Directories left writable: every directory named on the command line
// (corpora), the directory of -artifact_prefix= or -exact_artifact_path=
// (the current directory when neither is given, unless the command line
// only names inputs to replay), and those listed in QVS_FUZZ_RW_DIRS
// (colon-separated).

#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvs::fuzz {

namespace sandbox_detail {

[[noreturn]] inline void die(const char* what) {
  std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what, std::strerror(errno));
  std::_Exit(2);
}

inline int mount_setattr(const char* path, unsigned flags, std::uint64_t set,
                         std::uint64_t clr) {
  mount_attr a{};
  a.attr_set = set;
  a.attr_clr = clr;
  return static_cast<int>(
      ::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &a, sizeof a));
}

inline std::string real_dir(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  struct stat st;
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return buf;
}

inline std::string dir_of(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

inline void write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) !=
                    static_cast<ssize_t>(text.size()))
    die(path);
  ::close(fd);
}

inline pid_t g_child = 0;
inline void forward(int sig) { ::kill(g_child, sig); }

// The process namespace's first process is the fuzzing process itself
// (threads may only be made there); the caller stays outside, passes the
// termination signals on and ends as it ends.
inline void split() {
  g_child = ::fork();
  if (g_child < 0) die("fork");
  if (g_child == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, &forward);
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace sandbox_detail

// Enters the cage; returns the scratch directory, a fresh file system that
// disappears with the process (its empty mount point stays behind: run with
// TMPDIR set to a directory removed afterwards, as scripts/fuzz.sh does).  Ends
// the process when the cage cannot be built: these targets never run uncaged.
inline std::string enter_sandbox(int argc, char** argv) {
  using namespace sandbox_detail;
  std::vector<std::string> rw;
  bool artifacts = false;
  bool fuzzing = false;  // a corpus directory was named
  int files = 0;         // inputs or directories named
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      if (a.rfind(flag, 0) == 0) {
        const std::string v = a.substr(std::strlen(flag));
        rw.push_back(!v.empty() && v.back() == '/' ? v : dir_of(v));
        artifacts = true;
      }
    }
    if (!a.empty() && a[0] != '-') {
      rw.push_back(a);
      if (!real_dir(a).empty()) fuzzing = true;
    }
    files += !a.empty() && a[0] != '-' ? 1 : 0;
  }
  // Replaying inputs writes no artifact: the current directory stays
  // read-only then.
  if (!artifacts && (fuzzing || files == 0)) rw.push_back(".");
  if (const char* extra = std::getenv("QVS_FUZZ_RW_DIRS")) {
    std::string s = extra;
    for (std::size_t p = 0; p <= s.size();) {
      const std::size_t q = std::min(s.find(':', p), s.size());
      if (q > p) rw.push_back(s.substr(p, q - p));
      p = q + 1;
    }
  }
  std::vector<std::string> dirs;
  for (const std::string& d : rw) {
    const std::string r = real_dir(d);
    if (!r.empty() && r != "/") dirs.push_back(r);
  }

  const char* t = std::getenv("TMPDIR");
  std::string root = std::string(t != nullptr && *t != '\0' ? t : "/tmp") +
                     "/qvs-fuzz-cage-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) die("mkdtemp");

  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  constexpr int spaces =
      CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;
  if (::unshare(spaces) != 0) {
    // Not privileged: a user namespace of our own gives the rights.
    if (::unshare(spaces | CLONE_NEWUSER) != 0) {
      (void)::rmdir(root.c_str());
      die("unshare");
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  split();
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die("private mounts");
  if (::mount("qvsfuzz", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=256m,mode=0755") != 0)
    die("scratch file system");

  // /dev: only the harmless devices.
  const std::string dev = root + "/.dev";
  if (::mkdir(dev.c_str(), 0755) != 0 ||
      ::mount("qvsdev", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
    die("/dev");
  static const char* const nodes[] = {"null", "zero", "full", "random",
                                      "urandom"};
  for (const char* n : nodes) {
    const std::string src = std::string("/dev/") + n;
    const std::string dst = dev + "/" + n;
    const int fd = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) die(dst.c_str());
    ::close(fd);
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0)
      die(src.c_str());
  }
  if (::mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0)
    die("move /dev");

  for (const std::string& d : dirs)
    if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die(d.c_str());
  if (mount_setattr("/", AT_RECURSIVE,
                    MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV,
                    0) != 0)
    die("read-only mounts");
  if (mount_setattr(root.c_str(), 0, 0, MOUNT_ATTR_RDONLY) != 0)
    die("writable scratch");
  for (const char* n : nodes) {
    const std::string p = std::string("/dev/") + n;
    if (mount_setattr(p.c_str(), 0, 0, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV) !=
        0)
      die(p.c_str());
  }
  for (const std::string& d : dirs)
    if (mount_setattr(d.c_str(), AT_RECURSIVE, 0, MOUNT_ATTR_RDONLY) != 0)
      die(d.c_str());
  return root;
}

}  // namespace qvs::fuzz

// kdqd --init ROOT: writes an installation root that works at once: the
// services file naming the agent, an auth file that lets the invoking user
// in from this host, the agent's link in bin/, the folders of the agent's
// preferences and of the log.  Files already there are kept.

#include "tools/kdqd/init.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvs::kdqd_tool {

namespace {

// The user who asked: the one behind sudo when root runs it for them.
std::string invoking_user() {
  if (::getuid() == 0)
    if (const char* s = std::getenv("SUDO_USER"); s != nullptr && *s != '\0')
      return s;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr)
    return pw->pw_name;
  return std::to_string(::getuid());
}

std::string host_name() {
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') return "";
  return h;
}

// The agent next to this program.
std::string agent_next_to_me() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qvs";
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.rfind('/')) + "/qvs";
}

bool fail(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "kdqd: --init: %s `%s': %s\n", what.c_str(),
               path.c_str(), std::strerror(errno));
  return false;
}

bool make_dir(const std::string& d, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  if (ec) {
    errno = ec.value();
    return fail("cannot create", d);
  }
  struct stat st {};
  if (::stat(d.c_str(), &st) != 0) return fail("cannot examine", d);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return fail("cannot use", d);
  }
  // The umask does not decide: the modes are part of the set-up.
  if (::chmod(d.c_str(), mode) != 0) return fail("cannot set the mode of", d);
  return true;
}

// Writes `text` into a new file of `mode`; one already there is kept.
bool new_file(const std::string& path, const std::string& text, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    std::printf("kept     %s\n", path.c_str());
    return true;
  }
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f.good()) return fail("cannot write", path);
  }
  if (::chmod(path.c_str(), mode) != 0)
    return fail("cannot set the mode of", path);
  std::printf("wrote    %s\n", path.c_str());
  return true;
}

}  // namespace

int init_root(const std::string& root_arg) {
  std::string root = root_arg;
  if (root.empty()) {
    std::fprintf(stderr, "kdqd: --init needs a directory\n");
    return 1;
  }
  if (root[0] != '/') {
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail("cannot use", root);
    root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string user = invoking_user();
  const std::string host = host_name();
  std::string hosts = "localhost|127.0.0.1|::1";
  if (!host.empty() && host != "localhost") hosts += "|" + host;
  if (!make_dir(root, 0755) || !make_dir(root + "/kdq", 0755) ||
      !make_dir(root + "/bin", 0755) || !make_dir(root + "/qvs", 0700) ||
      !make_dir(root + "/log", 0700))
    return 1;
  const bool ok =
      new_file(root + "/kdq/services",
               "# service  program  argv0 [arguments]   (docs/kdqd.md)\n"
               "# A relative program is taken under " +
                   root + "/bin.\nqvs  qvs  qvs\n",
               0644) &&
      new_file(root + "/kdq/auth.cfg",
               "# SERVICES.FUNCTION ALLOW|DENY HOSTS[[1|0]] USERS"
               "   (docs/kdqd.md)\n"
               "# The first line that matches decides; no line: denied.\n"
               "# Written by kdqd --init: " +
                   user + " on this host only.\nqvs.* ALLOW " + hosts + " " +
                   user + "\n",
               0644) &&
      new_file(root + "/kdq/kdq.cfg", "", 0644) &&
      new_file(root + "/qvs/qvs.prf", "", 0600);
  if (!ok) return 1;
  const std::string link = root + "/bin/qvs";
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    std::printf("kept     %s\n", link.c_str());
  } else {
    const std::string agent = agent_next_to_me();
    if (::symlink(agent.c_str(), link.c_str()) != 0) {
      fail("cannot link the agent as", link);
      return 1;
    }
    std::printf("linked   %s -> %s\n", link.c_str(), agent.c_str());
    if (::access(agent.c_str(), X_OK) != 0)
      std::fprintf(stderr,
                   "kdqd: --init: the agent `%s' is not there; point `%s' "
                   "to it\n",
                   agent.c_str(), link.c_str());
  }
  std::printf(
      "Start the daemon with:  kdqd --root %s\n"
      "and back up through it: qvsmaster --host localhost backup PATH -f "
      "ARCHIVE\n",
      root.c_str());
  return 0;
}

}  // namespace qvs::kdqd_tool

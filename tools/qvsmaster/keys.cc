// qvsmaster key: writes an encryption key for the local agent, readable by
// its owner only, and never over an existing one (the archives made with a
// key cannot be restored without it).

#include "codec/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/progress.h"

namespace qvs::master {

namespace {

// A key text of letters and digits from the kernel's random source.
bool random_key(std::string* key, std::string* err) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[40];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::read(fd, raw, sizeof raw) == sizeof raw;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    *err = std::string("/dev/urandom: ") + std::strerror(errno);
    return false;
  }
  key->clear();
  // 62 letters: a byte below 248 (4 * 62) gives one without bias.
  for (unsigned char c : raw)
    if (c < 248 && key->size() < 32) *key += alphabet[c % 62];
  if (key->size() < 24) {
    *err = "not enough random bytes";
    return false;
  }
  return true;
}

// Creates `path` with `text`, mode 0600; refuses an existing file.
bool create_private(const std::string& path, const std::string& text, int flags,
                    std::string* err) {
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
  if (fd < 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) ==
                      static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  if (!ok) *err = path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

int cmd_key(const link_options& lo, const key_options& o) {
  if (o.type != "fish" && o.type != "des") {
    say("--type: `%s' is not one of fish, des", o.type.c_str());
    return exit_fatal;
  }
  struct stat st {};
  if (::stat(o.dir.c_str(), &st) != 0) {
    say("%s: %s", o.dir.c_str(), std::strerror(errno));
    return exit_fatal;
  }
  if (!S_ISDIR(st.st_mode)) {
    say("%s: Not a directory", o.dir.c_str());
    return exit_fatal;
  }
  std::string key, err;
  if (!random_key(&key, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  // DES uses the first 8 characters of its key.
  if (o.type == "des") key.resize(8);
  const std::string line =
      std::string(o.type == "fish" ? "FISH" : "DES") + " \"" + key + "\"\n";
  std::string keyfile;
  if (!o.tree) {
    keyfile = o.dir + "/" + DEFAULT_CRYPTKEY_FILE;
    if (!create_private(keyfile, line, O_EXCL, &err)) {
      say("%s (an existing key is never replaced)", err.c_str());
      return exit_fatal;
    }
  } else {
    // The tree file names the tree and a key file of its own.
    char* real = ::realpath(o.dir.c_str(), nullptr);
    const std::string tree = real != nullptr ? real : o.dir;
    std::free(real);
    std::string qvsdir = lo.root + "/qvs";
    if (::mkdir(lo.root.c_str(), 0700) != 0 && errno != EEXIST) {
      say("%s: %s", lo.root.c_str(), std::strerror(errno));
      return exit_fatal;
    }
    if (::mkdir(qvsdir.c_str(), 0700) != 0 && errno != EEXIST) {
      say("%s: %s", qvsdir.c_str(), std::strerror(errno));
      return exit_fatal;
    }
    // The agent reads the tree file from its own working directory.
    if (char* q = ::realpath(qvsdir.c_str(), nullptr); q != nullptr) {
      qvsdir = q;
      std::free(q);
    }
    std::string name = tree;
    for (char& c : name)
      if (c == '/') c = '_';
    keyfile = qvsdir + "/key" + name + ".zeb";
    if (!create_private(keyfile, line, O_EXCL, &err)) {
      say("%s (an existing key is never replaced)", err.c_str());
      return exit_fatal;
    }
    const std::string treefile = qvsdir + "/" + CRYPTREE_FILE;
    if (!create_private(treefile, tree + "\t" + keyfile + "\n", O_APPEND,
                        &err)) {
      say("%s", err.c_str());
      (void)::unlink(keyfile.c_str());
      return exit_fatal;
    }
  }
  if (g_json) {
    print_json({{"command", "key"},
                {"type", o.type},
                {"key_file", keyfile},
                {"dir", o.dir},
                {"tree", o.tree}});
    return exit_ok;
  }
  std::printf(
      "%s key written to %s (mode 0600).\n"
      "Keep a copy of it elsewhere: without it, the files it encrypts "
      "cannot be restored.\n",
      o.type == "fish" ? "Blowfish" : "DES", keyfile.c_str());
  return exit_ok;
}

}  // namespace qvs::master

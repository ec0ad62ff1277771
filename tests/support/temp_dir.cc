/*
 * Creates a unique directory under /tmp with mkdtemp, opens its mode to 0755 and removes it with
 * its contents on destruction unless QVSTEST_KEEP is set; write and mkdir place entries below it.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qvs::testpeer {

namespace {

// A new directory /tmp/qvstest-TAG-XXXXXX; empty when it could not be made.
std::string make_tmpdir(const char* tag) {
  std::string t = std::string("/tmp/qvstest-") + tag + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place in the string's buffer.
  if (::mkdtemp(t.data()) == nullptr) return {};
  return t;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // The error_code form of remove_all does not throw, which matters in a destructor; failures are
  // ignored.
  std::filesystem::remove_all(path, ec);
}

}  // namespace

temp_dir::temp_dir(const char* tag) : path_(make_tmpdir(tag)) {
  // mkdtemp creates the directory with mode 0700, so it is opened up here.
  if (!path_.empty()) (void)::chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
  if (!path_.empty() && std::getenv("QVSTEST_KEEP") == nullptr) {
    remove_tree(path_);
  }
}

std::string temp_dir::write(const std::string& rel,
                            const std::string& text) const {
  const std::string p = sub(rel);
  // Write failures are not reported, and the path is returned either way.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  return p;
}

std::string temp_dir::mkdir(const std::string& rel) const {
  const std::string p = sub(rel);
  (void)::mkdir(p.c_str(), 0755);
  return p;
}

}  // namespace qvs::testpeer

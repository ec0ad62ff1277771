// The filter compiler of the backup criteria (the find-like language of
// "s_fltr") and the shell patterns of its -name: any text is compiled, and
// what compiles is tried on a file, a directory and a symbolic link.
//
// Input: the filter text up to the first zero byte; the rest is a name that
// the same text is tried on as a shell pattern.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "backup/criteria.h"
#include "fuzz/harness.h"

namespace {

std::string g_paths[3];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& d = qvs::fuzz::scratch_dir();
  g_paths[0] = qvs::fuzz::scratch_file("file", nullptr, 0);
  g_paths[1] = d + "/dir";
  g_paths[2] = d + "/link";
  (void)::mkdir(g_paths[1].c_str(), 0750);
  (void)::symlink("file", g_paths[2].c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace qvs;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::size_t end = in.find('\0');
  const std::string text = in.substr(0, end);
  if (sfndnode* root = filter_cmp(text.c_str())) {
    for (const std::string& p : g_paths) (void)file_match(p.c_str(), root);
    freefndnode(root);
  }
  if (end != std::string::npos) {
    const std::string name = in.substr(end + 1);
    (void)smatch(name.c_str(), text.c_str());
  }
  return 0;
}

#pragma once
// File finalisation: makes sure a restored file exists with its type
// (directory, link, special file), then applies ownership, permissions,
// times and the access control list.  Directory times wait for the end of
// the restore, since restoring entries changes them.

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/common.h"

namespace qvs {

struct dirtime {
  char* name;  // xmalloc
  std::time_t atime;
  std::time_t mtime;
  std::size_t base;  // its destination and rule (restore/confine.h)
  bool strict;
  dirtime* next;
};

// Looks names up without building a string for each lookup.
struct name_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

struct rfin_state {
  dirtime* dirtimes = nullptr;  // newest first
  // The names in dirtimes, so that a directory met again is found at once
  // (a walk over the list made large restores quadratic).  Made with the
  // first directory.
  using name_set = std::unordered_set<std::string, name_hash, std::equal_to<>>;
  std::unique_ptr<name_set> dirnames;
  bool symlink = false;  // finalising a symbolic link
  // The restored regular file, still open: ownership, permissions and times
  // are set through it.  -1: through its directory.
  int fd = -1;
  // The directory of the file being finalised, found below its destination
  // (borrowed from restore/confine.h), and the file's name in it.
  int dirfd = -1;
  const char* name = nullptr;
};
extern rfin_state g_rfin;

[[nodiscard]] int treatfile();
[[nodiscard]] int ensure_exist();
void rstmodes();
void rstownbyname();
void rstownbyid();
void treattimes();
[[nodiscard]] int rsthardlink(const char* target);
void resettimes();

}  // namespace qvs

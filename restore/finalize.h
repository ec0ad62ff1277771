#pragma once
// File finalisation: makes sure a restored file exists with its type
// (directory, link, special file), then applies ownership, permissions,
// times and the access control list.  Directory times wait for the end of
// the restore, since restoring entries changes them.

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "lib/common.h"

namespace qvs {

struct dirtime {
  char* name;  // xmalloc
  std::time_t atime;
  std::time_t mtime;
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
  // (a walk over the list made large restores quadratic).
  std::unordered_set<std::string, name_hash, std::equal_to<>> dirnames;
  bool symlink = false;  // finalising a symbolic link
  // The restored regular file, still open: ownership, permissions and times
  // are set through it.  -1: by name.
  int fd = -1;
  // The last parent directory found to exist, so that the files of one
  // directory do not look it up again and again, and a descriptor of it
  // (O_PATH): its files are opened relative to it, without walking the
  // whole path again.  -1 when not held.
  path_buf lastdir;
  int lastdirfd = -1;
};
extern rfin_state g_rfin;

[[nodiscard]] int treatfile();
[[nodiscard]] int ensure_exist();
void rstmodes();
void rstownbyname();
void rstownbyid();
void treattimes();
[[nodiscard]] int rsthardlink(const char* dest);
void resettimes();
// Creates the missing parent directories of `path` with `mode`.
[[nodiscard]] int chkpath(const char* path, mode_t mode);
// Forgets the last parent directory (start and end of a restore).
void forget_lastdir();
// The descriptor of the parent of `path` when it is the last parent
// directory checked, with the name's last component in *base; else -1.
int lastdir_of(const char* path, const char** base);

}  // namespace qvs

#pragma once
// File-system classes of the backup criteria: normal (local), NFS or other.
// The class comes from the file system's base type as the old platform's
// statvfs names it; on Linux a small layer derives that name from the
// file-system magic number that statfs reports.  Answers are kept per device
// number so that a walk examines each file system once.

#include <cstdint>

#include "lib/common.h"

namespace qvs {

// Classes, also the bits of the allowed file-system mask.
inline constexpr int FS_NORMAL = 1;
inline constexpr int FS_NFS = 2;
inline constexpr int FS_OTHER = 4;

// A base type name holds at most this many characters.
using fstype_buf = bounded_str<15>;

// The base type of the file system holding `path` ("ext4", "xfs", "nfs",
// "tmpfs", ...; "0x<magic>" for a type we have no name for).  0, or -1 with
// errno when the file system cannot be examined.
int qvs_statvfs_basetype(const char* path, fstype_buf& basetype);

// Classes a base type name: FS_NFS, FS_NORMAL or FS_OTHER.
int fs_class_of(const char* basetype);

// Most devices the cache remembers; the least recently used one goes first.
inline constexpr int FSCACHE_SIZE = 64;

struct fscache_rec {
  std::uint64_t dev = 0;
  bool isnfs = false;
  bool isnormal = false;
};

struct fsclass_state {
  // Examines a file system; tests put a fake here.
  int (*pfnbasetype)(const char* path,
                     fstype_buf& basetype) = &qvs_statvfs_basetype;
  fscache_rec cache[FSCACHE_SIZE] = {};  // most recently used first
  int ncache = 0;
};
extern fsclass_state g_fsclass;

// -1 (yes) when `path`, on device `dev`, is on an NFS file system; 0 (no);
// -2 when its file system cannot be examined.
int isnfsfile(const char* path, std::uint64_t dev);
// The same for a normal (local) file system.
int isnormalfile(const char* path, std::uint64_t dev);
// The class of `path`: FS_NORMAL, FS_NFS, or FS_OTHER (also when it cannot
// be examined).
int is_fs(const char* path, std::uint64_t dev);

// Forgets every device (tests; a new session).
void fsclass_reset();

}  // namespace qvs

// File-system classes and the statvfs base-type layer for Linux.

#include "backup/fsclass.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/log.h"

namespace qvs {

// Module number this file's log calls are filed under.
constexpr int log_module = 2009;

constinit fsclass_state g_fsclass;

namespace {

// Linux file-system magic numbers and the base type names we give them.
struct fs_magic {
  unsigned long magic;
  const char* name;
};
// Searched in order by qvs_statvfs_basetype, and the first entry whose magic equals the reported
// one gives the name; a magic with no entry becomes a hex name instead, which fs_class_of then
// classes as FS_OTHER.
constexpr fs_magic fs_magics[] = {
    {0x6969, "nfs"},          {0xEF53, "ext4"},
    {0x58465342, "xfs"},      {0x9123683E, "btrfs"},
    {0x01021994, "tmpfs"},    {0x858458F6, "ramfs"},
    {0x3153464A, "jfs"},      {0x52654973, "reiserfs"},
    {0xF2F52010, "f2fs"},     {0x4D44, "vfat"},
    {0x2011BAB0, "exfat"},    {0x5346544E, "ntfs"},
    {0x794C7630, "overlay"},  {0x2FC12FC1, "zfs"},
    {0xCA451A4E, "bcachefs"}, {0x3434, "nilfs2"},
    {0x137F, "minix"},        {0x138F, "minix"},
    {0x2468, "minix2"},       {0x482B, "hfsplus"},
    {0x9660, "iso9660"},      {0x73717368, "squashfs"},
    {0x15013346, "udf"},      {0x65735546, "fuse"},
    {0xFF534D42, "cifs"},     {0xFE534D42, "smb2"},
    {0x517B, "smbfs"},        {0x9FA0, "proc"},
    {0x62656572, "sysfs"},    {0x1CD1, "devpts"},
    {0x6E667364, "nfsd"},     {0x00C36400, "ceph"},
    {0x47504653, "gpfs"},     {0x0BD00BD0, "lustre"},
    {0x5346414F, "afs"},      {0x27E0EB, "cgroup"},
    {0x63677270, "cgroup2"},  {0x64626720, "debugfs"},
};

// Base types of network file systems served over NFS.
constexpr const char* nfs_types[] = {"nfs", "nfs2", "nfs3", "nfs4"};

// Local file systems: the old platform's names, then Linux's.
constexpr const char* normal_types[] = {
    "efs",   "xfs",    "ufs",     "vxfs",    "bfs",  "pc",       "dos",
    "tfs",   "tmpfs",  "s5",      "s51k",    "s52k", "xenix",    "ext2",
    "ext3",  "ext4",   "btrfs",   "ramfs",   "jfs",  "reiserfs", "f2fs",
    "vfat",  "exfat",  "ntfs",    "overlay", "zfs",  "bcachefs", "nilfs2",
    "minix", "minix2", "hfsplus",
};

template <std::size_t N>
bool in_list(const char* name, const char* const (&list)[N]) {
  for (const char* t : list)
    if (std::strcmp(t, name) == 0) return true;
  return false;
}

// The cached record of dev, moved to the front, or the record of a fresh
// examination put at the front; null when the file system cannot be
// examined.
const fscache_rec* lookup(const char* path, std::uint64_t dev) {
  fsclass_state& s = g_fsclass;
  for (int i = 0; i < s.ncache; i++) {
    if (s.cache[i].dev != dev) continue;
    fscache_rec hit = s.cache[i];
    for (int j = i; j > 0; j--) s.cache[j] = s.cache[j - 1];
    s.cache[0] = hit;
    return &s.cache[0];
  }
  fstype_buf basetype;
  // A cached device is answered even for a null path; only a miss needs the path.
  if (path == nullptr || s.pfnbasetype(path, basetype) != 0) {
    KDLOG(10, 4, "'%s' error", path != nullptr ? path : "(null)");
    return nullptr;
  }
  err_log(30, "'%s' (SGI+SOLARIS+SVR4) basetype:: '%s'", path,
          basetype.c_str());
  int cls = fs_class_of(basetype.c_str());
  // The count grows until FSCACHE_SIZE. When full, n stays 64, the shift overwrites cache[63] with
  // cache[62], and the least recently used device is dropped.
  int n = s.ncache < FSCACHE_SIZE ? s.ncache + 1 : FSCACHE_SIZE;
  for (int j = n - 1; j > 0; j--) s.cache[j] = s.cache[j - 1];
  // Only the two flags are kept; FS_OTHER is stored as both false.
  s.cache[0] = fscache_rec{dev, cls == FS_NFS, cls == FS_NORMAL};
  s.ncache = n;
  return &s.cache[0];
}

}  // namespace

int qvs_statvfs_basetype(const char* path, fstype_buf& basetype) {
  // Cleared first, so that a failed call leaves an empty name.
  basetype.clear();
  struct statfs sf;
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // On failure errno is the one statfs set.
  if (::statfs(path, &sf) != 0) return -1;
  // Keeping the low 32 bits lets a magic that a wider signed field holds sign-extended still equal
  // its table entry.
  const auto magic = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
  for (const fs_magic& m : fs_magics) {
    if (m.magic == magic) {
      (void)basetype.assign(m.name);
      return 0;
    }
  }
  char hex[16];
  // At most "0x" plus eight hex digits and a NUL, which fits both hex and the 15-character
  // fstype_buf.
  std::snprintf(hex, sizeof hex, "0x%lx", magic);
  (void)basetype.assign(hex);
  return 0;
}

int fs_class_of(const char* basetype) {
  if (basetype == nullptr) return FS_OTHER;
  // NFS names are checked before local ones; a name in neither list, hex names included, is
  // FS_OTHER.
  if (in_list(basetype, nfs_types)) return FS_NFS;
  if (in_list(basetype, normal_types)) return FS_NORMAL;
  return FS_OTHER;
}

int isnfsfile(const char* path, std::uint64_t dev) {
  const fscache_rec* r = lookup(path, dev);
  if (r == nullptr) {
    KDLOG(10, 1, "error '%s'", path != nullptr ? path : "(null)");
    return -2;
  }
  // -1 means yes here, so callers must not test the result as a plain boolean.
  return r->isnfs ? -1 : 0;
}

int isnormalfile(const char* path, std::uint64_t dev) {
  const fscache_rec* r = lookup(path, dev);
  if (r == nullptr) {
    KDLOG(10, 2, "error '%s'", path != nullptr ? path : "(null)");
    return -2;
  }
  return r->isnormal ? -1 : 0;
}

int is_fs(const char* path, std::uint64_t dev) {
  const fscache_rec* r = lookup(path, dev);
  if (r == nullptr) {
    KDLOG(10, 3, "error '%s'", path != nullptr ? path : "(null)");
    // Failure is not told apart from a real FS_OTHER answer.
    return FS_OTHER;
  }
  if (r->isnfs) return FS_NFS;
  return r->isnormal ? FS_NORMAL : FS_OTHER;
}

// Besides emptying the cache, this restores pfnbasetype to qvs_statvfs_basetype, dropping any fake
// a test installed.
void fsclass_reset() { g_fsclass = fsclass_state{}; }

}  // namespace qvs

#pragma once
// Where a restore may write.  Every path of a record (the file itself, its
// parents, a hard link's target, a device a link names, the directories
// whose times wait for the end) is resolved below the destination that its
// redirection computed, one directory descriptor at a time, and every
// operation on the record's last component is made relative to the
// descriptor of its parent without following a symbolic link there.
//
// The destination is the part of the name the master chose:
// - A redirected name: the directory of the rule's destination.  Below it
//   no symbolic link is followed at all, whoever made it: a link restored
//   earlier in the stream or planted before the restore would carry later
//   records outside.  The rule's own directory is the master's choice and
//   is resolved as named.
// - A name no rule redirects (a restore onto the original places): the
//   destination is "/".  A ".." never climbs (the names refuse it), but the
//   system's own links must keep working (/lib -> usr/lib, /var/run ->
//   ../run), so a link in the parents is followed when it is trusted: owned
//   by root or by the agent, with one name only, and not made by this
//   restore.  A link made by the stream, or planted by another user, is
//   refused like any link below a redirected destination.
// A record that would leave is refused with a report entry; the stream goes
// on with the next record.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "lib/common.h"

namespace qvs {

// Result of a resolution: 0, an errno value, or RST_OUTSIDE when the path
// would leave its destination.
inline constexpr int RST_OUTSIDE = -1;

// Most symbolic links followed in one resolution (as the kernel).
inline constexpr int RST_MAXLINKS = 40;

struct rconf_state {
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS resolves a whole
  // parent path at once; cleared when the kernel refuses it (the walk then
  // does the same one component at a time).
  bool use_openat2 = true;
  // The last destination opened, resolved as named (O_PATH).
  path_buf base;
  int basefd = -1;
  // The last parent directory resolved (O_PATH), with the destination and
  // the rule it was resolved under: the files of one directory reuse it.
  path_buf lastdir;
  std::size_t lastbaselen = 0;
  bool laststrict = true;
  int lastdirfd = -1;
  // Symbolic links made by this restore (device, inode): never followed.
  // Made with the first link.
  std::unique_ptr<std::unordered_set<std::uint64_t>> made_links;
};
extern rconf_state g_rconf;

// The parent directory of `path` (borrowed: valid until the next call; do
// not close it) and, in *name, its last component, resolved below its
// first `baselen` characters; `strict`: no symbolic link below them.  With
// `create` missing parents are made (mode 0777 under the restore's mask).
// A path that is its destination itself gives the destination and the name
// ".".  0, an errno value or RST_OUTSIDE.
[[nodiscard]] int rst_at(const char* path, std::size_t baselen, bool strict,
                         bool create, int* dirfd, const char** name);
// The same without the cache: *dirfd is the caller's to close.
[[nodiscard]] int rst_at_owned(const char* path, std::size_t baselen,
                               bool strict, bool create, int* dirfd,
                               const char** name);

// Opens for writing the device that the link `name` in `dirfd` names, the
// link being the last component of `path`: the link must be trusted and
// resolve below the destination to a block or character device.  The
// descriptor, or -1 with *why set (RST_OUTSIDE or an errno value).
[[nodiscard]] int rst_open_devlink(const char* path, std::size_t baselen,
                                   bool strict, int* why);

// A symbolic link in `dirfd` that the parent walk of an unredirected name
// may follow.
[[nodiscard]] bool rst_trusted_link(const struct stat& st);
// Notes a symbolic link this restore made.
void rst_made_link(int dirfd, const char* name);

// The text of a resolution result for reports and logs.
const char* rst_why(int rc);

// Forgets the cached descriptors and the links made (start and end of a
// restore).
void rst_confine_reset();

}  // namespace qvs

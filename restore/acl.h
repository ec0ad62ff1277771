#pragma once
// Access control lists.  A small layer gives the agent the list interface
// of the big-endian hosts whose streams we speak (GETACLCNT, GETACL, SETACL
// over 12-byte entries), built on the POSIX lists of Linux; above it the
// backup side sends a file's list as "b_solacl" and the restore side keeps
// a received list and applies it when the file is finalised.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {

// Commands of acl().
inline constexpr int SETACL = 1;
inline constexpr int GETACL = 2;
inline constexpr int GETACLCNT = 3;

// Entry types.
inline constexpr int USER_OBJ = 0x01;
inline constexpr int USER = 0x02;
inline constexpr int GROUP_OBJ = 0x04;
inline constexpr int GROUP = 0x08;
inline constexpr int CLASS_OBJ = 0x10;
inline constexpr int OTHER_OBJ = 0x20;
inline constexpr int ACL_DEFAULT = 0x1000;

inline constexpr int MAX_ACL_ENTRIES = 1024;
inline constexpr std::size_t ACLENT_SIZE =
    12;  // bytes of one entry on the wire

struct aclent_t {
  int a_type;
  std::int32_t a_id;
  std::uint16_t a_perm;
};

// The list of `path`: GETACLCNT returns the number of entries, GETACL fills
// up to `nentries` of `buf` and returns the number, SETACL replaces the
// list with the `nentries` of `buf` and returns 0.  -1 with errno on
// failure (ENOSPC: buf too small; EINVAL: a bad list; ENOTSUP: the file
// system has no lists).  A list that only mirrors the mode has the four
// entries owner, group, class, other.  Directories add their default
// entries, with ACL_DEFAULT in the type.
int acl(const char* path, int cmd, int nentries, aclent_t* buf);

// Wire form: type (32-bit), id (32-bit), permissions (16-bit), 2 bytes of
// padding, all most significant byte first.
void aclent_pack(const aclent_t& e, std::uint8_t* out);
aclent_t aclent_unpack(const std::uint8_t* in);

struct solacl_state {
  int backup_switch = -1;  // -1 not decided yet, 0 off, 1 on
  int restore_switch = -1;
  xmem_ptr<std::uint8_t[]> rcvbuf;  // received bytes, up to 1024 entries
  std::size_t rcvlen = 0;           // bytes kept
  std::size_t rcvtotal = 0;         // bytes of the property
  std::size_t rcvseen = 0;          // bytes received so far
  bool bad = false;                 // the property cannot be a list
  bool pending = false;             // a list waits for the current file
  // The last directory parent_has_default looked at, and its answer.
  path_buf lastdir;
  bool lastans = false;
};
extern solacl_state g_solacl;

// Backup: appends "b_solacl" for `fullname` unless its list only mirrors
// its mode (or it is a symbolic link).  RETOUI, also when the list could
// not be read (logged; the record goes on without it); RETNON when the
// send buffer could not be flushed.
int sendsolacls(const char* fullname, mode_t mode);

// Restore: the system hook for binary properties.  RETOUI when the current
// property is "b_solacl" (its bytes then go to prepare_rstsolacls).
int setsystbinprops();
int rstsolacls();
long prepare_rstsolacls(std::uint8_t* bytes, long count);
// Applies the kept list to the file being finalised, reached through
// `path` (a path that names that very file: finalisation gives its
// descriptor under /proc, so that no link is followed).  RETOUI or RETNON
// (reported).
int restore_solacls(const char* path);
// The user number of the first owner entry, or -1.
int get_acl_owner(const aclent_t* entries, int count);
// Decides the restore switch at its first use; true when lists are
// restored.
bool restore_switch_on();
// For a file restored without a list while lists are restored: removes a
// list it inherited from its directory (or had before), keeping its mode.
// `path` as for restore_solacls.  RETOUI, or RETNON (logged).
int rstacl_plain(const char* path);
// True when the directory holding `path`, open as `dirfd`, has default
// entries (which a new entry inherits).  The answer for the last directory
// asked is kept.
bool parent_has_default(const char* path, int dirfd);
// Forgets the answer kept by parent_has_default.
void acl_cache_reset();
// A list waits for the current file.
bool rstacl_pending();
// Forgets a list received for the previous file.
void rstacl_reset();

}  // namespace qvs

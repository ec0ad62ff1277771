#pragma once
// The vocabulary of file records: file-type names and the groups of
// properties that describe one file (once-per-process, cosmetic, standard,
// ownership, Unix), appended to the send buffer of backup/content.h.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "lib/common.h"
#include "lib/nametab.h"

namespace qvs {

struct lstreq;

// File-type values that are not mode bits.
inline constexpr unsigned S_IFOBJ_VAL = 1;  // output of a command
inline constexpr unsigned S_IFDEV_VAL = 2;  // contents of a raw device

// The file types of the records by name: the two above, then the type bits
// of the big-endian host the records describe, which are the same values
// as Linux's S_IF* bits.  Backup names a mode with it, restore reads names
// back.
inline constexpr code_name ftype_names[] = {
    {S_IFOBJ_VAL, "S_IFOBJ"}, {S_IFDEV_VAL, "S_IFDEV"}, {0x4000, "S_IFDIR"},
    {0x2000, "S_IFCHR"},      {0x8000, "S_IFREG"},      {0x6000, "S_IFBLK"},
    {0x1000, "S_IFIFO"},      {0x5000, "S_IFNAM"},      {0xA000, "S_IFLNK"},
};

// The agent's version and host type as every record stream announces them.
inline constexpr const char ZEB_SVERSION_NAME[] = "@(#)ZEB-SVERSION";
inline constexpr const char AGENT_VERSION[] = "4.2.9-1";
inline constexpr const char AGENT_HTYPE[] = "SPARC SOLARIS 2";

// Emits an access control list property for `fullname`; installed by the
// ACL module.  RETOUI (also when nothing was sent) or RETNON when a send
// failed.
using aclfunc = int (*)(const char* fullname, mode_t mode);

struct fprops_state {
  // Called after n_mode; null until an ACL module installs itself.
  aclfunc pfnsendacl = nullptr;
  // Last owner and group looked up, with their names.
  bool have_uid = false;
  uid_t last_uid = 0;
  bounded_str<255> last_usr;
  bool have_gid = false;
  gid_t last_gid = 0;
  bounded_str<255> last_grp;
};
extern fprops_state g_fprops;

// Type name of a mode word ("S_IFREG", ...; 1 and 2 give "S_IFOBJ" and
// "S_IFDEV"); "unknown" for any other type.
const char* ftyptoa(unsigned mode);
// Value of a type name; 0 for a name not in the table.
unsigned atoftyp(const char* name);

// The once-per-process properties: version, checksum type, host type,
// n_ucase.  RETOUI or RETNON.
[[nodiscard]] int sendiniprops();
// s_host, s_volum, s_locat, s_cmpnt when not empty, then n_modtim, n_fsize.
[[nodiscard]] int sendcosmprops(const lstreq& req, const struct stat& st);
// n_mode, the access control list hook, n_atime, n_mtime, n_ctime.
[[nodiscard]] int sendstdprops(const char* fullname, const struct stat& st);
// n_uid, n_gid, s_usr, s_grp (names looked up once per run of one owner).
[[nodiscard]] int sendownprops(const struct stat& st);
// n_dev, n_ino, n_nlink, n_rdev, n_size, then s_fslnk and s_flink when given.
[[nodiscard]] int sendunixprops(const struct stat& st, const char* sympt,
                                const char* hardlink);

}  // namespace qvs

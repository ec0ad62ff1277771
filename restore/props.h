#pragma once
// Restore property handling: every property of the restore stream that the
// driver does not take itself builds the destination, records what the
// file's finalisation applies, refuses newer files and files of other
// owners, or chooses the writer of the data that follows.

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {

// Report codes of the restore.
inline constexpr int RPT_FILE_MISSING = 0x31;  // special file not created
inline constexpr int RPT_LINK_FAILED = 0x32;
inline constexpr int RPT_GROUP_UNKNOWN = 0x35;
inline constexpr int RPT_NEWER = 0x36;
inline constexpr int RPT_OWNER = 0x37;
inline constexpr int RPT_CREATE = 0x38;
inline constexpr int RPT_PERMS = 0x39;
inline constexpr int RPT_TIMES = 0x3a;
inline constexpr int RPT_CKSUM = 0x3b;  // record damaged in transit
inline constexpr int RPT_TRUNCATED = 0x45;
inline constexpr int RPT_CRYPT = 0x48;

struct rprops_state {
  // Restoration mode flags.
  bool rsttimes = false;
  bool rstperms = false;
  bool rstownbyname_on = false;
  bool rstownbyid_on = false;
  bool checktime = false;

  // Values received for the current file.
  mode_t mode = 0;
  dev_t rdev = 0;
  std::time_t atime = 0;
  std::time_t mtime = 0;
  uid_t usr_uid = 0;         // from s_usr
  gid_t grp_gid = 0;         // from s_grp
  uid_t uid = 0;             // from n_uid
  gid_t gid = 0;             // from n_gid
  bounded_str<255> usrname;  // kept when not found (ownership by name)
  bounded_str<255> grpname;
  path_buf fslnk;           // symbolic link target
  path_buf flink;           // hard link target
  xmem_ptr<char[]> objrst;  // object restore command
  std::int32_t crysm = 0;
  bool crysm_received = false;
  long dvbksz = 0;

  // The agent's effective identity: default owner and group.
  uid_t myuid = 0;
  gid_t mygid = 0;

  // The user the agent took on at the master's request, 0 while it has not
  // (files of other owners are then refused).  Core's; pointed at start-up.
  const uid_t* impuser = nullptr;
};
extern rprops_state g_rprops;

// Handlers: RETOUI when the current property (g_rst.rstpropname/val) is
// one of theirs, RETNON otherwise.
int setnameprop();
int setrstprop();
int setfileprop();
int setprocprop();
void setuniprop();
void setbinprop();

// Per-file reset; `full` also takes the agent's effective user and group.
void inirstprops(bool full);
// Decodes the restoration mode bits and logs them.
void inirstpropcrits(int mode);
// Computes the destination from volume, location and component.
void setdest();

// The decimal number at the start of `text` (after blanks, with an optional
// sign), as the stream writes numbers.  False when there is none, or when
// it lies outside [lo, hi]: read with sscanf or atoi such a number was
// undefined, and in practice wrapped to an unrelated owner, mode or time.
[[nodiscard]] bool rstnum(const char* text, long long lo, long long hi,
                          long long* out);

}  // namespace qvs

#pragma once
// The standard walker: the seven walker operations of backup/listing.h for
// ordinary Unix files and directories, and the object-volume set-up, which
// refuses.

#include <dirent.h>

#include "lib/common.h"
#include "lib/unique_fd.h"

namespace qvs {

struct xelem;

// Marker file that keeps a directory out of the backup.
inline constexpr const char ZEB_NOBACKUP_FILE[] = ".ZEB_NOBACKUP";

// Longest directory name accepted when CHECK_DIR_LENGTH is on.
inline constexpr std::size_t CHECK_DIR_MAXLEN = 1000;

// What the standard walker keeps for the running request.
struct stdwalk_state {
  bool follow = false;             // s_folln non-zero
  bool list_self = false;          // s_slf: "." is listed
  bool list_parent = false;        // s_pnt: ".." is listed
  bool ratim = false;              // u_ratim: access times are put back
  bool status_from_lstat = false;  // bkpstbuf describes a link itself
  int check_dir_length = -1;       // CHECK_DIR_LENGTH; -1 not yet read
  unique_fd savedcwd;              // working directory to go back to
  DIR* dir = nullptr;              // the directory being read
};
extern stdwalk_state g_stdwalk;

// Install the standard walker for FILEINFO / LISTDIR.  RETOUI.
[[nodiscard]] int inibkstdfil(xelem* elem);
[[nodiscard]] int inibkstddir(xelem* elem);

// Object volumes are not supported on this system: log and RETNON.
[[nodiscard]] int inibkobjfil(xelem* elem);
[[nodiscard]] int inibkobjdir(xelem* elem);

// The standard operations (installed by the two set-ups above).
[[nodiscard]] int stdstatopen();
int stdclosefile();
[[nodiscard]] int oktobkdir();
[[nodiscard]] int stdopendir();
[[nodiscard]] int stdnextelem();
int stdclosedir();

}  // namespace qvs

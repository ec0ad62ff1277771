#pragma once
// Backup criteria: what every listing request carries to choose the files it
// lists (file-system classes, one device, modification-time conditions, a
// find-like filter (backup/filter.h), inclusion and exclusion regular
// expressions), the checks that apply them to the walker's current file, and
// the texts of the reason codes that a refusal leaves.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "backup/filter.h"
#include "lib/common.h"
#include "lib/xreg.h"

namespace qvs {

struct xelem;

// Time-condition flags.
inline constexpr unsigned MT_EQ = 1;  // n_mteq given
inline constexpr unsigned MT_GT = 2;  // n_mtgt given
inline constexpr unsigned MT_LT = 4;  // n_mtlt given

// Reason codes of refusals (zeberrmsg gives their texts).
inline constexpr int ZEB_NOFILTER = 62;     // filter does not match
inline constexpr int ZEB_BADSPEC = 63;      // bad file specification
inline constexpr int ZEB_TIMES = 64;        // time conditions
inline constexpr int ZEB_NOTMODIFIED = 65;  // not modified since the date
inline constexpr int ZEB_NOINCLUDE = 66;    // inclusion expression not met
inline constexpr int ZEB_EXCLUDED = 67;     // exclusion expression met
inline constexpr int ZEB_NOBACKUP = 68;     // directory holds the marker file
inline constexpr int ZEB_FSEXCLUDED = 69;   // file system or device excluded

// The criteria of the running request and the verdict on the current file.
struct crit_state {
  unsigned timeflags = 0;      // MT_* bits
  sfndnode* filter = nullptr;  // from s_fltr
  xregexp* rexi = nullptr;     // from s_rexi
  xregexp* rexe = nullptr;     // from s_rexe
  char* fltrtext = nullptr;    // texts of the three (xmalloc copies)
  char* rexitext = nullptr;
  char* rexetext = nullptr;
  bool xdev = false;          // device restriction on (s_xdev)
  std::int64_t xdevnum = 0;   // the one device directories may be on
  bool sndunchanged = false;  // NEWFILEINFO / NEWLISTDIR
  int allowedfs = 0;          // FS_* bits; 0: no restriction
  std::int64_t mtimeq = 0;    // n_mteq
  std::int64_t mtimegt = 0;   // n_mtgt
  std::int64_t mtimelt = 0;   // n_mtlt

  // Per file, shared with the walker.
  unsigned bkpcritsmatch = 0;  // ~0u: matched; 0: not decided yet
  bool bkpunchanged = false;   // list the current file as unchanged

  int list_excluded = -1;  // LIST_EXCLUDED is yes; -1: not read yet
};
extern crit_state g_crit;

// Clears the verdict on the current file; with all, also the criteria of the
// previous request.  Called with true once per request, with false before
// each file of a walk.
void inibkpcrits(bool all);

// Reads the criteria properties of a request element, compiles filter and
// expressions (one that does not compile is logged and left out) and
// installs the check of the listing kind in g_bkp.pfnbk_check_crits.
// RETOUI.
int setbkupcrits(xelem* e, bool sndunchanged);

// Releases the compiled filter at the end of a listing.
void endbkpcrits();

// The checks on the walker's current file.  RETOUI when it is to be listed;
// RETNON with g_bkp.bkperrcode set otherwise.
int std_match_crits();
int obj_match_crits();
int notes_match_crits();

// RETOUI when dirname is "/proc" and SAVE_PROC_DIR does not ask to save it.
int isprocdir(const char* dirname);

// RETOUI when name is one of the '|'-separated entries of list.
int instrings(const char* list, const char* name, bool case_sensitive);

// RETOUI when an error on the current file must not be reported
// (NOERROR_DIRS, NOERROR_FILES, NOERROR_IGNORE_CASE).
int bkp_noerror();

// The text of an application reason code (62 to 69), or null.
const char* zeberrmsg(int code);

}  // namespace qvs

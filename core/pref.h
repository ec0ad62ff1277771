#pragma once
// Settings lookup: the preference file (qvs.prf), the configuration
// variables of kdq.cfg, and the process environment, searched by getpref and
// kdqpref.  Also the word reader both files share and the opener of the
// per-service configuration files (auth, proxy).

#include <climits>
#include <cstdio>
#include <memory>

#include "lib/common.h"
#include "lib/hash.h"
#include "lib/xlist.h"

namespace qvs {

// Slots of the preference table.
inline constexpr int PREFTAB_SIZE = 201;

// Kinds of word the reader reports.
inline constexpr int MOT_BAD = -1;    // too long, or a quote left open
inline constexpr int MOT_END = 0;     // end of input
inline constexpr int MOT_NUMBER = 1;  // starts with a digit, or "-" digit
inline constexpr int MOT_QUOTED = 2;  // "...", '...' or `...`
inline constexpr int MOT_WORD = 3;    // any other word

using mot_buf = bounded_str<MAXPATHLEN_QVS>;

struct pref_state {
  // Records are pref_rec (pref.cc): heap copies of key and value.
  htable* preftab = nullptr;  // null until a preference file is found
  xlist* kdqlist = nullptr;   // configuration variables, file order
  int motlook = 0;            // reader's look-ahead character; 0: none
};
extern pref_state g_pref;

// The value of `key` in the preference file, or null (also when there is no
// preference file).  The text belongs to the table.
const char* getpref(const char* key);

// The environment variable `key`; else getpref; else the first configuration
// variable `key` of kdq.cfg; else null.  The text is not the caller's.
const char* kdqpref(const char* key);

// True when text is "yes" in any case, followed by nothing but blanks.
bool kdqisyes(const char* text);

// Number preferences.  A value is a decimal integer, blanks allowed around
// it, within lo..hi.  `def` when the preference is absent; a value that is
// not such a number ("abc", "12k", out of range) also gives `def`, and the
// line "Bad value `%s' for preference %s - using default value %ld" (level
// 10) says so.
// pref_long and pref_int look the key up with kdqpref; pref_number reads a
// text the caller looked up itself (getpref for the preference file only).
long pref_number(const char* key, const char* text, long def,
                 long lo = LONG_MIN, long hi = LONG_MAX);
inline long pref_long(const char* key, long def, long lo = LONG_MIN,
                      long hi = LONG_MAX) {
  return pref_number(key, kdqpref(key), def, lo, hi);
}
inline int pref_int(const char* key, int def, int lo = INT_MIN,
                    int hi = INT_MAX) {
  return static_cast<int>(pref_number(key, kdqpref(key), def, lo, hi));
}

// Creates the preference table if it does not exist.  RETOUI, or RETNON
// with "Warning ! Could not initialize preference table ".
[[nodiscard]] int inipreftab();

// Looks for "<applic>.prf" in each directory of the colon-separated search
// path (an empty path means ".") and loads the first that opens.  RETOUI
// when a file was loaded (even partly, up to a malformed pair); RETNON when
// none was found.
int iniprefs(const char* pathapplic, const char* nomapplic);

// Loads the preference file at `path` (start-up of tools and tests).
// RETNON when it does not open.
int loadprefs(const char* path);

// Reads kdq.cfg from f into g_pref.kdqlist (made when missing), appending
// its pairs in file order.  RETOUI at the end of input; RETNON for a
// malformed pair or no memory, the pairs read so far staying in the list.
[[nodiscard]] int loadkdqlist(std::FILE* f);

// Opens kdq.cfg at `path` and loads it.  RETNON when it does not open.
int loadkdqfile(const char* path);

// Frees the preference table and the configuration variables and clears the
// reader, so that a test or a fresh start-up begins with no settings.
void endprefs();

// Reads the next word of f into word.  Returns its kind; for MOT_NUMBER
// *number (when not null) receives its value (decimal, 0 octal, 0x hex)
// and word its text.  MOT_BAD for a word of more than 1023 characters or a
// quote left open at the end of input (logged).
int getmot(std::FILE* f, mot_buf& word, long* number);

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens "<kind>_<service>.cfg" in dir, else "<kind>.cfg" there; null when
// neither opens or a name would exceed 1023 characters.
file_ptr opensrvcfg(const char* dir, const char* service, const char* kind);

}  // namespace qvs

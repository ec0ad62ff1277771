#pragma once
// The Notes walker: the walker operations of backup/listing.h for the
// volume "Lotus_Notes:".  Directories are listed by the Notes helper
// (notes/agent.h); a database ("*.nsf") is backed up from the consistent
// copy the helper makes of it, through the ordinary backup path.

#include "lib/common.h"

namespace qvs {

struct xelem;
struct xlist;

// Name classes of wnt_notes.
inline constexpr int NOTES_NO_MATCH = 0;  // not a Notes name
inline constexpr int NOTES_ROOT = 1;      // "Lotus_Notes:" alone
inline constexpr int NOTES_DIR = 2;       // a Notes directory
inline constexpr int NOTES_DB = 3;        // a Notes database

// Results of match.
inline constexpr int MATCH_FAILS = 0;
inline constexpr int CONTINUE_PARSE = 1;
inline constexpr int MATCH_FOUND = 2;

struct notes_walk_state {
  const char* service = "";      // "FILEINFO" or "LISTDIR"
  xlist* listing = nullptr;      // the open directory's listing
  xelem* pos = nullptr;          // the entry last handed out
  bool listing_started = false;  // pos is meaningful
  char* copyname = nullptr;      // the helper's copy (xmalloc), or null
  int copyfd = -1;               // the copy, open for reading
  const char* parse = nullptr;   // the parse pointer of match
};
extern notes_walk_state g_notes_walk;

// The class of `name` (NOTES_*).  A database is a last component whose
// extension (after its last ".") is "nsf" in any case; a component with
// that extension followed by more of the name is no Notes name.
int wnt_notes(const char* name);
// Compares `pattern` with the text at g_notes_walk.parse, ignoring case:
// MATCH_FAILS, CONTINUE_PARSE (more text after the separators that follow)
// or MATCH_FOUND (the text ends there).
int match(const char* pattern);
// RETOUI for the root and directory classes.
int notes_is_dir(const char* name);

// Set-ups for FILEINFO / LISTDIR of a Notes volume.  RETOUI.
[[nodiscard]] int inibknotesfil(xelem* elem);
[[nodiscard]] int inibknotesdir(xelem* elem);

// The walker operations.
[[nodiscard]] int notes_stat_open();
int notes_close();
[[nodiscard]] int notes_open_dir();
[[nodiscard]] int notes_next_file();
int notes_close_dir();

}  // namespace qvs

#pragma once
// Property lists in small text files: the token reader, the quoting of
// values, and the loaders and savers of the "ITEM" format and of the
// one-line-per-element format.
//
//   list property:  name<TAB>"value"
//   element:        ITEM<TAB>{
//                   <TAB>"name"<TAB>"value"      one line per property
//                   }
// Inside double quotes a backslash keeps the next character, whatever it is.

#include <cstddef>
#include <cstdio>

#include "lib/common.h"
#include "lib/hash.h"
#include "lib/xlist.h"

namespace qvs {

// Longest token, and longest quoted value a saver writes.
inline constexpr std::size_t QMOT_MAX = MAXPATHLEN_QVS;

// Token kinds of getqmot.
inline constexpr int QMOT_BAD = -1;     // too long, or a string left open
inline constexpr int QMOT_END = 0;      // end of the source (or a NUL)
inline constexpr int QMOT_NUMBER = 1;   // digits, maybe after "-"
inline constexpr int QMOT_STRING = 2;   // "..."
inline constexpr int QMOT_WORD = 3;     // bare word
inline constexpr int QMOT_COMMENT = 4;  // "#..." while comments are on

// Buckets of the table of property names that hloadlist records.
inline constexpr int HLOAD_NAMES_SIZE = 101;

// Where getqmot reads: a file, or the bytes [p, end) of a memory area.
struct qsource {
  std::FILE* f = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
};

// The token reader.  One reader at a time; every loader resets lookahead.
struct listfile_state {
  char qmot[QMOT_MAX + 1] = {};  // the last token (or quoted text)
  std::size_t qmotlen = 0;
  int lookahead = 0;       // character after the last token; 0: none yet
  long qmotcount = 0;      // tokens read
  bool qcomments = false;  // true: comments come back as QMOT_COMMENT
  // Names seen by hloadlist, kept for the process.  A record is one
  // xmalloc block: a pointer to its text, then the text.
  htable* hloadnames = nullptr;
};
extern listfile_state g_listfile;

// Reads one token into g_listfile.qmot and returns its kind.  A token of
// more than 1023 characters is refused (QMOT_BAD, logged); so is a quoted
// string that the end of the source leaves open.
int getqmot(qsource& src);

// The text with a backslash before each backslash and double quote, in
// g_listfile.qmot; null (logged) when that would exceed 1023 characters.
const char* quotemot(const char* text);

// Loaders: element count, or -1 for a malformed file (the elements read
// before the fault stay in the list).  New elements go after the list's
// last one, in file order.
//   nloadlist: elements only; each element's properties in reverse order.
//   gloadlist: list properties and elements, properties in reverse order.
//   iloadlist: as gloadlist, element properties in file order.
//   hloadlist: as iloadlist, and every property name read is recorded in
//              g_listfile.hloadnames.
int nloadlist(std::FILE* f, xlist* l);
int gloadlist(std::FILE* f, xlist* l);
int iloadlist(std::FILE* f, xlist* l);
int hloadlist(std::FILE* f, xlist* l);

// Savers: element count written, or -1 when a value does not fit its
// quoted form or the file cannot be written (logged).
int nsavelist(std::FILE* f, const xlist* l);  // elements only
int gsavelist(std::FILE* f, const xlist* l);  // list properties, elements

// One element per line, the line being the value of property `name`.
// jloadlist first empties the list's elements; it returns the line count, or
// -1 for a line of more than 1023 characters (the lines before it stay).
// jsavelist writes an empty line for an element without `name`.
int jloadlist(std::FILE* f, xlist* l, const char* name);
int jsavelist(std::FILE* f, const xlist* l, const char* name);

// Writes the list to a new file at path with gsavelist.  RETOUI only when at
// least one element was written and the file is complete.
[[nodiscard]] int dump_plist(const xlist* l, const char* path);
// Replaces the list's elements (its list properties stay) by those of the
// file at path, read with iloadlist.  RETNON when it does not open or the
// reader failed.
[[nodiscard]] int load_plist(xlist* l, const char* path);

// Frees the name table of hloadlist and resets the reader (tests).
void endlistfiles();

}  // namespace qvs

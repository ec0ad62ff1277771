#pragma once
// The filter language of the backup criteria: a find-like expression of
// tests on a file's name and status (-name, -perm, -type, -links, -user,
// -group, -size, -inum, -atime, -mtime, -newer) joined by -a, -o, ! and
// parentheses, compiled once per request into a tree of sfndnode and
// evaluated against each candidate file.

#include <sys/stat.h>

#include <cstdint>

#include "lib/common.h"

namespace qvs {

// Node types of a compiled filter: the keyword codes, then the tokens that
// are not keywords.
inline constexpr int FND_UNKNOWN = 0;
inline constexpr int FND_NAME = 1;
inline constexpr int FND_PERM = 2;
inline constexpr int FND_TYPE = 3;
inline constexpr int FND_LINKS = 4;
inline constexpr int FND_USER = 5;
inline constexpr int FND_GROUP = 6;
inline constexpr int FND_SIZE = 7;
inline constexpr int FND_INUM = 8;
inline constexpr int FND_ATIME = 9;
inline constexpr int FND_MTIME = 10;
inline constexpr int FND_NEWER = 11;
inline constexpr int FND_AND = 12;
inline constexpr int FND_OR = 13;
inline constexpr int FND_LPAREN = 20;
inline constexpr int FND_RPAREN = 21;
inline constexpr int FND_NOT = 22;
inline constexpr int FND_END = -1;

// A filter holds at most this many tokens; a longer one is a bad filter.
inline constexpr int FLT_MAXTOKENS = 35;

// One node of a compiled filter (xmalloc; freefndnode releases a tree).
struct sfndnode {
  int type = FND_UNKNOWN;
  std::int64_t value = 0;         // number, mode, type bits, id or time
  const char* pattern = nullptr;  // -name: the pattern, in the root's text
  sfndnode* left = nullptr;       // and, or: left operand; not: operand
  sfndnode* right = nullptr;      // and, or: right operand
  int n_sign = 0;                 // -1 less, 0 equal, +1 greater
  char* text = nullptr;           // root only: the filter text the tree uses
};

// Compiles a filter text; the root node or null (logged).  Free with
// freefndnode.
sfndnode* filter_cmp(const char* text);
void freefndnode(sfndnode* root);

// RETOUI when the file at path (status taken with stat, following links)
// meets the filter; RETNON otherwise or when its status cannot be taken.
int file_match(const char* path, const sfndnode* root);

// RETOUI when the last component of path matches the shell pattern (which
// ends at NUL, blank or tab); a path ending in '/' is matched as "/".
int smatch(const char* path, const char* pattern);

}  // namespace qvs

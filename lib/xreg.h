#pragma once
// A small backtracking regular-expression engine.  Beyond the usual syntax a
// parenthesised group may carry a capture mark $0..$9: a match then copies
// what the group matched into the caller's output buffer of that number.
// Used for the include and exclude expressions of the backup criteria and to
// parse line-oriented key and tree files.

#include <cstddef>

#include "lib/common.h"

namespace qvs {

inline constexpr int NSUBEXP = 40;      // whole match + groups 1..39
inline constexpr int XREG_NMARKS = 10;  // capture marks $0..$9
inline constexpr unsigned char XREG_MAGIC = 156;

// Matching recurses once per alternative, group and repetition tried.  These
// bound the depth and the work of one xregxec; past them the subject is
// taken as not matching and the error hook hears why.
inline constexpr int XREG_MAXDEPTH = 10000;
inline constexpr long XREG_MAXSTEPS = 20'000'000;

// A compiled expression: one block from xmalloc, freed by the caller with
// xmfree (lib/xmalloc.h) or xregfree.
struct xregexp {
  const char* starts[NSUBEXP];  // where the match (0) and groups 1..39 began
  const char* ends[NSUBEXP];    // just past where they ended
  signed char capture_map[XREG_NMARKS];  // group of mark $d, or -1
  char first_char;       // every match begins with it; 0 when unknown
  char anchored;         // non-zero: matches only at the start of the subject
  const char* required;  // literal every match contains, or null
  std::size_t required_len;
  std::size_t program_len;   // bytes of program[]
  unsigned char program[1];  // XREG_MAGIC, then the nodes
};

// One output buffer of xregex: where to write and how many bytes fit,
// terminating NUL included.  A null buffer means "not wanted".
struct xreg_buf {
  char* data = nullptr;
  std::size_t size = 0;
  xreg_buf() = default;
  xreg_buf(std::nullptr_t) {}
  xreg_buf(char* p, std::size_t n) : data(p), size(n) {}
  template <std::size_t N>
  xreg_buf(char (&a)[N]) : data(a), size(N) {}
};

// The default error hook: ignores the text, so errors show only through the
// null or 0 results.
void xreg_silent(const char* text);

// What the engine keeps between calls, one for each thread.  A compiled
// expression is matched by one thread at a time (a match writes into it).
struct xreg_state {
  // Receives the text of each error; an application may point it at its log.
  void (*pxregexerror)(const char* text) = &xreg_silent;
  const char* last_error = nullptr;  // text of the last error, for callers
};
extern thread_local xreg_state g_xreg;

// Compiles pattern.  The compiled expression, or null after telling
// pxregexerror why ("null argument", "unmatched ()", ...).
[[nodiscard]] xregexp* xregcmp(const char* pattern);

// 1 when subject contains a match of prog (filling starts and ends; the
// leftmost match wins), 0 otherwise or on error.
[[nodiscard]] int xregxec(xregexp* prog, const char* subject);

// Matches and fills the output buffers of the capture marks: out<d> receives
// the text that the group marked $d matched, or "" when that group did not
// take part.  A pointer into subject on a match; null without a match, and
// null when a capture does not fit its buffer ("capture buffer too small"):
// the buffers are then left as they were.
const char* xregex(xregexp* prog, const char* subject, xreg_buf out0 = {},
                   xreg_buf out1 = {}, xreg_buf out2 = {}, xreg_buf out3 = {},
                   xreg_buf out4 = {}, xreg_buf out5 = {}, xreg_buf out6 = {},
                   xreg_buf out7 = {}, xreg_buf out8 = {}, xreg_buf out9 = {});

// Releases a compiled expression (null is accepted).
void xregfree(xregexp* prog);

}  // namespace qvs

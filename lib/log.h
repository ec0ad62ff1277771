#pragma once
// The application log: levelled, numbered lines in one file shared by every
// agent process of the host.  Call sites use KDLOG, which tests the level
// before any formatting is done.  Shared mode opens, writes and closes the
// file around every line under a lock file; the file alternates between
// <name>.lg1 and <name>.lg2 to stay under MAX_LOGSIZE.

#include <sys/types.h>

#include <cstdarg>

#include "lib/common.h"

namespace qvs {

// Log modes of log_init.
inline constexpr int LOG_PRIVATE = 0;  // one file kept open
inline constexpr int LOG_SHARED = 1;   // opened per line under the lock

inline constexpr int LOG_DEFLEVEL = 20;
inline constexpr long LOG_DEFMAXSIZE = 100000;
inline constexpr int LOG_MAXFMT = 1024;   // a format is cut to this length
inline constexpr int LOG_MAXLINE = 8192;  // a longer line is cut, newline kept

// Looks a setting up by key (environment, preferences, configuration).
using log_pref_fn = const char* (*)(const char* key);
const char* kdqpref(const char* key);  // core/pref.h

struct log_state {
  int kd_loglevel = 0;  // a line of level L is written when this is >= L
  int kd_mask = 0;      // non-zero: KDLOG writes nothing
  int kd_highlog = 0;   // 1 when kd_loglevel >= 31
  int kdqhighlog = 0;   // -1 when kd_loglevel >= 31
  const char* kd_funcname = "";
  int kd_module = 0;
  int kd_level = 0;
  int kd_msgnum = 0;
  int kd_line = 0;          // shown as [L<n>] on the next line, then cleared
  const char* errstr = "";  // reason of the last failure of the log itself
  int mode = LOG_PRIVATE;
  int to_stderr = 0;         // lines go to standard error
  char basename[256] = {};   // file base name ("qvs")
  char identname[256] = {};  // name the identification is built from
  char ident[300] = {};      // "name (pid)" or "(pid)"
  pid_t ident_pid = 0;       // process the identification names
  long maxlogsize = LOG_DEFMAXSIZE;
  int lockfd = -1;  // lock file, open for the life of the process
  int logfd = -1;   // log stream while open
  // Installation root whose log/ directory holds the files; empty: the
  // environment's ORVA, else "/usr/orva".
  char dirorva[MAXPATHLEN_QVS + 1] = {};
  // Settings lookup (kdqpref; null: the environment only).
  log_pref_fn pref = &kdqpref;
  // signal_str's text for a signal it does not name ("SIG:<n>").
  char signame[24] = {};
};
extern log_state g_log;

// The gate of the call convention: cheap, no formatting.
inline bool kd_log_gate(int level) {
  if (g_log.kd_loglevel < level || g_log.kd_mask != 0) return false;
  return level < 40 || g_log.kd_highlog != 0;
}

// Sets the attributes of the next line.
inline void kd_log_attrs(const char* func, int module, int level, int msgnum) {
  g_log.kd_funcname = func;
  g_log.kd_module = module;
  g_log.kd_level = level;
  g_log.kd_msgnum = msgnum;
}

// Writes one line with the attributes set above.  0, or -1 when the log
// cannot be opened (the caller goes on).  errno is 0 afterwards.
int kd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int kd_vlog(const char* fmt, va_list ap);

// Writes a message at the level of its class, as function "builtin", module
// 0, message 0; the mask does not apply.  Always 0.
int err_log(int cls, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The level of an err_log class.
int err_log_level(int cls);

// The application's short error report: err_log class 1, "pspace: %s".
void pspace(const char* msg);

// log_init2 without extra banner text.
int log_init(int mode, const char* name, const char* prefix,
             const char* basename, int to_stderr);
// Reads the settings (<prefix>LOGLEVEL, <prefix>MASK, MAX_LOGSIZE), prepares
// the lock and the identification, opens the log and writes the start
// banner.  0, or -1 when the lock or log file cannot be opened (errstr says
// why; the caller goes on without a log).
int log_init2(int mode, const char* name, const char* prefix,
              const char* basename, int to_stderr, const char* banner);
// Rereads level, mask and maximum size (absent values keep the current
// ones).
void log_reset_defaults(int mode, const char* prefix);
// Sets the level and both high-log flags; returns the previous level.
int xlog_setlevel(int level);
// Closes the log stream (not standard error) and the lock file.
void logclose();
// "Assertion failed at line %d in file %s", level 10, module 50.
void assert_error(const char* file, int line);
// The name of a signal, or "SIG:<n>" in g_log.signame, which the next such
// call overwrites.
const char* signal_str(int sig);
// Level letter of a level: E I X V D, else '?'.
char log_letter(int level);

// Back to the start-up state, closing what is open (tests).
void log_reset_for_tests();

}  // namespace qvs

// KDLOG(level, msgnum, fmt, ...): one line under the enclosing scope's
// `log_module` and the calling function's name.
#define KDLOG(level, msgnum, ...)                                   \
  do {                                                              \
    if (::qvs::kd_log_gate(level)) {                                \
      ::qvs::kd_log_attrs(__func__, log_module, (level), (msgnum)); \
      ::qvs::kd_log(__VA_ARGS__);                                   \
    }                                                               \
  } while (0)

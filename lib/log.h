#pragma once
// The application log: levelled, numbered lines in one file shared by every
// agent process of the host.  Call sites use KDLOG, which tests the level
// before any formatting is done.

#include <cstdarg>

namespace qvs {

struct log_state {
  int kd_loglevel = 0;  // a line of level L is written when this is >= L
  int kd_mask = 0;      // non-zero: KDLOG writes nothing
  int kd_highlog = 0;   // 1 when kd_loglevel >= 31
  int kdqhighlog = 0;   // -1 when kd_loglevel >= 31
  const char* kd_funcname = "";
  int kd_module = 0;
  int kd_level = 0;
  int kd_msgnum = 0;
  int kd_line = 0;      // shown as [L<n>] on the next line, then cleared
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
// cannot be opened (the caller goes on).
int kd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int kd_vlog(const char* fmt, va_list ap);

// Writes a message at the level of its class, as function "builtin", module
// 0, message 0; the mask does not apply.  Always 0.
int err_log(int cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvs

// KDLOG(level, msgnum, fmt, ...): one line under the enclosing scope's
// `log_module` and the calling function's name.
#define KDLOG(level, msgnum, ...)                                  \
  do {                                                             \
    if (::qvs::kd_log_gate(level)) {                               \
      ::qvs::kd_log_attrs(__func__, log_module, (level), (msgnum)); \
      ::qvs::kd_log(__VA_ARGS__);                                  \
    }                                                              \
  } while (0)

#include "lib/log.h"

#include <cerrno>
#include <cstdio>

namespace qvs {

constinit log_state g_log;

int kd_vlog(const char*, va_list) {
  errno = 0;
  return -1;
}
int kd_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = kd_vlog(fmt, ap);
  va_end(ap);
  return rc;
}
int err_log_level(int cls) {
  if ((cls & 0x30) != 0) return 10;
  switch (cls & ~0x70) {
    case 1: case 2: return 20;
    case 3: return 30;
    case 4: case 5: return 40;
    case 6: case 7: return 50;
    case 8: return 60;
    default: return 80;
  }
}
int err_log(int, const char*, ...) { errno = 0; return 0; }
void pspace(const char* msg) { err_log(1, "pspace: %s", msg); }
int log_init(int mode, const char* name, const char* prefix,
             const char* basename, int to_stderr) {
  return log_init2(mode, name, prefix, basename, to_stderr, nullptr);
}
int log_init2(int, const char*, const char*, const char*, int, const char*) {
  return -1;
}
void log_reset_defaults(int, const char*) {}
int xlog_setlevel(int level) {
  int old = g_log.kd_loglevel;
  g_log.kd_loglevel = level;
  g_log.kd_highlog = level >= 31 ? 1 : 0;
  g_log.kdqhighlog = level >= 31 ? -1 : 0;
  return old;
}
void logclose() {}
void assert_error(const char*, int) {}
const char* signal_str(int) { return "SIG"; }
char log_letter(int level) {
  switch (level) {
    case 10: return 'E';
    case 20: return 'I';
    case 30: return 'X';
    case 40: case 50: return 'V';
    case 60: case 80: return 'D';
    default: return '?';
  }
}
void log_reset_for_tests() { g_log = log_state{}; }

}  // namespace qvs

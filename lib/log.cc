/*
 * Writes log lines to two rotating files, <root>/log/<base>.lg1 and .lg2, or to standard error,
 * building each line in a buffer and writing it with one write. log_init2 reads level, mask and
 * maximum size from settings (a lookup hook or the environment), opens the stream and writes a
 * start banner. kd_vlog and err_log then build a prefix (timestamp, level letter, module, message
 * number), the message and an errno suffix, and emit the line. All state lives in the global
 * g_log. In shared mode each write takes a lockf lock on <base>.lck, opens the file, writes and
 * closes it again; in other modes the descriptor opened by log_init2 stays open across lines.
 */
#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvs {

constexpr int log_module = 50;  // assert_error; other lines carry their own

constinit log_state g_log;

namespace {

// A line is assembled here and written with one write(2), so that a line is
// never split between two writers.
constexpr std::size_t LINE_CAP = LOG_MAXLINE;

// Holds LINE_CAP characters plus one spare byte, so vsnprintf's terminating NUL and end_line's
// newline always fit; writers use len, not a NUL.
struct line_buf {
  char buf[LINE_CAP + 1];
  std::size_t len = 0;

  // vsnprintf returns the length the text would have had, so len is clamped: with 10 bytes used
  // and a text longer than LINE_CAP-10, the stored text is cut and len becomes LINE_CAP. Once
  // full, further adds are dropped; a negative result adds nothing.
  void vadd(const char* fmt, va_list ap) {
    if (len >= LINE_CAP) return;
    int n = std::vsnprintf(buf + len, LINE_CAP + 1 - len, fmt, ap);
    if (n > 0) len += static_cast<std::size_t>(n);
    if (len > LINE_CAP) len = LINE_CAP;
  }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
  }
  // Ends the line with a newline even when it was cut.
  void end_line() {
    // On a full buffer the newline replaces the last character, keeping len at LINE_CAP; otherwise
    // it takes the next byte.
    if (len == LINE_CAP) --len;
    buf[len++] = '\n';
  }
};

// A hook in g_log.pref replaces getenv entirely, even when the hook returns null.
const char* lookup(const char* key) {
  if (g_log.pref != nullptr) return g_log.pref(key);
  return std::getenv(key);
}

// The setting <prefix><name> as a number; false when absent or not a number.
bool setting(const char* prefix, const char* name, long* out) {
  // A key that does not fit the 300 bytes counts as absent rather than being looked up cut short.
  char key[300];
  int n = std::snprintf(key, sizeof key, "%s%s", prefix ? prefix : "", name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof key) return false;
  const char* v = lookup(key);
  if (v == nullptr) return false;
  while (*v == ' ' || *v == '\t') ++v;
  long x = 0;
  const char* end = v + std::strlen(v);
  // from_chars accepts a leading minus but no plus and stops at the first non-digit, so "42abc"
  // gives 42, while "+5", "abc" and "" are rejected.
  auto [p, ec] = std::from_chars(v, end, x);
  if (ec != std::errc() || p == v) return false;
  *out = x;
  return true;
}

// Keeps a long setting inside int range, symmetrically: -3000000000 becomes -2147483647.
int clamp_int(long v) {
  if (v > 0x7fffffff) return 0x7fffffff;
  if (v < -0x7fffffff) return -0x7fffffff;
  return static_cast<int>(v);
}

// Levels of 31 and up also set the two high-log flags, to 1 and -1; level 30 clears both.
void set_level(int level) {
  g_log.kd_loglevel = level;
  g_log.kd_highlog = level >= 31 ? 1 : 0;
  g_log.kdqhighlog = level >= 31 ? -1 : 0;
}

// "YYYY/MM/DD hh:mm:ss" of the local time.
void timestamp(char (&out)[32]) {
  // If strftime fails, the timestamp is empty rather than undefined.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  if (std::strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &tm) == 0)
    out[0] = '\0';
}

// The identification names the writing process; a child forked after
// log_init2 gets its own number on its first line.
void build_ident() {
  // Identname "srv" and pid 1234 give "srv (1234)"; an empty name gives "(1234)". ident_pid lets
  // line_prefix notice that it now runs in another process.
  pid_t pid = getpid();
  if (g_log.identname[0] != '\0')
    std::snprintf(g_log.ident, sizeof g_log.ident, "%s (%ld)", g_log.identname,
                  static_cast<long>(pid));
  else
    std::snprintf(g_log.ident, sizeof g_log.ident, "(%ld)",
                  static_cast<long>(pid));
  g_log.ident_pid = pid;
}

// <root>/log, created when missing.  False (errstr set) on failure.
bool log_dir(path_buf& dir) {
  // The root is g_log.dirorva when set, else the ORVA environment variable, else the built-in
  // default.
  const char* root = g_log.dirorva;
  if (root[0] == '\0') root = std::getenv("ORVA");
  if (root == nullptr || root[0] == '\0') root = "/usr/orva";
  if (!dir.assign(root) || !dir.append("/log")) {
    g_log.errstr = "Can't use Kdq log dir";
    return false;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // EEXIST is tolerated because the directory may appear between the stat and the mkdir; the
    // second stat then confirms it.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      g_log.errstr = "Can't create log dir";
      return false;
    }
    if (::stat(dir.c_str(), &st) != 0) {
      g_log.errstr = "Can't create log dir";
      return false;
    }
  }
  // A <root>/log that exists but is not a directory is refused.
  if (!S_ISDIR(st.st_mode)) {
    g_log.errstr = "Can't use Kdq log dir";
    return false;
  }
  return true;
}

// Dir "/r/log", basename "app" and ending ".lg1" give "/r/log/app.lg1"; the result is false when
// any append fails.
bool file_path(path_buf& out, const path_buf& dir, const char* ending) {
  out.clear();
  return out.append(dir.view()) && out.append("/") &&
         out.append(g_log.basename) && out.append(ending);
}

// Compares modification times to the nanosecond; equal times count as newer.
bool newer_or_same(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// Chooses between .lg1 and .lg2 and opens it for appending (logopen).
// 0, or -1 with errstr set.
int logopen() {
  // Lines go to standard error, which close_stream never closes.
  if (g_log.to_stderr != 0) {
    g_log.logfd = STDERR_FILENO;
    return 0;
  }
  path_buf dir, lg1, lg2;
  if (!log_dir(dir)) return -1;
  if (!file_path(lg1, dir, ".lg1") || !file_path(lg2, dir, ".lg2")) {
    g_log.errstr = "Can't open public log file";
    return -1;
  }
  const long max = g_log.maxlogsize;
  struct stat s1, s2;
  bool has1 = ::stat(lg1.c_str(), &s1) == 0;
  bool has2 = ::stat(lg2.c_str(), &s2) == 0;
  // If .lg1 is missing it is used. If only .lg1 exists, it is used until it reaches max, then
  // .lg2. If both are below max, the newer is used (.lg2 on a tie). If one is below max, that one
  // is used. If both are full, the older is removed and started again. With max 1000: .lg1 at 1200
  // bytes and .lg2 at 300 gives .lg2.
  const path_buf* pick = &lg1;
  bool restart = false;
  if (!has1) {
    pick = &lg1;
  } else if (!has2) {
    pick = s1.st_size < max ? &lg1 : &lg2;
  } else {
    bool small1 = s1.st_size < max, small2 = s2.st_size < max;
    if (small1 && small2) {
      pick = newer_or_same(s2, s1) ? &lg2 : &lg1;
    } else if (small1 || small2) {
      pick = small1 ? &lg1 : &lg2;
    } else {
      pick = newer_or_same(s1, s2) ? &lg2 : &lg1;  // the older one
      restart = true;
    }
  }
  if (restart) ::unlink(pick->c_str());
  int fd =
      ::open(pick->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    g_log.errstr = "Can't open public log file";
    return -1;
  }
  (void)::fchmod(fd, 0666);
  g_log.logfd = fd;
  return 0;
}

void close_stream() {
  if (g_log.logfd >= 0 && g_log.logfd != STDERR_FILENO) ::close(g_log.logfd);
  g_log.logfd = -1;
}

// F_LOCK blocks until the lock is held and is retried when a signal interrupts; without a lock
// file nothing is locked.
void take_lock() {
  if (g_log.lockfd < 0) return;
  while (::lockf(g_log.lockfd, F_LOCK, 0) != 0 && errno == EINTR) {
  }
}

void release_lock() {
  if (g_log.lockfd < 0) return;
  (void)::lockf(g_log.lockfd, F_ULOCK, 0);
}

// Opens the lock file <root>/log/<base>.lck.  False with errstr set.
bool open_lock() {
  // The lock file is opened once and kept; later calls reuse the descriptor.
  if (g_log.lockfd >= 0) return true;
  path_buf dir, lck;
  if (!log_dir(dir) || !file_path(lck, dir, ".lck")) {
    g_log.errstr = "Can't find lock file";
    return false;
  }
  int fd = ::open(lck.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    g_log.errstr = "Can't find lock file";
    return false;
  }
  (void)::fchmod(fd, 0666);
  g_log.lockfd = fd;
  return true;
}

// Makes the stream ready for a write: in shared mode the lock is taken and
// the file opened; otherwise the kept stream is reopened (rotated) once it
// has reached the maximum size.  0, or -1 (nothing held).
int begin_write() {
  if (g_log.mode == LOG_SHARED) {
    // The lock stays held while the file is opened, written and closed, and end_write releases it;
    // if the open fails, it is released at once.
    take_lock();
    if (logopen() != 0) {
      release_lock();
      return -1;
    }
    return 0;
  }
  if (g_log.logfd < 0) {
    g_log.errstr = "Open the log file first";
    return -1;
  }
  return 0;
}

// Mirrors begin_write: only shared mode closes and unlocks, while other modes keep the descriptor.
void end_write() {
  if (g_log.mode == LOG_SHARED) {
    close_stream();
    release_lock();
  }
}

// Rotation check on an open file: once it has reached the maximum size it
// is closed and opened again, which picks the other file.
int rotate_if_full() {
  // Standard error never rotates. An fstat failure counts as not full. With maxlogsize 1000 and a
  // 1000-byte file, the file is closed and logopen makes its choice again.
  if (g_log.logfd < 0 || g_log.logfd == STDERR_FILENO) return 0;
  struct stat st;
  if (::fstat(g_log.logfd, &st) != 0 || st.st_size < g_log.maxlogsize) return 0;
  close_stream();
  return logopen();
}

// Loops over partial writes and retries EINTR; on any other error the rest is abandoned without a
// report.
void write_all(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(g_log.logfd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Writes text that is already a whole record (banners) under the lock.
void write_raw(const line_buf& l) {
  // If the stream is unavailable or reopening fails, the text is dropped.
  if (begin_write() != 0) return;
  if (rotate_if_full() == 0) write_all(l.buf, l.len);
  end_write();
}

// The format as the line uses it: cut to LOG_MAXFMT characters (never in
// the middle of a conversion), its final newline dropped and every other
// newline turned into a blank.
void clean_format(const char* fmt, char (&out)[LOG_MAXFMT + 1]) {
  std::size_t n = 0;
  for (; fmt[n] != '\0' && n < LOG_MAXFMT; ++n) out[n] = fmt[n];
  // The scan runs only when fmt was cut. For a cut ending in "...%-1", open stays set from the
  // '%', so n moves back to drop "%-1".
  if (fmt[n] != '\0') {
    // Cut inside a conversion: drop the unfinished "%..." at the end.
    std::size_t i = 0, start = n;
    bool open = false;
    for (; i < n; ++i) {
      if (!open) {
        if (out[i] == '%') {
          open = true;
          start = i;
        }
      } else if (out[i] == '%' && i == start + 1) {
        open = false;  // "%%"
      } else if (std::strchr("diouxXeEfFgGaAcspnm", out[i]) != nullptr) {
        open = false;
      }
    }
    if (open) n = start;
  }
  out[n] = '\0';
  // "a\nb\n" becomes "a b": the final newline goes, and the inner newline becomes a blank.
  if (n > 0 && out[n - 1] == '\n') out[--n] = '\0';
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] == '\n') out[i] = ' ';
}

// The message of a line: newlines handled like clean_format, for a text
// that must not be expanded again.
void clean_text(const char* text, line_buf& l) {
  std::size_t start = l.len;
  // The text goes in through "%s", so its percent signs stay literal; only the part this call adds
  // is cleaned, and the prefix is left alone.
  l.add("%s", text);
  std::size_t end = l.len;
  if (end > start && l.buf[end - 1] == '\n') l.len = --end;
  for (std::size_t i = start; i < end; ++i)
    if (l.buf[i] == '\n') l.buf[i] = ' ';
}

void line_prefix(line_buf& l, int level) {
  char ts[32];
  timestamp(ts);
  // In shared mode a forked child rebuilds the identification, so its lines carry its own pid.
  if (g_log.mode == LOG_SHARED && g_log.ident_pid != getpid()) build_ident();
  const char* func = g_log.kd_funcname ? g_log.kd_funcname : "";
  int module = g_log.kd_module, msg = g_log.kd_msgnum;
  // Module and message number are zero-padded to four and three digits: level 10, module 50 and
  // message 10 give "E0050010".
  char letter = log_letter(level);
  if (g_log.mode == LOG_SHARED) {
    if (g_log.kd_line != 0)
      l.add("%s %c%04d%03d %s %s [L%d]: ", ts, letter, module, msg, g_log.ident,
            func, g_log.kd_line);
    else
      l.add("%s %c%04d%03d %s %s: ", ts, letter, module, msg, g_log.ident,
            func);
  } else {
    if (g_log.kd_line != 0)
      l.add("%s %c%04d%03d %s [L%d]: ", ts, letter, module, msg, func,
            g_log.kd_line);
    else
      l.add("%s %c%04d%03d %s: ", ts, letter, module, msg, func);
  }
  // The source line number applies to a single line only.
  g_log.kd_line = 0;
}

void line_suffix(line_buf& l, int err) {
  // Error 2 gives " (2: " plus the description from strerrordesc_np; a negative or undescribed
  // error gives just " (n)", and 0 adds nothing.
  const char* text = err > 0 ? strerrordesc_np(err) : nullptr;
  if (err != 0 && text != nullptr)
    l.add(" (%d: %s)", err, text);
  else if (err != 0)
    l.add(" (%d)", err);
  l.end_line();
}

// Writes one finished line at the current attributes.  0, or -1.
int emit(const line_buf& l) {
  // Returns -1 when the stream is unavailable or reopening fails; errors from the write itself are
  // not reported.
  if (begin_write() != 0) return -1;
  int rc = 0;
  if (rotate_if_full() != 0)
    rc = -1;
  else
    write_all(l.buf, l.len);
  end_write();
  return rc;
}

// Writes straight through write_all, without begin_write, because log_init2 calls it while already
// holding the lock and the open stream.
void banner(int level, int mask, const char* title) {
  line_buf l;
  char ts[32];
  timestamp(ts);
  if (mask != 0)
    l.add(
        "\n********* %s START OF APPLICATION \"%s\", LOGLEVEL=\"%d\", "
        "MASK=\"%d\"\n",
        ts, title, level, mask);
  else
    l.add("\n********* %s START OF APPLICATION \"%s\", LOGLEVEL=\"%d\"\n", ts,
          title, level);
  // A cut banner still ends with a newline, which replaces its last character.
  if (l.len == LINE_CAP) l.buf[LINE_CAP - 1] = '\n';
  write_all(l.buf, l.len);
}

}  // namespace

// Only the listed levels have a letter; any other level shows '?'.
char log_letter(int level) {
  switch (level) {
    case 10:
      return 'E';
    case 20:
      return 'I';
    case 30:
      return 'X';
    case 40:
    case 50:
      return 'V';
    case 60:
    case 80:
      return 'D';
    default:
      return '?';
  }
}

int kd_vlog(const char* fmt, va_list ap) {
  // The caller's errno is saved for the suffix and then cleared, so errno is 0 on return whatever
  // happened inside.
  int err = errno;
  errno = 0;
  line_buf l;
  // Level, module, message number and function name come from g_log, not from the arguments.
  line_prefix(l, g_log.kd_level);
  char f[LOG_MAXFMT + 1];
  clean_format(fmt != nullptr ? fmt : "", f);
  std::size_t start = l.len;
  l.vadd(f, ap);
  // Values may carry newlines of their own; a line stays one line.
  for (std::size_t i = start; i < l.len; ++i)
    if (l.buf[i] == '\n') l.buf[i] = ' ';
  line_suffix(l, err);
  int rc = emit(l);
  errno = 0;
  return rc;
}

int kd_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = kd_vlog(fmt, ap);
  va_end(ap);
  return rc;
}

// cls 0x13 has a bit of 0x30 set and gives 10; cls 3 gives 30, and so does 0x43, whose 0x40 bit is
// masked off; 9 gives 80.
int err_log_level(int cls) {
  if ((cls & 0x30) != 0) return 10;
  switch (cls & ~0x70) {
    case 1:
    case 2:
      return 20;
    case 3:
      return 30;
    case 4:
    case 5:
      return 40;
    case 6:
    case 7:
      return 50;
    case 8:
      return 60;
    default:
      return 80;
  }
}

int err_log(int cls, const char* fmt, ...) {
  int err = errno;
  errno = 0;
  int level = err_log_level(cls);
  // Lines above the current level are dropped before any formatting.
  if (level > g_log.kd_loglevel) return 0;
  char text[LOG_MAXLINE + 1];
  va_list ap;
  va_start(ap, fmt);
  // The message is formatted first and then added as plain text, so percent signs inside the
  // arguments are not expanded again.
  std::vsnprintf(text, sizeof text, fmt != nullptr ? fmt : "", ap);
  va_end(ap);
  kd_log_attrs("builtin", 0, level, 0);
  line_buf l;
  line_prefix(l, level);
  clean_text(text, l);
  line_suffix(l, err);
  (void)emit(l);
  errno = 0;
  return 0;
}

// Class 1 maps to level 20.
void pspace(const char* msg) { err_log(1, "pspace: %s", msg); }

int log_init(int mode, const char* name, const char* prefix,
             const char* basename, int to_stderr) {
  return log_init2(mode, name, prefix, basename, to_stderr, nullptr);
}

int log_init2(int mode, const char* name, const char* prefix,
              const char* basename, int to_stderr, const char* extra) {
  // LOGLEVEL defaults to LOG_DEFLEVEL and MASK to 0. Both are read before the names are checked,
  // so they change even when initialisation fails.
  long v = LOG_DEFLEVEL;
  (void)setting(prefix, "LOGLEVEL", &v);
  set_level(clamp_int(v));
  v = 0;
  (void)setting(prefix, "MASK", &v);
  g_log.kd_mask = clamp_int(v);

  // Any stream from an earlier call is closed before the new settings take effect.
  close_stream();
  if (basename == nullptr) basename = "";
  if (name == nullptr) name = "";
  if (std::strlen(basename) >= sizeof g_log.basename ||
      std::strlen(name) >= sizeof g_log.identname) {
    g_log.errstr = "Log file or identification name too long";
    errno = 0;
    return -1;
  }
  g_log.mode = mode;
  g_log.to_stderr = to_stderr;
  std::snprintf(g_log.basename, sizeof g_log.basename, "%s", basename);
  g_log.kd_line = 0;
  v = LOG_DEFMAXSIZE;
  // A maximum of 0 or less would remove a file on every line: the default
  // holds instead.
  if (!setting("", "MAX_LOGSIZE", &v) || v <= 0) v = LOG_DEFMAXSIZE;
  g_log.maxlogsize = v;
  std::snprintf(g_log.identname, sizeof g_log.identname, "%s", name);

  if (mode == LOG_SHARED) {
    if (!open_lock()) {
      errno = 0;
      return -1;
    }
    // In shared mode the lock is held while the file is opened and the banner written, then
    // released along with the stream.
    build_ident();
    take_lock();
    if (logopen() != 0) {
      release_lock();
      errno = 0;
      return -1;
    }
  } else if (logopen() != 0) {
    errno = 0;
    return -1;
  }

  // The banner is written only at level 20 or above.
  if (g_log.kd_loglevel >= 20) {
    char title[600];
    // An empty name gives an empty title, even when extra is set.
    if (name[0] == '\0')
      title[0] = '\0';
    else if (extra != nullptr && extra[0] != '\0')
      std::snprintf(title, sizeof title, "%s %s", name, extra);
    else
      std::snprintf(title, sizeof title, "%s", name);
    banner(g_log.kd_loglevel, g_log.kd_mask, title);
  }
  if (mode == LOG_SHARED) {
    close_stream();
    release_lock();
  }
  errno = 0;
  return 0;
}

// Only settings that are present change values, and a non-positive MAX_LOGSIZE is ignored. The
// notice goes through write_raw, which outside shared mode needs a stream that is already open.
void log_reset_defaults(int mode, const char* prefix) {
  (void)mode;
  long v;
  if (setting(prefix, "LOGLEVEL", &v)) set_level(clamp_int(v));
  if (setting(prefix, "MASK", &v)) g_log.kd_mask = clamp_int(v);
  if (setting("", "MAX_LOGSIZE", &v) && v > 0) g_log.maxlogsize = v;
  if (g_log.kd_loglevel < 20) {
    errno = 0;
    return;
  }
  line_buf l;
  if (g_log.kd_mask != 0)
    l.add(">>>>>>>>> LOG VARS RESET USING PREF, LOGLEVEL=\"%d\", MASK=\"%d\"\n",
          g_log.kd_loglevel, g_log.kd_mask);
  else
    l.add(">>>>>>>>> LOG VARS RESET USING PREF, LOGLEVEL=\"%d\"\n",
          g_log.kd_loglevel);
  write_raw(l);
  errno = 0;
}

int xlog_setlevel(int level) {
  // Returns the previous level so that the caller can restore it.
  int old = g_log.kd_loglevel;
  set_level(level);
  return old;
}

void logclose() { close_stream(); }

void assert_error(const char* file, int line) {
  // Level 10 makes the line show 'E'.
  kd_log_attrs("assert_error", log_module, 10, 10);
  kd_log("Assertion failed at line %d in file %s", line, file ? file : "");
}

const char* signal_str(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGIO:
      return "SIGIO";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGCONT:
      return "SIGCONT";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    default:
      break;
  }
  // Unlisted numbers are formatted into g_log.signame, which the next call overwrites: 34 gives
  // "SIG:34".
  auto& buf = g_log.signame;
  std::snprintf(buf, sizeof buf, "SIG:%d", sig);
  return buf;
}

void log_reset_for_tests() {
  close_stream();
  if (g_log.lockfd >= 0) ::close(g_log.lockfd);
  // The lookup hook survives the reset; both descriptors are closed first.
  log_pref_fn pref = g_log.pref;
  g_log = log_state{};
  g_log.pref = pref;
}

}  // namespace qvs

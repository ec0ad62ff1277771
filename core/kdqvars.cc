/*
 * Fills the process-wide settings in g_vars at start-up. kdqvarset clears g_vars and finds the
 * installation root and the communication layer directory, first from the environment, then from
 * one-line default files. It exports whatever it had to look up. It then derives the home, the
 * application names, directory and search path, loads kdq.cfg through loadkdqlist and applies its
 * keys with applykdqvars. After it reads the host name it loads the preference file, so
 * SHARE_MEM_SIZE, KDQ_TIMEOUT and KDQ_MAXTCPWRITE from preferences override kdq.cfg. reset_output
 * and kdqpriority read preferences, so they depend on kdqvarset having loaded them.
 */
#include "core/kdqvars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/hosts.h"
#include "comm/packet.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/unique_fd.h"

namespace qvs {

constexpr int log_module = 2001;

constinit vars_state g_vars;

namespace {

// Accepts the same six characters as the C locale's isspace, without depending on the current
// locale or on the sign of char.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The environment variable `prefix``suffix`, or null.
const char* getenv_key(std::string_view prefix, std::string_view suffix) {
  // When prefix and suffix together do not fit in 128 characters, the result is null, so the
  // variable reads as unset.
  bounded_str<128> key;
  if (!key.append(prefix) || !key.append(suffix)) return nullptr;
  return std::getenv(key.c_str());
}

// The first word of the first line of a one-line file, or false.
bool first_word(const char* fname, path_buf& out) {
  std::FILE* f = std::fopen(fname, "re");
  if (f == nullptr) return false;
  char line[MAXPATHLEN_QVS + 2];
  bool ok = false;
  // Only the first fgets chunk is examined: leading blanks are skipped and the word ends at the
  // next blank or at the end of the chunk.
  if (std::fgets(line, sizeof line, f) != nullptr) {
    const char* p = line;
    while (is_space(*p)) ++p;
    const char* e = p;
    while (*e != '\0' && !is_space(*e)) ++e;
    // A blank or empty first line gives false, and so does a word too long for path_buf.
    ok = e > p &&
         out.assign(std::string_view(p, static_cast<std::size_t>(e - p)));
  }
  std::fclose(f);
  return ok;
}

// The value of the first configuration variable `key`, or null.
const char* cfgvar(const char* key) {
  // Until kdq.cfg has been loaded into the list, every key reads as absent.
  if (g_pref.kdqlist == nullptr) return nullptr;
  char** v = xlgetprop(g_pref.kdqlist, key);
  return v != nullptr ? *v : nullptr;
}

bool join(path_buf& out, std::string_view a, std::string_view b,
          std::string_view c = {}) {
  // `out` is cleared first, so a false result can leave a partial value behind in it.
  out.clear();
  return out.append(a) && out.append(b) && (c.empty() || out.append(c));
}

}  // namespace

int kdq_atoi(const char* s) {
  if (s == nullptr) return 0;
  while (is_space(*s)) ++s;
  // from_chars rejects leading blanks and '+', so they are skipped by hand. For example, "  +42x"
  // gives 42, with parsing stopping at 'x'; an out-of-range value sets an error code and gives 0.
  if (*s == '+') ++s;
  const char* end = s + std::strlen(s);
  int v = 0;
  const auto r = std::from_chars(s, end, v);
  return r.ec == std::errc() ? v : 0;
}

int clamp_share_mem(int size) {
  // The zero test must come before the minimum test, because 0 is below MIN_SHARE_MEM_SIZE and
  // would otherwise be raised to 4096.
  if (size == 0) return 0;
  if (size > MAX_SHARE_MEM_SIZE) return MAX_SHARE_MEM_SIZE;
  if (size < MIN_SHARE_MEM_SIZE) return MIN_SHARE_MEM_SIZE;
  return size;
}

void applykdqvars() {
  bounded_str<128> key;
  // Builds <appprefix><suffix> in the single shared buffer. The returned pointer is only good
  // until the next call, so each cfgvar lookup finishes before the next key is built.
  auto pkey = [&key](const char* suffix) {
    key.clear();
    (void)key.append(g_vars.appprefix);
    (void)key.append(suffix);
    return key.c_str();
  };
  const char* v = cfgvar(pkey("LOGLEVEL"));
  // Without <prefix>LOGLEVEL nothing below is applied, not even the keys that have no prefix.
  if (v == nullptr) return;
  g_vars.applic_loglevel = kdq_atoi(v);
  // Only the first character is kept; an empty value gives '\0'.
  if ((v = cfgvar(pkey("MSGCODE"))) != nullptr) g_vars.msgcode = v[0];
  if ((v = cfgvar(pkey("LOGFILE"))) != nullptr) {
    // A name that does not fit stops the application of the other keys.
    if (!g_vars.logfile.assign(v)) {
      KDLOG(10, 30, "Log file name too long in configuration file");
      return;
    }
  }
  if ((v = cfgvar(pkey("CONF"))) != nullptr) {
    if (!g_vars.conffile.assign(v)) {
      KDLOG(10, 31, "Configuration file name too long in configuration file");
      return;
    }
  }
  if ((v = cfgvar("PORT_NUMBER")) != nullptr) g_vars.portnum = kdq_atoi(v);
  path_buf word;
  path_buf pname;
  // portnum.cfg is read after PORT_NUMBER, so its word wins. For example, PORT_NUMBER "700" in
  // kdq.cfg and "618" in portnum.cfg give 618.
  if (join(pname, g_vars.dirkdq, "/portnum.cfg") &&
      first_word(pname.c_str(), word))
    g_vars.portnum = kdq_atoi(word.c_str());
  if ((v = cfgvar("KDQ_NODAEMON")) != nullptr) g_vars.nodaemon = kdq_atoi(v);
  // The environment is read after kdq.cfg, so it overrides it.
  if ((v = std::getenv("KDQ_NODAEMON")) != nullptr)
    g_vars.nodaemon = kdq_atoi(v);
  if ((v = cfgvar("KDQ_TIMEOUT")) != nullptr) g_vars.kdq_timeout = kdq_atoi(v);
  if ((v = cfgvar("KDQ_LOGDIR")) != nullptr) (void)g_vars.logdir.assign(v);
  // Only "yes" in any case, followed by nothing but blanks, turns the flag on; any other value
  // leaves it false.
  if ((v = cfgvar("KDQ_TESTSERV")) != nullptr && kdqisyes(v))
    g_vars.testserv = true;
  if ((v = cfgvar("SHARE_MEM_SIZE")) != nullptr)
    g_vars.share_mem_size = kdq_atoi(v);
  if ((v = cfgvar("STRIP_DOMAIN")) != nullptr)
    g_vars.strip_domain = kdq_atoi(v);
}

namespace {

void logkdqvars() {
  const char* app = g_vars.nomapplic.c_str();
  KDLOG(60, 40, "Log level for %s is %d", app, g_vars.applic_loglevel);
  KDLOG(60, 41, "KDQ log directory is %s", g_vars.logdir.c_str());
  KDLOG(60, 42, "Log file for %s is %s", app, g_vars.logfile.c_str());
  KDLOG(60, 43, "Configuration file for %s is %s", app,
        g_vars.conffile.c_str());
  KDLOG(60, 44, "Port number used is %d", g_vars.portnum);
  KDLOG(60, 45, "KDQ timeout for connections is %d", g_vars.kdq_timeout);
  if (g_vars.nodaemon == 0) {
    KDLOG(60, 46, "transformation to daemon process in force");
  } else {
    KDLOG(60, 47, "transformation to daemon process suspended");
  }
  // Clamping happens here, after both kdq.cfg and the preference file have set the value, so it
  // covers either source.
  g_vars.share_mem_size = clamp_share_mem(g_vars.share_mem_size);
  if (g_vars.share_mem_size == 0) {
    KDLOG(60, 48, "Use of communication buffers not in force");
  } else {
    KDLOG(60, 49, "Use of communication buffers of size %d in force",
          g_vars.share_mem_size);
  }
  if (g_vars.maxtcpwrite == 0) {
    KDLOG(60, 50, "Maximum tcp write: unlimited");
  } else {
    KDLOG(60, 51, "Maximum tcp write: %d", g_vars.maxtcpwrite);
  }
}

}  // namespace

int kdqvarset(const char* prefix, const char* applic, const char* progname) {
  // From here on, the log looks up its own settings through kdqpref.
  g_log.pref = &kdqpref;
  // Each call starts again from the defaults.
  g_vars = vars_state{};
  if (!g_vars.appprefix.assign(prefix)) return RETNON;

  // Installation root and communication layer directory.
  if (const char* e = std::getenv("ORVA")) {
    if (!g_vars.dirorva.assign(e)) return RETNON;
  } else {
    // The fallback order is: $ORVA, then the first word of the orva default file, then the
    // built-in directory. The result is exported so that later getenv calls and child processes
    // see the same root.
    if (!first_word(ORVA_DEFAULT_FILE, g_vars.dirorva))
      (void)g_vars.dirorva.assign(ORVA_DEFAULT_DIR);
    if (::setenv("ORVA", g_vars.dirorva.c_str(), 1) != 0) return RETNON;
  }
  struct stat st;
  // The installation root has to exist; everything below is derived from it.
  if (::stat(g_vars.dirorva.c_str(), &st) != 0) return RETNON;
  (void)std::snprintf(g_log.dirorva, sizeof g_log.dirorva, "%s",
                      g_vars.dirorva.c_str());
  if (const char* e = std::getenv("KDQDIR")) {
    if (!g_vars.dirkdq.assign(e)) return RETNON;
  } else {
    path_buf word;
    if (first_word(KDQ_DEFAULT_FILE, word)) {
      g_vars.dirkdq = word;
    } else if (!join(g_vars.dirkdq, g_vars.dirorva, "/kdq")) {
      return RETNON;
    }
    if (::setenv("KDQDIR", g_vars.dirkdq.c_str(), 1) != 0) return RETNON;
  }

  // Home, application names, directory and search path.
  const char* home = std::getenv("KDHOME");
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) home = "/";
  if (!g_vars.myhome.assign(home)) return RETNON;
  // <prefix>APPLIC in the environment overrides the applic argument.
  const char* e = getenv_key(prefix, "APPLIC");
  if (!g_vars.nomapplic.assign(e ? e : applic)) return RETNON;
  if ((e = getenv_key(prefix, "ARGV0")) != nullptr) {
    if (!g_vars.argv0.assign(e)) return RETNON;
  } else {
    const char* base = std::strrchr(progname, '/');
    if (!g_vars.argv0.assign(base ? base + 1 : progname)) return RETNON;
  }
  if ((e = getenv_key(prefix, "DIR")) != nullptr) {
    if (!g_vars.dirapplic.assign(e)) return RETNON;
  } else if (!join(g_vars.dirapplic, g_vars.dirorva, "/", g_vars.nomapplic)) {
    return RETNON;
  }
  if ((e = getenv_key(prefix, "PATH")) != nullptr) {
    if (!g_vars.pathapplic.assign(e)) return RETNON;
  } else {
    // The default search path is "$HOME/.<app>:<dirapplic>", plus ":<dirkdq>" unless the
    // application is "kdq". For example, with home /home/u, ORVA /usr/orva and app qvs it becomes
    // "/home/u/.qvs:/usr/orva/qvs:/usr/orva/kdq"; iniprefs looks for qvs.prf in that order.
    path_buf& p = g_vars.pathapplic;
    if (!join(p, g_vars.myhome, "/.", g_vars.nomapplic) || !p.append(":") ||
        !p.append(g_vars.dirapplic))
      return RETNON;
    if (g_vars.nomapplic.view() != "kdq" &&
        (!p.append(":") || !p.append(g_vars.dirkdq)))
      return RETNON;
  }

  // Configuration defaults, then kdq.cfg.
  if (!join(g_vars.conffile, g_vars.dirkdq, "/", g_vars.nomapplic) ||
      !g_vars.conffile.append(".cfg") ||
      !join(g_vars.logdir, g_vars.dirorva, "/log") ||
      !join(g_vars.cfgname, g_vars.dirkdq, "/kdq.cfg"))
    return RETNON;
  // A missing kdq.cfg leaves cfg_source at 0 with the defaults. On a syntax error applykdqvars is
  // skipped, but pairs read before the error stay in the list, where kdqpref can still find them.
  if (std::FILE* f = std::fopen(g_vars.cfgname.c_str(), "re")) {
    if (loadkdqlist(f) == RETOUI) {
      g_vars.cfg_source = 1;
      applykdqvars();
    } else {
      g_vars.cfg_source = -1;
    }
    std::fclose(f);
  }

  // Local host name: lower case, without its domain, or KDQ_HOSTNAME when
  // that names this host.
  char hname[MAXHOSTNAMELEN_QVS + 1] = {};
  if (mygethostname(hname, sizeof hname) != RETOUI ||
      !g_vars.localhost.assign(hname) || g_vars.localhost.empty()) {
    KDLOG(10, 52, "Could not get name of local host - aborting.");
    std::fprintf(stderr, "Could not get name of local host - aborting.\n");
    return RETNON;
  }
  KDLOG(60, 53, "Start of KDQ application `%s' on host `%s'",
        g_vars.nomapplic.c_str(), g_vars.localhost.c_str());

  (void)iniprefs(g_vars.pathapplic.c_str(), g_vars.nomapplic.c_str());
  rhostby_init();

  if (const char* v = getpref("SHARE_MEM_SIZE"))
    g_vars.share_mem_size = kdq_atoi(v);
  if (const char* v = getpref("KDQ_TIMEOUT")) g_vars.kdq_timeout = kdq_atoi(v);
  // kdqpref also takes the value from the environment or kdq.cfg, while the two lines above read
  // only the preference table.
  if (const char* v = kdqpref("KDQ_MAXTCPWRITE"))
    g_vars.maxtcpwrite = kdq_atoi(v);
  // The packet layer keeps its own copy of the write limit.
  g_pkt.maxtcpwrite = g_vars.maxtcpwrite;

  if (g_vars.cfg_source > 0) {
    KDLOG(80, 54,
          "KDQ working variables read from file %s: ", g_vars.cfgname.c_str());
  } else if (g_vars.cfg_source < 0) {
    KDLOG(80, 55, "KDQ working variables: (syntax error in file: %s): ",
          g_vars.cfgname.c_str());
  } else {
    KDLOG(80, 56, "Default KDQ working variables used, file %s not found: ",
          g_vars.cfgname.c_str());
  }
  logkdqvars();
  KDLOG(80, 57, "Normal end");

  // The trace lives in the log directory, which the log creates only when
  // it first writes: on a fresh installation it must be there before.
  if (kdqpref("KDQ_PKT_DEBUG") != nullptr) {
    path_buf logdir;
    if (join(logdir, g_vars.dirorva, "/log") &&
        ::mkdir(logdir.c_str(), 0755) != 0 && errno != EEXIST) {
      KDLOG(10, 58, "Can't create log dir %s", logdir.c_str());
    }
  }
  // A trace that cannot start fails the whole call, leaving set false even though the settings are
  // already filled.
  if (init_pkt_trace(g_vars.dirorva.c_str(), g_vars.nomapplic.c_str()) !=
      RETOUI)
    return RETNON;
  g_vars.set = true;
  return RETOUI;
}

void reset_output(const char* prefix) {
  // The key buffer holds 128 characters and "_STDERR" needs 7 plus the terminator. A longer prefix
  // makes the function return before any stream is redirected.
  if (std::strlen(prefix) + 10 > 128) {
    KDLOG(10, 60, "sizeof buffer too small");
    return;
  }
  unique_fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // If the open returned 1 itself, because standard output was closed, the descriptor is already
  // in place.
  if (devnull && devnull.get() != STDOUT_FILENO)
    (void)::dup2(devnull.get(), STDOUT_FILENO);
  bounded_str<128> key;
  (void)key.append(prefix);
  (void)key.append("_STDERR");
  unique_fd err;
  if (const char* name = kdqpref(key.c_str())) {
    err.reset(::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!err)
      KDLOG(10, 61,
            "Bad redirect of err output to file `%s' - redirect to log file",
            name);
  }
  // If no file is named or the named file cannot be opened, standard error goes to /dev/null.
  if (err) {
    if (err.get() != STDERR_FILENO) (void)::dup2(err.get(), STDERR_FILENO);
  } else if (devnull && devnull.get() != STDERR_FILENO) {
    (void)::dup2(devnull.get(), STDERR_FILENO);
  }
  // The descriptors opened here must not close 1 or 2 behind us.
  if (devnull.get() <= STDERR_FILENO) (void)devnull.release();
  if (err.get() <= STDERR_FILENO) (void)err.release();
}

// Maps a level of 0 to 100 onto a nice increment from 20 to -20. For example, "2,75" gives class 2
// and 20 - 3000/100 = -10, and "50" keeps defcls and gives 0. Levels above 100 count as 100, and
// "abc,5" reads class 0 and gives false.
bool prio_increment(const char* value, int defcls, int deflevel, int* incr) {
  int cls = defcls;
  int level = deflevel;
  if (value != nullptr) {
    if (const char* comma = std::strchr(value, ',')) {
      cls = kdq_atoi(value);
      level = kdq_atoi(comma + 1);
    } else {
      level = kdq_atoi(value);
    }
  }
  if (cls < 1 || level < 0) return false;
  if (level > 100) level = 100;
  *incr = 20 - (40 * level) / 100;
  return true;
}

void kdqpriority(int cls, int level) {
  const char* value = getpref("PRIORITY");
  int incr = 0;
  if (!prio_increment(value, cls, level, &incr)) return;
  if (value != nullptr)
    KDLOG(50, 70, "New nice value (priority) is: %hd",
          static_cast<short>(incr));
  // nice can return -1 on success, so errno is cleared beforehand and checked afterwards.
  errno = 0;
  (void)::nice(-40);
  if (errno != 0) {
    KDLOG(10, 71, "Could not change priority level - errno = %d, euid = %d (1)",
          errno, static_cast<int>(::geteuid()));
    return;
  }
  (void)::nice(20);
  if (errno != 0)
    KDLOG(10, 72, "Could not change priority level, errno = %d (2)", errno);
  errno = 0;
  (void)::nice(0);
  if (errno != 0)
    KDLOG(10, 73, "Warning - could not change priority level, errno = %d (3)",
          errno);
  errno = 0;
  const int res = ::nice(incr);
  if (errno != 0)
    KDLOG(10, 74, "Warning - could not change priority level, errno = %d (4)",
          errno);
  if (value != nullptr) KDLOG(50, 75, "Resulting nice value is: %d", res);
}

}  // namespace qvs

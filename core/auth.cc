/*
 * Decides whether a remote user on a host may use a service, and which local user and group it
 * then runs as. It scans the service's auth and proxy files line by line through cfg_lines and
 * cuts each line into words with memgetmot, memnextmot and kdq_inlist. kdq_auth1 and kdq_proxy1
 * each stop at the first line that fully matches. doproxauth chains the two and turns the names
 * into ids; impersonnate switches the process to those ids and records the user id in g_auth. A
 * separate SIGALRM timer, armed once and lifted by end_auth_limit, bounds the time before a
 * request is granted and leaves auth_limit_expired true when it fires.
 */
#include "core/auth.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/log.h"

namespace qvs {

constexpr int log_module = 2001;

constinit auth_state g_auth;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// "#" starts a comment, so the rest of the line is treated as if the line had ended there.
bool ends_line(char c) { return c == '\0' || c == '#' || c == '\n'; }

// The lines of a service's auth or proxy file, numbered for the syntax
// warnings.  A line longer than the buffer is read to its end, reported and
// skipped, rather than taking its tail as a line of its own.
class cfg_lines {
 public:
  // Only the pointers are kept, not copies, so `service` and `kind` must outlive the object; they
  // also appear in every syntax warning.
  cfg_lines(const char* service, const char* kind)
      : f_(opensrvcfg(g_vars.dirkdq.c_str(), service, kind)),
        service_(service),
        kind_(kind) {}

  bool is_open() const { return f_ != nullptr; }

  // The next line without its end, or null at the end of the file.
  const char* next() {
    for (;;) {
      // fgets stores at most MAXPATHLEN_QVS+1 characters, so a longer line comes back without its
      // newline and with a full buffer.
      if (std::fgets(line_, sizeof line_, f_.get()) == nullptr) return nullptr;
      ++lineno_;
      const std::size_t len = std::strlen(line_);
      if (len > 0 && line_[len - 1] == '\n') {
        line_[len - 1] = '\0';
        return line_;
      }
      // Without a newline and with a buffer that is not full, fgets stopped at end of file. So
      // this is a final unterminated line, not a truncated one.
      if (len <= MAXPATHLEN_QVS) return line_;  // last line, no end
      int c;
      // Consumes the rest of the overlong line, newline included, so that its tail is not read as
      // the next line.
      while ((c = std::fgetc(f_.get())) != EOF && c != '\n') {
      }
      syntax("Line too long, line skipped");
    }
  }

  // Warns about the current line.  The two files' texts differ by the blank
  // before the reason; scripts match them as they are.
  void syntax(const char* why) const {
    const bool auth = std::strcmp(kind_, "auth") == 0;
    err_log(1,
            "Warning, syntax error in %s file for service '%s' line %d%s(%s)",
            kind_, service_, lineno_, auth ? " " : "", why);
  }

 private:
  file_ptr f_;
  const char* service_;
  const char* kind_;
  // Counts every physical line read, the skipped overlong ones included, so warnings carry the
  // line number an editor shows.
  int lineno_ = 0;
  // One extra byte for the newline and one for the terminator, so a line of exactly MAXPATHLEN_QVS
  // characters plus its newline is read whole.
  char line_[MAXPATHLEN_QVS + 2];
};

// Tests the reserved-port word of a line.  1: the line applies, 0: it does
// not, -1: the word is neither "1" nor "0".
int port_fits(const mot_word& w, int rresvport) {
  // Example: word "1" with rresvport 0 gives 0, so a line meant for reserved-port callers does not
  // apply to this caller.
  if (w.view() == "1") return rresvport != 0 ? 1 : 0;
  if (w.view() == "0") return rresvport != 0 ? 0 : 1;
  return -1;
}

}  // namespace

// Example with seps "[": for "  web [1]" the word is "web". Blanks follow it, and the next
// character is "[", so the result points at "[" rather than at the blank.
const char* memgetmot(const char* line, mot_word& word, const char* seps) {
  word.clear();
  const char* p = line;
  while (is_blank(*p)) ++p;
  if (ends_line(*p)) return nullptr;
  auto is_sep = [seps](char c) {
    // A null `seps` means no separators at all. The terminator is excluded because strchr would
    // otherwise find it in every `seps` string.
    return seps != nullptr && c != '\0' && std::strchr(seps, c) != nullptr;
  };
  const char* start = p;
  while (!ends_line(*p) && !is_blank(*p) && !is_sep(*p)) ++p;
  // The word is at most a line long, which fits the buffer.
  (void)word.assign(
      std::string_view(start, static_cast<std::size_t>(p - start)));
  // Looks past trailing blanks only to report which separator follows. If a non-separator follows,
  // the result stays at the first blank.
  if (is_blank(*p) && seps != nullptr) {
    const char* q = p;
    while (is_blank(*q)) ++q;
    if (is_sep(*q)) return q;
  }
  return p;
}

const char* memnextmot(const char* stop) {
  // Staying on the terminator or "#" makes the next memgetmot call return null, which the parsers
  // treat as a missing word.
  return ends_line(*stop) ? stop : stop + 1;
}

bool kdq_inlist(const char* list, const char* name) {
  // "*" matches everything only as the whole list; inside "a|*" it is compared literally.
  if (std::strcmp(list, "*") == 0) return true;
  // A null name is compared as the empty string.
  const std::string_view n(name ? name : "");
  std::string_view rest(list);
  for (;;) {
    const std::size_t bar = rest.find('|');
    // Example: list "a|b" and name "b". The first piece "a" fails and the rest becomes "b". There
    // find returns npos, and substr(0, npos) is all of "b", which matches.
    if (rest.substr(0, bar) == n) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

// Line form: services "." word, ALLOW or DENY, hosts, an optional "[1]" or "[0]" reserved-port
// test, then users. The first line that matches in full decides the answer; a syntax error skips
// only that line.
int kdq_auth1(const char* service, const char* host, const char* ruser,
              int rresvport) {
  err_log(4, "kdq_auth1(host='%s',ruser='%s',service='%s',rresvport=%d)", host,
          ruser, service, rresvport);
  // A missing auth file denies, the same as a file with no matching line.
  cfg_lines lines(service, "auth");
  if (!lines.is_open()) {
    err_log(4, "kdq_auth1: Internal error: Access denied to service");
    return 0;
  }
  mot_word w;
  while (const char* line = lines.next()) {
    // Blank lines, comment lines and lines for other services are skipped silently.
    const char* stop = memgetmot(line, w, ".");
    if (stop == nullptr) continue;
    if (!kdq_inlist(w.c_str(), service)) continue;
    // The word after the dot must be present, but its value is not tested.
    stop = memgetmot(memnextmot(stop), w, nullptr);
    if (stop == nullptr) {
      lines.syntax("Missing services list");
      continue;
    }
    stop = memgetmot(memnextmot(stop), w, nullptr);
    if (stop == nullptr) {
      lines.syntax("Missing ALLOW/DENY");
      continue;
    }
    bool allow;
    if (w.view() == "ALLOW") {
      allow = true;
    } else if (w.view() == "DENY") {
      allow = false;
    } else {
      lines.syntax("Missing ALLOW/DENY, line skipped");
      continue;
    }
    stop = memgetmot(memnextmot(stop), w, "[");
    if (stop == nullptr) {
      lines.syntax("Missing host spec");
      continue;
    }
    // The host is checked before the port spec is parsed, so a malformed port test on a line for
    // another host draws no warning.
    if (!kdq_inlist(w.c_str(), host)) continue;
    if (*stop == '[') {
      stop = memgetmot(memnextmot(stop), w, "]");
      if (stop == nullptr) {
        lines.syntax("Bad resvport spec");
        continue;
      }
      const int fits = port_fits(w, rresvport);
      if (fits < 0) {
        lines.syntax("Reserved port must be '1' or '0'");
        continue;
      }
      if (fits == 0) continue;
    }
    stop = memgetmot(memnextmot(stop), w, nullptr);
    if (stop == nullptr) {
      lines.syntax("Missing user spec");
      continue;
    }
    if (!kdq_inlist(w.c_str(), ruser)) continue;
    if (allow) {
      err_log(4, "kdq_auth1: Access granted to service");
      // Granting is -1, not 1; callers test the result only against 0.
      return -1;
    }
    err_log(4, "kdq_auth1: Access denied to service");
    // A matching DENY ends the search, even if a later line would allow the same caller.
    return 0;
  }
  err_log(4, "kdq_auth1: Internal error: Access denied to service");
  return 0;
}

// Line form: optionally "[services]" or "[services,0|1]" first, then "hosts,ruser luser" with an
// optional ",group". An empty "[]" or "[,1]" service list applies to every service.
int kdq_proxy1(const char* host, int rresvd, const char* service,
               const char* ruser, ident_buf& luser, ident_buf& lgroup) {
  err_log(4, "kdq_proxy1(host='%s',ruser='%s',service='%s',rresvd=%d)", host,
          ruser, service, rresvd);
  // Falling back to the defaults returns RETNON, which doproxauth treats as a refusal even though
  // a user was filled in.
  auto defaults = [&]() {
    (void)luser.assign("nobody");
    (void)lgroup.assign("nogroup");
    err_log(4, "kdq_proxy1: using default value: user='%s', group='%s'",
            luser.c_str(), lgroup.c_str());
    return RETNON;
  };
  cfg_lines lines(service, "proxy");
  if (!lines.is_open()) return defaults();
  mot_word w;
  while (const char* line = lines.next()) {
    const char* stop = memgetmot(line, w, "],");
    // Blank lines and comment lines give no word and are skipped.
    if (stop == nullptr || w.empty()) continue;
    if (w.c_str()[0] == '[') {
      const char* services = w.c_str() + 1;
      if (*services != '\0' && !kdq_inlist(services, service)) continue;
      if (*stop == ',') {
        stop = memgetmot(memnextmot(stop), w, "]");
        // A missing port word is reported the same way as a value other than "1" or "0".
        const int fits = stop == nullptr ? -1 : port_fits(w, rresvd);
        if (fits < 0) {
          lines.syntax("Reserved port must be '1' or '0'");
          continue;
        }
        if (fits == 0) continue;
      }
      if (*stop != ']') {
        lines.syntax("Missing ']'");
        continue;
      }
      stop = memgetmot(memnextmot(stop), w, ",");
      if (stop == nullptr) {
        lines.syntax("Missing remote host spec");
        continue;
      }
    }
    if (*stop != ',') {
      lines.syntax("Missing remote host spec");
      continue;
    }
    if (!kdq_inlist(w.c_str(), host)) continue;
    stop = memgetmot(memnextmot(stop), w, nullptr);
    if (stop == nullptr) {
      lines.syntax("Missing remote user spec");
      continue;
    }
    if (!kdq_inlist(w.c_str(), ruser)) continue;
    stop = memgetmot(memnextmot(stop), w, ",");
    if (stop == nullptr) {
      lines.syntax("Missing local user spec");
      continue;
    }
    // "*" maps the remote user to a local user of the same name. A failed assign is reported like
    // a missing local user.
    if (!(w.view() == "*" ? luser.assign(ruser) : luser.assign(w.view()))) {
      lines.syntax("Missing local user spec");
      continue;
    }
    // Cleared because the caller's buffer may hold an earlier value. An empty group makes
    // doproxauth keep the user's primary group.
    lgroup.clear();
    if (*stop == ',' && memgetmot(memnextmot(stop), w, nullptr) != nullptr)
      (void)lgroup.assign(w.view());
    err_log(4, "kdq_proxy1: user='%s', group='%s'", luser.c_str(),
            lgroup.c_str());
    return RETOUI;
  }
  return defaults();
}

// The ids stay at -1 on every failure. *status moves from rerr_authorization to 8 once the auth
// file allows the caller.
int doproxauth(int* status, const char* service, const char* host,
               const char* ruser, int rresvport, uid_t* uid, gid_t* gid) {
  *uid = static_cast<uid_t>(-1);
  *gid = static_cast<gid_t>(-1);
  *status = rerr_authorization;
  auto refuse = [&]() {
    err_log(1, "doproxauth: Access denied to user '%s' calling from host '%s'",
            ruser, host);
    return RETNON;
  };
  // The auth file is consulted first; only a caller it allows reaches the proxy lookup.
  if (kdq_auth1(service, host, ruser, rresvport) == 0) return refuse();
  *status = 8;
  ident_buf luser;
  ident_buf lgroup;
  if (kdq_proxy1(host, rresvport, service, ruser, luser, lgroup) != RETOUI)
    return refuse();
  // A mapping without a local user names no identity to take.
  if (luser.empty()) return refuse();
  // getpwnam returns static storage, so the ids are copied out before getgrnam runs.
  const passwd* pw = ::getpwnam(luser.c_str());
  if (pw == nullptr) {
    err_log(1, "doproxauth: Error: user '%s' unknown", luser.c_str());
    return refuse();
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  // A named group replaces the user's primary group; the user id is kept.
  if (!lgroup.empty()) {
    const group* gr = ::getgrnam(lgroup.c_str());
    // Both ids are reset so that a failure never returns a user id without its group.
    if (gr == nullptr) {
      err_log(1, "doproxauth: Error: group '%s' unknown", lgroup.c_str());
      *uid = static_cast<uid_t>(-1);
      *gid = static_cast<gid_t>(-1);
      return refuse();
    }
    *gid = gr->gr_gid;
  }
  err_log(4, "doproxauth: OK ('%s','%s')->user '%s', group '%d'", ruser, host,
          luser.c_str(), static_cast<int>(*gid));
  return RETOUI;
}

int impersonnate(int* status, const char* service, const char* host,
                 const char* ruser, int rresvport) {
  uid_t uid;
  gid_t gid;
  // On failure *status keeps the value doproxauth left.
  if (doproxauth(status, service, host, ruser, rresvport, &uid, &gid) !=
      RETOUI) {
    err_log(1, "impersonnate error");
    return RETNON;
  }
  *status = rerr_access;
  // The supplementary groups of the starting identity (root's among them)
  // must not survive the switch: only the mapped group stays.
  const bool ok = (::geteuid() != 0 || ::setgroups(1, &gid) == 0) &&
                  ::setgid(gid) == 0 && ::setuid(uid) == 0;
  // setgroups and setgid have to come before setuid, because after leaving root the process can no
  // longer change its groups. setgroups is tried only as root, which needs the privilege. The &&
  // chain stops at the first failed call, and the steps already done stay in effect.
  if (!ok) {
    err_log(1, "impersonnate error");
    return RETNON;
  }
  err_log(4, "impersonnate OK");
  // A non-zero value records that the process runs as the mapped user.
  g_auth.is_impersonnate = uid;
  *status = NR_OK;
  return RETOUI;
}

namespace {

// Written only by the signal handler, hence volatile sig_atomic_t.
volatile std::sig_atomic_t auth_expired = 0;
// Set on the first call even when the limit is off, so later calls never install it.
bool auth_armed = false;
// True only while an alarm is set and the handler installed.
bool auth_pending = false;

// Only stores flags, which is all a signal handler may safely do here.
void on_auth_timeout(int) {
  auth_expired = 1;
  g_xfer.exitsig = SIGALRM;
}

}  // namespace

int auth_time_limit() {
  const char* v = kdqpref("KDQ_AUTH_TIMEOUT");
  // An unset or empty preference gives the default. Any other text goes through kdq_atoi, and a
  // result of 0 or less turns the limit off.
  if (v == nullptr || *v == '\0') return AUTH_TIMEOUT_DEFAULT;
  return kdq_atoi(v);
}

void arm_auth_limit() {
  if (auth_armed) return;
  auth_armed = true;
  const int secs = auth_time_limit();
  // With the limit off, no handler or alarm is set and auth_pending stays false.
  if (secs <= 0) return;
  struct sigaction sa = {};
  sa.sa_handler = &on_auth_timeout;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns
  (void)::sigaction(SIGALRM, &sa, nullptr);
  (void)::alarm(static_cast<unsigned>(secs));
  auth_pending = true;
  KDLOG(60, 200, "Unauthenticated conversation limited to %d seconds", secs);
}

void end_auth_limit() {
  // Does nothing when no limit was armed. auth_expired is not reset, so an expiry that already
  // happened stays visible.
  if (!auth_pending) return;
  auth_pending = false;
  (void)::alarm(0);
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGALRM, &sa, nullptr);
}

bool auth_limit_expired() { return auth_expired != 0; }

}  // namespace qvs

/*
 * Holds the redirection rules that SETTRCOD loads and rewrites restore names with them.
 * rssetredirect replaces any earlier list with one read from the master after acknowledging the
 * request. doredirect walks that list in order and rewrites a name by the first rule whose source
 * host and directory match, building the result in the shared g_redir.result. freeredirect drops
 * the list, and rule_base measures how much of a result the rule itself fixed.
 */
#include "restore/redirect.h"

#include <cstring>
#include <string_view>

#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/plist.h"
#include "comm/transfer.h"
#include "lib/log.h"
#include "lib/xlist.h"

namespace qvs {

constexpr int log_module = 2501;

constinit redir_state g_redir;

namespace {

// The first value of property `name` of a rule element, or null when the element lacks it.
const char* elem_value(xelem* e, const char* name) {
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// The length of the destination that a rule's destination path `dpath`
// fixes in `result`: the directory it names, without trailing slashes; its
// parent when the rest of the name is glued to its last component
// ("/new" + "x"); "/" when it names none.
std::size_t rule_base(std::string_view dpath, std::string_view result) {
  while (dpath.size() > 1 && dpath.ends_with('/')) dpath.remove_suffix(1);
  std::size_t n = dpath.size();
  // Trailing slashes are gone by here, so "/new/" gives 4 just as "/new" does.
  if (n == 0 || dpath == "/") return 1;
  // The rest was glued to the last component when the result goes on past the rule's path without
  // a slash there: for dpath "/a/new" and result "/a/newx/f", result[6] is 'x', so the base falls
  // back to "/a", length 2; with "/new" the slash is at 0 and the base is "/", length 1.
  if (result.size() > n && result[n] != '/') {
    const std::size_t s = dpath.rfind('/');
    n = (s == std::string_view::npos || s == 0) ? 1 : s;
  }
  return n;
}

}  // namespace

void freeredirect() {
  if (g_redir.redirlist != nullptr) {
    (void)freelist(g_redir.redirlist);
    g_redir.redirlist = nullptr;
  }
}

int rssetredirect(pconn* conn) {
  KDLOG(60, 1, "Entering");
  // Any list left from an earlier SETTRCOD is dropped before the new one is read, so only the last
  // list loaded holds.
  freeredirect();
  g_redir.redirlist = newlist();
  bool ok = g_redir.redirlist != nullptr;
  if (ok &&
      rwrargs(conn, NR_OK, 0,
              "Server starting up procedure for reading redirection lists") !=
          RETOUI) {
    KDLOG(10, 2, "error sending ackn of redirec chains to host `%s'",
          peer_host(conn));
    ok = false;
  } else if (ok) {
    int code = 0, param = 0, err = 0;
    if (rreadlist(conn, &code, &param, g_redir.redirlist, &err) != RETOUI) {
      KDLOG(60, 3, "error rcv list of redirect chains from host `%s' : %s",
            peer_host(conn), rerrmsg(err));
      ok = false;
    }
  }
  if (!ok) {
    KDLOG(10, 4,
          "Communication trouble with host `%s' during reading of redirection "
          "chains",
          peer_host(conn));
    KDLOG(10, 5, "Bad end");
    // A half-read list is freed, so doredirect then sees no rules rather than part of them.
    freeredirect();
    return RETNON;
  }
  KDLOG(60, 6, "Normal end");
  return RETOUI;
}

const char* doredirect(const char* name, const char* srchost, bool* toolong,
                       std::size_t* baselen) {
  // Cleared first, so that a null return without the flag means that no rule applied.
  if (toolong != nullptr) *toolong = false;
  // With no source host, only rules whose source begins with ':' can match.
  if (srchost == nullptr) srchost = "";
  KDLOG(50, 10, "Testing redirections for file `%s', source host = `%s'", name,
        srchost);
  const std::string_view fname(name);
  const std::string_view host(srchost);
  for (xelem* e = g_redir.redirlist != nullptr ? g_redir.redirlist->elems
                                               : nullptr;
       e != nullptr; e = e->next) {
    const char* src = elem_value(e, "s_trcsrc");
    const char* dst = elem_value(e, "s_trcdest");
    if (src == nullptr || dst == nullptr) continue;
    KDLOG(60, 11, "Testing source chain `%s', destination chain `%s'", src,
          dst);
    const std::string_view s(src);
    KDLOG(60, 12, "Testing source chain `%s' against source host `%s'", src,
          srchost);
    // The source must be exactly the host, a colon, then the path: for host "h", "h:/data" matches
    // but "hx:/data" does not.
    if (!s.starts_with(host) || s.size() <= host.size() ||
        s[host.size()] != ':')
      continue;
    const std::string_view srcpath = s.substr(host.size() + 1);
    KDLOG(60, 13, "Testing source chain `%s' to see if source is root", src);
    // True for "" and "/": the rule then covers the whole host, and a slash is put between its
    // destination and the name.
    const bool root = srcpath <= std::string_view("/");
    KDLOG(60, 14, "source is %sroot", root ? "" : "not ");
    KDLOG(60, 15, "Testing source chain `%s' against file name %s", src, name);
    if (!fname.starts_with(srcpath)) continue;
    const std::string_view rest = fname.substr(srcpath.size());
    KDLOG(60, 16, "File name left : %.*s", static_cast<int>(rest.size()),
          rest.data());
    // The match must end at a component boundary: source "h:/data" takes "/data" and "/data/f" but
    // not "/database"; a source ending in '/' takes whatever follows it.
    if (!rest.empty() && rest[0] != '/' && !srcpath.ends_with('/')) continue;
    KDLOG(60, 17,
          "Testing destination `%s' to get remainder of file after hostname",
          dst);
    // The destination's host part is ignored; only the path after its first colon is used.
    const char* colon = std::strchr(dst, ':');
    if (colon == nullptr) continue;
    const std::string_view dpath(colon + 1);
    KDLOG(60, 18, "Remainder of file after hostname is `%s'", colon + 1);
    path_buf& r = g_redir.result;
    bool fits = r.assign(dpath);
    KDLOG(60, 19, "Initial result is `%s'", r.c_str());
    // Example: source "h:/", destination "x:/new", name "/etc/a": the rest "etc/a" becomes
    // "/new/etc/a". With source "h:/data/" and name "/data/f", the rest "f" is glued on, giving
    // "/newf".
    if (fits && root && !r.view().ends_with('/')) fits = r.append('/');
    if (fits) fits = r.append(rest);
    if (!fits) {
      // A cut name would put the file somewhere else than asked.
      KDLOG(10, 20, "Redirected name of `%s' too long", name);
      if (toolong != nullptr) *toolong = true;
      // A rule that would overflow ends the search; later rules are not tried.
      return nullptr;
    }
    KDLOG(60, 21, "Redirection applied to `%s' : transformed to `%s'", name,
          r.c_str());
    if (baselen != nullptr) *baselen = rule_base(dpath, r.view());
    // Points into g_redir.result, which the next call overwrites.
    return r.c_str();
  }
  KDLOG(60, 22, "No redirection applied to `%s'", name);
  return nullptr;
}

}  // namespace qvs

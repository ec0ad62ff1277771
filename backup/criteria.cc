// Backup criteria: the request's properties, the filter language and the
// checks on the walker's current file.

#include "backup/criteria.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <charconv>
#include <cstring>

#include "backup/fsclass.h"
#include "backup/listing.h"
#include "backup/report.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 2601;

constinit crit_state g_crit;

namespace {

// Filter messages go to the error log under this class.
constexpr int FLT_ERRCLASS = 3;

struct fnd_op {
  const char* keyword;  // without its leading '-'
  int code;
  std::size_t len;
};
constexpr fnd_op ops[] = {
    {"name", FND_NAME, 4},   {"perm", FND_PERM, 4},   {"type", FND_TYPE, 4},
    {"links", FND_LINKS, 5}, {"user", FND_USER, 4},   {"group", FND_GROUP, 5},
    {"size", FND_SIZE, 4},   {"inum", FND_INUM, 4},   {"atime", FND_ATIME, 5},
    {"mtime", FND_MTIME, 5}, {"newer", FND_NEWER, 5}, {"a", FND_AND, 1},
    {"o", FND_OR, 1},
};

bool tokend(char c) { return c == '\0' || c == ' ' || c == '\t'; }

std::size_t toklen(const char* t) {
  std::size_t n = 0;
  while (!tokend(t[n])) n++;
  return n;
}

char* dupstr(const char* s) {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(xmalloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

void freestr(char*& p) {
  if (p != nullptr) (void)xmfree(p);
  p = nullptr;
}

void freexreg(xregexp*& r) {
  xregfree(r);
  r = nullptr;
}

// One filter compilation.
struct fparser {
  const char* text = nullptr;  // the filter as given, for messages
  const char* tok[FLT_MAXTOKENS + 1] = {};
  int ntok = 0;
  int pos = 0;
  std::time_t now = 0;

  const char* cur() const { return pos < ntok ? tok[pos] : nullptr; }
  int classify(const char* t) const;
  int peek() const { return classify(cur()); }

  sfndnode* mknode(int type) {
    auto* n = static_cast<sfndnode*>(xmalloc(sizeof(sfndnode)));
    if (n != nullptr) *n = sfndnode{};
    if (n != nullptr) n->type = type;
    return n;
  }
  sfndnode* join(int type, sfndnode* l, sfndnode* r) {
    sfndnode* n = mknode(type);
    if (n == nullptr) {
      freefndnode(l);
      freefndnode(r);
      return nullptr;
    }
    n->left = l;
    n->right = r;
    return n;
  }
  bool number(const char* t, int base, std::int64_t* val, int* sign);

  sfndnode* expr();
  sfndnode* andterm();
  sfndnode* unary();
  sfndnode* primary();
};

int fparser::classify(const char* t) const {
  if (t == nullptr) return FND_END;
  if (t[0] == '-') {
    for (const fnd_op& o : ops)
      if (std::strncmp(t + 1, o.keyword, o.len) == 0 && tokend(t[1 + o.len]))
        return o.code;
    return FND_UNKNOWN;
  }
  if (toklen(t) != 1) return FND_UNKNOWN;
  switch (t[0]) {
    case '(':
      return FND_LPAREN;
    case ')':
      return FND_RPAREN;
    case '!':
      return FND_NOT;
    default:
      return FND_UNKNOWN;
  }
}

// An optional sign, then at least one digit of base, then the token's end.
bool fparser::number(const char* t, int base, std::int64_t* val, int* sign) {
  *sign = 0;
  if (*t == '+') {
    *sign = 1;
    t++;
  } else if (*t == '-') {
    *sign = -1;
    t++;
  }
  std::size_t n = toklen(t);
  std::int64_t v = 0;
  auto r = std::from_chars(t, t + n, v, base);
  if (n == 0 || r.ec != std::errc{} || r.ptr != t + n || v < 0) {
    err_log(FLT_ERRCLASS, "syntax error in filter %s: illegal numeric value",
            text);
    return false;
  }
  *val = v;
  return true;
}

sfndnode* fparser::expr() {
  sfndnode* l = andterm();
  if (l == nullptr) return nullptr;
  if (peek() != FND_OR) return l;
  pos++;
  sfndnode* r = expr();
  if (r == nullptr) {
    freefndnode(l);
    return nullptr;
  }
  return join(FND_OR, l, r);
}

sfndnode* fparser::andterm() {
  sfndnode* l = unary();
  if (l == nullptr) return nullptr;
  int t = peek();
  if (t == FND_END || t == FND_RPAREN || t == FND_OR) return l;
  if (t == FND_AND) pos++;
  sfndnode* r = andterm();
  if (r == nullptr) {
    freefndnode(l);
    return nullptr;
  }
  return join(FND_AND, l, r);
}

sfndnode* fparser::unary() {
  int t = peek();
  if (t == FND_LPAREN) {
    pos++;
    sfndnode* e = expr();
    if (e == nullptr) return nullptr;
    if (peek() != FND_RPAREN) {
      err_log(FLT_ERRCLASS, "syntax error in filter %s, ) expected", text);
      freefndnode(e);
      return nullptr;
    }
    pos++;
    return e;
  }
  if (t == FND_NOT) {
    pos++;
    sfndnode* u = unary();
    if (u == nullptr) return nullptr;
    return join(FND_NOT, u, nullptr);
  }
  return primary();
}

sfndnode* fparser::primary() {
  int code = peek();
  if (code < FND_NAME || code > FND_NEWER) {
    err_log(FLT_ERRCLASS, "error in filter %s :syntax error, type '%d' unknown",
            text, code);
    return nullptr;
  }
  pos++;
  const char* arg = cur();
  if (arg == nullptr) {
    err_log(FLT_ERRCLASS, "syntax error in filter %s, argument expected", text);
    return nullptr;
  }
  pos++;
  std::int64_t v = 0;
  int sign = 0;
  switch (code) {
    case FND_NAME:
      break;
    case FND_PERM:
      if (!number(arg, 8, &v, &sign)) return nullptr;
      break;
    case FND_TYPE:
      switch (arg[0]) {
        case 'b':
          v = S_IFBLK;
          break;
        case 'c':
          v = S_IFCHR;
          break;
        case 'd':
          v = S_IFDIR;
          break;
        case 'f':
          v = S_IFREG;
          break;
        default:
          err_log(FLT_ERRCLASS, "error in filter %s : -type needs b, c, d or f",
                  text);
          return nullptr;
      }
      break;
    case FND_USER:
    case FND_GROUP:
      if (arg[0] >= '0' && arg[0] <= '9') {
        if (!number(arg, 10, &v, &sign)) return nullptr;
        sign = 0;
      } else {
        bounded_str<255> nm;
        const struct passwd* pw = nullptr;
        const struct group* gr = nullptr;
        if (nm.assign(std::string_view(arg, toklen(arg)))) {
          if (code == FND_USER)
            pw = ::getpwnam(nm.c_str());
          else
            gr = ::getgrnam(nm.c_str());
        }
        if (pw == nullptr && gr == nullptr) {
          err_log(FLT_ERRCLASS, "User %.*s not found",
                  static_cast<int>(toklen(arg)), arg);
          return nullptr;
        }
        v = pw != nullptr ? pw->pw_uid : gr->gr_gid;
      }
      break;
    case FND_LINKS:
    case FND_SIZE:
    case FND_INUM:
      if (!number(arg, 10, &v, &sign)) return nullptr;
      break;
    case FND_ATIME:
    case FND_MTIME: {
      std::int64_t days = 0;
      if (!number(arg, 10, &days, &sign)) return nullptr;
      if (days > 1'000'000'000) {  // beyond any file time
        err_log(FLT_ERRCLASS,
                "syntax error in filter %s: illegal numeric value", text);
        return nullptr;
      }
      v = static_cast<std::int64_t>(now) - days * 86400;
      sign = -sign;
      break;
    }
    case FND_NEWER: {
      path_buf ref;
      struct stat st;
      if (!ref.assign(std::string_view(arg, toklen(arg))) ||
          ::stat(ref.c_str(), &st) != 0) {
        err_log(FLT_ERRCLASS, "-newer: can't get status of %.*s",
                static_cast<int>(toklen(arg)), arg);
        return nullptr;
      }
      v = st.st_mtime;
      break;
    }
    default:
      break;
  }
  sfndnode* n = mknode(code);
  if (n == nullptr) return nullptr;
  n->value = v;
  n->n_sign = sign;
  if (code == FND_NAME) n->pattern = arg;
  return n;
}

bool compare_u(std::uint64_t a, const sfndnode* n, const char* text) {
  const auto v = static_cast<std::uint64_t>(n->value);
  switch (n->n_sign) {
    case 0:
      return a == v;
    case 1:
      return a > v;
    case -1:
      return a < v;
    default:
      KDLOG(10, 1, "Illegal sfndnode in compiled filter %s", text);
      KDLOG(10, 2, "internal: bad n_sign");
      return false;
  }
}

// Times are signed: a time condition far in the past stays below every file.
bool compare_t(std::int64_t a, const sfndnode* n, const char* text) {
  switch (n->n_sign) {
    case 0:
      return a == n->value;
    case 1:
      return a > n->value;
    case -1:
      return a < n->value;
    default:
      KDLOG(10, 1, "Illegal sfndnode in compiled filter %s", text);
      KDLOG(10, 2, "internal: bad n_sign");
      return false;
  }
}

bool eval(const sfndnode* n, const struct stat& st, const char* path,
          const char* text) {
  if (n == nullptr) return false;
  switch (n->type) {
    case FND_NAME:
      return smatch(path, n->pattern) == RETOUI;
    case FND_PERM:
      if (n->n_sign == -1) return st.st_mode == n->value;
      return (st.st_mode & 0777) == n->value;
    case FND_TYPE:
      return (st.st_mode & S_IFMT) == n->value;
    case FND_USER:
      return st.st_uid == n->value;
    case FND_GROUP:
      return st.st_gid == n->value;
    case FND_LINKS:
      return compare_u(st.st_nlink, n, text);
    case FND_SIZE: {
      std::uint64_t kb =
          st.st_size <= 0
              ? 0
              : (static_cast<std::uint64_t>(st.st_size) - 1) / 1024 + 1;
      return compare_u(kb, n, text);
    }
    case FND_INUM:
      return compare_u(st.st_ino, n, text);
    case FND_ATIME:
      return compare_t(st.st_atime, n, text);
    case FND_MTIME:
      return compare_t(st.st_mtime, n, text);
    case FND_NEWER:
      return st.st_mtime > n->value;
    case FND_AND:
      return eval(n->left, st, path, text) && eval(n->right, st, path, text);
    case FND_OR:
      return eval(n->left, st, path, text) || eval(n->right, st, path, text);
    case FND_NOT:
      return !eval(n->left, st, path, text);
    default:
      KDLOG(10, 1, "Illegal sfndnode in compiled filter %s", text);
      return false;
  }
}

// One member of a smatch class: a character, '\' and the character after it.
const char* class_char(const char* p, char* c) {
  if (*p == '\\' && !tokend(p[1])) p++;
  *c = *p;
  return p + 1;
}

// The component of a bracket class starting after '['.  Sets *hit; returns
// the position after ']' or null when the class is not closed.
const char* match_class(const char* p, char sc, bool* hit) {
  *hit = false;
  while (!tokend(*p) && *p != ']') {
    char lo;
    p = class_char(p, &lo);
    if (*p == '-' && p[1] != ']' && !tokend(p[1])) {
      char hi;
      p = class_char(p + 1, &hi);
      if (!*hit &&
          static_cast<signed char>(lo) <= static_cast<signed char>(sc) &&
          static_cast<signed char>(sc) <= static_cast<signed char>(hi))
        *hit = true;
    } else if (!*hit && lo == sc) {
      *hit = true;
    }
  }
  if (*p != ']') return nullptr;
  return p + 1;
}

// A refusal: the code for the walker and the log line every refusal leaves,
// under the name of the check that refused.
int refuse(int code, const char* check) {
  g_bkp.bkperrcode = static_cast<std::uint16_t>(code);
  if (kd_log_gate(20)) {
    kd_log_attrs(check, log_module, 20, 3);
    kd_log("Bad end: filters does not match for file `%s'",
           g_bkp.bkpfullcmpname.c_str());
  }
  return RETNON;
}

bool list_excluded() {
  if (g_crit.list_excluded < 0) {
    const char* v = getpref("LIST_EXCLUDED");
    g_crit.list_excluded =
        v != nullptr && (std::strcmp(v, "YES") == 0 || std::strcmp(v, "1") == 0)
            ? 1
            : 0;
  }
  return g_crit.list_excluded == 1;
}

// The value of property `name` of e, or null.
const char* prop(xelem* e, const char* name) {
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// "%ld" of a time property; unchanged when it does not parse.
void readtime(xelem* e, const char* name, unsigned flag, std::int64_t* out) {
  const char* v = prop(e, name);
  if (v == nullptr) return;
  g_crit.timeflags |= flag;
  while (*v == ' ' || *v == '\t') v++;
  std::int64_t t = 0;
  auto r = std::from_chars(v, v + std::strlen(v), t);
  if (r.ec == std::errc{}) *out = t;
}

const char* component_name() {
  return !g_bkp.bkpfullcmpname.empty() ? g_bkp.bkpfullcmpname.c_str()
                                       : g_bkp.bkpdirname.c_str();
}

void regerror_log(const char* text) {
  KDLOG(20, 4, "Regular expression error: %s", text);
}

// Compiles s_rexi or s_rexe into *out, keeping a copy of its text.
void readrexp(xelem* e, const char* name, xregexp** out, char** text) {
  const char* v = prop(e, name);
  if (v == nullptr) return;
  void (*saved)(const char*) = g_xreg.pxregexerror;
  g_xreg.pxregexerror = &regerror_log;
  *out = xregcmp(v);
  g_xreg.pxregexerror = saved;
  if (*out == nullptr) {
    KDLOG(20, 5, "Bad regular expression `%s' in listing of component `%s'", v,
          component_name());
    return;
  }
  *text = dupstr(v);
}

}  // namespace

void inibkpcrits(bool all) {
  g_crit.bkpcritsmatch = 0;
  g_crit.bkpunchanged = false;
  if (!all) return;
  g_crit.timeflags = 0;
  freefndnode(g_crit.filter);
  g_crit.filter = nullptr;
  freexreg(g_crit.rexi);
  freexreg(g_crit.rexe);
  freestr(g_crit.fltrtext);
  freestr(g_crit.rexitext);
  freestr(g_crit.rexetext);
  // A restriction of one request must not leak into the next one.
  g_crit.xdev = false;
  g_crit.xdevnum = 0;
  g_crit.allowedfs = 0;
  g_crit.sndunchanged = false;
}

int setbkupcrits(xelem* e, bool sndunchanged) {
  g_crit.sndunchanged = sndunchanged;
  if (e != nullptr) {
    if (const char* v = prop(e, "s_allowedfs"); v != nullptr) {
      KDLOG(50, 10, "Receive ALLOWEDFSPROP with value: %s", v);
      if (std::strcmp(v, "ALL_EXCEPT_NFS") == 0)
        g_crit.allowedfs = FS_NORMAL | FS_OTHER;
      else if (std::strcmp(v, "NORMAL_FS") == 0)
        g_crit.allowedfs = FS_NORMAL;
      else if (std::strcmp(v, "ALL_FS") == 0)
        g_crit.allowedfs = FS_NORMAL | FS_NFS | FS_OTHER;
      else
        g_crit.allowedfs = 0;
    }
    if (const char* v = prop(e, "s_xdev");
        v != nullptr && std::strcmp(v, "INIT") != 0) {
      // Leading number as atoi reads it, but wide enough for Linux devices.
      const char* p = v;
      while (*p == ' ' || *p == '\t') p++;
      std::int64_t dev = 0;
      if (std::from_chars(p, p + std::strlen(p), dev).ec != std::errc{})
        dev = 0;
      g_crit.xdev = true;
      g_crit.xdevnum = dev;
      KDLOG(40, 11, "Request to restrict listing to files on device `%lld'",
            static_cast<long long>(dev));
    }
    readtime(e, "n_mteq", MT_EQ, &g_crit.mtimeq);
    readtime(e, "n_mtgt", MT_GT, &g_crit.mtimegt);
    readtime(e, "n_mtlt", MT_LT, &g_crit.mtimelt);

    freefndnode(g_crit.filter);
    g_crit.filter = nullptr;
    freestr(g_crit.fltrtext);
    if (const char* v = prop(e, "s_fltr"); v != nullptr) {
      g_crit.filter = filter_cmp(v);
      if (g_crit.filter == nullptr)
        KDLOG(20, 12, "Bad filter `%s' in listing of component `%s'", v,
              component_name());
      else
        g_crit.fltrtext = dupstr(v);
    }
    freexreg(g_crit.rexi);
    freestr(g_crit.rexitext);
    readrexp(e, "s_rexi", &g_crit.rexi, &g_crit.rexitext);
    freexreg(g_crit.rexe);
    freestr(g_crit.rexetext);
    readrexp(e, "s_rexe", &g_crit.rexe, &g_crit.rexetext);
  }

  switch (g_bkp.regular_file) {
    case 1:
    case 3:
      g_bkp.pfnbk_check_crits = &std_match_crits;
      break;
    case 4:
      g_bkp.pfnbk_check_crits = &obj_match_crits;
      break;
    case 6:
      g_bkp.pfnbk_check_crits = &notes_match_crits;
      break;
    default:
      KDLOG(50, 13, "Unknown type: %d", g_bkp.regular_file);
      break;
  }
  return RETOUI;
}

void endbkpcrits() {
  freefndnode(g_crit.filter);
  g_crit.filter = nullptr;
}

sfndnode* filter_cmp(const char* text) {
  if (text == nullptr) return nullptr;
  char* copy = dupstr(text);
  if (copy == nullptr) return nullptr;
  fparser ps;
  ps.text = text;
  ps.now = std::time(nullptr);
  for (const char* p = copy;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    if (ps.ntok == FLT_MAXTOKENS) {
      err_log(FLT_ERRCLASS, "syntax error in filter %s, more than %d tokens",
              text, FLT_MAXTOKENS);
      (void)xmfree(copy);
      return nullptr;
    }
    ps.tok[ps.ntok++] = p;
    p += toklen(p);
  }
  if (ps.ntok == 0) {
    (void)xmfree(copy);
    return nullptr;
  }
  sfndnode* root = ps.expr();
  if (root != nullptr && ps.peek() != FND_END) {
    freefndnode(root);
    root = nullptr;
  }
  if (root == nullptr) {
    (void)xmfree(copy);
    return nullptr;
  }
  root->text = copy;
  return root;
}

void freefndnode(sfndnode* n) {
  if (n == nullptr) return;
  if (n->type == FND_AND || n->type == FND_OR || n->type == FND_NOT) {
    freefndnode(n->left);
    freefndnode(n->right);
  }
  if (n->text != nullptr) (void)xmfree(n->text);
  (void)xmfree(n);
}

int file_match(const char* path, const sfndnode* root) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) {
    err_log(FLT_ERRCLASS, "can't get status of %s",
            path != nullptr ? path : "(null)");
    return RETNON;
  }
  const char* text = root != nullptr && root->text != nullptr ? root->text : "";
  return eval(root, st, path, text) ? RETOUI : RETNON;
}

// '*' remembers where it stood; a later mismatch lets it take one more
// character.  One remembered star is enough for shell patterns, so the work
// stays linear in practice and never recurses.
int smatch(const char* path, const char* pattern) {
  if (path == nullptr || pattern == nullptr) return RETNON;
  const char* s = path;
  if (const char* slash = std::strrchr(path, '/'); slash != nullptr)
    s = slash[1] == '\0' ? "/" : slash + 1;
  const char* p = pattern;
  const char* star_p = nullptr;
  const char* star_s = nullptr;
  for (;;) {
    if (tokend(*p)) {
      if (*s == '\0') return RETOUI;
    } else if (*p == '*') {
      star_p = ++p;
      star_s = s;
      continue;
    } else if (*s != '\0') {
      bool hit = false;
      const char* after = nullptr;
      if (*p == '?') {
        hit = true;
        after = p + 1;
      } else if (*p == '[') {
        after = match_class(p + 1, *s, &hit);
        if (after == nullptr) return RETNON;  // class never closed
      } else {
        char c;
        after = class_char(p, &c);
        hit = c == *s;
      }
      if (hit) {
        p = after;
        s++;
        continue;
      }
    }
    if (star_p == nullptr || *star_s == '\0') return RETNON;
    s = ++star_s;
    p = star_p;
  }
}

int std_match_crits() {
  if (g_crit.bkpcritsmatch != 0) return RETOUI;
  const struct stat& st = g_bkp.bkpstbuf;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  const unsigned ftype = st.st_mode & S_IFMT;

  if (ftype == S_IFDIR) {
    if (g_crit.allowedfs != 0) {
      int cls = is_fs(full, static_cast<std::uint64_t>(st.st_dev));
      if ((cls & g_crit.allowedfs) == 0) {
        KDLOG(20, 20, "%s : excluding directory `%s': not in requested FS %d",
              g_bkp.service, full, g_crit.allowedfs);
        (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, ftype,
                        "File system excluded", nullptr);
        return refuse(ZEB_FSEXCLUDED, __func__);
      }
    }
    if (g_crit.xdev && static_cast<std::int64_t>(st.st_dev) != g_crit.xdevnum) {
      KDLOG(40, 21, "excluding dir `%s' in FS: %lld not in Current FS:%lld ",
            full, static_cast<long long>(st.st_dev),
            static_cast<long long>(g_crit.xdevnum));
      (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, ftype,
                      "Not in current File System", nullptr);
      return refuse(ZEB_FSEXCLUDED, __func__);
    }
    if (g_crit.sndunchanged && (g_crit.timeflags & MT_GT) &&
        st.st_mtime <= g_crit.mtimegt)
      g_crit.bkpunchanged = true;
  } else {
    if ((g_crit.timeflags & MT_EQ) && st.st_mtime != g_crit.mtimeq) {
      KDLOG(20, 22, "Time not match for file: %s", full);
      return refuse(ZEB_TIMES, __func__);
    }
    if ((g_crit.timeflags & MT_GT) && st.st_mtime <= g_crit.mtimegt &&
        st.st_ctime <= g_crit.mtimegt) {
      if (!g_crit.sndunchanged) {
        KDLOG(20, 23, "Time not modify for file: %s", full);
        return refuse(ZEB_NOTMODIFIED, __func__);
      }
      g_crit.bkpunchanged = true;
    }
    if ((g_crit.timeflags & MT_LT) && st.st_mtime >= g_crit.mtimelt) {
      KDLOG(20, 22, "Time not match for file: %s", full);
      return refuse(ZEB_TIMES, __func__);
    }
    if (g_crit.rexi != nullptr) {
      if (xregxec(g_crit.rexi, full) == 1) {
        g_crit.bkpcritsmatch = ~0u;
        return RETOUI;
      }
      if (g_crit.rexe == nullptr) {
        KDLOG(40, 24, "No exclude regular expression specified, so aborting");
        return refuse(ZEB_NOINCLUDE, __func__);
      }
    }
    if (g_crit.rexe != nullptr && xregxec(g_crit.rexe, full) == 1) {
      KDLOG(30, 25, "File `%s' meets exclusion regexp `%s'", full,
            g_crit.rexetext != nullptr ? g_crit.rexetext : "");
      if (list_excluded())
        (void)addreport(RPT_NOT_TREATED, ZEB_EXCLUDED, full, ftype,
                        "Match exclusion filter", g_crit.rexetext);
      return refuse(ZEB_EXCLUDED, __func__);
    }
  }

  if (g_crit.filter != nullptr &&
      file_match(g_bkp.bkpfname.c_str(), g_crit.filter) != RETOUI) {
    KDLOG(40, 26, "Filter does not match for file `%s'", full);
    (void)addreport(RPT_NOT_TREATED, ZEB_NOFILTER, full, ftype,
                    "Doesn't match filter", g_crit.fltrtext);
    return refuse(ZEB_NOFILTER, __func__);
  }
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int obj_match_crits() {
  if (g_crit.bkpcritsmatch != 0) return RETOUI;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  bool included = false;
  if (g_crit.rexi != nullptr) {
    if (xregxec(g_crit.rexi, full) == 1) {
      included = true;
    } else if (g_crit.rexe == nullptr) {
      KDLOG(40, 24, "No exclude regular expression specified, so aborting");
      (void)addreport(RPT_NOT_TREATED, ZEB_NOINCLUDE, full, 1, nullptr,
                      g_crit.rexitext);
      return refuse(ZEB_NOINCLUDE, __func__);
    }
  }
  if (!included && g_crit.rexe != nullptr && xregxec(g_crit.rexe, full) == 1) {
    KDLOG(30, 25, "File `%s' meets exclusion regexp `%s'", full,
          g_crit.rexetext != nullptr ? g_crit.rexetext : "");
    (void)addreport(RPT_NOT_TREATED, ZEB_EXCLUDED, full, 1, nullptr,
                    g_crit.rexetext);
    return refuse(ZEB_EXCLUDED, __func__);
  }
  if (g_crit.allowedfs != 0) {
    int cls = is_fs(full, static_cast<std::uint64_t>(g_bkp.bkpstbuf.st_dev));
    if ((cls & g_crit.allowedfs) == 0) {
      KDLOG(40, 27, "Excluding dir `%s' because not in requested FS", full);
      (void)addreport(RPT_NOT_TREATED, ZEB_FSEXCLUDED, full, 1, nullptr,
                      nullptr);
      return refuse(ZEB_FSEXCLUDED, __func__);
    }
  }
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int notes_match_crits() {
  if (g_bkp.bkpfhandle == -1) g_crit.bkpunchanged = true;
  g_crit.bkpcritsmatch = ~0u;
  return RETOUI;
}

int isprocdir(const char* dirname) {
  if (dirname == nullptr || std::strcmp(dirname, "/proc") != 0) return RETNON;
  const char* v = getpref("SAVE_PROC_DIR");
  return v == nullptr || kdq_atoi(v) == 0 ? RETOUI : RETNON;
}

int instrings(const char* list, const char* name, bool case_sensitive) {
  if (list == nullptr || name == nullptr) return RETNON;
  const std::size_t nlen = std::strlen(name);
  for (const char* p = list;;) {
    const char* bar = std::strchr(p, '|');
    std::size_t len =
        bar != nullptr ? static_cast<std::size_t>(bar - p) : std::strlen(p);
    if (len == nlen && (case_sensitive ? std::strncmp(p, name, len) == 0
                                       : ::strncasecmp(p, name, len) == 0))
      return RETOUI;
    if (bar == nullptr) return RETNON;
    p = bar + 1;
  }
}

int bkp_noerror() {
  const bool cs = kdqpref("NOERROR_IGNORE_CASE") == nullptr;
  const char* full = g_bkp.bkpfullcmpname.c_str();
  const char* dirs = kdqpref("NOERROR_DIRS");
  const char* files = kdqpref("NOERROR_FILES");
  if ((dirs != nullptr &&
       instrings(dirs, g_bkp.bkpdirname.c_str(), cs) == RETOUI) ||
      (files != nullptr && instrings(files, full, cs) == RETOUI)) {
    KDLOG(60, 30, "Error on file `%s' must NOT be reported", full);
    return RETOUI;
  }
  KDLOG(10, 31, "Error on file `%s' must be reported", full);
  return RETNON;
}

const char* zeberrmsg(int code) {
  switch (code) {
    case ZEB_NOFILTER:
      return "Does not match filter";
    case ZEB_BADSPEC:
      return "Bad file specification";
    case ZEB_TIMES:
      return "Times do not match";
    case ZEB_NOTMODIFIED:
      return "File/directory not modified since specified date";
    case ZEB_NOINCLUDE:
      return "Does not match inclusion filter";
    case ZEB_EXCLUDED:
      return "Match exclusion filter";
    case ZEB_FSEXCLUDED:
      return "File system excluded";
    default:
      return nullptr;
  }
}

}  // namespace qvs

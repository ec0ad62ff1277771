// The filter language: tokens, the recursive-descent compiler, the
// evaluator and the shell patterns of -name.

#include "backup/filter.h"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

// Filter messages belong to the backup criteria's module.
constexpr int log_module = 2601;

namespace {

// Filter messages go to the error log under this class.
constexpr int FLT_ERRCLASS = 3;

// len is the keyword's length: classify compares exactly that many characters and then requires
// the token to end, so "-names" matches no entry.
struct fnd_op {
  const char* keyword;  // without its leading '-'
  int code;
  std::size_t len;
};
// The table's order does not matter, because each entry needs an exact match.
constexpr fnd_op ops[] = {
    {"name", FND_NAME, 4},   {"perm", FND_PERM, 4},   {"type", FND_TYPE, 4},
    {"links", FND_LINKS, 5}, {"user", FND_USER, 4},   {"group", FND_GROUP, 5},
    {"size", FND_SIZE, 4},   {"inum", FND_INUM, 4},   {"atime", FND_ATIME, 5},
    {"mtime", FND_MTIME, 5}, {"newer", FND_NEWER, 5}, {"a", FND_AND, 1},
    {"o", FND_OR, 1},
};

// Tokens point into the copy without terminators and end at the next blank or NUL, so every length
// is measured with toklen.
bool tokend(char c) { return c == '\0' || c == ' ' || c == '\t'; }

std::size_t toklen(const char* t) {
  std::size_t n = 0;
  while (!tokend(t[n])) n++;
  return n;
}

// One filter compilation.
struct fparser {
  const char* text = nullptr;  // the filter as given, for messages
  // Each pointer marks the start of a token in the copy that becomes the root's text.
  const char* tok[FLT_MAXTOKENS + 1] = {};
  int ntok = 0;
  int pos = 0;
  // Taken once per compilation, so every -atime and -mtime of one filter counts days from the same
  // moment.
  std::time_t now = 0;

  // Past the last token this gives null, which classify turns into FND_END.
  const char* cur() const { return pos < ntok ? tok[pos] : nullptr; }
  int classify(const char* t) const;
  int peek() const { return classify(cur()); }

  // Each node is value-initialised before its type is set; null on allocation failure.
  sfndnode* mknode(int type) {
    auto* n = static_cast<sfndnode*>(xmalloc(sizeof(sfndnode)));
    if (n != nullptr) *n = sfndnode{};
    if (n != nullptr) n->type = type;
    return n;
  }
  // join takes ownership of both children and frees them on failure, so callers never free them
  // after a null return.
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
  // Operators other than keywords are single-character tokens, so "((" or "!x" is unknown.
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
  // As in find: +n means greater than n, -n less than n, and a bare n equal to n.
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
  // The whole token must be digits of the base. A second sign, as in "--5", parses to a negative v
  // and is rejected, as is overflow.
  if (n == 0 || r.ec != std::errc{} || r.ptr != t + n || v < 0) {
    err_log(FLT_ERRCLASS, "syntax error in filter %s: illegal numeric value",
            text);
    return false;
  }
  *val = v;
  return true;
}

// Right-recursive: "a -o b -o c" becomes OR(a, OR(b, c)); -o binds loosest.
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
  // End, ')' and -o are left for the callers to consume.
  if (t == FND_END || t == FND_RPAREN || t == FND_OR) return l;
  // -a is optional: two terms in a row are joined by AND all the same.
  if (t == FND_AND) pos++;
  sfndnode* r = andterm();
  if (r == nullptr) {
    freefndnode(l);
    return nullptr;
  }
  return join(FND_AND, l, r);
}

// '!' binds tightest and applies only to the next parenthesised group or primary.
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
    // The NOT node keeps its operand in left; right stays null.
    return join(FND_NOT, u, nullptr);
  }
  return primary();
}

sfndnode* fparser::primary() {
  int code = peek();
  // Only codes from FND_NAME to FND_NEWER are primaries; a stray ')', -a, -o, an unknown word or
  // the end of the tokens is a syntax error here.
  if (code < FND_NAME || code > FND_NEWER) {
    err_log(FLT_ERRCLASS, "error in filter %s :syntax error, type '%d' unknown",
            text, code);
    return nullptr;
  }
  pos++;
  // The argument is whatever token follows, even one that looks like an operator: "-name -o" takes
  // "-o" as the pattern.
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
      // Only the first character is read, so "dir" counts as d.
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
        // When the name does not fit the buffer, neither lookup runs and the name is reported as
        // not found.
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
      // A day count becomes an absolute time, now minus n days. The sign flips because older means
      // smaller: "+3" tests time < now-259200, "-3" tests time > now-259200, and a bare "3" needs
      // that exact second.
      std::int64_t days = 0;
      if (!number(arg, 10, &days, &sign)) return nullptr;
      // The cap keeps days * 86400 far from int64 overflow.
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
      // The reference file is stat'ed at compile time; later changes to it do not affect this
      // compiled filter.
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
  // The pattern points into the token copy that becomes the root's text, so it lives as long as
  // the tree and still ends at the next blank.
  if (code == FND_NAME) n->pattern = arg;
  return n;
}

bool compare_u(std::uint64_t a, const sfndnode* n, const char* text) {
  // number() admits only non-negative values, so the cast keeps them unchanged.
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
  // A missing operand counts as no match.
  if (n == nullptr) return false;
  switch (n->type) {
    case FND_NAME:
      return smatch(path, n->pattern) == RETOUI;
    case FND_PERM:
      // "-perm -m" compares the whole mode word, type bits included; otherwise only the 0777 bits
      // are compared. -perm 644 matches mode 0100644, -perm -644 does not.
      if (n->n_sign == -1) return st.st_mode == n->value;
      return (st.st_mode & 0777) == n->value;
    case FND_TYPE:
      return (st.st_mode & S_IFMT) == n->value;
    case FND_USER:
      // User and group tests are always equality; the sign is not consulted.
      return st.st_uid == n->value;
    case FND_GROUP:
      return st.st_gid == n->value;
    case FND_LINKS:
      return compare_u(st.st_nlink, n, text);
    case FND_SIZE: {
      // Size in 1024-byte units rounded up: 0 bytes give 0, 1 to 1024 give 1, 1025 gives 2.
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
      // -newer is strict: an equal mtime does not match.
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
  // A backslash escapes the next character unless the token ends there; a trailing backslash is
  // taken literally.
  if (*p == '\\' && !tokend(p[1])) p++;
  *c = *p;
  return p + 1;
}

// The component of a bracket class starting after '['.  Sets *hit; returns
// the position after ']' or null when the class is not closed.
const char* match_class(const char* p, char sc, bool* hit) {
  *hit = false;
  // A ']' right after '[' ends the scan at once, so "[]" is an empty class that matches nothing.
  while (!tokend(*p) && *p != ']') {
    char lo;
    p = class_char(p, &lo);
    // A '-' just before ']' is a plain member: "[a-]" holds 'a' and '-'.
    if (*p == '-' && p[1] != ']' && !tokend(p[1])) {
      char hi;
      p = class_char(p + 1, &hi);
      // Range bounds compare as signed chars, so bytes above 127 sort below ASCII.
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

}  // namespace

sfndnode* filter_cmp(const char* text) {
  if (text == nullptr) return nullptr;
  // The copy holds the tokens; xmem_ptr frees it on every failure return, and it is released into
  // root->text on success.
  xmem_ptr<char> copy = xmstrdup(text);
  if (copy == nullptr) return nullptr;
  fparser ps;
  ps.text = text;
  ps.now = std::time(nullptr);
  for (const char* p = copy.get();;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    if (ps.ntok == FLT_MAXTOKENS) {
      err_log(FLT_ERRCLASS, "syntax error in filter %s, more than %d tokens",
              text, FLT_MAXTOKENS);
      return nullptr;
    }
    ps.tok[ps.ntok++] = p;
    p += toklen(p);
  }
  // A blank filter gives null without a message; setbkupcrits then logs it as bad.
  if (ps.ntok == 0) return nullptr;
  sfndnode* root = ps.expr();
  // Leftover tokens, such as an unmatched ')', fail the whole filter with no message from the
  // parser.
  if (root != nullptr && ps.peek() != FND_END) {
    freefndnode(root);
    root = nullptr;
  }
  if (root == nullptr) return nullptr;
  root->text = copy.release();
  return root;
}

void freefndnode(sfndnode* n) {
  if (n == nullptr) return;
  // Only operator nodes own children; leaves never use left or right.
  if (n->type == FND_AND || n->type == FND_OR || n->type == FND_NOT) {
    freefndnode(n->left);
    freefndnode(n->right);
  }
  // Only the root carries text, the token copy that every pattern points into.
  if (n->text != nullptr) (void)xmfree(n->text);
  (void)xmfree(n);
}

int file_match(const char* path, const sfndnode* root) {
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target.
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
  // Only the last path component is matched; a path ending in '/' is matched as "/".
  if (const char* slash = std::strrchr(path, '/'); slash != nullptr)
    s = slash[1] == '\0' ? "/" : slash + 1;
  const char* p = pattern;
  const char* star_p = nullptr;
  const char* star_s = nullptr;
  for (;;) {
    // The pattern ends at its token's end; that is a match only at the end of the name, otherwise
    // the last star backtracks.
    if (tokend(*p)) {
      if (*s == '\0') return RETOUI;
    } else if (*p == '*') {
      // Consecutive stars just move the remembered position.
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
        // An unclosed class fails the whole match, even when a star could still retry.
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
    // Backtracking: "*.c" against "a.b.c" first fails at 'a', then lets the star take one more
    // character each time until ".c" is left to match.
    if (star_p == nullptr || *star_s == '\0') return RETNON;
    s = ++star_s;
    p = star_p;
  }
}

}  // namespace qvs

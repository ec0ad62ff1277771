// What a backup takes: shell patterns (or regular expressions) turned into
// the agent's include and exclude expressions, and filters checked with the
// agent's own parser, before anything is sent.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "backup/filter.h"
#include "lib/xreg.h"
#include "tools/qvsmaster/commands.h"

namespace qvs::master {

namespace {

// A shell pattern as a regular expression of the agent's engine: "*" any
// run of characters ("/" included, as tar's exclusions do), "?" one,
// "[...]" and "[!...]" a class, "\\x" the character x.
bool glob_to_regex(const std::string& g, std::string* out, std::string* err) {
  std::string re;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (c == '*') {
      re += ".*";
    } else if (c == '?') {
      re += '.';
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
        cls += '^';
        ++j;
      }
      if (j < g.size() && g[j] == ']') cls += g[j++];
      while (j < g.size() && g[j] != ']') cls += g[j++];
      if (j == g.size()) {
        *err = "unclosed [";
        return false;
      }
      re += cls + "]";
      i = j;
    } else {
      char lit = c;
      if (c == '\\' && i + 1 < g.size()) lit = g[++i];
      if (std::strchr("^$.[]()|?+*\\{}", lit) != nullptr) re += '\\';
      re += lit;
    }
  }
  *out = re;
  return true;
}

}  // namespace

bool selection_expr(const char* option, const std::vector<std::string>& pats,
                    bool regex, std::string* out, std::string* err) {
  out->clear();
  for (const std::string& p : pats) {
    if (p.empty()) {
      *err = std::string(option) + ": an empty pattern";
      return false;
    }
    std::string one;
    if (regex) {
      one = p;
    } else {
      std::string why, body;
      if (!glob_to_regex(p, &body, &why)) {
        *err = std::string(option) + " `" + p + "': " + why;
        return false;
      }
      // Like tar: a pattern matches whole components at the end of the
      // name (an exclusion also a directory and all below it); one that
      // starts with "/" matches from the root.
      one = (p[0] == '/' ? "^" : "(^|/)") + body + "(/|$)";
    }
    xregexp* re = xregcmp(one.c_str());
    if (re == nullptr) {
      *err = std::string(option) + " `" + p + "': invalid regular expression" +
             (g_xreg.last_error != nullptr
                  ? std::string(" (") + g_xreg.last_error + ")"
                  : "");
      return false;
    }
    xregfree(re);
    *out += (out->empty() ? "(" : "|(") + one + ")";
  }
  if (pats.size() == 1) *out = out->substr(1, out->size() - 2);
  if (!out->empty()) {
    xregexp* re = xregcmp(out->c_str());
    if (re == nullptr) {
      *err = std::string(option) + ": the expressions do not combine";
      return false;
    }
    xregfree(re);
  }
  return true;
}

bool read_pattern_file(const std::string& path, std::vector<std::string>* pats,
                       std::string* err) {
  std::ifstream f(path);
  if (!f) {
    *err = "--exclude-from: " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) pats->push_back(line);
  }
  return true;
}

bool check_filter(std::string* filter, std::string* err) {
  if (filter->empty()) return true;
  // Sizes as find takes them: "-size -10k", "+5M", "1G" become KiB, the
  // agent's unit (it rounds sizes up to whole KiB).
  std::string out;
  const std::string& f = *filter;
  std::size_t i = 0;
  bool size_next = false;
  while (i < f.size()) {
    if (f[i] == ' ' || f[i] == '\t') {
      out += f[i++];
      continue;
    }
    std::size_t e = i;
    while (e < f.size() && f[e] != ' ' && f[e] != '\t') ++e;
    std::string tok = f.substr(i, e - i);
    if (size_next) {
      std::size_t k = tok.empty() || (tok[0] != '+' && tok[0] != '-') ? 0 : 1;
      std::size_t d = k;
      while (d < tok.size() && tok[d] >= '0' && tok[d] <= '9') ++d;
      const std::string suffix = tok.substr(d);
      long long mult = 0;
      if (suffix.empty() || suffix == "k") mult = 1;
      if (suffix == "M") mult = 1024;
      if (suffix == "G") mult = 1024 * 1024;
      if (d == k || mult == 0) {
        *err = "--filter `" + f + "': -size `" + tok +
               "': give a number of KiB, or one with k, M or G";
        return false;
      }
      tok = tok.substr(0, k) +
            std::to_string(std::atoll(tok.substr(k, d - k).c_str()) * mult);
    }
    size_next = tok == "-size";
    out += tok;
    i = e;
  }
  sfndnode* n = filter_cmp(out.c_str());
  if (n == nullptr) {
    *err = "--filter `" + f +
           "': not a valid expression (primaries -name -type -perm -user "
           "-group -links -size -inum -atime -mtime -newer, with ! -a -o "
           "and parentheses)";
    return false;
  }
  freefndnode(n);
  *filter = out;
  return true;
}

}  // namespace qvs::master

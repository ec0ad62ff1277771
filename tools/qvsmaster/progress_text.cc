// The text of the progress line and the units it is written in, apart from
// the terminal: what a test can check at any width.

#include <cstdio>
#include <string>

#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/progress.h"

namespace qvs::master {

std::string human_bytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (n >= 1024 && u < 4) {
    n /= 1024;
    ++u;
  }
  char b[32];
  std::snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return b;
}

std::string duration_text(double s) {
  char b[48];
  const long t = static_cast<long>(s + 0.5);
  if (t < 60)
    std::snprintf(b, sizeof b, "%ld s", t);
  else if (t < 3600)
    std::snprintf(b, sizeof b, "%ld min %02ld s", t / 60, t % 60);
  else
    std::snprintf(b, sizeof b, "%ld h %02ld min", t / 3600, t % 3600 / 60);
  return b;
}

std::string progress_text(const progress_figures& f, const std::string& where,
                          double seconds, std::size_t width) {
  const double s = seconds > 1e-3 ? seconds : 1e-3;
  const bool known = f.total > 0 && f.done <= f.total;
  std::string head;
  if (known) {
    char pct[16];
    std::snprintf(
        pct, sizeof pct, "%3.0f%% ",
        100.0 * static_cast<double>(f.done) / static_cast<double>(f.total));
    head = pct;
  }
  head += std::to_string(f.files);
  if (f.total_files > 0 && f.files <= f.total_files)
    head += " of " + std::to_string(f.total_files);
  head += " files, " + human_bytes(static_cast<double>(f.bytes));
  const std::string rate =
      ", " + human_bytes(static_cast<double>(f.bytes) / s) + "/s";
  // The time left once a second has gone by and something is done: the
  // rate so far, applied to what is left.
  std::string left;
  if (known && f.done > 0 && seconds >= 1)
    left = ", " +
           duration_text(seconds * static_cast<double>(f.total - f.done) /
                         static_cast<double>(f.done)) +
           " left";
  const std::size_t room = width > 1 ? width - 1 : 1;
  std::string line = head + rate + left;
  if (line.size() > room) line = head + left;
  if (line.size() > room) line.resize(room);
  if (!where.empty() && line.size() + 2 < room) {
    std::string w;
    for (char c : where)
      w += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    const std::size_t fits = room - line.size() - 2;
    if (w.size() > fits) {
      if (fits > 3) {
        std::size_t from = w.size() - (fits - 3);
        // Not in the middle of a character.
        while (from < w.size() &&
               (static_cast<unsigned char>(w[from]) & 0xC0) == 0x80)
          ++from;
        w = "..." + w.substr(from);
      } else {
        w.clear();
      }
    }
    if (!w.empty()) line += "  " + w;
  }
  return line;
}

}  // namespace qvs::master

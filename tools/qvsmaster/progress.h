#pragma once
// The progress line of a long command and its machine-readable summary.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace qvs::master {

// --json: every command ends with one JSON object on standard output in
// place of its human summary.
extern bool g_json;

struct report_result;
// The status report as JSON: counters and one object per entry.
nlohmann::json report_json(const report_result& r);

// Where lines meant for a reader go: standard output, or standard error
// under --json (standard output then holds the object alone).
std::FILE* human_out();

// Prints `j` as one line on standard output.
void print_json(const nlohmann::json& j);
// With --json, the messages said on standard error are kept: a command that
// ends before its own object (bad input, an agent that cannot be reached)
// ends with one made of them.
void keep_message(const std::string& text);
// That object, when no other was printed: {"command", "status": "failed",
// "exit", "messages"}.
void print_json_if_none(const std::string& command, int status);

// What the progress line tells.  The share done is `done` of `total`
// (any unit: archive bytes for a restore, a weighted count for a backup).
struct progress_figures {
  std::uint64_t files = 0, bytes = 0;  // so far
  std::uint64_t done = 0, total = 0;   // total 0: not known
  std::uint64_t total_files = 0;       // 0: not known
};

// The progress line: files, bytes and rate after `seconds`; with a known
// total (done <= total), the share first and the time left after the rate,
// and "N of M files" with a known count; `where` last, shortened from its
// start.  Control characters show as "?".  At most width - 1 bytes (a line
// that fills the last column wraps on some terminals): the rate goes
// before the line is cut.
std::string progress_text(const progress_figures& f, const std::string& where,
                          double seconds, std::size_t width);

// One line on standard error, redrawn at most five times a second, only
// when standard error is a terminal, and cut to the terminal's width.
class progress_line {
 public:
  progress_line();
  void show(const progress_figures& f, const std::string& where);
  // Clears the line (before any other message).
  void clear();
  double seconds() const;
  // The line is shown (standard error is a terminal): work done only for
  // it is worth doing.
  bool active() const { return tty_; }

 private:
  bool tty_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_{};
};

// "12 s", "3 min 20 s", "1 h 05 min".
std::string duration_text(double seconds);

}  // namespace qvs::master

#pragma once
// The progress line of a long command and its machine-readable summary.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace qvs::master {

// --json: every command ends with one JSON object on standard output in
// place of its human summary.
extern bool g_json;

struct report_result;
// The status report as JSON: counters and one object per entry.
nlohmann::json report_json(const report_result& r);

// Prints `j` as one line on standard output.
void print_json(const nlohmann::json& j);

// One line on standard error, redrawn at most five times a second, only
// when standard error is a terminal, and cut to the terminal's width.
class progress_line {
 public:
  progress_line();
  // Counts, bytes and rate so far; with a known `total` of `done` also the
  // share and the time left; `where` last, shortened from its start.
  void show(std::uint64_t files, std::uint64_t bytes, std::uint64_t done,
            std::uint64_t total, const std::string& where);
  // Clears the line (before any other message).
  void clear();
  double seconds() const;

 private:
  bool tty_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_{};
};

// "12 s", "3 min 20 s", "1 h 05 min".
std::string duration_text(double seconds);

}  // namespace qvs::master

/*
 * Handles the program's output for human and JSON modes, and draws a progress line on the
 * terminal. g_json sends human text to stderr and keeps up to 100 messages. print_json_if_none
 * uses those messages for a fallback object, printed only when no JSON object went out before.
 * progress_line redraws one line on stderr, at most every 200 ms, and only when stderr is a
 * terminal.
 */
#include "tools/qvsmaster/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/qvsmaster/commands.h"

namespace qvs::master {

// When true, stdout carries only JSON and human text goes to stderr.
bool g_json = false;

namespace {
bool json_printed = false;
std::vector<std::string> kept_messages;
}  // namespace

std::FILE* human_out() { return g_json ? stderr : stdout; }

void keep_message(const std::string& text) {
  // Only the first 100 messages are kept; later ones are dropped.
  if (g_json && kept_messages.size() < 100) kept_messages.push_back(text);
}

void print_json_if_none(const std::string& command, int status) {
  if (!g_json || json_printed) return;
  // Example: status 2 gives "status": "failed" and "exit": 2; only 0 counts as complete.
  print_json({{"command", command},
              {"status", status == 0 ? "complete" : "failed"},
              {"exit", status},
              {"messages", kept_messages}});
}

void print_json(const nlohmann::json& j) {
  // Setting the flag first stops print_json_if_none from adding a second object.
  json_printed = true;
  // Names may hold any byte: bytes that are not UTF-8 become U+FFFD rather
  // than an exception.
  std::printf(
      "%s\n",
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

nlohmann::json report_json(const report_result& r) {
  nlohmann::json entries = nlohmann::json::array();
  // "entries" is filled in after the loop, so it is an empty array when no report note exists.
  // Notes of other kinds are ignored, and a later counters note overwrites an earlier one.
  nlohmann::json j = {{"errors", r.errors}, {"entries", nullptr}};
  for (const text_fields& n : r.notes) {
    std::map<std::string, std::string> f(n.begin(), n.end());
    if (f["kind"] == "counters") {
      j["dirs_not_treated"] = std::atol(f["dirs_not_treated"].c_str());
      j["files_not_treated"] = std::atol(f["files_not_treated"].c_str());
    } else if (f["kind"] == "report") {
      entries.push_back({{"path", f["path"]},
                         {"message", plain_message(f["message"])},
                         {"criterion", f["criterion"]},
                         {"code", std::atoi(f["code"].c_str())}});
    }
  }
  j["entries"] = entries;
  return j;
}

progress_line::progress_line()
    : tty_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()) {}

double progress_line::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start_)
      .count();
}

void progress_line::show(const progress_figures& f, const std::string& where) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw is immediate; after that, updates within 200 ms of the last one are dropped.
  if (shown_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  winsize ws{};
  const std::size_t width =
      ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // "\r\033[K" returns to the start of the line and erases it, so each draw replaces the previous
  // one.
  std::fprintf(stderr, "\r\033[K%s",
               progress_text(f, where, seconds(), width).c_str());
}

void progress_line::clear() {
  // The line is erased only if one was drawn; the flag is reset either way, so the next show draws
  // at once.
  if (tty_ && shown_) std::fprintf(stderr, "\r\033[K");
  shown_ = false;
}

}  // namespace qvs::master

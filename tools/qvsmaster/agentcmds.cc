// qvsmaster restore, exec and time, and what the commands share: the status
// report, messages and sizes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <random>
#include <set>
#include <utility>

#include "comm/packet.h"
#include "lib/xmalloc.h"
#include "tools/qvsmaster/archive.h"
#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/notesvol.h"
#include "tools/qvsmaster/plan.h"
#include "tools/qvsmaster/progress.h"
#include "tools/qvsmaster/stream.h"

namespace qvs::master {

void say(const char* fmt, ...) {
  std::fflush(stdout);
  std::va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  std::fprintf(stderr, "qvsmaster: %s\n", text.c_str());
  keep_message(text);
}

std::string plain_message(const std::string& msg) {
  // What failed, as the agent's messages name it.
  static constexpr std::pair<const char*, const char*> actions[] = {
      {"Could not stat file", "Cannot stat"},
      {"Cannot stat file", "Cannot stat"},
      {"Cannot read symbolic link", "Cannot read link"},
      {"Cannot open file for info", "Cannot open"},
      {"Cannot open file", "Cannot open"},
      {"not found, or access denied", "Cannot open directory"},
  };
  const char* action = nullptr;
  for (const auto& [text, said] : actions)
    if (msg.find(text) != std::string::npos) {
      action = said;
      break;
    }
  if (action == nullptr) return msg;
  // The error number: after "errno", or last on the line.
  std::size_t at = msg.rfind("errno");
  at = at == std::string::npos ? msg.find_last_not_of("0123456789") + 1
                               : msg.find_first_of("0123456789", at);
  int e = 0;
  if (at != std::string::npos && at < msg.size())
    e = std::atoi(msg.c_str() + at);
  if (e <= 0) return action;
  return std::string(action) + ": " + std::strerror(e);
}

bool read_report(agent_link& link, report_result* r, std::string* err) {
  if (!link.request("REPORT", {}, err, false)) return false;
  for (;;) {
    packet p;
    if (!link.read(p, err)) return false;
    const std::vector<std::string> a = p.args();
    auto arg = [&a](std::size_t i) { return i < a.size() ? a[i] : ""; };
    if (p.code == NR_FILERR) {
      const std::string msg =
          arg(1).empty() ? rerrmsg(p.param) : plain_message(arg(1));
      std::string line = "  " + arg(0) + ": " + msg;
      if (!arg(2).empty()) line += " [" + arg(2) + "]";
      line += " (code " + std::to_string(p.param) + ")";
      r->lines.push_back(line);
      r->notes.push_back({{"kind", "report"},
                          {"code", std::to_string(p.param)},
                          {"path", arg(0)},
                          {"message", arg(1)},
                          {"criterion", arg(2)}});
      continue;
    }
    if (p.code == NR_EOFERRS) {
      r->errors = std::atol(arg(0).c_str());
      r->counters = arg(0) + " errors, " + arg(1) + " directories and " +
                    arg(2) + " files not treated";
      r->notes.push_back({{"kind", "counters"},
                          {"errors", arg(0)},
                          {"dirs_not_treated", arg(1)},
                          {"files_not_treated", arg(2)}});
      return true;
    }
    *err = "the agent refused the report: " + answer_text(p);
    return false;
  }
}

void print_report(const report_result& r, const char* heading) {
  if (!r.lines.empty()) {
    std::printf("%s (%zu):\n", heading, r.lines.size());
    for (const std::string& l : r.lines) std::printf("%s\n", l.c_str());
  }
  std::printf("Report: %s\n", r.counters.c_str());
}

int restore_mode(const restore_options& o) {
  if (o.mode >= 0) return o.mode;
  int m = rst_default;
  if (o.numeric_owner) m = (m & ~rst_owner_name) | rst_owner_id;
  if (o.no_owner) m &= ~(rst_owner_name | rst_owner_id);
  if (o.no_perms) m &= ~rst_perms;
  if (o.no_times) m &= ~rst_times;
  if (o.overwrite) m &= ~rst_keep_newer;
  return m;
}

namespace {

// Reads the archive's frames, checking every digest, up to the first record
// (or all of it with `whole`).  Gives the host the records were made on and,
// when the whole archive was read, its end frame.
bool scan_for_restore(const std::string& path, bool whole,
                      std::string* src_host,
                      std::map<std::string, std::string>* end,
                      std::string* err) {
  archive_reader ar;
  if (!ar.open(path, err)) return false;
  stream_reader rd(false);
  bool seen = false;
  rd.on_record = [src_host, &seen](const stream_record& r) {
    if (!seen && r.has("s_host")) *src_host = r.get("s_host");
    seen = true;
  };
  archive_frame f;
  int rc = 1;
  while ((whole || !seen) && (rc = ar.next(f)) == 1) {
    if (f.type == frame_data && !rd.feed(f.payload.data(), f.payload.size())) {
      *err = "malformed record stream in frame " + std::to_string(f.index) +
             ": " + rd.error();
      return false;
    }
    if (f.type == frame_note && parse_fields(f.text())["kind"] == "cut")
      rd.discard_record();
    if (f.type == frame_end) *end = parse_fields(f.text());
  }
  if (rc < 0) {
    *err = ar.error();
    return false;
  }
  return true;
}

// Packs the record stream of the archive's data frames into large packets:
// the agent takes the stream cut anywhere, and a few large packets cost it
// far fewer reads than one per frame.  A frame that fits a packet is not
// split: a data block, alone in its frame, then reaches the agent whole in
// one packet, where it is used without being gathered first.
class stream_sender {
 public:
  explicit stream_sender(agent_link& link) : link_(link) {}
  ~stream_sender() {
    if (buf_ != nullptr) (void)xmfree(buf_);
  }
  stream_sender(const stream_sender&) = delete;
  stream_sender& operator=(const stream_sender&) = delete;

  // `p` needs to stay valid only during the call.
  bool add(const std::uint8_t* p, std::size_t n, std::string* err) {
    if (n >= direct_min && n <= max_body) {
      // A large frame (a data block) goes out as its own packet straight
      // from where it lies, after what is packed before it.
      if (!flush(err)) return false;
      sent_ += n;
      ++packets_;
      return link_.send_view(NR_OK, 0, p, n, err);
    }
    if (n <= max_body && fill_ + n > max_body && !flush(err)) return false;
    while (n > 0) {
      if (buf_ == nullptr) {
        buf_ = static_cast<std::uint8_t*>(xmalloc(pkt_hdr_size + max_body));
        fill_ = 0;
        if (buf_ == nullptr) {
          *err = "out of memory";
          return false;
        }
      }
      const std::size_t take = std::min(n, max_body - fill_);
      std::memcpy(buf_ + pkt_hdr_size + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == max_body && !flush(err)) return false;
    }
    return true;
  }
  bool flush(std::string* err) {
    if (buf_ == nullptr || fill_ == 0) return true;
    std::uint8_t* b = buf_;
    const std::size_t n = fill_;
    buf_ = nullptr;
    fill_ = 0;
    sent_ += n;
    ++packets_;
    return link_.send_owned(NR_OK, 0, b, n, err);
  }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t packets() const { return packets_; }

 private:
  static constexpr std::size_t max_body = pkt_max_body;
  // Frames from this size on go out as packets of their own, without a
  // copy: packing them with their neighbours would save the agent little.
  static constexpr std::size_t direct_min = 16384;
  agent_link& link_;
  std::uint8_t* buf_ = nullptr;
  std::size_t fill_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t packets_ = 0;
};

}  // namespace

namespace {

// What the agent is known to have read of the restore stream, and the
// records it may not have written when the connection breaks.  After every
// packet the send queue still unread (SIOCOUTQ) tells how far the agent has
// read at least; a record that ended before that point was written.
class stream_progress {
 public:
  // Over TCP the queue counts what the agent's host has not acknowledged,
  // not what the agent has read: the agent's own receive buffer may hold up
  // to this much more.
  static constexpr std::uint64_t tcp_margin = 8u << 20;
  static constexpr std::size_t max_shown = 50;

  explicit stream_progress(bool local) : local_(local) {}

  // A record of the stream ended at stream offset `end`.
  void record_ended(std::uint64_t end, std::string name) {
    pending_.emplace_back(end, std::move(name));
  }
  // Called after each packet that left: `sent` stream bytes in `packets`
  // packets, `unread` bytes of the connection not yet taken by the peer
  // (-1 when unknown).
  void sample(std::uint64_t sent, std::uint64_t packets, long long unread) {
    if (unread < 0) return;
    const std::uint64_t wire = sent + packets * pkt_hdr_size;
    std::uint64_t read = wire > static_cast<std::uint64_t>(unread)
                             ? wire - static_cast<std::uint64_t>(unread)
                             : 0;
    if (!local_) read = read > tcp_margin ? read - tcp_margin : 0;
    // Headers counted as stream bytes would overstate it, and the packet
    // the agent took last may still be in its hands.
    const std::uint64_t less =
        packets * pkt_hdr_size + pkt_max_body + pkt_hdr_size;
    read = read > less ? read - less : 0;
    if (read > confirmed_) confirmed_ = read;
    while (!pending_.empty() && pending_.front().first <= confirmed_)
      pending_.pop_front();
  }
  // Prints the records that may be missing or incomplete, with the record
  // in progress (`partial`, may be empty).
  void print(const std::string& partial) const {
    std::vector<std::string> names;
    for (const auto& [end, name] : pending_) names.push_back(name);
    if (!partial.empty()) names.push_back(partial + " (cut while being sent)");
    if (names.empty()) return;
    std::fprintf(
        human_out(),
        "Left incomplete or not restored, the connection broke (%zu):\n",
        names.size());
    for (std::size_t k = 0; k < names.size() && k < max_shown; ++k)
      std::fprintf(human_out(), "  %s\n", names[k].c_str());
    if (names.size() > max_shown)
      std::fprintf(human_out(), "  ... and %zu more\n",
                   names.size() - max_shown);
  }

 private:
  bool local_;
  std::uint64_t confirmed_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> pending_;
};

}  // namespace

int cmd_restore(const link_options& lo, const restore_options& o) {
  std::string err, src_host;
  std::map<std::string, std::string> end;
  std::set<std::string> hosts;
  std::vector<std::string> excl = o.exclude;
  for (const std::string& f : o.exclude_from)
    if (!read_pattern_file(f, &excl, &err)) {
      say("%s", err.c_str());
      return exit_fatal;
    }
  name_selection sel;
  if (!sel.set(o.paths, o.include, excl, o.regex, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  const std::string& first = o.archives.front();
  const std::string label =
      o.archives.size() == 1 ? first
                             : std::to_string(o.archives.size()) + " archives";
  // Every frame is checked before it is sent.  A whole full archive goes
  // out as it is read.  Otherwise the archives are read once first: a
  // chain (or an incremental archive alone) to choose the newest version of
  // each file present at the last backup, a selection to find its names,
  // --to (or --notes-dir) for every source host the records name (each
  // gets its rule, so that nothing lands outside DIR), --check-first to check
  // everything as verify does, so that a damaged archive restores nothing.
  bool planned = o.archives.size() > 1 || !sel.all() || o.check_first ||
                 !o.to.empty() || !o.notes_dir.empty() || o.salvage;
  if (!planned) {
    std::map<std::string, std::string> h;
    if (!read_archive_header(first, &h, &err)) {
      say("%s; nothing restored", err.c_str());
      return exit_fatal;
    }
    planned = !h["since"].empty();
  }
  restore_plan plan;
  std::vector<std::string> missing;  // PATHs no archive holds
  if (planned) {
    std::vector<archive_scan> scans;
    for (const std::string& a : o.archives) {
      if (o.check_first) {
        const archive_check c = check_archive(a, true);
        if (c.nfaults > 0) {
          const std::string more =
              c.nfaults > 1 ? " (and " + std::to_string(c.nfaults - 1) +
                                  " more faults: qvsmaster verify lists them)"
                            : "";
          say("%s: %s%s; nothing restored", a.c_str(),
              (c.stream_ok ? c.faults.front() : c.stream_error).c_str(),
              more.c_str());
          return exit_fatal;
        }
      }
      archive_scan s;
      if (!scan_archive(a, &s, o.salvage) && !o.salvage) {
        // One archive alone is restored up to a damaged frame, where the
        // restore stops; in a chain, or where the stream itself is
        // malformed, nothing is.
        const bool stop_there =
            o.archives.size() == 1 && !s.stream_fault && !s.header.empty();
        if (!stop_there) {
          // An archive that could not be read at all has nothing to salvage.
          const bool named = s.error.rfind(a + ":", 0) == 0;
          say("%s%s%s; nothing restored%s", named ? "" : a.c_str(),
              named ? "" : ": ", s.error.c_str(),
              s.stream_fault || s.header.empty()
                  ? ""
                  : " (--salvage restores the rest)");
          return exit_fatal;
        }
      }
      scans.push_back(std::move(s));
    }
    // A PATH is found when any archive given holds a name under it (the
    // newest version may yet be left out: deleted before the last backup).
    for (const archive_scan& s : scans) {
      for (const record_info& r : s.records) sel.saw(r.shown());
      for (const std::string& n : s.names.files) sel.saw(n);
    }
    missing = sel.not_found();
    if (!plan_restore(std::move(scans), sel, &plan, &err)) {
      say("%s; nothing restored", err.c_str());
      return exit_fatal;
    }
    if (!missing.empty() && plan.chosen == 0) {
      for (const std::string& m : missing)
        say("%s: Not found in archive", m.c_str());
      say("nothing to restore");
      if (g_json)
        print_json({{"command", "restore"},
                    {"archives", o.archives},
                    {"status", "nothing chosen"},
                    {"files", 0},
                    {"not_found", missing}});
      return exit_fatal;
    }
    for (const std::string& w : plan.warnings) say("%s", w.c_str());
    if (!plan.commands.empty() && !o.allow_commands) {
      say("%s: %zu record%s a command that the agent would run to restore "
          "it (first: `%s'); qvsmaster runs no command from an archive "
          "without --allow-commands; nothing restored",
          label.c_str(), plan.commands.size(),
          plan.commands.size() == 1 ? " holds" : "s hold",
          record_label_of(plan.commands.front()).c_str());
      return exit_fatal;
    }
    for (const archive_scan& s : plan.archives) {
      hosts.insert(s.hosts.begin(), s.hosts.end());
      end = s.end;
    }
  } else if (!scan_for_restore(first, false, &src_host, &end, &err)) {
    say("%s: %s; nothing restored", first.c_str(), err.c_str());
    return exit_fatal;
  }
  std::string to = o.to;
  if (!to.empty()) {
    std::filesystem::path tp(to);
    if (tp.is_relative()) {
      if (!lo.host.empty()) {
        say("--to: a directory on another host must be absolute");
        return exit_fatal;
      }
      tp = std::filesystem::current_path() / tp;
    }
    to = tp.lexically_normal().string();
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    // A local place that exists must be a directory (one that does not is
    // made): else every file would be refused, one by one.
    struct stat st {};
    if (lo.host.empty() && ::stat(to.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      say("--to %s: Not a directory; nothing restored", o.to.c_str());
      return exit_fatal;
    }
  }

  agent_link link;
  if (!link.open(lo, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  // Notes databases have no place on the agent's host: a rule puts them
  // under --to, else under --notes-dir, each at its path in the volume.
  const std::string notes_to = !to.empty() ? to : o.notes_dir;
  if (!to.empty() || !notes_to.empty()) {
    // One rule per source host of the archive: everything lands under DIR,
    // followed by its original absolute path.  A record of a host without a
    // rule would land at its own path.  The rules are named ("NOM"), as list
    // walkers that go by element names expect.
    packet ack;
    if (!link.request("SETTRCOD", {}, &err, false) || !link.read(ack, &err)) {
      say("redirection: %s", err.c_str());
      return exit_fatal;
    }
    if (ack.code != NR_OK) {
      const std::vector<std::string> a = ack.args();
      say("redirection refused by the agent: %s",
          a.empty() ? rerrmsg(ack.param) : a[0].c_str());
      return exit_fatal;
    }
    std::vector<prop_list> rules;
    for (const std::string& h : hosts) {
      if (!to.empty())
        rules.push_back(
            {{"NOM", "to"}, {"s_trcsrc", h + ":/"}, {"s_trcdest", ":" + to}});
      if (!notes_to.empty())
        rules.push_back({{"NOM", "notes"},
                         {"s_trcsrc", h + ":" + notes_volume},
                         {"s_trcdest", ":" + notes_to}});
    }
    if (!link.send_list(rules, &err)) {
      say("redirection: %s", err.c_str());
      return exit_fatal;
    }
  }
  const int mode = restore_mode(o);
  prop_list request = {{"s_rstcr", std::to_string(mode)}};
  // Under --to the agent refuses any name that no rule redirects (a name
  // that is not absolute, a host the archive was not known to name).
  if (!to.empty()) request.emplace_back("n_rstconfine", "1");
  if (!link.request("RESTORE", request, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  // What goes out: every record of a full archive; the chosen ones of a
  // plan.  In a chain the directories go first, newest archive first, so
  // that none is made on the way to a file and then refused as newer than
  // its backup; then the files, oldest archive first.
  struct pass {
    std::size_t archive;
    int dirs;  // 1 directories only, 0 the rest, -1 everything chosen
  };
  std::vector<pass> passes;
  if (!planned) {
    passes.push_back({0, -1});
  } else if (plan.archives.size() == 1) {
    passes.push_back({0, -1});
  } else {
    for (std::size_t a = plan.archives.size(); a-- > 0;)
      for (std::size_t k = 0; k < plan.take[a].size(); ++k)
        if (plan.take[a][k] && plan.archives[a].records[k].dir) {
          passes.push_back({a, 1});
          break;
        }
    for (std::size_t a = 0; a < plan.archives.size(); ++a)
      passes.push_back({a, 0});
  }
  // The stream is followed as it goes out: a command is never sent unless
  // the user allowed it, a stream this master cannot follow is not sent on,
  // and a broken connection names the files it may have cut.
  stream_progress progress(link.local());
  progress_line line;
  std::uint64_t files = 0, read_bytes = 0, total_bytes = 0;
  std::string current;  // the last record sent, for the progress line
  for (const pass& ps : passes) {
    struct stat st {};
    const std::string& path = planned ? plan.archives[ps.archive].path : first;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  stream_sender out(link);
  record_cutter cut;
  std::uint64_t emitted = 0;
  bool command = false;
  cut.emit = [&](const std::uint8_t* p, std::size_t n) {
    emitted += n;
    return out.add(p, n, &err);
  };
  cut.on_name = [&](const std::string& n) {
    if (n == "s_objrst" && !o.allow_commands) {
      command = true;
      cut.halt();
    }
  };
  cut.on_sent = [&](const std::string& name) {
    progress.record_ended(emitted, name);
    ++files;
    current = name;
  };
  auto partial_name = [&cut]() -> std::string {
    const stream_record* p = cut.tracker().partial();
    return p != nullptr && cut.sending() ? record_label(*p) : std::string();
  };
  auto broken = [&](const std::string& why) {
    line.clear();
    say("restore: %s", why.c_str());
    progress.print(partial_name());
    link.abort();
    return exit_fatal;
  };
  int rc = 0;
  std::string stopped;  // why the stream was cut short here
  std::string where;    // the archive it was cut short in
  for (const pass& ps : passes) {
    const std::string& path = planned ? plan.archives[ps.archive].path : first;
    archive_reader ar;
    if (!ar.open(path, &err)) {
      rc = -1;
      stopped = err;
      where = path;
      break;
    }
    ar.set_salvage(o.salvage);
    cut.start_archive();
    if (planned) {
      const std::vector<char>& take = plan.take[ps.archive];
      const std::vector<record_info>& recs = plan.archives[ps.archive].records;
      const int dirs = ps.dirs;
      cut.want = [&take, &recs, dirs](std::size_t k) {
        return k < take.size() && take[k] != 0 &&
               (dirs < 0 || recs[k].dir == (dirs == 1));
      };
    } else {
      cut.want = nullptr;
    }
    archive_frame f;
    while ((rc = ar.next(f)) == 1) {
      if (f.after_damage) cut.lose();
      if (f.type == frame_end && !planned) end = parse_fields(f.text());
      if (f.type == frame_note && parse_fields(f.text())["kind"] == "cut")
        cut.discard_record();
      if (f.type != frame_data) continue;
      if (!cut.feed(f.payload.data(), f.payload.size())) {
        if (command) {
          stopped = "record `" + partial_name() +
                    "' holds a command that the agent would run to restore "
                    "it; qvsmaster runs no command from an archive without "
                    "--allow-commands";
        } else if (!cut.tracker().error().empty()) {
          stopped = "malformed record stream in frame " +
                    std::to_string(f.index) + ": " + cut.tracker().error();
        } else {
          return broken(err);
        }
        break;
      }
      progress.sample(out.sent(), out.packets(), link.unread());
      // Frame header and digest: 21 bytes at least.
      read_bytes += f.payload.size() + 21;
      line.show({.files = files,
                 .bytes = out.sent(),
                 .done = read_bytes,
                 .total = total_bytes},
                current);
    }
    // Salvaged, an archive ends where nothing more checks out.
    if (rc < 0 && !o.salvage) stopped = ar.error();
    if (!stopped.empty()) {
      where = path;
      break;
    }
  }
  line.clear();
  bool ended = out.flush(&err);
  if (ended) progress.sample(out.sent(), out.packets(), link.unread());
  if (ended && !stopped.empty()) {
    // A damaged frame, or what follows a refused one, is never sent: the
    // agent is told that the stream ends here, and reports the file it was
    // in the middle of.
    say("%s: %s; restore stopped there", where.c_str(), stopped.c_str());
    ended = link.send(NR_ERROR, rerr_read_file, nullptr, 0, &err);
  } else if (ended) {
    ended = link.send(NR_EOFWR, 0, nullptr, 0, &err);
  }
  if (!ended) return broken(err);
  // While the agent works through what is queued, follow how far it got:
  // should it end before its report, the files it had read are not named.
  for (long long u; (u = link.unread()) > 0;) {
    progress.sample(out.sent(), out.packets(), u);
    ::usleep(10000);
  }
  report_result rep;
  if (!read_report(link, &rep, &err)) return broken(err);
  if (!g_json) print_report(rep, "Not restored");
  const int st = link.close();
  if (st != 0) say("restore: %s", link.ended().c_str());
  if (!plan.no_contents.empty() && !g_json) {
    std::printf("Not in any archive given, listed only as unchanged (%zu):\n",
                plan.no_contents.size());
    for (const std::string& n : plan.no_contents)
      std::printf("  %s\n", record_label_of(n).c_str());
  }
  bool damaged = false;
  nlohmann::json damage = nlohmann::json::array();
  for (const archive_scan& s : plan.archives) {
    for (const archive_reader::damaged& g : s.damage) {
      damaged = true;
      damage.push_back({{"archive", s.path},
                        {"from", g.from},
                        {"to", g.to - 1},
                        {"why", g.why}});
      std::fprintf(human_out(),
                   "Damaged, skipped: %s: bytes %llu to %llu (%s)\n",
                   s.path.c_str(), static_cast<unsigned long long>(g.from),
                   static_cast<unsigned long long>(g.to - 1), g.why.c_str());
    }
    if (!s.damage.empty() && !plan.archives.back().has_names())
      std::fprintf(
          human_out(),
          "The names of files wholly inside the damage are not known: the "
          "archive's names list is damaged or absent\n");
  }
  if (!plan.lost.empty()) {
    std::fprintf(human_out(), "Lost to the damage (%zu):\n", plan.lost.size());
    for (const std::string& n : plan.lost)
      std::fprintf(human_out(), "  %s\n", record_label_of(n).c_str());
  }
  if (!o.check_first && stopped.empty() && !damaged &&
      end["status"] != "complete")
    say("%s: the archive is marked incomplete (%s); restored what it holds",
        planned ? plan.archives.back().path.c_str() : first.c_str(),
        end["reason"].c_str());
  std::string what;
  if (planned && (plan.archives.size() > 1 || !sel.all() ||
                  plan.archives.front().incremental())) {
    what = ", " + std::to_string(plan.chosen) + " records chosen";
    if (plan.archives.size() > 1)
      what += " from " + std::to_string(plan.archives.size()) + " archives";
    if (plan.deleted > 0)
      what += ", " + std::to_string(plan.deleted) +
              " names deleted before the last backup left out";
  }
  const double secs = std::max(line.seconds(), 1e-3);
  if (g_json) {
    nlohmann::json archives = nlohmann::json::array();
    if (planned)
      for (const auto& a : plan.archives) archives.push_back(a.path);
    else
      archives.push_back(first);
    print_json({{"command", "restore"},
                {"archives", archives},
                {"status", stopped.empty() && st == 0 ? "complete" : "stopped"},
                {"reason", stopped},
                {"files", files},
                {"sent_bytes", out.sent()},
                {"seconds", secs},
                {"mode", mode},
                {"to", to},
                {"not_in_any_archive", plan.no_contents},
                {"not_found", missing},
                {"damaged", damage},
                {"lost", plan.lost},
                {"report", report_json(rep)}});
  } else {
    std::printf("%s: %llu files, %s sent, %.1f s, %s/s, mode %d%s%s%s\n",
                label.c_str(), static_cast<unsigned long long>(files),
                human_bytes(static_cast<double>(out.sent())).c_str(), secs,
                human_bytes(static_cast<double>(out.sent()) / secs).c_str(),
                mode, what.c_str(), to.empty() ? "" : ", into ", to.c_str());
  }
  for (const std::string& m : missing)
    say("%s: Not found in archive", m.c_str());
  if (st != 0 || !stopped.empty() || !missing.empty()) return exit_fatal;
  return rep.errors > 0 || !plan.no_contents.empty() || damaged ||
                 !plan.lost.empty()
             ? exit_partial
             : exit_ok;
}

int cmd_exec(const link_options& lo, const std::string& command) {
  agent_link link;
  std::string err;
  if (!link.open(lo, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  // The command's output comes back as the one record of CMDOUTPUT, its
  // standard error merged in; its status follows the output on a line
  // that a marker no command can guess sets apart.
  std::random_device rd;
  char marker[40];
  std::snprintf(marker, sizeof marker, "qvsmaster-status-%08x%08x", rd(), rd());
  const std::string wrapped =
      "(\n" + command + "\n) 2>&1; printf '\\n%s %d\\n' " + marker + " \"$?\"";
  if (!link.request("CMDOUTPUT", {{"s_objbk", wrapped}}, &err)) {
    say("exec: %s", err.c_str());
    return exit_fatal;
  }
  std::string output;
  bool encrypted = false;
  stream_reader reader(true);
  reader.on_data = [&output](const std::uint8_t* p, std::size_t n) {
    output.append(reinterpret_cast<const char*>(p), n);
  };
  reader.on_record = [&encrypted](const stream_record& r) {
    encrypted = encrypted || r.encrypted;
  };
  for (;;) {
    packet p;
    if (!link.read(p, &err)) {
      say("exec: %s", err.c_str());
      return exit_fatal;
    }
    if (p.code == NR_OK || p.code == NR_EOFWR) {
      if (!p.body.empty() && !reader.feed(p.body.data(), p.body.size())) {
        say("exec: malformed answer: %s", reader.error().c_str());
        return exit_fatal;
      }
      if (p.code == NR_EOFWR) break;
      continue;
    }
    say("exec: the agent refused: %s", answer_text(p).c_str());
    return exit_fatal;
  }
  (void)link.close();
  if (encrypted) say("exec: the agent encrypted the output; not shown");
  // The last line is the status: "\nMARKER N\n".
  int status = -2;  // no status line: the shell itself was killed
  const std::string tail = "\n" + std::string(marker) + " ";
  if (const std::size_t at = output.rfind(tail); at != std::string::npos) {
    status = std::atoi(output.c_str() + at + tail.size());
    output.resize(at);
  }
  if (!g_json) {
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
  }
  const int code = status < 0 ? 128 : status;
  if (g_json) {
    print_json({{"command", "exec"},
                {"output", output},
                {"exit", code},
                {"signalled", status < 0 || status > 128}});
    return code;
  }
  if (status < 0)
    say("exec: the command's shell was killed by a signal");
  else if (status > 128)
    say("exec: the command was killed by a signal (status %d)", status);
  return code;
}

int cmd_time(const link_options& lo) {
  agent_link link;
  std::string err;
  if (!link.open(lo, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  packet p;
  if (!link.request("RGETTIME", {}, &err, false) || !link.read(p, &err)) {
    say("time: %s", err.c_str());
    return exit_fatal;
  }
  (void)link.close();
  const std::vector<std::string> a = p.args();
  char* endp = nullptr;
  const long long t = a.empty() ? 0 : std::strtoll(a[0].c_str(), &endp, 10);
  if (p.code != NR_OK || a.empty() || *endp != '\0') {
    say("time: the agent refused: %s", answer_text(p).c_str());
    return exit_fatal;
  }
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S %z", &tm);
  if (g_json) {
    print_json({{"command", "time"},
                {"agent_time", t},
                {"agent_time_text", b},
                {"local_minus_agent",
                 static_cast<long long>(std::time(nullptr)) - t}});
    return exit_ok;
  }
  std::printf("%lld %s (local clock %+lld s)\n", t, b,
              static_cast<long long>(std::time(nullptr)) - t);
  return exit_ok;
}

}  // namespace qvs::master

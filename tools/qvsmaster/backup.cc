// qvsmaster backup: walks the trees the user named as a master does, one
// directory level per request and depth first, and writes every record the
// agent sends into the archive, in order.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <set>

#include "codec/keys.h"
#include "comm/packet.h"
#include "core/kdqvars.h"
#include "lib/xreg.h"
#include "tools/qvsmaster/archive.h"
#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/notesvol.h"
#include "tools/qvsmaster/plan.h"
#include "tools/qvsmaster/progress.h"
#include "tools/qvsmaster/stream.h"
#include "tools/qvsmaster/tree_count.h"

namespace qvs::master {

namespace {

using clock_type = std::chrono::steady_clock;

// Refusals of a directory that the host wants left out: it holds the
// marker file, or it is a system directory such as /proc.
constexpr int code_marked_nobackup = 68;
constexpr int code_excluded_fs = 69;
// The count of the trees for the progress line gives up after this: the
// line then shows no share done.
constexpr std::chrono::milliseconds count_limit{5000};
// What one entry weighs against the bytes of contents, in the share done.
constexpr std::uint64_t entry_weight = 4096;

const char* compress_mask(const std::string& s) {
  if (s == "none") return "NO_COMPRESS";
  if (s == "lz1") return "LZ1_COMPRESS";
  if (s == "lz3") return "LZ3_3_COMPRESS";
  if (s == "any") return "ANY_COMPRESS";
  return nullptr;
}

const char* crypt_mask(const std::string& s) {
  if (s == "none") return "NO_CRYPT";
  if (s == "des") return "DES_CRYPT";
  if (s == "fish") return "FISH_CRYPT";
  if (s == "any") return "ANY_CRYPT";
  return nullptr;
}

// The encryption the local agent will find for the files of `path` (a root
// of the backup), looked for as the agent does: the key file of the
// directory, then the key trees of the installation root's qvs folder.
int local_key_type(const std::string& qvsdir, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NO_CRYPT;
  std::string dir = path;
  if (!S_ISDIR(st.st_mode)) dir = path.substr(0, path.rfind('/') + 1);
  const std::string kf = dir + "/" + DEFAULT_CRYPTKEY_FILE;
  cryptkey_buf key;
  int type = NO_CRYPT;
  if (::access(kf.c_str(), F_OK) == 0 &&
      readkey(kf.c_str(), key, &type, false, 0) == RETOUI)
    return type;
  if (!g_vars.dirapplic.assign(qvsdir)) return NO_CRYPT;
  if (iscrypttree(path.c_str(), key, &type) == RETOUI) return type;
  return NO_CRYPT;
}

// Splits "/a/b/c" into "/a/b" and "c"; "/" into "/" and "/".
void split_path(const std::string& p, std::string* loc, std::string* cmp) {
  if (p == "/") {
    *loc = "/";
    *cmp = "/";
    return;
  }
  const std::size_t s = p.rfind('/');
  *cmp = p.substr(s + 1);
  *loc = s == 0 ? "/" : p.substr(0, s);
}

// A regular expression of the agent's engine matching `s` literally.
std::string regex_literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("^$.[]()|?+*\\{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string real_path(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out = r;
  std::free(r);
  return out;
}

// The names under which the agent would meet the archive being written (and
// its ".part") while it walks `roots`, as a regular expression for s_rexe;
// "" when the archive lies outside them.
std::string own_files_expr(const std::vector<std::string>& roots,
                           const std::vector<std::string>& own) {
  std::vector<std::string> names;
  for (const std::string& f : own) {
    const std::size_t slash = f.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : f.substr(0, slash);
    const std::string base = f.substr(slash + 1);
    const std::string d = real_path(dir);
    if (d.empty()) continue;
    for (const std::string& r : roots) {
      const std::string rr = real_path(r);
      if (rr.empty()) continue;
      std::string rel;
      if (d == rr)
        rel = "";
      else if (rr == "/")
        rel = d;
      else if (d.compare(0, rr.size() + 1, rr + "/") == 0)
        rel = d.substr(rr.size());
      else
        continue;
      names.push_back((r == "/" ? "" : r) + rel + "/" + base);
    }
  }
  if (names.empty()) return "";
  // Anchors stay inside the alternatives: the engine reads "$" right after
  // a group as a capture mark.
  std::string re;
  for (std::size_t i = 0; i < names.size(); ++i)
    re += (i == 0 ? "^" : "|^") + regex_literal(names[i]) + "$";
  return re;
}

enum class outcome { ok, refused, fatal };

class backup_run {
 public:
  backup_run(agent_link& link, archive_writer& ar, const backup_options& o,
             long long since, std::string filter, std::string include,
             std::string exclude, std::string skip_dirs)
      : link_(link),
        ar_(ar),
        o_(o),
        since_(since),
        filter_(std::move(filter)),
        include_(std::move(include)),
        exclude_(std::move(exclude)),
        rd_(false) {
    if (!skip_dirs.empty()) skip_dirs_ = xregcmp(skip_dirs.c_str());
    // The stream is stored as it came; verify and restore check the sums.
    rd_.skip_sums();
    rd_.on_record = [this](const stream_record& r) { got_record(r); };
    // QVSMASTER_STOP_AT=N stops this process (SIGSTOP) once N bytes of the
    // stream have arrived: the agent is then held in the middle of its
    // listing, which reproduces files that change during a walk.
    if (const char* v = std::getenv("QVSMASTER_STOP_AT"); v != nullptr)
      stop_at_ = std::strtoull(v, nullptr, 10);
    start_ = clock_type::now();
  }

  // Backs up one root path.  False when the conversation cannot go on.
  bool root(const std::string& path);
  // Fetches and prints the status report.  False when the conversation
  // broke.
  bool report();

  std::uint64_t records = 0, data_bytes = 0, stream_bytes = 0;
  // Stored sizes of the data blocks, true sizes of the holes.
  std::uint64_t stored_bytes = 0, hole_bytes = 0;
  report_result last_report;
  long refused = 0, report_errors = 0;
  // Files with contents, encrypted or sent in the clear.
  std::uint64_t encrypted_files = 0, plain_files = 0;
  // Names listed in the notes "names": what was present at this backup.
  std::uint64_t names = 0;
  std::string fatal;
  // Files sent in the clear although encryption was required: printed and
  // noted in the archive.
  bool note_plain();
  double seconds() const {
    return std::chrono::duration<double>(clock_type::now() - start_).count();
  }
  ~backup_run() { xregfree(skip_dirs_); }
  backup_run(const backup_run&) = delete;
  backup_run& operator=(const backup_run&) = delete;
  void end_progress() { line_.clear(); }
  // Starts the count that gives the progress line a total, when the line
  // is shown at all.
  void estimate(count_rules rules) {
    if (line_.active()) count_.start(std::move(rules), count_limit);
  }

 private:
  outcome request(const char* service, const prop_list& props,
                  const std::string& path);
  // request in two halves: the request, and later its answer.
  bool send(const char* service, const prop_list& props,
            const std::string& path);
  outcome answer(const char* service, const std::string& path);
  prop_list common(bool listdir) const;
  void got_record(const stream_record& r);
  void progress(const std::string& dir);
  bool note(const text_fields& f) {
    if (ar_.text(frame_note, f)) return true;
    fatal = ar_.error();
    return false;
  }
  // One name present at this backup ('f' a record, 'k' a file not backed
  // up, 't' a directory not listed), written in notes of some 256 KiB.
  void add_name(char kind, const std::string& path) {
    names_buf_ += kind;
    names_buf_ += ' ';
    names_buf_ += escape_name(path);
    names_buf_ += '\n';
    ++names;
  }
  bool flush_names(bool all) {
    if (names_buf_.empty() || (!all && names_buf_.size() < (256u << 10)))
      return true;
    const std::string t = std::string("kind ") + names_kind + "\n" + names_buf_;
    names_buf_.clear();
    if (ar_.frame(frame_note, reinterpret_cast<const std::uint8_t*>(t.data()),
                  t.size()))
      return true;
    fatal = ar_.error();
    return false;
  }

  agent_link& link_;
  archive_writer& ar_;
  const backup_options& o_;
  long long since_;
  std::string filter_;   // s_fltr, sizes in KiB
  std::string include_;  // s_rexi
  std::string exclude_;  // s_rexe: the user's, and the archive itself
  // The user's exclusions: directories matching them are not walked.
  xregexp* skip_dirs_ = nullptr;
  stream_reader rd_;
  packet pkt_;
  std::vector<stream_record> batch_;
  std::vector<std::string> plain_paths_;
  std::string names_buf_;
  std::set<std::pair<long long, long long>> seen_dirs_;
  std::string xdev_;
  // "Lotus_Notes:" while a root of that volume is walked, else empty.
  std::string volume_;
  progress_line line_;
  tree_counter count_;
  std::uint64_t stop_at_ = 0;
  clock_type::time_point start_, last_shown_{};
};

prop_list backup_run::common(bool listdir) const {
  prop_list p;
  if (!volume_.empty()) p.emplace_back("s_volum", volume_);
  p.emplace_back("n_det", "3");
  p.emplace_back("s_cpres", compress_mask(o_.compress));
  p.emplace_back("s_cryp", crypt_mask(o_.crypt));
  if (o_.follow) p.emplace_back("s_folln", "1");
  if (!filter_.empty()) p.emplace_back("s_fltr", filter_);
  if (!include_.empty()) p.emplace_back("s_rexi", include_);
  if (!exclude_.empty()) p.emplace_back("s_rexe", exclude_);
  if (since_ >= 0) p.emplace_back("n_mtgt", std::to_string(since_));
  if (listdir) {
    if (!xdev_.empty()) p.emplace_back("s_xdev", xdev_);
    if (o_.keep_atime) p.emplace_back("u_ratim", "");
  }
  return p;
}

void backup_run::got_record(const stream_record& r) {
  ++records;
  data_bytes += r.data_bytes;
  stored_bytes += r.stored_bytes;
  hole_bytes += r.hole_bytes;
  if (r.blocks > 0) {
    if (r.encrypted) {
      ++encrypted_files;
    } else {
      ++plain_files;
      if (o_.crypt == "fish" || o_.crypt == "des")
        plain_paths_.push_back(r.path());
    }
  }
  add_name('f', shown_name(r));
  batch_.push_back(r);
}

void backup_run::progress(const std::string& dir) {
  progress_figures f{.files = records, .bytes = stream_bytes};
  if (const tree_total* t = count_.total()) {
    // Each entry weighs as some bytes read, so that a tree of many small
    // files is not seen as done long before its end.
    const stream_record* p = rd_.partial();
    f.done = data_bytes + (p != nullptr ? p->data_bytes : 0) +
             records * entry_weight;
    f.total = t->bytes + t->entries * entry_weight;
    f.total_files = t->entries;
  }
  line_.show(f, dir);
}

bool backup_run::send(const char* service, const prop_list& props,
                      const std::string& path) {
  std::string err;
  if (link_.request(service, props, &err)) return true;
  fatal = path + ": " + err;
  return false;
}

outcome backup_run::request(const char* service, const prop_list& props,
                            const std::string& path) {
  if (!send(service, props, path)) return outcome::fatal;
  return answer(service, path);
}

outcome backup_run::answer(const char* service, const std::string& path) {
  std::string err;
  batch_.clear();
  progress(path);
  packet& p = pkt_;  // its buffer serves every packet of the backup
  for (;;) {
    std::size_t len = 0;
    if (!link_.read_head(p, &len, &err)) {
      fatal = path + ": " + err;
      return outcome::fatal;
    }
    const bool data = (p.code == NR_OK || p.code == NR_EOFWR) && len > 0;
    if (!data) {
      p.body.resize(len);
      if (len > 0 && !link_.read_body(p.body.data(), len, &err)) {
        fatal = path + ": " + err;
        return outcome::fatal;
      }
    }
    if (p.code == NR_OK || p.code == NR_EOFWR) {
      if (len > 0) {
        // The body goes straight into the archive's buffer, and is read
        // from there.
        std::uint8_t* body = ar_.begin_data_frame(len);
        if (body == nullptr) {
          fatal = ar_.error();
          return outcome::fatal;
        }
        if (!link_.read_body(body, len, &err)) {
          fatal = path + ": " + err;
          return outcome::fatal;
        }
        if (!ar_.end_data_frame()) {
          fatal = ar_.error();
          return outcome::fatal;
        }
        stream_bytes += len;
        if (stop_at_ > 0 && stream_bytes >= stop_at_) {
          stop_at_ = 0;
          end_progress();
          ::raise(SIGSTOP);
        }
        // The buffer stays as it is until the next frame begins.
        if (!rd_.feed(body, len)) {
          fatal = path + ": malformed stream from the agent: " + rd_.error();
          return outcome::fatal;
        }
        progress(path);
      }
      if (p.code == NR_OK) continue;
      if (!rd_.at_boundary()) {
        fatal = path + ": the agent ended its answer inside a record";
        return outcome::fatal;
      }
      return note_plain() && flush_names(false) ? outcome::ok : outcome::fatal;
    }
    if (p.code == NR_NOTOK) {
      const std::vector<std::string> a = p.args();
      const std::string msg = a.empty() ? rerrmsg(p.param) : a[0];
      end_progress();
      if (p.param == code_marked_nobackup || p.param == code_excluded_fs) {
        // Left out on purpose by the host's administrator: not a failure.
        std::fprintf(human_out(), "skipped: %s: %s\n", path.c_str(),
                     msg.c_str());
      } else {
        // A directory that was not listed: what lies in it is not known.
        if (std::strcmp(service, "LISTDIR") == 0 ||
            std::strcmp(service, "NEWLISTDIR") == 0)
          add_name('t', path);
        std::fprintf(stderr, "qvsmaster: %s: %s (%s refused, code %d)\n",
                     path.c_str(), plain_message(msg).c_str(), service,
                     p.param);
        ++refused;
      }
      if (!rd_.at_boundary()) {
        // The answer cut a record short: readers drop what they have of it.
        rd_.discard_record();
        if (!note({{"kind", "cut"}, {"path", path}})) return outcome::fatal;
      }
      if (!note({{"kind", "refused"},
                 {"service", service},
                 {"code", std::to_string(p.param)},
                 {"path", path},
                 {"message", msg}}))
        return outcome::fatal;
      return outcome::refused;
    }
    fatal = path + ": unexpected packet from the agent: " + answer_text(p);
    return outcome::fatal;
  }
}

bool backup_run::root(const std::string& full) {
  const bool incr = since_ >= 0;
  // A Notes path names its volume apart; the rest walks as a tree does.
  volume_ = is_notes_path(full) ? notes_volume : "";
  const std::string path = volume_.empty() ? full : notes_rest(full);
  std::string loc, cmp;
  split_path(path, &loc, &cmp);
  prop_list p = common(false);
  p.emplace_back("s_locat", loc);
  p.emplace_back("s_cmpnt", cmp);
  const outcome r = request(incr ? "NEWFILEINFO" : "FILEINFO", p, path);
  if (r != outcome::ok) return r != outcome::fatal;
  if (batch_.empty() || !batch_.front().is_dir()) return true;
  xdev_.clear();
  if (o_.one_file_system) xdev_ = batch_.front().get("n_dev");

  std::vector<std::string> stack{path};
  if (volume_.empty())
    seen_dirs_.insert(
        {batch_.front().num("n_dev"), batch_.front().num("n_ino")});
  // Listings of the directories already known are asked for ahead, so that
  // the agent goes on with the next one while this side stores an answer.
  // The requests in flight are bounded in number and bytes: the agent reads
  // them only between two answers.
  constexpr std::size_t max_ahead = 8;
  constexpr std::size_t max_ahead_bytes = 32768;
  const char* service = incr ? "NEWLISTDIR" : "LISTDIR";
  std::deque<std::pair<std::string, std::size_t>> inflight;
  std::size_t inflight_bytes = 0;
  while (!stack.empty() || !inflight.empty()) {
    while (!stack.empty() && inflight.size() < max_ahead) {
      prop_list q = common(true);
      q.emplace_back("s_flloc", stack.back());
      std::size_t bytes = 0;
      for (const auto& [n, v] : q) bytes += n.size() + v.size() + 2;
      if (!inflight.empty() && inflight_bytes + bytes > max_ahead_bytes) break;
      if (!send(service, q, stack.back())) return false;
      inflight.emplace_back(stack.back(), bytes);
      inflight_bytes += bytes;
      stack.pop_back();
    }
    const std::string dir = inflight.front().first;
    inflight_bytes -= inflight.front().second;
    inflight.pop_front();
    const outcome k = answer(service, dir);
    if (k == outcome::fatal) return false;
    if (k == outcome::refused) continue;
    std::vector<std::string> subdirs;
    for (const stream_record& rec : batch_) {
      if (!rec.is_dir()) continue;
      // A followed link can lead back up the tree: list every directory
      // once.  Notes directories have no device and inode to tell them
      // apart, and no links.
      if (volume_.empty() &&
          !seen_dirs_.insert({rec.num("n_dev"), rec.num("n_ino")}).second) {
        end_progress();
        std::fprintf(stderr,
                     "qvsmaster: %s: directory already listed, not walked "
                     "again\n",
                     rec.path().c_str());
        continue;
      }
      if (skip_dirs_ != nullptr && xregxec(skip_dirs_, rec.path().c_str()) == 1)
        continue;
      subdirs.push_back(rec.path());
    }
    stack.insert(stack.end(), subdirs.rbegin(), subdirs.rend());
  }
  return true;
}

bool backup_run::note_plain() {
  for (const std::string& p : plain_paths_) {
    end_progress();
    std::fprintf(stderr, "qvsmaster: %s: sent unencrypted (no %s key found)\n",
                 p.c_str(), o_.crypt.c_str());
    if (!note({{"kind", "plain"}, {"path", p}})) return false;
  }
  plain_paths_.clear();
  return true;
}

bool backup_run::report() {
  report_result rep;
  std::string err;
  if (!read_report(link_, &rep, &err)) {
    fatal = "status report: " + err;
    return false;
  }
  for (const text_fields& n : rep.notes) {
    if (!note(n)) return false;
    for (const auto& [k, v] : n)
      if (k == "path" && !v.empty()) add_name('k', v);
  }
  if (!flush_names(true)) return false;
  report_errors = rep.errors;
  end_progress();
  if (!g_json) print_report(rep, "Not backed up");
  last_report = rep;
  return true;
}

// Asks the agent for the bare status of each root path (FILEINFO at
// detail level 1, no criteria), before anything is written.  0 when every
// one is there; 1 when the agent cannot find one, 2 when the conversation
// broke; *err then says which and why.
int probe_roots(agent_link& link, const std::vector<std::string>& paths,
                bool follow, std::string* err) {
  for (const std::string& path : paths) {
    if (is_notes_path(path)) continue;
    std::string loc, cmp;
    split_path(path, &loc, &cmp);
    prop_list p = {{"n_det", "1"}, {"s_locat", loc}, {"s_cmpnt", cmp}};
    if (follow) p.emplace_back("s_folln", "1");
    std::string e;
    if (!link.request("FILEINFO", p, &e)) {
      *err = path + ": " + e;
      return 2;
    }
    for (;;) {
      packet a;
      if (!link.read(a, &e)) {
        *err = path + ": " + e;
        return 2;
      }
      if (a.code == NR_OK) continue;
      if (a.code == NR_EOFWR) break;
      if (a.code == NR_NOTOK) {
        const std::vector<std::string> args = a.args();
        *err = path + ": " +
               plain_message(args.empty() ? rerrmsg(a.param) : args[0]) +
               " (FILEINFO refused, code " + std::to_string(a.param) + ")";
        return 1;
      }
      *err = path + ": unexpected packet from the agent: " + answer_text(a);
      return 2;
    }
  }
  return 0;
}

std::string iso_time(long long t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S %z", &tm);
  return b;
}

}  // namespace

bool parse_since(const std::string& s, long long* t, std::string* err) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(s, ec)) {
    std::map<std::string, std::string> h;
    if (!read_archive_header(s, &h, err)) return false;
    const std::string v = h["started"];
    char* end = nullptr;
    const long long st = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') {
      *err = "`" + s + "' has no start time";
      return false;
    }
    // One second back: a file changed in the very second the previous
    // backup started may have been read before the change.
    *t = st - 1;
    return true;
  }
  if (!s.empty() && s[0] == '@') {
    char* end = nullptr;
    *t = std::strtoll(s.c_str() + 1, &end, 10);
    if (s.size() > 1 && *end == '\0') return true;
  } else {
    for (const char* fmt : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M",
                            "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"}) {
      std::tm tm{};
      const char* e = ::strptime(s.c_str(), fmt, &tm);
      if (e != nullptr && *e == '\0') {
        tm.tm_isdst = -1;
        *t = static_cast<long long>(std::mktime(&tm));
        return true;
      }
    }
  }
  *err = "--since: `" + s +
         "' is neither an archive nor a date (YYYY-MM-DD [HH:MM[:SS]] or "
         "@SECONDS)";
  return false;
}

int cmd_backup(const link_options& lo, const backup_options& o) {
  if (compress_mask(o.compress) == nullptr) {
    say("--compress: `%s' is not one of none, lz1, lz3, any",
        o.compress.c_str());
    return exit_fatal;
  }
  if (crypt_mask(o.crypt) == nullptr) {
    say("--crypt: `%s' is not one of none, des, fish, any", o.crypt.c_str());
    return exit_fatal;
  }
  std::string err;
  // Every expression is checked before anything is sent: one the agent
  // cannot use would be dropped by it, and everything taken.
  std::vector<std::string> excl = o.exclude;
  for (const std::string& f : o.exclude_from)
    if (!read_pattern_file(f, &excl, &err)) {
      say("%s", err.c_str());
      return exit_fatal;
    }
  std::string include_re, exclude_re, filter = o.filter;
  if (!selection_expr("--include", o.include, o.regex, &include_re, &err) ||
      !selection_expr("--exclude", excl, o.regex, &exclude_re, &err) ||
      !check_filter(&filter, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  long long since = -1;
  if (!o.since.empty() && !parse_since(o.since, &since, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  std::vector<std::string> paths;
  for (const std::string& p : o.paths) {
    if (is_notes_path(p)) {
      paths.push_back(notes_path(p));
      continue;
    }
    std::filesystem::path fp(p);
    if (fp.is_relative()) {
      if (!lo.host.empty()) {
        say("%s: paths on another host must be absolute", p.c_str());
        return exit_fatal;
      }
      fp = std::filesystem::current_path() / fp;
    }
    std::string n = fp.lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    paths.push_back(n);
  }

  if (lo.host.empty()) {
    // A path that is not there is bad input: it stops the backup before an
    // archive is made.  The agent runs here, as this user: what it would
    // find is what this process finds.
    for (const std::string& p : paths) {
      if (is_notes_path(p)) continue;  // checked by the Notes helper
      struct stat st {};
      if ((o.follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) {
        say("%s: %s", p.c_str(), std::strerror(errno));
        return exit_fatal;
      }
    }
  }
  if ((o.crypt == "fish" || o.crypt == "des") && lo.host.empty()) {
    // Asked-for encryption that cannot happen stops here, before anything
    // is sent in the clear.
    const int want = o.crypt == "fish" ? FISH_CRYPT : DES_CRYPT;
    for (const std::string& p : paths) {
      // A Notes database's key is the helper's copy's: plain files are
      // reported after the backup instead.
      if (is_notes_path(p)) continue;
      if (local_key_type(lo.root + "/qvs", p) == want) continue;
      say("--crypt %s: no %s key for %s: put one in %s/%s, or name the tree "
          "in %s/qvs/%s (qvsmaster key writes both)",
          o.crypt.c_str(), o.crypt == "fish" ? "Blowfish" : "DES", p.c_str(),
          p.c_str(), DEFAULT_CRYPTKEY_FILE, lo.root.c_str(), CRYPTREE_FILE);
      return exit_fatal;
    }
  }
  // The archive's place is checked before the agent is asked anything: a
  // directory or a folder that cannot be written stops here.
  archive_writer ar;
  ar.set_sync(o.sync);
  if (o.archive == "-") {
    if (::isatty(1) == 1) {
      say("-f -: refusing to write an archive to a terminal");
      return exit_fatal;
    }
    // The archive takes standard output; messages and the summary go to
    // standard error.
    const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    std::fflush(stdout);
    if (fd < 0 || ::dup2(2, 1) < 0 || !ar.open_fd(fd, &err)) {
      say("%s", err.empty() ? std::strerror(errno) : err.c_str());
      return exit_fatal;
    }
  } else if (!ar.open(o.archive, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  std::string exclude = exclude_re;
  if (lo.host.empty()) {
    // The archive may lie in a tree being backed up: it is left out.
    std::vector<std::string> trees;
    for (const std::string& p : paths)
      if (!is_notes_path(p)) trees.push_back(p);
    const std::string own = own_files_expr(trees, ar.own_files());
    if (!own.empty())
      exclude = exclude.empty() ? own : "(" + exclude + ")|" + own;
  }

  agent_link link;
  if (!link.open(lo, &err)) {
    say("%s", err.c_str());
    ar.discard();
    return exit_fatal;
  }
  // The agent's clock decides what a later incremental backup takes.
  packet tp;
  long long started = 0;
  if (!link.request("RGETTIME", {}, &err, false) || !link.read(tp, &err)) {
    say("cannot read the agent's time: %s", err.c_str());
    ar.discard();
    return exit_fatal;
  }
  if (tp.code != NR_OK || tp.args().empty()) {
    say("the agent refused to give its time: %s", answer_text(tp).c_str());
    ar.discard();
    return exit_fatal;
  }
  started = std::atoll(tp.args()[0].c_str());
  if (!lo.host.empty()) {
    // Paths on another host are asked about first, for the same reason.
    const int pr = probe_roots(link, paths, o.follow, &err);
    if (pr != 0) {
      say("%s", err.c_str());
      ar.discard();
      return exit_fatal;
    }
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  text_fields h = {
      {"format", std::to_string(archive_format)},
      {"agent_version", link.version()},
      {"host", lo.host.empty() ? std::string(host) : lo.host},
      {"started", std::to_string(started)},
      {"started_text", iso_time(started)},
      {"compress", o.compress},
      {"crypt", o.crypt},
      {"filter", filter},
      {"include", include_re},
      {"exclude", exclude_re},
      {"one_file_system", o.one_file_system ? "1" : "0"},
      {"follow", o.follow ? "1" : "0"},
      {"keep_atime", o.keep_atime ? "1" : "0"},
      {"since", since >= 0 ? std::to_string(since) : ""},
  };
  for (std::size_t i = 0; i < paths.size(); ++i)
    h.emplace_back("path." + std::to_string(i), paths[i]);
  if (!ar.text(frame_header, h)) {
    say("%s", ar.error().c_str());
    ar.discard();
    return exit_fatal;
  }

  backup_run run(link, ar, o, since, filter, include_re, exclude, exclude_re);
  // Local trees are counted meanwhile, for the share done and the time
  // left.  A filter's choice is not known before the agent applies it.
  if (lo.host.empty() && filter.empty() &&
      std::none_of(paths.begin(), paths.end(), is_notes_path)) {
    count_rules cr;
    cr.roots = paths;
    cr.include = include_re;
    cr.exclude = exclude;
    cr.skip_dirs = exclude_re;
    cr.since = since;
    cr.follow = o.follow;
    cr.one_file_system = o.one_file_system;
    run.estimate(std::move(cr));
  }
  bool alive = true;
  for (const std::string& p : paths) {
    alive = run.root(p);
    if (!alive) break;
  }
  if (alive) alive = run.report();
  run.end_progress();
  if (alive) {
    const int st = link.close();
    if (st != 0) {
      run.fatal = link.ended().empty()
                      ? "the agent ended with status " + std::to_string(st)
                      : link.ended();
      alive = false;
    }
  } else {
    link.abort();
  }
  text_fields end = {
      {"status", alive ? "complete" : "incomplete"},
      {"reason", alive ? "" : run.fatal},
      {"records", std::to_string(run.records)},
      {"data_bytes", std::to_string(run.data_bytes)},
      {"stream_bytes", std::to_string(run.stream_bytes)},
      {"refused", std::to_string(run.refused)},
      {"report_errors", std::to_string(run.report_errors)},
      {"encrypted_files", std::to_string(run.encrypted_files)},
      {"plain_files", std::to_string(run.plain_files)},
  };
  // The names list is whole only when the backup finished.
  if (alive) end.emplace_back("names", std::to_string(run.names));
  if (!alive) say("%s", run.fatal.c_str());
  if (!ar.close(end, &err)) {
    if (alive || err != run.fatal) say("%s", err.c_str());
    return exit_fatal;
  }
  const double s = std::max(run.seconds(), 1e-3);
  // Holes travel as null blocks: the ratio is that of the data stored.
  const std::uint64_t filled =
      run.data_bytes > run.hole_bytes ? run.data_bytes - run.hole_bytes : 0;
  const double ratio =
      run.stored_bytes > 0
          ? static_cast<double>(filled) / static_cast<double>(run.stored_bytes)
          : 1.0;
  if (g_json) {
    print_json({{"command", "backup"},
                {"archive", o.archive},
                {"status", alive ? "complete" : "incomplete"},
                {"reason", alive ? "" : run.fatal},
                {"files", run.records},
                {"sent_bytes", run.stream_bytes},
                {"data_bytes", filled},
                {"hole_bytes", run.hole_bytes},
                {"stored_bytes", run.stored_bytes},
                {"compression_ratio", ratio},
                {"seconds", s},
                {"refused", run.refused},
                {"encrypted_files", run.encrypted_files},
                {"plain_files", run.plain_files},
                {"report", report_json(run.last_report)}});
  } else {
    char r[32];
    std::snprintf(r, sizeof r, "%.2f:1", ratio);
    std::printf(
        "%s: %llu files, %s of data%s, stored in %s (%s), %s sent, %.1f s, "
        "%s/s%s\n",
        o.archive.c_str(), static_cast<unsigned long long>(run.records),
        human_bytes(static_cast<double>(filled)).c_str(),
        run.hole_bytes > 0
            ? (" and " + human_bytes(static_cast<double>(run.hole_bytes)) +
               " of holes")
                  .c_str()
            : "",
        human_bytes(static_cast<double>(run.stored_bytes)).c_str(), r,
        human_bytes(static_cast<double>(run.stream_bytes)).c_str(), s,
        human_bytes(static_cast<double>(run.stream_bytes) / s).c_str(),
        alive ? "" : " (INCOMPLETE)");
  }
  if (!alive) {
    say("the archive `%s' is marked incomplete", o.archive.c_str());
    return exit_fatal;
  }
  const bool clear_sent =
      (o.crypt == "fish" || o.crypt == "des") && run.plain_files > 0;
  if (clear_sent)
    say("%llu files were sent unencrypted although --crypt %s was asked",
        static_cast<unsigned long long>(run.plain_files), o.crypt.c_str());
  return run.refused > 0 || run.report_errors > 0 || clear_sent ? exit_partial
                                                                : exit_ok;
}

}  // namespace qvs::master

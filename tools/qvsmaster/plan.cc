/*
 * Reads archives into per-record summaries, plans which records of a chain a restore sends, and
 * cuts a record stream down to those records. scan_archive drives archive_reader and a
 * stream_reader over the frames and fills an archive_scan: one record_info per record start,
 * header and end fields, report notes and the names note. plan_restore orders the scans, keeps the
 * chain from the newest full backup on, and picks per shown name the newest usable complete
 * record, marking it in take[archive][ordinal]. name_selection filters names by PATHs and compiled
 * include/exclude patterns. record_cutter then replays each archive's stream frame by frame and
 * emits the exact bytes of the records whose ordinal `want` accepts, so its ordinals must match
 * the scan's record numbering.
 */
#include "tools/qvsmaster/plan.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/notesvol.h"

namespace qvs::master {

// A record carrying "s_objbk" is named by it; "s_flloc" is used only when "s_locat" is absent;
// otherwise the record's path.
std::string raw_name(const stream_record& r) {
  if (r.has("s_objbk")) return r.get("s_objbk");
  if (!r.has("s_locat") && r.has("s_flloc")) return r.get("s_flloc");
  return r.path();
}

std::string shown_name(const stream_record& r) {
  const std::string n = raw_name(r);
  // The volume is prefixed only when "s_volum" equals it exactly, so raw "/a.nsf" becomes
  // "Lotus_Notes:/a.nsf" and a file "/a.nsf" stays as it is.
  return r.get("s_volum") == notes_volume ? notes_volume + n : n;
}

namespace {

// The length of a name's volume ("Lotus_Notes:"), before the "/" of its
// root; 0 for a file's name.
std::size_t volume_length(const std::string& name) {
  // sizeof counts the terminating NUL, so this is 12, the index of the "/" that follows the volume
  // in "Lotus_Notes:/a".
  return is_notes_path(name) ? sizeof notes_volume - 1 : 0;
}

// The caller must pass a non-empty name, since p[0] is read; set rejects empty names first.
// Example: "home/me/" becomes "/home/me/" and then "/home/me", while "/" keeps its one slash
// because of the size check.
std::string normal_path(const std::string& p) {
  // A Notes database is named with its volume, as list shows it.
  if (is_notes_path(p)) return notes_path(p);
  // As tar takes "home/me" for the member "/home/me": names in an archive
  // are absolute.
  std::string n =
      std::filesystem::path(p[0] == '/' ? p : "/" + p).lexically_normal();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

}  // namespace

// Copying is deleted, so each compiled pattern is owned by exactly one selection and freed once
// here.
name_selection::~name_selection() {
  xregfree(inc_);
  xregfree(exc_);
}

// paths_ and given_ grow in step, so index i of found_ refers to the same PATH in both and
// not_found can report the user's spelling. An empty pattern expression leaves its pointer null,
// which patterns_take treats as letting every name through.
bool name_selection::set(const std::vector<std::string>& paths,
                         const std::vector<std::string>& include,
                         const std::vector<std::string>& exclude, bool regex,
                         std::string* err) {
  for (const std::string& p : paths) {
    if (p.empty()) {
      *err = "an empty name";
      return false;
    }
    paths_.push_back(normal_path(p));
    given_.push_back(p);
  }
  found_.assign(paths_.size(), 0);
  std::string inc, exc;
  if (!selection_expr("--include", include, regex, &inc, err) ||
      !selection_expr("--exclude", exclude, regex, &exc, err))
    return false;
  if (!inc.empty()) inc_ = xregcmp(inc.c_str());
  if (!exc.empty()) exc_ = xregcmp(exc.c_str());
  return true;
}

namespace {

// `name` is `p` or lies below it.
bool under(const std::string& name, const std::string& p) {
  // "/", or "Lotus_Notes:/": a whole volume.
  if (!p.empty() && p.back() == '/') return name.compare(0, p.size(), p) == 0;
  // A prefix matches only at a component boundary: "/home/me" covers "/home/me" and "/home/me/x"
  // but not "/home/meta". Only a whole volume ends in "/" after normalisation, and its plain
  // prefix test keeps "/" from covering "Lotus_Notes:/a".
  return name == p ||
         (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
          name[p.size()] == '/');
}

}  // namespace

// xregxec is treated as matching only when it returns 1: a name must match --include when one is
// given, and must not match --exclude.
bool name_selection::patterns_take(const std::string& name) const {
  if (inc_ != nullptr && xregxec(inc_, name.c_str()) != 1) return false;
  if (exc_ != nullptr && xregxec(exc_, name.c_str()) == 1) return false;
  return true;
}

// With no PATHs, the patterns alone decide. Otherwise the name must also lie under at least one
// PATH.
bool name_selection::takes(const std::string& name) const {
  if (!paths_.empty() &&
      std::none_of(paths_.begin(), paths_.end(),
                   [&name](const std::string& p) { return under(name, p); }))
    return false;
  return patterns_take(name);
}

// The patterns are evaluated at most once per name, and only when some PATH not yet found covers
// it. A name that passes marks every such PATH at once.
void name_selection::saw(const std::string& name) {
  bool tested = false, through = false;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (found_[i] || !under(name, paths_[i])) continue;
    if (!tested) {
      through = patterns_take(name);
      tested = true;
    }
    if (through) found_[i] = 1;
  }
}

// The PATHs are reported in the user's spelling, not the normalised one.
std::vector<std::string> name_selection::not_found() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (!found_[i]) out.push_back(given_[i]);
  return out;
}

// Backslash is doubled as well, so the escaping is reversible. Example: "a\b<newline>" becomes
// "a\\b\n" in the note's text.
std::string escape_name(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string unescape_name(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    // Any other escaped character stands for itself, so "\\" yields one backslash.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// A name listed as a file or as kept is present. Otherwise it is present only when one of its
// ancestors, up to its volume root, is a tree whose contents were not listed.
bool archive_names::present(const std::string& name) const {
  if (files.count(name) != 0 || kept.count(name) != 0) return true;
  if (trees.empty()) return false;
  // Below a directory whose contents were not listed: nothing is known of
  // it, so an older version stands.  Up to the root of its volume.
  const std::size_t root = volume_length(name);
  // Example: for "/a/b/c", the candidates "/a/b" and then "/a" are tried, and the loop stops at
  // the root index (0 for files, 12 for Notes). The root itself is checked below as "/" or
  // "Lotus_Notes:/".
  for (std::size_t s = name.rfind('/'); s != std::string::npos && s > root;
       s = name.rfind('/', s - 1))
    if (trees.count(name.substr(0, s)) != 0) return true;
  return trees.count(name.substr(0, root) + "/") != 0;
}

std::string record_info::shown() const {
  return notes ? notes_volume + path : path;
}

// A header without "started", or with a non-number, gives 0, which sorts such an archive first.
long long archive_scan::started() const {
  const auto it = header.find("started");
  return it == header.end() ? 0 : std::atoll(it->second.c_str());
}

// A "since" field that is present but empty counts as a full backup.
bool archive_scan::incremental() const {
  const auto it = header.find("since");
  return it != header.end() && !it->second.empty();
}

// Always fills as much of *s as could be read; returns true only when no error was recorded.
bool scan_archive(const std::string& path, archive_scan* s, bool salvage) {
  s->path = path;
  archive_reader ar;
  std::string err;
  if (!ar.open(path, &err)) {
    s->error = err;
    return false;
  }
  ar.set_salvage(salvage);
  stream_reader rd(false, true);
  bool hunting = false;
  // The empty host is always in the set, as the field's own comment says, even when no record
  // names one.
  s->hosts.insert("");
  // Completes the last record_info, which on_name appended at the record's "s_abxvz_ftype".
  // complete is false for a record cut short by damage, a cut note or the end of the archive.
  auto take = [s](const stream_record& r, bool complete) {
    record_info& i = s->records.back();
    i.path = raw_name(r);
    i.dir = r.is_dir();
    i.regular = r.get("s_abxvz_ftype") == "S_IFREG";
    i.complete = complete;
    i.notes = r.get("s_volum") == notes_volume;
    for (const auto& [n, v] : r.props) {
      if (n == "s_host") s->hosts.insert(v);
      if (n == "s_objrst") {
        s->commands.push_back(i.path);
        i.command = true;
      }
    }
  };
  // The callbacks are installed again whenever rd is replaced after damage, since a new reader
  // starts with none.
  auto hook = [&]() {
    rd.on_name = [s](const std::string& n) {
      // Each record starts at its "s_abxvz_ftype" name, so entries are numbered in order of record
      // start. record_cutter numbers records the same way, which lets plan ordinals select the
      // same records there.
      if (n == "s_abxvz_ftype") s->records.emplace_back();
      if (n == "u_unch") s->records.back().unchanged = true;
      if (n == "s_flink") s->records.back().hard_link = true;
    };
    rd.on_record = [&take](const stream_record& r) { take(r, true); };
  };
  hook();
  archive_frame f;
  int rc;
  // next returns 1 for each frame read; a negative value is an error, reported after the loop only
  // if nothing failed earlier.
  while ((rc = ar.next(f)) == 1) {
    if (f.after_damage) {
      // What was read of the record in progress is all there is of it;
      // reading goes on at the next record that starts.
      if (const stream_record* p = rd.partial()) take(*p, false);
      // The checksum type learned so far is carried over to the fresh reader, since the records
      // that follow may rely on an earlier announcement.
      const int t = rd.cktype();
      rd = stream_reader(false, true);
      rd.set_cktype(t);
      hook();
      hunting = true;
    }
    // While hunting, a data frame without a record start is skipped whole. Only the bytes from the
    // start found are fed.
    if (f.type == frame_data && hunting) {
      const std::size_t i =
          find_record_start(f.payload.data(), f.payload.size());
      if (i == f.payload.size()) continue;
      hunting = false;
      if (!rd.feed(f.payload.data() + i, f.payload.size() - i)) {
        s->stream_fault = true;
        s->error = "malformed record stream in frame " +
                   std::to_string(f.index) + ": " + rd.error();
      }
      continue;
    }
    // The fields of the header frame become the scan's header.
    if (f.type == frame_header) s->header = parse_fields(f.text());
    if (f.type == frame_end) {
      s->end = parse_fields(f.text());
      // has_names compares this count with the sizes of the three lists, so a names note that was
      // only partly read is not trusted.
      if (s->end.count("names") != 0)
        s->names_listed = std::atoll(s->end["names"].c_str());
    }
    // After the first error, data is no longer fed, but notes are still read, so report and names
    // notes later in the archive are kept.
    if (f.type == frame_data && s->error.empty() &&
        !rd.feed(f.payload.data(), f.payload.size())) {
      s->stream_fault = true;
      s->error = "malformed record stream in frame " + std::to_string(f.index) +
                 ": " + rd.error();
    }
    if (f.type != frame_note) continue;
    const std::string text = f.text();
    const std::map<std::string, std::string> fields = parse_fields(text);
    const auto kind = fields.find("kind");
    if (kind == fields.end()) continue;
    // A cut note ends the record in progress: what was read of it is kept as incomplete and the
    // reader drops it.
    if (kind->second == "cut") {
      if (const stream_record* p = rd.partial()) take(*p, false);
      rd.discard_record();
    } else if (kind->second == "report" || kind->second == "refused") {
      const auto it = fields.find("path");
      if (it != fields.end()) {
        s->reported.insert(it->second);
        if (kind->second == "refused") s->refused.insert(it->second);
      }
    } else if (kind->second == names_kind) {
      std::size_t i = 0;
      while (i < text.size()) {
        std::size_t e = text.find('\n', i);
        if (e == std::string::npos) e = text.size();
        // Each line is "X NAME": lines shorter than 3 bytes, or without a space second, are
        // skipped. Example: "f /a\\b" adds "/a\b" to files.
        if (e - i > 2 && text[i + 1] == ' ') {
          const std::string n = unescape_name(text.substr(i + 2, e - i - 2));
          if (text[i] == 'f') s->names.files.insert(n);
          if (text[i] == 'k') s->names.kept.insert(n);
          if (text[i] == 't') s->names.trees.insert(n);
        }
        i = e + 1;
      }
    }
  }
  // A record still open when the frames end is recorded as incomplete.
  if (const stream_record* p = rd.partial()) take(*p, false);
  s->damage = ar.damage();
  if (rc < 0 && s->error.empty()) s->error = ar.error();
  return s->error.empty();
}

bool plan_restore(std::vector<archive_scan> scans, const name_selection& sel,
                  restore_plan* plan, std::string* err) {
  // The sort is stable, so archives with equal starts keep the order they were given in.
  std::stable_sort(scans.begin(), scans.end(),
                   [](const archive_scan& a, const archive_scan& b) {
                     return a.started() < b.started();
                   });
  // A full backup makes every archive before it useless.
  std::size_t first = 0;
  // first ends at the last full backup after sorting, or at 0 when every archive is incremental.
  for (std::size_t i = 0; i < scans.size(); ++i)
    if (!scans[i].incremental()) first = i;
  for (std::size_t i = 0; i < first; ++i)
    plan->warnings.push_back(scans[i].path + ": older than the full backup " +
                             scans[first].path + ", not used");
  scans.erase(scans.begin(), scans.begin() + static_cast<long>(first));
  if (scans.size() > 1 && scans.front().incremental())
    plan->warnings.push_back(
        scans.front().path +
        ": the oldest archive is incremental; files unchanged since before "
        "it are in none of the archives");
  // Example: when the previous archive started at 150 and this one holds changes since 200,
  // changes between 150 and 200 are in neither, so the chain is refused. A "since" at or before
  // 150 is accepted.
  for (std::size_t i = 1; i < scans.size(); ++i) {
    const long long since = std::atoll(scans[i].header["since"].c_str());
    if (scans[i].incremental() && since > scans[i - 1].started()) {
      *err = scans[i].path + " holds the changes since " +
             scans[i].header["since"] + ", after the start of " +
             scans[i - 1].path + " (" + std::to_string(scans[i - 1].started()) +
             "): the changes between them are in no archive given";
      return false;
    }
  }
  // What was present at the newest backup.
  const archive_scan& newest = scans.back();
  archive_names present;
  // A whole names list is trusted as it stands. Otherwise presence is rebuilt from the newest
  // archive's complete records, with report and refused note paths standing in for kept names and
  // unlisted trees.
  if (newest.has_names()) {
    present = newest.names;
    // Archives written before the names notes held volumes name a Notes
    // database there by its path alone (then no name has the volume).
    const bool volumes =
        std::any_of(present.files.begin(), present.files.end(),
                    [](const std::string& n) { return is_notes_path(n); });
    for (const record_info& r : newest.records)
      if (!volumes && r.notes && present.files.erase(r.path) != 0)
        present.files.insert(r.shown());
  } else {
    for (const record_info& r : newest.records)
      if (r.complete) present.files.insert(r.shown());
    present.kept = newest.reported;
    present.trees = newest.refused;
  }
  struct choice {
    std::size_t archive, ordinal;
    bool dir;
  };
  std::map<std::string, choice> winner;
  std::set<std::string> gone, want_contents;
  // The scan goes from the newest archive to the oldest, so the first complete record of a key
  // wins and older ones are skipped. An unchanged regular file that is not a hard link is passed
  // over, so that an older record with contents can win.
  for (std::size_t a = scans.size(); a-- > 0;) {
    const std::vector<record_info>& recs = scans[a].records;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      const record_info& r = recs[k];
      // Keyed as shown: a Notes database and a file of the same path are
      // two names.
      const std::string key = r.shown();
      if (!r.complete || winner.count(key) != 0) continue;
      // A name not present at the newest backup was deleted since; the set counts each such name
      // once.
      if (!present.present(key)) {
        gone.insert(key);
        continue;
      }
      if (r.regular && !r.hard_link && r.unchanged) {
        want_contents.insert(key);
        continue;
      }
      winner.emplace(key, choice{a, k, r.dir});
    }
  }
  plan->deleted = gone.size();
  // Lost names can only be told when the newest archive has a whole names list; unchanged-only
  // files are reported separately as no_contents.
  if (newest.has_names())
    for (const std::string& n : present.files)
      if (winner.count(n) == 0 && want_contents.count(n) == 0 && sel.takes(n))
        plan->lost.push_back(n);
  for (const std::string& n : want_contents)
    if (winner.count(n) == 0 && sel.takes(n)) plan->no_contents.push_back(n);
  // The names chosen, and the directories above them.
  std::set<std::string> above;
  std::vector<const std::pair<const std::string, choice>*> chosen;
  auto info = [&scans](const choice& c) -> const record_info& {
    return scans[c.archive].records[c.ordinal];
  };
  // Each name sel takes is chosen with all its ancestors up to the volume root. The walk stops at
  // the first ancestor already collected, since everything above it is already in the set.
  // Example: "/a/b/c" adds "/a/b", "/a", then "/".
  for (const auto& w : winner) {
    if (!sel.takes(info(w.second).shown())) continue;
    chosen.push_back(&w);
    // When everything is selected, every winner is chosen already, so there is no need to collect
    // ancestors.
    if (sel.all()) continue;
    // Up to the root of its volume: "/", or "Lotus_Notes:/".
    const std::size_t root = volume_length(w.first);
    for (std::size_t s = w.first.rfind('/'); s != std::string::npos && s > root;
         s = w.first.rfind('/', s - 1))
      if (!above.insert(w.first.substr(0, s)).second) break;
    above.insert(w.first.substr(0, root) + "/");
  }
  // An ancestor is sent only if its winning record is a directory. Ancestors sel takes are skipped
  // because they are already in chosen, and ancestors without a winning record send nothing.
  for (const std::string& d : above) {
    const auto it = winner.find(d);
    if (it != winner.end() && it->second.dir &&
        !sel.takes(info(it->second).shown()))
      chosen.push_back(&*it);
  }
  // Every archive gets a zeroed row as long as its record list, so the cutter can index any
  // ordinal it meets.
  plan->take.assign(scans.size(), {});
  for (std::size_t a = 0; a < scans.size(); ++a)
    plan->take[a].assign(scans[a].records.size(), 0);
  for (const auto* c : chosen) {
    plan->take[c->second.archive][c->second.ordinal] = 1;
    ++plan->chosen;
    if (scans[c->second.archive].records[c->second.ordinal].command)
      plan->commands.push_back(c->first);
  }
  // The sorted, trimmed chain is moved into the plan, so take's archive indexes refer to
  // plan->archives.
  plan->archives = std::move(scans);
  return true;
}

record_cutter::record_cutter() : rd_(false, true) { start_archive(); }

// Ordinals restart at 0 for each archive, matching the numbering of that archive's scan. The
// checksum announcement is also forgotten, since it belongs to one archive.
void record_cutter::start_archive() {
  next_ = 0;
  sending_ = false;
  announced_ = false;
  hunting_ = false;
  reset_reader();
}

// The checksum type is preserved across the reset, as scan_archive does after damage. Hunting then
// skips bytes until a record start.
void record_cutter::lose() {
  // The agent is brought to the end of what it was reading, made up of
  // zeros; the next record it is sent makes it drop this one and report it.
  if (sending_) {
    const std::string z = rd_.closing_bytes();
    if (!z.empty())
      (void)emit(reinterpret_cast<const std::uint8_t*>(z.data()), z.size());
  }
  sending_ = false;
  chosen_ = false;
  hunting_ = true;
  const int t = rd_.cktype();
  reset_reader();
  rd_.set_cktype(t);
}

void record_cutter::reset_reader() {
  rd_ = stream_reader(false, true);
  carry_.clear();
  carry_at_ = 0;
  rd_.on_name = [this](const std::string& n) {
    // The record's start is taken as n.size() + 1 bytes before the reader's offset: the name and
    // the one byte that follows it.
    if (n == "s_abxvz_ftype") {
      const std::size_t ord = next_++;
      // Without a `want` callback, every record is chosen.
      const bool chosen = !want || want(ord);
      event e{rd_.offset() - n.size() - 1, true, chosen, {}};
      // The checksum type an earlier record announced: the agent is told
      // again, in case that record stays behind.
      if (chosen && announced_)
        e.label = std::string("n_ckstype", sizeof "n_ckstype") +
                  std::to_string(rd_.cktype()) + '\0';
      ev_.push_back(std::move(e));
      chosen_ = chosen;
      return;
    }
    // The record's first name is not forwarded to on_name, because the branch above returns before
    // this point.
    if (n == "n_ckstype") announced_ = true;
    if (chosen_ && on_name) on_name(n);
  };
  // The end event sits just past the record. Only chosen records get a label, which on_sent later
  // receives.
  rd_.on_record = [this](const stream_record& r) {
    ev_.push_back({rd_.offset(), false, chosen_,
                   chosen_ ? record_label(r) : std::string()});
  };
}

// carry_at_ moves to the reader's offset, so emit_range never sends bytes of the dropped record
// from carry_.
void record_cutter::discard_record() {
  rd_.discard_record();
  // What went out of it stays with the agent, which drops it when the next
  // record starts.
  sending_ = false;
  chosen_ = false;
  carry_.clear();
  carry_at_ = rd_.offset();
}

// Offsets are stream positions, and base is the position of p[0]. Example: with carry_at_ 90,
// carry_ of 10 bytes, base 100, from 95 and to 130, this emits carry_[5..9] and then p[0..29].
bool record_cutter::emit_range(std::uint64_t from, std::uint64_t to,
                               const std::uint8_t* p, std::uint64_t base) {
  if (from < base) {
    // The record's first name began in the frame before.
    if (from < carry_at_) from = carry_at_;
    const std::size_t off = static_cast<std::size_t>(from - carry_at_);
    if (off < carry_.size() &&
        !emit(reinterpret_cast<const std::uint8_t*>(carry_.data()) + off,
              carry_.size() - off))
      return false;
    from = base;
  }
  if (to <= from) return true;
  return emit(p + (from - base), static_cast<std::size_t>(to - from));
}

// Returns true without sending anything while no record start has been found. Otherwise base is
// taken after the skipped bytes, so offsets and p stay aligned.
bool record_cutter::feed(const std::uint8_t* p, std::size_t n) {
  if (hunting_) {
    const std::size_t i = find_record_start(p, n);
    if (i == n) return true;
    hunting_ = false;
    p += i;
    n -= i;
  }
  const std::uint64_t base = rd_.offset();
  ev_.clear();
  halted_ = false;
  // The reader processes the whole frame before anything is emitted, so when on_name calls halt(),
  // nothing of this frame has gone out.
  if (!rd_.feed(p, n) || halted_) return false;
  std::uint64_t from = base, last_end = base;
  bool any = false;
  // Events come in stream order. A chosen start emits its label and opens a range; the next end
  // closes it and emits the bytes between.
  for (const event& e : ev_) {
    if (e.start) {
      if (!e.chosen) continue;
      if (!e.label.empty() &&
          !emit(reinterpret_cast<const std::uint8_t*>(e.label.data()),
                e.label.size()))
        return false;
      sending_ = true;
      from = e.at;
      continue;
    }
    last_end = e.at;
    any = true;
    if (!sending_) continue;
    if (!emit_range(from, e.at, p, base)) return false;
    sending_ = false;
    if (on_sent) on_sent(e.label);
  }
  // The chosen record continues into the next frame: everything up to the end of this frame goes
  // out now, so carry_ is emptied.
  if (sending_) {
    if (!emit_range(from, base + n, p, base)) return false;
    carry_.clear();
    carry_at_ = base + n;
    return true;
  }
  // Between records: keep the last bytes, which may begin the next
  // record's first name.  carry_ holds the stream bytes just before `base`.
  const std::uint64_t end = base + n;
  // At most the last 64 bytes are kept, and none from before the last record end in this frame.
  // These bytes may hold the start of a record whose start event only arrives with the next frame.
  // Example: base 1000, n 500 and a record ending at 1480 keep bytes 1480 to 1499.
  std::uint64_t start = end > 64 ? end - 64 : 0;
  if (any) start = std::max(start, last_end);
  std::string next;
  if (start < base) {
    // When the frame is shorter than 64 bytes, the kept bytes reach back into the previous carry_,
    // but no further than its first byte.
    start = std::max(start, carry_at_);
    if (start < base)
      next.assign(carry_, static_cast<std::size_t>(start - carry_at_),
                  static_cast<std::size_t>(base - start));
  }
  const std::uint64_t from_frame = std::max(start, base);
  next.append(reinterpret_cast<const char*>(p + (from_frame - base)),
              static_cast<std::size_t>(end - from_frame));
  carry_ = std::move(next);
  carry_at_ = end - carry_.size();
  return true;
}

}  // namespace qvs::master

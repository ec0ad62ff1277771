#pragma once
// What a restore or a listing takes from one archive or a chain of them: the
// records a selection of names picks, the newest version of each file of a
// chain, and the names an archive says were present when it was made.  Then
// the record stream cut down to the records chosen, byte for byte.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/xreg.h"
#include "tools/qvsmaster/archive.h"
#include "tools/qvsmaster/stream.h"

namespace qvs::master {

// Names given to restore or list: PATHs (each with everything below it),
// and --include / --exclude patterns as backup takes them.  Empty: all.
class name_selection {
 public:
  name_selection() = default;
  ~name_selection();
  name_selection(const name_selection&) = delete;
  name_selection& operator=(const name_selection&) = delete;
  // False with *err when a pattern cannot be used.
  bool set(const std::vector<std::string>& paths,
           const std::vector<std::string>& include,
           const std::vector<std::string>& exclude, bool regex,
           std::string* err);
  bool all() const {
    return paths_.empty() && inc_ == nullptr && exc_ == nullptr;
  }
  // The name is chosen for itself.  (A restore also takes the directories
  // above a chosen name, so that the tree comes back with its owners and
  // modes.)
  bool takes(const std::string& name) const;
  // A name the archive holds: every PATH it lies under, when the patterns
  // let it through, is found.
  void saw(const std::string& name);
  // The PATHs, as they were given, under which no name was seen: as tar
  // does, each is an error ("Not found in archive").
  std::vector<std::string> not_found() const;

 private:
  std::vector<std::string> paths_;  // absolute, no trailing "/"
  std::vector<std::string> given_;  // the same, as the user wrote them
  std::vector<char> found_;         // [path]: a name was seen under it
  bool patterns_take(const std::string& name) const;
  xregexp* inc_ = nullptr;
  xregexp* exc_ = nullptr;
};

// The name a record stands for, unescaped (list shows it escaped): what
// the names notes hold and what restores and listings choose by.
std::string raw_name(const stream_record& r);
// The same with its volume for a Notes database ("Lotus_Notes:/a.nsf"), so
// that it is never taken for a file of the same path: what list shows, and
// what the names notes hold.
std::string shown_name(const stream_record& r);

// One record of an archive, numbered in the order records start.
struct record_info {
  std::string path;
  bool dir = false;
  bool regular = false;    // a regular file (its contents are in the record)
  bool unchanged = false;  // "u_unch": listed without contents
  bool hard_link = false;  // "s_flink": a further name of a file sent before
  bool complete = false;   // reached its "n_cksum"
  bool command = false;    // carries "s_objrst", a command the agent runs
  bool notes = false;      // a Notes database (volume "Lotus_Notes:")
  // The name PATHs and patterns choose it by, as list shows it: with its
  // volume for a Notes database.
  std::string shown() const;
};

// The note of kind "names": what was present at the backup.  One line per
// name, "f NAME" a record of the archive, "k NAME" a file present but not
// backed up (refused, reported), "t NAME" a directory whose contents were
// not listed; names escaped (\\, \n, \r), Notes databases with their
// volume (archives written before had "f" names of Notes databases
// without it).
inline constexpr char names_kind[] = "names";
std::string escape_name(const std::string& s);
std::string unescape_name(const std::string& s);

struct archive_names {
  std::set<std::string> files, kept, trees;
  bool present(const std::string& name) const;
};

// What one reading of an archive found.
struct archive_scan {
  std::string path;
  std::map<std::string, std::string> header, end;
  std::vector<record_info> records;
  std::set<std::string> hosts;        // "s_host" values, and ""
  std::vector<std::string> commands;  // names of records with "s_objrst"
  archive_names names;
  long long names_listed = -1;     // names the end frame counts; -1 none
  std::set<std::string> reported;  // "report" and "refused" note paths
  std::set<std::string> refused;   // "refused" note paths
  std::string error;          // the first frame or stream fault; "" when none
  bool stream_fault = false;  // the record stream itself did not parse
  std::vector<archive_reader::damaged> damage;  // skipped in salvage
  long long started() const;
  bool incremental() const;
  // The names list, when the archive holds one whole.
  bool has_names() const {
    return names_listed >= 0 &&
           static_cast<std::size_t>(names_listed) ==
               names.files.size() + names.kept.size() + names.trees.size();
  }
};
// With `salvage`, damaged frames are skipped (archive_reader::set_salvage)
// and the stream is read on from the next record that starts.
bool scan_archive(const std::string& path, archive_scan* s,
                  bool salvage = false);

// The records to send from each archive of a restore.
struct restore_plan {
  std::vector<archive_scan> archives;   // the chain, oldest first
  std::vector<std::vector<char>> take;  // [archive][record ordinal]
  std::vector<std::string> warnings;
  // Regular files present at the newest backup whose contents no archive
  // of the chain holds (listed only as unchanged).
  std::vector<std::string> no_contents;
  std::size_t chosen = 0;             // records to send
  std::size_t deleted = 0;            // names of older archives gone since
  std::vector<std::string> commands;  // chosen records with a command
  // Files present at the last backup (its names list says so) of which no
  // archive holds a whole record: lost to damage.
  std::vector<std::string> lost;
};
// Orders the archives by their start, from the newest full backup on, and
// chooses for every name present at the newest backup (its names list, or
// its records and notes) that `sel` takes the newest record: the newest
// with contents for a regular file, the newest at all for anything else
// (a directory, a link: its properties are all it has).  The directories
// above a chosen name come with it.  False with *err when the archives do
// not make a chain (an incremental backup since a time after the start of
// the archive before it).
bool plan_restore(std::vector<archive_scan> scans, const name_selection& sel,
                  restore_plan* plan, std::string* err);

// Cuts a record stream, fed frame by frame, down to the records whose
// number `want` accepts.  What goes out is whole records, exactly as read
// (bytes between records are dropped); before the first record it sends of
// an archive, when an earlier record announced the checksum type, the
// announcement is repeated, since the record that carried it may be left
// out.
class record_cutter {
 public:
  record_cutter();
  // A new archive starts (chains feed several in turn).
  void start_archive();
  std::function<bool(std::size_t ordinal)> want;
  // Bytes to send: false stops the feed.
  std::function<bool(const std::uint8_t* p, std::size_t n)> emit;
  // A chosen record has gone out whole: its name as list shows it.
  std::function<void(const std::string&)> on_sent;
  // A property name of a chosen record, seen before its bytes go out.
  std::function<void(const std::string&)> on_name;
  // Reads one frame's bytes and sends what is chosen of them.  False when
  // the stream is malformed (tracker().error()), emit failed, or halt()
  // was called from on_name (then nothing of this frame went out).
  bool feed(const std::uint8_t* p, std::size_t n);
  void halt() { halted_ = true; }
  // Bytes were lost before the next frame: the record in progress is given
  // up, and the stream is read on from the next record that starts.
  void lose();
  // The note "cut": the record in progress is dropped.
  void discard_record();
  const stream_reader& tracker() const { return rd_; }
  // The record in progress is one being sent.
  bool sending() const { return sending_; }
  std::size_t records_started() const { return next_; }

 private:
  stream_reader rd_;
  std::size_t next_ = 0;  // ordinal of the next record to start
  bool sending_ = false;
  bool hunting_ = false;        // looking for a record start after lost bytes
  bool chosen_ = false;         // the record being read is to be sent
  bool announced_ = false;      // n_ckstype seen in this archive
  std::string carry_;           // the last bytes of the frame before, between
  std::uint64_t carry_at_ = 0;  // stream offset of carry_[0]
  struct event {
    std::uint64_t at;
    bool start;
    bool chosen;
    // A chosen record's name at its end; at its start, what goes out
    // before it.
    std::string label;
  };
  std::vector<event> ev_;
  bool halted_ = false;
  void reset_reader();
  bool emit_range(std::uint64_t from, std::uint64_t to, const std::uint8_t* p,
                  std::uint64_t base);
};

}  // namespace qvs::master

#pragma once
// The commands of qvsmaster.  Each returns the process exit status:
// 0 success; 1 the command ran to its end but something was not done
// (a path the agent refused, files in the report as errors, a verify fault);
// 2 it could not run or was cut short (the archive is then marked
// incomplete).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/qvsmaster/archive.h"
#include "tools/qvsmaster/link.h"

namespace qvs::master {

struct stream_record;
class name_selection;

inline constexpr int exit_ok = 0;
inline constexpr int exit_partial = 1;
inline constexpr int exit_fatal = 2;

struct backup_options {
  std::vector<std::string> paths;
  std::string archive;
  std::string since;             // DATE or ARCHIVE; empty: full backup
  std::string compress = "any";  // none|lz1|lz3|any
  std::string crypt = "any";     // none|des|fish|any
  std::string filter;
  std::vector<std::string> include;       // shell patterns, or with regex
  std::vector<std::string> exclude;       // regular expressions
  std::vector<std::string> exclude_from;  // files of patterns, one a line
  bool regex = false;
  bool one_file_system = false;
  bool follow = false;
  bool keep_atime = false;
  bool sync = false;  // the archive reaches the disk before it takes its name
};

struct restore_options {
  std::vector<std::string> archives;  // one, or a chain: full, incrementals
  std::string to;
  std::vector<std::string> paths;  // only these names (and all below)
  std::vector<std::string> include, exclude, exclude_from;
  bool regex = false;
  int mode = -1;  // -1: from the flags below
  bool numeric_owner = false;
  bool no_owner = false;
  bool no_perms = false;
  bool no_times = false;
  bool overwrite = false;
  bool salvage = false;         // skip damaged frames, restore all the rest
  bool check_first = false;     // read the whole archive before sending
  bool allow_commands = false;  // let the agent run commands of the archive
  // Where Notes databases ("Lotus_Notes:") are restored when --to is not
  // given; empty: they are not.
  std::string notes_dir;
};

struct key_options {
  std::string dir;
  std::string type = "fish";  // fish|des
  bool tree = false;          // the whole tree under dir, through the tree file
};

// Restoration mode bits of "s_rstcr".
inline constexpr int rst_times = 1;
inline constexpr int rst_perms = 2;
inline constexpr int rst_owner_id = 4;
inline constexpr int rst_owner_name = 8;
inline constexpr int rst_keep_newer = 16;
inline constexpr int rst_report_error = 64;
inline constexpr int rst_default = 91;

// The mode sent for the flags of `o` (or o.mode when given).
int restore_mode(const restore_options& o);

// "--since" as a time: an archive's start time less one second, "@SECONDS",
// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]" (local time).  False with *err.
bool parse_since(const std::string& s, long long* t, std::string* err);

// The agent's expression (s_rexi, s_rexe) for patterns given to `option`:
// shell patterns matched as tar does, or regular expressions with `regex`;
// each one is checked.  False with *err.
bool selection_expr(const char* option, const std::vector<std::string>& pats,
                    bool regex, std::string* out, std::string* err);
bool read_pattern_file(const std::string& path, std::vector<std::string>* pats,
                       std::string* err);
// Checks a filter with the agent's parser, sizes with k, M, G made KiB.
bool check_filter(std::string* filter, std::string* err);

// What reading a whole archive found.
struct archive_check {
  static constexpr std::size_t max_kept = 20;  // faults kept in `faults`
  std::uint64_t records = 0, blocks = 0, data = 0, encrypted = 0;
  std::vector<std::string> faults;  // the first max_kept, as verify says them
  long nfaults = 0;
  bool opened = true;    // the file opened as an archive
  bool readable = true;  // every frame checked out
  std::string frame_error;
  bool stream_ok = true;  // the record stream parsed
  std::string stream_error;
  // Every source host the records name ("s_host"), and "" for records sent
  // before any: what a restore must redirect.
  std::set<std::string> hosts;
  // Records that carry a command the agent runs to restore them
  // ("s_objrst"): name and command, shown escaped.
  std::vector<std::pair<std::string, std::string>> commands;
  std::map<std::string, std::string> end;
};
// Reads the whole archive, every frame digest checked; with `full`, also
// every record checksum and block, as verify does.
archive_check check_archive(const std::string& archive, bool full);

int cmd_backup(const link_options& lo, const backup_options& o);
// Lists the records that `sel` takes; a PATH of `sel` that matches
// nothing is named, and the status is then 2.
int cmd_list(const std::string& archive, bool verbose, name_selection& sel);
int cmd_verify(const std::string& archive);
int cmd_restore(const link_options& lo, const restore_options& o);
int cmd_exec(const link_options& lo, const std::string& command);
int cmd_time(const link_options& lo);
int cmd_key(const link_options& lo, const key_options& o);

// The status report of the agent (REPORT).
struct report_result {
  std::vector<std::string> lines;  // one per file: name, reason, code
  std::vector<text_fields> notes;  // the same, for the archive
  long errors = 0;
  std::string counters;  // "N errors, N directories and N files not treated"
};
bool read_report(agent_link& link, report_result* r, std::string* err);
void print_report(const report_result& r, const char* heading);

// A record's name as list shows it (control characters escaped).
std::string record_label(const stream_record& r);
// A name shown the same way.
std::string record_label_of(const std::string& name);

// Shared by the commands.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string human_bytes(double n);
// An agent's message in plain words: the system's text for the error number
// it carries, after what failed ("Cannot stat: No such file or directory");
// a message without a number is kept as it came.
std::string plain_message(const std::string& msg);

}  // namespace qvs::master

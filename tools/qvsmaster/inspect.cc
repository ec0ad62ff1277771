// qvsmaster list and verify: read an archive frame by frame, every digest
// checked, and the record stream inside it record by record.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "tools/qvsmaster/archive.h"
#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/notesvol.h"
#include "tools/qvsmaster/plan.h"
#include "tools/qvsmaster/progress.h"
#include "tools/qvsmaster/stream.h"

namespace qvs::master {

namespace {

// Names may hold any byte but NUL: control characters are shown escaped so
// that one file is one line.
std::string shown_name(const std::string& s) {
  // Each byte is rewritten on its own, and bytes from 0x80 up pass unchanged. A backslash is
  // doubled, so a real tab in "a<TAB>b" shows as a\tb, while a name holding a backslash and a t
  // shows as a\\tb.
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other control bytes and DEL become a backslash and three octal digits, for example 0x1B
      // gives \033. The highest value here is 0177, so the 8-byte buffer is enough.
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives the first column of an ls -l style mode. The non-POSIX types get letters of their own, and
// an unknown or absent type gives '?'.
char type_char(const std::string& t) {
  if (t == "S_IFREG") return '-';
  if (t == "S_IFDIR") return 'd';
  if (t == "S_IFLNK") return 'l';
  if (t == "S_IFCHR") return 'c';
  if (t == "S_IFBLK") return 'b';
  if (t == "S_IFIFO") return 'p';
  if (t == "S_IFNAM") return 'n';
  if (t == "S_IFOBJ") return 'o';
  if (t == "S_IFDEV") return 'v';
  return '?';
}

std::string mode_text(const stream_record& r) {
  std::string m(10, '-');
  m[0] = type_char(r.get("s_abxvz_ftype"));
  // Without n_mode the type letter is kept and all nine permission places become '?', so a missing
  // mode is not shown as an empty one.
  if (!r.has("n_mode")) {
    m.replace(1, 9, "?????????");
    return m;
  }
  const long long mode = r.num("n_mode");
  const char* rwx = "rwxrwxrwx";
  // Step i tests the bit 0400 >> i, so i = 0 is owner read and i = 8 is other execute (0001). A
  // mode of 0754 gives rwxr-xr--.
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) m[1 + i] = rwx[i];
  // Set-id and sticky bits take the matching execute place. It is lowercase when that execute bit
  // is set and uppercase when it is not, so 04644 shows rwSr--r--.
  if (mode & S_ISUID) m[3] = (mode & 0100) ? 's' : 'S';
  if (mode & S_ISGID) m[6] = (mode & 0010) ? 's' : 'S';
  if (mode & S_ISVTX) m[9] = (mode & 0001) ? 't' : 'T';
  // Access control list entries beyond the owner, group, other and mask
  // ones travel as "b_solacl": marked as ls -l marks them.
  if (r.has("b_solacl")) m += '+';
  return m;
}

// Names by precedence: s_objbk first, then s_flloc for a record without s_locat, then the Notes
// volume prefix, then the plain path. list, the labels, the fault texts and the command list of
// check_archive all use this, so the names they print agree.
std::string record_name(const stream_record& r) {
  if (r.has("s_objbk")) return r.get("s_objbk");
  if (!r.has("s_locat") && r.has("s_flloc")) return r.get("s_flloc");
  // A Notes database is named with its volume.
  if (r.get("s_volum") == notes_volume) return notes_volume + r.path();
  return r.path();
}

void print_record(const stream_record& r, bool verbose) {
  std::string name = shown_name(record_name(r));
  if (!verbose) {
    std::printf("%s\n", name.c_str());
    return;
  }
  // Owner and group fall back to the numeric ids when the names are empty. Size and time fall back
  // to n_fsize and n_modtim when n_size and n_mtime are absent.
  std::string owner = r.get("s_usr");
  if (owner.empty()) owner = r.get("n_uid");
  std::string group = r.get("s_grp");
  if (group.empty()) group = r.get("n_gid");
  const long long size = r.has("n_size") ? r.num("n_size") : r.num("n_fsize");
  const std::time_t mt = static_cast<std::time_t>(
      r.has("n_mtime") ? r.num("n_mtime") : r.num("n_modtim"));
  std::tm tm{};
  ::localtime_r(&mt, &tm);
  char when[32];
  // "YYYY-MM-DD HH:MM" is 16 characters, so it fits the 32-byte buffer.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  std::string extra;
  if (r.has("s_objrst"))
    extra += " [restore runs command: " + shown_name(r.get("s_objrst")) + "]";
  if (r.has("s_fslnk")) extra += " -> " + shown_name(r.get("s_fslnk"));
  if (r.has("s_flink")) extra += " link to " + shown_name(r.get("s_flink"));
  if (r.has("u_unch")) extra += " (unchanged)";
  if (r.has("u_ftrnc")) extra += " (changed while read)";
  // %10lld right-aligns sizes of up to ten digits, so the columns stay lined up. The notes in
  // extra follow the name.
  std::printf("%s %s/%s %10lld %s %s%s\n", mode_text(r).c_str(),
              shown_name(owner).c_str(), shown_name(group).c_str(), size, when,
              name.c_str(), extra.c_str());
}

// Says how many records carry a restore command, after a listing.
void note_commands(const std::string& path, std::size_t n) {
  // Nothing is printed when no record carries a command. n picks "holds" or "hold".
  if (n > 0)
    say("%s: %zu record%s a command that a restore would run as the agent's "
        "user (list -v shows them; restore runs them only with "
        "--allow-commands)",
        path.c_str(), n, n == 1 ? " holds" : "s hold");
}

}  // namespace

std::string record_label(const stream_record& r) {
  return shown_name(record_name(r));
}

std::string record_label_of(const std::string& name) {
  return shown_name(name);
}

archive_check check_archive(const std::string& path, bool full) {
  archive_check c;
  // Counts every fault but keeps only the first max_kept texts. With 25 faults, faults holds 20
  // and nfaults is 25, which verify uses to print the total.
  auto fault = [&c](const std::string& what) {
    if (c.faults.size() < archive_check::max_kept) c.faults.push_back(what);
    ++c.nfaults;
  };
  archive_reader ar;
  std::string err;
  // An archive that cannot be opened is also marked unreadable, and it is returned with zero
  // records.
  if (!ar.open(path, &err)) {
    c.opened = c.readable = false;
    c.frame_error = err;
    fault(err);
    return c;
  }
  stream_reader rd(full, !full);
  // "" stands for records sent before any s_host. It is inserted up front, so hosts is never empty
  // once the archive opened.
  c.hosts.insert("");
  // Shared by whole records, cut records and a record left open at the end. Parts that were sent
  // still reached the agent, so their hosts and commands must be counted.
  auto take_props = [&c](const stream_record& r) {
    for (const auto& [n, v] : r.props)
      if (n == "s_host") c.hosts.insert(v);
    if (r.has("s_objrst"))
      c.commands.emplace_back(shown_name(record_name(r)),
                              shown_name(r.get("s_objrst")));
  };
  rd.on_record = [&](const stream_record& r) {
    ++c.records;
    c.blocks += r.blocks;
    c.data += r.data_bytes;
    if (r.encrypted) ++c.encrypted;
    take_props(r);
    // Without full, only the counts, hosts and commands are gathered. Checksum and record faults
    // are reported only in full mode.
    if (!full) return;
    const std::string where = "record " + std::to_string(c.records) + " `" +
                              shown_name(record_name(r)) +
                              "' at stream offset " + std::to_string(r.offset);
    if (!r.cksum_ok())
      fault(where + ": checksum " + r.cksum_sent + " sent, " + r.cksum_ours +
            " computed");
    if (!r.fault.empty()) fault(where + ": " + r.fault);
  };
  archive_frame f;
  int rc;
  // ar.next gives 1 for each frame and stops the loop on any other value. A negative rc, checked
  // after the loop, means a frame could not be read.
  while ((rc = ar.next(f)) == 1) {
    // After the first parse failure, later data frames are not fed. One malformed spot then yields
    // a single fault rather than one per frame.
    if (f.type == frame_data && c.stream_ok &&
        !rd.feed(f.payload.data(), f.payload.size())) {
      c.stream_error = "malformed record stream in frame " +
                       std::to_string(f.index) + ": " + rd.error();
      fault(c.stream_error);
      c.stream_ok = false;
    }
    if (f.type == frame_note && parse_fields(f.text())["kind"] == "cut") {
      // The part received was sent on to the agent all the same.
      if (const stream_record* p = rd.partial()) take_props(*p);
      // A cut note drops the record in progress, so the next data frame starts a fresh record.
      rd.discard_record();
    }
    if (f.type == frame_end) c.end = parse_fields(f.text());
  }
  if (const stream_record* p = rd.partial()) take_props(*p);
  if (rc < 0) {
    c.readable = false;
    c.frame_error = ar.error();
    fault(ar.error());
  } else {
    // These checks run only when every frame was read. A missing end frame leaves status empty and
    // counts as incomplete. The end frame's record count is compared as text with the records
    // seen.
    if (c.stream_ok && !rd.at_boundary())
      fault("the record stream ends inside a record");
    if (c.end["status"] != "complete")
      fault("the archive is marked incomplete: " + c.end["reason"]);
    else if (c.end["records"] != std::to_string(c.records))
      fault("the end frame counts " + c.end["records"] +
            " records, the stream holds " + std::to_string(c.records));
  }
  return c;
}

int cmd_list(const std::string& path, bool verbose, name_selection& sel) {
  archive_reader ar;
  std::string err;
  if (!ar.open(path, &err)) {
    say("%s", err.c_str());
    return exit_fatal;
  }
  stream_reader rd(false);
  std::size_t commands = 0;
  nlohmann::json files = nlohmann::json::array();
  rd.on_record = [verbose, &commands, &sel, &files](const stream_record& r) {
    // With no PATH given, every record is listed. Otherwise saw() records each matched name, so
    // not_found() can later name the PATHs that matched nothing.
    if (!sel.all()) {
      const std::string name = record_name(r);
      if (!sel.takes(name)) return;
      sel.saw(name);
    }
    if (r.has("s_objrst")) ++commands;
    if (!g_json) {
      print_record(r, verbose);
      return;
    }
    nlohmann::json e = {{"name", record_name(r)}, {"mode", mode_text(r)}};
    if (verbose) {
      e["user"] = r.get("s_usr").empty() ? r.get("n_uid") : r.get("s_usr");
      e["group"] = r.get("s_grp").empty() ? r.get("n_gid") : r.get("s_grp");
      e["size"] = r.has("n_size") ? r.num("n_size") : r.num("n_fsize");
      e["mtime"] = r.has("n_mtime") ? r.num("n_mtime") : r.num("n_modtim");
      e["acl"] = r.has("b_solacl");
      if (r.has("s_fslnk")) e["link_target"] = r.get("s_fslnk");
      if (r.has("s_flink")) e["hard_link_to"] = r.get("s_flink");
      if (r.has("u_unch")) e["unchanged"] = true;
    }
    files.push_back(std::move(e));
  };
  // With --json the listing and its outcome are one object.  A PATH that
  // matched nothing is an error as in tar, once the whole archive was read.
  std::vector<std::string> missing;
  // Every return path after the reader opened goes through done. In JSON mode it prints the one
  // summary object, and it always passes the status through unchanged.
  auto done = [&](int status, const std::string& problem) {
    if (g_json)
      print_json({{"command", "list"},
                  {"archive", path},
                  {"status", problem.empty() ? "complete" : "faulty"},
                  {"problem", problem},
                  {"not_found", missing},
                  {"files", files}});
    return status;
  };
  archive_frame f;
  std::map<std::string, std::string> end;
  int rc;
  while ((rc = ar.next(f)) == 1) {
    if (f.type == frame_data && !rd.feed(f.payload.data(), f.payload.size())) {
      // stdout is flushed so the records listed so far are written out before the error message. A
      // malformed stream ends the listing with status 2.
      std::fflush(stdout);
      const std::string why = "malformed record stream in frame " +
                              std::to_string(f.index) + ": " + rd.error();
      say("%s: %s", path.c_str(), why.c_str());
      return done(exit_fatal, why);
    }
    if (f.type == frame_note && parse_fields(f.text())["kind"] == "cut")
      rd.discard_record();
    if (f.type == frame_end) end = parse_fields(f.text());
  }
  std::fflush(stdout);
  note_commands(path, commands);
  if (rc < 0) {
    say("%s: %s", path.c_str(), ar.error().c_str());
    return done(exit_fatal, ar.error());
  }
  missing = sel.not_found();
  for (const std::string& m : missing)
    say("%s: Not found in archive", m.c_str());
  // An unmatched PATH gives 2. An incomplete archive, or a stream ending inside a record, raises
  // the status to at least 1 through max, so 2 stays 2.
  const int found = missing.empty() ? exit_ok : exit_fatal;
  if (end["status"] != "complete") {
    say("%s: the archive is marked incomplete: %s", path.c_str(),
        end["reason"].c_str());
    return done(std::max(found, exit_partial),
                "marked incomplete: " + end["reason"]);
  }
  if (!rd.at_boundary()) {
    say("%s: the record stream ends inside a record", path.c_str());
    return done(std::max(found, exit_partial),
                "the record stream ends inside a record");
  }
  return done(found, "");
}

int cmd_verify(const std::string& path) {
  // Verify always does the full check. Only an archive that cannot be opened gives status 2; any
  // other fault gives 1.
  const archive_check c = check_archive(path, true);
  if (!c.opened) {
    say("%s", c.frame_error.c_str());
    return exit_fatal;
  }
  if (g_json) {
    note_commands(path, c.commands.size());
    print_json({{"command", "verify"},
                {"archive", path},
                {"ok", c.nfaults == 0},
                {"records", c.records},
                {"blocks", c.blocks},
                {"data_bytes", c.data},
                {"encrypted_records", c.encrypted},
                {"records_with_command", c.commands.size()},
                {"faults", c.faults},
                {"fault_count", c.nfaults}});
    return c.nfaults == 0 ? exit_ok : exit_partial;
  }
  for (const std::string& f : c.faults) std::printf("FAULT: %s\n", f.c_str());
  // Printed only when faults were dropped past max_kept, so the total is still known.
  if (c.nfaults > static_cast<long>(c.faults.size()))
    std::printf("... %ld faults in all\n", c.nfaults);
  std::string enc;
  // Encrypted records are checked by checksum and digest only, and the summary line says so.
  if (c.encrypted > 0)
    enc = ", " + std::to_string(c.encrypted) +
          " encrypted (checksum and digest only)";
  if (!c.commands.empty())
    enc += ", " + std::to_string(c.commands.size()) + " with a restore command";
  std::fflush(stdout);
  note_commands(path, c.commands.size());
  if (c.nfaults == 0) {
    std::printf("%s: OK: %llu records, %llu blocks, %s of data%s\n",
                path.c_str(), static_cast<unsigned long long>(c.records),
                static_cast<unsigned long long>(c.blocks),
                human_bytes(static_cast<double>(c.data)).c_str(), enc.c_str());
    return exit_ok;
  }
  std::printf("%s: FAILED: %ld fault%s (%llu records read)\n", path.c_str(),
              c.nfaults, c.nfaults == 1 ? "" : "s",
              static_cast<unsigned long long>(c.records));
  return exit_partial;
}

}  // namespace qvs::master

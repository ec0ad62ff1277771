// qvsmaster: a command-line backup master.  It drives the agent (started
// here on a socketpair, or reached through kdqd with --host) to back trees up
// into an archive, lists and verifies archives, and sends them back.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/startup.h"
#include "tools/qvsmaster/commands.h"
#include "tools/qvsmaster/notesvol.h"
#include "tools/qvsmaster/plan.h"
#include "tools/qvsmaster/progress.h"

// Reads the command line with CLI11 into option structs and loose variables, then runs the one
// subcommand given. The work runs inside a lambda that first completes the link options (an
// absolute root, the agent program, the Notes helper's registration, the shared-memory size from
// the environment), then hands off to the subcommand's cmd_ function and returns its exit status.
// Parse errors take a separate path that yields exit_ok for help and version and exit_fatal
// otherwise. Under --json every path ends by printing one JSON object on standard output.
int main(int argc, char** argv) {
  using namespace qvs::master;
  // Past a file-size limit (ulimit -f) a write fails with EFBIG, reported
  // like a full disk, instead of the signal killing the backup half-way.
  ::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{
      "qvsmaster: back up trees through the qvs agent, list, verify "
      "and restore the archives"};
  // Exactly one subcommand must be given; with fallthrough, options of the main app given after
  // the subcommand's name (such as --json or --host) are still taken by the main app.
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("qvsmaster ") +
                                        qvs::QVS_VERSION + " (archive format " +
                                        std::to_string(archive_format) + ")");
  // The flag writes the global g_json directly, so say() and the print helpers can consult it
  // without its being passed along.
  app.add_flag("--json", g_json,
               "end with one JSON object on standard output (the summary, "
               "the report) instead of the human summary; a command "
               "stopped before its work gives status \"failed\", its exit "
               "status and its messages");
  // One link_options serves every command that talks to the agent: backup, restore, exec, time and
  // key.
  link_options lo;
  app.add_option("--host", lo.host,
                 "reach the agent through kdqd on HOST[:PORT] (default port "
                 "617) instead of starting it here");
  app.add_option("--root", lo.root,
                 "installation root prepared for the local agent (default "
                 "$HOME/.qvsmaster)");
  app.add_flag("--shm", lo.shm,
               "talk to the agent through shared memory once it has "
               "started (same host only)");
  app.add_option("--agent", lo.agent_bin,
                 "the agent program to start (default: qvs next to "
                 "qvsmaster, or $QVS_AGENT)");
  std::string notes_dir, notes_helper;
  app.add_option("--notes-dir", notes_dir,
                 "Lotus Notes databases: the local agent's helper (service "
                 "NOTES) serves DIR as the volume Lotus_Notes:; restore puts "
                 "databases back there");
  app.add_option("--notes-helper", notes_helper,
                 "the helper program for --notes-dir (default: qvsnotes "
                 "next to qvsmaster, or $QVSNOTES)");

  backup_options bo;
  CLI::App* bk = app.add_subcommand("backup", "back PATHs up into ARCHIVE");
  bk->add_option("paths", bo.paths, "files and directories")->required();
  bk->add_option("-f,--file", bo.archive,
                 "the archive to write (- for standard output)")
      ->required();
  bk->add_option("--since", bo.since,
                 "incremental: files changed after DATE (YYYY-MM-DD "
                 "[HH:MM[:SS]], @SECONDS) or after the start of ARCHIVE");
  bk->add_option("--compress", bo.compress, "none|lz1|lz3|any (default any)");
  bk->add_option("--crypt", bo.crypt, "none|des|fish|any (default any)");
  bk->add_option("--filter", bo.filter, "filter expression (find-like)");
  // Without extra arguments, each --include takes one word, so in "--include '*.c' src" the word
  // src becomes a path and not a second pattern; the same holds for the other repeatable options
  // below.
  bk->add_option("--include", bo.include,
                 "only files matching PATTERN (shell pattern; repeatable)")
      ->allow_extra_args(false);
  bk->add_option("--exclude", bo.exclude,
                 "leave out what matches PATTERN, a directory with all below "
                 "it (shell pattern, matched as tar does; repeatable)")
      ->allow_extra_args(false);
  bk->add_option("--exclude-from", bo.exclude_from,
                 "exclusion patterns from FILE, one a line")
      ->allow_extra_args(false);
  bk->add_flag("--regex", bo.regex,
               "--include and --exclude take regular expressions matched "
               "against the whole name");
  bk->add_flag("--one-file-system", bo.one_file_system,
               "stay on the file system of each PATH");
  bk->add_flag("--follow", bo.follow, "follow symbolic links");
  bk->add_flag("--keep-atime", bo.keep_atime,
               "put access times back after reading");
  // The negated name !--no-sync writes false into the same bo.sync.
  bk->add_flag("--sync,!--no-sync", bo.sync,
               "wait for the archive to reach the disk before it takes its "
               "name, so that it survives a crash of the system (slower on "
               "a disk slower than the backup); --no-sync, the default, "
               "leaves it to the system as tar does");

  // list and verify share `archive`, which is fine because only one subcommand runs.
  std::string archive;
  bool verbose = false;
  CLI::App* ls = app.add_subcommand("list", "list the files of ARCHIVE");
  ls->add_option("-f,--file", archive, "the archive (- for standard input)")
      ->required();
  ls->add_flag("-v,--verbose", verbose, "type, mode, owner, size, time");
  std::vector<std::string> ls_paths, ls_include, ls_exclude;
  bool ls_regex = false;
  ls->add_option("paths", ls_paths,
                 "only these names, each with everything below it");
  ls->add_option("--include", ls_include,
                 "only names matching PATTERN (shell pattern; repeatable)")
      ->allow_extra_args(false);
  ls->add_option("--exclude", ls_exclude,
                 "leave out names matching PATTERN and all below them "
                 "(repeatable)")
      ->allow_extra_args(false);
  ls->add_flag("--regex", ls_regex,
               "--include and --exclude take regular expressions");

  CLI::App* vf = app.add_subcommand("verify", "check every record of ARCHIVE");
  vf->add_option("-f,--file", archive, "the archive (- for standard input)")
      ->required();

  restore_options ro;
  CLI::App* rs =
      app.add_subcommand("restore", "send ARCHIVE back to the agent");
  rs->add_option("-f,--file", ro.archives,
                 "the archive (- for standard input); several for a chain: "
                 "a full backup and the incremental ones after it, the "
                 "newest version of each file wins")
      ->required()
      ->allow_extra_args(false);
  rs->add_option("paths", ro.paths,
                 "only these names, each with everything below it");
  rs->add_option("--include", ro.include,
                 "only names matching PATTERN (shell pattern; repeatable)")
      ->allow_extra_args(false);
  rs->add_option("--exclude", ro.exclude,
                 "leave out names matching PATTERN and all below them "
                 "(repeatable)")
      ->allow_extra_args(false);
  rs->add_option("--exclude-from", ro.exclude_from,
                 "exclusion patterns from FILE, one a line")
      ->allow_extra_args(false);
  rs->add_flag("--regex", ro.regex,
               "--include and --exclude take regular expressions");
  rs->add_flag("--salvage", ro.salvage,
               "skip damaged frames of the archive and restore everything "
               "else; the files lost are named");
  rs->add_option("--to", ro.to,
                 "restore under DIR (DIR followed by each original path)");
  // Values outside 0..255 are rejected at parse time.
  rs->add_option("--mode", ro.mode, "restoration mode bits (default 91)")
      ->check(CLI::Range(0, 255));
  rs->add_flag("--numeric-owner", ro.numeric_owner, "owners by number");
  rs->add_flag("--no-owner", ro.no_owner, "leave owners alone");
  rs->add_flag("--no-perms", ro.no_perms, "leave permissions alone");
  rs->add_flag("--no-times", ro.no_times, "leave times alone");
  rs->add_flag("--overwrite", ro.overwrite,
               "also replace files changed since the backup");
  rs->add_flag("--allow-commands", ro.allow_commands,
               "let the agent run the restore commands that object records "
               "of the archive carry (list -v shows them); without it such "
               "an archive is not restored");
  rs->add_flag("--check-first", ro.check_first,
               "check the whole archive as verify does before sending "
               "anything: an archive with any fault restores nothing");

  // The command's words are gathered here and joined into one line before being sent.
  std::vector<std::string> command;
  CLI::App* ex = app.add_subcommand("exec", "run a shell command on the agent");
  ex->add_option("command", command, "the command")->required();

  CLI::App* tm = app.add_subcommand("time", "print the agent's clock");

  key_options ko;
  CLI::App* ky = app.add_subcommand(
      "key", "write a new encryption key for the files of DIR (mode 0600)");
  ky->add_option("dir", ko.dir, "the directory")->required();
  ky->add_option("--type", ko.type, "fish|des (default fish)");
  ky->add_flag("--tree", ko.tree,
               "for every file under DIR: the key goes into the root's qvs "
               "folder and DIR into its tree file");

  std::string help_on;
  CLI::App* hp = app.add_subcommand("help", "describe COMMAND (or all)");
  hp->add_option("command", help_on, "a command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and the like exit 0; a usage error is "could not run".  With
    // --json (before any "--"), the outcome is an object too.
    bool json = false;
    // Scanning stops at "--" so that a "--json" among the positional words (an exec command, say)
    // does not switch the output format.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
      json = json || std::string(argv[i]) == "--json";
    if (json && e.get_name() == "CallForHelp") {
      // The help of the command given, if any (App::help() goes to it).
      std::string topic;
      // The last parsed subcommand names the topic; with no subcommand the topic stays empty.
      for (CLI::App* sub : app.get_subcommands()) topic = sub->get_name();
      print_json({{"command", "help"}, {"topic", topic}, {"text", app.help()}});
      return exit_ok;
    }
    if (json && e.get_name() == "CallForVersion") {
      print_json({{"command", "version"},
                  {"version", qvs::QVS_VERSION},
                  {"archive_format", archive_format}});
      return exit_ok;
    }
    // app.exit prints the help, the version or the usage error and returns 0 only for the first
    // two, which is mapped to exit_ok.
    const int rc = app.exit(e) == 0 ? exit_ok : exit_fatal;
    if (json && rc != exit_ok) {
      // g_json is set here because --json was found by the scan above rather than by the parser,
      // and print_json_if_none needs it to emit the "usage" object carrying the kept message.
      g_json = true;
      keep_message(e.what());
      print_json_if_none("usage", rc);
    }
    return rc;
  }
  std::string command_name;
  // With exactly one subcommand required, this leaves its name; it becomes the command of the
  // fallback JSON object.
  for (CLI::App* sub : app.get_subcommands()) command_name = sub->get_name();
  // Every command ends with one JSON object under --json: its own, or one
  // of the messages that stopped it.
  const int rc = [&]() -> int {
    // With no --root given, default_root() supplies $HOME/.qvsmaster.
    if (lo.root.empty()) lo.root = default_root();
    // The agent works in a directory of its own: a relative root would name
    // another place there (its key trees among others).
    if (!lo.root.empty() && lo.root[0] != '/')
      lo.root = (std::filesystem::current_path() / lo.root).lexically_normal();
    // With no --agent given, $QVS_AGENT is used if set, otherwise "qvs" in qvsmaster's own
    // directory.
    if (lo.agent_bin.empty())
      lo.agent_bin = program_beside_me("QVS_AGENT", "qvs");
    if (!notes_dir.empty()) {
      if (notes_dir[0] != '/')
        notes_dir =
            (std::filesystem::current_path() / notes_dir).lexically_normal();
      // Trailing slashes are trimmed, so "/data/notes//" becomes "/data/notes"; the size check
      // keeps a lone "/" as it is.
      while (notes_dir.size() > 1 && notes_dir.back() == '/')
        notes_dir.pop_back();
      ro.notes_dir = notes_dir;
      std::string err;
      if (notes_helper.empty()) notes_helper = default_notes_helper();
      // Only a local agent gets the helper registered in its root's services file; with --host
      // only ro.notes_dir is used.
      if (lo.host.empty() &&
          !register_notes_helper(lo.root, notes_helper, notes_dir, &err)) {
        say("%s", err.c_str());
        return exit_fatal;
      }
    }
    // atoi turns a non-numeric value into 0, which the link treats as the default size.
    if (const char* v = std::getenv("SHARE_MEM_SIZE"); v != nullptr)
      lo.shm_size = std::atoi(v);

    if (*hp) {
      auto show = [&help_on](const std::string& text) {
        if (g_json)
          print_json({{"command", "help"}, {"topic", help_on}, {"text", text}});
        else
          std::printf("%s", text.c_str());
        return exit_ok;
      };
      // App::help() would describe the command parsed: "help" itself.
      if (help_on.empty())
        return show(app.get_formatter()->make_help(&app, "qvsmaster",
                                                   CLI::AppFormatMode::Normal));
      // The filter that accepts every subcommand lists all of them, not only the ones parsed, so
      // any command name can be looked up.
      for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_name() == help_on) return show(sub->help("qvsmaster"));
      say("help: no command `%s' (qvsmaster help lists them)", help_on.c_str());
      return exit_fatal;
    }
    if (*bk) return cmd_backup(lo, bo);
    if (*ls) {
      name_selection sel;
      std::string err;
      // An invalid selection stops the command before any archive is opened.
      if (!sel.set(ls_paths, ls_include, ls_exclude, ls_regex, &err)) {
        say("%s", err.c_str());
        return exit_fatal;
      }
      return cmd_list(archive, verbose, sel);
    }
    if (*vf) return cmd_verify(archive);
    if (*rs) {
      // A restore may read the archive twice: one from a pipe is kept first.
      std::string err;
      // spool_standard_input replaces "-" in place with the name of a kept copy, so the later
      // steps deal only with named files.
      for (std::string& a : ro.archives)
        if (a == "-" && !spool_standard_input(&a, &err)) {
          say("%s", err.c_str());
          return exit_fatal;
        }
      // One archive named twice (under two names, say) is read once.
      std::set<std::pair<dev_t, ino_t>> seen;
      std::vector<std::string> once;
      for (const std::string& a : ro.archives) {
        struct stat st {};
        if (::stat(a.c_str(), &st) == 0 &&
            !seen.emplace(st.st_dev, st.st_ino).second) {
          say("%s: given twice, read once", a.c_str());
          continue;
        }
        once.push_back(a);
      }
      ro.archives = std::move(once);
      return cmd_restore(lo, ro);
    }
    if (*ex) {
      std::string line;
      // Words are joined with single spaces: {"ls", "-l", "/tmp"} becomes "ls -l /tmp"; the
      // grouping of words that themselves contain blanks is lost.
      for (const std::string& w : command)
        line += (line.empty() ? "" : " ") + w;
      return cmd_exec(lo, line);
    }
    if (*tm) return cmd_time(lo);
    if (*ky) return cmd_key(lo, ko);
    return exit_fatal;
  }();
  // Emits the object for command_name with status rc only if nothing has printed one yet.
  print_json_if_none(command_name, rc);
  return rc;
}

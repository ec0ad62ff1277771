// qvsmaster and kdqd as an administrator meets them: what the listings show,
// what the messages say, the summaries, and a daemon's root set up from
// nothing.  The real programs throughout.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e.h"
#include "tests/support/net.h"

namespace qvs::e2e {
namespace {

using testpeer::free_port;

namespace fs = std::filesystem;

// Runs a shell command line; its exit status.
int sh(const std::string& line) {
  // std::system returns a wait status: a normal exit yields its code, a death by signal 128 plus
  // the signal's number, as a shell reports it (SIGKILL, 9, gives 137).
  const int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Single quotes make the shell take a path with spaces as one word; every path put on a command
// line below goes through here.
std::string q(const std::string& s) { return "'" + s + "'"; }

// The line of `listing` that ends with `name`.
std::string line_of(const std::string& listing, const std::string& name) {
  // The first line whose tail equals `name` wins. On no match the empty string comes back, so a
  // later substr(0, 12) yields "" and the expectation fails rather than throwing.
  for (const std::string& l : lines_of(listing))
    if (l.size() >= name.size() &&
        l.compare(l.size() - name.size(), name.size(), name) == 0)
      return l;
  return "";
}

TEST(QvsMasterList, VerboseMarksFilesWithAnAccessControlList) {
  temp_dir d;
  const std::string t = d / "tree";
  fs::create_directories(t + "/withdef");
  fs::create_directories(t + "/plaindir");
  write_bytes(t + "/acl", "a\n");
  write_bytes(t + "/plain", "p\n");
  ::chmod((t + "/acl").c_str(), 0640);
  // With the file at 0640, adding u:12345:r makes the mask r--, the union of group r and the named
  // entry, so the listing's group bits stay r-- and a + follows. The test is skipped when either
  // setfacl call fails.
  if (sh("setfacl -m u:12345:r " + q(t + "/acl") +
         " && setfacl -d -m u:12345:rx " + q(t + "/withdef") +
         " 2>/dev/null") != 0)
    GTEST_SKIP() << "no access control lists on this file system";
  const std::string arc = d / "a.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup", t, "-f", arc, "--root", d / "root"})
                .status,
            0);
  // -v makes each line begin with an ls -l style mode; the lines are picked by their ending name.
  const run_result r = run_master(d.path(), {"list", "-v", "-f", arc});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mask takes the group's place, as ls -l shows it.
  EXPECT_EQ(line_of(r.out, "/acl").substr(0, 12), "-rw-r-----+ ") << r.out;
  // A default ACL alone on a directory also earns the + while its group bits stay as they were.
  EXPECT_EQ(line_of(r.out, "/withdef").substr(0, 12), "drwxr-xr-x+ ") << r.out;
  // Ten mode characters and then the space: a file without an ACL has no eleventh mark.
  EXPECT_EQ(line_of(r.out, "/plain").substr(0, 11), "-rw-r--r-- ") << r.out;
  EXPECT_EQ(line_of(r.out, "/plaindir").substr(0, 11), "drwxr-xr-x ") << r.out;
  // Without -v, names only.
  EXPECT_TRUE(
      contains(run_master(d.path(), {"list", "-f", arc}).out, t + "/acl\n"));
}

// Runs qvsmaster with `args` as an ordinary user (nobody when this is root),
// its output in files under `dir`.  When that user cannot reach the build's
// programs (a build inside a private folder, as CI's), copies of qvsmaster
// and the agent beside it in `dir` are run instead.
run_result as_user(const std::string& dir, const std::string& args) {
  // As root the command is run under uid and gid 65534 with no supplementary groups; as anyone
  // else it is run unchanged.
  const std::string pre =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                       : "";
  std::string bin = QVS_BIN_DIR;
  // The check runs as the same user the command will, so it tells whether that user can execute
  // the build's own programs.
  if (sh(pre + "test -x " + q(bin + "/qvs")) != 0) {
    bin = dir + "/bin";
    fs::create_directories(bin);
    // Both programs are copied, so the copy of qvsmaster finds qvs beside it in the new bin
    // directory.
    for (const char* prog : {"qvsmaster", "qvs"})
      fs::copy_file(std::string(QVS_BIN_DIR) + "/" + prog, bin + "/" + prog,
                    fs::copy_options::overwrite_existing);
    ::chmod(bin.c_str(), 0755);
  }
  run_result r;
  // Output goes to the same two files on each call, truncated each time, so `dir` must be writable
  // by that user.
  r.status =
      sh(pre + q(bin + "/qvsmaster") + " " + args + " >" +
         q(dir + "/user.out") + " 2>" + q(dir + "/user.err") + " </dev/null");
  r.out = read_text(dir + "/user.out");
  r.err = read_text(dir + "/user.err");
  return r;
}

TEST(QvsMasterMessages, UnreadableDirectoriesAndForeignOwnersAsAUserMeetsThem) {
  temp_dir d;
  ::chmod(d.path().c_str(), 0777);  // the ordinary user works in here too
  const std::string t = d / "tree";
  fs::create_directories(t + "/closed");
  fs::create_directories(t + "/open");
  write_bytes(t + "/closed/secret", "s\n");
  write_bytes(t + "/open/f", "f\n");
  // Everyone gets read and write, and capital X gives execute to directories only. The next line
  // sets `closed` to mode 0, leaving it the one place the ordinary user cannot enter.
  sh("chmod -R a+rwX " + q(t));
  ::chmod((t + "/closed").c_str(), 0);
  {
    SCOPED_TRACE("a directory the agent cannot enter counts in the report");
    const run_result r =
        as_user(d.path(), "backup " + q(t) + " -f " + q(d / "u.qvs") +
                              " --root " + q(d / "uroot"));
    // Status 1: the backup ran to its end but had errors.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Standard error carries the agent's refusal with the request named; the report on standard
    // output repeats the message with only the code.
    EXPECT_TRUE(contains(r.err, t + "/closed: Cannot open directory: "
                                    "Permission denied (LISTDIR refused, "
                                    "code 23)"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "  " + t +
                                    "/closed: Cannot open directory: "
                                    "Permission denied (code 23)\n"))
        << r.out;
    EXPECT_TRUE(contains(
        r.out, "Report: 1 errors, 1 directories and 0 files not treated"))
        << r.out;
    // Neither stream shows a raw errno wording.
    EXPECT_FALSE(contains(r.out + r.err, "errno")) << r.out << r.err;
  }
  ::chmod((t + "/closed").c_str(), 0755);
  // Only root can make an archive of files owned by another user for the user's restore below.
  if (::geteuid() != 0) return;  // the archive below needs root's files
  {
    SCOPED_TRACE("a user's restore of root's files: no owner errors");
    const std::string arc = d / "root.qvs";
    // Made as root; the archive is then made world-readable so that the ordinary user can read it.
    ASSERT_EQ(run_master(d.path(), {"backup", t + "/open", "-f", arc, "--root",
                                    d / "root"})
                  .status,
              0);
    ::chmod(arc.c_str(), 0644);
    // The ordinary user cannot give files root's owner, yet the restore must end with status 0 and
    // no errors in its report.
    const run_result r =
        as_user(d.path(), "restore -f " + q(arc) + " --to " + q(d / "out") +
                              " --root " + q(d / "uroot"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Report: 0 errors")) << r.out;
    // The restore recreates the full original path beneath --to.
    EXPECT_EQ(read_text(d / "out" + t + "/open/f"), "f\n");
  }
}

// A daemon started from a shell line, its standard error in a file.
struct daemon_run {
  // -1 means not running; stop() puts it back, so the destructor never signals a pid twice.
  pid_t pid = -1;
  std::string err_file;
  daemon_run(const std::string& line, const std::string& err) : err_file(err) {
    // In the child: ORVA and KDQDIR are dropped from the environment, standard error is pointed at
    // `err`, and the shell execs the line.
    pid = ::fork();
    if (pid == 0) {
      ::unsetenv("ORVA");
      ::unsetenv("KDQDIR");
      // "exec" in front of the line makes the shell replace itself with the daemon, so `pid` is
      // the daemon's own pid, which the pid-file check relies on. _exit(126) leaves the child at
      // once should execl fail.
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      ::execl("/bin/sh", "sh", "-c", ("exec " + line).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(126);
    }
  }
  // Stops it with SIGTERM; its exit status.
  int stop() {
    int st = 0;
    ::kill(pid, SIGTERM);
    // Blocks until the process ends; -1 when waitpid reports another pid or an error.
    if (::waitpid(pid, &st, 0) != pid) return -1;
    pid = -1;
    // Same encoding as sh(): a daemon killed by SIGTERM (15) would give 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~daemon_run() {
    // A test that ends early on a failed ASSERT still gets its daemon stopped here.
    if (pid > 0) (void)stop();
  }
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  // lstat reports a symlink's own mode. & 07777 keeps permission, setuid, setgid and sticky bits
  // and drops the file type; a missing path gives 0.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Waits up to 10 s for `path` to exist.
bool wait_for(const std::string& path) {
  // 500 tries of 20 ms each make the 10 s.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) ::usleep(20000);
  // Checked once more so a file that appears during the last sleep still counts.
  return fs::exists(path);
}

TEST(Kdqd, InitWritesARootThatTheShippedUnitServesAtOnce) {
  temp_dir d;
  const std::string root = d / "orva",
                    kdqd = std::string(QVS_BIN_DIR) + "/kdqd";
  // --init builds the root from nothing; its standard output is kept to check the second run's
  // messages.
  ASSERT_EQ(sh(q(kdqd) + " --init " + q(root) + " >" + q(d / "init.out")), 0);
  EXPECT_EQ(mode_of(root + "/kdq/auth.cfg"), 0644u);
  EXPECT_EQ(mode_of(root + "/kdq/services"), 0644u);
  EXPECT_EQ(mode_of(root + "/qvs"), 0700u);
  EXPECT_EQ(mode_of(root + "/qvs/qvs.prf"), 0600u);
  EXPECT_TRUE(fs::exists(root + "/bin/qvs"));
  // The services file must hold a line for qvs, which the daemon serves at once.
  EXPECT_TRUE(contains(read_text(root + "/kdq/services"), "\nqvs  qvs  qvs\n"));
  // Run again, existing files are kept.
  write_bytes(root + "/kdq/kdq.cfg", "# mine\n");
  // The second --init must succeed and report kdq.cfg as kept instead of writing over it.
  ASSERT_EQ(sh(q(kdqd) + " --init " + q(root) + " >" + q(d / "init.out")), 0);
  EXPECT_TRUE(
      contains(read_text(d / "init.out"), "kept     " + root + "/kdq/kdq.cfg"));
  EXPECT_EQ(read_text(root + "/kdq/kdq.cfg"), "# mine\n");

  // The unit's ExecStart line, with this build's paths and a free port.
  std::string exec;
  // Reads the unit shipped in the source tree; should several lines begin with ExecStart=, the
  // last wins, and substr(10) drops the ten characters of "ExecStart=".
  for (const std::string& l : lines_of(
           read_text(std::string(QVS_SOURCE_DIR) + "/contrib/kdqd.service")))
    if (l.rfind("ExecStart=", 0) == 0) exec = l.substr(10);
  ASSERT_FALSE(exec.empty());
  // Replaces the first occurrence only. ASSERT_NE here returns from the lambda, not from the test.
  auto swap = [&exec](const std::string& from, const std::string& to) {
    const std::size_t at = exec.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    exec.replace(at, from.size(), to);
  };
  // The unit's fixed install paths give way to this build's program, a fresh root and a pid file
  // in the temporary directory.
  swap("/usr/local/bin/kdqd", kdqd);
  swap("/usr/orva", root);
  swap("/run/kdqd.pid", d / "kdqd.pid");
  const int port = free_port();
  ASSERT_GT(port, 0);
  // --port is added after the unit's own arguments.
  daemon_run k(exec + " --port " + std::to_string(port), d / "kdqd.err");
  // The pid file's appearance is taken as the daemon being ready.
  ASSERT_TRUE(wait_for(d / "kdqd.pid")) << read_text(d / "kdqd.err");
  // Holds because the shell exec'd the daemon instead of forking it.
  EXPECT_EQ(std::atoi(read_text(d / "kdqd.pid").c_str()), k.pid);

  fs::create_directories(d / "tree/sub");
  write_bytes(d / "tree/sub/f", "through the daemon\n");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  run_result r = run_master(
      d.path(), {"--host", host, "backup", d / "tree", "-f", d / "t.qvs"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_master(d.path(), {"list", "-f", d / "t.qvs"});
  EXPECT_TRUE(contains(r.out, (d / "tree") + "/sub/f\n")) << r.out;
  // A missing path on the agent's host: bad input, nothing written.
  r = run_master(d.path(),
                 {"--host", host, "backup", d / "none", "-f", d / "n.qvs"});
  // Status 2, as for bad input: no archive and no partial file may be left.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(contains(r.err, (d / "none") +
                                  ": Cannot stat: No such file or "
                                  "directory (FILEINFO refused, code 25)"))
      << r.err;
  EXPECT_FALSE(fs::exists(d / "n.qvs"));
  EXPECT_FALSE(fs::exists(d / "n.qvs.part"));

  // SIGTERM must give a clean exit 0 and remove the pid file.
  EXPECT_EQ(k.stop(), 0);
  EXPECT_FALSE(fs::exists(d / "kdqd.pid"));
}

TEST(Kdqd, RefusalsNameTheFileToFix) {
  temp_dir d;
  const std::string kdqd = std::string(QVS_BIN_DIR) + "/kdqd";
  {
    SCOPED_TRACE("no root");
    // A root that does not exist: exit 1, the path quoted as `path', and the way to create one
    // named.
    ASSERT_EQ(sh(q(kdqd) + " --foreground --root " + q(d / "none") + " 2>" +
                 q(d / "e")),
              1);
    const std::string e = read_text(d / "e");
    EXPECT_TRUE(contains(e, "`" + (d / "none") + "'")) << e;
    EXPECT_TRUE(contains(e, "kdqd --init")) << e;
    EXPECT_FALSE(contains(e, "Could not initialize")) << e;
  }
  // One broken root per case: what the daemon writes on standard error at start and what
  // qvsmaster's request meets.
  struct Case {
    const char* what;
    const char* services;  // null: none
    const char* auth;
    const char* daemon_says;  // on its standard error at start
    const char* master_says;
  };
  // The third case gives the daemon nothing to say at start (every text contains the empty
  // string), so only the master's message is checked.
  const Case cases[] = {
      {"no services file", nullptr, "*.* ALLOW * *\n",
       "no services file `ROOT/kdq/services'", "not in the services file"},
      {"no auth file", "qvs qvs qvs\n", nullptr,
       "no auth file `ROOT/kdq/auth.cfg'", "auth file"},
      {"an auth file for someone else", "qvs qvs qvs\n",
       "qvs.* ALLOW localhost someone_else\n", "", "kdq/auth.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own root, named after its text; the spaces in it are why q() quotes the
    // path.
    const std::string root = d / c.what;
    for (const char* sub : {"/kdq", "/bin", "/log", "/qvs"})
      fs::create_directories(root + sub);
    // The root's bin/qvs is a symlink to the build's program rather than a copy.
    fs::create_symlink(std::string(QVS_BIN_DIR) + "/qvs", root + "/bin/qvs");
    if (c.services != nullptr) write_bytes(root + "/kdq/services", c.services);
    if (c.auth != nullptr) write_bytes(root + "/kdq/auth.cfg", c.auth);
    const int port = free_port();
    daemon_run k(q(kdqd) + " --foreground --root " + q(root) + " --port " +
                     std::to_string(port),
                 root + "/kdqd.err");
    // The daemon starts and writes its pid under log even with its configuration missing or wrong.
    ASSERT_TRUE(wait_for(root + "/log/kdqd.pid"));
    std::string says = c.daemon_says;
    // "ROOT" in the expected message stands for this case's root path.
    if (const std::size_t at = says.find("ROOT"); at != std::string::npos)
      says.replace(at, 4, root);
    EXPECT_TRUE(contains(read_text(root + "/kdqd.err"), says))
        << read_text(root + "/kdqd.err");
    const run_result r = run_master(
        d.path(), {"--host", "127.0.0.1:" + std::to_string(port), "time"});
    // A simple time request is refused with status 2, its message naming the file to fix.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.master_says)) << r.err;
    EXPECT_EQ(k.stop(), 0);
  }
}

nlohmann::json json_of(const run_result& r) {
  // With exceptions off, unparsable text gives a discarded value instead of a throw, so the whole
  // of standard output must be one JSON value.
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

TEST(QvsMasterOutput, SummariesAndJsonForEveryCommand) {
  temp_dir d;
  const std::string t = d / "tree", root = d / "root";
  fs::create_directories(t + "/sub");
  std::string text;
  while (text.size() < 300000) text += "the same line again and again\n";
  write_bytes(t + "/sub/text", text);
  write_bytes(t + "/random", random_bytes(100000, 3));
  // truncate makes a 4 MiB file of nothing but a hole, and echo appends the four bytes "end\n"
  // after it.
  ASSERT_EQ(sh("truncate -s 4M " + q(t + "/holes") + " && echo end >>" +
               q(t + "/holes")),
            0);
  const std::string arc = d / "a.qvs";
  run_result r = run_master(d.path(), {"backup", t, "-f", arc, "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  // Five entries: the tree, sub, and the three regular files, so directories count among the
  // files.
  EXPECT_TRUE(contains(r.out, arc + ": 5 files, ")) << r.out;
  EXPECT_TRUE(contains(r.out, " of data and 4.0 MiB of holes, stored in "))
      << r.out;
  EXPECT_TRUE(contains(r.out, ":1), ")) << r.out;

  r = run_master(d.path(),
                 {"--json", "backup", t, "-f", d / "j.qvs", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = json_of(r);
  EXPECT_EQ(j["command"], "backup");
  EXPECT_EQ(j["status"], "complete");
  EXPECT_EQ(j["files"], 5);
  // 4 << 20 is 4194304 bytes, the truncated size.
  EXPECT_EQ(j["hole_bytes"], 4u << 20);
  // 300000 + 100000 + 4 = 400004 bytes of real data.
  EXPECT_EQ(j["data_bytes"], text.size() + 100000 + 4);
  EXPECT_GT(j["compression_ratio"].get<double>(), 1.5);
  EXPECT_EQ(j["report"]["errors"], 0);
  // Under --json the text report is not printed.
  EXPECT_FALSE(contains(r.out, "Report:")) << r.out;

  r = run_master(d.path(),
                 {"restore", "-f", arc, "--to", d / "out", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, arc + ": 5 files, ")) << r.out;
  EXPECT_TRUE(contains(r.out, "/s, mode 91, into ")) << r.out;
  r = run_master(d.path(), {"--json", "restore", "-f", arc, "--to", d / "out2",
                            "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  j = json_of(r);
  EXPECT_EQ(j["command"], "restore");
  EXPECT_EQ(j["files"], 5);
  EXPECT_EQ(j["status"], "complete");
  // The repeated text comes back byte for byte.
  EXPECT_EQ(read_text(d / "out2" + t + "/sub/text"), text);

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* command;
    const char* key;
  };
  fs::create_directories(d / "keys");
  // Every command, and those stopped before their work: one object each.
  const Case cases[] = {
      {{"--json", "verify", "-f", arc}, 0, "verify", "records"},
      {{"--json", "list", "-v", "-f", arc}, 0, "list", "files"},
      {{"--json", "time", "--root", root}, 0, "time", "agent_time"},
      {{"--json", "key", d / "keys"}, 0, "key", "key_file"},
      {{"--json", "help", "key"}, 0, "help", "text"},
      {{"--json", "restore", "--help"}, 0, "help", "text"},
      {{"--json", "--version"}, 0, "version", "version"},
      {{"--json", "verify", "-f", d / "none.qvs"}, 2, "verify", "messages"},
      {{"--json", "key", d / "keys"}, 2, "key", "messages"},
      {{"--json", "backup", d / "none", "-f", d / "n.qvs", "--root", root},
       2,
       "backup",
       "messages"},
      {{"--json", "list"}, 2, "usage", "messages"},
      {{"--json", "exec", "--root", root, "--", "exit 3"}, 3, "exec", "exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    r = run_master(d.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    j = json_of(r);
    EXPECT_EQ(j["command"], c.command);
    EXPECT_TRUE(j.contains(c.key)) << r.out;
    // Every case stopped with status 2 must say "failed" and carry at least one message.
    if (c.status == 2) {
      EXPECT_EQ(j["status"], "failed");
      EXPECT_FALSE(j["messages"].empty()) << r.out;
    }
  }
  // The key file written by the first key case begins with the expected prefix.
  EXPECT_EQ(read_text(d / "keys/.cryptkey.zeb").rfind("FISH \"", 0), 0u);
  // `j` still holds the last case's object, the exec one, whose command ended with 3.
  EXPECT_EQ(j["exit"], 3);
  j = json_of(run_master(d.path(), {"--json", "list", "-v", "-f", arc}));
  ASSERT_EQ(j["files"].size(), 5u);
  // The first listed entry is the tree's own directory.
  EXPECT_EQ(j["files"][0]["name"], t);
  EXPECT_EQ(j["files"][0]["mode"], "drwxr-xr-x");
}

TEST(QvsMasterOutput, VersionAndHelpOnACommand) {
  temp_dir d;
  run_result r = run_master(d.path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "qvsmaster 4.2.9-1")) << r.out;
  r = run_master(d.path(), {"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Usage: qvsmaster [OPTIONS] SUBCOMMAND"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "  restore ")) << r.out;
  r = run_master(d.path(), {"help", "restore"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "--check-first")) << r.out;
  // The help for restore holds restore's options only.
  EXPECT_FALSE(contains(r.out, "--compress")) << r.out;
  r = run_master(d.path(), {"help", "nosuch"});
  // An unknown command in help gives status 2 and names it.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "nosuch")) << r.err;
  EXPECT_EQ(
      sh(q(std::string(QVS_BIN_DIR) + "/kdqd") + " --version >" + q(d / "v")),
      0);
  EXPECT_TRUE(contains(read_text(d / "v"), "kdqd 4.2.9-1"));
}

TEST(QvsMasterOutput, RestoreShowsProgressFittingTheTerminal) {
  // script gives the program a terminal; without it the test is skipped.
  if (sh("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script";
  temp_dir d;
  // A long directory name forces the progress line to be shortened to fit.
  const std::string t = d / "a-rather-long-directory-name-to-be-shortened/x";
  fs::create_directories(t);
  // Forty files of 300000 random bytes each, a different seed per file, make a restore long enough
  // to be drawn.
  for (int i = 0; i < 40; ++i)
    write_bytes(t + "/file" + std::to_string(i), random_bytes(300000, i));
  const std::string arc = d / "p.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup",
                                  d / "a-rather-long-directory-"
                                      "name-to-be-shortened",
                                  "-f", arc, "--root", d / "root"})
                .status,
            0);
  // A terminal of 60 columns; the line is redrawn five times a second, so
  // the agent is slowed to make it show.
  const std::string line = "stty cols 60; " +
                           q(std::string(QVS_BIN_DIR) + "/qvsmaster") +
                           " restore -f " + q(arc) + " --to " + q(d / "out") +
                           " --root " + q(d / "root") + " 2>&1 >/dev/null";
  // -q keeps script's own messages out, -e passes the program's status on, and the typescript goes
  // to /dev/null while the terminal's output is captured in `tty`. In the line, 2>&1 comes before
  // >/dev/null, so standard error, where the progress goes, reaches the terminal and standard
  // output is dropped.
  ASSERT_EQ(sh("script -qec " + q(line) + " /dev/null >" + q(d / "tty")), 0);
  const std::string tty = read_text(d / "tty");
  std::size_t shown = 0;
  // Each erase-to-end-of-line sequence starts a redrawn line; its text runs to the next carriage
  // return or newline.
  for (std::size_t at = tty.find("\033[K"); at != std::string::npos;
       at = tty.find("\033[K", at + 1)) {
    const std::size_t end = tty.find_first_of("\r\n", at);
    // at + 3 skips the three bytes of the escape sequence; when no end is found, the length wraps
    // and substr takes the rest.
    const std::string l = tty.substr(at + 3, end - at - 3);
    if (l.empty()) continue;
    ++shown;
    // At most 59 characters in 60 columns.
    EXPECT_LE(l.size(), 59u) << l;
    EXPECT_TRUE(contains(l, "% ") && contains(l, " files, ")) << l;
  }
  EXPECT_GE(shown, 1u) << tty;
}

}  // namespace
}  // namespace qvs::e2e

// qvsmaster as an administrator uses it: where the archive goes, what is
// refused before anything is sent, what is selected, and what the messages
// say.  The real master drives the real agent.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// Used where a test needs a shell: pipes, a changed directory or a file-size limit.
const std::string master_bin = std::string(QVS_BIN_DIR) + "/qvsmaster";

// Runs a shell command line; its exit status.
int shell(const std::string& line) {
  const int st = std::system(line.c_str());
  // Decoded like run_result's status, so shell results and run_master results compare against the
  // same numbers.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Single quotes make sh take each temporary path as one word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> listed(const std::string& dir,
                                const std::string& arc) {
  // One archived name per line of the list output.
  return lines_of(run_master(dir, {"list", "-f", arc}).out);
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Gives the later tests a top-level file and one in a subdirectory, a.txt and sub/b.gz.
void small_tree(const std::string& t) {
  fs::create_directories(t + "/sub");
  write_bytes(t + "/a.txt", "a\n");
  write_bytes(t + "/sub/b.gz", "b\n");
}

TEST(QvsMasterArchivePlace, LinksDevicesAndPipesAreWrittenNotReplaced) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  {
    SCOPED_TRACE("a symbolic link: its target receives the archive");
    fs::create_directories(d / "store");
    ASSERT_EQ(::symlink("store/t.qvs", (d / "link.qvs").c_str()), 0);
    // Dangling, then to a file that is replaced once on the disk.
    for (const char* sync : {"--no-sync", "--sync"}) {
      // The first pass, with --no-sync, meets a dangling link since store/t.qvs does not exist
      // yet; the second, with --sync, replaces the file the first one wrote.
      const run_result r = run_master(
          d.path(),
          {"backup", tree, "-f", d / "link.qvs", "--root", root, sync});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(d / "link.qvs"));
      EXPECT_TRUE(fs::is_regular_file(d / "store/t.qvs"));
      // No leftover ".part" beside the target shows the archive was moved into place, not
      // abandoned.
      EXPECT_FALSE(fs::exists(d / "store/t.qvs.part"));
      EXPECT_EQ(run_master(d.path(), {"verify", "-f", d / "link.qvs"}).status,
                0);
    }
  }
  {
    SCOPED_TRACE("a FIFO stays a FIFO");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing blocks until a reader opens it, so the reader thread must start
    // before the backup; read_text returns once the master closes its end.
    std::thread reader([&] { got = read_text(d / "fifo"); });
    const run_result r = run_master(
        d.path(), {"backup", tree, "-f", d / "fifo", "--root", root});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat((d / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(fs::exists(d / "fifo.part"));
    // The captured bytes go to a regular file so verify reads exactly what passed through the
    // FIFO.
    write_bytes(d / "from-fifo.qvs", got);
    EXPECT_EQ(
        run_master(d.path(), {"verify", "-f", d / "from-fifo.qvs"}).status, 0);
  }
  {
    SCOPED_TRACE("a character device is written in place, never synced");
    const run_result r = run_master(
        d.path(),
        {"backup", tree, "-f", "/dev/null", "--root", root, "--sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST(QvsMasterArchivePlace, StandardOutputAndInputThroughPipes) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  const std::string m = quoted(master_bin);
  // Backup to a pipe, its messages on standard error only.
  ASSERT_EQ(
      shell(m + " backup " + quoted(tree) + " -f - --root " + quoted(root) +
            " 2>" + quoted(d / "err") + " | cat >" + quoted(d / "p.qvs")),
      0);
  EXPECT_TRUE(contains(read_text(d / "err"), "Report: 0 errors"));
  // Only the first four bytes of the magic are compared, so the check holds for either archive
  // format.
  EXPECT_EQ(read_text(d / "p.qvs").compare(0, 4, "\x89QVS"), 0);
  // list and verify read a pipe; restore reads one (twice if it must).
  EXPECT_EQ(shell("cat " + quoted(d / "p.qvs") + " | " + m +
                  " verify -f - >/dev/null"),
            0);
  EXPECT_EQ(shell("cat " + quoted(d / "p.qvs") + " | " + m + " list -f - >" +
                  quoted(d / "list")),
            0);
  EXPECT_TRUE(contains(read_text(d / "list"), tree + "/sub/b.gz\n"));
  // The empty string and " --check-first" also name the target directories, "out" and "out
  // --check-first"; quoting keeps the space inside one argument.
  for (const char* extra : {"", " --check-first"}) {
    SCOPED_TRACE(extra);
    const std::string to = d / (std::string("out") + extra);
    EXPECT_EQ(shell("cat " + quoted(d / "p.qvs") + " | " + m +
                    " restore -f - --root " + quoted(root) + " --to " +
                    quoted(to) + extra + " >/dev/null"),
              0);
    // Restore recreates the tree's absolute path under the --to directory.
    EXPECT_EQ(read_text(to + tree + "/sub/b.gz"), "b\n");
  }
}

TEST(QvsMasterArchivePlace, BadPlacesFailAtOnceLeavingNothing) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  fs::create_directories(d / "adir");
  write_bytes(d / "afile", "");
  struct Case {
    std::string archive;
    const char* says;  // after "ARCHIVE: ", the name as given
    std::string left;  // must not exist afterwards
  };
  // A missing parent is checked through its first missing component, d/no, so nothing at all was
  // created along the path.
  const Case cases[] = {
      {d / "adir", "Is a directory", d / "adir.part"},
      {d / "no/such/dir/x.qvs", "cannot create: No such file or directory",
       d / "no"},
      {d / "afile/x.qvs", "Not a directory", d / "afile/x.qvs.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const run_result r =
        run_master(d.path(), {"backup", tree, "-f", c.archive, "--root", root});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.archive + ": " + c.says)) << r.err;
    EXPECT_EQ(r.out, "");  // stopped before the agent was asked anything
    EXPECT_FALSE(fs::exists(c.left));
    // Checked after each case: a failed backup must never have replaced the directory.
    EXPECT_TRUE(fs::is_directory(d / "adir"));
  }
  {
    SCOPED_TRACE("a restore into a file");
    const std::string arc = d / "t.qvs";
    ASSERT_EQ(run_master(d.path(), {"backup", tree, "-f", arc, "--root", root})
                  .status,
              0);
    const run_result r = run_master(
        d.path(), {"restore", "-f", arc, "--to", d / "afile", "--root", root});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, d / "afile" + ": Not a directory")) << r.err;
    EXPECT_EQ(r.out, "");
    // The file named as the restore target keeps its empty contents.
    EXPECT_EQ(read_text(d / "afile"), "");
  }
}

TEST(QvsMasterArchivePlace, AFullDeviceFailsTheBackupWithOneClearMessage) {
  // /dev/full refuses every write with ENOSPC.  A small archive meets it
  // only when the last buffer leaves at the end; a larger one meets it
  // while the backup runs, in the writer's own thread.
  if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
  temp_dir d;
  const std::string root = d / "root";
  // One archive with no big file and one with 5 << 20 = 5242880 bytes, so ENOSPC comes at the end
  // in the first and during the run in the second.
  for (const std::size_t big : {std::size_t{0}, std::size_t{5} << 20}) {
    SCOPED_TRACE(big);
    const std::string tree = d / ("tree" + std::to_string(big));
    small_tree(tree);
    if (big > 0) write_bytes(tree + "/big", random_bytes(big, 7));
    const run_result r =
        run_master(d.path(), {"backup", tree, "-f", "/dev/full", "--root", root,
                              "--compress", "none"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const std::string says = "/dev/full: cannot write: No space left on device";
    const std::size_t at = r.err.find(says);
    EXPECT_NE(at, std::string::npos) << r.err;
    // Searching again after the first hit proves the message appears exactly once, not once per
    // thread or retry.
    EXPECT_EQ(r.err.find(says, at + 1), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("a regular file past the file-size limit");
    // Its ".part" gives the space back; the older archive stays whole.
    const std::string tree = d / "limited", arc = d / "limited.qvs";
    small_tree(tree);
    write_bytes(arc, "older");
    write_bytes(tree + "/big", random_bytes(std::size_t{4} << 20, 8));
    // exec makes the master itself the shell's process, so the limit and the exit status are its
    // own; the 4194304-byte incompressible file cannot fit under it.
    const int st = shell("ulimit -f 2048 && exec " + quoted(master_bin) +
                         " backup " + quoted(tree) + " -f " + quoted(arc) +
                         " --root " + quoted(root) + " --compress none 2> " +
                         quoted(d / "limited.err") + " > /dev/null");
    EXPECT_EQ(st, 2) << read_text(d / "limited.err");
    EXPECT_TRUE(contains(read_text(d / "limited.err"),
                         arc + ".part: cannot write: File too large"))
        << read_text(d / "limited.err");
    EXPECT_FALSE(fs::exists(arc + ".part"));
    // The old archive under the final name is untouched, since writing only ever went to the
    // ".part".
    EXPECT_EQ(read_text(arc), "older");
  }
}

TEST(QvsMasterArchivePlace, TheArchiveIsNotBackedUpIntoItself) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  // Named relatively, through a link to the tree: still found.
  ASSERT_EQ(::symlink("tree", (d / "via").c_str()), 0);
  for (const std::string& arc : {d / "via/sub/self.qvs", tree + "/self.qvs"}) {
    SCOPED_TRACE(arc);
    // The first case leaves self.qvs in sub; without removing it the second case would list that
    // file and fail its check.
    fs::remove(tree + "/sub/self.qvs");
    for (int pass = 0; pass < 2; ++pass) {  // new, then over the old one
      const run_result r =
          run_master(d.path(), {"backup", tree, "-f", arc, "--root", root});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<std::string> names = listed(d.path(), arc);
      EXPECT_TRUE(has(names, tree + "/sub/b.gz")) << r.out;
      // Checked on both passes, so an archive left over from the first pass is also not picked up.
      for (const std::string& n : names)
        EXPECT_FALSE(contains(n, "self.qvs")) << n;
    }
  }
}

}  // namespace
}  // namespace qvs::e2e

namespace qvs::e2e {
namespace {

mode_t mode_of(const std::string& p) {
  struct stat st {};
  // Includes the setuid, setgid and sticky bits; a failed stat gives 0, so a missing file fails a
  // comparison with 0600.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(QvsMasterCrypt, RequiredEncryptionWithoutAKeyStopsBeforeSending) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  for (const char* type : {"fish", "des"}) {
    SCOPED_TRACE(type);
    const run_result r = run_master(
        d.path(),
        {"backup", tree, "-f", d / "c.qvs", "--root", root, "--crypt", type});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, " key for " + tree)) << r.err;
    EXPECT_EQ(r.out, "");
    // Neither the archive nor its ".part" exists, so the refusal came before any output file was
    // opened.
    EXPECT_FALSE(fs::exists(d / "c.qvs"));
    EXPECT_FALSE(fs::exists(d / "c.qvs.part"));
  }
}

TEST(QvsMasterCrypt, KeysWrittenByTheHelperAreUsedAndReported) {
  temp_dir d;
  const std::string tree = d / "tree", root = d / "root";
  small_tree(tree);
  // A key of the directory covers its own files, not those of sub/.
  run_result r = run_master(d.path(), {"key", tree, "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(tree + "/.cryptkey.zeb"), 0600u);
  r = run_master(d.path(), {"key", tree, "--root", root});
  // A second run on the same directory fails instead of overwriting the key.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "never replaced")) << r.err;
  r = run_master(d.path(), {"backup", tree, "-f", d / "dir.qvs", "--root", root,
                            "--crypt", "fish"});
  // Status 1: the backup completes, but b.gz in sub/ is not covered by the top directory's key and
  // is reported.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, tree + "/sub/b.gz: sent unencrypted")) << r.err;
  EXPECT_TRUE(contains(read_text(d / "dir.qvs"), "plain_files 1\n"));
  EXPECT_TRUE(
      contains(run_master(d.path(), {"verify", "-f", d / "dir.qvs"}).out,
               "1 encrypted"));

  // A key tree (relative root on purpose) covers everything below.
  ASSERT_EQ(::unlink((tree + "/.cryptkey.zeb").c_str()), 0);
  ASSERT_EQ(shell("cd " + quoted(d.path()) + " && " + quoted(master_bin) +
                  " key --tree tree --type des --root root >/dev/null"),
            0);
  // Every file the helper wrote next to qvs.prf must be owner-only.
  for (const auto& e : fs::directory_iterator(d / "root/qvs"))
    if (e.path().filename() != "qvs.prf") {
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  EXPECT_EQ(shell("cd " + quoted(d.path()) + " && " + quoted(master_bin) +
                  " backup tree -f tree.qvs --root root --crypt des "
                  ">/dev/null 2>&1"),
            0);
  // With the key tree both a.txt and sub/b.gz are encrypted, so no plain file remains and verify
  // counts 2.
  EXPECT_TRUE(contains(read_text(d / "tree.qvs"), "plain_files 0\n"));
  EXPECT_TRUE(
      contains(run_master(d.path(), {"verify", "-f", d / "tree.qvs"}).out,
               "2 encrypted"));
  r = run_master(d.path(), {"restore", "-f", d / "tree.qvs", "--root", root,
                            "--to", d / "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The restored contents show the key tree's key also decrypts.
  EXPECT_EQ(read_text(d / "out" + tree + "/sub/b.gz"), "b\n");
}

}  // namespace
}  // namespace qvs::e2e

namespace qvs::e2e {
namespace {

TEST(QvsMasterSelection, PatternsMatchAsTarDoesAndBadOnesStopTheBackup) {
  temp_dir d;
  const std::string t = d / "tree", root = d / "root";
  fs::create_directories(t + "/sub/cache");
  fs::create_directories(t + "/keep");
  for (const char* f :
       {"a.gz", "a.txt", "sub/b.gz", "sub/cache/x", "keep/c.txt"})
    write_bytes(t + "/" + f, "x\n");
  // 20000 bytes puts big above 10k and below 1M, the boundaries the filter cases use; the other
  // files are 2 bytes each.
  write_bytes(t + "/big", std::string(20000, 'b'));
  // The blank line is among the patterns on purpose; the case that reads this file expects the
  // same result as giving cache and *.txt directly.
  write_bytes(d / "patterns", "cache\n\n*.txt\n");
  struct Case {
    std::vector<std::string> option;
    std::vector<std::string> kept, left;
  };
  // Each case lists paths that must appear and paths that must not; e.g. the filter "-type d -o
  // -size +10k" keeps directories so the walk goes on, then keeps big (20000 bytes) and drops
  // a.txt (2 bytes).
  const Case cases[] = {
      {{"--exclude", "*.gz"},
       {"/a.txt", "/sub/cache/x"},
       {"/a.gz", "/sub/b.gz"}},
      // Without a slash, any component; a directory is not walked.
      {{"--exclude", "cache", "--exclude", "*.txt"},
       {"/a.gz", "/sub/b.gz"},
       {"/sub/cache/x", "/a.txt", "/keep/c.txt"}},
      {{"--exclude-from", d / "patterns"},
       {"/a.gz", "/big"},
       {"/sub/cache/x", "/a.txt", "/keep/c.txt"}},
      {{"--exclude", "sub/cache"}, {"/sub/b.gz"}, {"/sub/cache/x"}},
      {{"--exclude", t + "/keep"}, {"/a.txt"}, {"/keep/c.txt"}},
      {{"--include", "*.txt"}, {"/a.txt", "/keep/c.txt"}, {"/a.gz", "/big"}},
      {{"--regex", "--exclude", ".*\\.gz"}, {"/a.txt"}, {"/a.gz", "/sub/b.gz"}},
      {{"--filter", "-type d -o -size +10k"}, {"/big"}, {"/a.txt"}},
      {{"--filter", "-type d -o -size -1M"}, {"/a.txt", "/big"}, {}},
  };
  for (const Case& c : cases) {
    // The last option word names the case in failure output.
    SCOPED_TRACE(c.option.back());
    std::vector<std::string> args = {"backup",    t,        "-f",
                                     d / "s.qvs", "--root", root};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const run_result r = run_master(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = listed(d.path(), d / "s.qvs");
    for (const std::string& k : c.kept) EXPECT_TRUE(has(names, t + k)) << k;
    for (const std::string& l : c.left) EXPECT_FALSE(has(names, t + l)) << l;
  }
  // Each is refused before the agent is asked anything: an invalid regular expression, an unclosed
  // bracket, unparsable or refused filters and an unreadable pattern file.
  const std::vector<std::vector<std::string>> bad = {
      {"--regex", "--exclude", "*.gz"},
      {"--exclude", "[abc"},
      {"--filter", "garbage((("},
      {"--filter", "-size -10c"},
      {"--exclude-from", d / "no-such-file"},
  };
  for (const std::vector<std::string>& b : bad) {
    SCOPED_TRACE(b.back());
    std::vector<std::string> args = {"backup",      t,        "-f",
                                     d / "bad.qvs", "--root", root};
    args.insert(args.end(), b.begin(), b.end());
    const run_result r = run_master(d.path(), args);
    EXPECT_EQ(r.status, 2);
    // The message must quote the offending argument, which is always the last word of the case.
    EXPECT_TRUE(contains(r.err, b.back())) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(d / "bad.qvs.part"));
  }
}

}  // namespace
}  // namespace qvs::e2e

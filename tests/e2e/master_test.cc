// qvsmaster end to end: the real master drives the real agent on real trees,
// and its archives are listed, verified, damaged and sent back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "codec/checksum.h"
#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// Builds n bytes of readable text by stepping through the sentence with a stride of 7, plus one
// extra step every 13 bytes, so the output is the same on every run and uses only the sentence's
// characters. sizeof words minus one leaves out the terminating NUL. For i = 13 the index is 13*7
// + 1 = 92.
std::string text_bytes(std::size_t n) {
  static const char words[] =
      "a master walks the tree one directory at a time and keeps what the "
      "agent sends, record after record\n";
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = words[(i * 7 + i / 13) % (sizeof words - 1)];
  return s;
}

// Zero bytes between letters: a 0x00 turned into 0xFF leaves the default
// record checksum unchanged.
std::string zero_pattern(std::size_t n) {
  // Letters sit on even offsets and zeros on odd ones, with the letters cycling from A through Z;
  // for n = 6 the bytes are A, 0, C, 0, E, 0.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 2) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

// A tree with the kinds of entries a backup meets.
void make_tree(const std::string& t) {
  // One tree holds every kind of entry the tests below need: directories two levels deep, a large
  // text file, random data, an empty file, the zero pattern, names with a space and with a
  // newline, a symbolic link, a hard link and a file of mode 0600. With the top directory, these
  // are the 12 records the backup test expects.
  fs::create_directories(t + "/sub/deeper");
  write_bytes(t + "/text.txt", text_bytes(200000));
  write_bytes(t + "/random.bin", random_bytes(150000, 7));
  write_bytes(t + "/empty", "");
  write_bytes(t + "/zeros", zero_pattern(20000));
  write_bytes(t + "/sub/deeper/file", "deep\n");
  write_bytes(t + "/with space", "spaced\n");
  write_bytes(t + "/new\nline", "newline in the name\n");
  // The link target is relative, so the restored link compares equal by its text wherever the tree
  // is restored.
  ASSERT_EQ(::symlink("text.txt", (t + "/link").c_str()), 0);
  // After this, random.bin and hard share one inode with a link count of 2, and expect_same_tree
  // checks that the restore keeps them sharing one.
  ASSERT_EQ(::link((t + "/random.bin").c_str(), (t + "/hard").c_str()), 0);
  ASSERT_EQ(::chmod((t + "/sub/deeper/file").c_str(), 0600), 0);
}

// Compares a restored tree with the original: types, modes, contents, link
// targets, modification times of files, hard links sharing an inode.
void expect_same_tree(const std::string& orig, const std::string& copy) {
  // Maps each multiply-linked inode of the original to the first relative path met with it, so
  // that later paths with the same inode can be checked against that path in the copy.
  std::map<ino_t, std::string> first_of;
  // Only the original is walked, so extra entries in the copy go unnoticed; an entry missing from
  // the copy fails at the second lstat.
  for (const auto& e : fs::recursive_directory_iterator(orig)) {
    const std::string rel = e.path().lexically_relative(orig).string();
    SCOPED_TRACE(rel);
    const std::string o = e.path().string(), c = copy + "/" + rel;
    struct stat so {
    }, sc{};
    // lstat, not stat, so a symbolic link is compared as a link and not as the file it points to.
    ASSERT_EQ(::lstat(o.c_str(), &so), 0);
    ASSERT_EQ(::lstat(c.c_str(), &sc), 0) << "missing in the restored tree";
    EXPECT_EQ(so.st_mode, sc.st_mode);
    if (S_ISLNK(so.st_mode)) {
      EXPECT_EQ(fs::read_symlink(o), fs::read_symlink(c));
    } else if (S_ISREG(so.st_mode)) {
      EXPECT_EQ(read_text(o) == read_text(c), true) << "contents differ";
      EXPECT_EQ(so.st_mtime, sc.st_mtime);
      // Only regular files with st_nlink above 1 enter the map. On the first path emplace succeeds
      // and nothing more is compared; on a later path, the copy's inode must equal the one
      // restored for the first path.
      if (so.st_nlink > 1) {
        auto [it, fresh] = first_of.emplace(so.st_ino, rel);
        struct stat sf {};
        ASSERT_EQ(::lstat((copy + "/" + it->second).c_str(), &sf), 0);
        if (!fresh) {
          EXPECT_EQ(sf.st_ino, sc.st_ino) << "hard link lost";
        }
      }
    }
  }
}

// Runs backup, verify, list and restore once per compression method over the same tree. Each
// method gets its own archive and restore directory, and SCOPED_TRACE names the method in any
// failure.
TEST(QvsMaster, BackupListVerifyAndRestoreARealTree) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string root = d / "root";
  for (const char* method : {"none", "lz1", "lz3", "any"}) {
    SCOPED_TRACE(method);
    const std::string arc = d / (std::string("t-") + method + ".qvs");
    run_result r = run_master(d.path(), {"backup", tree, "-f", arc, "--root",
                                         root, "--compress", method});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "0 errors")) << r.out;
    EXPECT_EQ(r.err, "");  // no progress when standard error is a file
    // A successful backup leaves no ".part" file next to the finished archive.
    EXPECT_FALSE(fs::exists(arc + ".part"));

    r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The 12 records are the top directory and the 11 entries listed below, hard link included.
    EXPECT_TRUE(contains(r.out, ": OK: 12 records")) << r.out;

    // The list output escapes the newline in a name as a backslash and n, so each entry stays on
    // one line and lines_of can split the output.
    r = run_master(d.path(), {"list", "-f", arc});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = lines_of(r.out);
    // Both sides are sorted, so the check does not depend on the order in which the agent walks
    // the directory.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {tree,
                                     tree + "/empty",
                                     tree + "/hard",
                                     tree + "/link",
                                     tree + "/new\\nline",
                                     tree + "/random.bin",
                                     tree + "/sub",
                                     tree + "/sub/deeper",
                                     tree + "/sub/deeper/file",
                                     tree + "/text.txt",
                                     tree + "/with space",
                                     tree + "/zeros"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << r.out;

    const std::string to = d / (std::string("out-") + method);
    r = run_master(d.path(),
                   {"restore", "-f", arc, "--to", to, "--root", root});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Restore with --to places the original absolute path under the target, hence to + tree.
    expect_same_tree(tree, to + tree);
  }
}

TEST(QvsMaster, RestoreInPlaceKeepsNewerFilesUnlessOverwriting) {
  temp_dir d;
  const std::string tree = d / "tree";
  fs::create_directories(tree);
  write_bytes(tree + "/kept", "as backed up\n");
  write_bytes(tree + "/gone", "removed after the backup\n");
  const std::string arc = d / "t.qvs", root = d / "root";
  ASSERT_EQ(
      run_master(d.path(), {"backup", tree, "-f", arc, "--root", root}).status,
      0);
  // Puts the change to "kept" in a later second than the backup, so the restore judges it newer.
  next_second();
  write_bytes(tree + "/kept", "changed since\n");
  ASSERT_EQ(::unlink((tree + "/gone").c_str()), 0);

  // Without --to the archive restores to its original paths. The removed file comes back, while
  // the newer "kept" is left alone and reported on a line starting with two spaces.
  run_result r = run_master(d.path(), {"restore", "-f", arc, "--root", root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(tree + "/gone"), "removed after the backup\n");
  EXPECT_EQ(read_text(tree + "/kept"), "changed since\n");
  EXPECT_TRUE(contains(r.out, "  " + tree + "/kept: ")) << r.out;

  // With --overwrite the newer file is replaced whatever its time.
  r = run_master(d.path(),
                 {"restore", "-f", arc, "--root", root, "--overwrite"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(tree + "/kept"), "as backed up\n");
  EXPECT_TRUE(contains(r.out, "mode 75")) << r.out;
}

TEST(QvsMaster, EncryptionFollowsTheMaskAndKeyFiles) {
  temp_dir d;
  const std::string tree = d / "tree";
  fs::create_directories(tree);
  write_bytes(tree + "/a.txt", text_bytes(100000));
  write_bytes(tree + "/b.bin", random_bytes(70000, 9));
  struct Case {
    const char* what;
    const char* keyline;
    const char* crypt;
    const char* says;
  };
  // The cases share one archive path and rewrite the key file before each backup. The last case
  // keeps the key but passes --crypt none, so verify reports plain records: the top directory,
  // a.txt and b.bin make 3, and the key file is not among them.
  const Case cases[] = {
      {"Blowfish key", "FISH \"a fish key\"\n", "any", "2 encrypted"},
      {"DES key", "DES \"deskey12\"\n", "des", "2 encrypted"},
      {"key present, encryption not asked", "FISH \"a fish key\"\n", "none",
       "OK: 3 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(tree + "/.cryptkey.zeb", c.keyline);
    ASSERT_EQ(::chmod((tree + "/.cryptkey.zeb").c_str(), 0600), 0);
    const std::string arc = d / "e.qvs";
    run_result r = run_master(d.path(), {"backup", tree, "-f", arc, "--root",
                                         d / "root", "--crypt", c.crypt});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    // The key stays on the host: neither listed nor in the stream.
    r = run_master(d.path(), {"list", "-f", arc});
    EXPECT_FALSE(contains(r.out, ".cryptkey.zeb")) << r.out;
    // Only the Blowfish key's text is searched for in the raw archive bytes.
    EXPECT_FALSE(contains(read_text(arc), "a fish key"));
  }
}

TEST(QvsMaster, ProgressGoesToATerminal) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  int master = -1, slave = -1;
  // The child's standard error goes to the slave side, so qvsmaster sees a terminal there and
  // prints progress. Standard output goes to /dev/null, so only progress reaches the pty.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 2);
    const int n = ::open("/dev/null", O_WRONLY);
    ::dup2(n, 1);
    // If exec fails, the child exits with 126, so waitpid sees a nonzero status.
    const std::string bin = std::string(QVS_BIN_DIR) + "/qvsmaster";
    ::execl(bin.c_str(), "qvsmaster", "backup", tree.c_str(), "-f",
            (d / "p.qvs").c_str(), "--root", (d / "root").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ::close(slave);
  std::string seen;
  char buf[4096];
  // This loop ends only because the parent closed its own slave descriptor first; otherwise the
  // parent would itself hold a writer open and read would never report the end.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last writer is gone
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The progress text must include a file count, and text ending in "/s" followed by two spaces
  // and a path under the tree.
  EXPECT_TRUE(contains(seen, " files, ")) << seen;
  EXPECT_TRUE(contains(seen, "/s  " + tree)) << seen;
}

TEST(QvsMaster, SelectionOptionsReachTheAgent) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  struct Case {
    std::vector<std::string> option;
    std::vector<std::string> kept, left;
  };
  // Under --include "*.txt", the directory /sub/deeper is listed while the file inside it is not,
  // so the pattern leaves out files while directories are still kept and walked.
  const Case cases[] = {
      {{"--exclude", "*.bin"},
       {"/text.txt", "/sub/deeper/file"},
       {"/random.bin"}},
      {{"--include", "*.txt"},
       {"/text.txt", "/sub/deeper"},
       {"/random.bin", "/sub/deeper/file", "/empty"}},
      // The filter also judges directories: keep them explicitly.
      {{"--filter", "-type d -o -name file"},
       {"/sub/deeper/file"},
       {"/text.txt", "/zeros"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option[0]);
    // Every case writes to the same archive path, and each backup replaces the one before.
    const std::string arc = d / "s.qvs";
    std::vector<std::string> args = {"backup", tree,     "-f",
                                     arc,      "--root", d / "root"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    run_result r = run_master(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_master(d.path(), {"list", "-f", arc});
    const std::vector<std::string> names = lines_of(r.out);
    // Whole lines are compared with the absolute path, so "/sub/deeper" does not match the line
    // for "/sub/deeper/file".
    auto listed = [&](const std::string& rel) {
      return std::find(names.begin(), names.end(), tree + rel) != names.end();
    };
    for (const std::string& k : c.kept) EXPECT_TRUE(listed(k)) << k << r.out;
    for (const std::string& l : c.left) EXPECT_FALSE(listed(l)) << l << r.out;
  }
}

TEST(QvsMaster, VerboseListShowsTypeModeOwnerSizeAndLinks) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string arc = d / "t.qvs";
  ASSERT_EQ(
      run_master(d.path(), {"backup", tree, "-f", arc, "--root", d / "root"})
          .status,
      0);
  const run_result r = run_master(d.path(), {"list", "-v", "-f", arc});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* what;
    std::string starts, ends;
  };
  // Each case is found by the prefix and suffix of one line, which leaves the columns between them
  // unchecked. "deep\n" is 5 bytes, hence size 5 for the private file, and the empty file shows 0.
  const Case cases[] = {
      {"directory", "drwx", " " + tree},
      {"private file", "-rw------- root/root          5 ",
       " " + tree + "/sub/deeper/file"},
      {"symbolic link", "lrwxrwxrwx ", tree + "/link -> text.txt"},
      {"empty file", "-rw-r--r-- root/root          0 ", tree + "/empty"},
  };
  const std::vector<std::string> lines = lines_of(r.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool found = false;
    // rfind at position 0 tests for a prefix; the size check keeps the suffix comparison inside
    // the line.
    for (const std::string& l : lines)
      if (l.rfind(c.starts, 0) == 0 && l.size() >= c.ends.size() &&
          l.compare(l.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        found = true;
    EXPECT_TRUE(found) << r.out;
  }
  // The hard link shows as " link to " followed by a path in the tree, whichever of its two names
  // the archive holds first.
  EXPECT_TRUE(contains(r.out, " link to " + tree + "/")) << r.out;
}

TEST(QvsMaster, IncrementalSendsOnlyTheTouchedFile) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string root = d / "root";
  // Changes are compared in whole seconds.
  next_second();
  const std::string full = d / "full.qvs", incr = d / "incr.qvs";
  ASSERT_EQ(
      run_master(d.path(), {"backup", tree, "-f", full, "--root", root}).status,
      0);
  // The second wait keeps the write below in a later second than the full backup, so --since full
  // sees the file as changed.
  next_second();
  write_bytes(tree + "/sub/deeper/file", "changed contents\n");

  run_result r = run_master(
      d.path(), {"backup", tree, "-f", incr, "--root", root, "--since", full});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_master(d.path(), {"list", "-v", "-f", incr});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines marked "(unchanged)" count as entries carried without data. Any other line not starting
  // with 'd' counts as changed, so directories are left out of both counts.
  int unchanged = 0, changed = 0;
  for (const std::string& l : lines_of(r.out)) {
    if (contains(l, "(unchanged)")) {
      ++unchanged;
    } else if (l[0] != 'd') {
      ++changed;
      EXPECT_TRUE(contains(l, tree + "/sub/deeper/file")) << l;
      // "changed contents\n" is 17 bytes: 7 letters, a space, 8 letters and the newline.
      EXPECT_TRUE(contains(l, " 17 ")) << l;
    }
  }
  EXPECT_EQ(changed, 1) << r.out;
  // At least 7 of the untouched entries that are not directories must show as unchanged.
  EXPECT_GE(unchanged, 7) << r.out;
  // The data travelled: 17 bytes of contents in the whole archive.
  r = run_master(d.path(), {"verify", "-f", incr});
  EXPECT_EQ(r.status, 0) << r.out;
  // verify totals 17 B of data for the whole archive, so only the changed file's bytes were
  // stored.
  EXPECT_TRUE(contains(r.out, "17 B of data")) << r.out;
}

TEST(QvsMaster, FilesRemovedDuringTheWalkShowInTheReport) {
  temp_dir d;
  const std::string dir = d / "tree";
  fs::create_directories(dir);
  // Twelve one-byte files, named f0 to f11.
  for (int i = 0; i < 12; ++i) write_bytes(dir + "/f" + std::to_string(i), "x");
  // The first entry in the order the agent reads them becomes large: the
  // master stops itself while it arrives, which holds the agent inside this
  // file with the other names already read from the directory.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir))
    order.push_back(e.path().string());
  // 4 << 20 is 4 MiB, four times the 1 << 20 stop point passed below, so the stop comes while this
  // file is still arriving.
  write_bytes(order.front(), random_bytes(4 << 20, 3));
  const std::vector<std::string> after(order.begin() + 1, order.end());

  // QVSMASTER_STOP_AT is given 1048576 in the master's environment, and --compress none is passed
  // with it.
  const running m =
      start_master(d.path(),
                   {"backup", dir, "-f", d / "a.qvs", "--root", d / "root",
                    "--compress", "none"},
                   {{"QVSMASTER_STOP_AT", std::to_string(1 << 20)}});
  int st = 0;
  // WUNTRACED lets waitpid return when the child stops, not only when it ends. If the master ended
  // instead, the test fails and shows its standard error.
  ASSERT_EQ(::waitpid(m.pid, &st, WUNTRACED), m.pid);
  ASSERT_TRUE(WIFSTOPPED(st)) << "the master ended: " << read_text(m.err_file);
  // The other 11 files are removed while the agent is held; SIGCONT then lets the walk go on to
  // names that no longer exist.
  for (const std::string& p : after) ASSERT_EQ(::unlink(p.c_str()), 0);
  ::kill(m.pid, SIGCONT);
  const run_result r = wait_master(m);
  // Exit status 1 and a report "Not backed up (11):", followed by each removed path on its own
  // indented line.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.out, "Not backed up (" + std::to_string(after.size()) + "):"))
      << r.out;
  for (const std::string& p : after) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(contains(r.out, "  " + p + ": ")) << r.out;
  }
  // The archive still verifies, even though files vanished during the walk.
  EXPECT_EQ(run_master(d.path(), {"verify", "-f", d / "a.qvs"}).status, 0);
}

TEST(QvsMaster, DamagedArchivesAreCaught) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string arc = d / "t.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup", tree, "-f", arc, "--root",
                                  d / "root", "--compress", "none"})
                .status,
            0);
  // good holds the whole archive in memory, and every damaged case below is derived from it.
  const std::string good = read_text(arc);
  const std::vector<frame_pos> frames = frames_of(good);
  // The cases below rely on a header frame first, a data frame second and the end frame last.
  ASSERT_GE(frames.size(), 4u);
  ASSERT_EQ(frames.front().type, 'H');
  ASSERT_EQ(frames.back().type, 'E');
  // A zero byte of the "zeros" file as stored uncompressed.
  const std::size_t zero = good.find(zero_pattern(64));
  ASSERT_NE(zero, std::string::npos);
  const frame_pos& data = frames[1];
  ASSERT_EQ(data.type, 'D');

  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  // Returns a copy of good with one byte XORed by mask, so good stays intact for the next case.
  auto flip = [&](std::size_t at, unsigned char mask) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  // The frame type case XORs 'D' with 'D' ^ 'Q', which yields 'Q'. The frame length case changes
  // the byte right after the type.
  const Case cases[] = {
      {"zero byte turned into 0xFF (record checksum blind)",
       flip(zero + 1, 0xFF), "digest mismatch"},
      {"byte of a property name", flip(data.payload + 3, 0x20),
       "digest mismatch"},
      {"byte of the header", flip(frames[0].payload + 2, 0x01),
       "digest mismatch"},
      {"byte of a digest", flip(frames.back().offset - 1, 0x55),
       "digest mismatch"},
      {"frame length", flip(data.offset + 1, 0x7F), "announces"},
      {"frame type", flip(data.offset, 'D' ^ 'Q'), "unknown type"},
      {"cut inside a frame", good.substr(0, good.size() / 2), "truncated"},
      {"end frame missing", good.substr(0, frames.back().offset), "truncated"},
      {"bytes after the end", good + "x", "after the end frame"},
      {"magic only", good.substr(0, 8), "truncated"},
      {"not an archive", "hello world\n", "not an archive"},
  };
  // For each damaged archive, verify, list and a checked restore must all fail and name the
  // damage. A streamed restore must fail with status 2, yet leave on disk only bytes equal to the
  // original's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = d / "bad.qvs";
    write_bytes(bad, c.bytes);
    run_result r = run_master(d.path(), {"verify", "-f", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out + r.err, c.says)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, ": OK:")) << r.out;
    r = run_master(d.path(), {"list", "-f", bad});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    r = run_master(d.path(), {"restore", "-f", bad, "--check-first", "--to",
                              d / "never", "--root", d / "root"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "nothing restored")) << r.err;
    // With --check-first nothing is restored, and the target directory is never created.
    EXPECT_FALSE(fs::exists(d / "never"));
    // Streamed, the frames before the damage are restored and the damaged
    // one is never sent: every byte on disk is the original's.
    const std::string out = d / "streamed";
    fs::remove_all(out);
    r = run_master(d.path(),
                   {"restore", "-f", bad, "--to", out, "--root", d / "root"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    // When the damage comes before any file, nothing is restored and there is nothing to compare.
    if (!fs::exists(out + tree)) continue;
    for (const auto& e : fs::recursive_directory_iterator(out + tree)) {
      // is_regular_file follows links, so the symbolic link to text.txt is skipped by the explicit
      // is_symlink test.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      // rel keeps its leading slash, so tree + rel names the original file.
      const std::string rel =
          e.path().string().substr(out.size() + tree.size());
      SCOPED_TRACE(rel);
      const std::string got = read_text(e.path().string());
      const std::string want = read_text(tree + rel);
      // A partly restored file must be a prefix of the original, so got is compared with the first
      // got.size() bytes of it.
      EXPECT_EQ(got, want.substr(0, got.size()));
    }
  }
}

TEST(QvsMaster, ArchivesOfTheFirstFormatStillRestore) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string arc = d / "t.qvs", old = d / "old.qvs";
  ASSERT_EQ(run_master(d.path(), {"backup", tree, "-f", arc, "--root",
                                  d / "root", "--compress", "lz1"})
                .status,
            0);
  // The same frames with the first format's digests.
  const std::string now = read_text(arc);
  // Each frame's payload from a fresh lz1 archive is copied into a v1_archive, so the records are
  // the same and only the framing and digests change.
  v1_archive a;
  for (const frame_pos& f : frames_of(now))
    a.frame(f.type, now.substr(f.payload, f.len));
  write_bytes(old, a.bytes());
  run_result r = run_master(d.path(), {"verify", "-f", old});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, ": OK: 12 records")) << r.out;
  const std::string to = d / "out";
  r = run_master(d.path(),
                 {"restore", "-f", old, "--to", to, "--root", d / "root"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_same_tree(tree, to + tree);
  // A damaged byte is caught there too.
  std::string bad = a.bytes();
  // frames_of also reads the first format's layout; XOR 0x20 on the byte three into frame 1's
  // payload repeats the property-name case from the test above.
  bad[frames_of(bad)[1].payload + 3] ^= 0x20;
  write_bytes(old, bad);
  r = run_master(d.path(), {"verify", "-f", old});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out + r.err, "digest mismatch")) << r.out << r.err;
}

TEST(QvsMaster, MalformedRecordStreamsAreFaultsNotCrashes) {
  temp_dir d;
  // start opens a record, and most cases below build on it.
  const std::string start = bytes_of({"s_abxvz_ftype", "S_IFREG"});
  struct Case {
    const char* what;
    std::vector<std::string> data;
    const char* says;
  };
  // Each case is wrapped into an archive by archive_around. The block cases carry their own
  // numbers: b_00 with length 00008 covers "00009abc", where five digits announce 9 bytes but only
  // "abc", 3 bytes, follow; b_01 with length 00013 covers "00099" plus 8 raw bytes.
  const Case cases[] = {
      {"random bytes", {random_bytes(5000, 1), random_bytes(70, 2)}, "FAULT"},
      {"property before any record",
       {bytes_of({"n_mode", "420"})},
       "outside a record"},
      {"record without checksum", {start + start}, "without \"n_cksum\""},
      {"block longer than a packet",
       {start + bytes_of({"b_00", "70000"})},
       "impossible length"},
      {"block length not a number",
       {start + bytes_of({"b_00", "12x"})},
       "bad length"},
      {"compressed block that does not expand",
       {start + bytes_of({"b_01", "00013"}) + "00099" +
        std::string("\0\0\0\0\xff\xff\xff\xff", 8) +
        bytes_of({"n_cksum", "0"})},
       "do not expand"},
      {"stored block shorter than its true size",
       {start + bytes_of({"b_00", "00008"}) + "00009abc" +
        bytes_of({"n_cksum", "0"})},
       "3 bytes stored for 9"},
      {"checksum that does not add up",
       {start + bytes_of({"n_cksum", "1"})},
       "checksum 1 sent"},
      {"name without end",
       {start + std::string(5000, 'n')},
       "name longer than 1023"},
      {"unknown checksum type",
       {start + bytes_of({"n_ckstype", "7"})},
       "bad checksum type"},
      {"stream cut inside a record", {start + "s_mod"}, "inside a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string arc = d / "m.qvs";
    write_bytes(arc, archive_around(c.data));
    run_result r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    r = run_master(d.path(), {"list", "-f", arc});
    // list is only required to end with a status below 3.
    EXPECT_LT(r.status, 3) << r.err;
  }
}

// A record whose "n_cksum" is the sum of `type` over its other bytes.
std::string summed_record(const std::string& body, int type) {
  // The checksum covers body alone; then the property "n_cksum" and the checksum text are
  // appended, each ended by a NUL.
  chksum_acc acc;
  chksum_start(acc, type);
  chksum_add(acc, body.data(), body.size());
  return body + "n_cksum" + '\0' + chksum_text(acc, type).c_str() + '\0';
}

TEST(QvsMaster, RecordChecksumsFollowTheAnnouncedType) {
  // The first record announces the type; the records after it are summed
  // that way alone.  A stream that changes the type inside a later record
  // cannot have that record checked: it counts as a mismatch, never as
  // sound, and the records after it are checked again.
  temp_dir d;
  const std::string arc = d / "t.qvs";
  // file(name) builds one regular-file record with a single 8-byte stored block: five digits
  // announcing 3 bytes, then "abc".
  const auto file = [](const char* name) {
    return bytes_of(
               {"s_abxvz_ftype", "S_IFREG", "s_cmpnt", name, "b_00", "00008"}) +
           "00003abc";
  };
  for (const int type : {CHKSUM_FLETCHER, CHKSUM_CRC, CHKSUM_BYTESUM}) {
    SCOPED_TRACE(type);
    const std::string announce =
        bytes_of({"n_ckstype", std::to_string(type).c_str()});
    const std::string first = summed_record(file("a") + announce, type);
    const std::string second = summed_record(file("b"), type);
    // One announcing record followed by two plain ones must pass with status 0, so the type
    // announced first holds for the records after it.
    write_bytes(arc, archive_around({first, second, second}));
    run_result r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    const int other = (type + 1) % 3;
    // retyped is summed with other, so its checksum matches only if the new type were honoured
    // inside that record.
    const std::string retyped = summed_record(
        file("c") + bytes_of({"n_ckstype", std::to_string(other).c_str()}),
        other);
    write_bytes(arc, archive_around({first, retyped, second,
                                     summed_record(file("d") + announce, type),
                                     second}));
    r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "checksum type changed")) << r.out;
    // Only the retyped record: the one after it is summed every way, the
    // one announcing again and the last one its way.
    EXPECT_EQ(r.out.find("checksum type changed"),
              r.out.rfind("checksum type changed"))
        << r.out;
  }
}

TEST(QvsMaster, RefusalsAndAgentProblemsGiveClearMessages) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string root = d / "root";
  {
    // When one path is missing the backup exits 2 and writes no archive, not even a ".part".
    SCOPED_TRACE("a path that is not there, next to a good one: bad input");
    const std::string arc = d / "missing.qvs";
    const run_result r = run_master(
        d.path(),
        {"backup", d / "missing", tree + "/sub", "-f", arc, "--root", root});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, (d / "missing") + ": No such file")) << r.err;
    EXPECT_FALSE(fs::exists(arc));
    EXPECT_FALSE(fs::exists(arc + ".part"));
  }
  {
    SCOPED_TRACE("a directory marked to be left out");
    // The marker file keeps sub listed but none of its contents; it is removed afterwards, so the
    // tree is whole again for the cases that follow.
    write_bytes(tree + "/sub/.ZEB_NOBACKUP", "");
    const std::string arc = d / "marked.qvs";
    const run_result r =
        run_master(d.path(), {"backup", tree, "-f", arc, "--root", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "skipped: " + tree + "/sub: ")) << r.out;
    const run_result v = run_master(d.path(), {"list", "-f", arc});
    EXPECT_TRUE(contains(v.out, tree + "/sub\n")) << v.out;
    EXPECT_FALSE(contains(v.out, tree + "/sub/deeper")) << v.out;
    ::unlink((tree + "/sub/.ZEB_NOBACKUP").c_str());
  }
  {
    SCOPED_TRACE("an agent that cannot be started");
    const run_result r =
        run_master(d.path(), {"backup", tree, "-f", d / "x.qvs", "--root", root,
                              "--agent", d / "no-such-agent"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "cannot run the agent")) << r.err;
    EXPECT_FALSE(fs::exists(d / "x.qvs"));
  }
  {
    SCOPED_TRACE("an agent that exits before announcing itself");
    // /bin/false starts but exits 1 without writing anything, so the master must report both the
    // missing announcement and the exit status.
    const run_result r =
        run_master(d.path(), {"backup", tree, "-f", d / "y.qvs", "--root", root,
                              "--agent", "/bin/false"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "no announcement from the agent")) << r.err;
    EXPECT_TRUE(contains(r.err, "exited with status 1")) << r.err;
  }
  {
    SCOPED_TRACE("bad option values");
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--compress", "zip"},
          std::vector<std::string>{"--crypt", "rot13"},
          std::vector<std::string>{"--since", "yesterday"}}) {
      std::vector<std::string> args = {"backup",    tree,     "-f",
                                       d / "z.qvs", "--root", root};
      args.insert(args.end(), extra.begin(), extra.end());
      const run_result r = run_master(d.path(), args);
      EXPECT_EQ(r.status, 2) << extra[0];
      // Each rejected value must be named in the error, for example "zip" for --compress.
      EXPECT_TRUE(contains(r.err, extra[1])) << r.err;
    }
  }
}

TEST(QvsMaster, ExecAndTime) {
  temp_dir d;
  const std::string root = d / "root";
  struct Case {
    const char* command;
    int status;
    const char* says;
  };
  // The command's output (standard error merged), then its status.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"printf 'no end'", 0, "no end"},
      {"true", 0, ""},
      {"exit", 0, ""},
      {"kill -9 $$", 128, ""},
  };
  // exit with no number keeps the last status, 0 here. kill -9 $$ kills the shell itself, which
  // the master reports as status 128.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const run_result r =
        run_master(d.path(), {"exec", "--root", root, "--", c.command});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.says);
    // The message "killed by a signal" must appear exactly when the status is 128.
    EXPECT_EQ(contains(r.err, "killed by a signal"), c.status == 128) << r.err;
  }
  const long long before = std::time(nullptr);
  const run_result r = run_master(d.path(), {"time", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  // The time output is read as seconds and must fall between the clock readings taken before and
  // after the run.
  const long long t = std::atoll(r.out.c_str());
  EXPECT_GE(t, before);
  EXPECT_LE(t, std::time(nullptr));
}

}  // namespace
}  // namespace qvs::e2e

// Restores of a chain of archives (a full backup and the incremental ones
// after it), of chosen names, and of damaged archives salvaged, through the
// real master and agent.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

int shell(const std::string& line) {
  // Same encoding as a shell: a normal exit gives its code, a signal 128 plus its number.
  const int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::vector<std::string> files_under(const std::string& dir) {
  // Paths relative to `dir`, directories included, sorted; a missing `dir` gives an empty list,
  // which matches an expected {}.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  // A failed lstat is recorded, and the zeroed stat then gives mode 0.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The same archive in the first format, without the names notes and the
// count of them: what a master of before wrote.
std::string as_old_archive(const std::string& bytes) {
  // Every frame is copied into the first format except the names notes; from each 'E' frame the
  // line starting at "names " is cut out with its newline.
  v1_archive a;
  for (const frame_pos& f : frames_of(bytes)) {
    std::string p = bytes.substr(f.payload, f.len);
    if (f.type == 'N' && p.rfind("kind names\n", 0) == 0) continue;
    if (f.type == 'E') {
      const std::size_t at = p.find("names ");
      // Should no newline follow, find gives npos, the count wraps, and erase cuts to the end of
      // the payload.
      if (at != std::string::npos) p.erase(at, p.find('\n', at) + 1 - at);
    }
    a.frame(f.type, p);
  }
  return a.bytes();
}

// A full backup, then two incremental ones: a file changed, one deleted,
// one added, a directory's mode changed, an ACL added to an unchanged file.
struct chain_fixture {
  // Members start in declaration order, so `d` exists before the paths below are built from it.
  temp_dir d;
  std::string tree = d / "tree", root = d / "root";
  std::string full = d / "full.qvs", inc1 = d / "inc1.qvs",
              inc2 = d / "inc2.qvs";
  // Whether setfacl exists decides if the ACL step is made and checked.
  bool acl = shell("command -v setfacl >/dev/null") == 0;

  // The incremental archives end with a.txt replaced, gone deleted, added new, sub/c at its third
  // version, sub at mode 0750 and, when possible, an ACL on the unchanged sub/b.
  void make() {
    fs::create_directories(tree + "/sub");
    write_bytes(tree + "/a", "first\n");
    write_bytes(tree + "/sub/b", "unchanged\n");
    write_bytes(tree + "/gone", "deleted later\n");
    write_bytes(tree + "/sub/c", "changed twice: 0\n");
    next_second();
    // An empty `since` makes this the full backup.
    ASSERT_EQ(backup(full, ""), 0);
    next_second();
    write_bytes(tree + "/a", "second version\n");
    write_bytes(tree + "/sub/c", "changed twice: 1\n");
    ASSERT_EQ(::unlink((tree + "/gone").c_str()), 0);
    write_bytes(tree + "/added", "new\n");
    ASSERT_EQ(backup(inc1, full), 0);
    next_second();
    write_bytes(tree + "/sub/c", "changed twice: 2\n");
    ASSERT_EQ(::chmod((tree + "/sub").c_str(), 0750), 0);
    if (acl) {
      ASSERT_EQ(shell("setfacl -m u:nobody:r '" + tree + "/sub/b'"), 0);
    }
    ASSERT_EQ(backup(inc2, inc1), 0);
  }
  // A non-empty `since` is passed on as --since, here the previous archive of the chain.
  int backup(const std::string& arc, const std::string& since) {
    std::vector<std::string> a = {"backup", tree, "-f", arc, "--root", root};
    if (!since.empty()) a.insert(a.end(), {"--since", since});
    const run_result r = run_master(d.path(), a);
    // An ASSERT in make() leaves only make(), which is why the tests wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status;
  }
};

TEST(QvsMasterChain, NewestVersionWinsDeletedFilesStayDeleted) {
  chain_fixture c;
  ASSERT_NO_FATAL_FAILURE(c.make());
  const std::string old_dir = c.d / "old";
  fs::create_directories(old_dir);
  struct Case {
    const char* what;
    std::vector<std::string> archives;
    // Empty by default, which every standard error contains.
    std::string says = "";  // on standard error
  };
  const Case cases[] = {
      {"in order", {c.full, c.inc1, c.inc2}},
      {"in any order", {c.inc2, c.full, c.inc1}},
      {"one named twice",
       {c.full, c.inc1, c.inc2, c.d / "./inc1.qvs"},
       c.d / "./inc1.qvs" + ": given twice, read once"},
      {"written before names were listed",
       {old_dir + "/full.qvs", old_dir + "/inc1.qvs", old_dir + "/inc2.qvs"}},
  };
  // The copies keep the same base names; substr from the last '/' keeps the slash.
  for (const std::string& a : {c.full, c.inc1, c.inc2})
    write_bytes(old_dir + a.substr(a.rfind('/')), as_old_archive(read_text(a)));
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case restores into its own directory.
    const std::string to = c.d / ("out" + std::to_string(n++));
    std::vector<std::string> args = {"restore", "--to", to, "--root", c.root};
    for (const std::string& a : k.archives) args.insert(args.end(), {"-f", a});
    const run_result r = run_master(c.d.path(), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
    // Nothing refused as newer, nothing reported.
    EXPECT_FALSE(contains(r.out, "Not restored")) << r.out;
    // Only "gone" is deleted across the chain.
    EXPECT_TRUE(contains(r.out, "1 names deleted")) << r.out;
    const std::string got = to + c.tree;
    EXPECT_EQ(files_under(got), (std::vector<std::string>{"a", "added", "sub",
                                                          "sub/b", "sub/c"}));
    EXPECT_EQ(read_text(got + "/a"), "second version\n");
    EXPECT_EQ(read_text(got + "/sub/b"), "unchanged\n");
    EXPECT_EQ(read_text(got + "/sub/c"), "changed twice: 2\n");
    // The directory mode set before the last backup wins.
    EXPECT_EQ(mode_of(got + "/sub"), 0750u);
    if (c.acl) {
      EXPECT_EQ(shell("getfacl -p '" + got + "/sub/b' | grep -q user:nobody:r"),
                0);
    }
  }
}

TEST(QvsMasterChain, IncrementalAloneRestoresOnlyWhatItHolds) {
  chain_fixture c;
  ASSERT_NO_FATAL_FAILURE(c.make());
  // The unchanged files have no contents here: they are named, not made
  // empty, and nothing else is reported.
  const std::string to = c.d / "alone";
  const run_result r = run_master(
      c.d.path(), {"restore", "-f", c.inc1, "--to", to, "--root", c.root});
  // Status 1: sub/b is named but cannot be made from this archive alone.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(
      r.out, "listed only as unchanged (1):\n  " + c.tree + "/sub/b\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(to + c.tree + "/sub/b"));
  EXPECT_EQ(read_text(to + c.tree + "/a"), "second version\n");
  EXPECT_FALSE(contains(r.out, "code 54")) << r.out;
}

TEST(QvsMasterChain, AGapInTheChainIsRefused) {
  chain_fixture c;
  ASSERT_NO_FATAL_FAILURE(c.make());
  const std::string late = c.d / "late.qvs";
  // "@" and a count of seconds since the epoch, 100 s after now: `late` follows no archive given
  // with it.
  ASSERT_EQ(c.backup(late, "@" + std::to_string(std::time(nullptr) + 100)), 0);
  const std::string to = c.d / "never";
  const run_result r = run_master(
      c.d.path(),
      {"restore", "-f", c.full, "-f", late, "--to", to, "--root", c.root});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "in no archive given; nothing restored"))
      << r.err;
  // The refusal comes before anything is written, so the target is never made.
  EXPECT_FALSE(fs::exists(to));
}

TEST(QvsMasterSelect, PartialRestoreAndListTakeNamesAndPatterns) {
  temp_dir d;
  const std::string t = d / "tree", root = d / "root";
  fs::create_directories(t + "/docs/old");
  fs::create_directories(t + "/src");
  write_bytes(t + "/docs/a.txt", "a");
  write_bytes(t + "/docs/old/b.txt", "b");
  write_bytes(t + "/docs/old/c.gz", "c");
  write_bytes(t + "/src/m.cc", "m");
  write_bytes(t + "/src/m.txt", "t");
  // A mode other than the usual, to see that a directory restored only as a parent of a chosen
  // name gets its own mode.
  ASSERT_EQ(::chmod((t + "/docs").c_str(), 0711), 0);
  const std::string arc = d / "t.qvs";
  ASSERT_EQ(
      run_master(d.path(), {"backup", t, "-f", arc, "--root", root}).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> listed;    // relative to the tree
    std::vector<std::string> restored;  // the same, with directories above
    std::vector<std::string> not_found = {};  // PATHs named as errors
  };
  // The tree's path without its leading slash.
  const std::string rel = t.substr(1);  // as tar users write it
  const Case cases[] = {
      {"a directory and all below it",
       {t + "/docs/old"},
       {"docs/old", "docs/old/b.txt", "docs/old/c.gz"},
       {"docs", "docs/old", "docs/old/b.txt", "docs/old/c.gz"}},
      {"a name without its leading slash, two names",
       {rel + "/src/m.cc", t + "/docs/a.txt/"},
       {"docs/a.txt", "src/m.cc"},
       {"docs", "docs/a.txt", "src", "src/m.cc"}},
      {"an include pattern",
       {"--include", "*.txt"},
       {"docs/a.txt", "docs/old/b.txt", "src/m.txt"},
       {"docs", "docs/a.txt", "docs/old", "docs/old/b.txt", "src",
        "src/m.txt"}},
      {"an excluded directory and pattern",
       {t + "/docs", "--exclude", "old", "--exclude", "*.cc"},
       {"docs", "docs/a.txt"},
       {"docs", "docs/a.txt"}},
      {"patterns that match nothing are no error",
       {"--include", "*.none"},
       {},
       {}},
      {"a name not in the archive", {t + "/nothing"}, {}, {}, {t + "/nothing"}},
      {"one name found, one not: the found one is still taken",
       {t + "/src/m.cc", "no/such"},
       {"src/m.cc"},
       {"src", "src/m.cc"},
       {"no/such"}},
      {"a name whose every match is excluded",
       {t + "/src/m.cc", t + "/docs/a.txt", "--exclude", "*.cc"},
       {"docs/a.txt"},
       {"docs", "docs/a.txt"},
       {t + "/src/m.cc"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> la = {"list", "-f", arc};
    la.insert(la.end(), c.args.begin(), c.args.end());
    // As tar does: each PATH that matched nothing is named, and the
    // status is 2 once all the rest is done.
    const int status = c.not_found.empty() ? 0 : 2;
    // Builds the exact lines expected, in the order given; with none expected, no "Not found" may
    // appear at all.
    auto says_not_found = [&c](const std::string& err) {
      std::string want;
      for (const std::string& p : c.not_found)
        want += "qvsmaster: " + p + ": Not found in archive\n";
      return want.empty() ? !contains(err, "Not found") : contains(err, want);
    };
    run_result r = run_master(d.path(), la);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(says_not_found(r.err)) << r.err;
    std::vector<std::string> got;
    // Each listed line starts with the tree path and a slash, which are cut off.
    for (const std::string& l : lines_of(r.out))
      got.push_back(l.substr(t.size() + 1));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.listed) << r.out;

    const std::string to = d / ("r" + std::to_string(n++));
    std::vector<std::string> ra = {"restore", "-f",     arc, "--to",
                                   to,        "--root", root};
    ra.insert(ra.end(), c.args.begin(), c.args.end());
    r = run_master(d.path(), ra);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_TRUE(says_not_found(r.err)) << r.err;
    // The restored tree, parent directories included, must match exactly.
    EXPECT_EQ(files_under(to + t), c.restored);
    if (fs::exists(to + t + "/docs")) {
      // A directory above a chosen name comes with its own mode.
      EXPECT_EQ(mode_of(to + t + "/docs"), 0711u);
    }
  }
  // With --regex, "*.gz" is refused as a pattern: status 2, the option and pattern named, and no
  // target made.
  const run_result bad =
      run_master(d.path(), {"restore", "-f", arc, "--to", d / "x", "--regex",
                            "--include", "*.gz", "--root", root});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "--include `*.gz'")) << bad.err;
  EXPECT_FALSE(fs::exists(d / "x"));
}

TEST(QvsMasterChain, NamesAreFoundInAnyArchiveOfTheChain) {
  chain_fixture c;
  ASSERT_NO_FATAL_FAILURE(c.make());
  // "gone" is only in the full backup, deleted before the last: found, but
  // not restored.  "added" is only in the first incremental one.
  const std::string to = c.d / "some";
  run_result r = run_master(
      c.d.path(), {"restore", "-f", c.full, "-f", c.inc1, "-f", c.inc2, "--to",
                   to, "--root", c.root, c.tree + "/gone", c.tree + "/added",
                   c.tree + "/sub/b", c.tree + "/nowhere"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // Only "nowhere" is named: "gone" was found in the chain even though it is not restored.
  EXPECT_EQ(r.err, "qvsmaster: " + c.tree + "/nowhere: Not found in archive\n");
  // gone is absent and sub comes along as the parent of sub/b.
  EXPECT_EQ(files_under(to + c.tree),
            (std::vector<std::string>{"added", "sub", "sub/b"}));
  EXPECT_EQ(read_text(to + c.tree + "/sub/b"), "unchanged\n");
  // Nothing chosen at all: nothing is sent.
  r = run_master(c.d.path(),
                 {"--json", "restore", "-f", c.full, "-f", c.inc2, "--to",
                  c.d / "none", "--root", c.root, c.tree + "/nowhere"});
  // Nothing chosen: status 2, the name reported on both streams, and no target made.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, c.tree + "/nowhere: Not found in archive"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "\"not_found\":[\"" + c.tree + "/nowhere\"]"))
      << r.out;
  EXPECT_FALSE(fs::exists(c.d / "none"));
}

TEST(QvsMasterSalvage, DamagedFramesAreSkippedAndTheLostFilesNamed) {
  temp_dir d;
  const std::string t = d / "tree", root = d / "root";
  fs::create_directories(t);
  // File fi holds i × 1500 random bytes: f0 is empty, f79 118500 bytes.
  for (int i = 0; i < 80; ++i)
    write_bytes(t + "/f" + std::to_string(i),
                random_bytes(static_cast<std::size_t>(i) * 1500, i));
  const std::string arc = d / "t.qvs";
  // Written without compression.
  ASSERT_EQ(run_master(d.path(), {"backup", t, "-f", arc, "--root", root,
                                  "--compress", "none"})
                .status,
            0);
  const std::string good = read_text(arc);
  std::vector<frame_pos> data;
  // Only the 'D' frames are candidates for damage; more than 20 are needed so that mid and late
  // fall on different frames.
  for (const frame_pos& f : frames_of(good))
    if (f.type == 'D') data.push_back(f);
  ASSERT_GT(data.size(), 20u);
  // XOR with 0x40 flips one bit of a copy; the original bytes stay as they were.
  auto flipped = [](std::string b, std::size_t at) {
    b[at] = static_cast<char>(b[at] ^ 0x40);
    return b;
  };
  // The frames at one half and three quarters of the data frames.
  const frame_pos& mid = data[data.size() / 2];
  const frame_pos& late = data[data.size() * 3 / 4];
  struct Case {
    const char* what;
    std::string bytes;
    bool named;  // the names list survives: every lost file is named
  };
  // The second case flips a byte inside mid's payload and one two bytes past late's start; the
  // third cuts the archive in the middle of late's frame.
  const Case cases[] = {
      {"one flipped byte", flipped(good, mid.payload + mid.len / 2), true},
      {"two damaged frames, one length",
       flipped(flipped(good, mid.payload + 1), late.offset + 2), true},
      {"cut short", good.substr(0, late.offset + late.len / 2), false},
      {"no names list (written before)",
       flipped(as_old_archive(good), mid.payload + mid.len / 2 + 16), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bad = d / "bad.qvs", to = d / ("s" + std::to_string(n++));
    write_bytes(bad, c.bytes);
    const run_result r = run_master(
        d.path(),
        {"restore", "-f", bad, "--salvage", "--to", to, "--root", root});
    // Status 1: the restore ran to its end with damage reported.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Damaged, skipped: " + bad + ": bytes "))
        << r.out;
    // Every file restored is whole; every one missing is named when the
    // names list could be read.
    std::size_t restored = 0;
    std::vector<std::string> missing;
    for (int i = 0; i < 80; ++i) {
      const std::string name = "/f" + std::to_string(i);
      if (fs::exists(to + t + name)) {
        ++restored;
        EXPECT_TRUE(read_text(to + t + name) == read_text(t + name)) << name;
      } else {
        missing.push_back(t + name);
      }
    }
    // At least 70 of the 80 files come back whole when the names list survives, at least 40
    // otherwise.
    EXPECT_GE(restored, c.named ? 70u : 40u);
    if (c.named) {
      // The count in the heading must equal the files found missing, each then listed on its own
      // indented line.
      EXPECT_TRUE(contains(r.out, "Lost to the damage (" +
                                      std::to_string(missing.size()) + "):"))
          << r.out;
      for (const std::string& m : missing)
        EXPECT_TRUE(contains(r.out, "\n  " + m + "\n")) << m << r.out;
    } else {
      EXPECT_TRUE(contains(r.out,
                           "names of files wholly inside the damage "
                           "are not known"))
          << r.out;
    }
  }
  // Under --json the damage and the files lost are in the one object, and
  // nothing else is on standard output.
  write_bytes(d / "bad.qvs", cases[0].bytes);
  const run_result r =
      run_master(d.path(), {"--json", "restore", "-f", d / "bad.qvs",
                            "--salvage", "--to", d / "sj", "--root", root});
  EXPECT_EQ(r.status, 1) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  // That archive has exactly one damaged range.
  EXPECT_EQ(j["damaged"].size(), 1u) << r.out;
  EXPECT_FALSE(j["lost"].empty()) << r.out;
  // The damage is also told on standard error.
  EXPECT_TRUE(contains(r.err, "Damaged, skipped: ")) << r.err;
}

}  // namespace
}  // namespace qvs::e2e

// The count of a tree that gives a backup's progress line its total: the
// same exclusions, links and incremental rule as the backup.

#include "tools/qvsmaster/tree_count.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/qvsmaster/commands.h"

namespace qvs::master {
namespace {

using testpeer::temp_dir;

// The agent's expression for shell patterns, as the backup makes it.
std::string expr(const char* option, const std::vector<std::string>& pats) {
  std::string out, err;
  EXPECT_TRUE(selection_expr(option, pats, false, &out, &err)) << err;
  return out;
}

TEST(TreeCount, CountsWhatTheBackupWillSend) {
  temp_dir d;
  const std::string t = d.mkdir("t"), other = d.mkdir("other");
  d.write("t/a", std::string(100, 'a'));
  d.mkdir("t/sub");
  d.write("t/sub/b.txt", std::string(200, 'b'));
  d.write("t/sub/c.gz", std::string(300, 'c'));
  d.mkdir("t/skip");
  d.write("t/skip/d.txt", std::string(400, 'd'));
  d.write("other/e", std::string(500, 'e'));
  ASSERT_EQ(::link((t + "/a").c_str(), (t + "/hl").c_str()), 0);
  ASSERT_EQ(::symlink("..", (t + "/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), (t + "/out").c_str()), 0);
  // Entries: t, a, hl, sub, b.txt, c.gz, up, skip, d.txt, out.
  struct Case {
    const char* what;
    count_rules rules;
    std::uint64_t entries, bytes;
  };
  const std::string excl_skip = expr("--exclude", {"skip"});
  const Case cases[] = {
      {"everything, a file of two names read once", {}, 10, 1000},
      {"an excluded directory is sent but not walked",
       {.exclude = excl_skip, .skip_dirs = excl_skip},
       9,
       600},
      {"an excluded pattern", {.exclude = expr("--exclude", {"*.gz"})}, 9, 700},
      {"included names alone, and every directory",
       {.include = expr("--include", {"*.txt"})},
       5,
       600},
      {"incremental: nothing changed since",
       {.since = std::time(nullptr) + 100},
       10,
       0},
      {"links followed: out is walked, up leads back",
       {.follow = true},
       11,
       1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    count_rules r = c.rules;
    r.roots = {t};
    std::atomic<bool> stop{false};
    tree_total got;
    ASSERT_TRUE(count_trees(
        r, std::chrono::steady_clock::now() + std::chrono::minutes(1), stop,
        &got));
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

TEST(TreeCount, GivesUpWhenStoppedOrLate) {
  temp_dir d;
  for (int i = 0; i < 300; ++i) d.write("f" + std::to_string(i), "x");
  const count_rules r{.roots = {d.path()}};
  tree_total got;
  std::atomic<bool> stop{true};
  EXPECT_FALSE(
      count_trees(r, std::chrono::steady_clock::now() + std::chrono::minutes(1),
                  stop, &got));
  stop = false;
  EXPECT_FALSE(
      count_trees(r, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                  stop, &got));
  // In its thread: no total until the count is over, none when given up.
  {
    tree_counter c;
    c.start(r, std::chrono::minutes(1));
    for (int i = 0; i < 500 && c.total() == nullptr; ++i) ::usleep(10000);
    ASSERT_NE(c.total(), nullptr);
    EXPECT_EQ(c.total()->entries, 301u);
  }
  tree_counter late;
  late.start(r, std::chrono::milliseconds(-1000));
}

}  // namespace
}  // namespace qvs::master

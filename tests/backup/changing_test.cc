// Files that change while the real agent lists and reads them: whatever
// the timing, a record either carries the whole of one true state of the
// file or is marked (u_ftrnc) and reported; never a record that looks
// complete and is not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/backup/bksession.h"

namespace qvs::bktest {
namespace {

// Runs `change` in a loop on a thread until the object is destroyed.
class churn {
 public:
  explicit churn(std::function<void(unsigned)> change)
      : thread_([this, change] {
          for (unsigned i = 0; !stop_.load(); ++i) change(i);
        }) {}
  ~churn() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lists `dir` at detail level 3 over and over while the churn runs, and
// hands every record named `name` to `check`.  The listing count.
template <typename Check>
int list_while_changing(session& s, const std::string& dir,
                        const std::string& name, Check check) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(1500);
  const bool failed_before = ::testing::Test::HasFailure();
  int listings = 0;
  while (listings < 400 && clock::now() < until) {
    std::vector<record> recs;
    EXPECT_TRUE(s.list("LISTDIR", listdir(dir, 3), recs));
    if (!failed_before && ::testing::Test::HasFailure()) break;
    ++listings;
    for (const record& r : recs)
      if (r.get("s_cmpnt") == name) check(r);
  }
  return listings;
}

// Stops the agent at the end of every status it takes of `name` without
// following links (lstat) and runs `act` before letting it go on: what `act`
// changes lands exactly between the agent's status and its open.  The agent
// is traced as the test's own child; x86-64 only.
class after_lstat {
 public:
  after_lstat(pid_t pid, std::string name, std::function<void()> act)
      : pid_(pid), name_(std::move(name)), act_(std::move(act)) {
    std::promise<bool> ready;
    std::future<bool> attached = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = attached.get();
  }
  // Detaches (a signal wakes the tracer if the agent waits in a read).
  ~after_lstat() {
    stop_.store(true);
    if (ok_) ::kill(pid_, SIGCONT);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int calls() const { return calls_.load(); }

 private:
  void run(std::promise<bool>& ready) {
#if defined(__x86_64__)
    int st = 0;
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0 ||
        ::waitpid(pid_, &st, __WALL) != pid_) {
      ready.set_value(false);
      return;
    }
    ready.set_value(true);
    long sig = 0;
    for (;;) {
      if (stop_.load()) {
        (void)::ptrace(PTRACE_DETACH, pid_, nullptr, sig);
        return;
      }
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, sig) != 0) return;
      sig = 0;
      if (::waitpid(pid_, &st, __WALL) != pid_ || !WIFSTOPPED(st)) return;
      if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
        // A signal for the agent goes on to it; other stops are ours.
        if ((st >> 16) == 0 && WSTOPSIG(st) != SIGCONT) sig = WSTOPSIG(st);
        continue;
      }
      user_regs_struct regs;
      if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) continue;
      // At the entry of a call the result register holds -ENOSYS.
      if (regs.orig_rax != SYS_newfstatat || regs.rax != 0 ||
          (regs.r10 & AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      char path[256] = {};
      iovec local = {path, sizeof path - 1};
      iovec remote = {reinterpret_cast<void*>(regs.rsi), sizeof path - 1};
      if (::process_vm_readv(pid_, &local, 1, &remote, 1, 0) <= 0) continue;
      if (name_ == path) {
        act_();
        calls_++;
      }
    }
#else
    ready.set_value(false);
#endif
  }

  pid_t pid_;
  std::string name_;
  std::function<void()> act_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  bool ok_ = false;
  std::thread thread_;
};

std::size_t fsize(const record& r) { return std::stoull(r.get("n_fsize")); }

// An editor saving by rename: the name always exists, but the file behind
// it changes between the agent's status and its open.  Every record is one
// complete version, with that version's own size.  Pairs of versions swap
// names atomically, as fast as the system allows, so that the agent meets
// the change between its status and its open many times.
TEST(ChangingFiles, ReplacedByRenameIsSentAsTheFileNowInPlace) {
  constexpr int kFiles = 32;
  tree t;
  t.dir("dir");
  t.dir("tmp");
  const std::vector<bytes> versions = {random_bytes(3000, 100),
                                       random_bytes(7500, 101)};
  for (int k = 0; k < kFiles; ++k) {
    const std::string n = "doc" + std::to_string(k);
    t.file("dir/" + n, versions[0]);
    t.file("tmp/" + n, versions[1]);
  }
  session s;
  ASSERT_TRUE(s.started);
  auto exchange = [&t](int k) {
    const std::string n = "doc" + std::to_string(k);
    return ::renameat2(AT_FDCWD, t.at("tmp/" + n).c_str(), AT_FDCWD,
                       t.at("dir/" + n).c_str(), RENAME_EXCHANGE);
  };
  ASSERT_EQ(exchange(0), 0) << "the file system cannot exchange names";
  int complete = 0;
  int listings = 0;
  {
    churn editor([&](unsigned i) { (void)exchange(i % kFiles); });
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(1500);
    while (listings < 200 && clock::now() < until) {
      std::vector<record> recs;
      ASSERT_TRUE(s.list("LISTDIR", listdir(t.at("dir"), 3), recs));
      ++listings;
      ASSERT_EQ(recs.size(), static_cast<std::size_t>(kFiles));
      for (const record& r : recs) {
        SCOPED_TRACE(r.get("s_cmpnt"));
        EXPECT_EQ(r.get("s_abxvz_ftype"), "S_IFREG");
        EXPECT_FALSE(r.has("u_ftrnc"));
        ASSERT_FALSE(r.blocks.empty()) << "a record without its contents";
        EXPECT_EQ(r.content.size(), fsize(r));
        EXPECT_EQ(r.get("n_size"), r.get("n_fsize"));
        EXPECT_TRUE(r.content == versions[0] || r.content == versions[1])
            << "contents of no version, " << r.content.size() << " bytes";
        ++complete;
      }
    }
  }
  EXPECT_EQ(complete, listings * kFiles);
  std::vector<session::report_entry> report;
  ASSERT_TRUE(s.report(report));
  EXPECT_TRUE(report.empty()) << report[0].name << ": " << report[0].message;
  EXPECT_EQ(s.a.finish(), 0);
}

// The name changes exactly between the agent's status and its open, once:
// whatever is there then is sent as what it is, or the loss is reported.
TEST(ChangingFiles, ChangedBetweenStatusAndOpen) {
  const bytes first = random_bytes(5000, 200), second = random_bytes(9000, 201);
  struct Case {
    const char* what;
    void (*change)(const tree& t);
    const char* type;  // record sent for "f"; null: none, reported
    bool content;      // carries `second`
  };
  const Case cases[] = {
      {"replaced by another file",
       [](const tree& t) {
         (void)::rename(t.at("tmp/f").c_str(), t.at("dir/f").c_str());
       },
       "S_IFREG", true},
      {"removed", [](const tree& t) { (void)::unlink(t.at("dir/f").c_str()); },
       nullptr, false},
      {"replaced by a link",
       [](const tree& t) {
         (void)::unlink(t.at("dir/f").c_str());
         (void)::symlink("elsewhere", t.at("dir/f").c_str());
       },
       "S_IFLNK", false},
      {"replaced by a FIFO",
       [](const tree& t) {
         (void)::unlink(t.at("dir/f").c_str());
         (void)::mkfifo(t.at("dir/f").c_str(), 0644);
       },
       "S_IFIFO", false},
      {"replaced by a directory",
       [](const tree& t) {
         (void)::unlink(t.at("dir/f").c_str());
         (void)::mkdir(t.at("dir/f").c_str(), 0755);
       },
       "S_IFDIR", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.dir("dir");
    t.dir("tmp");
    t.file("dir/f", first);
    t.file("tmp/f", second);
    session s;
    ASSERT_TRUE(s.started);
    std::vector<record> recs;
    {
      bool done = false;
      after_lstat hook(s.a.pid(), "f", [&] {
        if (!done) c.change(t);
        done = true;
      });
      if (!hook.ok()) GTEST_SKIP() << "the agent cannot be traced here";
      ASSERT_TRUE(s.list("LISTDIR", listdir(t.at("dir"), 3), recs));
      EXPECT_GE(hook.calls(), 1);
    }
    std::vector<session::report_entry> report;
    ASSERT_TRUE(s.report(report));
    if (c.type == nullptr) {
      EXPECT_TRUE(recs.empty());
      ASSERT_EQ(report.size(), 1u);
      EXPECT_EQ(report[0].name, t.at("dir/f"));
    } else {
      ASSERT_EQ(recs.size(), 1u);
      const record& r = recs[0];
      EXPECT_EQ(r.get("s_abxvz_ftype"), c.type);
      EXPECT_FALSE(r.has("u_ftrnc"));
      EXPECT_EQ(r.blocks.empty(), !c.content);
      if (c.content) {
        EXPECT_EQ(r.content, second);
        EXPECT_EQ(r.get("n_fsize"), std::to_string(second.size()));
      }
      if (std::string(c.type) == "S_IFLNK") {
        EXPECT_EQ(r.get("s_fslnk"), "elsewhere");
      }
      EXPECT_TRUE(report.empty()) << report[0].message;
    }
    EXPECT_EQ(s.a.finish(), 0);
  }
}

// Files written, cut and removed while they are read.  A record that is not
// marked carries exactly the bytes its size announces, and they are the
// file's; a marked record has its report entry (code 24).
TEST(ChangingFiles, ChangedDuringTheReadIsMarkedAndReported) {
  // The file's bytes at every offset are fixed: any state is a prefix.
  const bytes pattern = random_bytes(6 << 20, 7);
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const bytes& pattern, unsigned i);
    bool must_mark;  // the churn is steady enough to be caught at least once
  };
  const Case cases[] = {
      {"grows, then is cut back",
       [](const std::string& path, const bytes& pattern, unsigned) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         struct stat st;
         if (fd < 0 || ::fstat(fd, &st) != 0) return;
         const std::size_t at = static_cast<std::size_t>(st.st_size);
         if (at + 65536 > pattern.size()) {
           (void)::ftruncate(fd, 1 << 20);
         } else {
           (void)::pwrite(fd, pattern.data() + at, 65536,
                          static_cast<off_t>(at));
         }
         ::close(fd);
       },
       true},
      {"removed and written again",
       [](const std::string& path, const bytes& pattern, unsigned i) {
         if (i % 2 == 0) {
           (void)::unlink(path.c_str());
         } else {
           const bytes part(pattern.begin(), pattern.begin() + (1 << 20));
           write_bytes(path, part);
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree t;
    t.dir("dir");
    const std::string path = t.at("dir/live");
    write_bytes(path, bytes(pattern.begin(), pattern.begin() + (1 << 20)));
    session s;
    ASSERT_TRUE(s.started);
    int marked = 0, whole = 0;
    {
      churn writer([&](unsigned i) { c.change(path, pattern, i); });
      (void)list_while_changing(s, t.at("dir"), "live", [&](const record& r) {
        const std::size_t n = std::min(r.content.size(), pattern.size());
        EXPECT_TRUE(std::equal(r.content.begin(), r.content.begin() + n,
                               pattern.begin()))
            << "bytes that were never the file's";
        if (r.has("u_ftrnc")) {
          EXPECT_EQ(r.names().back(), "u_ftrnc");
          ++marked;
        } else {
          ASSERT_FALSE(r.blocks.empty()) << "a record without its contents";
          EXPECT_EQ(r.content.size(), fsize(r));
          ++whole;
        }
      });
    }
    std::vector<session::report_entry> report;
    ASSERT_TRUE(s.report(report));
    int reported_changed = 0;
    for (const auto& e : report) {
      EXPECT_EQ(e.name, path);
      // Changed while read (24); gone before it could be opened (22, 25).
      EXPECT_TRUE(e.code == 24 || e.code == 22 || e.code == 25) << e.code;
      if (e.code == 24) ++reported_changed;
    }
    EXPECT_EQ(reported_changed, marked);
    if (c.must_mark) {
      EXPECT_GT(marked, 0);
    }
    std::printf("[          ] %s: %d whole, %d marked, %zu reported\n", c.what,
                whole, marked, report.size());
    EXPECT_EQ(s.a.finish(), 0);
  }
}

}  // namespace
}  // namespace qvs::bktest

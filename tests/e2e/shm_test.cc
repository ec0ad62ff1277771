// qvsmaster --shm: the conversation with the real agent on shared memory.
// Backups and restores equal those over the socket, and however either
// process ends, no segment and no semaphore set stays behind.

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_tree(const std::string& t) {
  fs::create_directories(t + "/a/b");
  write_bytes(t + "/big.bin", random_bytes(3 << 20, 11));  // rings wrap
  write_bytes(t + "/text", std::string(300000, 'q'));
  write_bytes(t + "/a/b/small", "small\n");
  write_bytes(t + "/empty", "");
  ASSERT_EQ(::symlink("text", (t + "/link").c_str()), 0);
}

void expect_same(const std::string& orig, const std::string& copy) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(orig)) {
    const std::string rel = e.path().lexically_relative(orig).string();
    SCOPED_TRACE(rel);
    struct stat so {
    }, sc{};
    ASSERT_EQ(::lstat(e.path().c_str(), &so), 0);
    ASSERT_EQ(::lstat((copy + "/" + rel).c_str(), &sc), 0) << "missing";
    EXPECT_EQ(so.st_mode, sc.st_mode);
    if (S_ISREG(so.st_mode)) {
      EXPECT_TRUE(read_text(e.path()) == read_text(copy + "/" + rel));
    }
    ++n;
  }
  EXPECT_EQ(n, 7);
}

// The segment and semaphore sets the agent logged it used.
struct ipc_ids {
  int shm = -1, sem0 = -1, sem1 = -1;
};
ipc_ids logged_ids(const std::string& root) {
  // "Using shared memory N ... semaphore sets A and B"
  const std::string log = read_text(root + "/log/qvs.lg1");
  ipc_ids ids;
  const std::size_t at = log.find("Using shared memory ");
  if (at == std::string::npos) return ids;
  const std::size_t sets = log.find("semaphore sets ", at);
  if (sets == std::string::npos || log.find('\n', at) < sets) return ids;
  int shm = -1, a = -1, b = -1;
  if (std::sscanf(log.c_str() + at, "Using shared memory %d", &shm) == 1 &&
      std::sscanf(log.c_str() + sets, "semaphore sets %d and %d", &a, &b) == 2)
    ids = {shm, a, b};
  return ids;
}

bool ipc_gone(const ipc_ids& ids) {
  shmid_ds ds{};
  return ::shmctl(ids.shm, IPC_STAT, &ds) != 0 &&
         ::semctl(ids.sem0, 0, GETVAL) < 0 && ::semctl(ids.sem1, 0, GETVAL) < 0;
}

// Waits (up to 10 s) for the objects to go.
bool ipc_goes(const ipc_ids& ids) {
  for (int i = 0; i < 200 && !ipc_gone(ids); ++i)
    std::this_thread::sleep_for(50ms);
  return ipc_gone(ids);
}

pid_t child_of(pid_t pid) {
  const std::string c = read_text("/proc/" + std::to_string(pid) + "/task/" +
                                  std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atoi(c.c_str()));
}

TEST(QvsMasterShm, BackupAndRestoreEqualTheSocket) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  const std::string root = d / "root";
  for (const char* how : {"socket", "shm"}) {
    SCOPED_TRACE(how);
    const bool shm = std::string(how) == "shm";
    const std::string arc = d / (std::string(how) + ".qvs");
    std::vector<std::string> args = {"backup", tree, "-f", arc, "--root", root};
    if (shm) args.insert(args.begin(), "--shm");
    run_result r = run_master(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "going on over the socket")) << r.err;
    const std::string to = d / (std::string("r-") + how);
    args = {"restore", "-f", arc, "--to", to, "--root", root};
    if (shm) args.insert(args.begin(), "--shm");
    r = run_master(d.path(), args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_same(tree, to + tree);
  }
  // Both archives say the same files with the same contents.
  EXPECT_EQ(run_master(d.path(), {"list", "-v", "-f", d / "shm.qvs"}).out,
            run_master(d.path(), {"list", "-v", "-f", d / "socket.qvs"}).out);
  const ipc_ids ids = logged_ids(root);
  ASSERT_GE(ids.shm, 0) << "the agent did not use shared memory";
  EXPECT_TRUE(ipc_gone(ids));
}

// The master stops itself in the middle of the stream; then one of the two
// processes is killed.
TEST(QvsMasterShm, AKilledAgentOrMasterLeavesNoIpcObject) {
  temp_dir d;
  const std::string tree = d / "tree";
  make_tree(tree);
  for (const char* victim : {"agent", "master"}) {
    SCOPED_TRACE(victim);
    const std::string root = d / (std::string("root-") + victim);
    const running m =
        start_master(d.path(),
                     {"--shm", "backup", tree, "-f", d / "k.qvs", "--root",
                      root, "--compress", "none"},
                     {{"QVSMASTER_STOP_AT", std::to_string(1 << 20)}});
    int st = 0;
    ASSERT_EQ(::waitpid(m.pid, &st, WUNTRACED), m.pid);
    ASSERT_TRUE(WIFSTOPPED(st)) << read_text(m.err_file);
    const pid_t agent = child_of(m.pid);
    ASSERT_GT(agent, 0);
    const ipc_ids ids = logged_ids(root);
    ASSERT_GE(ids.shm, 0);
    EXPECT_FALSE(ipc_gone(ids));
    if (std::string(victim) == "agent") {
      ::kill(agent, SIGKILL);
      ::kill(m.pid, SIGCONT);
      const run_result r = wait_master(m);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, "killed")) << r.err;
    } else {
      ::kill(m.pid, SIGKILL);
      (void)wait_master(m);
      // The agent, a child of the killed master, finds itself alone and
      // ends.
      for (int i = 0; i < 200 && ::kill(agent, 0) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      EXPECT_NE(::kill(agent, 0), 0) << "the agent is still there";
    }
    EXPECT_TRUE(ipc_goes(ids));
  }
}

}  // namespace
}  // namespace qvs::e2e

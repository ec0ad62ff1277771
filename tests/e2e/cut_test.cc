// qvsmaster --host through the real kdqd, with qvsrelay between the two
// breaking the connection on purpose: a backup and a restore go on through a
// reset, an orderly close, a stall, a dropped packet tail and two cuts in a
// row, with the same archive and the same restored tree as without a cut;
// a peer that lost more than its retry stack holds fails cleanly.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/support/net.h"

namespace qvs::e2e {
namespace {

using testpeer::free_port;

namespace fs = std::filesystem;

bool port_up(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return up;
}

pid_t spawn(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env,
            const std::string& err_file = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// What a restored tree must keep: kind, contents, mode and modification
// time of every entry, by relative path.
std::map<std::string, std::string> tree_state(const std::string& top) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + " " +
                    std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_gid) + " ";
    if (!S_ISDIR(st.st_mode)) v += std::to_string(st.st_mtime) + " ";
    if (S_ISREG(st.st_mode)) v += read_text(e.path());
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(e.path()).string();
    out[fs::relative(e.path(), top).string()] = v;
  }
  return out;
}

class CutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = d / "root";
    for (const char* sub : {"", "/kdq", "/bin", "/log", "/qvs"})
      fs::create_directories(root + sub);
    write_bytes(root + "/kdq/services", "qvs qvs qvs\n");
    write_bytes(root + "/kdq/auth.cfg", "*.* ALLOW * *\n");
    write_bytes(root + "/kdq/kdq.cfg", "");
    write_bytes(root + "/qvs/qvs.prf", "");
    fs::create_symlink(std::string(QVS_BIN_DIR) + "/qvs", root + "/bin/qvs");
    tree = d / "tree";
    fs::create_directories(tree + "/sub/deeper");
    write_bytes(tree + "/sub/big", random_bytes(900000, 7));
    write_bytes(tree + "/sub/deeper/mid", random_bytes(150000, 8));
    for (int i = 0; i < 40; ++i)
      write_bytes(tree + "/small" + std::to_string(i),
                  "file " + std::to_string(i) + "\n");
    fs::create_symlink("sub/big", tree + "/link");
    ::chmod((tree + "/small3").c_str(), 0600);
    kdqd_port = free_port();
    // The agent waits a short time for a reconnection that never comes.
    kdqd = spawn({std::string(QVS_BIN_DIR) + "/kdqd", "--port",
                  std::to_string(kdqd_port), "--foreground"},
                 {{"ORVA", root},
                  {"KDQDIR", root + "/kdq"},
                  {"RESTART_TIMEOUT", "5"},
                  {"RECOVER_TIMEOUT", "20"}});
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = port_up(kdqd_port);
      if (!up) ::usleep(20000);
    }
    ASSERT_TRUE(up) << "kdqd does not listen";
  }
  void TearDown() override { stop(kdqd); }

  // Starts a relay to kdqd with these faults; its port.
  int relay(const std::vector<std::string>& faults) {
    const std::string pf = d / ("relay" + std::to_string(++relays) + ".port");
    std::vector<std::string> a = {
        std::string(QVS_BIN_DIR) + "/qvsrelay", "--to",
        "127.0.0.1:" + std::to_string(kdqd_port), "--port-file", pf};
    for (const std::string& f : faults) {
      a.push_back("--fault");
      a.push_back(f);
    }
    relay_pids.push_back(spawn(a, {}, pf + ".err"));
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(pf)) return std::stoi(read_text(pf));
      ::usleep(10000);
    }
    return -1;
  }
  void stop_relays() {
    for (pid_t p : relay_pids) stop(p);
    relay_pids.clear();
  }

  run_result master(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> e = {{"RESTART_TIMEOUT", "5"}};
    for (const auto& [k, v] : env) e[k] = v;
    return wait_master(start_master(d.path(), args, e));
  }

  temp_dir d;
  std::string root, tree;
  int kdqd_port = 0;
  pid_t kdqd = -1;
  int relays = 0;
  std::vector<pid_t> relay_pids;
};

TEST_F(CutTest, BackupAndRestoreGoOnThroughCuts) {
  const std::string host = "127.0.0.1:" + std::to_string(kdqd_port);
  const std::string base = d / "base.qvs";
  run_result r = master({"backup", tree, "-f", base, "--host", host});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want_list = master({"list", "-v", "-f", base}).out;
  ASSERT_FALSE(want_list.empty());

  struct Case {
    const char* what;
    std::vector<std::string> faults;
    bool recovers;
  };
  const Case cases[] = {
      {"reset inside a data packet", {"down:300001:rst"}, true},
      {"reset inside a header", {"down:250000h:rst"}, true},
      {"orderly close of the requests", {"up:200:fin"}, true},
      {"rest of a packet dropped", {"down:600000:drop"}, true},
      {"stall", {"down:400000:stall:300"}, false},
      {"a second cut during the recovery exchange",
       {"down:200000:rst", "down:200010:rst"},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int port = relay(k.faults);
    ASSERT_GT(port, 0);
    const std::string arc = d / "cut.qvs";
    r = master({"backup", tree, "-f", arc, "--host",
                "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contains(r.err, "was recovered"), k.recovers) << r.err;
    EXPECT_EQ(master({"list", "-v", "-f", arc}).out, want_list);
    r = master({"verify", "-f", arc});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    stop_relays();
  }

  // A restore through a cut of the data going to the agent, then of its
  // answers.
  const auto want_tree = tree_state(tree);
  int n = 0;
  for (const char* fault : {"up:500000:rst", "down:60:fin"}) {
    SCOPED_TRACE(fault);
    const int port = relay({fault});
    const std::string to = d / ("restored" + std::to_string(++n));
    r = master({"restore", "-f", base, "--to", to, "--host",
                "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "was recovered")) << r.err;
    EXPECT_EQ(tree_state(to + tree), want_tree);
    stop_relays();
  }
}

// A side that keeps only 100 bytes for resending cannot give the other
// what a cut lost: the restore (the master lacks the packets) and the
// backup (the agent lacks them) fail with the reason, in a bounded time,
// and the archive is marked incomplete.
TEST_F(CutTest, LosingMoreThanTheRetryStackFailsCleanly) {
  const std::string host = "127.0.0.1:" + std::to_string(kdqd_port);
  const std::string base = d / "base.qvs";
  ASSERT_EQ(master({"backup", tree, "-f", base, "--host", host}).status, 0);
  // A stall first: the sender then has far more than 100 bytes out when
  // the connection breaks.
  int port = relay({"up:400000:stall:300", "up:400001:rst"});
  const std::string to = d / "restored";
  run_result r = master({"restore", "-f", base, "--to", to, "--host",
                         "127.0.0.1:" + std::to_string(port)},
                        {{"KDQ_RETRY_SIZE", "100"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "in the retry stack")) << r.err;
  EXPECT_FALSE(contains(r.err, "was recovered")) << r.err;
  stop_relays();

  write_bytes(root + "/qvs/qvs.prf", "KDQ_RETRY_SIZE \"100\"\n");
  port = relay({"down:500000:stall:300", "down:500001:rst"});
  const std::string arc = d / "lost.qvs";
  r = master({"backup", tree, "-f", arc, "--host",
              "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "marked incomplete")) << r.err;
  EXPECT_EQ(master({"verify", "-f", arc}).status, 1);
  EXPECT_TRUE(contains(read_text(root + "/log/qvs.lg1"), "Can't find pkt"));
  stop_relays();
}

}  // namespace
}  // namespace qvs::e2e

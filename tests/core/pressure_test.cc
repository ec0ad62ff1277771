// The real agent under pressure: a master that stops reading a large
// answer, and an agent that runs out of file descriptors or address space
// in the middle of a conversation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
// GCC 12 warns, wrongly, about std::function members inside std::regex
// when optimising with sanitizers on.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.h"

namespace {

using namespace qvs::testpeer;
namespace fs = std::filesystem;

const std::string kQvs = QVS_BIN_DIR "/qvs";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// A field of /proc/<pid>/status in kB, or -1.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(field + ":", 0) == 0)
      return std::stol(l.substr(field.size() + 1));
  return -1;
}

// An element as the master sends it: name/value pairs and the empty pair
// that ends it, in one body.
std::string element(const std::vector<std::pair<std::string, std::string>>& p) {
  std::string body;
  for (const auto& [n, v] : p) body += n + '\0' + v + '\0';
  body += std::string(2, '\0');
  return header(67, 0, static_cast<int>(body.size())) + body;
}

// The agent's exit status, waiting at most `secs`; -2 while it still runs.
int exit_within(pid_t pid, double secs) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    ::usleep(10000);
  }
  return -2;
}

class Pressure : public ::testing::Test {
 protected:
  void SetUp() override {
    root.kdq_file("auth.cfg", "*.* ALLOW * *\n");
    ::mkdir(root.sub("data").c_str(), 0755);
    std::mt19937 gen(5);
    std::string bytes(8 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    root.write_file("data/big", bytes);
    root.write_file("data/small", "small\n");
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait_status(pid);
    }
  }
  void start() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid = spawn(
        kQvs,
        {"-S", std::to_string(sv[1]), "-h", "hostA", "-s", "qvs", "-u", "joe"},
        root.env(), sv[1]);
    ::close(sv[1]);
    peer = sv[0];
    timeval tv{20, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const packet ann = read_packet(peer);
    ASSERT_EQ(ann.code, 67);
  }
  // FILEINFO of data/<name> with its contents, compressed as asked.
  void ask_for(const char* name, const char* compress) {
    ASSERT_TRUE(write_all(peer, argpacket(64, 0, {"FILEINFO"})));
    ASSERT_TRUE(write_all(peer, element({{"n_det", "3"},
                                         {"s_cpres", compress},
                                         {"s_cryp", "0"},
                                         {"s_locat", root.sub("data")},
                                         {"s_cmpnt", name}})));
  }
  void ask_for_big(const char* compress) { ask_for("big", compress); }
  // Everything the agent answers until NR_EOFWR, an error answer or the
  // end of the connection: the packet codes, and the data bytes.
  struct answer {
    std::vector<int> codes;
    std::string data;
    int last_param = 0;
  };
  answer read_answer() {
    answer a;
    for (;;) {
      const packet p = read_packet(peer);
      a.codes.push_back(p.code);
      a.last_param = p.param;
      if (p.code == 67) {
        a.data.append(p.body.begin(), p.body.end());
        continue;
      }
      if (p.code == 73)
        a.data.append(p.body.begin(), p.body.end());  // NR_EOFWR
      return a;
    }
  }

  install_root root;
  int peer = -1;
  pid_t pid = -1;
};

// The master asks for 8 MiB and reads nothing: the agent waits in its
// write with flat memory, and ends when the connection ends.
TEST_F(Pressure, AMasterThatStopsReadingHoldsTheAgentWithFlatMemory) {
  start();
  ask_for_big("0");
  ::usleep(400000);
  const long rss1 = status_kb(pid, "VmRSS");
  ::usleep(800000);
  const long rss2 = status_kb(pid, "VmRSS");
  ASSERT_GT(rss1, 0);
  EXPECT_LT(rss2 - rss1, 1024) << "the agent's memory grows while it waits";
  EXPECT_LT(rss2, 64 * 1024);
  EXPECT_EQ(exit_within(pid, 0), -2) << "the agent did not wait";
  ::close(peer);
  peer = -1;
  const int st = exit_within(pid, 10);
  EXPECT_NE(st, -2) << "the agent outlives its connection";
  EXPECT_LT(st, 1000) << "the agent ended by a signal";
  pid = -1;
}

// Out of file descriptors or address space in the middle of a
// conversation: the agent answers with the error that says so, never with
// a record that looks complete, and ends in order when the master closes.
TEST_F(Pressure, AnAgentOutOfResourcesFailsCleanly) {
  struct Case {
    const char* what;
    int resource;
    bool granted_first;  // a first request passes the auth file before
    int error;           // NR_NOTOK parameter
  };
  const Case cases[] = {
      // Only the standard descriptors: nothing more can be opened.
      {"no file descriptor left", RLIMIT_NOFILE, true, 22},
      // No mapping beyond what the agent holds after its start.
      {"address space used up", RLIMIT_AS, false, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.resource == RLIMIT_AS && kAsan) continue;  // shadow memory
    start();
    if (c.granted_first) {
      ask_for("small", "0");
      const answer first = read_answer();
      ASSERT_EQ(first.codes.back(), 73);
    }
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max =
        c.resource == RLIMIT_NOFILE
            ? rlim_t{3}
            : static_cast<rlim_t>(status_kb(pid, "VmSize")) * 1024;
    ASSERT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(c.resource), &lim,
                        nullptr),
              0);
    ask_for_big("2");
    const answer a = read_answer();
    ASSERT_FALSE(a.codes.empty());
    EXPECT_EQ(a.codes.back(), 66);
    EXPECT_EQ(a.last_param, c.error);
    EXPECT_EQ(a.data.find(std::string("n_cksum\0", 8)), std::string::npos)
        << "a record presented as complete";
    ASSERT_TRUE(write_all(peer, header(5, 0, 0)));
    EXPECT_EQ(exit_within(pid, 10), 0);
    pid = -1;
    ::close(peer);
    peer = -1;
  }
}

// Fifty agents of one installation root at once, logging everything into
// the shared log with a small maximum size: every line is whole, and an
// agent whose lines survive the rotations has all of them up to its last
// ("final exit"), which also shows that no rotation was lost.
TEST(SharedLog, FiftyAgentsAtOnceLoseNoLine) {
  constexpr int AGENTS = 50;
  constexpr long MAX = 30000;
  install_root root;
  root.kdq_file("auth.cfg", "*.* ALLOW * *\n");
  const std::vector<std::string> env =
      root.env({"QVSLOGLEVEL=80", "MAX_LOGSIZE=" + std::to_string(MAX)});
  std::vector<pid_t> pids;
  std::vector<int> peers;
  for (int i = 0; i < AGENTS; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pids.push_back(spawn(
        kQvs,
        {"-S", std::to_string(sv[1]), "-h", "hostA", "-s", "qvs", "-u", "joe"},
        env, sv[1]));
    ::close(sv[1]);
    peers.push_back(sv[0]);
  }
  for (int round = 0; round < 3; ++round)
    for (int fd : peers)
      ASSERT_TRUE(write_all(fd, argpacket(64, 0, {"RGETTIME"})));
  for (int fd : peers) ASSERT_TRUE(write_all(fd, header(5, 0, 0)));
  for (pid_t p : pids) EXPECT_EQ(wait_status(p), 0);
  for (int fd : peers) ::close(fd);

  const std::string dir = root.path() + "/log/";
  struct stat s1, s2;
  ASSERT_EQ(::stat((dir + "qvs.lg1").c_str(), &s1), 0);
  ASSERT_EQ(::stat((dir + "qvs.lg2").c_str(), &s2), 0);
  const bool one_older = s1.st_mtim.tv_sec != s2.st_mtim.tv_sec
                             ? s1.st_mtim.tv_sec < s2.st_mtim.tv_sec
                             : s1.st_mtim.tv_nsec < s2.st_mtim.tv_nsec;
  EXPECT_GE((one_older ? s1 : s2).st_size, MAX) << "a rotation was lost";
  EXPECT_LT(s1.st_size, MAX + 8192);
  EXPECT_LT(s2.st_size, MAX + 8192);
  const std::regex line_re(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [EIXVD?]\d{7} qvs \((\d+)\) \S+( \[L\d+\])?: .*$)");
  std::map<std::string, int> lines_of_pid;
  std::set<std::string> ended;
  for (const char* f : {"qvs.lg1", "qvs.lg2"}) {
    std::ifstream in(dir + f);
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l.rfind("********* ", 0) == 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << "torn line: " << l;
      ++lines_of_pid[m[1]];
      if (l.find("final exit") != std::string::npos) ended.insert(m[1]);
    }
  }
  EXPECT_GT(lines_of_pid.size(), 0u);
  for (const auto& [p, n] : lines_of_pid)
    EXPECT_TRUE(ended.count(p)) << "agent " << p << " lost its last line";
}

}  // namespace

// The resident daemon on loopback, starting the real agent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/peer.h"

namespace {

using namespace qvs::testpeer;

// Paths to the built daemon and agent; QVS_BIN_DIR must be defined by the build, and each test
// spawns these binaries as child processes.
const std::string kKdqd = QVS_BIN_DIR "/kdqd";
const std::string kQvs = QVS_BIN_DIR "/qvs";

// Returns a TCP socket connected to loopback `port`, or -1 if the connect fails, so start() can
// poll for the listener. A connected socket gets a 60-second receive timeout, so a silent daemon
// makes read_packet fail instead of hanging the test.
int try_connect(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect closes the socket at once, so polling does not leak one descriptor per try.
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Each test gets a fresh installation root with an auth file that lets user joe reach qvs services
// and a services table; TearDown kills a daemon that a failing test left running.
class Kdqd : public ::testing::Test {
 protected:
  void SetUp() override {
    root.kdq_file("auth.cfg", "qvs.* ALLOW * joe\n");
    // The table mixes a comment line, a blank line, leading spaces and a trailing comment around
    // the qvs entry, so the daemon's parser must skip them; the "broken" entry names a program
    // that does not exist, for the cannot-execute case.
    root.kdq_file("services",
                  "# service  program  arguments\n"
                  "\n"
                  "   qvs " +
                      kQvs +
                      " qvs   # the agent\n"
                      "broken /nonexistent/program prog\n");
  }
  void TearDown() override {
    // pid is -1 once stop() has reaped the daemon, so only a test that stopped early reaches this
    // kill.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait_status(pid);
    }
  }

  // Starts the daemon in the foreground and waits until it accepts on
  // `port`.
  void start(const std::vector<std::string>& args, int port,
             const std::vector<std::string>& env = {}) {
    // KDQ_NODAEMON=1 keeps the daemon in the foreground as the spawned child, so waitpid and kill
    // reach it; caller variables follow it.
    std::vector<std::string> e = {"KDQ_NODAEMON=1"};
    e.insert(e.end(), env.begin(), env.end());
    pid = spawn(kKdqd, args, root.env(e));
    // Polls up to 5000 times, 2 ms apart; each probe connection is closed at once, so the daemon
    // sees it as a connection that never sends anything.
    for (int i = 0; i < 5000; ++i) {
      const int s = try_connect(port);
      if (s >= 0) {
        ::close(s);
        return;
      }
      int st = 0;
      // WNOHANG gives 0 while the child runs; any other value means kdqd has exited, and ASSERT
      // leaves start() with a fatal failure.
      ASSERT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "kdqd ended early";
      ::usleep(2000);
    }
    FAIL() << "kdqd does not listen on port " << port;
  }

  // Sends SIGTERM and returns wait_status's result; tests expect 0, a normal exit. Clearing pid
  // keeps TearDown from killing an already reaped process.
  int stop() {
    ::kill(pid, SIGTERM);
    const int st = wait_status(pid);
    pid = -1;
    return st;
  }

  install_root root{install_root::bare};
  pid_t pid = -1;
};

TEST_F(Kdqd, KnownServiceReachesAWorkingAgent) {
  const int port = free_port();
  start({"--port", std::to_string(port)}, port);
  const int s = try_connect(port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"qvs", "joe"})));
  const std::string want = announcement();
  std::string got(want.size(), '\0');
  ASSERT_TRUE(read_all(s, got.data(), got.size()));
  // Header bytes 2 and 3 hold param; the test needs only a nonzero value there, then zeroes it so
  // the remaining bytes compare exactly with announcement().
  EXPECT_TRUE(got[2] != '\0' || got[3] != '\0') << "no recovery port";
  got[2] = got[3] = '\0';
  EXPECT_EQ(got, want);

  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"RGETTIME"})));
  packet p = read_packet(s);
  EXPECT_EQ(p.code, 67);
  ASSERT_EQ(p.args().size(), 1u);
  EXPECT_GT(std::stol(p.args()[0]), 0);

  // The agent knows the caller as the user of the request and the service
  // it was started for (the auth file allows only that combination).
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"REXEC", "exit 3"})));
  // The reply to REXEC carries the command's exit status in param: "exit 3" gives 3.
  p = read_packet(s);
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.param, 3);

  // A header-only code-5 packet ends the conversation; the agent then closes, so read returns 0
  // for end of file.
  ASSERT_TRUE(write_all(s, header(5, 0, 0)));
  char c;
  EXPECT_EQ(::read(s, &c, 1), 0);
  ::close(s);
  EXPECT_EQ(stop(), 0);
}

// A caller on a reserved port reaches the agent with "-R": the auth line
// that requires one lets it in.
TEST_F(Kdqd, ReservedPortReachesTheAgent) {
  // Replaces the fixture's auth file before start(), so the agent it spawns reads the line that
  // requires a reserved port.
  root.kdq_file("auth.cfg", "qvs.* ALLOW *[1] joe\n");
  const int port = free_port();
  start({"--port", std::to_string(port)}, port);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = false;
  // Tries ports 1023 down to 600 until one binds; binding below 1024 needs privileges, so without
  // them every try fails and the assertion ends the test.
  for (int p = 1023; p >= 600 && !bound; --p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ASSERT_TRUE(bound) << "no reserved port free (needs root)";
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<std::uint16_t>(port));
  d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&d), sizeof d), 0);
  timeval tv{60, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"qvs", "joe"})));
  const std::string want = announcement();
  std::string got(want.size(), '\0');
  ASSERT_TRUE(read_all(s, got.data(), got.size()));
  EXPECT_TRUE(got[2] != '\0' || got[3] != '\0') << "no recovery port";
  got[2] = got[3] = '\0';
  EXPECT_EQ(got, want);
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"RGETTIME"})));
  EXPECT_EQ(read_packet(s).code, 67);
  ASSERT_TRUE(write_all(s, header(5, 0, 0)));
  ::close(s);
  EXPECT_EQ(stop(), 0);
}

TEST_F(Kdqd, RefusedRequestsGetNotOk) {
  struct Case {
    const char* what;
    std::string bytes;
    int param;
    const char* text;
  };
  // Every refusal is one code-66 packet with a reason in param and a single message, then the end
  // of the connection (read_packet gives -1). "qv" shows that a name which is only a prefix of
  // "qvs" does not match; a first packet with code 67 instead of 64 gets reason 10.
  const Case cases[] = {
      {"unknown service", argpacket(64, 0, {"nosuch", "joe"}), 5,
       "Server does not exist"},
      {"service name as a prefix", argpacket(64, 0, {"qv", "joe"}), 5,
       "Server does not exist"},
      {"not a request", argpacket(67, 0, {"qvs", "joe"}), 10,
       "Unexpected code found in packet header"},
      {"program cannot be executed", argpacket(64, 0, {"broken", "joe"}), 7,
       "Cannot execute program"},
  };
  const int port = free_port();
  start({"--port", std::to_string(port)}, port);
  // One daemon serves all cases; each case opens its own connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int s = try_connect(port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(write_all(s, c.bytes));
    const packet p = read_packet(s);
    EXPECT_EQ(p.code, 66);
    EXPECT_EQ(p.param, c.param);
    EXPECT_EQ(p.args(), std::vector<std::string>{c.text});
    EXPECT_EQ(read_packet(s).code, -1);
    ::close(s);
  }
  EXPECT_EQ(stop(), 0);
}

// Connections that never get a request granted: each holds an agent for
// KDQ_AUTH_TIMEOUT seconds at most, and no more than --max-agents are
// served at once; the others are refused at once, with a log line.
TEST_F(Kdqd, UnauthenticatedConversationsAreCappedAndTimedOut) {
  const int port = free_port();
  start({"--port", std::to_string(port), "--max-agents", "3"}, port,
        {"KDQ_AUTH_TIMEOUT=1"});
  ::usleep(200000);  // the probes of start() end and are reaped
  auto announced = [](int s) {
    const packet p = read_packet(s);
    return p.code == 67 && !p.args().empty() && p.args()[0] == "4.2.9-1";
  };
  std::vector<int> idle;
  const auto t0 = std::chrono::steady_clock::now();
  // Two agents that only ever get refused, one that never asks.
  for (int i = 0; i < 3; ++i) {
    const int s = try_connect(port);
    ASSERT_GE(s, 0);
    // Connections 0 and 1 ask as eve, whom the auth file does not allow; connection 2 asks as joe
    // but never sends a request, so none of the three has a request granted.
    ASSERT_TRUE(write_all(s, argpacket(64, 0, {"qvs", i < 2 ? "eve" : "joe"})));
    ASSERT_TRUE(announced(s));
    if (i < 2) {
      ASSERT_TRUE(write_all(s, argpacket(64, 0, {"RGETTIME"})));
      // After the refusal the agent announces itself again, so the conversation stays open and
      // still holds an agent.
      EXPECT_EQ(read_packet(s).code, 69);  // NR_NOTGRANTED
      ASSERT_TRUE(announced(s));
    }
    idle.push_back(s);
  }
  {
    // With three agents running, a fourth connection gets code 66, reason 6 and the limit in its
    // message before it sends anything.
    const int s = try_connect(port);
    ASSERT_GE(s, 0);
    const packet p = read_packet(s);
    EXPECT_EQ(p.code, 66);
    EXPECT_EQ(p.param, 6);
    ASSERT_EQ(p.args().size(), 1u);
    EXPECT_NE(p.args()[0].find("Too many agents running (3)"),
              std::string::npos);
    EXPECT_EQ(read_packet(s).code, -1);
    ::close(s);
  }
  // Each idle conversation ends by itself once its time is up, in order
  // (NR_CLOSE, then the end of the connection).
  for (int s : idle) {
    EXPECT_EQ(read_packet(s).code, 5);
    EXPECT_EQ(read_packet(s).code, -1);
    ::close(s);
  }
  // t0 was taken before the three connections opened, so the elapsed time spans the one-second
  // limit; 0.9 s to 10 s allows for scheduling slack.
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 10.0);
  // Their places are free again; a granted request lifts the limit.
  int s = -1;
  // The ended agents may not be reaped yet, so a connection can still be refused; it retries up to
  // 100 times, 50 ms apart.
  for (int tries = 0; tries < 100 && s < 0; ++tries) {
    s = try_connect(port);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(write_all(s, argpacket(64, 0, {"qvs", "joe"})));
    if (!announced(s)) {
      ::close(s);
      s = -1;
      ::usleep(50000);
    }
  }
  ASSERT_GE(s, 0);
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"RGETTIME"})));
  EXPECT_EQ(read_packet(s).code, 67);
  ::usleep(1500000);
  ASSERT_TRUE(write_all(s, argpacket(64, 0, {"RGETTIME"})));
  EXPECT_EQ(read_packet(s).code, 67);
  ::close(s);
  EXPECT_EQ(stop(), 0);
  // The log is read only after stop() has returned, when the daemon has exited.
  const bytes lb = read_file(root.path() + "/log/qvs.lg1");
  const std::string log(lb.begin(), lb.end());
  EXPECT_NE(log.find("refused: 3 agents running, at most 3"),
            std::string::npos);
  EXPECT_NE(log.find("No request granted to host"), std::string::npos);
  EXPECT_NE(log.find("within 1 seconds: conversation ended"),
            std::string::npos);
}

// A connection that never sends its first packet is closed by the daemon's
// child within the same limit.
TEST_F(Kdqd, SilentConnectionsAreClosed) {
  const int port = free_port();
  start({"--port", std::to_string(port)}, port, {"KDQ_AUTH_TIMEOUT=1"});
  const int s = try_connect(port);
  ASSERT_GE(s, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The daemon's child closes without sending a packet, so read_packet gives -1 after about one
  // second.
  EXPECT_EQ(read_packet(s).code, -1);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 10.0);
  ::close(s);
  EXPECT_EQ(stop(), 0);
}

// In each case the daemon must listen on `port` while every lower-ranked source names `other`, and
// start() fails if nothing accepts on `port`. For example, in "portnum.cfg" there is no option,
// portnum.cfg holds `port` and PORT_NUMBER holds `other`.
TEST_F(Kdqd, PortComesFromOptionThenPortnumThenSetting) {
  struct Case {
    const char* what;
    bool option, portnum, setting;
  };
  const Case cases[] = {
      {"option wins", true, true, true},
      {"portnum.cfg", false, true, true},
      {"PORT_NUMBER", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = free_port();
    // `other` differs from `port` and stays within 16 bits: for 65535 it is 65534.
    const int other = port == 65535 ? port - 1 : port + 1;
    std::vector<std::string> args;
    std::vector<std::string> env;
    ::unlink((root.kdqdir() + "/portnum.cfg").c_str());
    if (c.option) args = {"--port", std::to_string(port)};
    if (c.portnum)
      root.kdq_file("portnum.cfg",
                    std::to_string(c.option ? other : port) + "\n");
    if (c.setting)
      env = {"PORT_NUMBER=" +
             std::to_string(c.option || c.portnum ? other : port)};
    start(args, port, env);
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(Kdqd, UnusableAddressOrPortStopsAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"not an address", {"--port", "7000", "--listen", "not-an-address"}},
      {"port out of range", {"--port", "70000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The daemon never listens here, so it is spawned directly, not through start(), and only a
    // nonzero exit status is checked; 70000 is above 65535.
    const pid_t p = spawn(kKdqd, c.args, root.env({"KDQ_NODAEMON=1"}));
    EXPECT_NE(wait_status(p), 0);
  }
}

}  // namespace

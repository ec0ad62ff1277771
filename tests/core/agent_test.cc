// The real agent on a socketpair, with a temporary installation root and a
// peer that packs and unpacks packets itself.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/shm.h"
#include "comm/transfer.h"
#include "tests/support/peer.h"

namespace {

using namespace qvs::testpeer;

const std::string kQvs = QVS_BIN_DIR "/qvs";

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { root.kdq_file("auth.cfg", "*.* ALLOW * *\n"); }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait_status(pid);
    }
  }

  // Starts the agent on one end of a socketpair with "-S <fd>" followed by
  // `args`.  With `on_stdin` the socket is its standard input instead and
  // `args` is the whole command line.
  void start(const std::vector<std::string>& args = {"-h", "hostA", "-s", "qvs",
                                                     "-u", "joe"},
             const std::vector<std::string>& env = {}, bool on_stdin = false) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<std::string> a;
    if (!on_stdin) a = {"-S", std::to_string(sv[1])};
    a.insert(a.end(), args.begin(), args.end());
    pid = on_stdin ? spawn(kQvs, a, root.env(env), -1, sv[1])
                   : spawn(kQvs, a, root.env(env), sv[1]);
    ::close(sv[1]);
    peer = sv[0];
    // A safety net against a hung agent, not a timing condition.
    timeval tv{60, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void expect_announcement(const std::string& cs = "iso") {
    const std::string want = announcement(cs);
    std::string got(want.size(), '\0');
    ASSERT_TRUE(read_all(peer, got.data(), got.size()));
    // On TCP the parameter is the recovery port; on a socketpair there is
    // none.
    const int port = static_cast<std::uint8_t>(got[2]) << 8 |
                     static_cast<std::uint8_t>(got[3]);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      EXPECT_GE(port, 1024);
    } else {
      EXPECT_EQ(port, 0);
    }
    got[2] = got[3] = '\0';
    EXPECT_EQ(got, want);
  }

  void send(const std::string& bytes) { ASSERT_TRUE(write_all(peer, bytes)); }

  packet request(const std::vector<std::string>& args) {
    EXPECT_TRUE(write_all(peer, argpacket(64, 0, args)));
    return read_packet(peer);
  }

  // Sends NR_CLOSE and returns the agent's exit status.
  int close_and_wait() {
    EXPECT_TRUE(write_all(peer, header(5, 0, 0)));
    const int st = wait_status(pid);
    pid = -1;
    return st;
  }

  int finish() {
    const int st = wait_status(pid);
    pid = -1;
    return st;
  }

  install_root root{install_root::bare};
  int peer = -1;
  pid_t pid = -1;
};

TEST_F(Agent, AnnouncesVersionAndEndsOnClose) {
  start();
  expect_announcement();
  EXPECT_EQ(close_and_wait(), 0);
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);  // nothing after the peer's NR_CLOSE
}

TEST_F(Agent, AnnouncesCharacterSetOfPreferenceFile) {
  struct Case {
    const char* what;
    const char* prf;
    const char* charset;
  };
  const Case cases[] = {
      {"quoted value", "CHARSET \"utf8\"\n", "utf8"},
      {"no preference file", nullptr, "iso"},
      {"unquoted value stops the file", "CHARSET utf8\n", "iso"},
      {"first of two values", "CHARSET 'ebcdic'\nCHARSET 'utf8'\n", "ebcdic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prf != nullptr) {
      root.kdq_file("qvs.prf", c.prf);
    } else {
      ::unlink((root.kdqdir() + "/qvs.prf").c_str());
    }
    start();
    expect_announcement(c.charset);
    EXPECT_EQ(close_and_wait(), 0);
    ::close(peer);
    peer = -1;
  }
}

// Each refusal is answered, then the agent announces itself again and keeps
// serving the same connection.
TEST_F(Agent, RefusalsAnswerNotGrantedThenAnnounceAgain) {
  struct Case {
    const char* what;
    std::string bytes;
    int param;
    const char* text;
  };
  const Case cases[] = {
      {"unknown service", argpacket(64, 0, {"NOSUCH"}), 5, "Unknown service"},
      {"service name as a prefix", argpacket(64, 0, {"REX"}), 5,
       "Unknown service"},
      {"unexpected code with a body", argpacket(99, 0, {"x"}), 10, "Bad code"},
      {"NR_OK instead of a request", argpacket(67, 0, {"RGETTIME"}), 10,
       "Bad code"},
      {"header-only unexpected code", header(2, 7, 0), 10, "Bad code"},
  };
  start();
  expect_announcement();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send(c.bytes);
    const packet p = read_packet(peer);
    EXPECT_EQ(p.code, 69);
    EXPECT_EQ(p.param, c.param);
    EXPECT_EQ(p.args(), std::vector<std::string>{c.text});
    expect_announcement();
  }
  EXPECT_EQ(request({"RGETTIME"}).code, 67);
  EXPECT_EQ(close_and_wait(), 0);
}

// A master that numbers its packets gets numbers that only grow on this
// connection, also after a refusal or NR_RESTART has re-entered the request
// loop: a second packet 1 would read as a packet received twice.
TEST_F(Agent, PacketNumbersOnlyGrowAcrossRestarts) {
  auto numbered = [](std::string pkt, int num) {
    pkt[4] = static_cast<char>(num >> 8);
    pkt[5] = static_cast<char>(num & 0xff);
    return pkt;
  };
  start();
  expect_announcement();
  send(numbered(argpacket(64, 0, {"NOSUCH"}), 1));
  packet p = read_packet(peer);
  EXPECT_EQ(p.code, 69);
  EXPECT_EQ(p.pktnum, 1);
  p = read_packet(peer);  // the version again
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.pktnum, 2);
  send(header(6, 0, 0, 2));  // NR_RESTART
  p = read_packet(peer);
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.pktnum, 3);
  send(numbered(argpacket(64, 0, {"RGETTIME"}), 3));
  p = read_packet(peer);
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.pktnum, 4);
  EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Agent, RexecAnswersTheCommandsStatus) {
  struct Case {
    const char* what;
    std::string cmd;
    int param;
  };
  const Case cases[] = {
      {"success", "true", 0},
      {"exit status 3", "exit 3", 3},
      {"exit status 255", "exit 255", 255},
      {"killed by a signal", "kill -9 $$", 65534},
      {"agent's environment", "test \"$ORVA\" = '" + root.path() + "'", 0},
      {"no connection on the standard streams",
       "test ! -S /dev/stdin && test ! -S /dev/stdout", 0},
  };
  start();
  expect_announcement();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const packet p = request({"REXEC", c.cmd});
    EXPECT_EQ(p.code, 67);
    EXPECT_EQ(p.param, c.param);
    EXPECT_TRUE(p.body.empty());
  }
  EXPECT_EQ(close_and_wait(), 0);
}

// A built-in that cannot read its own argument still answers and the
// conversation goes on.
TEST_F(Agent, RexecWithoutCommandAnswersNotOkAndKeepsServing) {
  start();
  expect_announcement();
  send(header(64, 0, 6) + std::string("REXEC\0", 6));
  const packet p = read_packet(peer);
  EXPECT_EQ(p.code, 66);
  EXPECT_EQ(p.param, 0);
  EXPECT_EQ(p.args(), std::vector<std::string>{"Cannot read command"});
  EXPECT_EQ(request({"RGETTIME"}).code, 67);
  EXPECT_EQ(close_and_wait(), 0);
}

// A request that names no service cannot be answered: the conversation
// ends in order.
TEST_F(Agent, RequestWithoutServiceNameEndsTheConversation) {
  start();
  expect_announcement();
  send(header(64, 0, 0));
  EXPECT_EQ(read_packet(peer).code, 5);
  EXPECT_EQ(read_packet(peer).code, -1);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Agent, RgettimeAnswersTheCurrentTime) {
  start();
  expect_announcement();
  const long before = static_cast<long>(std::time(nullptr));
  const packet p = request({"RGETTIME"});
  const long after = static_cast<long>(std::time(nullptr));
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.param, 0);
  ASSERT_EQ(p.args().size(), 1u);
  const long t = std::stol(p.args()[0]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(close_and_wait(), 0);
}

// A refused service does not run: the master hears "Authorization failure"
// and the agent announces itself again.
TEST_F(Agent, AuthFileDecidesWhoMayRunAService) {
  struct Case {
    const char* what;
    const char* auth;  // null: no auth file
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"no auth file", nullptr, "hostA", false},
      {"empty auth file", "", "hostA", false},
      {"first matching line denies", "qvs.* DENY hostA *\nqvs.* ALLOW * *\n",
       "hostA", false},
      {"other host passes the deny", "qvs.* DENY hostA *\nqvs.* ALLOW * *\n",
       "hostB", true},
      {"rule for another service", "other.* ALLOW * *\n", "hostA", false},
      {"reserved port required", "*.* ALLOW *[1] *\n", "hostA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((root.kdqdir() + "/auth.cfg").c_str());
    if (c.auth != nullptr) root.kdq_file("auth.cfg", c.auth);
    const std::string marker = root.sub("ran");
    ::unlink(marker.c_str());
    start({"-h", c.host, "-s", "qvs", "-u", "joe"});
    expect_announcement();
    const packet p = request({"REXEC", "touch '" + marker + "'"});
    if (c.allowed) {
      EXPECT_EQ(p.code, 67);
      EXPECT_TRUE(exists(marker));
    } else {
      EXPECT_EQ(p.code, 69);
      EXPECT_EQ(p.param, 4);
      EXPECT_EQ(p.args(), std::vector<std::string>{"Authorization failure"});
      EXPECT_FALSE(exists(marker));
      expect_announcement();
    }
    EXPECT_EQ(close_and_wait(), 0);
    ::close(peer);
    peer = -1;
  }
}

// The decision for a service is taken on its first request and kept; every
// other service is decided on its own first request.
TEST_F(Agent, AccessDecisionIsKeptPerService) {
  start();
  expect_announcement();
  EXPECT_EQ(request({"REXEC", "true"}).code, 67);
  root.kdq_file("auth.cfg", "*.* DENY * *\n");
  EXPECT_EQ(request({"REXEC", "true"}).code, 67);
  const packet p = request({"RGETTIME"});
  EXPECT_EQ(p.code, 69);
  EXPECT_EQ(p.param, 4);
  expect_announcement();
  EXPECT_EQ(close_and_wait(), 0);
}

TEST_F(Agent, ServiceSpecificAuthFileHidesTheGeneralOne) {
  root.kdq_file("auth_qvs.cfg", "*.* DENY * *\n");
  start();
  expect_announcement();
  EXPECT_EQ(request({"RGETTIME"}).param, 4);
  expect_announcement();
  EXPECT_EQ(close_and_wait(), 0);
}

// The agent finishes the request in progress, answers it, and then ends in
// order (NR_CLOSE, status 0) instead of waiting for another request.
TEST_F(Agent, SigtermEndsTheConversationAfterTheCurrentRequest) {
  start();
  expect_announcement();
  const std::string started = root.sub("started");
  const std::string go = root.sub("go");
  send(argpacket(64, 0,
                 {"REXEC", "touch '" + started + "'; while [ ! -e '" + go +
                               "' ]; do sleep 0.01; done; exit 4"}));
  while (!exists(started)) ::usleep(1000);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  root.write_file("go", "");
  const packet p = read_packet(peer);
  EXPECT_EQ(p.code, 67);
  EXPECT_EQ(p.param, 4);
  EXPECT_EQ(read_packet(peer).code, 5);
  EXPECT_EQ(read_packet(peer).code, -1);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Agent, SigtermWhileWaitingForARequestEndsTheAgent) {
  start();
  expect_announcement();
  EXPECT_EQ(request({"RGETTIME"}).code, 67);  // the loop is running
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(read_packet(peer).code, 5);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Agent, RimpersonnateSwitchesToTheMappedUser) {
  struct Case {
    const char* what;
    const char* proxy;  // null: no proxy file
    bool switched;
  };
  const Case cases[] = {
      {"every user to nobody", "*,* nobody,nogroup\n", true},
      {"for this service on any port", "[qvs] *,joe nobody\n", true},
      {"no proxy file", nullptr, false},
      {"unknown local user", "*,* no_such_user_here\n", false},
      {"unknown group", "*,* nobody,no_such_group_here\n", false},
      {"line for another service", "[RESTORE] *,* nobody,nogroup\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((root.kdqdir() + "/proxy.cfg").c_str());
    if (c.proxy != nullptr) root.kdq_file("proxy.cfg", c.proxy);
    start();
    expect_announcement();
    packet p = request({"RIMPERSONNATE"});
    EXPECT_EQ(p.code, 67);
    EXPECT_EQ(p.param, 0);
    send(argpacket(67, 0, {"qvs", "hostA", "joe", "0"}));
    p = read_packet(peer);
    if (c.switched) {
      EXPECT_EQ(p.code, 67);
      EXPECT_EQ(p.param, 67);
      // Only the mapped group stays, not the starting identity's groups.
      EXPECT_EQ(request({"REXEC",
                         "test \"$(id -u)\" = 65534 && test \"$(id -g)\" = "
                         "65534 && test \"$(id -G)\" = 65534"})
                    .param,
                0);
    } else {
      EXPECT_EQ(p.code, 66);
      EXPECT_EQ(p.param, 0);
      EXPECT_EQ(p.args(), std::vector<std::string>{"Error in impersonnate"});
      EXPECT_EQ(request({"REXEC", "test \"$(id -u)\" = 0"}).param, 0);
    }
    EXPECT_EQ(close_and_wait(), 0);
    ::close(peer);
    peer = -1;
  }
}

// Refusals leave the conversation on the socket: no identifier (29), an
// identifier that names no segment (28).
TEST_F(Agent, RsshmRefusalsKeepTheConversationOnTcp) {
  start();
  expect_announcement();
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {{{"RSSHM"}, 29},
               {{"RSSHM", "x1"}, 29},
               {{"RSSHM", "-7"}, 29},
               {{"RSSHM", "2147483000"}, 28}};
  for (const auto& c : cases) {
    const packet p = request(c.args);
    EXPECT_EQ(p.code, 66) << c.args.back();
    EXPECT_EQ(p.param, c.code) << c.args.back();
    EXPECT_TRUE(p.body.empty());
  }
  EXPECT_EQ(request({"RGETTIME"}).code, 67);
  EXPECT_EQ(close_and_wait(), 0);
}

// After the acknowledgement every packet goes through the rings, both
// ways; the close leaves no segment and no semaphore set behind.
TEST_F(Agent, RsshmMovesTheConversationOntoSharedMemory) {
  using namespace qvs;
  start();
  expect_announcement();
  pconn* c = alloc_pconn();
  ASSERT_NE(c, nullptr);
  c->sockfd = ::dup(peer);
  kdq_shm* s = shm_create(65536);
  ASSERT_NE(s, nullptr);
  const int sem0 = s->semid[0];
  const int shmid = s->shmid;
  int err = -1;
  ASSERT_EQ(kdq_use_shm(c, s, &err), RETOUI) << err;
  EXPECT_EQ(c->sockfd, -1);
  // The agent closed its socket: the socket sees the end of the stream.
  char b;
  EXPECT_EQ(::read(peer, &b, 1), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rwrargs(c, NR_EXECUTE, 0, "REXEC", "head -c 100000 /dev/zero"),
              RETOUI);
    int code = 0, param = 0;
    ASSERT_EQ(rrdargs(c, &code, &param), 0);
    EXPECT_EQ(code, NR_OK);
    EXPECT_EQ(param, 0);
  }
  ASSERT_EQ(rwrargs(c, NR_EXECUTE, 0, "RGETTIME"), RETOUI);
  int code = 0, param = 0;
  std::string now;
  ASSERT_EQ(rrdargs(c, &code, &param, now), 1);
  EXPECT_EQ(code, NR_OK);
  EXPECT_NEAR(std::atoll(now.c_str()), std::time(nullptr), 5);
  EXPECT_EQ(closeconn(c), RETOUI);
  EXPECT_EQ(finish(), 0);
  EXPECT_LT(::semctl(sem0, 0, GETVAL), 0);
  shmid_ds ds{};
  EXPECT_NE(::shmctl(shmid, IPC_STAT, &ds), 0);
}

// Without "-h" the agent asks the socket for its peer: a caller on a
// reserved port is one even when its name cannot be found.
TEST_F(Agent, PeerOnReservedPortWithoutName) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al), 0);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool bound = false;
  for (int p = 1023; p >= 600 && !bound; --p) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<std::uint16_t>(p));
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  if (!bound) {
    ::close(s);
    ::close(l);
    GTEST_SKIP() << "no reserved port free (needs root)";
  }
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int agent_end = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  ASSERT_GE(agent_end, 0);
  // An empty private hosts file and no resolver: the name stays unknown.
  root.write_file("hosts", "");
  root.kdq_file("auth.cfg", "qvs.* ALLOW unknown[1] joe\n");
  pid = spawn(
      kQvs, {"-S", std::to_string(agent_end), "-s", "qvs", "-u", "joe"},
      root.env({"KDQ_HOSTFILE=" + root.sub("hosts"), "KDQ_ONLYHOSTFILE=1"}),
      agent_end);
  ::close(agent_end);
  peer = s;
  timeval tv{60, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  expect_announcement();
  EXPECT_EQ(request({"RGETTIME"}).code, 67);
  EXPECT_EQ(close_and_wait(), 0);
}

// Values missing from the command line take their defaults; the auth file
// only allows those defaults here.
TEST_F(Agent, CommandLineDefaults) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool on_stdin;
    const char* auth;
  };
  const Case cases[] = {
      {"no arguments: socket 0, unknown host and service, user nobody",
       {},
       true,
       "unknown.* ALLOW unknown nobody\n"},
      {"-u as last argument",
       {"-h", "hostA", "-s", "qvs", "-u"},
       false,
       "qvs.* ALLOW hostA nobody\n"},
      {"whole words for options",
       {"-host", "hostA", "-service", "qvs", "-user", "joe", "stray"},
       false,
       "qvs.* ALLOW hostA joe\n"},
      {"reserved port flag",
       {"-h", "hostA", "-s", "qvs", "-u", "joe", "-R"},
       false,
       "qvs.* ALLOW hostA[1] joe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.kdq_file("auth.cfg", c.auth);
    start(c.args, {}, c.on_stdin);
    expect_announcement();
    EXPECT_EQ(request({"RGETTIME"}).code, 67);
    EXPECT_EQ(close_and_wait(), 0);
    ::close(peer);
    peer = -1;
  }
}

TEST_F(Agent, StartFailuresExitWithStatusOneAndSendNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::string longname(2000, 'u');
  const Case cases[] = {
      {"installation root missing",
       {"-u", "joe"},
       {"ORVA=" + root.path() + "/missing"}},
      {"installation root longer than a path",
       {"-u", "joe"},
       {"ORVA=/" + std::string(1100, 'o')}},
      {"user name too long", {"-u", longname}, {}},
      {"host name too long", {"-h", longname}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.args, c.env);
    EXPECT_EQ(read_packet(peer).code, -1);
    EXPECT_EQ(finish(), 1);
    ::close(peer);
    peer = -1;
  }
}

// The trace lives in the log directory, which does not exist yet on a fresh
// installation.
TEST_F(Agent, PacketTraceDirectoryIsCreated) {
  ASSERT_FALSE(exists(root.sub("log")));
  start({"-h", "hostA", "-s", "qvs", "-u", "joe"}, {"KDQ_PKT_DEBUG=1"});
  expect_announcement();
  EXPECT_EQ(close_and_wait(), 0);
  std::ifstream in(root.sub("log/qvs.pkt"));
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Sending pkt"), std::string::npos) << text;
}

// Standard output never reaches the connection; standard error goes to the
// QVS_STDERR file when one is named, and is appended to.
TEST_F(Agent, StandardStreamsAreRedirected) {
  const std::string errfile = root.sub("stderr.txt");
  root.write_file("stderr.txt", "earlier\n");
  start({"-h", "hostA", "-s", "qvs", "-u", "joe"}, {"QVS_STDERR=" + errfile});
  expect_announcement();
  EXPECT_EQ(request({"REXEC", "echo to-out; echo to-err >&2"}).param, 0);
  EXPECT_EQ(request({"RGETTIME"}).code, 67);
  EXPECT_EQ(close_and_wait(), 0);
  std::ifstream in(errfile);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "earlier\nto-err\n");
}

TEST(AgentInformation, ArgumentsPrintAndExit) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"-version", {"-version"}, 1, "4.2.9-1\n"},
      {"-usage", {"-usage"}, 0, kQvs + " version 4.2.9-1\n"},
      {"-info",
       {"-info"},
       1,
       "Main slave process for backup services (backup and restore)\n"},
      // Only a command line of exactly one argument asks for information:
      // this one starts an agent on /dev/null, whose announcement fails.
      {"-version with another argument", {"-version", "-u"}, 1, ""},
  };
  install_root root{install_root::bare};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = root.sub("out");
    const int nul = ::open("/dev/null", O_RDONLY);
    const pid_t pid = spawn(kQvs, c.args, root.env(), -1, nul, out);
    ::close(nul);
    EXPECT_EQ(wait_status(pid), c.status);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace

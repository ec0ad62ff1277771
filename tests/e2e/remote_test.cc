// qvsmaster --host: through the real kdqd on loopback, and against a peer
// written here that breaks the protocol in the ways a failing agent does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/plist.h"
#include "comm/transfer.h"
#include "lib/xlist.h"
#include "tests/e2e/e2e.h"

namespace qvs::e2e {
namespace {

namespace fs = std::filesystem;

// A listening socket on a free loopback port.
struct listener {
  // Stays -1 only if socket() fails; port stays 0 whenever bind, listen or getsockname fails,
  // which is what callers test with ASSERT_GT.
  int fd = -1;
  int port = 0;
  // sin_port is left at zero, so bind lets the kernel choose a free port, and getsockname then
  // reads back the one it chose.
  listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~listener() {
    if (fd >= 0) ::close(fd);
  }
  // Waits at most 30 s for a caller, so a master that never connects fails the test instead of
  // hanging it; returns -1 on timeout or poll error, otherwise what accept4 returns.
  int accept_one() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// The root gives kdqd and the agent their configuration, reached by the child through ORVA and
// KDQDIR; auth.cfg starts out letting every caller in, and bin/qvs links the agent built with the
// tests.
TEST(QvsMasterRemote, BacksUpThroughKdqdOnLoopback) {
  temp_dir d;
  const std::string root = d / "root";
  for (const char* sub : {"", "/kdq", "/bin", "/log", "/qvs"})
    fs::create_directories(root + sub);
  write_bytes(root + "/kdq/services", "qvs qvs qvs\n");
  write_bytes(root + "/kdq/auth.cfg", "*.* ALLOW * *\n");
  write_bytes(root + "/kdq/kdq.cfg", "");
  write_bytes(root + "/qvs/qvs.prf", "");
  fs::create_symlink(std::string(QVS_BIN_DIR) + "/qvs", root + "/bin/qvs");
  const std::string tree = d / "tree";
  fs::create_directories(tree + "/sub");
  write_bytes(tree + "/sub/file", random_bytes(300000, 5));
  write_bytes(tree + "/notes.txt", "kept through the daemon\n");

  int port = 0;
  {
    // The probe's socket is closed at the end of this block, so the port is free again when kdqd
    // binds it.
    listener probe;  // a free port, released for the daemon
    port = probe.port;
  }
  ASSERT_GT(port, 0);
  const pid_t kdqd = ::fork();
  if (kdqd == 0) {
    ::setenv("ORVA", root.c_str(), 1);
    ::setenv("KDQDIR", (root + "/kdq").c_str(), 1);
    const std::string bin = std::string(QVS_BIN_DIR) + "/kdqd";
    const std::string p = std::to_string(port);
    ::execl(bin.c_str(), "kdqd", "--port", p.c_str(), "--foreground",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tries up to 500 times, 20 ms apart (about 10 s), each time with a fresh socket, until kdqd
  // accepts a connection.
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!up) ::usleep(20000);
  }
  ASSERT_TRUE(up) << "kdqd does not listen";

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string arc = d / "remote.qvs";
  // Only the backup goes through kdqd; verify and list then read the local archive without --host.
  run_result r =
      run_master(d.path(), {"backup", tree, "-f", arc, "--host", host});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_master(d.path(), {"verify", "-f", arc});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "OK: 4 records")) << r.out;
  r = run_master(d.path(), {"list", "-f", arc});
  EXPECT_TRUE(contains(r.out, tree + "/sub/file")) << r.out;
  r = run_master(d.path(), {"time", "--host", host});
  EXPECT_EQ(r.status, 0) << r.err;
  // A relative backup path is refused with exit status 2.
  r = run_master(d.path(), {"backup", "relative", "-f", arc, "--host", host});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "must be absolute")) << r.err;

  // The agent's auth file decides for the callers that come through kdqd.
  write_bytes(root + "/kdq/auth.cfg", "qvs.* DENY * *\n");
  r = run_master(d.path(),
                 {"backup", tree, "-f", d / "denied.qvs", "--host", host});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Authorization failure")) << r.err;

  ::kill(kdqd, SIGTERM);
  int st = 0;
  EXPECT_EQ(::waitpid(kdqd, &st, 0), kdqd);
}

// What the peer sends after the request for the first path.
struct Breakage {
  const char* what;
  std::string body;  // sent as one NR_OK packet (none when empty)
  int code;          // then this packet: NR_CLOSE, or 0 for a cut socket
  // Arguments of the packet sent with code when code is neither 0 nor NR_CLOSE.
  std::vector<std::string> args;
  // Text that the master's stderr must contain.
  const char* says;
};

TEST(QvsMasterRemote, AFailingAgentGivesAClearMessageAndAnIncompleteArchive) {
  // A regular file's record that is begun, with its type and name, but never finished.
  const std::string partial =
      bytes_of({"s_abxvz_ftype", "S_IFREG", "s_cmpnt", "x"});
  const Breakage cases[] = {
      {"connection cut inside a record",
       partial,
       0,
       {},
       "connection to the agent broke"},
      {"agent ends the conversation inside a record",
       partial,
       NR_CLOSE,
       {},
       "the agent closed the connection"},
      {"property outside a record",
       bytes_of({"s_cmpnt", "x"}),
       NR_EOFWR,
       {},
       "outside a record"},
      {"answer ends inside a record",
       partial,
       NR_EOFWR,
       {},
       "ended its answer inside a record"},
      {"data block of impossible length",
       bytes_of({"s_abxvz_ftype", "S_IFREG", "b_00", "99999999"}),
       0,
       {},
       "impossible length"},
      {"report entry in the middle of a listing",
       "",
       NR_FILERR,
       {"/x", "?", ""},
       "unexpected packet from the agent: /x (NR_FILERR"},
  };
  // Each case plays the agent by hand on a fresh listener: it answers the opening NR_EXECUTE, the
  // time request and a first probe of the path, then reads the real FILEINFO request and
  // misbehaves as the case says.
  for (const Breakage& k : cases) {
    SCOPED_TRACE(k.what);
    temp_dir d;
    listener l;
    ASSERT_GT(l.port, 0);
    const std::string arc = d / "a.qvs";
    const running m =
        start_master(d.path(), {"backup", "/fake/path", "-f", arc, "--host",
                                "127.0.0.1:" + std::to_string(l.port)});
    const int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    // Wrapping the accepted socket in a pconn lets the comm calls read and write packets on it;
    // close_kdq_socket and free_pconn below release both.
    pconn* c = alloc_pconn();
    c->sockfd = fd;
    int code = 0, param = 0;
    char svc[64] = {}, user[64] = {};
    // The opening request carries two arguments, the service name and the user.
    ASSERT_EQ(rrdargs(c, &code, &param, svc, user), 2);
    EXPECT_EQ(code, NR_EXECUTE);
    EXPECT_STREQ(svc, "qvs");
    ASSERT_EQ(rwrargs(c, NR_OK, 0, "4.2.9-1", "iso"), RETOUI);
    ASSERT_GE(rrdargs(c, &code, &param, svc), 1);
    EXPECT_STREQ(svc, "RGETTIME");
    ASSERT_EQ(rwrargs(c, NR_OK, 0, "1700000000"), RETOUI);
    // The path is asked about first: it is there.
    ASSERT_GE(rrdargs(c, &code, &param, svc), 1);
    EXPECT_STREQ(svc, "FILEINFO");
    // The probe asks with n_det 1, and its whole answer is a bare NR_EOFWR.
    xlist* probe = newlist();
    xelem* pe = xaddelem(probe);
    int perr = 0;
    ASSERT_EQ(rreadelem(c, &code, &param, pe, &perr), RETOUI);
    EXPECT_STREQ(*xgetprop(pe, "n_det"), "1");
    (void)freelist(probe);
    ASSERT_EQ(rwrhdr(c, NR_EOFWR, 0), RETOUI);
    ASSERT_GE(rrdargs(c, &code, &param, svc), 1);
    EXPECT_STREQ(svc, "FILEINFO");
    xlist* req = newlist();
    xelem* e = xaddelem(req);
    int err = 0;
    // The second request names the component "path" and asks with n_det 3; what follows it is the
    // breakage.
    ASSERT_EQ(rreadelem(c, &code, &param, e, &err), RETOUI);
    EXPECT_STREQ(*xgetprop(e, "s_cmpnt"), "path");
    EXPECT_STREQ(*xgetprop(e, "n_det"), "3");
    (void)freelist(req);
    // An empty body sends no NR_OK packet, so the last case goes straight to its NR_FILERR entry.
    if (!k.body.empty()) {
      int len = static_cast<int>(k.body.size());
      std::string body = k.body;
      ASSERT_EQ(
          rwrite(c, NR_OK, 0, body.data(), &len, 0, nullptr, nullptr, &err), 1);
    }
    // Code 0 sends nothing more, so closing the socket below is the cut connection.
    if (k.code == NR_CLOSE) {
      ASSERT_EQ(rwrhdr(c, NR_CLOSE, 0), RETOUI);
    } else if (k.code != 0) {
      std::vector<const char*> v;
      for (const std::string& a : k.args) v.push_back(a.c_str());
      ASSERT_EQ(rwrargv(c, k.code, 0, v), RETOUI);
    }
    close_kdq_socket(c);
    free_pconn(c);

    // Whatever the breakage, the master must exit with 2, name the path, report the archive marked
    // incomplete, and verify must then return 1 on that archive.
    run_result r = wait_master(m);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "/fake/path: ")) << r.err;
    EXPECT_TRUE(contains(r.err, k.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "marked incomplete")) << r.err;
    r = run_master(d.path(), {"verify", "-f", arc});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "the archive is marked incomplete")) << r.out;
  }
}

}  // namespace
}  // namespace qvs::e2e

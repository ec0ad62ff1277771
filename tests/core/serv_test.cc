// The request loop in process, against a peer on a socketpair: what it
// answers and which code it hands back to the start-up loop.

#include "core/serv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <string>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/kdqvars.h"
#include "core/registry.h"
#include "tests/support/peer.h"

namespace qvs {
namespace {

using testpeer::argpacket;
using testpeer::header;
using testpeer::packet;
using testpeer::read_packet;

int g_calls = 0;
int serv_ok(pconn*) {
  ++g_calls;
  return RETOUI;
}
int serv_fail(pconn*) {
  ++g_calls;
  return RETNON;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_vars.dirkdq.assign(dir.path()));
    dir.write("auth.cfg", "*.* ALLOW * *\n");
    reset_registry();
    g_serv = serv_state{};
    g_calls = 0;
    ASSERT_EQ(raddmfunc(serv_ok, "OK"), RETOUI);
    ASSERT_EQ(raddmfunc(serv_fail, "FAIL"), RETOUI);
  }
  void TearDown() override {
    for (int s : {SIGQUIT, SIGINT, SIGTERM, SIGSEGV}) std::signal(s, SIG_DFL);
    reset_registry();
    g_serv = serv_state{};
    g_xfer.exitsig = 0;
    g_vars = vars_state{};
  }

  // A connection record on one end of a fresh socketpair; the peer end is
  // returned in *peer.
  pconn* open_conn(int* peer) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pconn* c = alloc_pconn();
    c->sockfd = sv[1];
    EXPECT_EQ(pconn_setstr(&c->remotehost, "hostA"), RETOUI);
    EXPECT_EQ(pconn_setstr(&c->service, "qvs"), RETOUI);
    EXPECT_EQ(pconn_setstr(&c->user, "joe"), RETOUI);
    // A safety net: an answer that never comes fails the read, not the run.
    timeval tv{30, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    *peer = sv[0];
    return c;
  }
  void close_conn(pconn* c, int peer) {
    close_kdq_socket(c);
    free_pconn(c);
    ::close(peer);
  }

  testpeer::temp_dir dir;
};

TEST_F(Loop, ReturnsWhatTheStartupLoopActsOn) {
  struct Case {
    const char* what;
    std::string bytes;  // what the peer sends before the loop runs
    bool peer_closes;   // the peer then shuts its end
    int code;           // mainserv's result
    int answer;         // code of the answer, -1 for none
    int param;
    const char* text;
    int calls;
  };
  const Case cases[] = {
      {"orderly close", header(NR_CLOSE, 0, 0), false, NR_CLOSE, -1, 0, "", 0},
      {"restart", header(NR_RESTART, 0, 0), false, NR_RESTART, -1, 0, "", 0},
      {"services then close",
       argpacket(NR_EXECUTE, 0, {"OK"}) + argpacket(NR_EXECUTE, 0, {"OK"}) +
           header(NR_CLOSE, 0, 0),
       false, NR_CLOSE, -1, 0, "", 2},
      {"failing service", argpacket(NR_EXECUTE, 0, {"FAIL"}), false, NR_NOTOK,
       NR_NOTOK, 20, "Service execution fails", 1},
      {"unknown service", argpacket(NR_EXECUTE, 0, {"NONE"}), false,
       NR_NOTGRANTED, NR_NOTGRANTED, 5, "Unknown service", 0},
      {"unexpected code", header(NR_ACK, 0, 0), false, NR_NOTGRANTED,
       NR_NOTGRANTED, 10, "Bad code", 0},
      {"request without a name", header(NR_EXECUTE, 0, 0), false, NR_ERROR, -1,
       0, "", 0},
      {"peer gone", "", true, NR_ERROR, -1, 0, "", 0},
      {"peer gone mid-header", std::string(3, '\0'), true, NR_ERROR, -1, 0, "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls = 0;
    int peer = -1;
    pconn* conn = open_conn(&peer);
    ASSERT_TRUE(testpeer::write_all(peer, c.bytes) || c.bytes.empty());
    if (c.peer_closes) ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(mainserv(conn), c.code);
    EXPECT_EQ(g_calls, c.calls);
    if (c.answer >= 0) {
      const packet p = read_packet(peer);
      EXPECT_EQ(p.code, c.answer);
      EXPECT_EQ(p.param, c.param);
      EXPECT_EQ(p.args(), std::vector<std::string>{c.text});
    }
    close_conn(conn, peer);
  }
}

// The first request for a service decides from the auth file; the decision
// stays with the service for the rest of the process.
TEST_F(Loop, RefusedServiceDoesNotRun) {
  dir.write("auth.cfg", "qvs.* DENY hostA joe\n");
  int peer = -1;
  pconn* conn = open_conn(&peer);
  ASSERT_TRUE(testpeer::write_all(peer, argpacket(NR_EXECUTE, 0, {"OK"})));
  EXPECT_EQ(mainserv(conn), NR_NOTGRANTED);
  EXPECT_EQ(g_calls, 0);
  const packet p = read_packet(peer);
  EXPECT_EQ(p.code, NR_NOTGRANTED);
  EXPECT_EQ(p.param, 4);
  EXPECT_EQ(p.args(), std::vector<std::string>{"Authorization failure"});
  EXPECT_EQ(rgetmentry("OK")->access, 0);

  dir.write("auth.cfg", "*.* ALLOW * *\n");
  ASSERT_TRUE(testpeer::write_all(peer, argpacket(NR_EXECUTE, 0, {"OK"})));
  EXPECT_EQ(mainserv(conn), NR_NOTGRANTED);
  EXPECT_EQ(g_calls, 0);
  close_conn(conn, peer);
}

// A termination signal taken while the loop is not running (the version is
// being announced again) is not forgotten: the next call ends at once
// without running the request that waits; a second signal ends the process.
TEST_F(Loop, SignalBetweenCallsEndsTheNextOne) {
  int peer = -1;
  pconn* conn = open_conn(&peer);
  ASSERT_TRUE(testpeer::write_all(peer, argpacket(NR_EXECUTE, 0, {"OK"})));
  ::shutdown(peer, SHUT_WR);
  myexit(SIGTERM);
  EXPECT_EQ(g_xfer.exitsig, SIGTERM);
  EXPECT_EQ(mainserv(conn), NR_ERROR);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EXIT(myexit(SIGINT), ::testing::ExitedWithCode(1), "");
  close_conn(conn, peer);
}

}  // namespace
}  // namespace qvs

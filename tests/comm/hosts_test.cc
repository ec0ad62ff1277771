// Host names with a private hosts file, peers on loopback, local ports and
// TCP connections with their time limits and socket options.

#include "comm/hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "comm/sock.h"
#include "core/kdqvars.h"
#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

// inet_ntoa writes into a shared static buffer; returning it as a std::string copies the text
// before another call can overwrite it.
std::string dotted(in_addr_t a) {
  in_addr in{};
  in.s_addr = a;
  return inet_ntoa(in);
}

// Each test starts with a reset host state and the local host name "me", and both are put back in
// TearDown. The temp_dir and scoped_env members remove the private hosts file and undo its
// environment settings when the fixture is destroyed.
class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_reset();
    // Copied into a std::string before assign changes the name, so TearDown can restore it.
    saved_local_ = g_vars.localhost.c_str();
    (void)g_vars.localhost.assign("me");
  }
  void TearDown() override {
    hosts_reset();
    (void)g_vars.localhost.assign(saved_local_);
  }
  // Uses `text` as the private hosts file, alone or before the resolver.
  void use_hosts(const std::string& text, bool only = true) {
    hosts_reset();
    // write returns the path of the new file inside the temporary directory, which becomes
    // KDQ_HOSTFILE.
    env_.set("KDQ_HOSTFILE", dir_.write("hosts", text).c_str());
    // A null value unsets KDQ_ONLYHOSTFILE, so the resolver may still be asked after the file.
    env_.set("KDQ_ONLYHOSTFILE", only ? "1" : nullptr);
  }

  temp_dir dir_;
  scoped_env env_;
  std::string saved_local_;
};

TEST_F(HostsTest, LookupsFromThePrivateFile) {
  const std::string addr31(31, '1');
  const std::string addr32(32, '2');
  const std::string name255(255, 'n');
  const std::string name256(256, 'm');
  // The file covers a commented-out line, tabs, a trailing comment, a line with six names, a
  // 32-character and a 31-character address, a 256-character and a 255-character name, a line with
  // only an address, a CRLF ending and a last line without a newline.
  use_hosts(
      "# alpha commented 1.1.1.1\n"
      "192.168.1.5\talpha alphahost   # trailing comment\n"
      "10.0.0.1 six n1 n2 n3 n4 n5\n" +
      addr32 + " longaddr\n" + addr31 + " okaddr\n" + "10.0.0.2 " + name256 +
      " short\n" + "10.0.0.3 " + name255 + "\n" +
      "10.0.0.4\n"
      "10.0.0.4 second\r\n"
      "10.0.0.5 last");
  struct Case {
    std::string name;
    const char* official;  // null: not found
    const char* addr;
  };
  const Case cases[] = {
      {"alphahost", "alpha", "192.168.1.5"},
      {"alpha", "alpha", "192.168.1.5"},
      {"commented", nullptr, nullptr},
      {"n4", "six", "10.0.0.1"},
      {"n5", nullptr, nullptr},  // sixth name of its line: ignored
      {"longaddr", nullptr, nullptr},
      {"okaddr", "okaddr", "255.255.255.255"},
      {name256, nullptr, nullptr},
      {"short", "short", "10.0.0.2"},
      {name255, name255.c_str(), "10.0.0.3"},
      {"second", "second", "10.0.0.4"},
      {"last", "last", "10.0.0.5"},
      {"localhost", nullptr, nullptr},  // the resolver is not asked
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name.substr(0, 20));
    // A found name must come back as one IPv4 address with a null-terminated address list.
    const hostent* he = mygethostbyname(k.name.c_str());
    if (k.official == nullptr) {
      EXPECT_EQ(he, nullptr);
      continue;
    }
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, k.official);
    EXPECT_EQ(he->h_addrtype, AF_INET);
    EXPECT_EQ(he->h_length, 4);
    in_addr_t a;
    std::memcpy(&a, he->h_addr_list[0], 4);
    EXPECT_EQ(dotted(a), k.addr);
    EXPECT_EQ(he->h_addr_list[1], nullptr);
  }
  // "six" is the official name and n1 to n4 are its aliases; n5 is past the limit of five names,
  // so exactly four aliases remain.
  const hostent* six = mygethostbyname("six");
  ASSERT_NE(six, nullptr);
  int aliases = 0;
  while (six->h_aliases[aliases] != nullptr) ++aliases;
  EXPECT_EQ(aliases, 4);

  in_addr a{};
  ASSERT_EQ(inet_aton("10.0.0.4", &a), 1);
  const hostent* by_addr = mygethostbyaddr(&a, 4, AF_INET);
  ASSERT_NE(by_addr, nullptr);
  EXPECT_STREQ(by_addr->h_name, "second");
  EXPECT_EQ(mygethostbyaddr(&a, 16, AF_INET), nullptr);
  EXPECT_EQ(mygethostbyaddr(&a, 4, AF_INET6), nullptr);
}

// When the hosts file cannot be opened and only that file may be used, readhostfile gives RETNON
// and no lookup succeeds.
TEST_F(HostsTest, UnreadableFileFallsBackToNothing) {
  env_.set("KDQ_HOSTFILE", (dir_.path() + "/missing").c_str());
  env_.set("KDQ_ONLYHOSTFILE", "1");
  EXPECT_EQ(readhostfile("alpha", nullptr), RETNON);
  EXPECT_EQ(mygethostbyname("alpha"), nullptr);
}

TEST_F(HostsTest, NumericAddressesAndAlphaHosts) {
  use_hosts("10.9.8.7 3com 127\n");
  EXPECT_EQ(myinet_addr("NOTDEFINED"), INADDR_NONE);
  EXPECT_EQ(dotted(myinet_addr("1.2.3.4")), "1.2.3.4");
  EXPECT_EQ(myinet_addr("not an address"), INADDR_NONE);
  EXPECT_EQ(gethinaddr("NOTDEFINED"), 0u);
  int err = 0;
  EXPECT_EQ(gethinaddr("nowhere", &err), 0u);
  EXPECT_EQ(err, rerr_open_failed);
  // "127" reads as a number unless names may begin with digits.
  EXPECT_EQ(dotted(gethinaddr("127")), "0.0.0.127");
  env_.set("ALPHA_HOSTS", "0123456789");
  EXPECT_EQ(myinet_addr("3com"), INADDR_NONE);
  EXPECT_EQ(myinet_addr("127"), INADDR_NONE);
  EXPECT_EQ(dotted(gethinaddr("3com")), "10.9.8.7");
  EXPECT_EQ(dotted(gethinaddr("127")), "10.9.8.7");
}

// The cases show domains compared without regard to case, a name without a dot on either side
// counting as local, and "b.com.au" not matching "b.com".
TEST(HostNames, LocalDomain) {
  struct Case {
    const char* name;
    const char* local;
    int want;
  };
  const Case cases[] = {
      {"a.b.com", "c.b.com", 1}, {"a.b.com", "c.B.COM", 1},
      {"a.x.com", "c.b.com", 0}, {"a.b.com", "c.b.com.au", 0},
      {"a", "c.b.com", 1},       {"a.b.com", "c", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " / " + k.local);
    EXPECT_EQ(local_domain(k.name, k.local), k.want);
  }
}

// The system's name, as mygethostname derives it without KDQ_HOSTNAME.
std::string system_name() {
  // gethostname gets one byte less than the zeroed buffer, so a truncated name still ends in a
  // null.
  char buf[300] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string s(buf);
  for (char& ch : s) ch = static_cast<char>(std::tolower(ch));
  return s.substr(0, s.find('.'));
}

// KDQ_HOSTNAME is used only when its address matches the system name's address. A name for another
// machine, or one with no address, falls back to the system name; a buffer of 8 bytes is too small
// for "sameaddr" and gives RETNON.
TEST_F(HostsTest, LocalHostName) {
  const std::string sys = system_name();
  use_hosts("10.5.5.5 " + sys + " sameaddr\n10.1.2.3 othermachine\n");
  struct Case {
    const char* what;
    const char* forced;
    std::size_t size;
    int want_rc;
    std::string want;
  };
  const Case cases[] = {
      {"system name", nullptr, 256, RETOUI, sys},
      {"KDQ_HOSTNAME at the same address", "sameaddr", 256, RETOUI, "sameaddr"},
      {"KDQ_HOSTNAME naming another machine", "othermachine", 256, RETOUI, sys},
      {"KDQ_HOSTNAME without address", "nosuchhost", 256, RETOUI, sys},
      {"KDQ_HOSTNAME too long for the buffer", "sameaddr", 8, RETNON, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    scoped_env e("KDQ_HOSTNAME", k.forced);
    // Filled with 'x' so that a missing terminator would show in the comparison.
    std::vector<char> buf(k.size, 'x');
    EXPECT_EQ(mygethostname(buf.data(), buf.size()), k.want_rc);
    if (k.want_rc == RETOUI) {
      EXPECT_EQ(std::string(buf.data()), k.want);
    }
  }
}

// A loopback connection whose client end is bound to `client_port` (0: any).
struct loop_conn {
  int listener = -1, client = -1, server = -1;
  bool ok = false;
  explicit loop_conn(int client_port) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4) != 0) {
      return;
    }
    // The listener was bound to port 0, so the kernel chose its port; getsockname writes that port
    // back into a for the connect.
    socklen_t l = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(static_cast<std::uint16_t>(client_port));
    if (client_port != 0 &&
        ::bind(client, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      return;
    }
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return;
    }
    server = ::accept(listener, nullptr, nullptr);
    ok = server >= 0;
  }
  ~loop_conn() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST_F(HostsTest, PeerNameOnLoopback) {
  struct Case {
    const char* what;
    std::string hosts;
    int strip;
    const char* local;
    int want_rc;
    const char* want;
  };
  const Case cases[] = {
      {"short names, confirmed forward", "127.0.0.1 alpha alphahost\n", 1, "me",
       RETOUI, "alpha"},
      {"other domain: the reverse name alone", "127.0.0.1 peer.other.org\n", 0,
       "me.here.com", RETOUI, "peer.other.org"},
      {"local domain, confirmed", "127.0.0.1 peer.here.com\n", 0, "me.here.com",
       RETOUI, "peer.here.com"},
      {"local domain, forward lookup lists another address",
       "127.0.0.2 peer.here.com\n127.0.0.1 peer.here.com\n", 0, "me.here.com",
       RETNON, ""},
      {"domain stripped from the reverse name",
       "127.0.0.1 gamma.other.org\n127.0.0.1 gamma\n", 1, "me", RETOUI,
       "gamma"},
      {"unknown peer", "10.0.0.1 alpha\n", 1, "me", RETNON, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    use_hosts(k.hosts);
    g_hosts.strip_domain = k.strip;
    ASSERT_TRUE(g_vars.localhost.assign(k.local));
    loop_conn lc(0);
    ASSERT_TRUE(lc.ok);
    char name[PEERHOST_LEN] = "unset";
    int resv = -1;
    EXPECT_EQ(getpeerhost(name, lc.server, &resv), k.want_rc);
    if (k.want_rc == RETOUI) {
      EXPECT_STREQ(name, k.want);
    }
    EXPECT_EQ(resv, 0);
  }
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char name[PEERHOST_LEN];
  int resv = 0;
  // A socketpair has no IP peer, so no host name can be found.
  EXPECT_EQ(getpeerhost(name, sv[0], &resv), RETNON);
  ::close(sv[0]);
  ::close(sv[1]);
}

// The expected flags mark 512 to 1023 as reserved and 511 and 1024 as not. Binding ports below
// 1024 usually needs privilege, so cases that cannot bind are skipped.
TEST_F(HostsTest, ReservedPortFlag) {
  use_hosts("127.0.0.1 alpha\n");
  const struct {
    int port;
    int want;
  } cases[] = {{1023, 1}, {512, 1}, {1024, 0}, {511, 0}};
  int tried = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.port);
    loop_conn lc(k.port);
    if (!lc.ok) continue;  // port busy, or no right to bind it
    ++tried;
    char name[PEERHOST_LEN];
    int resv = -1;
    ASSERT_EQ(getpeerhost(name, lc.server, &resv), RETOUI);
    EXPECT_EQ(resv, k.want);
  }
  if (tried == 0) GTEST_SKIP() << "no test port could be bound";
}

TEST(LocalPorts, CursorsWrap) {
  hosts_reset();
  // Starting past the top of the range, the cursor must wrap into [1025, 2049) after the next port
  // is taken.
  g_hosts.normalport_cursor = 32000;
  const int s = mynormalport();
  ASSERT_GE(s, 0);
  EXPECT_GE(g_hosts.normalport_cursor, 1025);
  EXPECT_LT(g_hosts.normalport_cursor, 1025 + 1024);
  ::close(s);
  // A cursor at 512 restarts the reserved search at 1023, counting down.
  g_hosts.resvport_cursor = 512;
  int port = 0;
  const int r = myrresvport(&port);
  if (r < 0) GTEST_SKIP() << "no right to bind reserved ports";
  EXPECT_LE(port, 1023);
  EXPECT_GT(port, 900);  // moved down from 1023 past busy ports only
  ::close(r);
  hosts_reset();
}

TEST_F(HostsTest, OpenAndAcceptOnLoopback) {
  use_hosts("127.0.0.1 alpha\n");
  // With SO_LINGER set, the accepted socket must linger for 20 seconds; keepalive is expected on
  // both ends.
  env_.set("SO_LINGER", "1");
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t al = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
  const int port = ntohs(a.sin_port);

  const int out = tcp_open("alpha", nullptr, port);
  ASSERT_GE(out, 0);
  const int in = raccept(l, 5);
  ASSERT_GE(in, 0);
  int v = 0;
  socklen_t vl = sizeof v;
  ::getsockopt(out, SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  EXPECT_EQ(v, 1);
  ::getsockopt(in, SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  EXPECT_EQ(v, 1);
  linger lg{};
  socklen_t ll = sizeof lg;
  ::getsockopt(in, SOL_SOCKET, SO_LINGER, &lg, &ll);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 20);
  ASSERT_EQ(::write(out, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(in, buf, 2), 2);
  ::close(out);
  ::close(in);

  // No caller within the limit: the accept gives up, the caller's alarm is
  // kept.
  ::alarm(100);
  EXPECT_EQ(raccept(l, 1), -1);
  // alarm(0) returns the seconds left on the alarm set earlier, about 99 if raccept restored it
  // after its own 1-second limit.
  EXPECT_GT(::alarm(0), 90u);
  ::close(l);

  // Nobody listens any more: refused until the connect time-out.
  env_.set("KDQ_CONNECT_TIMEOUT", "1");
  EXPECT_EQ(tcp_open("127.0.0.1", nullptr, port), -1);
  EXPECT_EQ(tcp_open("nowhere", nullptr, port), -1);
  EXPECT_EQ(tcp_open("127.0.0.1", nullptr, 0), -1);
}

}  // namespace
}  // namespace qvs::testing

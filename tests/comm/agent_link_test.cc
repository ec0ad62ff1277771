// The layer on the master's side of a conversation with the real agent: it
// reads the agent's announcement and ends the conversation with NR_CLOSE,
// after which the agent exits with status 0.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/comm/comm_fixture.h"

namespace qvs::testing {
namespace {

// The agent's exit: a status, or -1 when it is still running after two
// minutes (it is then killed), so that a hung agent fails the test.
int wait_agent(pid_t pid, int* status) {
  for (int tick = 0; tick < 12000; ++tick) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return pid;
    if (r < 0) return -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, status, 0);
  return -1;
}

// Starts the agent on one end of a socketpair; returns its pid and the
// other end.
pid_t start_agent(const std::string& root,
                  const std::vector<std::string>& extra_env, int* fd) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    const std::string sock = std::to_string(sv[1]);
    std::vector<std::string> env = {"ORVA=" + root, "KDQDIR=" + root + "/kdq",
                                    "HOME=" + root, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = std::string(QVS_BIN_DIR) + "/qvs";
    ::execle(bin.c_str(), "qvs", "-S", sock.c_str(), "-h", "master", "-s",
             "qvs", "-u", "nobody", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(sv[1]);
  *fd = sv[0];
  return pid;
}

TEST(AgentLink, ReadsTheAnnouncementAndClosesTheConversation) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"plain", {}},
      {"agent buffering its writes", {"KDQ_BUFFERISE=OUI"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    temp_dir root;
    ASSERT_EQ(::mkdir((root.path() + "/kdq").c_str(), 0755), 0);
    int fd = -1;
    const pid_t pid = start_agent(root.path(), k.env, &fd);
    ASSERT_GT(pid, 0);
    pconn* c = alloc_pconn();
    ASSERT_NE(c, nullptr);
    c->sockfd = fd;
    // The agent has a minute to speak before the layer reads it.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no announcement from the agent";
    char version[32], charset[32];
    int code = 0, param = 0;
    EXPECT_EQ(rrdargs(c, &code, &param, version, charset), 2);
    EXPECT_EQ(code, NR_OK);
    EXPECT_STREQ(version, "4.2.9-1");
    EXPECT_STREQ(charset, "iso");
    EXPECT_EQ(closeconn(c), RETOUI);
    int status = -1;
    ASSERT_EQ(wait_agent(pid, &status), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace qvs::testing

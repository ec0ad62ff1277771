#include "tools/qvsmaster/link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/plist.h"
#include "comm/retry.h"
#include "comm/shm.h"
#include "comm/transfer.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs::master {

namespace {

// The socket or the ring is read this much ahead at most (kdq_read_ahead).
constexpr std::uint32_t read_ahead_size = 256 << 10;

constexpr const char* agent_service = "qvs";
constexpr int default_port = 617;

std::string local_host() {
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') return "localhost";
  return h;
}

std::string local_user() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr)
    return pw->pw_name;
  return std::to_string(::getuid());
}

bool make_dir(const std::string& d, std::string* err) {
  if (::mkdir(d.c_str(), 0700) == 0 || errno == EEXIST) return true;
  *err = "cannot create `" + d + "': " + std::strerror(errno);
  return false;
}

bool write_text(const std::string& path, const std::string& text,
                std::string* err) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.good()) {
    *err = "cannot write `" + path + "'";
    return false;
  }
  return true;
}

char* xdup(const std::string& s) {
  auto* v = static_cast<char*>(xmalloc(s.size() + 1));
  if (v != nullptr) std::memcpy(v, s.c_str(), s.size() + 1);
  return v;
}

// Builds an element; null when memory runs out.
bool fill_elem(xelem* e, const prop_list& props) {
  for (const auto& [n, v] : props) {
    char* val = xdup(v);
    if (val == nullptr) return false;
    if (xaddprop(e, n.c_str(), val) == nullptr) {
      (void)xmfree(val);
      return false;
    }
  }
  return true;
}

// Recovery of a broken TCP connection is on unless KDQ_RECOVERY (the
// environment, as for the agent's other settings) says NO or NON.
bool recovery_wanted() {
  const char* v = std::getenv("KDQ_RECOVERY");
  return v == nullptr ||
         (std::strcmp(v, "NO") != 0 && std::strcmp(v, "NON") != 0);
}

}  // namespace

std::string describe_status(int status) {
  if (WIFEXITED(status))
    return "the agent exited with status " +
           std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    const std::string what =
        (name != nullptr ? "SIG" + std::string(name)
                         : "signal " + std::to_string(sig)) +
        ", " + ::strsignal(sig);
    switch (sig) {
      case SIGSEGV:
      case SIGBUS:
      case SIGILL:
      case SIGFPE:
      case SIGABRT:
        return "the agent crashed (" + what + ")";
      default:
        return "the agent was killed (" + what + ")";
    }
  }
  return "the agent ended";
}

std::vector<std::string> packet::args() const {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t j = i;
    while (j < body.size() && body[j] != 0) ++j;
    out.emplace_back(reinterpret_cast<const char*>(body.data()) + i, j - i);
    i = j + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string answer_text(const packet& p) {
  const std::vector<std::string> a = p.args();
  const std::string msg = a.empty() ? std::string(rerrmsg(p.param)) : a[0];
  std::string hint;
  // The refusals that a file on the agent's host decides name that file.
  if (p.param == rerr_authorization)
    hint =
        ": no line of the agent's auth file (kdq/auth_qvs.cfg, else "
        "kdq/auth.cfg, under its installation root) allows this user "
        "from this host (docs/kdqd.md)";
  else if (p.param == rerr_no_server)
    hint =
        ": the service `qvs' is not in the services file (kdq/services "
        "under the installation root of the host's kdqd; kdqd --init ROOT "
        "writes one)";
  return msg + hint + " (" + nr_code_str(p.code) + ", code " +
         std::to_string(p.param) + ")";
}

std::string default_root() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr)
      home = pw->pw_dir;
  }
  return std::string(home != nullptr ? home : "/tmp") + "/.qvsmaster";
}

bool prepare_root(const std::string& root, const std::string& host,
                  const std::string& user, std::string* err) {
  for (const char* d : {"", "/kdq", "/qvs", "/log", "/bin"})
    if (!make_dir(root + d, err)) return false;
  // Written every time: the agent must let in exactly this caller, also
  // after the host name or the user changed.
  if (!write_text(root + "/kdq/auth.cfg",
                  "# Written by qvsmaster: the local caller only.\n" +
                      std::string(agent_service) + ".* ALLOW " + host + " " +
                      user + "\n",
                  err))
    return false;
  struct stat st;
  if (::stat((root + "/kdq/kdq.cfg").c_str(), &st) != 0 &&
      !write_text(root + "/kdq/kdq.cfg", "", err))
    return false;
  if (::stat((root + "/qvs/qvs.prf").c_str(), &st) != 0 &&
      !write_text(root + "/qvs/qvs.prf", "", err))
    return false;
  return true;
}

agent_link::~agent_link() { abort(); }

std::string agent_link::lost(const std::string& what) {
  std::string why = what;
  // A recovery was tried and failed for good: say why.
  if (g_reco.why[0] != '\0' && std::strcmp(g_reco.why, "no recovery port") != 0)
    why += " (recovery failed: " + std::string(g_reco.why) + ")";
  if (pid_ > 0) {
    // The socket broke: the agent is usually on its way out.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        ended_ = describe_status(status);
        why += " (" + ended_ + ")";
        break;
      }
      if (r < 0) break;
      ::usleep(20000);
    }
  }
  return why;
}

bool agent_link::open(const link_options& o, std::string* err) {
  const std::string user = local_user();
  int fd = -1;
  std::string rhost;  // the agent's host, for a reconnection
  if (o.host.empty()) {
    const std::string host = local_host();
    if (!prepare_root(o.root, host, user, err)) return false;
    if (::access(o.agent_bin.c_str(), X_OK) != 0) {
      *err =
          "cannot run the agent `" + o.agent_bin + "': " + std::strerror(errno);
      return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *err = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      *err = std::string("fork: ") + std::strerror(errno);
      ::close(sv[0]);
      ::close(sv[1]);
      return false;
    }
    if (pid == 0) {
      const int child = ::dup(sv[1]);  // the one descriptor it inherits
      // The master ignores SIGXFSZ for its archive; the agent starts with
      // the usual disposition, as kdqd would start it.
      ::signal(SIGXFSZ, SIG_DFL);
      ::setenv("ORVA", o.root.c_str(), 1);
      ::setenv("KDQDIR", (o.root + "/kdq").c_str(), 1);
      ::setenv("QVSDIR", (o.root + "/qvs").c_str(), 1);
      ::setenv("KDQ_NODAEMON", "1", 1);
      const std::string fdtext = std::to_string(child);
      ::execl(o.agent_bin.c_str(), "qvs", "-S", fdtext.c_str(), "-h",
              host.c_str(), "-s", agent_service, "-u", user.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    fd = sv[0];
    // A deep send queue lets the master read and check the archive ahead of
    // the agent, which then does not wait on the bursts of that work.  The
    // system caps the size at its own limit; a refusal changes nothing.
    const int sndbuf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    pid_ = pid;
    peer_ = "local agent";
  } else {
    std::string host = o.host;
    std::string port = std::to_string(default_port);
    if (!host.empty() && host[0] == '[') {
      const std::size_t e = host.find(']');
      if (e == std::string::npos) {
        *err = "bad host `" + o.host + "'";
        return false;
      }
      if (e + 1 < host.size() && host[e + 1] == ':') port = host.substr(e + 2);
      host = host.substr(1, e - 1);
    } else if (const std::size_t c = host.rfind(':');
               c != std::string::npos && host.find(':') == c) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) {
      *err = "cannot find host `" + o.host + "': " + ::gai_strerror(gai);
      return false;
    }
    int last = 0;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
      fd =
          ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        last = errno;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
      *err = "cannot connect to `" + o.host + "': " + std::strerror(last);
      return false;
    }
    peer_ = o.host;
    rhost = host;
  }
  c_ = alloc_pconn();
  if (c_ == nullptr) {
    ::close(fd);
    *err = "out of memory";
    return false;
  }
  c_->sockfd = fd;
  // Over TCP: the socket buffers the agent uses too, small answers leave at
  // once, and the retry stack fits the buffers (after alloc_pconn, which
  // sets its default).
  if (!o.host.empty()) setconnbufs(fd);
  if (!o.host.empty() && recovery_wanted()) {
    // Numbered from the first header: the agent then agrees to recovery,
    // and this side keeps every packet until the agent has it.
    c_->caller = 1;
    c_->options |= KDQ_RECOVERY_OPTION;
    c_->sndpktnum = 1;
  }
  (void)pconn_setstr(&c_->remotehost,
                     rhost.empty() ? peer_.c_str() : rhost.c_str());
  if (!o.host.empty() &&
      rwrargs(c_, NR_EXECUTE, 0, agent_service, user.c_str()) != RETOUI) {
    *err = "cannot send the request for the agent to `" + o.host + "'";
    return false;
  }
  packet ann;
  if (!read(ann, err)) {
    *err = "no announcement from the agent: " + *err;
    return false;
  }
  const std::vector<std::string> a = ann.args();
  if (ann.code != NR_OK || a.empty()) {
    *err = "the agent refused the conversation: " + answer_text(ann);
    return false;
  }
  version_ = a[0];
  // The agent's recovery port, where a broken connection is taken up again.
  if ((c_->options & KDQ_RECOVERY_OPTION) != 0)
    c_->rnxtportnum = static_cast<std::uint16_t>(ann.param);
  if (o.shm) use_shm(o.shm_size);
  // This side reads only when it waits for a packet: the socket is read in
  // large pieces rather than twice a packet, and the shared-memory ring
  // gives up with each packet what follows it, in the same pass.  Enabled
  // only now: nothing read from the socket waits here when the
  // conversation moves to the ring.
  (void)kdq_read_ahead(c_, read_ahead_size);
  return true;
}

void agent_link::use_shm(int size) {
  kdq_shm* s = shm_create(size > 0 ? size : master_share_mem_size);
  if (s == nullptr) {
    std::fprintf(stderr,
                 "qvsmaster: no shared memory (%s): going on over the "
                 "socket\n",
                 take_errstr());
    return;
  }
  int code = 0;
  if (kdq_use_shm(c_, s, &code) != RETOUI)
    std::fprintf(stderr,
                 "qvsmaster: the agent refused shared memory (%s, code %d): "
                 "going on over the socket\n",
                 rerrmsg(code), code);
}

bool agent_link::on_shm() const { return c_ != nullptr && c_->shm != nullptr; }

bool agent_link::request(const char* service, const prop_list& props,
                         std::string* err, bool with_elem,
                         const std::vector<std::string>& args) {
  std::vector<const char*> v{service};
  for (const std::string& a : args) v.push_back(a.c_str());
  if (rwrargv(c_, NR_EXECUTE, 0, v) != RETOUI) {
    *err = lost(std::string("cannot send the request ") + service);
    return false;
  }
  if (!with_elem) return true;
  xlist* l = newlist();
  xelem* e = l != nullptr ? xaddelem(l) : nullptr;
  if (e == nullptr || !fill_elem(e, props)) {
    if (l != nullptr) (void)freelist(l);
    *err = "out of memory";
    return false;
  }
  int code = 0;
  const int rc = rwriteelem(c_, e, &code);
  (void)freelist(l);
  if (rc != RETOUI) {
    *err = lost(std::string("cannot send the request element of ") + service +
                ": " + rerrmsg(code));
    return false;
  }
  return true;
}

bool agent_link::send_list(const std::vector<prop_list>& elems,
                           std::string* err) {
  xlist* l = newlist();
  bool ok = l != nullptr;
  xelem* prev = nullptr;
  for (const prop_list& p : elems) {
    if (!ok) break;
    xelem* e = prev == nullptr ? xaddelem(l) : xpielem(prev, l);
    ok = e != nullptr && fill_elem(e, p);
    prev = e;
  }
  if (!ok) {
    if (l != nullptr) (void)freelist(l);
    *err = "out of memory";
    return false;
  }
  int code = 0;
  const int rc = rwritelist(c_, l, &code);
  (void)freelist(l);
  if (rc != RETOUI) {
    *err = lost(std::string("cannot send the list: ") + rerrmsg(code));
    return false;
  }
  return true;
}

bool agent_link::send(int code, int param, const std::uint8_t* p, std::size_t n,
                      std::string* err) {
  void* copy = nullptr;
  if (p != nullptr) {
    copy = xmalloc(n > 0 ? n : 1);
    if (copy == nullptr) {
      *err = "out of memory";
      return false;
    }
    std::memcpy(copy, p, n);
  }
  int len = static_cast<int>(n);
  int e = 0;
  if (rwrite(c_, code, param, copy, &len, 0, copy,
             copy != nullptr ? &pkt_xmfree : nullptr, &e) != 1) {
    *err = lost(std::string("cannot send to the agent: ") + rerrmsg(e));
    return false;
  }
  return true;
}

bool agent_link::send_view(int code, int param, const std::uint8_t* p,
                           std::size_t n, std::string* err) {
  // A packet without a release function is neither queued for a retry nor
  // kept once written; only write buffering would keep it.
  if (c_ != nullptr && (c_->state & PCONN_BUFFERISE) != 0)
    return send(code, param, p, n, err);
  int len = static_cast<int>(n);
  int e = 0;
  if (rwrite(c_, code, param, const_cast<std::uint8_t*>(p), &len, 0, nullptr,
             nullptr, &e) != 1) {
    *err = lost(std::string("cannot send to the agent: ") + rerrmsg(e));
    return false;
  }
  return true;
}

bool agent_link::send_owned(int code, int param, std::uint8_t* buf,
                            std::size_t n, std::string* err) {
  int len = static_cast<int>(n);
  int e = 0;
  if (rwrite1(c_, code, param, buf, &len, 0, buf, &pkt_xmfree, &e) != 1) {
    *err = lost(std::string("cannot send to the agent: ") + rerrmsg(e));
    return false;
  }
  return true;
}

bool agent_link::read(packet& p, std::string* err) {
  std::size_t len = 0;
  if (!read_head(p, &len, err)) return false;
  p.body.resize(len);
  return len == 0 || read_body(p.body.data(), len, err);
}

bool agent_link::read_body(std::uint8_t* dst, std::size_t len,
                           std::string* err) {
  int n = static_cast<int>(len);
  if (rrdbuf(c_, dst, &n) != 1) {
    *err = lost("the connection to the agent broke inside a packet");
    return false;
  }
  return true;
}

bool agent_link::read_head(packet& p, std::size_t* body_len, std::string* err) {
  if (c_ == nullptr || !pconn_ok(c_)) {
    *err = lost("the connection is closed");
    return false;
  }
  int len = 0;
  const int rc = rrdhdr(c_, &p.code, &p.param, &len);
  if (rc == RETBREAK) {
    *err = lost("the agent closed the connection");
    return false;
  }
  if (rc != RETOUI) {
    *err = lost(len > 0 ? "the agent sent an oversized packet"
                        : "the connection to the agent broke");
    return false;
  }
  *body_len = static_cast<std::size_t>(len);
  return true;
}

long long agent_link::unread() const {
  if (c_ != nullptr && c_->shm != nullptr)
    return shm_peer_attached(c_->shm) ? shm_unread(c_) : -1;
  if (c_ == nullptr || c_->sockfd < 0) return -1;
  int n = 0;
  if (::ioctl(c_->sockfd, SIOCOUTQ, &n) != 0) return -1;
  // A peer gone away has its queue dropped: a zero then means nothing.
  pollfd pf = {c_->sockfd, POLLRDHUP, 0};
  if (::poll(&pf, 1, 0) != 0) return -1;
  return n;
}

int agent_link::recoveries() const { return g_reco.recovered; }

int agent_link::close() {
  if (g_reco.recovered > 0) {
    // Standard output may be the archive: the notice goes to the error
    // stream.
    std::fprintf(stderr,
                 "qvsmaster: the connection to %s broke and was recovered "
                 "(%d time%s)\n",
                 peer_.c_str(), g_reco.recovered,
                 g_reco.recovered == 1 ? "" : "s");
  }
  if (c_ != nullptr) {
    (void)closeconn(c_);
    c_ = nullptr;
  }
  if (pid_ <= 0) return 0;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return -1;
  ended_ = describe_status(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void agent_link::abort() {
  if (c_ != nullptr) {
    // No waiting for the agent to drain what it was sent.
    if (c_->shm != nullptr) razshmem(c_, nullptr);
    close_kdq_socket(c_);
    free_pconn(c_);
    c_ = nullptr;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace qvs::master

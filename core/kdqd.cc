/*
 * Runs the kdqd daemon. It resolves its port and agent cap, opens one listening socket, optionally
 * detaches and writes a pid file, then waits in a poll loop on the socket and on a signalfd.
 * SIGCHLD reaps ended children, and SIGTERM or SIGINT ends the loop, which removes the pid file. A
 * connection beyond the cap is refused at once; otherwise a forked child runs kdqd_serve, which
 * reads the master's first packet, finds the service's program and execs it with the socket passed
 * as an argument. g_kdqd holds the descriptors and counters the loop shares.
 */
#include "core/kdqd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/auth.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "core/registry.h"
#include "core/startup.h"
#include "lib/log.h"
#include "lib/unique_fd.h"

namespace qvs {

constexpr int log_module = 1006;

constinit kdqd_state g_kdqd;

namespace {

// These signals are blocked in the daemon and read through the signalfd instead of interrupting
// it.
constexpr int kdqd_signals[] = {SIGTERM, SIGINT, SIGCHLD};

sigset_t daemon_sigset() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kdqd_signals) sigaddset(&set, s);
  return set;
}

// Loops with WNOHANG because one SIGCHLD read may stand for several exits; pending signals of one
// kind merge. `running` is kept from going below zero.
void reap_children() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (g_kdqd.running > 0) --g_kdqd.running;
    if (WIFEXITED(status)) {
      KDLOG(40, 1, "Child %d ended with status %d", static_cast<int>(pid),
            WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      KDLOG(20, 2, "Child %d ended by signal %d", static_cast<int>(pid),
            WTERMSIG(status));
    }
  }
}

// Accepts only numeric IPv4 or IPv6 addresses, tried in that order; no name is resolved.
unique_fd open_listener(const char* addr, int port) {
  sockaddr_storage ss = {};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, addr, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, addr, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in6;
  } else {
    std::fprintf(stderr, "kdqd: bad listen address `%s'\n", addr);
    KDLOG(10, 3, "Bad listen address `%s'", addr);
    return unique_fd();
  }
  // Close-on-exec keeps the listener out of the exec'd service programs.
  unique_fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::fprintf(stderr, "kdqd: socket: %s\n", std::strerror(errno));
    return unique_fd();
  }
  // SO_REUSEADDR lets a restarted daemon bind while connections of the previous one linger in
  // TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    const int err = errno;
    std::fprintf(stderr, "kdqd: cannot listen on %s port %d: %s\n", addr, port,
                 std::strerror(err));
    KDLOG(10, 4, "Cannot listen on %s port %d (errno %d)", addr, port, err);
    return unique_fd();
  }
  return fd;
}

// Detaches from the terminal: the parent returns to its caller's shell.
void daemonize() {
  // If fork fails the daemon keeps running attached. The parent uses _exit so nothing of the
  // shared state is flushed twice.
  const pid_t pid = ::fork();
  if (pid < 0) return;  // stays in the foreground
  if (pid > 0) ::_exit(0);
  (void)::setsid();
  (void)!::chdir("/");
  const int nul = ::open("/dev/null", O_RDWR);
  if (nul >= 0) {
    // Descriptors 0 to 2 point at /dev/null afterwards; the descriptor itself is closed only when
    // it is not one of them.
    for (int d = 0; d <= STDERR_FILENO; ++d) (void)::dup2(nul, d);
    if (nul > STDERR_FILENO) ::close(nul);
  }
}

// Answers a connection beyond the cap without a child: NR_NOTOK with a
// message, and the socket is closed.  The master's first packet is not
// waited for.
void refuse_busy(int fd) {
  (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  pconn* c = alloc_pconn();
  if (c == nullptr) return;
  c->sockfd = fd;
  char msg[96];
  std::snprintf(msg, sizeof msg,
                "Too many agents running (%d); try again later",
                g_kdqd.max_agents);
  (void)rwrargs(c, NR_NOTOK, rerr_fork, msg);
  c->sockfd = -1;  // the caller closes it
  free_pconn(c);
}

// Says on standard error (and in the log) what in the root would make
// every request fail, naming the file to fix.
void check_root_files() {
  const std::string kdq = g_vars.dirkdq.c_str();
  const std::string services = kdq + "/services";
  if (::access(services.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "kdqd: warning: no services file `%s' (%s): every request "
                 "will be refused; `kdqd --init ROOT' writes one\n",
                 services.c_str(), std::strerror(errno));
    KDLOG(10, 30, "No services file `%s'", services.c_str());
  }
  const std::string auth = kdq + "/auth.cfg";
  const std::string auth_qvs = kdq + "/auth_qvs.cfg";
  // Either of the two auth files is enough to silence the warning.
  if (::access(auth.c_str(), R_OK) != 0 &&
      ::access(auth_qvs.c_str(), R_OK) != 0) {
    std::fprintf(stderr,
                 "kdqd: warning: no auth file `%s' (nor `%s'): the agent will "
                 "allow nothing; docs/kdqd.md tells how to write one\n",
                 auth.c_str(), auth_qvs.c_str());
    KDLOG(10, 31, "No auth file `%s'", auth.c_str());
  }
}

// "-" turns the pid file off. A relative path is made absolute now, because daemonize later moves
// to "/"; if getcwd fails, it is kept relative. No option means the log directory under dirorva.
std::string pid_file_path(const char* opt) {
  if (opt != nullptr && std::strcmp(opt, "-") == 0) return "";
  if (opt != nullptr && *opt != '\0') {
    // The daemon leaves its working directory.
    if (opt[0] == '/') return opt;
    char cwd[1024] = {};
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + opt
                                                : std::string(opt);
  }
  return std::string(g_vars.dirorva.c_str()) + "/log/kdqd.pid";
}

// Writes this process's id into `path` (replaced in one step).
bool write_pid_file(const std::string& path) {
  // Writing a temporary file and renaming it means a reader sees either the old file or the
  // complete new one. The "e" mode flag opens it close-on-exec.
  const std::string tmp = path + ".new";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  bool ok =
      f != nullptr && std::fprintf(f, "%d\n", static_cast<int>(::getpid())) > 0;
  // A failed fclose counts as a failure too, since buffered output may not have been written.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int e = errno;
    (void)::unlink(tmp.c_str());
    std::fprintf(stderr, "kdqd: cannot write the pid file `%s': %s\n",
                 path.c_str(), std::strerror(e));
    KDLOG(10, 32, "Cannot write the pid file `%s' (errno %d)", path.c_str(), e);
  }
  return ok;
}

}  // namespace

int kdqd_max_agents(int optmax) {
  // A non-positive option or preference falls through to the next source.
  if (optmax > 0) return optmax;
  if (const char* v = kdqpref("KDQ_MAXAGENTS"); v != nullptr && kdq_atoi(v) > 0)
    return kdq_atoi(v);
  return KDQD_MAX_AGENTS_DEFAULT;
}

int kdqd_port(int optport) {
  // Order: option, the first word of portnum.cfg in dirkdq, the PORT_NUMBER preference, then
  // DEFAULT_PORT_NUMBER. Each source counts only when it gives a positive number.
  if (optport > 0) return optport;
  path_buf fname;
  if (fname.append(g_vars.dirkdq) && fname.append("/portnum.cfg")) {
    if (std::FILE* f = std::fopen(fname.c_str(), "re")) {
      char word[32] = {};
      const int n = std::fscanf(f, "%31s", word);
      std::fclose(f);
      if (n == 1 && kdq_atoi(word) > 0) return kdq_atoi(word);
    }
  }
  if (const char* v = kdqpref("PORT_NUMBER"); v != nullptr && kdq_atoi(v) > 0)
    return kdq_atoi(v);
  return DEFAULT_PORT_NUMBER;
}

void kdqd_serve(int fd) {
  // A connection that does not ask for a service in time ends here
  // (SIGALRM's default action ends the child).
  const int limit = auth_time_limit();
  (void)::alarm(limit > 0 ? static_cast<unsigned>(limit) : 0);
  pconn* c = alloc_pconn();
  if (c == nullptr) return;
  c->sockfd = fd;
  host_buf host;
  char peer[PEERHOST_LEN] = {};
  int resvflag = 0;
  // Any failure to name the peer, an empty name or one too long for host_buf, gives "unknown".
  if (getpeerhost(peer, fd, &resvflag) != RETOUI || peer[0] == '\0' ||
      !host.assign(peer))
    (void)host.assign("unknown");
  const bool resv = resvflag != 0;
  (void)pconn_setstr(&c->remotehost, host.c_str());

  int code = 0;
  int param = 0;
  std::string service;
  std::string user;
  // Reads the master's first packet: a code, a parameter, the service name and the user name.
  const int n = rrdargs(c, &code, &param, service, user);
  if (n < 0 || code == NR_CLOSE) {
    KDLOG(10, 10, "No request received from host %s", host.c_str());
    return;
  }
  if (code != NR_EXECUTE) {
    KDLOG(10, 11, "Unexpected code %x received from host %s", code,
          host.c_str());
    (void)rwrargs(c, NR_NOTOK, rerr_unexpected_code,
                  rerrmsg(rerr_unexpected_code));
    return;
  }
  if (service.empty() || service.size() > MAXARGLEN_QVS ||
      user.size() > MAXARGLEN_QVS) {
    KDLOG(10, 12, "Bad service request from host %s", host.c_str());
    (void)rwrargs(c, NR_NOTOK, rerr_protocol, rerrmsg(rerr_protocol));
    return;
  }
  // An empty user name becomes "nobody".
  if (user.empty()) user = "nobody";
  KDLOG(20, 13, "Request for service %s from user %s on host %s%s",
        service.c_str(), user.c_str(), host.c_str(),
        resv ? " (reserved port)" : "");
  path_buf program;
  char* words[MAXSERVARGS + 1];
  // Gives the program path and the service's own argument words, and their count; a negative count
  // means the services file has no line for it.
  const int nw = rgetserv(service.c_str(), program, words);
  if (nw < 0) {
    KDLOG(10, 14, "Service %s does not exist: no line for it in %s/services",
          service.c_str(), g_vars.dirkdq.c_str());
    (void)rwrargs(c, NR_NOTOK, rerr_no_server, rerrmsg(rerr_no_server));
    return;
  }
  char fdtext[16];
  std::snprintf(fdtext, sizeof fdtext, "%d", fd);
  const char* args[MAXSERVARGS + 12];
  int na = 0;
  // Example: a service with two words, fd 5 and a reserved port gives both words, then "-S", "5",
  // "-h", host, "-s", service, "-u", user, "-R", then the null terminator.
  for (int i = 0; i < nw; ++i) args[na++] = words[i];
  for (const char* a :
       {"-S", static_cast<const char*>(fdtext), "-h", host.c_str(), "-s",
        service.c_str(), "-u", user.c_str()})
    args[na++] = a;
  if (resv) args[na++] = "-R";
  // Clears close-on-exec, which accept4 set, so the program inherits the socket whose number it
  // receives with -S.
  args[na] = nullptr;
  (void)::fcntl(fd, F_SETFD, 0);
  // The program reads the master from the socket only, never from the
  // daemon's terminal.
  if (fd != STDIN_FILENO) {
    const int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0 && nul != STDIN_FILENO) {
      (void)::dup2(nul, STDIN_FILENO);
      ::close(nul);
    }
  }
  (void)::alarm(0);
  KDLOG(30, 15, "Starting %s for service %s", program.c_str(), service.c_str());
  ::execv(program.c_str(), const_cast<char* const*>(args));
  const int err = errno;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  KDLOG(10, 16, "Cannot execute %s for service %s (errno %d)", program.c_str(),
        service.c_str(), err);
  (void)rwrargs(c, NR_NOTOK, rerr_exec, rerrmsg(rerr_exec));
}

int kdqd_main(const kdqd_options& opt, const char* progname) {
  if (kdqvarset("KDQ", "kdq", progname) != RETOUI) {
    // Names the root from ORVA, or "/usr/orva" when ORVA is unset, and says whether it is missing
    // or merely unusable.
    const char* root = std::getenv("ORVA");
    std::fprintf(stderr,
                 "kdqd: cannot use the installation root `%s' (--root, ORVA): "
                 "%s; `kdqd --init %s' writes a working one\n",
                 root != nullptr ? root : "/usr/orva",
                 root != nullptr && ::access(root, F_OK) == 0
                     ? "a path in it is too long or unusable"
                     : "it does not exist",
                 root != nullptr ? root : "/usr/orva");
    return 1;
  }
  (void)log_init(LOG_SHARED, "kdqd", "KDQ", QVS_APPLIC, 0);
  // Only warns; the daemon starts even with the files missing.
  check_root_files();
  const int port = kdqd_port(opt.port);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "kdqd: bad port number %d\n", port);
    KDLOG(10, 20, "Bad port number %d", port);
    return 1;
  }
  // The signals are held from before the port is open: a stop asked for as
  // soon as the port answers is then taken by the loop below (and the pid
  // file removed) instead of killing the daemon halfway through its start.
  const sigset_t set = daemon_sigset();
  sigset_t old;
  (void)::sigprocmask(SIG_BLOCK, &set, &old);
  unique_fd lfd = open_listener(opt.listen, port);
  if (!lfd) return 1;
  const char* nd = std::getenv("KDQ_NODAEMON");
  const bool foreground = opt.foreground || g_vars.nodaemon != 0 ||
                          (nd != nullptr && kdq_atoi(nd) != 0);
  // Computed before daemonize, which changes the working directory to "/".
  const std::string pidf = pid_file_path(opt.pid_file);
  if (!foreground) daemonize();
  // Written after the fork, so the file holds the detached daemon's pid.
  if (!pidf.empty() && !write_pid_file(pidf)) return 1;
  // Removes the pid file on every later return from this function. The forked children leave
  // through _exit, which skips this destructor.
  struct pid_file_remover {
    const std::string& path;
    ~pid_file_remover() {
      if (!path.empty()) (void)::unlink(path.c_str());
    }
  } remove_pid{pidf};

  // Works only because `set` is already blocked; unblocked signals would take their default action
  // instead of queuing here.
  unique_fd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sfd) {
    KDLOG(10, 21, "Cannot watch signals (errno %d)", errno);
    return 1;
  }
  g_kdqd.listenfd = lfd.get();
  g_kdqd.sigfd = sfd.get();
  g_kdqd.port = port;
  // Read after the fork so the log line below reports the daemon's own pid.
  g_kdqd.max_agents = kdqd_max_agents(opt.max_agents);
  errno = 0;
  KDLOG(10, 22, "kdqd listening on %s port %d, pid %d, at most %d agents",
        opt.listen, port, static_cast<int>(::getpid()), g_kdqd.max_agents);

  for (;;) {
    pollfd pf[2] = {{lfd.get(), POLLIN, 0}, {sfd.get(), POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      KDLOG(10, 23, "poll failed (errno %d)", errno);
      return 1;
    }
    // Signals are handled before new connections in the same round, so a stop request is taken
    // even while connections are waiting.
    if (pf[1].revents & POLLIN) {
      signalfd_siginfo si;
      if (::read(sfd.get(), &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGCHLD) {
          reap_children();
        } else {
          errno = 0;  // the line is no failure report
          KDLOG(10, 24, "kdqd stopping on signal %d",
                static_cast<int>(si.ssi_signo));
          // Children still running are not signalled; only the ones that have already ended are
          // reaped.
          reap_children();
          return 0;
        }
      }
    }
    if (pf[0].revents & POLLIN) {
      unique_fd cfd(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!cfd) {
        // Transient accept errors are not logged; the loop simply polls again.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
          KDLOG(10, 25, "accept failed (errno %d)", errno);
        continue;
      }
      reap_children();  // a child may have ended since the last signal
      // Example: with max_agents 4 and four agents running, a fifth connection is refused until a
      // reaped exit lowers `running`.
      if (g_kdqd.running >= g_kdqd.max_agents) {
        ++g_kdqd.refused;
        // The address, not a name: no lookup holds the daemon up.
        char peer[INET6_ADDRSTRLEN] = {};
        sockaddr_storage ss = {};
        socklen_t sl = sizeof ss;
        if (::getpeername(cfd.get(), reinterpret_cast<sockaddr*>(&ss), &sl) ==
            0) {
          const void* a =
              ss.ss_family == AF_INET6
                  ? static_cast<const void*>(
                        &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                  : static_cast<const void*>(
                        &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
          (void)::inet_ntop(ss.ss_family, a, peer, sizeof peer);
        }
        errno = 0;
        KDLOG(10, 28,
              "Connection from host %s refused: %d agents running, at most "
              "%d (--max-agents, KDQ_MAXAGENTS)",
              peer[0] != '\0' ? peer : "unknown", g_kdqd.running,
              g_kdqd.max_agents);
        // The continue closes the socket through cfd's destructor.
        refuse_busy(cfd.get());
        continue;
      }
      const pid_t pid = ::fork();
      if (pid < 0) {
        KDLOG(10, 26, "Cannot fork for a new connection (errno %d)", errno);
        // Without a child, the connection is closed without any answer.
        continue;
      }
      // The child drops its copies of the listener and the signalfd and restores the original
      // signal mask, which the service program inherits across exec.
      if (pid == 0) {
        lfd.reset();
        sfd.reset();
        (void)::sigprocmask(SIG_SETMASK, &old, nullptr);
        kdqd_serve(cfd.get());
        ::_exit(1);
      }
      // The parent's copy of the socket closes when cfd leaves scope; the child keeps its own.
      ++g_kdqd.started;
      ++g_kdqd.running;
      KDLOG(40, 27, "Connection handed to process %d", static_cast<int>(pid));
    }
  }
}

}  // namespace qvs

// qvsrelay: a TCP relay between a master and kdqd that breaks the
// connection on purpose, to prove that a conversation survives it.
//
//   qvsrelay --to HOST:PORT [--listen PORT] [--port-file FILE]
//            [--fault DIR:OFFSET:ACTION]...
//
// DIR is "up" (master to agent) or "down" (agent to master); OFFSET counts
// the bytes of that direction from the start of the conversation, across
// reconnections (OFFSETh: 3 bytes into the first header from there on);
// ACTION is
//   rst        close both sides with a reset
//   fin        close both sides in order (shutdown, close)
//   stall:MS   pass nothing more in that direction for MS milliseconds
//   drop       drop the rest of the packet under way, then reset both sides
//
// The agent's recovery port, announced in its first NR_OK, is replaced by a
// port of the relay, so that reconnections pass the relay (and its faults)
// too.  Every fault applied is reported on standard error.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvs::relay {
namespace {

constexpr int nr_ok = 67;
constexpr int first_body_code = 64;
constexpr int relay_bufsize = 32768;  // small buffers: few bytes in flight

enum class action { rst, fin, stall, drop };

struct fault {
  int dir = 0;  // 0 up, 1 down
  long long offset = 0;
  action what = action::rst;
  int stall_ms = 0;
  bool in_header = false;  // OFFSET ended by "h": 3 bytes into the next header
};

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool parse_fault(const char* s, fault* f) {
  const std::string t(s);
  const std::size_t a = t.find(':');
  const std::size_t b = a == std::string::npos ? a : t.find(':', a + 1);
  if (b == std::string::npos) return false;
  const std::string dir = t.substr(0, a);
  const std::string what = t.substr(b + 1);
  if (dir == "up") {
    f->dir = 0;
  } else if (dir == "down") {
    f->dir = 1;
  } else {
    return false;
  }
  char* end = nullptr;
  f->offset = std::strtoll(t.c_str() + a + 1, &end, 10);
  if (end != nullptr && *end == 'h') {
    f->in_header = true;
    ++end;
  }
  if (end != t.c_str() + b || f->offset < 0) return false;
  if (what == "rst") {
    f->what = action::rst;
  } else if (what == "fin") {
    f->what = action::fin;
  } else if (what == "drop") {
    f->what = action::drop;
  } else if (what.rfind("stall:", 0) == 0) {
    f->what = action::stall;
    f->stall_ms = std::atoi(what.c_str() + 6);
  } else {
    return false;
  }
  return true;
}

void small_buffers(int fd) {
  const int sz = relay_bufsize;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_port(int port, int* bound) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t l = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    std::fprintf(stderr, "qvsrelay: cannot listen on port %d: %s\n", port,
                 std::strerror(errno));
    std::exit(2);
  }
  *bound = ntohs(a.sin_port);
  return s;
}

int connect_to(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) !=
      0)
    return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    small_buffers(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// One direction of the pair being relayed.
struct lane {
  std::vector<std::uint8_t> pending;  // read, not yet written
  std::size_t sent = 0;               // of pending
  long long stall_until = 0;
  // Packet framing of this connection, for "drop".
  std::uint8_t hdr[8] = {};
  int hdr_have = 0;
  long long body_left = 0;
  bool dropping = false;  // dropping the rest of the packet under way
  void reset() {
    pending.clear();
    sent = 0;
    hdr_have = 0;
    body_left = 0;
    dropping = false;
  }
  // Follows the packet framing over `n` bytes; true when the bytes end a
  // packet.
  bool track(const std::uint8_t* p, std::size_t n) {
    bool ended = false;
    for (std::size_t i = 0; i < n;) {
      if (body_left > 0) {
        const auto k =
            std::min<long long>(body_left, static_cast<long long>(n - i));
        body_left -= k;
        i += static_cast<std::size_t>(k);
        ended = body_left == 0;
        continue;
      }
      hdr[hdr_have++] = p[i++];
      ended = false;
      if (hdr_have == 8) {
        hdr_have = 0;
        const int code = hdr[0] << 8 | hdr[1];
        body_left = code >= first_body_code ? (hdr[6] << 8 | hdr[7]) : 0;
        ended = body_left == 0;
      }
    }
    return ended;
  }
};

struct relay {
  std::string host;
  int target_port = 0;
  int recovery_port = 0;  // the relay's own, announced instead
  int agent_port = 0;     // the agent's, learned from its announcement
  std::vector<fault> faults[2];
  std::size_t next_fault[2] = {0, 0};
  long long offset[2] = {0, 0};
  int fd[2] = {-1, -1};    // fd[0] master side, fd[1] agent side
  lane lanes[2];           // lanes[0] up: master to agent; lanes[1] down
  int reconnections = 0;   // passed on since the start
  bool first_down = true;  // the agent's first packet not yet seen
  std::uint8_t first_hdr[8] = {};
  int first_have = 0;

  void cut(bool reset, const char* why) {
    std::fprintf(stderr, "qvsrelay: %s (up %lld, down %lld)\n", why, offset[0],
                 offset[1]);
    for (int& f : fd) {
      if (f < 0) continue;
      if (reset) {
        linger lg{1, 0};
        (void)::setsockopt(f, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      } else {
        (void)::shutdown(f, SHUT_RDWR);
      }
      ::close(f);
      f = -1;
    }
    lanes[0].reset();
    lanes[1].reset();
  }

  void take(int master_fd, int agent_fd) {
    if (fd[0] >= 0) cut(true, "a new connection replaces the old one");
    fd[0] = master_fd;
    fd[1] = agent_fd;
    lanes[0].reset();
    lanes[1].reset();
    for (int f : fd) (void)::fcntl(f, F_SETFL, O_NONBLOCK);
  }

  // Bytes lane `d` may read before its next fault; -1 without one.
  long long room(int d) const {
    if (next_fault[d] >= faults[d].size()) return -1;
    return std::max(0LL, faults[d][next_fault[d]].offset - offset[d]);
  }

  // Where lane d stands in its packet framing.
  const char* where(int d) const {
    const lane& l = lanes[d];
    if (l.hdr_have > 0) return "inside a header";
    if (l.body_left > 0) return "inside a body";
    return "between packets";
  }

  // Applies the fault due on lane d.  False when the pair is gone.
  bool apply(int d) {
    fault& due = faults[d][next_fault[d]];
    if (due.in_header) {
      // Moves on to 3 bytes into a header, then applies.
      const lane& l = lanes[d];
      long long need = 0;
      if (l.hdr_have > 0) {
        need = l.hdr_have < 3 ? 3 - l.hdr_have : 8 - l.hdr_have;
      } else {
        need = l.body_left + 3;
      }
      if (l.hdr_have != 3) {
        due.offset += need;
        return true;
      }
    }
    const fault f = faults[d][next_fault[d]++];
    char why[160];
    const std::string dir =
        std::string(d == 0 ? "up" : "down") + ", " + where(d) +
        (reconnections > 0 ? ", after a reconnection" : "") + ",";
    const char* dirs = dir.c_str();
    switch (f.what) {
      case action::rst:
        std::snprintf(why, sizeof why, "reset %s at %lld", dirs, f.offset);
        cut(true, why);
        return false;
      case action::fin:
        std::snprintf(why, sizeof why, "closed %s at %lld", dirs, f.offset);
        cut(false, why);
        return false;
      case action::stall:
        std::fprintf(stderr, "qvsrelay: stall %s at %lld for %d ms\n", dirs,
                     f.offset, f.stall_ms);
        lanes[d].stall_until = now_ms() + f.stall_ms;
        return true;
      case action::drop:
        std::fprintf(stderr,
                     "qvsrelay: dropping the rest of a packet %s at "
                     "%lld\n",
                     dirs, f.offset);
        lanes[d].dropping = true;
        return true;
    }
    return true;
  }

  // Reads what lane d may take now.  False when the pair is gone.
  bool pull(int d) {
    lane& l = lanes[d];
    std::uint8_t buf[16384];
    std::size_t want = sizeof buf;
    const long long r = room(d);
    if (r >= 0 && static_cast<std::size_t>(r) < want)
      want = static_cast<std::size_t>(r);
    if (d == 1 && first_down && first_have < 8)
      want = std::min<std::size_t>(want, 8 - first_have);
    if (want == 0) return apply(d);
    const ssize_t n = ::read(fd[d == 0 ? 0 : 1], buf, want);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // One side went away: the other learns it the same way.
      cut(false, n == 0 ? "a side closed" : "a side failed");
      return false;
    }
    if (n < 0) return true;
    auto got = static_cast<std::size_t>(n);
    if (d == 1 && first_down) {
      std::memcpy(first_hdr + first_have, buf, got);
      first_have += static_cast<int>(got);
      if (first_have == 8) {
        first_down = false;
        const int code = first_hdr[0] << 8 | first_hdr[1];
        const int param = first_hdr[2] << 8 | first_hdr[3];
        if (code == nr_ok && param != 0) {
          agent_port = param;
          first_hdr[2] = static_cast<std::uint8_t>(recovery_port >> 8);
          first_hdr[3] = static_cast<std::uint8_t>(recovery_port & 0xff);
          std::fprintf(stderr,
                       "qvsrelay: agent recovery port %d announced as %d\n",
                       agent_port, recovery_port);
        }
        got = 8;
        std::memcpy(buf, first_hdr, 8);
      } else {
        offset[d] += n;
        return true;  // the rest of the header first
      }
    }
    offset[d] += static_cast<long long>(n);
    if (l.dropping) {
      // Only the rest of the packet under way is lost.
      std::size_t keep = 0;
      for (std::size_t i = 0; i < got; ++i) {
        if (l.track(buf + i, 1)) {
          keep = i + 1;
          break;
        }
      }
      if (keep > 0) {
        cut(true, "reset after the dropped rest of a packet");
        return false;
      }
      return true;
    }
    (void)l.track(buf, got);
    l.pending.assign(buf, buf + got);
    l.sent = 0;
    return true;
  }

  // Writes what lane d holds.  False when the pair is gone.
  bool push(int d) {
    lane& l = lanes[d];
    const int to = d == 0 ? fd[1] : fd[0];
    while (l.sent < l.pending.size()) {
      const ssize_t w = ::send(to, l.pending.data() + l.sent,
                               l.pending.size() - l.sent, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (w <= 0) {
        cut(false, "a side failed");
        return false;
      }
      l.sent += static_cast<std::size_t>(w);
    }
    l.pending.clear();
    l.sent = 0;
    return true;
  }
};

int run(int argc, char** argv) {
  relay r;
  int listen_on = 0;
  const char* port_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--to" && i + 1 < argc) {
      const std::string t = argv[++i];
      const std::size_t c = t.rfind(':');
      if (c == std::string::npos) return 2;
      r.host = t.substr(0, c);
      r.target_port = std::atoi(t.c_str() + c + 1);
    } else if (a == "--listen" && i + 1 < argc) {
      listen_on = std::atoi(argv[++i]);
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (a == "--fault" && i + 1 < argc) {
      fault f;
      if (!parse_fault(argv[++i], &f)) {
        std::fprintf(stderr, "qvsrelay: bad fault `%s'\n", argv[i]);
        return 2;
      }
      r.faults[f.dir].push_back(f);
    } else {
      std::fprintf(stderr,
                   "usage: qvsrelay --to HOST:PORT [--listen PORT] "
                   "[--port-file FILE] [--fault DIR:OFFSET:ACTION]...\n");
      return 2;
    }
  }
  if (r.host.empty() || r.target_port <= 0) return 2;
  for (auto& v : r.faults)
    std::stable_sort(v.begin(), v.end(), [](const fault& x, const fault& y) {
      return x.offset < y.offset;
    });
  ::signal(SIGPIPE, SIG_IGN);
  int main_port = 0;
  const int lmain = listen_port(listen_on, &main_port);
  const int lreco = listen_port(0, &r.recovery_port);
  if (port_file != nullptr) {
    const std::string tmp = std::string(port_file) + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", main_port);
      std::fclose(f);
      (void)::rename(tmp.c_str(), port_file);
    }
  } else {
    std::printf("%d\n", main_port);
    std::fflush(stdout);
  }
  for (;;) {
    pollfd pf[4];
    int n = 0;
    pf[n++] = {lmain, POLLIN, 0};
    pf[n++] = {lreco, POLLIN, 0};
    const long long now = now_ms();
    int timeout = -1;
    int lane_at[2] = {-1, -1};
    if (r.fd[0] >= 0) {
      for (int d = 0; d < 2; ++d) {
        lane& l = r.lanes[d];
        const int from = r.fd[d == 0 ? 0 : 1];
        const int to = r.fd[d == 0 ? 1 : 0];
        if (!l.pending.empty()) {
          lane_at[d] = n;
          pf[n++] = {to, POLLOUT, 0};
        } else if (l.stall_until > now) {
          const auto w = static_cast<int>(l.stall_until - now);
          timeout = timeout < 0 ? w : std::min(timeout, w);
        } else if (r.room(d) == 0) {
          timeout = 0;  // a fault is due now
        } else {
          lane_at[d] = n;
          pf[n++] = {from, POLLIN, 0};
        }
      }
    }
    if (::poll(pf, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR)
      return 1;
    if (pf[0].revents & POLLIN) {
      const int m = ::accept4(lmain, nullptr, nullptr, SOCK_CLOEXEC);
      if (m >= 0) {
        small_buffers(m);
        const int a = connect_to(r.host, r.target_port);
        if (a < 0) {
          ::close(m);
        } else {
          r.take(m, a);
          r.first_down = true;
          r.first_have = 0;
        }
      }
      continue;
    }
    if (pf[1].revents & POLLIN) {
      const int m = ::accept4(lreco, nullptr, nullptr, SOCK_CLOEXEC);
      if (m >= 0) {
        small_buffers(m);
        const int a = r.agent_port > 0 ? connect_to(r.host, r.agent_port) : -1;
        if (a < 0) {
          ::close(m);
        } else {
          std::fprintf(stderr, "qvsrelay: reconnection passed on\n");
          ++r.reconnections;
          r.take(m, a);
        }
      }
      continue;
    }
    if (r.fd[0] < 0) continue;
    for (int d = 0; d < 2 && r.fd[0] >= 0; ++d) {
      lane& l = r.lanes[d];
      if (!l.pending.empty()) {
        if (lane_at[d] >= 0 && pf[lane_at[d]].revents != 0) (void)r.push(d);
        continue;
      }
      if (l.stall_until > now_ms()) continue;
      if (r.room(d) == 0) {
        (void)r.apply(d);
        continue;
      }
      if (lane_at[d] >= 0 && pf[lane_at[d]].revents != 0 && r.pull(d))
        (void)r.push(d);
    }
  }
}

}  // namespace
}  // namespace qvs::relay

int main(int argc, char** argv) { return qvs::relay::run(argc, argv); }

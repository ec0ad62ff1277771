// TCP connections with time limits, local ports and socket options.

#include "comm/sock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/unique_fd.h"

namespace qvs {

namespace {
constexpr int log_module = 2020;

// Only sets a flag, so the interrupted call returns -1 and with_time_limit can tell a time-out
// apart from other failures of the call.
void on_alarm(int) { g_hosts.alarm_fired = 1; }

// Runs `call` under a SIGALRM time limit, keeping the caller's alarm and
// handler.  After a time-out the result is -1 and errno 0.
template <typename Call>
int with_time_limit(int seconds, Call call) {
  // Zero or negative seconds means no limit: the call runs with no alarm set and the SIGALRM
  // handler left as it is.
  if (seconds <= 0) return call();
  // alarm(0) cancels the caller's pending alarm and returns the seconds it had left, so that alarm
  // can be re-armed afterwards less the time spent here.
  const unsigned caller_left = ::alarm(0);
  const std::time_t start = std::time(nullptr);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = &on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the call must be interrupted
  ::sigaction(SIGALRM, &sa, &old);
  // Cleared before arming, so a flag left over from an earlier limit cannot count as a time-out.
  g_hosts.alarm_fired = 0;
  ::alarm(static_cast<unsigned>(seconds));
  int r = call();
  // Saved at once, because the alarm and sigaction calls that follow may change errno.
  const int saved = errno;
  ::alarm(0);
  // A time-out needs both the flag and a failed call: if the alarm fires just after the call
  // succeeded, the result stands.
  const bool timed_out = g_hosts.alarm_fired != 0 && r < 0;
  ::sigaction(SIGALRM, &old, nullptr);
  // Example: the caller had 30 s left and the call took 12 s, so the alarm is re-armed at 18 s; if
  // the call took 30 s or more, it is re-armed at 1 s rather than 0, since alarm(0) would cancel
  // it.
  if (caller_left > 0) {
    const auto spent = static_cast<unsigned>(std::time(nullptr) - start);
    ::alarm(caller_left > spent ? caller_left - spent : 1);
  }
  // Callers recognise a time-out by -1 with errno 0; otherwise they see the call's own errno.
  errno = timed_out ? 0 : saved;
  return r;
}

// Binds `s` to `port` on all local addresses.
bool bind_port(int s, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  put_be16(&a.sin_port, static_cast<std::uint16_t>(port));  // address 0: any
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void set_keepalive(int fd, int level_ok) {
  const int v = pref_int("SO_KEEPALIVE", 1);
  if (v < 0) {
    KDLOG(level_ok, 1, "Not setting KEEPALIVE, preference value < 0");
  } else if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0) {
    KDLOG(level_ok, 2, "setsockopt (SO_KEEPALIVE) succeeds for fd %d, val %d",
          fd, v);
  } else {
    KDLOG(10, 3,
          "Warning : setsockopt (SO_KEEPALIVE) failed, fd = %d, val = %d", fd,
          v);
  }
}

}  // namespace

// Tries ports downward from the cursor kept in g_hosts, so each call resumes where the last one
// stopped; the bound port goes to *port when port is non-null.
int myrresvport(int* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    KDLOG(10, 10, "myrresvport : error");
    return -1;
  }
  for (int tries = 0; tries < 1024; ++tries) {
    // Decrement first, then wrap: a cursor of 512 becomes 511, which is below 512, so the next
    // port tried is 1023.
    if (--g_hosts.resvport_cursor < 512) g_hosts.resvport_cursor = 1023;
    if (bind_port(s, g_hosts.resvport_cursor)) {
      if (port != nullptr) *port = g_hosts.resvport_cursor;
      KDLOG(40, 11, "myrresvport: Bound socket %d on port %d", s,
            g_hosts.resvport_cursor);
      return s;
    }
    // Only a port in use is worth another try; any other bind error ends the search at once.
    if (errno != EADDRINUSE) break;
  }
  KDLOG(10, 12, "Trouble in bind");
  KDLOG(10, 10, "myrresvport : error");
  ::close(s);
  return -1;
}

int mynormalport() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    KDLOG(10, 20, "mynormalport : error");
    return -1;
  }
  for (int tries = 0; tries < 1024; ++tries) {
    // Same scheme as myrresvport, but going upward: a cursor of 32000 becomes 32001, which is over
    // the limit, so the next port tried is 1025.
    if (++g_hosts.normalport_cursor > 32000) g_hosts.normalport_cursor = 1025;
    if (bind_port(s, g_hosts.normalport_cursor)) return s;
    if (errno != EADDRINUSE) break;
  }
  KDLOG(10, 21, "Trouble in bind");
  KDLOG(10, 20, "mynormalport : error");
  ::close(s);
  return -1;
}

// Returns -1 with errno 0 when the time limit ran out before the connection was made.
int toconnect(int sockfd, const sockaddr* addr, socklen_t len, int seconds) {
  return with_time_limit(seconds, [&] { return ::connect(sockfd, addr, len); });
}

int toaccept(int sockfd, sockaddr* addr, socklen_t* len, int seconds) {
  return with_time_limit(
      seconds, [&] { return ::accept4(sockfd, addr, len, SOCK_CLOEXEC); });
}

// A positive port is used as given; otherwise the service is looked up, and a negative port is
// both the fallback port and a request for a reserved local port.
int tcp_open(const char* host, const char* service, int port) {
  const char* shown = host != nullptr ? host : "";
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  int dport = 0;
  if (port > 0) {
    dport = port;
  } else if (service != nullptr) {
    if (const servent* se = ::getservbyname(service, "tcp")) {
      const auto sp = static_cast<std::uint16_t>(se->s_port);
      dport = get_be16(&sp);  // the entry holds it in network order
    }
  }
  // Example: port -6000 with a service that is not found gives destination port 6000 and a local
  // port taken from myrresvport.
  if (dport == 0 && port < 0) dport = -port;
  if (dport <= 0 || dport > 65535 || host == nullptr) {
    KDLOG(10, 30, "Error opening tcp connection for host='%s'", shown);
    return -1;
  }
  put_be16(&dest.sin_port, static_cast<std::uint16_t>(dport));
  // The name is resolved only when myinet_addr gives INADDR_NONE, and only a 4-byte first address
  // is accepted.
  in_addr_t a = myinet_addr(host);
  if (a == INADDR_NONE) {
    const hostent* he = mygethostbyname(host);
    if (he == nullptr || he->h_length != 4 || he->h_addr_list == nullptr ||
        he->h_addr_list[0] == nullptr) {
      KDLOG(10, 30, "Error opening tcp connection for host='%s'", shown);
      return -1;
    }
    std::memcpy(&a, he->h_addr_list[0], 4);
  }
  dest.sin_addr.s_addr = a;

  const bool reserved = port < 0;
  const int total = pref_int("KDQ_CONNECT_TIMEOUT", 45);
  const int first = pref_int("KDQ_FIRST_CONNECT_TIMEOUT", 10);
  // One deadline covers all attempts. With the defaults of 10 and 45, the first try gets 10 s; if
  // it times out, the next try starts about 11 s in and gets roughly 34 s.
  const std::time_t deadline = std::time(nullptr) + total;
  unique_fd s;
  for (int attempt = 0;; ++attempt) {
    int lport = 0;
    // A fresh socket and local port for each try, because a socket whose connect failed is not
    // reused.
    s.reset(reserved ? myrresvport(&lport) : mynormalport());
    if (!s) break;
    const std::time_t now = std::time(nullptr);
    int limit = attempt == 0 ? first : static_cast<int>(deadline - now);
    // At least 1 s, because a limit of 0 would mean no time limit in with_time_limit.
    if (limit < 1) limit = 1;
    if (toconnect(s.get(), reinterpret_cast<sockaddr*>(&dest), sizeof dest,
                  limit) == 0) {
      break;
    }
    s.reset();
    // Retrying stops once a termination signal has been recorded or the overall deadline has
    // passed.
    if (g_xfer.exitsig != 0 || std::time(nullptr) >= deadline) break;
    // A refused connection fails at once: pause before the next try.
    ::sleep(1);
  }
  if (!s) {
    KDLOG(10, 30, "Error opening tcp connection for host='%s'", shown);
    return -1;
  }
  if (reserved) {
    const int one = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) !=
        0) {
      KDLOG(10, 31, "Warning : setsockopt (SO_REUSEADDR) failed, fd = %d",
            s.get());
    }
  }
  set_keepalive(s.get(), 50);
  // Ownership passes to the caller; on every earlier return, unique_fd closes the socket.
  return s.release();
}

namespace {

// One step of read_full: how a read that gave r ended.  True to go on.
bool read_step(ssize_t r, read_full_result& res, int& eagains,
               const read_full_log& log) {
  // r == 0 is end of file: the peer closed the connection.
  if (r > 0) return true;
  if (r == 0) {
    res.closed = true;
    return false;
  }
  res.err = get_errno();
  // The termination check comes before the EINTR check, so a signal that interrupted the read
  // stops the loop instead of retrying it.
  if (g_xfer.exitsig != 0) {
    res.stopped = true;
    return false;
  }
  if (res.err == EINTR) {
    if (log.eintr_msg != 0 && kd_log_gate(60)) {
      kd_log_attrs(log.func, log.module, 60, log.eintr_msg);
      kd_log("Got EINTR");
    }
    res.err = 0;
    return true;
  }
  // EAGAIN is retried up to max_eagain times across the whole read, with eagain_sleep between
  // tries; after that, or on any other error, the loop ends with res.err set.
  if (res.err == EAGAIN && ++eagains <= max_eagain) {
    if (log.eagain_msg != 0 && kd_log_gate(10)) {
      kd_log_attrs(log.func, log.module, 10, log.eagain_msg);
      kd_log("Got EAGAIN (%d)", eagains);
    }
    res.err = 0;
    g_xfer.eagain_sleep();
    return true;
  }
  return false;
}

}  // namespace

read_full_result read_full(int fd, void* buf, int want,
                           const read_full_log& log) {
  auto* b = static_cast<std::uint8_t*>(buf);
  read_full_result res;
  int eagains = 0;
  while (res.got < want) {
    errno = 0;
    const ssize_t r =
        ::read(fd, b + res.got, static_cast<std::size_t>(want - res.got));
    // Bytes are counted before read_step judges the result, so res.got is correct even when the
    // loop then stops.
    if (r > 0) res.got += static_cast<int>(r);
    if (!read_step(r, res, eagains, log)) break;
  }
  return res;
}

int read_ahead::take(void* dst, int want) {
  // With no buffer or nothing wanted, nothing is copied and pos is left unchanged.
  if (buf == nullptr || want <= 0) return 0;
  const std::uint32_t n = std::min(held(), static_cast<std::uint32_t>(want));
  if (n > 0) {
    std::memcpy(dst, buf + pos, n);
    pos += n;
  }
  return static_cast<int>(n);
}

read_full_result read_full_ahead(int fd, void* buf, int want, read_ahead& ra,
                                 const read_full_log& log) {
  // Without a read-ahead buffer this is a plain read_full.
  if (ra.buf == nullptr) return read_full(fd, buf, want, log);
  auto* b = static_cast<std::uint8_t*>(buf);
  read_full_result res;
  res.got = ra.take(b, want);
  int eagains = 0;
  while (res.got < want) {
    // The buffer is empty here: the rest lands in place, what follows it
    // in the buffer.
    iovec iov[2] = {
        {b + res.got, static_cast<std::size_t>(want - res.got)},
        {ra.buf, ra.size},
    };
    errno = 0;
    const ssize_t r = ::readv(fd, iov, 2);
    if (r > 0) {
      const auto missing = static_cast<std::size_t>(want - res.got);
      const auto n = static_cast<std::size_t>(r);
      // Example: 100 bytes missing and readv returns 150, so buf is completed and the 50 bytes
      // that landed at the start of ra.buf become its content (pos 0, len 50).
      if (n > missing) {
        ra.pos = 0;
        ra.len = static_cast<std::uint32_t>(n - missing);
        res.got = want;
      } else {
        res.got += static_cast<int>(n);
      }
    }
    if (!read_step(r, res, eagains, log)) break;
  }
  return res;
}

// Retries accept up to 10 times, and only after EINTR with no termination signal, then sets socket
// options on the new socket from preferences.
int raccept(int lsockfd, int seconds) {
  constexpr int log_module = 2023;  // bind and accept
  int fd = -1;
  for (int i = 0; i < 10; ++i) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    fd = toaccept(lsockfd, reinterpret_cast<sockaddr*>(&ss), &sl, seconds);
    if (fd >= 0) break;
    // A time-out leaves errno 0 rather than EINTR, so it ends the loop instead of being retried.
    if (errno != EINTR || g_xfer.exitsig != 0) break;
  }
  if (fd < 0) {
    KDLOG(30, 40, "Trouble in accept call");
    KDLOG(30, 41, "Error accepting connection on socket number %d", lsockfd);
    return -1;
  }
  ++g_hosts.accept_count;
  KDLOG(50, 42, "Accept call returns new socket %d, accept number %d", fd,
        g_hosts.accept_count);
  const int linger_v = pref_int("SO_LINGER", -1);
  if (linger_v < 0) {
    KDLOG(50, 43, "Not setting SO_LINGER, preference value < 0");
  } else {
    linger lg{};
    // The preference value becomes the on/off flag; the linger time is always 20 seconds.
    lg.l_onoff = linger_v;
    lg.l_linger = 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0) {
      KDLOG(50, 44, "Set SO_LINGER successfully, val = %d", linger_v);
    } else {
      KDLOG(10, 45,
            "Warning : setsockopt (SO_LINGER) failed, fd = %d, val = %d", fd,
            linger_v);
    }
  }
  set_keepalive(fd, 50);
  // Unlike tcp_open, which sets SO_REUSEADDR only on reserved ports, every accepted socket gets it
  // unless the preference is negative.
  const int reuse = pref_int("SO_REUSEADDR", 1);
  if (reuse < 0) {
    KDLOG(50, 46, "Not setting REUSEADDR, preference value < 0");
  } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) ==
             0) {
    KDLOG(50, 47,
          "setsockopt (SO_REUSEADDR) succeeds for new sockfd %d, val %d", fd,
          reuse);
  } else {
    KDLOG(10, 48,
          "Warning : setsockopt (SO_REUSEADDR) failed, fd = %d, val = %d", fd,
          reuse);
  }
  return fd;
}

}  // namespace qvs

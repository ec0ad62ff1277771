#include "core/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/listing.h"
#include "codec/checksum.h"
#include "codec/compsel.h"
#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/retry.h"
#include "comm/transfer.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "core/registry.h"
#include "core/serv.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "notes/agent.h"

namespace qvs {

constexpr int log_module = 2202;

constinit startup_state g_startup;

namespace {

char* xstrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(xmalloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

}  // namespace

void kdargs(int argc, char** argv) {
  if (argc != 2) return;
  const std::string_view a(argv[1]);
  if (a == "-version") {
    std::printf("%s\n", QVS_VERSION);
    std::fflush(stdout);
    myexit(0);
  } else if (a == "-usage") {
    std::printf("%s version %s\n", argv[0], QVS_VERSION);
    std::fflush(stdout);
    std::exit(0);
  } else if (a == "-info") {
    std::printf("%s\n", QVS_INFO);
    std::fflush(stdout);
    myexit(0);
  }
}

pconn* inisconn(int argc, char** argv) {
  pconn* c = alloc_pconn();
  if (c == nullptr) return nullptr;
  const char* host = nullptr;
  const char* service = nullptr;
  const char* user = nullptr;
  int sockfd = 0;
  int resvport = 0;
  bool ok = true;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      KDLOG(50, 1, "Received a value without '-' (%s), argc = %d", a, argc);
      continue;
    }
    const char opt = a[1];
    const char** dest = nullptr;
    const char* what = nullptr;
    switch (opt) {
      case 'R':
        resvport = -1;
        KDLOG(50, 2, "working on reserved port");
        continue;
      case 'S':
        if (i + 1 < argc) {
          KDLOG(50, 3, "Socket number %s supplied", argv[i + 1]);
          sockfd = kdq_atoi(argv[++i]);
        }
        continue;
      case 'h':
        dest = &host;
        what = "host";
        break;
      case 's':
        dest = &service;
        what = "service";
        break;
      case 'u':
        dest = &user;
        what = "user";
        break;
      default:
        continue;
    }
    if (i + 1 >= argc) {
      KDLOG(10, 4, "Warning ! unable to supply %s, insufficient arguments",
            what);
      continue;
    }
    *dest = argv[++i];
    if (std::strlen(*dest) > MAXARGLEN_QVS) {
      KDLOG(10, 5, "Value of %s too long (%zu characters, at most %zu)", what,
            std::strlen(*dest), MAXARGLEN_QVS);
      ok = false;
    }
  }
  c->sockfd = sockfd;
  // Commands the agent starts must not inherit the connection.
  if (sockfd > STDERR_FILENO) (void)::fcntl(sockfd, F_SETFD, FD_CLOEXEC);
  char peer[PEERHOST_LEN] = {};
  if (host == nullptr) {
    // The peer's port tells a reserved caller even when its name cannot be
    // found.
    int resv = 0;
    if (getpeerhost(peer, sockfd, &resv) == RETOUI && peer[0] != '\0') {
      host = peer;
    } else {
      host = "unknown";
    }
    if (resv != 0) resvport = -1;
  }
  c->resvport = resvport;
  if (user == nullptr) user = "nobody";
  if (service == nullptr) service = "unknown";
  if (!ok || pconn_setstr(&c->remotehost, host) != RETOUI ||
      pconn_setstr(&c->service, service) != RETOUI ||
      pconn_setstr(&c->user, user) != RETOUI) {
    c->sockfd = -1;  // the descriptor is not ours to close on this path
    free_pconn(c);
    return nullptr;
  }
  return c;
}

int announce_version(pconn* c) {
  KDLOG(20, 10, "Sending version number to host `%s'", peer_host(c));
  if (rwrargs(c, NR_OK, c->rnxtportnum, QVS_VERSION, g_startup.charset) !=
      RETOUI) {
    KDLOG(10, 11, "Trouble sending version number to host `%s'", peer_host(c));
    return RETNON;
  }
  KDLOG(20, 12, "Sent version number to host `%s', fd %d", peer_host(c),
        c->sockfd);
  return RETOUI;
}

void endsession(pconn* c, int status) {
  if (c != nullptr) (void)closeconn(c);
  (void)close_notes_module();
  if (g_startup.cleanup != nullptr) g_startup.cleanup();
  (void)docompress(nullptr, nullptr, 0);
  KDLOG(10, 20, "************************ final exit **********************");
  std::exit(status);
}

int qvs_main(int argc, char** argv, char** envp) {
  g_startup.progname = argc > 0 ? argv[0] : QVS_PROGNAME;
  g_startup.envp = envp;
  (void)inimemlog();
  g_startup.cleanup = nullptr;
  g_startup.defvolume = xstrdup("");
  g_startup.defloc = xstrdup("/");

  kdargs(argc, argv);

  if (kdqvarset(QVS_PREFIX, QVS_APPLIC, g_startup.progname) != RETOUI) return 1;

  (void)log_init(LOG_SHARED, QVS_APPLIC, QVS_PREFIX, QVS_APPLIC, 0);
  KDLOG(10, 30, "Starting new session QVS %s", QVS_VERSION);
  reset_output(QVS_PREFIX);
  if (g_vars.kdq_timeout != 0) {
    g_vars.kdq_timeout = 0;
    KDLOG(50, 31, "KDQ timeout for connections reset to 0");
  }
  KDLOG(80, 32, "zeb server started, pid = %d", static_cast<int>(::getpid()));
  inichksum();

  const char* v = getpref("MCHK");
  if (v != nullptr && kdq_atoi(v) != 0) {
    (void)mchk(1);
    KDLOG(50, 33, "Memory checking in force");
  }
  v = getpref("CHARSET");
  if (v != nullptr && std::strlen(v) < sizeof g_startup.charset) {
    std::snprintf(g_startup.charset, sizeof g_startup.charset, "%s", v);
    KDLOG(50, 34, "Specified character set for this host is `%s'",
          g_startup.charset);
  } else {
    std::snprintf(g_startup.charset, sizeof g_startup.charset, "iso");
    KDLOG(50, 35, "Using main default set `%s'", g_startup.charset);
  }
  kdqpriority(5, 50);

  if (regservices() != RETOUI) endsession(nullptr, 1);
  (void)inilinks();
  (void)init_notes_module();

  pconn* c = inisconn(argc, argv);
  if (c == nullptr) endsession(nullptr, 1);
  setconnbufs(c->sockfd);
  // A master on a TCP connection may reconnect on this port when the
  // connection breaks.  Without it (a local socketpair, or no free port)
  // the conversation goes on without recovery.
  if (is_inet_socket(c->sockfd)) (void)mk_next_portnum(c);
  (void)kdq_set_bufferise(c);
  KDLOG(50, 36, "Return from inisconn(), pconn->rnxtportnum = %d",
        static_cast<int>(c->rnxtportnum));

  for (;;) {
    if (announce_version(c) != RETOUI) endsession(c, 1);
    const int code = mainserv(c) & 0xffff;
    if (code == NR_CLOSE || code == NR_ERROR || code == NR_NOTOK)
      endsession(c, 0);
  }
}

}  // namespace qvs

#include "backup/cmdout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "backup/content.h"
#include "backup/fileprops.h"
#include "codec/compsel.h"
#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/plist.h"
#include "comm/transfer.h"
#include "lib/log.h"
#include "lib/xlist.h"

namespace qvs {

constexpr int log_module = 2301;

constinit cmdout_state g_cmdout;

namespace {

const char* elem_value(xelem* e, const char* name) {
  if (e == nullptr) return nullptr;
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// The request element of one output service, in a list that owns it.
struct request {
  xlist* list = nullptr;
  xelem* elem = nullptr;
  ~request() {
    if (list != nullptr) (void)freelist(list);
  }
};

// Answers NR_NOTOK: RETOUI when sent.
int answer(pconn* conn, int code, const char* message) {
  if (rwrargs(conn, NR_NOTOK, code, message) == RETOUI) return RETOUI;
  KDLOG(10, 1, "trouble sending notification of error");
  return RETNON;
}

// Reads the request element.  0, or the answer code (19, 63).
int read_request(pconn* conn, request& req) {
  req.list = newlist();
  req.elem = req.list != nullptr ? xaddelem(req.list) : nullptr;
  if (req.elem == nullptr) return rerr_memory;
  int code = 0, param = 0, err = 0;
  if (rreadelem(conn, &code, &param, req.elem, &err) != RETOUI) return 63;
  return 0;
}

int answer_read_error(pconn* conn, int rd) {
  return rd == rerr_memory
             ? answer(conn, rerr_memory,
                      "Memory error in file info service request")
             : answer(conn, 63, "Cannot read file criteria specifications");
}

long dvbksz(xelem* e) {
  const char* v = elem_value(e, "n_dvbksz");
  long n = 0;
  if (v != nullptr && std::sscanf(v, "%ld", &n) != 1) n = 0;
  return n;
}

}  // namespace

int rstartcmd(const char* cmdline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    KDLOG(10, 2, "Can't fork specified process: error: %d", e);
    std::snprintf(g_cmdout.message.data(), g_cmdout.message.capacity() + 1,
                  "Cannot fork specified process: `%s'", cmdline);
    g_cmdout.message.resync();
    return RETNON;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The command gets /dev/null as input, the pipe as output, the agent's
    // error output, and nothing else: not the master's socket.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execl("/bin/sh", "sh", "-c", cmdline, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    KDLOG(10, 2, "Can't fork specified process: error: %d", e);
    std::snprintf(g_cmdout.message.data(), g_cmdout.message.capacity() + 1,
                  "Cannot fork specified process: `%s'", cmdline);
    g_cmdout.message.resync();
    return RETNON;
  }
  g_cmdout.stream = ::fdopen(fds[0], "r");
  if (g_cmdout.stream == nullptr) {
    ::close(fds[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::snprintf(g_cmdout.message.data(), g_cmdout.message.capacity() + 1,
                  "Cannot fork specified process: `%s'", cmdline);
    g_cmdout.message.resync();
    return RETNON;
  }
  g_cmdout.pid = pid;
  return RETOUI;
}

void rendcmd() {
  if (g_cmdout.stream != nullptr) {
    std::fclose(g_cmdout.stream);
    g_cmdout.stream = nullptr;
  }
  if (g_cmdout.pid > 0) {
    // With its output closed the command ends at its next write at the
    // latest.
    while (::waitpid(g_cmdout.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    g_cmdout.pid = -1;
  }
}

int rsndoutput(xelem* elem, std::FILE* stream, int type, long blksize,
               int* err) {
  sbuf_state& s = g_sbuf;
  s.st = nullptr;
  s.fname = nullptr;
  inicksum();
  bool ok = addsprop("s_abxvz_ftype",
                     type == OUTPUT_CMD ? "S_IFOBJ" : "S_IFDEV") == RETOUI;
  if (ok && !s.outprops_sent) {
    ok = sendiniprops() == RETOUI;
    if (ok) s.outprops_sent = true;
  }
  for (xpnode* p = elem != nullptr ? elem->props : nullptr; ok && p != nullptr;
       p = p->next) {
    const char* v = p->value != nullptr ? p->value : "";
    KDLOG(60, 3, "Writing property %s, value %s", p->name, v);
    ok = addsprop(p->name, v) == RETOUI;
  }
  if (!ok) {
    if (err != nullptr) *err = rerr_socket;
    return RETNON;
  }
  compress_ctx ctx;
  compress_ctx* comp = &ctx;
  (void)set_process_perms(comp, elem, type == OUTPUT_DEV);
  const long deflt = static_cast<long>(s.round_bufsize);
  const long blk = (blksize > 0 && blksize < deflt) ? blksize : deflt;
  prepcompress(comp, nullptr, nullptr, -1, stream, blk);
  if (comp->key[0] != '\0') {
    if (addnprop("n_crysm", get_crypt_cksum(comp->key)) != RETOUI ||
        addsprop("n_endian", "0") != RETOUI) {
      if (err != nullptr) *err = rerr_socket;
      return RETNON;
    }
    KDLOG(50, 4, "Added property for byte order : `%s', value `%s'", "n_endian",
          "0");
  }
  if (s.curflen > 0 && rfwrite(err) != RETOUI) return RETNON;
  std::int64_t sent = 0;
  if (sendblocks(comp, -1, &sent, err) != RETOUI) return RETNON;
  return endcksum(err);
}

int rscmdoutput(pconn* conn) {
  rendcmd();
  request req;
  const int rd = read_request(conn, req);
  if (rd != 0) return answer_read_error(conn, rd);
  const char* cmd = elem_value(req.elem, "s_objbk");
  if (cmd == nullptr) {
    KDLOG(10, 5, "Request to backup object sent, but backup command not found");
    return answer(conn, 63, "Cannot read object backup command");
  }
  if (rstartcmd(cmd) != RETOUI)
    return answer(conn, rerr_exec, g_cmdout.message.c_str());
  int err = 0;
  int result;
  if (rwrfstart(conn, &err) != RETOUI) {
    result = answer(conn, err, "Error in file transmission startup");
  } else if (rsndoutput(req.elem, g_cmdout.stream, OUTPUT_CMD, dvbksz(req.elem),
                        &err) == RETOUI) {
    result = rwrfend(&err) == RETOUI ? RETOUI : RETNON;
  } else {
    (void)rwrferr(err, "Error in command output transmission", &err);
    result = RETNON;
  }
  rendcmd();
  int ferr = 0;
  if (rflushsent(&ferr) != RETOUI) result = RETNON;
  return result;
}

int rsdevoutput(pconn* conn) {
  request req;
  const int rd = read_request(conn, req);
  if (rd != 0) return answer_read_error(conn, rd);
  const char* dev = elem_value(req.elem, "s_flloc");
  if (dev == nullptr) {
    KDLOG(10, 6, "Request to backup device sent, but device address not found");
    return answer(conn, 63, "Cannot read name of device to backup");
  }
  struct stat st;
  if (::stat(dev, &st) != 0) {
    KDLOG(10, 7, "Could not stat requested device `%s'", dev);
    return RETNON;
  }
  const int fd = ::open(dev, O_RDONLY | O_CLOEXEC);
  std::FILE* stream = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    KDLOG(10, 8, "Could not open requested device `%s'", dev);
    return RETNON;
  }
  int err = 0;
  int result;
  if (rwrfstart(conn, &err) != RETOUI) {
    result = answer(conn, err, "Error in file transmission startup");
  } else if (rsndoutput(req.elem, stream, OUTPUT_DEV, dvbksz(req.elem), &err) ==
             RETOUI) {
    result = rwrfend(&err) == RETOUI ? RETOUI : RETNON;
  } else {
    // What was sent of the record goes before the answer; the buffer is
    // not flushed.
    int ferr = 0;
    if (rflushsent(&ferr) == RETOUI)
      (void)answer(conn, err, "Error in device output transmission");
    result = RETNON;
  }
  std::fclose(stream);
  int ferr = 0;
  if (rflushsent(&ferr) != RETOUI) result = RETNON;
  return result;
}

}  // namespace qvs

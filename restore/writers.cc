/*
 * Chooses and implements the function that takes each binary property's bytes during a restore.
 * The ini*wr functions run when such a property begins. Each clears or sets g_rst.writer from the
 * state that earlier properties left in g_rst, hands plain files and devices to inifilwr, or
 * starts the object's restore command behind a pipe. A refused file still returns RETOUI, so the
 * stream goes on while its data is not written.
 */
#include "restore/writers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "backup/report.h"
#include "lib/log.h"
#include "restore/driver.h"
#include "restore/props.h"

namespace qvs {

constexpr int log_module = 2501;

namespace {

// Name for logs and reports; "(null)" while no destination has been computed.
const char* dest() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

}  // namespace

// Swallows the bytes and reports them all taken, so the stream position stays right for data that
// is not wanted.
long discardwrite(std::uint8_t*, long count) { return count; }

long binwrite(std::uint8_t* bytes, long count) {
  // The full count is returned even when the write fails: the failure is recorded for the file,
  // and the remaining bytes are still consumed.
  if (!out_put(bytes, count))
    fail_file(RPT_ERROR, RPT_CREATE, write_error_text(errno));
  return count;
}

void inirstfile(bool full) {
  rout_reset(full);
  blk_reset();
}

void inirstprocs(bool) {
  // The command text belongs to the property state; the process itself is
  // closed at the end of each file.
  g_rout.rstproc = nullptr;
  g_rout.rstpid = -1;
  g_rout.rstprocopen = false;
}

int inibinwr() {
  rst_state& r = g_rst;
  // Cleared first, so every refusal below leaves no writer for this data.
  r.writer = nullptr;
  if ((r.rststatus & (ST_CMPNT | ST_LOCAT)) != (ST_CMPNT | ST_LOCAT) ||
      !r.dest_ok) {
    KDLOG(20, 10,
          "Warning - binary data received during restore but file "
          "specification incomplete - discarded");
    return RETOUI;
  }
  // The checks run in order: incomplete specification, newer file on disk, other owner, then
  // links. The first that applies decides, and only the time and owner refusals are reported.
  if (!r.rsttimeok) {
    (void)addreport(RPT_NOT_TREATED, RPT_NEWER, dest(), r.rstcurtype,
                    "modified more recently than backup", nullptr);
    err_log(3, "Not restoring `%s' - more recent than backup", dest());
    return RETOUI;
  }
  if (!r.rstownerok) {
    (void)addreport(RPT_NOT_TREATED, RPT_OWNER, dest(), r.rstcurtype,
                    "Not owner", nullptr);
    err_log(3, "Not restoring `%s' - Not owner", dest());
    return RETOUI;
  }
  // A link gets no data written to it, even when data follows.
  if ((r.rststatus & ST_FSLNK) != 0) {
    KDLOG(30, 11, "Not writing binary data to file `%s' - is symbolic link",
          dest());
    return RETOUI;
  }
  if ((r.rststatus & ST_FLINK) != 0) {
    KDLOG(30, 12, "Not writing binary data to file `%s' - is hard link",
          dest());
    return RETOUI;
  }
  return inifilwr();
}

int iniobjwr() {
  rst_state& r = g_rst;
  rout_state& w = g_rout;
  if (r.rstconversion) {
    KDLOG(30, 20, "Restoring object to file %s", dest());
    return inifilwr();
  }
  const char* cmd = g_rprops.objrst.get();
  if (cmd == nullptr) {
    err_log(3,
            "Cannot restore binary data : no restore process specified for "
            "backup object %s",
            dest());
    return RETNON;
  }
  KDLOG(30, 21, "Forking procedure `%s'...", cmd);
  int p[2];
  // Both ends close on exec. The dup2 below gives the child a standard input without that flag, so
  // the command reads the pipe and sees end of file once this side closes its end.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    err_log(3,
            "Cannot restore binary data : cannot fork restore process %s for "
            "backup object %s",
            cmd, dest());
    return RETNON;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[0], 0);
    ::execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[0]);
  // A failed fork (pid -1) or a failed fdopen lands here. Closing the write end gives the child
  // end of file and waitpid reaps it; a failed fork leaves no child to wait for.
  std::FILE* f = pid > 0 ? ::fdopen(p[1], "w") : nullptr;
  if (f == nullptr) {
    ::close(p[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    err_log(3,
            "Cannot restore binary data : cannot fork restore process %s for "
            "backup object %s",
            cmd, dest());
    return RETNON;
  }
  w.rstproc = f;
  w.rstpid = pid;
  w.rstprocopen = true;
  // From here on, the object's bytes go through binwrite.
  r.writer = &binwrite;
  return RETOUI;
}

int inidevwr() {
  rst_state& r = g_rst;
  // Device data needs the same complete specification as plain files; without it, the data is
  // dropped and the stream goes on.
  if ((r.rststatus & (ST_CMPNT | ST_LOCAT)) != (ST_CMPNT | ST_LOCAT) ||
      !r.dest_ok) {
    KDLOG(20, 22,
          "Warning - data received to restore to device but device "
          "specification incomplete - discarded");
    r.writer = nullptr;
    return RETOUI;
  }
  return inifilwr();
}

}  // namespace qvs

/*
 * Sends the bytes of a restored file to its destination, or to a running process, through a table
 * of three output primitives held in g_rout.out. rout_reset installs the system's primitives and,
 * on a full reset, sizes the null-run buffer from SEEK_BLOCK_SIZE. setbufwr may then switch to the
 * block-buffered primitives, but only before inifilwr opens the destination. out_put, out_word and
 * out_skip feed the data, holding back runs of zero bytes so that a whole block of zeros becomes a
 * seek. rstendfile flushes that buffer, writes a last zero byte if the file ended on a hole and
 * lets the primitives finish; it then closes the descriptor or hands it back for rstclosekept.
 */
#include "restore/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/report.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "restore/blocks.h"
#include "restore/confine.h"
#include "restore/driver.h"
#include "restore/props.h"
#include "restore/writers.h"

namespace qvs {

constexpr int log_module = 2501;

constinit rout_state g_rout;

namespace {

// Once dest_ok is cleared, logs and reports show "(null)" rather than whatever rstdestname still
// holds.
const char* dest() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

// The system's output.  The last component is never followed: a link
// restored earlier in the stream (or planted there) must not carry the
// data elsewhere.  A regular file's record replaces a link, FIFO, socket or
// device node in its place; a device image (type 2) is written into the
// device node there, or into the device that a trusted link names, and
// never replaces the link.  Nothing is opened that could block: a FIFO
// swapped in meanwhile is refused, not waited on.
int sys_open(int dirfd, const char* name, int* why) {
  constexpr int flags =
      O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const bool device = g_rst.rstcurtype == RST_DEV;
  g_rst.dest_existed = false;
  // At most four rounds, and each removal, replacement or unlink starts the next round with an
  // exclusive create; a name that keeps changing ends with -1 and *why taken from the last errno.
  for (int tries = 0; tries < 4; ++tries) {
    int fd = ::openat(dirfd, name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
    // Stays true for the rest of the call, even when a later round creates the file afresh.
    g_rst.dest_existed = true;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW the entry itself is examined, so a link is seen as a link and not
    // as its target.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      break;
    }
    const bool devnode = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    if (S_ISREG(st.st_mode) || (device && devnode)) {
      // Reopened without O_CREAT: a regular file is truncated, while a device node is written over
      // in place.
      fd = ::openat(dirfd, name, flags | (devnode ? 0 : O_TRUNC));
      struct stat ost;
      // Matching inode and device prove that the object stat'ed is the one opened; a mismatch
      // means another entry was swapped in between, and the round starts again.
      if (fd >= 0 && ::fstat(fd, &ost) == 0 && ost.st_ino == st.st_ino &&
          ost.st_dev == st.st_dev) {
        if (devnode)
          (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      if (fd >= 0) ::close(fd);
      continue;  // replaced meanwhile
    }
    if (S_ISDIR(st.st_mode)) {
      *why = EISDIR;
      return -1;
    }
    if (device) {
      if (!S_ISLNK(st.st_mode)) {
        *why = ENODEV;
        return -1;
      }
      return rst_open_devlink(g_rst.rstdestname.c_str(), g_rst.destbase,
                              g_rst.deststrict, why);
    }
    // Any other type (link, FIFO, socket, or a device node for a non-device record) is removed and
    // the create is tried again; ENOENT means it has already gone.
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) break;
  }
  *why = errno != 0 ? errno : EAGAIN;
  return -1;
}

// Loops until all n bytes are written, retrying on EINTR, and returns the count actually written;
// a short count leaves errno from the failing write for the caller.
long sys_write(int fd, const void* buf, long n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  long done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

// The system primitives hold nothing back, so finishing has nothing to do.
int sys_finish(int) { return 0; }

constexpr rst_output sys_output{&sys_open, &sys_write, &sys_finish};

// Block-buffered output: every write is exactly bufsize bytes.
int bufopen(int dirfd, const char* name, int* why) {
  rout_state& w = g_rout;
  // Allocated before the open, so an allocation failure creates nothing; the buffer keeps the size
  // set by setbufwr for as long as the file is open.
  w.bufblk.reset(
      static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(w.bufsize))));
  w.buffill = 0;
  if (w.bufblk == nullptr) {
    *why = ENOMEM;
    return -1;
  }
  return sys_open(dirfd, name, why);
}

long bufwrite(int fd, const void* buf, long n) {
  rout_state& w = g_rout;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  long done = 0;
  while (done < n) {
    // Fills the current block up to bufsize: with bufsize 512, buffill 500 and n 100, the first
    // take of 12 completes a block that is written, and the remaining 88 start the next block.
    const long take = std::min(n - done, w.bufsize - w.buffill);
    std::memcpy(w.bufblk.get() + w.buffill, p + done,
                static_cast<std::size_t>(take));
    w.buffill += take;
    done += take;
    if (w.buffill == w.bufsize) {
      if (sys_write(fd, w.bufblk.get(), w.bufsize) != w.bufsize)
        return done - take;
      w.buffill = 0;
    }
  }
  return done;
}

// The last block is padded with zeros to the full size.
int buffinish(int fd) {
  rout_state& w = g_rout;
  int rc = 0;
  // Nothing to pad when the buffer is empty or was never made; 700 bytes in 512-byte blocks leave
  // 188 bytes held, written as one 512-byte block with 324 zeros.
  if (w.bufblk != nullptr && w.buffill > 0) {
    std::memset(w.bufblk.get() + w.buffill, 0,
                static_cast<std::size_t>(w.bufsize - w.buffill));
    if (sys_write(fd, w.bufblk.get(), w.bufsize) != w.bufsize) rc = -1;
  }
  // Freed whether the write succeeded or not, so the next bufopen starts afresh.
  w.bufblk.reset();
  w.buffill = 0;
  return rc;
}

constexpr rst_output buf_output{&bufopen, &bufwrite, &buffinish};

}  // namespace

// The block-buffered primitives are recognised by their open function.
bool buffered() { return g_rout.out.open == &bufopen; }

// data_failed lets only the first failure of a file reach the report; later calls stay silent
// until the flag is cleared.
void fail_file(int kind, int code, const char* why) {
  if (!g_rst.data_failed) {
    g_rst.data_failed = true;
    (void)addreport(kind, code, dest(), g_rst.rstcurtype, why, nullptr);
  }
}

// A zero errno, as for a short write that set none, gets the generic text.
const char* write_error_text(int err) {
  return err != 0 ? std::strerror(err) : "write error";
}

// Takes one of three paths: a stdio pipe to the process, a direct write when there is no null-run
// buffer or the block-buffered output is in use, or otherwise the null-run path.
bool out_put(const std::uint8_t* p, long n) {
  rout_state& w = g_rout;
  if (w.rstprocopen) {
    if (static_cast<long>(
            std::fwrite(p, 1, static_cast<std::size_t>(n), w.rstproc)) != n) {
      // Saved because err_log may change errno before the caller reads it.
      const int e = errno;  // the caller reports it
      err_log(3, "Error writing %ld bytes to output process", n);
      errno = e;
      return false;
    }
    return true;
  }
  if (w.rstmainfhandle < 0) {
    // A zero errno makes write_error_text fall back to its generic text instead of a stale reason.
    errno = 0;  // no file open: its failure was reported already
    return false;
  }
  // Any data cancels a trailing hole; only a seek sets endseek again.
  if (n > 0) w.endseek = false;
  // Block-buffered output always writes its bytes; holes are made only through the system
  // primitives.
  if (w.nullbuf == nullptr || buffered()) {
    if (w.out.write(w.rstmainfhandle, p, n) != n) {
      const int e = errno;  // the caller reports it
      err_log(35, "Warning - error writing %ld bytes of data to open file", n);
      errno = e;
      return false;
    }
    return true;
  }
  const long size = w.seek_block_size;
  long i = 0;
  while (i < n) {
    // Bytes are gathered into blocks of seek_block_size; nullzero stays true only while every byte
    // of the block so far is zero, and the scan stops at the first nonzero byte.
    const long take = std::min(n - i, size - w.nullfill);
    if (w.nullzero) {
      for (long k = 0; k < take; ++k) {
        if (p[i + k] != 0) {
          w.nullzero = false;
          break;
        }
      }
    }
    std::memcpy(w.nullbuf.get() + w.nullfill, p + i,
                static_cast<std::size_t>(take));
    w.nullfill += take;
    i += take;
    if (w.nullfill == size) {
      bool ok;
      // With seek_block_size 4096, a block of 4096 zero bytes becomes an lseek of 4096 from the
      // current position, leaving a hole; a block with one nonzero byte is written in full.
      if (w.nullzero) {
        ok = ::lseek(w.rstmainfhandle, size, SEEK_CUR) >= 0;
        w.endseek = ok;
      } else {
        ok = w.out.write(w.rstmainfhandle, w.nullbuf.get(), size) == size;
        w.endseek = false;
      }
      // Each completed block leaves the next one empty and presumed zero.
      w.nullfill = 0;
      w.nullzero = true;
      if (!ok) {
        const int e = errno;  // the caller reports it
        err_log(35, "Warning - error writing %ld bytes of data to open file",
                size);
        errno = e;
        return false;
      }
    }
  }
  return true;
}

namespace {

// Empties the null-run buffer: zero bytes by seek, others written.
bool nullrun_flush() {
  // A partial block at the end is handled like a full one: all-zero bytes are skipped by seek, and
  // endseek is set so that rstendfile writes the final byte.
  rout_state& w = g_rout;
  if (w.nullfill == 0) return true;
  bool ok;
  if (w.nullzero) {
    ok = ::lseek(w.rstmainfhandle, w.nullfill, SEEK_CUR) >= 0;
    w.endseek = true;
  } else {
    ok = w.out.write(w.rstmainfhandle, w.nullbuf.get(), w.nullfill) ==
         w.nullfill;
    w.endseek = false;
  }
  w.nullfill = 0;
  w.nullzero = true;
  return ok;
}

}  // namespace

// The word goes big-endian through out_put, so it takes part in hole detection; its failure is not
// passed on.
void out_word(std::uint32_t v) {
  std::uint8_t b[4];
  put_be32(b, v);
  (void)out_put(b, 4);
}

// Held bytes are flushed first so that they land before the skipped region; the seek then leaves n
// bytes unwritten.
bool out_skip(long n) {
  rout_state& w = g_rout;
  if (!nullrun_flush() || ::lseek(w.rstmainfhandle, n, SEEK_CUR) < 0)
    return false;
  w.endseek = true;
  return true;
}

void rout_reset(bool full) {
  rout_state& w = g_rout;
  if (full) {
    // Read as a number and clamped to 0..RST_MAX_PAYLOAD, so a setting of -5 gives 0; 0, or a
    // failed allocation, turns hole detection off because nullbuf stays empty.
    long s = pref_number("SEEK_BLOCK_SIZE", getpref("SEEK_BLOCK_SIZE"), 0);
    if (s < 0) s = 0;
    if (s > RST_MAX_PAYLOAD) s = RST_MAX_PAYLOAD;
    w.nullbuf.reset();
    if (s > 0) {
      w.nullbuf.reset(
          static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(s))));
      if (w.nullbuf == nullptr) s = 0;
    }
    w.seek_block_size = s;
    err_log(3, "Minimum seek when files have null blocks `%ld'",
            w.seek_block_size);
  }
  // Each reset returns to the system primitives, so a block size set by setbufwr lasts only until
  // the next reset.
  w.out = sys_output;
  w.nullfill = 0;
  w.nullzero = true;
  w.endseek = false;
}

bool setbufwr(long size) {
  rout_state& w = g_rout;
  if (w.rstfileopen) {
    // Its buffer (if any) has the size it was opened with; another size
    // now would overrun it or cut its blocks.
    KDLOG(10, 4,
          "Output block size %ld for `%s' refused: the file is already open",
          size, dest());
    return false;
  }
  // Records the size only; the block itself is allocated by bufopen when the file is opened.
  w.bufsize = size;
  w.out = buf_output;
  return true;
}

int inifilwr() {
  rout_state& w = g_rout;
  rst_state& r = g_rst;
  // A second start for the same file keeps the open descriptor and sends the new data to binwrite
  // as well.
  if (w.rstfileopen) {
    err_log(3, "Warning - fresh data received for file `%s'", dest());
    err_log(3, "Which is already open !");
    r.writer = &binwrite;
    return RETOUI;
  }
  int dir = -1;
  const char* name = nullptr;
  // Finds, and makes, the parent directory below the destination's base, giving a directory
  // descriptor and the last component for the open.
  int why = rst_at(r.rstdestname.c_str(), r.destbase, r.deststrict, true, &dir,
                   &name);
  if (why != 0) {
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, dest(),
                    r.rstcurtype, rst_why(why), nullptr);
    err_log(35, "Cannot create or access directory for file `%s'", dest());
    r.dest_ok = false;  // reported once; nothing more of it is done
    return RETNON;
  }
  // Goes through the current primitives, so setbufwr must run before this call for the file to be
  // block-buffered.
  const int fd = w.out.open(dir, name, &why);
  if (fd < 0) {
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, dest(),
                    r.rstcurtype, rst_why(why), nullptr);
    err_log(35,
            "Warning - could not open file `%s' - errno = %d, descriptor %d",
            dest(), why, fd);
    // The record is not finalised: what is there is not its file.
    r.dest_ok = false;
    return RETNON;
  }
  w.rstmainfhandle = fd;
  w.rstfileopen = true;
  r.writer = &binwrite;
  return RETOUI;
}

int rstendfile(bool keep) {
  rout_state& w = g_rout;
  // -1 when no file is open, and nothing else is done.
  if (!w.rstfileopen) return -1;
  blk_abandon();
  // The null-run buffer is filled only when the output is not buffered, so only then can it hold
  // bytes.
  if (!buffered() && w.nullbuf != nullptr && !nullrun_flush())
    err_log(1, "Warning - error writing final `%ld' bytes to file `%s'",
            w.nullfill, dest());
  // A file ending in a hole would stop short of its length; after 8192 bytes that end in a seek,
  // the code seeks back to 8191 and writes one zero, so the file is 8192 bytes long.
  if (w.endseek) {
    static constexpr std::uint8_t zero = 0;
    if (::lseek(w.rstmainfhandle, -1, SEEK_CUR) < 0)
      err_log(2, "Error repositionning to write last null character");
    else if (w.out.write(w.rstmainfhandle, &zero, 1) != 1)
      err_log(2, "Error writing last null character");
  }
  const int fd = w.rstmainfhandle;
  // For block-buffered output this writes the last padded block; a failure is reported once per
  // file.
  if (w.out.finish(fd) != 0) {
    const int e = errno;
    fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
  }
  // Cleared before any close, so that a later call sees no file open.
  w.rstmainfhandle = -1;
  w.rstfileopen = false;
  w.endseek = false;
  // With keep, the caller owns the descriptor from here on.
  if (keep) return fd;
  rstclosekept(fd);
  return -1;
}

void rstclosekept(int fd) {
  if (fd < 0) return;
  // A close error is reported like a failed write, once per file.
  if (::close(fd) != 0) {
    const int e = errno;
    fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
  }
}

void rstclosefile() { (void)rstendfile(false); }

void rstcloseproc() {
  rout_state& w = g_rout;
  if (!w.rstprocopen) return;
  // fclose flushes the pipe, then waitpid reaps the process before its state is cleared.
  std::fclose(w.rstproc);
  int status = 0;
  if (w.rstpid > 0) ::waitpid(w.rstpid, &status, 0);
  w.rstproc = nullptr;
  w.rstpid = -1;
  w.rstprocopen = false;
}

}  // namespace qvs

#include "restore/writers.h"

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
#include "codec/cipher.h"
#include "codec/lz.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/xmalloc.h"
#include "restore/confine.h"
#include "restore/driver.h"
#include "restore/finalize.h"
#include "restore/props.h"

namespace qvs {

constexpr int log_module = 2501;

constinit rwr_state g_rwr;

namespace {

constexpr long DEF_WRKSIZE = 65534;
constexpr std::uint32_t RAW_MAGIC = 0x01020304u;

const char* dest() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

// A number preference: its value, or `def` when absent or not a number.
long num_pref(const char* v, long def) {
  if (v == nullptr) return def;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end == v ? def : n;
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
  for (int tries = 0; tries < 4; ++tries) {
    int fd = ::openat(dirfd, name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
    g_rst.dest_existed = true;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      break;
    }
    const bool devnode = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    if (S_ISREG(st.st_mode) || (device && devnode)) {
      fd = ::openat(dirfd, name, flags | (devnode ? 0 : O_TRUNC));
      struct stat ost;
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
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) break;
  }
  *why = errno != 0 ? errno : EAGAIN;
  return -1;
}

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

int sys_finish(int) { return 0; }

constexpr rst_output sys_output{&sys_open, &sys_write, &sys_finish};

// Block-buffered output: every write is exactly bufsize bytes.
int bufopen(int dirfd, const char* name, int* why) {
  rwr_state& w = g_rwr;
  if (w.bufblk != nullptr) (void)xmfree(w.bufblk);
  w.bufblk =
      static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(w.bufsize)));
  w.buffill = 0;
  if (w.bufblk == nullptr) {
    *why = ENOMEM;
    return -1;
  }
  return sys_open(dirfd, name, why);
}

long bufwrite(int fd, const void* buf, long n) {
  rwr_state& w = g_rwr;
  const auto* p = static_cast<const std::uint8_t*>(buf);
  long done = 0;
  while (done < n) {
    const long take = std::min(n - done, w.bufsize - w.buffill);
    std::memcpy(w.bufblk + w.buffill, p + done, static_cast<std::size_t>(take));
    w.buffill += take;
    done += take;
    if (w.buffill == w.bufsize) {
      if (sys_write(fd, w.bufblk, w.bufsize) != w.bufsize) return done - take;
      w.buffill = 0;
    }
  }
  return done;
}

// The last block is padded with zeros to the full size.
int buffinish(int fd) {
  rwr_state& w = g_rwr;
  int rc = 0;
  if (w.bufblk != nullptr && w.buffill > 0) {
    std::memset(w.bufblk + w.buffill, 0,
                static_cast<std::size_t>(w.bufsize - w.buffill));
    if (sys_write(fd, w.bufblk, w.bufsize) != w.bufsize) rc = -1;
  }
  if (w.bufblk != nullptr) (void)xmfree(w.bufblk);
  w.bufblk = nullptr;
  w.buffill = 0;
  return rc;
}

constexpr rst_output buf_output{&bufopen, &bufwrite, &buffinish};

bool buffered() { return g_rwr.out.open == &bufopen; }

void fail_file(int kind, int code, const char* why) {
  if (!g_rst.data_failed) {
    g_rst.data_failed = true;
    (void)addreport(kind, code, dest(), g_rst.rstcurtype, why, nullptr);
  }
}

// Writes through the output, holding runs of zero bytes back so that a
// full run of SEEK_BLOCK_SIZE zero bytes becomes a hole.
bool out_put(const std::uint8_t* p, long n) {
  rwr_state& w = g_rwr;
  if (w.rstprocopen) {
    if (static_cast<long>(
            std::fwrite(p, 1, static_cast<std::size_t>(n), w.rstproc)) != n) {
      err_log(3, "Error writing %ld bytes to output process", n);
      return false;
    }
    return true;
  }
  if (w.rstmainfhandle < 0) return false;
  if (n > 0) w.pcompress.endseek = false;
  if (w.nullbuf == nullptr || buffered()) {
    if (w.out.write(w.rstmainfhandle, p, n) != n) {
      err_log(35, "Warning - error writing %ld bytes of data to open file", n);
      return false;
    }
    return true;
  }
  const long size = w.seek_block_size;
  long i = 0;
  while (i < n) {
    const long take = std::min(n - i, size - w.nullfill);
    if (w.nullzero) {
      for (long k = 0; k < take; ++k) {
        if (p[i + k] != 0) {
          w.nullzero = false;
          break;
        }
      }
    }
    std::memcpy(w.nullbuf + w.nullfill, p + i, static_cast<std::size_t>(take));
    w.nullfill += take;
    i += take;
    if (w.nullfill == size) {
      bool ok;
      if (w.nullzero) {
        ok = ::lseek(w.rstmainfhandle, size, SEEK_CUR) >= 0;
        w.pcompress.endseek = ok;
      } else {
        ok = w.out.write(w.rstmainfhandle, w.nullbuf, size) == size;
        w.pcompress.endseek = false;
      }
      w.nullfill = 0;
      w.nullzero = true;
      if (!ok) {
        err_log(35, "Warning - error writing %ld bytes of data to open file",
                size);
        return false;
      }
    }
  }
  return true;
}

// Empties the null-run buffer: zero bytes by seek, others written.
bool nullrun_flush() {
  rwr_state& w = g_rwr;
  if (w.nullfill == 0) return true;
  bool ok;
  if (w.nullzero) {
    ok = ::lseek(w.rstmainfhandle, w.nullfill, SEEK_CUR) >= 0;
    w.pcompress.endseek = true;
  } else {
    ok = w.out.write(w.rstmainfhandle, w.nullbuf, w.nullfill) == w.nullfill;
    w.pcompress.endseek = false;
  }
  w.nullfill = 0;
  w.nullzero = true;
  return ok;
}

long procwrite(const std::uint8_t* bytes, long count) {
  if (!out_put(bytes, count)) fail_file(RPT_ERROR, RPT_CREATE, "write error");
  return count;
}

bool grow(std::uint8_t** buf, long* size, long need) {
  if (*size >= need) return true;
  auto* n = static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(need)));
  if (n == nullptr) return false;
  if (*buf != nullptr) (void)xmfree(*buf);
  *buf = n;
  *size = need;
  return true;
}

void decide_once() {
  rwr_state& w = g_rwr;
  if (w.decided) return;
  w.decided = true;
  w.decrypt_ok = num_pref(getpref("NO_DECRYPTION"), 0) == 0;
  if (!w.decrypt_ok) KDLOG(30, 1, "Not decrypting output");
  w.decompress_ok = num_pref(getpref("NO_DECOMPRESSION"), 0) == 0;
  if (!w.decompress_ok) KDLOG(30, 2, "Not decopressing output");
  const char* s = kdqpref("SEEK_ON_EMPTY");
  w.seek_on_empty = !(s != nullptr && std::strcmp(s, "0") == 0);
}

void put_word(std::uint32_t v) {
  std::uint8_t b[4];
  put_be32(b, v);
  (void)out_put(b, 4);
}

int firstblock() {
  rst_state& r = g_rst;
  int rc;
  if (r.rstcurtype == RST_OBJ)
    rc = iniobjwr();
  else if (r.rstcurtype == RST_DEV)
    rc = inidevwr();
  else
    rc = inibinwr();
  if (rc != RETOUI) {
    g_rwr.blkstate = 1;
    return RETNON;
  }
  if (!g_rwr.rstfileopen && !g_rwr.rstprocopen) {
    g_rwr.blkstate = 1;
    return RETBREAK;
  }
  g_rwr.blkstate = 2;
  return RETOUI;
}

// The block's payload is complete: closes it and takes its true size from
// the five digits.  false when they are damaged (reported).
bool block_done(unc_record& rec) {
  rwr_state& w = g_rwr;
  w.blkopen = false;
  w.digits[5] = '\0';
  char* end = nullptr;
  const long ts = std::strtol(w.digits, &end, 10);
  if (end != w.digits + 5 || ts < 0) {
    KDLOG(10, 3, "Bad block header `%s' in file `%s'", w.digits, dest());
    rec.error = true;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
    return false;
  }
  rec.truesize = ts;
  return true;
}

// Collects the current block: five digits of true size, then the payload.
long blkwrite(const std::uint8_t* bytes, long count) {
  rwr_state& w = g_rwr;
  long i = 0;
  while (i < count && w.ndigits < 5) w.digits[w.ndigits++] = bytes[i++];
  if (w.ndigits < 5) return count;
  unc_record& rec = w.pcompress;
  if (w.payfill == 0 && count - i >= rec.paysize && rec.paysize > 0 &&
      (rec.effmask & 0x1c) == 0 && w.blkopen) {
    // The whole payload is at hand and, not encrypted, is only read: it is
    // used where it lies instead of being gathered first.
    w.payfill = rec.paysize;
    if (!block_done(rec)) return count;
    // Read only: decryption, the one writer of a payload, is off.
    (void)douncompress(&rec, const_cast<std::uint8_t*>(bytes + i));
    return count;
  }
  const long take = std::min(count - i, rec.paysize - w.payfill);
  if (take > 0) {
    std::memcpy(w.paybuf + w.payfill, bytes + i,
                static_cast<std::size_t>(take));
    w.payfill += take;
  }
  if (w.payfill == rec.paysize && w.blkopen && block_done(rec))
    (void)douncompress(&rec, w.paybuf);
  return count;
}

}  // namespace

long discardwrite(const std::uint8_t*, long count) { return count; }

void inirstfile(bool full) {
  rwr_state& w = g_rwr;
  if (full) {
    long s = num_pref(getpref("SEEK_BLOCK_SIZE"), 0);
    if (s < 0) s = 0;
    if (s > RST_MAX_PAYLOAD) s = RST_MAX_PAYLOAD;
    w.seek_block_size = s;
    if (w.nullbuf != nullptr) (void)xmfree(w.nullbuf);
    w.nullbuf = nullptr;
    if (s > 0) {
      w.nullbuf =
          static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(s)));
      if (w.nullbuf == nullptr) w.seek_block_size = 0;
    }
    err_log(3, "Minimum seek when files have null blocks `%ld'",
            w.seek_block_size);
  }
  w.out = sys_output;
  w.nullfill = 0;
  w.nullzero = true;
  w.blkstate = 0;
  w.blkopen = false;
  w.ndigits = 0;
  w.payfill = 0;
  w.pcompress = unc_record{};
}

void inirstprocs(bool) {
  // The command text belongs to the property state; the process itself is
  // closed at the end of each file.
  g_rwr.rstproc = nullptr;
  g_rwr.rstpid = -1;
  g_rwr.rstprocopen = false;
}

bool setbufwr(long size) {
  rwr_state& w = g_rwr;
  if (w.rstfileopen) {
    // Its buffer (if any) has the size it was opened with; another size
    // now would overrun it or cut its blocks.
    KDLOG(10, 4,
          "Output block size %ld for `%s' refused: the file is already open",
          size, dest());
    return false;
  }
  w.bufsize = size;
  w.out = buf_output;
  return true;
}

int inifilwr() {
  rwr_state& w = g_rwr;
  rst_state& r = g_rst;
  if (w.rstfileopen) {
    err_log(3, "Warning - fresh data received for file `%s'", dest());
    err_log(3, "Which is already open !");
    r.writer = &procwrite;
    return RETOUI;
  }
  int dir = -1;
  const char* name = nullptr;
  int why = rst_at(r.rstdestname.c_str(), r.destbase, r.deststrict, true, &dir,
                   &name);
  if (why != 0) {
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, dest(),
                    r.rstcurtype, rst_why(why), nullptr);
    err_log(35, "Cannot create or access directory for file `%s'", dest());
    r.dest_ok = false;  // reported once; nothing more of it is done
    return RETNON;
  }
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
  r.writer = &procwrite;
  return RETOUI;
}

int inibinwr() {
  rst_state& r = g_rst;
  r.writer = nullptr;
  if ((r.rststatus & (ST_CMPNT | ST_LOCAT)) != (ST_CMPNT | ST_LOCAT) ||
      !r.dest_ok) {
    KDLOG(20, 10,
          "Warning - binary data received during restore but file "
          "specification incomplete - discarded");
    return RETOUI;
  }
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

long binwrite(const std::uint8_t* bytes, long count) {
  return procwrite(bytes, count);
}

int iniobjwr() {
  rst_state& r = g_rst;
  rwr_state& w = g_rwr;
  if (r.rstconversion) {
    KDLOG(30, 20, "Restoring object to file %s", dest());
    return inifilwr();
  }
  const char* cmd = g_rprops.objrst;
  if (cmd == nullptr) {
    err_log(3,
            "Cannot restore binary data : no restore process specified for "
            "backup object %s",
            dest());
    return RETNON;
  }
  KDLOG(30, 21, "Forking procedure `%s'...", cmd);
  int p[2];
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
  r.writer = &procwrite;
  return RETOUI;
}

int inidevwr() {
  rst_state& r = g_rst;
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

int iniblkwr() {
  rst_state& r = g_rst;
  rwr_state& w = g_rwr;
  const char* name = r.rstpropname;
  if (std::strlen(name) != 4 ||
      !std::isxdigit(static_cast<unsigned char>(name[2])) ||
      !std::isxdigit(static_cast<unsigned char>(name[3])))
    return RETNON;
  r.writer = nullptr;
  if (w.blkopen) {
    err_log(2,
            "Warning : beginning of block found, but rest of previous block "
            "still not treated");
    w.blkopen = false;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
  }
  if (w.blkstate == 1) return RETBREAK;
  unc_record& rec = w.pcompress;
  const int mask = static_cast<int>(std::strtol(name + 2, nullptr, 16));
  const long paysize = r.rstbinleft - 5;
  if (paysize < 0 || paysize > RST_MAX_PAYLOAD ||
      (mask == 0x9f && paysize != 0)) {
    KDLOG(10, 30, "Data block `%s' of %ld bytes refused in file `%s'", name,
          r.rstbinleft, dest());
    w.blkstate = 1;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
    return RETBREAK;
  }
  decide_once();
  int eff = mask == 0x9f ? mask : (rec.rawout ? 0 : mask);
  if (mask != 0x9f && (mask & 0x1c) != 0 && !rec.rawout) {
    if (w.decrypt_ok) {
      const char* key = nullptr;
      if (!g_rprops.crysm_received) {
        err_log(2,
                "ERROR ! file `%s' was encrypted, but check sum for encryption "
                "key not received",
                dest());
        (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT, dest(),
                        r.rstcurtype,
                        "Check sum for encryption key not received", nullptr);
        w.blkstate = 1;
        return RETBREAK;
      }
      key = get_crypt_key(dest(), g_rprops.crysm);
      if (key == nullptr || !rec.key.assign(key)) {
        err_log(2,
                "ERROR ! file `%s' was encrypted, but cannot locate encryption "
                "key with which to decrypt it",
                dest());
        (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT, dest(),
                        r.rstcurtype, "Encryption key not found", nullptr);
        w.blkstate = 1;
        return RETBREAK;
      }
    } else {
      err_log(3,
              "Warning ! file `%s' was encrypted, but decryption suspended on "
              "output",
              dest());
      if ((mask & 3) != 0)
        err_log(3, "NB decompression for this file will not be performed");
      rec.rawout = true;
      rec.rawmagic = true;
      eff = 0;
    }
  }
  if (eff != 0x9f && (eff & 3) != 0 && !w.decompress_ok) {
    err_log(3,
            "Warning ! file `%s' was compressed, but compression suspended on "
            "output",
            dest());
    eff &= ~3;
  }
  if (!grow(&w.paybuf, &w.paybufsize, std::max(paysize, 1L) + 16)) {
    err_log(3,
            "Memory error allocating %ld bytes to initialize decompression of "
            "file `%s'",
            paysize, dest());
    w.blkstate = 1;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
    return RETNON;
  }
  if (w.blkstate == 0) {
    const int rc = firstblock();
    if (rc != RETOUI) return rc;
  }
  rec.mask = mask;
  rec.effmask = eff;
  rec.paysize = paysize;
  w.ndigits = 0;
  w.payfill = 0;
  w.blkopen = true;
  r.writer = &blkwrite;
  return RETOUI;
}

int restore_empty(unc_record* rec) {
  rwr_state& w = g_rwr;
  const long s = rec->truesize;
  if (rec->rawout) {
    put_word(0xffffffffu);
    put_word(static_cast<std::uint32_t>(s));
  }
  if (s == 0) return RETOUI;
  if (w.seek_on_empty && !w.rstprocopen && !buffered() &&
      w.rstmainfhandle >= 0) {
    if (!nullrun_flush() || ::lseek(w.rstmainfhandle, s, SEEK_CUR) < 0) {
      const int e = errno;
      err_log(3,
              "Error seeking to file (%ld bytes) during output from null block",
              s);
      rec->error = true;
      fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
      return RETNON;
    }
    rec->endseek = true;
    KDLOG(60, 40, "Successfully seeked %ld null bytes in empty file", s);
    return RETOUI;
  }
  static constexpr std::uint8_t zeros[512] = {};
  long left = s;
  while (left > 0) {
    const long n = std::min(left, 512L);
    if (!out_put(zeros, n)) {
      err_log(3,
              "Error %d writing to file or process during output from null "
              "block",
              errno);
      rec->error = true;
      fail_file(RPT_ERROR, RPT_CREATE, "write error");
      return RETNON;
    }
    left -= n;
  }
  return RETOUI;
}

int douncompress(unc_record* rec, std::uint8_t* payload) {
  rwr_state& w = g_rwr;
  if (rec == nullptr) {
    unc_freeall();
    return RETOUI;
  }
  if (rec->error) return RETNON;
  if (rec->paysize == 0) return restore_empty(rec);
  long len = rec->paysize;
  const int eff = rec->effmask;
  if (rec->first) {
    rec->first = false;
    if ((eff & 3) != 0) {
      const char* v = kdqpref("COMPRESS_WRKSIZE");
      long ws = num_pref(v, DEF_WRKSIZE);
      if (v == nullptr)
        KDLOG(50, 41,
              "Using default value `%ld' for compression internal buffer size",
              ws);
      else
        KDLOG(50, 42,
              "Using preference determined value `%s' for compression internal "
              "buffer working size",
              v);
      if (ws < 1) ws = DEF_WRKSIZE;
      if (!grow(&w.wrkmem, &w.wrksize, ws)) {
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
        return RETNON;
      }
    }
    if ((eff & 0x1c) != 0) {
      int rc = RETNON;
      if ((eff & 0x1c) == 4)
        rc = rfish_inidecrypt(rec->key.c_str(), g_rst.rstendian, dest());
      else if ((eff & 0x1c) == 8)
        rc = rdes_inidecrypt(rec->key.c_str(), g_rst.rstendian, dest());
      else
        KDLOG(10, 43,
              "WARNING ! File decrypted with encryption module `%d' not "
              "supported on this system",
              eff & 0x1c);
      if (rc != RETOUI) {
        KDLOG(10, 44, "Error initializing decryption for file `%s'", dest());
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT,
                  "Error initializing decryption");
        return RETNON;
      }
    }
  }
  if (rec->rawout) {
    put_word(0);
    if (rec->rawmagic) {
      rec->rawmagic = false;
      const std::uint32_t magic =
          g_rst.rstendian == 1 ? 0x04030201u : RAW_MAGIC;
      put_word(magic);
      put_word(static_cast<std::uint32_t>(rec->mask));
    }
    put_word(static_cast<std::uint32_t>(len));
  }
  if ((eff & 0x1c) != 0) {
    const long m = (eff & 0x1c) == 4 ? rfish_decrypt(payload, len)
                                     : rdes_decrypt(payload, len);
    if (m < 0) {
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT,
                "damaged encrypted block");
      return RETNON;
    }
    len = m;
  }
  const std::uint8_t* data = payload;
  if ((eff & 3) != 0) {
    compress_fn fn = (eff & 3) == 1 ? &lz1_compress : &lz3_3_compress;
    compress_out out;
    (void)fn(COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out);
    if (out.identity != nullptr &&
        static_cast<long>(out.identity->memory) > w.wrksize) {
      KDLOG(50, 45, "Using new value %u for algorithm internal buffers",
            out.identity->memory);
      if (!grow(&w.wrkmem, &w.wrksize, out.identity->memory)) {
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
        return RETNON;
      }
    }
    const long need = std::max(2 * len, rec->truesize + 1024);
    if (!grow(&w.expbuf, &w.expbufsize, need)) {
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
      return RETNON;
    }
    out = compress_out{};
    if (fn(COMPRESS_ACTION_DECOMPRESS, w.wrkmem, payload,
           static_cast<std::uint32_t>(len), w.expbuf,
           static_cast<std::uint32_t>(need), &out) == COMPRESS_ERROR) {
      KDLOG(10, 46, "Corrupt compressed block in file `%s'", dest());
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                "damaged compressed block");
      return RETNON;
    }
    data = w.expbuf;
    len = static_cast<long>(out.dst_len);
  }
  if (!rec->rawout && len != rec->truesize) {
    err_log(
        4, "Warning ! %ld bytes expand to %ld bytes instead of %ld as expected",
        rec->paysize, len, rec->truesize);
    fail_file(RPT_ERROR, RPT_CREATE, "data block of a wrong size");
  }
  if (!out_put(data, len)) {
    err_log(3, "Error writing to file `%s' at offset %ld - ", dest(),
            rec->written);
    rec->error = true;
    fail_file(RPT_ERROR, RPT_CREATE, "write error");
    return RETNON;
  }
  rec->written += len;
  return RETOUI;
}

int rstendfile(bool keep) {
  rwr_state& w = g_rwr;
  if (!w.rstfileopen) return -1;
  if (w.blkopen) {
    w.blkopen = false;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
  }
  if (!buffered() && w.nullbuf != nullptr && !nullrun_flush())
    err_log(1, "Warning - error writing final `%ld' bytes to file `%s'",
            w.nullfill, dest());
  if (w.pcompress.endseek) {
    static constexpr std::uint8_t zero = 0;
    if (::lseek(w.rstmainfhandle, -1, SEEK_CUR) < 0)
      err_log(2, "Error repositionning to write last null character");
    else if (w.out.write(w.rstmainfhandle, &zero, 1) != 1)
      err_log(2, "Error writing last null character");
  }
  const int fd = w.rstmainfhandle;
  if (w.out.finish(fd) != 0) {
    const int e = errno;
    fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
  }
  w.rstmainfhandle = -1;
  w.rstfileopen = false;
  w.pcompress.endseek = false;
  if (keep) return fd;
  rstclosekept(fd);
  return -1;
}

void rstclosekept(int fd) {
  if (fd < 0) return;
  if (::close(fd) != 0) {
    const int e = errno;
    fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
  }
}

void rstclosefile() { (void)rstendfile(false); }

void rstcloseproc() {
  rwr_state& w = g_rwr;
  if (!w.rstprocopen) return;
  std::fclose(w.rstproc);
  int status = 0;
  if (w.rstpid > 0) ::waitpid(w.rstpid, &status, 0);
  w.rstproc = nullptr;
  w.rstpid = -1;
  w.rstprocopen = false;
}

void unc_freeall() {
  rwr_state& w = g_rwr;
  for (std::uint8_t** b : {&w.paybuf, &w.expbuf, &w.wrkmem})
    if (*b != nullptr) (void)xmfree(*b);
  w.paybuf = w.expbuf = w.wrkmem = nullptr;
  w.paybufsize = w.expbufsize = w.wrksize = 0;
}

}  // namespace qvs

#include "restore/driver.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backup/fileprops.h"
#include "backup/report.h"
#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/plist.h"
#include "comm/transfer.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "restore/acl.h"
#include "restore/confine.h"
#include "restore/finalize.h"
#include "restore/props.h"
#include "restore/redirect.h"
#include "restore/writers.h"

namespace qvs {

// The stream's type names give the values the restore tests against.
static_assert(code_of(ftype_names, "S_IFOBJ") == RST_OBJ &&
              code_of(ftype_names, "S_IFDEV") == RST_DEV &&
              code_of(ftype_names, "S_IFDIR") == RST_DIR &&
              code_of(ftype_names, "S_IFCHR") == RST_CHR &&
              code_of(ftype_names, "S_IFREG") == RST_REG &&
              code_of(ftype_names, "S_IFBLK") == RST_BLK &&
              code_of(ftype_names, "S_IFIFO") == RST_FIFO &&
              code_of(ftype_names, "S_IFNAM") == RST_NAM &&
              code_of(ftype_names, "S_IFLNK") == RST_LNK);

constexpr int log_module = 2501;

constinit rst_state g_rst;

namespace {

const char* destname() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

void free_crits() {
  if (g_rst.rstcrits != nullptr) {
    (void)freeelem(g_rst.rstcrits);
    g_rst.rstcrits = nullptr;
  }
}

bool read_crits(pconn* conn, const char** errtext) {
  free_crits();
  g_rst.rstcrits = static_cast<xelem*>(xmalloc(sizeof(xelem)));
  if (g_rst.rstcrits == nullptr) {
    *errtext = rerrmsg(rerr_memory);
    return false;
  }
  *g_rst.rstcrits = xelem{};
  int code = 0, param = 0, err = 0;
  if (rreadelem(conn, &code, &param, g_rst.rstcrits, &err) != RETOUI) {
    *errtext = rerrmsg(err);
    free_crits();
    return false;
  }
  return true;
}

// Hands raw bytes to the writer; the checksum sees them first.
void feed_raw(std::uint8_t* p, long n) {
  if (g_rst.summing) chksum_add(g_rst.acc, p, static_cast<std::size_t>(n));
  if (g_rst.writer != nullptr)
    (void)g_rst.writer(p, n);
  else
    (void)discardwrite(p, n);
}

void add_sum(const char* p, std::size_t n) {
  if (g_rst.summing) chksum_add(g_rst.acc, p, n);
}

void check_sum(const char* value) {
  char* end = nullptr;
  const unsigned long got = std::strtoul(value, &end, 10);
  const std::uint32_t ours = chksum_value(g_rst.acc, g_rst.chksumtype);
  if (end == value || static_cast<std::uint32_t>(got) != ours) {
    KDLOG(10, 20, "check sum error for file `%s'", destname());
    // A damaged record is restored as the design asks, but the master must
    // hear of it.
    if (g_rst.mustreat)
      (void)addreport(RPT_ERROR, RPT_CKSUM,
                      g_rst.dest_ok ? g_rst.rstdestname.c_str() : "",
                      g_rst.rstcurtype, "check sum error", nullptr);
  } else {
    KDLOG(50, 21, "check sum for file `%s' is %lu (correct)", destname(), got);
  }
}

// A complete name has been read (its bytes not yet summed).
void on_name(const char* name, std::size_t len) {
  const std::string_view n(name, len);
  if (n == "s_abxvz_ftype") {
    chksum_start(g_rst.acc,
                 g_rst.ckstype_received ? g_rst.chksumtype : CHKSUM_ALL);
    g_rst.summing = true;
  } else if (n == "n_cksum") {
    g_rst.summing = false;
  }
  add_sum(name, len + 1);
  g_rst.curname_long = !g_rst.curname.assign(n);
  if (g_rst.curname_long) {
    KDLOG(10, 22, "Property name of %zu characters ignored", len);
  }
  if (!g_rst.curname_long && n.starts_with("u_")) {
    g_rst.rstpropname = g_rst.curname.c_str();
    g_rst.rstpropval = "";
    setuniprop();
    g_rst.expect = g_rst.chunkmode ? rst_expect::chunkcount : rst_expect::name;
    return;
  }
  g_rst.expect = n.starts_with("b_") ? rst_expect::count : rst_expect::value;
}

// A complete value of the current name (its bytes not yet summed).
void on_value(const char* value, std::size_t len) {
  add_sum(value, len + 1);
  const char* name = g_rst.curname.c_str();
  g_rst.rstpropname = name;
  g_rst.rstpropval = value;
  g_rst.expect = rst_expect::name;
  if (g_rst.curname_long) return;
  const std::string_view n(name);
  if (n == "s_abxvz_ftype") {
    setstartfile(value);
  } else if (n == "n_ckstype") {
    long long t = 0;
    if (rstnum(value, INT_MIN, INT_MAX, &t)) {
      g_rst.chksumtype =
          t == 0 ? CHKSUM_FLETCHER : (t == 1 ? CHKSUM_CRC : CHKSUM_BYTESUM);
      g_rst.ckstype_received = true;
    }
  } else if (n == "n_endian") {
    KDLOG(50, 23, "Received byte order property %s", value);
    long long e = 0;
    if (rstnum(value, INT_MIN, INT_MAX, &e))
      g_rst.rstendian = static_cast<int>(e);
  } else if (n == "n_cksum") {
    check_sum(value);
    if (g_rst.mustreat) eofile();
  } else if (setnameprop() != RETOUI && setrstprop() != RETOUI &&
             setfileprop() != RETOUI && setprocprop() != RETOUI) {
    KDLOG(60, 24, "Property `%s' : value `%s', but not treated on this system",
          name, value);
  }
}

// The largest count that property `name` can carry: a data block holds at
// most RST_MAX_PAYLOAD bytes after its five digits of size.  (A list of
// too many entries is refused by its own writer, its bytes consumed.)
long long max_count(std::string_view name) {
  if (name.size() == 4 && std::isxdigit(static_cast<unsigned char>(name[2])) &&
      std::isxdigit(static_cast<unsigned char>(name[3])))
    return RST_MAX_PAYLOAD + 5;
  return RST_MAX_COUNT;
}

// The stream lost its step inside the current record: the record is
// reported and left unfinished, and bytes are skipped up to the next
// record, so that the files after it are restored (taken as this record's
// bytes, they would all be lost unreported).
void lose_record(const char* why) {
  rst_state& r = g_rst;
  if (r.mustreat) {
    if (!r.data_failed)
      (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                      r.dest_ok ? r.rstdestname.c_str() : "", r.rstcurtype, why,
                      nullptr);
    r.data_failed = true;
    if (g_rout.rstfileopen) rstclosefile();
    if (g_rout.rstprocopen) rstcloseproc();
    r.mustreat = false;
  }
  r.writer = nullptr;
  r.rstbinleft = 0;
  r.chunkmode = false;
  r.summing = false;
  r.expect = rst_expect::resync;
  r.resync_match = 1;  // the NUL that ended the count
}

// The byte count of a binary property.
void on_count(const char* text, std::size_t len) {
  add_sum(text, len + 1);
  g_rst.rstpropname = g_rst.curname.c_str();
  g_rst.rstpropval = text;
  g_rst.writer = nullptr;
  long long n = 0;
  if (!rstnum(text, 0, max_count(g_rst.curname.view()), &n)) {
    // Nothing tells how many bytes follow, or more than the property can
    // hold: the data of the file is lost, the next records are not.
    KDLOG(10, 25, "Bad byte count `%.40s' for property `%s' of file `%s'", text,
          g_rst.curname.c_str(), destname());
    lose_record("bad binary property count");
    return;
  }
  g_rst.rstbinleft = static_cast<long>(n);
  if (!g_rst.curname_long) setbinprop();
  g_rst.expect = n > 0 ? rst_expect::raw : rst_expect::name;
}

void dispatch(const char* item, std::size_t len) {
  switch (g_rst.expect) {
    case rst_expect::name:
      on_name(item, len);
      break;
    case rst_expect::value:
      on_value(item, len);
      break;
    case rst_expect::count:
      on_count(item, len);
      break;
    default:
      break;
  }
}

}  // namespace

int setnewcrits() {
  int mode = RST_DEFMODE;
  if (g_rst.rstcrits != nullptr) {
    char** v = xgetprop(g_rst.rstcrits, "s_rstcr");
    long long n = 0;
    if (v != nullptr && rstnum(*v, INT_MIN, INT_MAX, &n))
      mode = static_cast<int>(n);
  }
  g_rst.rstmode = mode;
  // Confinement, once asked, holds to the end of the restore.
  if (g_rst.rstcrits != nullptr) {
    char** v = xgetprop(g_rst.rstcrits, "n_rstconfine");
    long long n = 0;
    if (v != nullptr && rstnum(*v, LLONG_MIN, LLONG_MAX, &n) && n != 0) {
      if (!g_rst.confine)
        KDLOG(30, 15, "Names that no redirection covers are refused");
      g_rst.confine = true;
    }
  }
  g_report.srvreportmode = (mode & 224) != 0 ? (mode & 224) : 64;
  setreportmode();
  KDLOG(50, 1, "Restoration mode is %d", mode);
  inirstpropcrits(mode);
  g_rst.rstdestname.clear();
  g_rst.dest_ok = false;
  g_rst.rstconversion = false;
  return RETOUI;
}

void setrstmask() {
  g_rst.saved_umask = ::umask(0);
  ::umask(g_rst.saved_umask | 022);
  g_rst.umask_saved = true;
}

int inirstore(pconn* conn) {
  g_rst.conn = conn;
  inirstprops(true);
  inirstfile(true);
  inirstprocs(true);
  setrstmask();
  g_rst.rstcurtype = 0;
  g_rst.rststatus = 0;
  g_rst.rsttimeok = true;
  g_rst.rstownerok = true;
  g_rst.mustreat = false;
  g_rst.rstbinleft = 0;
  g_rst.carrylen = 0;
  g_rst.carrylong = false;
  g_rst.chunkmode = false;
  g_rst.expect = rst_expect::name;
  g_rst.writer = nullptr;
  g_rst.summing = false;
  g_rst.ckstype_received = false;
  g_rst.chksumtype = g_chksum.chksumtype;
  g_rst.rstendian = 0;
  g_rst.volume.clear();
  g_rst.location.clear();
  g_rst.component.clear();
  g_rst.srchost.clear();
  g_rst.drop_data = false;
  g_rst.confine = false;
  rst_confine_reset();
  acl_cache_reset();
  const char* errtext = "";
  if (!read_crits(conn, &errtext)) {
    KDLOG(10, 2, "Cannot read restore specifications from host `%s' (%s)",
          peer_host(conn), errtext);
    return RETNON;
  }
  KDLOG(50, 3, "First restore element read");
  return setnewcrits();
}

int rsnewcrits(pconn* conn) {
  if (g_rst.mustreat) eofile();
  const char* errtext = "";
  if (!read_crits(conn, &errtext)) {
    KDLOG(10, 4, "cannot read restore specifications from host `%s' (%s)",
          peer_host(conn), errtext);
    KDLOG(10, 5, "Bad end");
    return RETNON;
  }
  KDLOG(50, 6, "Subsequent restore element read");
  return setnewcrits();
}

void setstartfile(const char* type) {
  if (g_rst.mustreat) {
    // The previous record never reached its checksum: it is not finalised,
    // and what was written of it is reported.
    KDLOG(10, 30, "File `%s' not complete in the restore stream", destname());
    if (g_rout.rstfileopen) rstclosefile();
    if (g_rout.rstprocopen) rstcloseproc();
    (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                    g_rst.dest_ok ? g_rst.rstdestname.c_str() : "",
                    g_rst.rstcurtype, "file record not complete", nullptr);
    g_rst.mustreat = false;
  }
  g_rst.rstcurtype = atoftyp(type);
  g_rst.rststatus &= ST_LOCAT;
  g_rst.component.clear();
  inirstprops(false);
  inirstfile(false);
  inirstprocs(false);
  g_rst.rstconversion = false;
  g_rst.rsttimeok = true;
  g_rst.rstownerok = true;
  g_rst.data_failed = false;
  g_rst.dest_existed = true;
  g_rst.dest_ok = false;
  g_rst.rstdestname.clear();
  g_rst.mustreat = true;
}

void eofile() {
  // An object that no rule redirects went to its restore command: there is
  // no file of it to finalise.
  const bool finalise =
      g_rst.rstownerok && g_rst.rsttimeok &&
      (g_rst.rststatus & (ST_CMPNT | ST_LOCAT)) == (ST_CMPNT | ST_LOCAT) &&
      g_rst.dest_ok && g_rst.rstdestname.view().starts_with('/');
  if (g_rst.rstcurtype == RST_DIR)
    KDLOG(30, 7, "End of directory `%s'", destname());
  else
    KDLOG(30, 8, "End of file `%s'", destname());
  // A regular file is finalised through its descriptor, unless it becomes
  // a hard link to another file.
  const int fd = g_rout.rstfileopen
                     ? rstendfile(finalise && (g_rst.rststatus & ST_FLINK) == 0)
                     : -1;
  if (g_rout.rstprocopen) rstcloseproc();
  if (finalise) {
    g_rfin.fd = fd;
    (void)treatfile();
    g_rfin.fd = -1;
  }
  rstclosekept(fd);
  g_rst.mustreat = false;
}

void endrstore() {
  KDLOG(50, 9, "End of restore....");
  if (g_rst.mustreat) {
    if (g_rst.expect == rst_expect::raw ||
        g_rst.expect == rst_expect::chunkcount || g_rst.summing) {
      // The stream ended inside this file: what was written is kept, but it
      // is not the whole file.
      KDLOG(10, 10, "Restore stream ended inside file `%s'", destname());
      (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                      g_rst.dest_ok ? g_rst.rstdestname.c_str() : "",
                      g_rst.rstcurtype, "restore stream ended inside the file",
                      nullptr);
      // Its owner and permissions are set, but not the times of the
      // original: a part of a file must not look like the whole of it to a
      // later restore that keeps newer files (see treattimes).
      g_rst.data_failed = true;
    }
    eofile();
  }
  KDLOG(60, 11, "Calling resettimes");
  resettimes();
  rst_confine_reset();
  free_crits();
  if (g_rst.umask_saved) {
    ::umask(g_rst.saved_umask);
    g_rst.umask_saved = false;
  }
  freeredirect();
  g_rst.confine = false;
  inirstprops(false);
  inirstprocs(false);
  g_rst.carrylen = 0;
  g_rst.expect = rst_expect::name;
  g_rst.chunkmode = false;
  g_rst.rstbinleft = 0;
}

namespace {

// The bytes that start a record: the end of the previous item, the type's
// name and its end.
constexpr std::string_view record_start("\0s_abxvz_ftype\0", 15);

// Skips bytes up to the next record start; returns the position after it
// (the type's value follows), or `len`.
std::size_t resync(const std::uint8_t* buf, std::size_t i, std::size_t len) {
  rst_state& r = g_rst;
  for (; i < len; ++i) {
    const char c = static_cast<char>(buf[i]);
    if (c == record_start[static_cast<std::size_t>(r.resync_match)]) {
      if (++r.resync_match == static_cast<int>(record_start.size())) {
        KDLOG(30, 16, "Restore stream in step again at a new record");
        on_name(record_start.data() + 1, record_start.size() - 2);
        return i + 1;
      }
    } else {
      r.resync_match = c == '\0' ? 1 : 0;
    }
  }
  return len;
}

}  // namespace

int rstore(std::uint8_t* buf, std::size_t len) {
  rst_state& r = g_rst;
  std::size_t i = 0;
  while (i < len) {
    if (r.expect == rst_expect::resync) {
      i = resync(buf, i, len);
      continue;
    }
    if (r.expect == rst_expect::raw) {
      const std::size_t n =
          std::min(static_cast<std::size_t>(r.rstbinleft), len - i);
      feed_raw(buf + i, static_cast<long>(n));
      r.rstbinleft -= static_cast<long>(n);
      i += n;
      if (r.rstbinleft == 0)
        r.expect = r.chunkmode ? rst_expect::chunkcount : rst_expect::name;
      continue;
    }
    if (r.expect == rst_expect::chunkcount) {
      const std::uint8_t c = buf[i++];
      add_sum(reinterpret_cast<const char*>(&c), 1);
      r.rstbinleft = c;
      if (c < 255) {
        r.chunkmode = false;
        KDLOG(60, 12, "End of data");
      }
      KDLOG(50, 13, "Further %d bytes of data requested", c);
      r.expect =
          c > 0 ? rst_expect::raw
                : (r.chunkmode ? rst_expect::chunkcount : rst_expect::name);
      continue;
    }
    // A name, value or count: text up to a NUL.
    if (r.expect == rst_expect::name && r.carrylen == 0 && !r.carrylong) {
      while (i < len && buf[i] == 0) ++i;
      if (i == len) break;
    }
    const auto* start = reinterpret_cast<const char*>(buf + i);
    const void* z = std::memchr(start, 0, len - i);
    if (z == nullptr) {
      // Cut by the packet end: keep it for the next packet.
      const std::size_t n = len - i;
      if (r.carry == nullptr) {
        r.carry.reset(static_cast<char*>(xmalloc(RST_CARRY_MAX + 1)));
      }
      if (r.carry == nullptr || r.carrylen + n > RST_CARRY_MAX) {
        r.carrylong = true;
      } else {
        std::memcpy(r.carry.get() + r.carrylen, start, n);
        r.carrylen += n;
      }
      i = len;
      break;
    }
    const std::size_t n = static_cast<const char*>(z) - start;
    i += n + 1;
    if (r.carrylong) {
      KDLOG(10, 14, "Item of more than %zu bytes in the restore stream ignored",
            RST_CARRY_MAX);
      r.carrylong = false;
      r.carrylen = 0;
      // Keeps the sequence name, value; the item itself is ignored.
      if (r.expect == rst_expect::name) {
        r.curname_long = true;
        r.expect = rst_expect::value;
      } else {
        r.expect = rst_expect::name;
      }
      continue;
    }
    if (r.carrylen > 0) {
      if (r.carrylen + n > RST_CARRY_MAX) {
        r.carrylen = 0;
        r.expect =
            r.expect == rst_expect::name ? rst_expect::value : rst_expect::name;
        r.curname_long = true;
        continue;
      }
      std::memcpy(r.carry.get() + r.carrylen, start, n);
      r.carry[r.carrylen + n] = '\0';
      const std::size_t total = r.carrylen + n;
      r.carrylen = 0;
      dispatch(r.carry.get(), total);
    } else {
      dispatch(start, n);
    }
  }
  return RETOUI;
}

int rsrestore(pconn* conn) {
  KDLOG(60, 40, "Entering");
  (void)inirstore(conn);
  bool failed = false;
  for (;;) {
    int code = 0, param = 0, len = 0;
    if (rrdhdr(conn, &code, &param, &len) != RETOUI) {
      failed = true;
      break;
    }
    if (code == NR_NEWCRITS) {
      if (rsnewcrits(conn) != RETOUI) {
        failed = true;
        break;
      }
      continue;
    }
    if (code == NR_OK || code == NR_EOFWR) {
      if (len > 0) {
        std::uint8_t* dst = nullptr;
        if (!g_rst.drop_data &&
            static_cast<std::size_t>(len) > g_rst.pktbufsize) {
          g_rst.pktbuf.reset();
          g_rst.pktbufsize = 0;
          g_rst.pktbuf.reset(static_cast<std::uint8_t*>(
              xmalloc(2 * static_cast<std::size_t>(len))));
          if (g_rst.pktbuf == nullptr) {
            KDLOG(10, 41, "Memory error allocating %d bytes for restore",
                  2 * len);
            g_rst.drop_data = true;
          } else {
            g_rst.pktbufsize = 2 * static_cast<std::size_t>(len);
          }
        }
        std::uint8_t scratch[4096];
        int left = len;
        bool ok = true;
        if (!g_rst.drop_data) {
          dst = g_rst.pktbuf.get();
          int n = len;
          ok = rrdbuf(conn, dst, &n) == 1;
        } else {
          while (ok && left > 0) {
            int n = std::min(left, static_cast<int>(sizeof scratch));
            ok = rrdbuf(conn, scratch, &n) == 1;
            left -= n;
          }
        }
        if (!ok) {
          KDLOG(10, 42, "Trouble during restore (buffer read failed)");
          failed = true;
          break;
        }
        if (dst != nullptr) (void)rstore(dst, static_cast<std::size_t>(len));
      }
      if (code == NR_EOFWR) break;
      continue;
    }
    // Anything else ends the restore.
    char msg[512] = {};
    bool have = false;
    if (len > 0) {
      std::uint8_t body[4096];
      int left = len;
      std::size_t kept = 0;
      bool ok = true;
      while (ok && left > 0) {
        int n = std::min(left, static_cast<int>(sizeof body));
        ok = rrdbuf(conn, body, &n) == 1;
        if (ok && kept < sizeof msg - 1) {
          const std::size_t take =
              std::min(static_cast<std::size_t>(n), sizeof msg - 1 - kept);
          std::memcpy(msg + kept, body, take);
          kept += take;
        }
        left -= n;
      }
      have = ok && kept > 0;
      msg[sizeof msg - 1] = '\0';
    }
    KDLOG(10, 43, "Trouble during directory restore (%s)",
          have ? msg : rerrmsg(param));
    break;
  }
  endrstore();
  g_rst.pktbuf.reset();
  g_rst.pktbufsize = 0;
  g_rst.carry.reset();
  if (failed) {
    KDLOG(10, 44, "Communication trouble with host `%s'", peer_host(conn));
    KDLOG(10, 45, "Bad end");
    return RETNON;
  }
  KDLOG(60, 46, "Normal end");
  return RETOUI;
}

}  // namespace qvs

#pragma once
// The RESTORE service: reads the restore element and the stream of file
// records that follows it, parses the stream into properties and raw bytes,
// checks each record's checksum and has each file written and finalised.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "codec/checksum.h"
#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {

struct pconn;
struct xelem;

// Writer of the raw bytes of the current binary property: returns the
// count it took (always the count given: refused bytes are dropped).  The
// bytes are the agent's own (the packet buffer), read by nothing after the
// writer: it may change them (a block is decrypted where it lies).
using rstwritefn = long (*)(std::uint8_t* bytes, long count);

// File type values of the stream, read from their names with atoftyp
// (backup/fileprops.h).
inline constexpr unsigned RST_OBJ = 1;
inline constexpr unsigned RST_DEV = 2;
inline constexpr unsigned RST_DIR = 16384;
inline constexpr unsigned RST_CHR = 8192;
inline constexpr unsigned RST_REG = 32768;
inline constexpr unsigned RST_BLK = 24576;
inline constexpr unsigned RST_FIFO = 4096;
inline constexpr unsigned RST_NAM = 20480;
inline constexpr unsigned RST_LNK = 40960;

// Status bits of the properties received for the current file.
inline constexpr unsigned ST_CMPNT = 1;
inline constexpr unsigned ST_LOCAT = 2;
inline constexpr unsigned ST_MODE = 4;
inline constexpr unsigned ST_ATIME = 16;
inline constexpr unsigned ST_MTIME = 32;
inline constexpr unsigned ST_UID = 64;
inline constexpr unsigned ST_GID = 128;
inline constexpr unsigned ST_USR = 256;
inline constexpr unsigned ST_GRP = 512;
inline constexpr unsigned ST_FSLNK = 1024;
inline constexpr unsigned ST_FLINK = 2048;

// The default restoration mode: times, permissions, ownership by name,
// newer files kept, report mode 64.
inline constexpr int RST_DEFMODE = 91;

// Longest name or value carried from one packet to the next.
inline constexpr std::size_t RST_CARRY_MAX = 65536;

// What the parser expects next.  resync: the stream lost its step (a byte
// count that cannot be right); bytes are skipped up to the next record.
enum class rst_expect { name, value, count, raw, chunkcount, resync };

// Largest byte count of a binary property other than a data block: under
// 10^12 bytes (twelve digits).  A larger count cannot be taken: the bytes
// it would swallow hold the records that follow.
inline constexpr long long RST_MAX_COUNT = 999'999'999'999LL;

struct rst_state {
  xelem* rstcrits = nullptr;  // the restore element
  int rstmode = RST_DEFMODE;
  pconn* conn = nullptr;

  // The property being handled.
  const char* rstpropname = "";
  const char* rstpropval = "";
  long rstbinleft = 0;  // raw bytes still expected
  bool chunkmode = false;
  rst_expect expect = rst_expect::name;
  rstwritefn writer = nullptr;  // null: discard
  int resync_match = 0;         // bytes of a record start seen (resync)

  // A name or value cut by a packet end, and the name whose value follows.
  xmem_ptr<char[]> carry;  // RST_CARRY_MAX + 1 bytes, made at first need
  std::size_t carrylen = 0;
  bool carrylong = false;  // the carried item passed RST_CARRY_MAX
  bounded_str<255> curname;
  bool curname_long = false;

  // Checksum of the current record.
  int chksumtype = CHKSUM_FLETCHER;
  bool ckstype_received = false;
  chksum_acc acc;
  bool summing = false;  // between a record's type and its n_cksum
  int rstendian = 0;

  // The current file.
  unsigned rstcurtype = 0;
  unsigned rststatus = 0;
  path_buf rstdestname;
  bool dest_ok = false;  // rstdestname names where this file goes
  bool mustreat = false;
  bool rstisobject = false;
  bool rsttimeok = true;
  bool rstownerok = true;
  bool rstconversion = false;
  // Where the destination may lead: its first destbase characters are the
  // directory the master chose ("/" without redirection), below which
  // nothing leaves; deststrict: no symbolic link is followed below it
  // (restore/confine.h).  desthost: the source host the destination was
  // computed for (hard link targets are redirected for the same host).
  std::size_t destbase = 1;
  bool deststrict = false;
  bounded_str<255> desthost;
  // The master asked for confinement ("n_rstconfine" in a restore element,
  // kept to the end of the restore): a name that no redirection rule covers
  // is refused instead of restored at its original place.
  bool confine = false;
  bool data_failed = false;  // some data of this file was lost (reported)
  bool dest_existed = true;  // the destination was there before (or unknown)

  // Name parts.
  bounded_str<255> component;
  path_buf location;
  bounded_str<255> volume;
  bounded_str<255> srchost;

  mode_t saved_umask = 0;
  bool umask_saved = false;

  // Packet buffer.
  xmem_ptr<std::uint8_t[]> pktbuf;
  std::size_t pktbufsize = 0;
  bool drop_data = false;  // the buffer could not be had: data is dropped
};
extern rst_state g_rst;

// The RESTORE service.  RETOUI after the end of the stream (or an
// unexpected packet, which ends it); RETNON when the connection failed or
// the restore element could not be read.
[[nodiscard]] int rsrestore(pconn* conn);

// Phases of a restore.  Exposed for the tests that drive the parser
// without a connection.
// Saves the process file-creation mask and installs the one a restore works
// under: the agent's own mask, never group- or world-writable.  Exact modes
// are set when each file's properties are applied, so a file being written
// is never open to other users meanwhile, and parents that no record
// describes keep these safe modes.  endrstore puts the saved mask back.
void setrstmask();
[[nodiscard]] int inirstore(pconn* conn);
[[nodiscard]] int rsnewcrits(pconn* conn);
int setnewcrits();
// Parses one packet's data, which the writers may change.  Always RETOUI:
// bad input is reported per file.
int rstore(std::uint8_t* buf, std::size_t len);
void setstartfile(const char* type);
void eofile();
void endrstore();

}  // namespace qvs

#pragma once
// Restore output writers: plain data, data blocks decrypted and expanded,
// null blocks as holes, block-buffered output for devices, the command
// that restores an object, and the raw output written when decryption is
// switched off.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "codec/keys.h"
#include "lib/common.h"

namespace qvs {

// Output primitives: the system's, or the block-buffered ones.
struct rst_output {
  // Opens `name` in the directory `dirfd` (the destination's parent, found
  // below the destination).  The descriptor, or -1 with *why set: an errno
  // value or RST_OUTSIDE (restore/confine.h).
  int (*open)(int dirfd, const char* name, int* why);
  long (*write)(int fd, const void* buf, long n);
  // Writes out what the output still holds, without closing.  0 or -1.
  int (*finish)(int fd);
};

// Largest block payload accepted.  The backup side never sends more than
// one packet's worth; a larger count is a damaged stream.
inline constexpr long RST_MAX_PAYLOAD = 1 << 20;
// Largest true size of a block: five decimal digits.
inline constexpr long RST_MAX_TRUESIZE = 99999;

// The decompression record of the current file.
struct unc_record {
  int mask = 0;     // as received
  int effmask = 0;  // after suspensions
  bool rawout = false;
  bool rawmagic = false;  // the magic number is still to be written
  bool endseek = false;   // the last block ended with a seek
  bool first = true;
  bool error = false;
  long truesize = 0;
  long paysize = 0;
  long written = 0;
  cryptkey_buf key;
};

struct rwr_state {
  rst_output out{};
  int rstmainfhandle = -1;
  std::FILE* rstproc = nullptr;  // object restore process input
  pid_t rstpid = -1;
  bool rstfileopen = false;
  bool rstprocopen = false;

  // Null-run buffer of the file writer.
  long seek_block_size = 0;
  std::uint8_t* nullbuf = nullptr;  // xmalloc
  long nullfill = 0;
  bool nullzero = true;

  // Block-buffered output.  The size is fixed once the output is open:
  // bufblk holds exactly bufsize bytes.
  std::uint8_t* bufblk = nullptr;  // xmalloc
  long bufsize = 0;
  long buffill = 0;

  // Blocks of the current file: 0 first block pending, 1 skipped, 2 open.
  int blkstate = 0;
  unc_record pcompress;
  // Accumulator of the current block.
  bool blkopen = false;
  char digits[6] = {};
  int ndigits = 0;
  long payfill = 0;

  // Buffers kept across blocks and files; they only grow.
  std::uint8_t* paybuf = nullptr;
  long paybufsize = 0;
  std::uint8_t* expbuf = nullptr;
  long expbufsize = 0;
  std::uint8_t* wrkmem = nullptr;
  long wrksize = 0;

  // Per-process decisions, taken at the first data block.
  bool decided = false;
  bool decrypt_ok = true;
  bool decompress_ok = true;
  bool seek_on_empty = true;
};
extern rwr_state g_rwr;

// Resets the writer for a file; `full` also reads SEEK_BLOCK_SIZE.
void inirstfile(bool full);
void inirstprocs(bool full);
[[nodiscard]] int inifilwr();
[[nodiscard]] int inibinwr();
// A data block property.  RETNON for a name that is not a block.
[[nodiscard]] int iniblkwr();
[[nodiscard]] int iniobjwr();
[[nodiscard]] int inidevwr();
// Switches the file to the block-buffered output with blocks of `size`.
// Refused (false, logged) once the file's output is open: its blocks are
// of the size it was opened with.
[[nodiscard]] bool setbufwr(long size);
long binwrite(const std::uint8_t* bytes, long count);
long discardwrite(const std::uint8_t* bytes, long count);
[[nodiscard]] int douncompress(unc_record* rec, std::uint8_t* payload);
[[nodiscard]] int restore_empty(unc_record* rec);
void rstclosefile();
// Ends the data of the open file.  With `keep` the descriptor stays open and
// is returned, so that finalisation sets ownership, permissions and times on
// the file itself instead of looking its path up again for each; the caller
// then ends it with rstclosekept.  Without, the file is closed: -1.
[[nodiscard]] int rstendfile(bool keep);
void rstclosekept(int fd);
void rstcloseproc();
// Frees the buffers kept across files (end of the restore).
void unc_freeall();

}  // namespace qvs

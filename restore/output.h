#pragma once
// Restore output: where the bytes of a restored file go.  The destination
// opened below its destination directory, the output primitives (the
// system's, or fixed-size blocks for devices that require them), runs of
// zero bytes turned into holes, the object restore process, and the end of
// a file's output.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "lib/common.h"
#include "lib/xmalloc.h"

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

struct rout_state {
  rst_output out{};
  int rstmainfhandle = -1;
  std::FILE* rstproc = nullptr;  // object restore process input
  pid_t rstpid = -1;
  bool rstfileopen = false;
  bool rstprocopen = false;

  // Null-run buffer of the file writer (SEEK_BLOCK_SIZE bytes; none: 0).
  long seek_block_size = 0;
  xmem_ptr<std::uint8_t[]> nullbuf;
  long nullfill = 0;
  bool nullzero = true;
  bool endseek = false;  // the output ended with a seek: a hole

  // Block-buffered output.  The size is fixed once the output is open:
  // bufblk holds exactly bufsize bytes.
  xmem_ptr<std::uint8_t[]> bufblk;
  long bufsize = 0;
  long buffill = 0;
};
extern rout_state g_rout;

// Resets the output for a file; `full` also reads SEEK_BLOCK_SIZE.
void rout_reset(bool full);
// Opens the destination of the current file (its parents made below its
// destination directory).  RETOUI, or RETNON (reported: the file is not
// finalised).
[[nodiscard]] int inifilwr();
// Switches the file to the block-buffered output with blocks of `size`.
// Refused (false, logged) once the file's output is open: its blocks are
// of the size it was opened with.
[[nodiscard]] bool setbufwr(long size);
// True while the block-buffered output is in use.
[[nodiscard]] bool buffered();

// Writes to the process or the file, holding runs of zero bytes back so
// that a full run of SEEK_BLOCK_SIZE zero bytes becomes a hole.  False on
// a failure (logged).
[[nodiscard]] bool out_put(const std::uint8_t* p, long n);
// Writes a 32-bit word of the raw output format.
void out_word(std::uint32_t v);
// Leaves `n` zero bytes as a hole (a null block by seek).  False with errno
// on a failure.
[[nodiscard]] bool out_skip(long n);

// Ends the data of the open file.  With `keep` the descriptor stays open and
// is returned, so that finalisation sets ownership, permissions and times on
// the file itself instead of looking its path up again for each; the caller
// then ends it with rstclosekept.  Without, the file is closed: -1.
[[nodiscard]] int rstendfile(bool keep);
void rstclosekept(int fd);
void rstclosefile();
void rstcloseproc();

// Reports once per file that some of its data was lost.
void fail_file(int kind, int code, const char* why);
// What a failed write of the file's data says in the report: the system's
// reason ("No space left on device") when `err` holds one.
const char* write_error_text(int err);

}  // namespace qvs

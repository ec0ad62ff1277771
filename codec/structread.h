#pragma once
// The block reader of the compression module: reads a transfer's source (a
// descriptor or a command's stream) block by block.  With the null test on,
// runs of zero chunks become pending null blocks, holes of sparse regular
// files are skipped without being read, and regular files are read ahead in
// large reads.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/keys.h"
#include "codec/methods.h"
#include "lib/xmalloc.h"

namespace qvs {

inline constexpr int NULL_CHUNK = 512;  // unit of the null-block test
inline constexpr long MAX_NULL_RUN = 100000 - NULL_CHUNK;  // zeros per block

// One transfer.  Masks and key are set once per request (set_compress_perms
// or initfilecompress); the source fields by prepcompress for each transfer.
struct compress_ctx {
  // Request.
  int mask = 0;                     // compression bits | encryption bits
  char key[CRYPTKEY_MAX + 1] = {};  // encryption key text; empty: none
  // Transfer.
  const char* fname = nullptr;      // none for a command or a device
  const struct stat* st = nullptr;  // none for a command or a device
  int fd = -1;                      // source descriptor, or
  std::FILE* stream = nullptr;      // source stream (command output)
  long blksize = 0;                 // input bytes of one block
  bool first = true;                // the next call is the transfer's first
  bool eof = false;                 // the source has ended
  bool testnull = false;            // runs of 512 zero bytes become null blocks
  int method = NO_COMPRESS;         // code of the current block
  int algo = NO_COMPRESS;           // codec chosen for the transfer
  int crypt = NO_CRYPT;             // cipher in force for the transfer
  long treated = 0;                 // source bytes the current block stands for
  long stored = 0;                  // bytes stored for the current block
  off_t offset = 0;                 // source bytes consumed so far
  long zeros = 0;                   // zero bytes pending for the next block
  int held = 0;                     // data bytes held back in `cache`
  long kept = 0;                    // bytes of the signature read kept in input
  std::uint8_t cache[NULL_CHUNK] = {};  // the held-back chunk
  // Regular files: the end of the data region the source offset is in
  // (-1: not known yet), so that holes are skipped without being read.
  off_t data_end = -1;
  off_t hole_end = -1;      // end of the hole the offset is in, when known
  bool seek_holes = false;  // SEEK_DATA/SEEK_HOLE work on the source
  bool fd_moved = false;    // the descriptor is not at the offset
};

// What the block reader keeps for the process.
struct structread_state {
  // Read-ahead of the null test on regular files: bytes [ra_pos, ra_len)
  // follow the source offset.  Emptied before structread returns; the
  // descriptor is put back at the offset before the next read and whenever
  // structread returns data or the end of the source.
  xmem_ptr<std::uint8_t[]> rabuf;
  std::size_t ra_pos = 0;
  std::size_t ra_len = 0;
};
extern structread_state g_structread;

// Starts the first block of a transfer whose null test (pcompress->testnull)
// is decided: on a regular file under the test, holes are sought and the
// source is read ahead.
void structread_begin(compress_ctx* pcompress);

// Reads up to count bytes of the source into buf, turning runs of zero
// chunks into pending null blocks when the test is on.  The data bytes
// returned (0 for a null block or the end), or -1 on a read error.
// pcompress->treated grows by the data returned, or by the zeros of a null
// block.
[[nodiscard]] long structread(compress_ctx* pcompress, std::uint8_t* buf,
                              long count);

// structread for a block of which the caller already holds `gathered` data
// bytes: a zero chunk then ends the block at once, and the zeros stay
// pending for the next block.
[[nodiscard]] long structread_from(compress_ctx* pcompress, std::uint8_t* buf,
                                   long count, bool gathered);

// Drops the read-ahead of the previous transfer.
void structread_reset();

// Releases the read-ahead buffer.
void structread_free();

}  // namespace qvs

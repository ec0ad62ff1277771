#pragma once
// The block decoder of the restore: data block properties ("b_" and two
// hexadecimal digits of the block code) are collected, decrypted in place,
// expanded with the codec of their code (codec/methods.h) and written to
// the output; null blocks become holes; with decryption switched off an
// encrypted block is written in the raw output format.

#include <cstdint>

#include "codec/keys.h"
#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {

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
  bool first = true;
  bool error = false;
  long truesize = 0;
  long paysize = 0;
  long written = 0;
  cryptkey_buf key;
};

struct rblk_state {
  // Blocks of the current file: 0 first block pending, 1 skipped, 2 open.
  int blkstate = 0;
  unc_record pcompress;
  // Accumulator of the current block.
  bool blkopen = false;
  char digits[6] = {};
  int ndigits = 0;
  long payfill = 0;

  // Buffers kept across blocks and files; they only grow.  A payload that
  // arrives whole in one packet is decoded where it lies instead.
  xmem_ptr<std::uint8_t[]> paybuf;
  long paybufsize = 0;
  xmem_ptr<std::uint8_t[]> expbuf;
  long expbufsize = 0;
  xmem_ptr<std::uint8_t[]> wrkmem;
  long wrksize = 0;

  // Per-process decisions, taken at the first data block.
  bool decided = false;
  bool decrypt_ok = true;
  bool decompress_ok = true;
  bool seek_on_empty = true;
};
extern rblk_state g_rblk;

// Resets the block state for a file.
void blk_reset();
// The file's output ends: a block still incomplete is reported.
void blk_abandon();
// A data block property.  RETNON for a name that is not a block.
[[nodiscard]] int iniblkwr();
// Decrypts (in place), expands and writes one complete block whose payload
// is at `payload`; called with no record it frees the codec buffers.
[[nodiscard]] int douncompress(unc_record* rec, std::uint8_t* payload);
[[nodiscard]] int restore_empty(unc_record* rec);
// Frees the buffers kept across files (end of the restore).
void unc_freeall();

}  // namespace qvs

#pragma once
// Compression selection and null blocks.  For each transfer (a file, a
// command's output, a device) decides within the master's masks whether runs
// of zero bytes go as null blocks, which codec compresses the blocks and
// which cipher then encrypts them; then reads the source block by block and
// produces each block's stored bytes.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/keys.h"
#include "codec/methods.h"

namespace qvs {

struct xelem;
struct ext_entry;  // compsel.cc
struct sig_entry;  // compsel.cc

inline constexpr long DEF_COMPRESS_BUFSIZE = 65534;
inline constexpr int NULL_CHUNK = 512;  // unit of the null-block test
inline constexpr long MAX_NULL_RUN = 100000 - NULL_CHUNK;  // zeros per block
inline constexpr int SIG_READ = 512;              // bytes read for signatures
inline constexpr std::size_t EXT_LINE_MAX = 126;  // extension file lines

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

// Per-file statistics, logged at the detailed debug level.
struct cmpstats {
  unsigned long realsize = 0;
  unsigned long compsize = 0;
};

// What the compression module keeps for the process.
struct compsel_state {
  bool inited = false;     // inicompress done (preferences, lists)
  bool nullprefs = false;  // inichecknulls done
  compress_ctx comp;       // the context of the running request
  // Preferences.
  long bufsize = DEF_COMPRESS_BUFSIZE;  // COMPRESS_BUFSIZE
  long wrksize = 0;                     // COMPRESS_WRKSIZE (grown on demand)
  int absolute = -1;                    // ABSOLUTE_COMPRESSION; -1: none
  int preferred = LZ1_COMPRESS;         // PREFERRED_COMPRESSION
  int treat_sparse = 0;                 // 0 sparse files, 1 always, 2 never
  long min_sparse = 0;                  // MIN_SPARSE_SIZE
  long fs_blocksize = 512;              // FS_BLOCKSIZE
  int test_null_procs = 0;              // TEST_NULL_PROCS
  int encrypt_nulls = 0;                // ENCRYPT_NULLS
  // Buffers (xmalloc'ed or malloc'ed by the module, freed by freeall).
  std::uint8_t* inbuf = nullptr;  // input of the codec
  std::size_t inbuf_size = 0;
  std::uint8_t* wrkmem = nullptr;  // codec working memory
  std::size_t wrkmem_size = 0;
  std::uint8_t* outbuf = nullptr;  // codec output when the caller's is small
  std::size_t outbuf_size = 0;
  // Read-ahead of the null test on regular files: bytes [ra_pos, ra_len)
  // follow the source offset.  Emptied before structread returns; the
  // descriptor is put back at the offset before the next read and whenever
  // structread returns data or the end of the source.
  std::uint8_t* rabuf = nullptr;
  std::size_t ra_pos = 0;
  std::size_t ra_len = 0;
  // Extension and signature lists, most recent first (see compsel.cc).
  ext_entry* extlist = nullptr;
  sig_entry* siglist = nullptr;
  cmpstats stats;
};
extern compsel_state g_compsel;

// The method for a file: `mask` holds the permitted compression bits, `name`
// (may be null) picks by extension, `sig` (may be null) the first four
// bytes of the contents.
[[nodiscard]] int compressmask(int mask, const char* name,
                               const std::uint8_t* sig);

// Clears the request's context and sets its mask and key.
void initfilecompress(const char* key, int mask);

// Masks and key of a FILEINFO (`dirlist` false, `name` the file) or a
// LISTDIR (`dirlist` true, `name` the directory) request from its element:
// s_cpres, s_cryp, the key files and the tree list.  A FILEINFO of a
// directory gets no compression and no encryption.  RETOUI; RETNON only
// when the key search fails (a path too long).
[[nodiscard]] int set_compress_perms(xelem* elem, const char* name,
                                     bool dirlist, const struct stat* st);

// Masks and key of a command (`devtype` false) or device (`devtype` true)
// request: s_cpres or PROCESS_COMPRESSION / RAWDEV_COMPRESSION, and the key
// of the tree holding s_flloc.  Always RETOUI.
[[nodiscard]] int set_process_perms(xelem* elem, bool devtype);

// Prepares the running context for one transfer from `fd` or `stream`:
// `name` and `st` are null for a command or a device.  Mask and key stay.
void prepcompress(compress_ctx* pcompress, const char* name,
                  const struct stat* st, int fd, std::FILE* stream,
                  long blksize);

// Produces the next block into out (outcap bytes of room): pcompress->
// treated (source bytes the block stands for), ->stored (bytes written to
// out) and ->method (the block code; NULL_BLOCK when stored is 0).  RETOUI;
// RETNON at the end of the source or on an error (logged).  With a null
// pcompress releases everything (freeall).  `outroom`, when larger than
// outcap, is what may be written at out while working: with room for the
// codecs' overrun they compress in place instead of through a buffer.
[[nodiscard]] int docompress(compress_ctx* pcompress, std::uint8_t* out,
                             std::size_t outcap, std::size_t outroom = 0);

// Reads up to count bytes of the source into buf, turning runs of zero
// chunks into pending null blocks when the test is on.  The data bytes
// returned (0 for a null block or the end), or -1 on a read error.
// pcompress->treated grows by the data returned, or by the zeros of a null
// block.
[[nodiscard]] long structread(compress_ctx* pcompress, std::uint8_t* buf,
                              long count);

// Releases lists, buffers and statistics; the module initialises itself
// again on next use.
void freeall();

// Per-file statistics.
void initcmpstats();
void addcmpstats(unsigned long realsize, unsigned long compsize);

}  // namespace qvs

#pragma once
// Compression selection.  For each transfer (a file, a command's output, a
// device) decides within the master's masks which codec compresses the
// blocks and which cipher then encrypts them; then takes the source block by
// block from the block reader (structread.h), which finds the null blocks,
// and produces each block's stored bytes.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/keys.h"
#include "codec/methods.h"
#include "codec/structread.h"
#include "lib/xmalloc.h"

namespace qvs {

struct xelem;
struct ext_entry;  // compsel.cc
struct sig_entry;  // compsel.cc

inline constexpr long DEF_COMPRESS_BUFSIZE = 65534;
inline constexpr int SIG_READ = 512;              // bytes read for signatures
inline constexpr std::size_t EXT_LINE_MAX = 126;  // extension file lines

// Per-file statistics, logged at the detailed debug level.
struct cmpstats {
  unsigned long realsize = 0;
  unsigned long compsize = 0;
};

// What the compression module keeps for the process.
struct compsel_state {
  bool inited = false;     // inicompress done (preferences, lists)
  bool nullprefs = false;  // inichecknulls done
  // Preferences.
  long bufsize = DEF_COMPRESS_BUFSIZE;  // COMPRESS_BUFSIZE
  long wrksize = 0;                     // COMPRESS_WRKSIZE (grown on demand)
  int absolute = -1;                    // ABSOLUTE_COMPRESSION; -1: none
  int preferred = LZ1_COMPRESS;         // PREFERRED_COMPRESSION
  // Buffers, from xmalloc, released by freeall.
  xmem_ptr<std::uint8_t[]> inbuf;  // input of the codec
  std::size_t inbuf_size = 0;
  xmem_ptr<std::uint8_t[]> wrkmem;  // codec working memory
  std::size_t wrkmem_size = 0;
  xmem_ptr<std::uint8_t[]> outbuf;  // codec output when the caller's is small
  std::size_t outbuf_size = 0;
  // Extension and signature lists, most recent first (see compsel.cc).
  xmem_ptr<ext_entry> extlist;
  xmem_ptr<sig_entry> siglist;
  int treat_sparse = 0;     // 0 sparse files, 1 always, 2 never
  long min_sparse = 0;      // MIN_SPARSE_SIZE
  long fs_blocksize = 512;  // FS_BLOCKSIZE
  int test_null_procs = 0;  // TEST_NULL_PROCS
  int encrypt_nulls = 0;    // ENCRYPT_NULLS
  cmpstats stats;
};
extern compsel_state g_compsel;

// The method for a file: `mask` holds the permitted compression bits, `name`
// (may be null) picks by extension, `sig` (may be null) the first four
// bytes of the contents.
[[nodiscard]] int compressmask(int mask, const char* name,
                               const std::uint8_t* sig);

// Clears the context and sets its mask and key.
void initfilecompress(compress_ctx* pcompress, const char* key, int mask);

// Masks and key of a FILEINFO (`dirlist` false, `name` the file) or a
// LISTDIR (`dirlist` true, `name` the directory) request from its element:
// s_cpres, s_cryp, the key files and the tree list.  A FILEINFO of a
// directory gets no compression and no encryption.  RETOUI; RETNON only
// when the key search fails (a path too long).
[[nodiscard]] int set_compress_perms(compress_ctx* pcompress, xelem* elem,
                                     const char* name, bool dirlist,
                                     const struct stat* st);

// Masks and key of a command (`devtype` false) or device (`devtype` true)
// request: s_cpres or PROCESS_COMPRESSION / RAWDEV_COMPRESSION, and the key
// of the tree holding s_flloc.  Always RETOUI.
[[nodiscard]] int set_process_perms(compress_ctx* pcompress, xelem* elem,
                                    bool devtype);

// Prepares the context for one transfer from `fd` or `stream`:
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

// Releases lists, buffers and statistics; the module initialises itself
// again on next use.
void freeall();

// Per-file statistics.
void initcmpstats();
void addcmpstats(unsigned long realsize, unsigned long compsize);

}  // namespace qvs

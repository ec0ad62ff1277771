#pragma once
// Checked memory allocators.  mymalloc/myfree wrap the system allocator and,
// in guard mode, surround every block with guard bytes checked on each later
// call.  xmalloc/xmfree keep blocks of up to 2048 bytes (header included) in
// 26 size classes carved from chunks, catch double and foreign frees, and
// count the pooled memory in use.  An optional memory log records every
// allocation and release.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace qvs {

inline constexpr int XM_NCLASS = 26;      // size classes 0..25
inline constexpr int XM_DIRECT = 26;      // tag class of a direct block
inline constexpr std::size_t XM_HDR = 8;  // block header in front of data
inline constexpr std::size_t XM_MAXPOOL = 2048;  // largest class, header incl.
inline constexpr int MEMTAB_SIZE = 5000;         // entries of a guard table

// Memory log bits (ORVA_LOGMEM).
inline constexpr int MLOG_MY = 1;     // log mymalloc and myfree
inline constexpr int MLOG_X = 2;      // log xmalloc and xmfree
inline constexpr int MLOG_FLUSH = 4;  // flush after each xmalloc/xmfree line

// One entry of a guard table: user pointer (null: free entry) and its size.
struct memtab_entry {
  void* ptr;
  std::size_t len;
};

struct xmem_state {
  // Head of the free list of each size class (a free block's header holds
  // the link to the next one).
  unsigned char* freelist[XM_NCLASS] = {};
  unsigned char* chunks = nullptr;  // every chunk carved, newest first
  long stxmemused = 0;              // class sizes of the pooled blocks in use
  long maxxmemused = 0;             // highest value stxmemused has reached
  // Guard mode of mymalloc: on while non-zero; memtab is created with the
  // system allocator on the first switch-on and kept.
  int mchk_on = 0;
  memtab_entry* memtab = nullptr;
  // Guard mode of xmalloc: 0 off, 1 verify on every call, n verify every
  // n-th call; xmemtab records the guarded blocks.
  int xmchk_every = 0;
  int xmchk_calls = 0;
  memtab_entry* xmemtab = nullptr;
  // Memory log.
  int malloc_logging = 0;       // MLOG_* bits; 0: off
  std::FILE* memlog = nullptr;  // open while logging
  int memlog_counter = 0;       // next counter of a generated file name
};
extern xmem_state g_xmem;

// Size and blocks per chunk of each class (size includes the header).
struct xm_class {
  std::size_t size;
  int per_chunk;
};
extern const xm_class xm_classes[XM_NCLASS];

// A block of n bytes from the system allocator, or null.  In guard mode the
// block is recorded and "AZER" / "TREZ" surround the user's bytes, which
// stay 16-byte aligned; failures are then reported through pspace.
void* mymalloc(std::size_t n);
// Releases a block of mymalloc.  Null, unknown or damaged blocks (guard
// mode) are reported and not released.
void myfree(void* p);
// Non-zero switches guard mode on, zero off.  -1, or 0 when the guard table
// cannot be created (guard mode then stays off).
int mchk(int flag);
// Verifies every guarded mymalloc block now; the number of damaged ones.
int mchk_verify();

// A block of at least n bytes, or null (reported).  Free it with xmfree.
// Blocks are 8-byte aligned (4-byte aligned for requests of 1 to 4 bytes).
// Under AddressSanitizer a pooled block is poisoned while it sits free.
void* xmalloc(std::size_t n);
// -1 when released; 0 when refused (null, released twice, not from xmalloc),
// in which case the memory is left as it was.
int xmfree(void* p);
// Guard mode of xmalloc: 0 off, 1 verify on every call, n > 1 every n-th.
// Only blocks obtained while it is on are guarded.  Returns the old value.
int xmchk(int n);

// Reads ORVA_LOGMEM / ORVA_LOGMEM_FILE / TMPDIR and opens the memory log.
// 0, or -1 when the log file cannot be opened (logging then stays off).
int inimemlog();
// Closes the memory log (tests, exit).
void endmemlog();

// Class of a request of n user bytes (1..25), or -1 for a direct block.
int xm_class_of(std::size_t n);
// The tag class of a live xmalloc block (0..26), or -1 when p does not carry
// a live xmalloc header.
int xm_block_class(const void* p);

// Owns an xmalloc'ed T and releases it with xmfree.
struct xmfree_deleter {
  void operator()(void* p) const {
    if (p != nullptr) (void)xmfree(p);
  }
};
template <typename T>
using xmem_ptr = std::unique_ptr<T, xmfree_deleter>;

// An xmalloc'ed copy of `s` with a terminating zero; null when memory runs
// out.
[[nodiscard]] xmem_ptr<char> xmstrdup(std::string_view s);

}  // namespace qvs

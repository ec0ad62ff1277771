#pragma once
// Pool of reusable blocks for packet bodies.  A block stays in its slot for
// the life of the process and is lent out again by rxmalloc; a long transfer
// thus allocates a handful of blocks once instead of one per packet.

#include <cstddef>

namespace qvs {

// One slot of the pool (newest first).
struct rxslot {
  rxslot* next;
  void* block;       // from xmalloc; null after a failed allocation
  std::size_t size;  // usable size of block
  bool free;
};

struct blockpool_state {
  rxslot* slots = nullptr;
  int alloc_count = 0;  // blocks obtained from the allocator
  int free_count = 0;   // blocks given back to it (replaced by larger ones)
};
extern blockpool_state g_blockpool;

// A block of at least size bytes, or null.
void* rxmalloc(std::size_t size);
// Gives block back to the pool.  A block not from the pool, or one already
// given back, is logged and otherwise ignored.
void rxmfree(void* block);
// Number of slots and of free slots (for traces and tests).
int rxm_slots(int* nfree);

}  // namespace qvs

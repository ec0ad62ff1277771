/*
 * Lends and takes back the packet-body blocks kept in the g_blockpool slot list, which only grows.
 * rxmalloc reuses the first free slot whose block is big enough, or grows the list, or replaces
 * that slot's block. rxmfree only marks the slot free and poisons its block. A block goes back to
 * xmfree only when a larger one replaces it, and the two counters count those allocator calls.
 */
#include "lib/blockpool.h"

#include <cinttypes>
#include <cstdint>

#include "lib/log.h"
#include "lib/xmalloc.h"

#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qvs {

constexpr int log_module = 2007;  // connection buffers

constinit blockpool_state g_blockpool;

namespace {

// A block that sits free in its slot is poisoned so that AddressSanitizer
// catches a use after rxmfree; a lent block is open up to the size asked.
#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
void poison(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void* p, std::size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(p, n);
}
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
#endif

std::uintptr_t addr(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace

// Only the first free slot, newest first, is tried, so a larger free block further down is not
// found. A reused block keeps its recorded size, so only the bytes asked for are unpoisoned, while
// rxmfree poisons all of them.
void* rxmalloc(std::size_t size) {
  rxslot* s = g_blockpool.slots;
  while (s != nullptr && !s->free) s = s->next;
  if (s != nullptr && s->block != nullptr && s->size >= size) {
    unpoison(s->block, size);
  } else {
    if (s == nullptr) {
      s = static_cast<rxslot*>(xmalloc(sizeof(rxslot)));
      if (s == nullptr) {
        KDLOG(10, 20, "Bad end: %s", "Memory allocation problem");
        return nullptr;
      }
      *s = {g_blockpool.slots, nullptr, 0, true};
      g_blockpool.slots = s;
    } else if (s->block != nullptr) {
      unpoison(s->block, s->size);
      (void)xmfree(s->block);
      ++g_blockpool.free_count;
      s->block = nullptr;
      s->size = 0;
    }
    s->block = xmalloc(size);
    if (s->block == nullptr) {
      KDLOG(10, 20, "Bad end: %s", "Memory allocation problem");
      return nullptr;
    }
    s->size = size;
    ++g_blockpool.alloc_count;
  }
  s->free = false;
  KDLOG(60, 10, "Normal end: alloc_count=%d, free_count=%d, pc=%" PRIxPTR,
        g_blockpool.alloc_count, g_blockpool.free_count, addr(s->block));
  return s->block;
}

void rxmfree(void* block) {
  rxslot* s = g_blockpool.slots;
  while (s != nullptr && (block == nullptr || s->block != block)) s = s->next;
  if (s == nullptr) {
    KDLOG(10, 10, "Warning ! Block `%" PRIxPTR "' not allocated by rxmalloc()",
          addr(block));
    return;
  }
  if (s->free) {
    KDLOG(10, 20, "Warning ! Block `%" PRIxPTR "' disallocated twice",
          addr(block));
    return;
  }
  s->free = true;
  poison(s->block, s->size);
  KDLOG(60, 30, "Disallocation successful: alloc_count=%d, free_count=%d",
        g_blockpool.alloc_count, g_blockpool.free_count);
}

int rxm_slots(int* nfree) {
  int n = 0, f = 0;
  for (const rxslot* s = g_blockpool.slots; s != nullptr; s = s->next) {
    ++n;
    if (s->free) ++f;
  }
  if (nfree != nullptr) *nfree = f;
  return n;
}

}  // namespace qvs

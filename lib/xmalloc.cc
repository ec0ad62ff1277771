#include "lib/xmalloc.h"

#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/byteorder.h"
#include "lib/log.h"

#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qvs {

constinit xmem_state g_xmem;

const xm_class xm_classes[XM_NCLASS] = {
    {6, 512}, {8, 256}, {12, 256}, {16, 256}, {24, 256}, {32, 256}, {48, 128},
    {64, 32}, {80, 24}, {96, 20},  {112, 20}, {128, 20}, {160, 6},  {192, 5},
    {224, 4}, {256, 4}, {320, 3},  {384, 2},  {448, 2},  {512, 2},  {640, 1},
    {768, 1}, {896, 1}, {1032, 1}, {1536, 1}, {2048, 1}};

namespace {

// Blocks that sit free in a class are poisoned (their header excepted) so
// that AddressSanitizer still sees a use after xmfree.
#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
void poison(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(const void* p, std::size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(p, n);
}
bool poisoned(const void* p, std::size_t n) {
  return __asan_region_is_poisoned(const_cast<void*>(p), n) != nullptr;
}
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
bool poisoned(const void*, std::size_t) { return false; }
#endif

constexpr unsigned char TAG_HIGH = 0xA5;
constexpr unsigned char RELEASED = 0xA5;

// Guarded block of the system allocator:
//   offset 0   12 bytes padding (keeps the user bytes 16-byte aligned)
//   offset 12  "AZER"
//   offset 16  the user's n bytes
//   16 + n     'T' 'R' 'E' 'Z'
constexpr std::size_t GUARD_FRONT = 16;
constexpr std::size_t GUARD_EXTRA = GUARD_FRONT + 4;
constexpr char GUARD_HEAD[4] = {'A', 'Z', 'E', 'R'};
constexpr char GUARD_TAIL[4] = {'T', 'R', 'E', 'Z'};

// A chunk starts with 16 bytes that link it to the previously carved chunk,
// so every chunk stays reachable; its blocks follow.
constexpr std::size_t CHUNK_HDR = 16;

// Header of a pooled or direct block (8 bytes in front of the user bytes):
//   0  0xA5          tag, high byte
//   1  class 0..26   tag, low byte
//   2  reserved
//   4  0 in use, 0xA5 released
//   5  reserved
// A free pooled block keeps 0xA5 at offset 4 and holds the link to the next
// free block in bytes 0..3 (low 32 bits, little-endian) and 5..7 (the next
// 24 bits).  Blocks are at least 4-aligned, so byte 0 of a link is never
// 0xA5 and a free block never reads as a live one.
void set_link(unsigned char* b, unsigned char* next) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(next));
  put_le32(b, static_cast<std::uint32_t>(v));
  b[4] = RELEASED;
  b[5] = static_cast<unsigned char>(v >> 32);
  b[6] = static_cast<unsigned char>(v >> 40);
  b[7] = static_cast<unsigned char>(v >> 48);
}
unsigned char* get_link(const unsigned char* b) {
  std::uint64_t v = get_le32(b) | (std::uint64_t{b[5]} << 32) |
                    (std::uint64_t{b[6]} << 40) | (std::uint64_t{b[7]} << 48);
  return reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(v));
}
constexpr std::uintptr_t LINK_LIMIT = std::uintptr_t{1} << 56;

void* cur_break() { return sbrk(0); }

void memlog_line(bool flush, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void memlog_line(bool flush, const char* fmt, ...) {
  if (g_xmem.memlog == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_xmem.memlog, fmt, ap);
  va_end(ap);
  if (flush) std::fflush(g_xmem.memlog);
}

uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  pspace(buf);
}

// --- guard tables ---------------------------------------------------------

memtab_entry* new_table() {
  return static_cast<memtab_entry*>(
      std::calloc(MEMTAB_SIZE, sizeof(memtab_entry)));
}

int find_entry(const memtab_entry* tab, const void* p) {
  if (tab == nullptr || p == nullptr) return -1;
  for (int i = 0; i < MEMTAB_SIZE; ++i)
    if (tab[i].ptr == p) return i;
  return -1;
}

int free_entry(const memtab_entry* tab) {
  if (tab == nullptr) return -1;
  for (int i = 0; i < MEMTAB_SIZE; ++i)
    if (tab[i].ptr == nullptr) return i;
  return -1;
}

// Fault of one recorded block, or null when both guards are intact.
const char* guard_fault(const memtab_entry& e) {
  auto* u = static_cast<const unsigned char*>(e.ptr);
  if (std::memcmp(u - 4, GUARD_HEAD, 4) != 0) return "bad bloc header";
  if (std::memcmp(u + e.len, GUARD_TAIL, 4) != 0) return "bad bloc footer";
  return nullptr;
}

// First damaged block of a table, or -1; *fault says what is wrong.
int first_damaged(const memtab_entry* tab, const char** fault) {
  if (tab == nullptr) return -1;
  for (int i = 0; i < MEMTAB_SIZE; ++i) {
    if (tab[i].ptr == nullptr) continue;
    if (const char* f = guard_fault(tab[i])) {
      *fault = f;
      return i;
    }
  }
  return -1;
}

void write_guards(unsigned char* user, std::size_t n) {
  std::memcpy(user - 4, GUARD_HEAD, 4);
  std::memcpy(user + n, GUARD_TAIL, 4);
}

// Fills a released guarded block so that stale uses show: 0xAA, 0xBB...,
// 0xCC over the whole system block.
void scrub(unsigned char* sys, std::size_t syslen) {
  std::memset(sys, 0xBB, syslen);
  sys[0] = 0xAA;
  sys[syslen - 1] = 0xCC;
}

// --- size classes -------------------------------------------------------

// Chains a new chunk of class c into its (empty) free list.
bool carve(int c) {
  const xm_class& k = xm_classes[c];
  std::size_t len = CHUNK_HDR + k.size * static_cast<std::size_t>(k.per_chunk);
  auto* chunk = static_cast<unsigned char*>(mymalloc(len));
  if (chunk == nullptr) return false;
  if (addr(chunk) + len >= LINK_LIMIT) {  // a link could not hold it
    myfree(chunk);
    return false;
  }
  std::memcpy(chunk, &g_xmem.chunks, sizeof g_xmem.chunks);
  g_xmem.chunks = chunk;
  unsigned char* first = chunk + CHUNK_HDR;
  for (int i = 0; i < k.per_chunk; ++i) {
    unsigned char* b = first + i * k.size;
    unsigned char* next = i + 1 < k.per_chunk ? b + k.size : g_xmem.freelist[c];
    set_link(b, next);
    poison(b + XM_HDR, k.size - XM_HDR);
  }
  g_xmem.freelist[c] = first;
  return true;
}

// Header address of a pooled or direct block of total bytes (header
// included), or null.
unsigned char* take_block(std::size_t total) {
  if (total <= XM_MAXPOOL) {
    for (int c = xm_class_of(total - XM_HDR); c < XM_NCLASS; ++c) {
      if (g_xmem.freelist[c] == nullptr && !carve(c)) continue;
      unsigned char* b = g_xmem.freelist[c];
      g_xmem.freelist[c] = get_link(b);
      std::memset(b, 0, XM_HDR);
      b[0] = TAG_HIGH;
      b[1] = static_cast<unsigned char>(c);
      unpoison(b + XM_HDR, xm_classes[c].size - XM_HDR);
      g_xmem.stxmemused += static_cast<long>(xm_classes[c].size);
      if (g_xmem.stxmemused > g_xmem.maxxmemused)
        g_xmem.maxxmemused = g_xmem.stxmemused;
      return b;
    }
  }
  auto* b = static_cast<unsigned char*>(mymalloc(total));
  if (b == nullptr) return nullptr;
  std::memset(b, 0, XM_HDR);
  b[0] = TAG_HIGH;
  b[1] = XM_DIRECT;
  return b;
}

// Releases the block whose user bytes start at p.  -1, or 0 when refused.
int give_block(void* p) {
  auto* b = static_cast<unsigned char*>(p) - XM_HDR;
  if (poisoned(b, XM_HDR)) {  // not ours: its bytes are a redzone
    pspace("Erreur xmfree: non cree par xmalloc");
    return 0;
  }
  if (b[0] != TAG_HIGH || b[1] == 0 || b[1] > XM_DIRECT || b[4] != 0) {
    pspace(b[4] == RELEASED ? "Erreur xmfree: bloc desalloue 2 fois"
                            : "Erreur xmfree: non cree par xmalloc");
    return 0;
  }
  int c = b[1];
  if (c == XM_DIRECT) {
    b[4] = RELEASED;
    b[0] = b[1] = 0;
    myfree(b);
    return -1;
  }
  set_link(b, g_xmem.freelist[c]);
  g_xmem.freelist[c] = b;
  g_xmem.stxmemused -= static_cast<long>(xm_classes[c].size);
  poison(b + XM_HDR, xm_classes[c].size - XM_HDR);
  return -1;
}

// Verification of the guarded xmalloc blocks, on the calls xmchk asks for.
bool xmchk_due() {
  if (g_xmem.xmchk_every <= 0) return false;
  if (++g_xmem.xmchk_calls < g_xmem.xmchk_every) return false;
  g_xmem.xmchk_calls = 0;
  return true;
}

}  // namespace

// --- mymalloc -----------------------------------------------------------

int mchk_verify() {
  int bad = 0;
  if (g_xmem.memtab == nullptr) return 0;
  for (int i = 0; i < MEMTAB_SIZE; ++i)
    if (g_xmem.memtab[i].ptr != nullptr && guard_fault(g_xmem.memtab[i])) ++bad;
  return bad;
}

void* mymalloc(std::size_t n) {
  void* r;
  if (g_xmem.mchk_on != 0) {
    const char* fault = nullptr;
    int i = first_damaged(g_xmem.memtab, &fault);
    if (i >= 0)
      report("mymalloc(%zu):bloc %p,(len:%zu):%s", n, g_xmem.memtab[i].ptr,
             g_xmem.memtab[i].len, fault);
    int slot = free_entry(g_xmem.memtab);
    if (slot < 0) {
      pspace("mymalloc: no space on memtab");
      return nullptr;
    }
    unsigned char* sys = nullptr;
    if (n <= SIZE_MAX - GUARD_EXTRA)
      sys = static_cast<unsigned char*>(std::malloc(n + GUARD_EXTRA));
    if (sys == nullptr) {
      report("mymalloc(%zu):malloc(%zu):no memory", n, n + GUARD_EXTRA);
      return nullptr;
    }
    unsigned char* user = sys + GUARD_FRONT;
    write_guards(user, n);
    g_xmem.memtab[slot] = {user, n};
    r = user;
  } else {
    r = std::malloc(n == 0 ? 1 : n);
  }
  if ((g_xmem.malloc_logging & MLOG_MY) != 0)
    memlog_line(true, "M %zu 0x%" PRIxPTR " 0x%" PRIxPTR "\n", n, addr(r),
                addr(cur_break()));
  return r;
}

void myfree(void* p) {
  if ((g_xmem.malloc_logging & MLOG_MY) != 0)
    memlog_line(true, "F 0x%" PRIxPTR " 0x%" PRIxPTR "\n", addr(p),
                addr(cur_break()));
  if (p == nullptr) {
    pspace("myfree(0):trying to free a nul pointer");
    return;
  }
  int i = find_entry(g_xmem.memtab, p);
  if (g_xmem.mchk_on == 0) {
    if (i < 0) {
      std::free(p);
      return;
    }
    // Guarded while guard mode was on: its system block starts in front.
    auto* sys = static_cast<unsigned char*>(p) - GUARD_FRONT;
    g_xmem.memtab[i] = {nullptr, 0};
    std::free(sys);
    return;
  }
  const char* fault = nullptr;
  int bad = first_damaged(g_xmem.memtab, &fault);
  if (bad >= 0) {
    report("\rmyfree(%p):bloc %p,(len:%zu):%s", p, g_xmem.memtab[bad].ptr,
           g_xmem.memtab[bad].len, fault);
    return;
  }
  if (i < 0) {
    report("\rmyfree(%p): %p:%s", p, p, "unknown bloc");
    return;
  }
  std::size_t n = g_xmem.memtab[i].len;
  auto* sys = static_cast<unsigned char*>(p) - GUARD_FRONT;
  scrub(sys, n + GUARD_EXTRA);
  std::free(sys);
  g_xmem.memtab[i] = {nullptr, 0};
}

int mchk(int flag) {
  if (flag == 0) {
    g_xmem.mchk_on = 0;
    return -1;
  }
  if (g_xmem.memtab == nullptr) {
    g_xmem.memtab = new_table();
    if (g_xmem.memtab == nullptr) return 0;
  }
  g_xmem.mchk_on = 1;
  return -1;
}

// --- xmalloc ------------------------------------------------------------

int xm_class_of(std::size_t n) {
  if (n > XM_MAXPOOL - XM_HDR) return -1;
  std::size_t total = n + XM_HDR;
  for (int c = 1; c < XM_NCLASS; ++c)
    if (xm_classes[c].size >= total) return c;
  return -1;
}

int xm_block_class(const void* p) {
  if (p == nullptr) return -1;
  auto* b = static_cast<const unsigned char*>(p) - XM_HDR;
  if (poisoned(b, XM_HDR)) return -1;
  if (b[0] != TAG_HIGH || b[1] == 0 || b[1] > XM_DIRECT || b[4] != 0) return -1;
  return b[1];
}

void* xmalloc(std::size_t n) {
  bool guarded = g_xmem.xmchk_every > 0;
  if (guarded && xmchk_due()) {
    const char* fault = nullptr;
    int i = first_damaged(g_xmem.xmemtab, &fault);
    if (i >= 0)
      report("xmalloc(%zx):bloc %p,(len:%zx):%s", n, g_xmem.xmemtab[i].ptr,
             g_xmem.xmemtab[i].len, fault);
  }
  int slot = -1;
  std::size_t extra = 0;
  if (guarded) {
    slot = free_entry(g_xmem.xmemtab);
    if (slot < 0) {
      pspace("xmalloc: no space on xmemtab");
      return nullptr;
    }
    extra = 8 + 8;  // padding + "AZER" in front, "TREZ" + padding behind
  }
  unsigned char* b = nullptr;
  std::size_t total = 0;
  if (n <= SIZE_MAX - XM_HDR - extra) {
    total = n + XM_HDR + extra;
    b = take_block(total);
  }
  if (b == nullptr) {
    if (guarded)
      report("xmalloc(%zx):malloc(%zx):no memory", n, total);
    else
      report(
          "Error allocating block of size %zu, stxmemused = %ld, "
          "maxxmemused = %ld",
          n, g_xmem.stxmemused, g_xmem.maxxmemused);
    return nullptr;
  }
  unsigned char* r = b + XM_HDR;
  if (guarded) {
    r += 8;
    write_guards(r, n);
    g_xmem.xmemtab[slot] = {r, n};
  }
  if ((g_xmem.malloc_logging & MLOG_X) != 0)
    memlog_line((g_xmem.malloc_logging & MLOG_FLUSH) != 0,
                "X %zu 0x%" PRIxPTR " 0x%" PRIxPTR "\n", total, addr(r),
                addr(cur_break()));
  return r;
}

int xmfree(void* p) {
  if ((g_xmem.malloc_logging & MLOG_X) != 0)
    memlog_line((g_xmem.malloc_logging & MLOG_FLUSH) != 0,
                "G 0x%" PRIxPTR " 0x%" PRIxPTR "\n", addr(p),
                addr(cur_break()));
  if (p == nullptr) {
    pspace("xmfree(0):trying to free a nul pointer");
    return 0;
  }
  int i = find_entry(g_xmem.xmemtab, p);
  if (i >= 0) {
    if (xmchk_due()) {
      const char* fault = nullptr;
      int bad = first_damaged(g_xmem.xmemtab, &fault);
      if (bad >= 0) {
        report("xmfree(%p):bloc %p,(len:%zx):%s", p, g_xmem.xmemtab[bad].ptr,
               g_xmem.xmemtab[bad].len, fault);
        return 0;
      }
    }
    if (const char* fault = guard_fault(g_xmem.xmemtab[i])) {
      report("xmfree(%p): %p:%s", p, p, fault);
      return 0;
    }
    std::size_t n = g_xmem.xmemtab[i].len;
    auto* inner = static_cast<unsigned char*>(p) - 8;
    scrub(inner, n + 16);
    g_xmem.xmemtab[i] = {nullptr, 0};
    return give_block(inner);
  }
  return give_block(p);
}

int xmchk(int n) {
  int old = g_xmem.xmchk_every;
  if (n > 0 && g_xmem.xmemtab == nullptr) {
    g_xmem.xmemtab = new_table();
    if (g_xmem.xmemtab == nullptr) {
      pspace("xmalloc: no space on xmemtab");
      return old;
    }
  }
  g_xmem.xmchk_every = n > 0 ? n : 0;
  g_xmem.xmchk_calls = 0;
  return old;
}

// --- memory log -----------------------------------------------------------

int inimemlog() {
  endmemlog();
  int bits = 0;
  if (const char* v = std::getenv("ORVA_LOGMEM")) {
    std::from_chars(v, v + std::strlen(v), bits);
  }
  if (bits == 0) return 0;
  char name[MAXPATHLEN_QVS + 1];
  const char* file = std::getenv("ORVA_LOGMEM_FILE");
  if (file == nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || std::strcmp(tmp, "(null)") == 0) tmp = "/tmp";
    int len =
        std::snprintf(name, sizeof name, "%s/N%05d%03d", tmp,
                      static_cast<int>(getpid()), g_xmem.memlog_counter++);
    file =
        len > 0 && static_cast<std::size_t>(len) < sizeof name ? name : nullptr;
  }
  if (file != nullptr) g_xmem.memlog = std::fopen(file, "we");
  if (g_xmem.memlog == nullptr) {
    pspace("Error initializing memory logging");
    return -1;
  }
  g_xmem.malloc_logging = bits;
  return 0;
}

void endmemlog() {
  g_xmem.malloc_logging = 0;
  if (g_xmem.memlog != nullptr) std::fclose(g_xmem.memlog);
  g_xmem.memlog = nullptr;
}

xmem_ptr<char> xmstrdup(std::string_view s) {
  xmem_ptr<char> p(static_cast<char*>(xmalloc(s.size() + 1)));
  if (p != nullptr) {
    std::memcpy(p.get(), s.data(), s.size());
    p.get()[s.size()] = '\0';
  }
  return p;
}

}  // namespace qvs

/*
 * Keeps a table header and its node slots in one block. The first nbuckets slots are bucket homes,
 * the rest form a free list of overflow nodes, and hext adds further slots in blocks chained from
 * extblocks. A record sits in its bucket's home slot or in a node chained from it. Its key comes
 * from keyfn or from the record's first pointer, is hashed by hhash and is compared with strcmp or
 * memcmp. Lookup, insertion, removal, extension and freeing first run the consistency check when
 * hchk has turned it on. hfirst and hnext share one cursor kept in the table, and hsup moves it
 * when it frees the node the cursor points at.
 */
#include "lib/hash.h"

#include <cstdio>
#include <cstring>

#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {

struct hash_state {
  int hchk_on = 0;  // consistency check before every operation
};
constinit hash_state g_hash;

// Without keyfn, the record's first word is the key pointer; memcpy reads it without needing the
// record to be aligned for a pointer.
const void* key_of(const htable* t, const void* rec) {
  if (t->keyfn != nullptr) return t->keyfn(rec);
  const void* k;
  std::memcpy(&k, rec, sizeof k);
  return k;
}

// Text keys count their terminator: "ab" has length 3.
int key_len(const htable* t, const void* key) {
  if (t->keylen != HKEY_TEXT) return t->keylen;
  return static_cast<int>(std::strlen(static_cast<const char*>(key))) + 1;
}

// A null key equals only another null key.
bool key_eq(const htable* t, const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (t->keylen == HKEY_TEXT)
    return std::strcmp(static_cast<const char*>(a),
                       static_cast<const char*>(b)) == 0;
  return std::memcmp(a, b, static_cast<std::size_t>(t->keylen)) == 0;
}

// The bucket is the hash modulo nbuckets. hhash stops at the first zero byte, so fixed-length keys
// that differ only after a zero byte share a bucket; memcmp still tells them apart.
hnode* home(htable* t, const void* key) {
  return &t->nodes[hhash(key, key_len(t, key)) %
                   static_cast<std::uint32_t>(t->nbuckets)];
}

bool is_home(const htable* t, const hnode* n) {
  return n >= t->nodes && n < t->nodes + t->nbuckets;
}

// Whether p is a slot of the table block or of one of its extension blocks.
bool in_table(const htable* t, const hnode* p) {
  // Slot 0 of an extension block is its link, hence the strict p > x: a chain pointer to a link
  // slot counts as out of bounds.
  if (p >= t->nodes && p < t->nodes + t->nslots) return true;
  for (const hnode* x = t->extblocks; x != nullptr; x = x->next) {
    // An extension block's size is kept in its link slot's record field.
    auto m = reinterpret_cast<std::intptr_t>(x->rec);
    if (p > x && p < x + m) return true;
  }
  return false;
}

int total_slots(const htable* t) {
  long n = t->nslots;
  for (const hnode* x = t->extblocks; x != nullptr; x = x->next)
    n += reinterpret_cast<std::intptr_t>(x->rec);
  // Clamped to the largest 32-bit int. check uses it as the step bound that detects a looping
  // chain.
  return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

// The consistency check of hchk: every chain and free-list pointer must
// stay inside the table's memory, and no chain may loop.
bool check(const htable* t, const char* op) {
  // With checking off this succeeds even for a null table, so every caller also tests the table
  // itself.
  if (g_hash.hchk_on == 0) return true;
  if (t == nullptr) {
    std::fprintf(stderr, "hchk / %s : NILPTR\n", op);
    return false;
  }
  // A chain or free list longer than all the slots together must revisit a node, so it is reported
  // like a stray pointer.
  const int limit = total_slots(t);
  auto bad = [&](const hnode* p) {
    std::fprintf(stderr, "hchk / %s (%p): ptr %p hors bornes\n", op,
                 static_cast<const void*>(t), static_cast<const void*>(p));
    return false;
  };
  for (int b = 0; b < t->nbuckets; ++b) {
    int steps = 0;
    for (const hnode* n = t->nodes[b].next; n != nullptr; n = n->next)
      if (!in_table(t, n) || ++steps > limit) return bad(n);
  }
  int steps = 0;
  for (const hnode* n = t->freelist; n != nullptr; n = n->next)
    if (!in_table(t, n) || ++steps > limit) return bad(n);
  return true;
}

htable* make(int size, int keylen, hkeyfn keyfn, int extensible) {
  if (size < 0 || keylen < HKEY_TEXT || keylen > HKEY_MAX) return nullptr;
  // At least 2 slots, about half of them buckets. Size 10 gives 6 buckets (slots 0..5) and a free
  // list of slots 6..9; size 2 gives 1 bucket and 1 free node.
  int n = size < 2 ? 2 : size;
  std::size_t bytes =
      sizeof(htable) + static_cast<std::size_t>(n) * sizeof(hnode);
  auto* t = static_cast<htable*>(mymalloc(bytes));
  if (t == nullptr) return nullptr;
  t->nodes = reinterpret_cast<hnode*>(t + 1);
  t->nslots = n;
  t->nbuckets = n == 2 ? 1 : n / 2 + 1;
  t->keylen = keylen;
  t->keyfn = keyfn;
  t->extensible = extensible;
  t->extblocks = nullptr;
  t->walk_bucket = 0;
  t->walk_node = nullptr;
  for (int i = 0; i < n; ++i) t->nodes[i] = {nullptr, nullptr};
  // Links the overflow slots in order; the last one keeps the null next set by the loop above.
  for (int i = t->nbuckets; i + 1 < n; ++i) t->nodes[i].next = &t->nodes[i + 1];
  t->freelist = t->nbuckets < n ? &t->nodes[t->nbuckets] : nullptr;
  return t;
}

// Text of a key for reports: the text itself, or its bytes in hex.
const char* key_text(const htable* t, const void* key, char* buf,
                     std::size_t cap) {
  if (key == nullptr) return "(null)";
  if (t == nullptr || t->keylen == HKEY_TEXT)
    return static_cast<const char*>(key);
  std::size_t o = 0;
  auto* k = static_cast<const unsigned char*>(key);
  buf[0] = '\0';
  // Two hex digits per byte, written only while more than three bytes of room remain, so a long
  // key is cut short.
  for (int i = 0; i < t->keylen && o + 3 < cap; ++i)
    o +=
        static_cast<std::size_t>(std::snprintf(buf + o, cap - o, "%02x", k[i]));
  return buf;
}

}  // namespace

std::uint32_t hhash(const void* key, int len) {
  std::uint32_t h = 0;
  auto* k = static_cast<const unsigned char*>(key);
  // Each step multiplies by 8 and adds the byte as a signed char, so bytes of 0x80 and above
  // subtract. "ab" hashes to 97 * 8 + 98 = 874. The first zero byte ends the key whatever len
  // says.
  for (int i = 0; i < len && k[i] != 0; ++i)
    h = h * 8 + static_cast<std::uint32_t>(static_cast<signed char>(k[i]));
  return h;
}

htable* hini(int size, int keylen, hkeyfn keyfn) {
  return make(size, keylen, keyfn, 1);
}

htable* hini2(int size, int keylen, hkeyfn keyfn) {
  return make(size, keylen, keyfn, 0);
}

int hext(htable* t, int n) {
  // hini2 tables are extended too: hins calls this once no free node and no empty bucket is left.
  if (!check(t, "hext") || t == nullptr || n < 0) return HERR;
  int m = n < 2 ? 2 : n;
  auto* blk = static_cast<hnode*>(
      mymalloc(static_cast<std::size_t>(m) * sizeof(hnode)));
  if (blk == nullptr) return HERR;
  // Slot 0 links the extension blocks; its record field keeps the size.
  blk[0].rec = reinterpret_cast<void*>(static_cast<std::intptr_t>(m));
  blk[0].next = nullptr;
  hnode** tail = &t->extblocks;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = blk;
  // Slot 0 is the link, so n = 5 gives 4 new free nodes, placed ahead of the old free list.
  for (int i = 1; i < m; ++i) {
    blk[i].rec = nullptr;
    blk[i].next = i + 1 < m ? &blk[i + 1] : t->freelist;
  }
  t->freelist = &blk[1];
  return HOK;
}

int hfin(htable* t) {
  // A failed check frees nothing; the records always stay with the caller.
  if (!check(t, "hfin") || t == nullptr) return HERR;
  // Last block first: reverse the chain, then free along it.
  hnode* rev = nullptr;
  for (hnode* x = t->extblocks; x != nullptr;) {
    hnode* next = x->next;
    x->next = rev;
    rev = x;
    x = next;
  }
  while (rev != nullptr) {
    hnode* next = rev->next;
    myfree(rev);
    rev = next;
  }
  myfree(t);
  return HOK;
}

void* hlec(htable* t, const void* key) {
  if (!check(t, "hlec") || t == nullptr || key == nullptr) return nullptr;
  hnode* n = home(t, key);
  // An empty home slot means an empty chain, because hsup never empties a home slot while its
  // chain goes on.
  if (n->rec == nullptr) return nullptr;
  for (; n != nullptr; n = n->next)
    if (n->rec != nullptr && key_eq(t, key_of(t, n->rec), key)) return n->rec;
  return nullptr;
}

int hins(htable* t, void* record) {
  if (t == nullptr || record == nullptr) return HNULL;
  if (!check(t, "hins")) return HBADTAB;
  const void* key = key_of(t, record);
  if (key == nullptr) return HNULL;
  for (;;) {
    // The loop runs again after hext grows the free list, so the search and the duplicate test are
    // redone on the grown table.
    hnode* n = home(t, key);
    if (n->rec == nullptr) {
      n->rec = record;
      return HOK;
    }
    hnode* last = n;
    // Walks to the chain's end to find its last node and refuses an equal key anywhere on it. In a
    // hini2 table the walk may go on into the chain of a borrowed bucket.
    for (; n != nullptr; last = n, n = n->next)
      if (key_eq(t, key_of(t, n->rec), key)) return HDUP;
    hnode* node = t->freelist;
    if (node != nullptr) {
      t->freelist = node->next;
    } else if (t->extensible == 0) {
      // Borrow an empty bucket; its own chain then starts inside ours.
      for (int b = 0; b < t->nbuckets && node == nullptr; ++b)
        if (t->nodes[b].rec == nullptr) node = &t->nodes[b];
    }
    if (node != nullptr) {
      node->rec = record;
      node->next = nullptr;
      last->next = node;
      return HOK;
    }
    // hini tables get here when the free list is empty, hini2 tables only when no bucket is empty
    // either. hext raises nbuckets / 2 to at least 2, so 6 buckets add 2 free nodes.
    if (hext(t, t->nbuckets / 2) != HOK) return HNOEXT;
  }
}

int hins2(htable* t, void* record) {
  int rc = hins(t, record);
  if (rc != HNOEXT) return rc;
  // 19 slots, one of them the link: 18 more nodes.
  if (hext(t, 19) != HOK) return HNOEXT;
  return hins(t, record);
}

int hinsx(htable* t, void* record, const char* desc) {
  if (desc == nullptr) desc = "";
  char kb[2 * HKEY_MAX + 1];
  const char* ktext = "(null)";
  // The key text is made before hins so that any failure can name it; for text keys it points into
  // the record itself.
  if (t != nullptr && record != nullptr)
    ktext = key_text(t, key_of(t, record), kb, sizeof kb);
  char msg[1200];
  int rc = hins(t, record);
  if (rc == HOK) return rc;
  // After HNOEXT there is one more extension of 19 slots and a last try; a second failure is
  // reported with its own code.
  if (rc == HNOEXT) {
    if (hext(t, 19) != HOK) {
      std::snprintf(msg, sizeof msg, "Error symbol table, %s `%s'", desc,
                    ktext);
      pspace(msg);
      return rc;
    }
    rc = hins(t, record);
    if (rc != HOK) {
      std::snprintf(msg, sizeof msg, "Error hinsx %s `%s': %d", desc, ktext,
                    rc);
      pspace(msg);
    }
    return rc;
  }
  if (rc == HDUP)
    std::snprintf(msg, sizeof msg, "Error, %s: `%s' twice!", desc, ktext);
  else
    std::snprintf(msg, sizeof msg, "Internal error hinsx %s `%s': %d", desc,
                  ktext, rc);
  pspace(msg);
  return rc;
}

int hsup(htable* t, const void* key) {
  if (t == nullptr || key == nullptr) return HNULL;
  if (!check(t, "hsup")) return HBADTAB;
  if (t->extensible == 0) return HERR;
  hnode* n = home(t, key);
  if (n->rec == nullptr) return HABSENT;
  hnode* prev = nullptr;
  for (; n != nullptr; prev = n, n = n->next)
    if (key_eq(t, key_of(t, n->rec), key)) break;
  if (n == nullptr) return HABSENT;
  hnode* freed;
  // Removing the home record moves the next node's record into the home slot and frees that node,
  // so a home slot is empty only when its chain is. A walk about to return the moved record is
  // pointed at the home slot, where that record now is.
  if (prev == nullptr) {
    if (n->next == nullptr) {
      n->rec = nullptr;
      return HOK;
    }
    freed = n->next;
    n->rec = freed->rec;
    n->next = freed->next;
    if (t->walk_node == freed) t->walk_node = n;
  } else {
    // Here only an overflow node is unlinked, and a walk about to visit it moves on to its
    // successor.
    freed = n;
    prev->next = n->next;
    if (t->walk_node == freed) t->walk_node = freed->next;
  }
  // The freed node goes back to the head of the free list for the next hins.
  freed->rec = nullptr;
  freed->next = t->freelist;
  t->freelist = freed;
  return HOK;
}

void* hfirst(htable* t) {
  if (t == nullptr) return nullptr;
  t->walk_bucket = 0;
  // Starts at bucket 0's home slot; hnext skips it if it is empty.
  t->walk_node = &t->nodes[0];
  return hnext(t);
}

void* hnext(htable* t) {
  if (t == nullptr) return nullptr;
  for (;;) {
    hnode* n = t->walk_node;
    // A chain ends where it reaches another bucket's home slot: chains of
    // a full hini2 table may share slots, and that bucket walks them itself.
    if (n != nullptr && is_home(t, n) && n != &t->nodes[t->walk_bucket])
      n = nullptr;
    if (n == nullptr) {
      // Past the last bucket the cursor stays at the end, so further hnext calls keep returning
      // null until hfirst resets it.
      if (t->walk_bucket + 1 >= t->nbuckets) {
        t->walk_node = nullptr;
        t->walk_bucket = t->nbuckets;
        return nullptr;
      }
      ++t->walk_bucket;
      t->walk_node = &t->nodes[t->walk_bucket];
      continue;
    }
    t->walk_node = n->next;
    // Empty home slots are passed over.
    if (n->rec != nullptr) return n->rec;
  }
}

int hchk(int flag) {
  int old = g_hash.hchk_on;
  // Any non-zero flag is stored as 1.
  g_hash.hchk_on = flag != 0 ? 1 : 0;
  return old;
}

}  // namespace qvs

#pragma once
// Small chained hash tables indexing records that the caller owns.  The
// table stores only pointers; overflow nodes come from free lists inside the
// table's own memory, so insertion allocates nothing until they run out.

#include <cstdint>

namespace qvs {

// Returns a pointer to the key of a record.
using hkeyfn = const void* (*)(const void* record);

struct hnode {
  void* rec;    // null: empty slot
  hnode* next;  // next node of the chain or of the free list
};

struct htable {
  int nbuckets;      // home slots at the start of nodes[]
  hnode* freelist;   // first free overflow node
  int keylen;        // -1: text key; else fixed length 0..500
  hkeyfn keyfn;      // null: the key is the text pointer in the first word
  int extensible;    // 1: made by hini; 0: made by hini2
  hnode* extblocks;  // first extension block (its slot 0 links the next)
  int walk_bucket;   // iteration cursor
  hnode* walk_node;
  int nslots;    // slots in nodes[]
  hnode* nodes;  // the node slots, in the same block after this header
};

inline constexpr int HKEY_TEXT = -1;
inline constexpr int HKEY_MAX = 500;

// Result codes of hins/hsup/hext/hfin.
inline constexpr int HOK = 0;
inline constexpr int HNULL = 1;    // null table, record or key
inline constexpr int HBADTAB = 2;  // consistency check failed
inline constexpr int HDUP = 3;     // same key already present
inline constexpr int HNOEXT = 4;   // extension failed
inline constexpr int HERR = 5;     // hext/hfin failure; hsup: not extensible
inline constexpr int HABSENT = 6;  // hsup: key absent

// New table of size slots (at least 2), or null for a negative size or a
// key length outside -1..500.  Free it with hfin.
htable* hini(int size, int keylen, hkeyfn keyfn);
// Same, not extensible: no removal; overflow borrows empty buckets.
htable* hini2(int size, int keylen, hkeyfn keyfn);
// Adds an extension block of max(n, 2) slots.  0, or 5.
int hext(htable* t, int n);
// Frees the extension blocks and the table (not the records).  0, or 5.
int hfin(htable* t);
// The record whose key equals key, or null.
void* hlec(htable* t, const void* key);
// 0 inserted, 1 null table or record, 2 check failed, 3 duplicate key,
// 4 extension failed.
int hins(htable* t, void* record);
// As hins; after 4, adds an extension of 19 slots and tries again.
int hins2(htable* t, void* record);
// As hins2, and reports every failure under description desc.
int hinsx(htable* t, void* record, const char* desc);
// 0 removed, 1 null argument, 2 check failed, 5 not extensible, 6 absent.
int hsup(htable* t, const void* key);
// Walk: first record (resets the cursor) and next record; null at the end.
void* hfirst(htable* t);
void* hnext(htable* t);
// Consistency check of every operation: on (non-zero) or off.  Returns the
// old setting.
int hchk(int flag);
// The hash of a key of length len (text keys: strlen + 1).
std::uint32_t hhash(const void* key, int len);

}  // namespace qvs

#pragma once
// Property lists: a list of elements, each a chain of named string
// properties, plus list-level properties of the same kind.  Requests,
// file descriptions, redirection rules and configuration variables all
// travel and live in this form.
//
// Every record, name and value is allocated with xmalloc and freed with
// xmfree.  Allocation failures are reported as "pspace: %s" (err_log class 1)
// and leave the structure as it was; a value handed over to a failed
// insertion stays the caller's.  Insertion (xputprop, xaddprop, xlputprop,
// xladdprop) copies the name and takes over the value, which the caller
// allocated with xmalloc; the modify operations (xmodprop, updprop, xlmodprop)
// copy the value. Lookups by name return the first match in chain order.

#include <cstddef>
#include <cstdint>

namespace qvs {

// One property.  value is an owned string, except for list properties
// written with xlmodiprop: those hold a raw integer in the same cell, which
// is never freed (read it with xpnode_ival).
struct xpnode {
  char* name = nullptr;
  xpnode* next = nullptr;
  char* value = nullptr;
  bool ival = false;  // value holds an integer: never freed nor copied as text
};

struct xelem {
  xelem* prev = nullptr;
  xelem* next = nullptr;
  xpnode* props = nullptr;
};

struct xlist {
  char* name = nullptr;   // "" for every list newlist makes
  std::uint16_t tag = 0;  // 10 for every list newlist makes; not read
  xelem* elems = nullptr;
  xpnode* props = nullptr;
};

// The integer stored in a value cell by xlmodiprop.
inline std::int32_t xpnode_ival(const xpnode* p) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p->value));
}

// What the sort comparators read.  A sort must not run while these change.
struct xlist_state {
  const char* psortname = nullptr;  // property the psn* comparators sort on
  int xsort_order = 1;              // 1 ascending, -1 descending (tab sorts)
  int column_sort = 0;              // tab-separated columns to skip
};
extern xlist_state g_xlist;

// Lists.
xlist* newlist();         // null when memory runs out
void razlist(xlist* l);   // frees every element
int razlprops(xlist* l);  // frees every list property
int freelist(xlist* l);   // RETOUI; RETNON for null
int rfreelist(xlist* l);  // same as freelist
// Empties target, then copies source's list properties (reversed) and its
// elements (in order, each with its properties reversed).
[[nodiscard]] int copy_list(const xlist* source, xlist* target);
// As copy_list, without emptying target: copies go in front of its own.
[[nodiscard]] int x_copy_list(const xlist* source, xlist* target);

// Elements.
xelem* xaddelem(xlist* l);               // new first element
xelem* xpielem(xelem* after, xlist* l);  // new element after `after`
void xinselem(xelem** at, xlist* l);     // new element before *at
xelem* xistelem(xelem* e, xlist* l);     // new element before e
void xremelem(xelem** at, xlist* l);     // unlinks and frees *at
xelem* xrmvelem(xelem* e, xlist* l);     // xremelem on a copy of e
int freeelem(xelem* e);   // unlinked element, nodes and values, not names
int rfreeelem(xelem* e);  // unlinked element, nodes, names and values
xelem* xswapelem(xelem* e, xlist* l, const char* name);
[[nodiscard]] int xelmcpy(xelem* target, const xelem* source);

// Element navigation: null when nothing matches.  "NOM" names an element.
xelem* xfirstelm(const xlist* l);
xelem* xnextelm(const xelem* e);
xelem* xprevelm(const xelem* e);
xelem* xefirstelm(const xlist* l, const char* name);
xelem* xenextelm(const xelem* e, const char* name);
xelem* xeprevelm(const xelem* e, const char* name);
xelem* xelastelm(const xlist* l, const xelem* start, const char* name);
xelem* xlastelm(const xlist* l);

// Element properties.
char** xgetprop(xelem* e, const char* name);  // value cell, or null
xpnode* xgetpnode(xelem* e, const char* name);
xpnode* xnextpnode(xpnode* p, const char* name);
xpnode* xegetpnode(xelem* e, const char* value, const char* name);
xpnode* xengetpnode(xelem* e, const char* value, const char* name);
xpnode* xputprop(xelem* e, const char* name, char* value);  // at the front
xpnode* xaddprop(xelem* e, const char* name, char* value);  // at the end
// As xaddprop, in constant time: `*tail` is the last node of e's chain (null
// to have it found once) and becomes the node added.  For readers that
// append one property after another.
xpnode* xaddprop_tail(xelem* e, xpnode** tail, const char* name, char* value);
[[nodiscard]] int xmodprop(xelem* e, const char* name, const char* value);
[[nodiscard]] int updprop(xelem* e, const char* name, const char* value);
int xremprop(xelem* e, const char* name);
int xrmpprop(xelem* e, xpnode* p);

// List-level properties.
char** xlgetprop(xlist* l, const char* name);
xpnode* xlgetpnode(xlist* l, const char* name);
char** xlgetpropval(xlist* l, const char* name, const char* value);
xpnode* xlegetpnode(xlist* l, const char* value, const char* name);
xpnode* xlputprop(xlist* l, const char* name, char* value);  // at the front
// At the end of the chain, so that list properties keep the order in which
// they were added (the configuration variables need file order).
xpnode* xladdprop(xlist* l, const char* name, char* value);
// Copies value into the first list property `name`, or prepends a new one.
// Returns the node written, null when memory runs out.
xpnode* xlmodprop(xlist* l, const char* name, const char* value);
// Stores a raw integer (never freed) as the value of list property `name`.
// Returns the node written, null when memory runs out.
xpnode* xlmodiprop(xlist* l, const char* name, std::int32_t value);
int xlrmvprop(xlist* l, const char* name);
int xlrmviprop(xlist* l, const char* name);  // leaves the value alone
int xlrmpprop(xlist* l, xpnode* p);

// Finding elements: null when nothing matches.
xelem* xlefind(const xlist* l, const char* value, const char* name);
xelem* xlfind(const xlist* l, const char* value);
xelem* xnlefind(const xlist* l, const char* value, const char* name,
                std::size_t count);
xelem* xlzfind(const xlist* l, const char* value, const char* name);
// Translation through a list of (key name, result name) elements; "?" for
// an empty list.  The result belongs to the list or is `value` itself.
const char* xtradprop(const xlist* l, const char* value, const char* keyname,
                      const char* resname);

// Apply: calls fn(element, arg) while it returns non-zero; returns the
// element for which it returned 0, or null.
using xapply_fn = int (*)(xelem*, void*);
xelem* xlapply(xlist* l, xapply_fn fn, void* arg);
xelem* xeapply(xelem* e, xapply_fn fn, void* arg);  // from the one after e

// Sorting.  xlsort hands the comparator two xelem** entries, xlpsnsort two
// xpsn* entries.  RETNON (list untouched) when the array cannot be had.
struct xpsn {
  xelem* elem;
  int pos;  // place before the sort, from 0
};
using xcmp_fn = int (*)(const void*, const void*);
[[nodiscard]] int xlsort(xlist* l, xcmp_fn cmp);
[[nodiscard]] int xlpsnsort(xlist* l, xcmp_fn cmp);

// Comparators for xlsort ("NOM").
int zurp(const void* a, const void* b);
int filecmp(const void* a, const void* b);
// Comparators for xlpsnsort (g_xlist.psortname, column_sort, xsort_order).
int psnzurp(const void* a, const void* b);
int psncasezurp(const void* a, const void* b);
int psnfilecmp(const void* a, const void* b);
int psncasefilecmp(const void* a, const void* b);
int psntabzurp(const void* a, const void* b);
int psntabcasezurp(const void* a, const void* b);

// Debugging dump of one element on standard error.
void xprtelm(const xelem* e);

}  // namespace qvs

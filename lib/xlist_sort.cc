// Sorting of property lists and the comparators the sorts are given: an
// array of the elements (or of their places) sorted by qsort, then the
// chain relinked in its order.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib/common.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {

constexpr const char* kNom = "NOM";
constexpr const char* kMemProbleme = "Probleme d'allocation memoire";

// Walks the chain once; an empty list (elems null) gives 0, so sort_list returns RETOUI without
// allocating.
std::size_t count_elems(const xlist* l) {
  std::size_t n = 0;
  for (const xelem* e = l->elems; e != nullptr; e = e->next) ++n;
  return n;
}

// Entry is what qsort moves: xelem* for xlsort, xpsn for xlpsnsort. elem_of maps an entry back to
// its element, and cmp must take pointers to Entry.
template <typename Entry, typename ElemOf>
int sort_list(xlist* l, xcmp_fn cmp, ElemOf elem_of) {
  if (l == nullptr || cmp == nullptr) return RETNON;
  std::size_t n = count_elems(l);
  if (n == 0) return RETOUI;
  // Keeps (n + 1) * sizeof(Entry) from overflowing; one entry more than n is allocated.
  if (n >= SIZE_MAX / sizeof(Entry) - 1) {
    pspace(kMemProbleme);
    return RETNON;
  }
  auto* arr = static_cast<Entry*>(xmalloc((n + 1) * sizeof(Entry)));
  if (arr == nullptr) {
    pspace(kMemProbleme);
    return RETNON;
  }
  std::size_t i = 0;
  for (xelem* e = l->elems; e != nullptr; e = e->next, ++i) {
    // An xpsn records the element's original place i, which the psn comparators use to keep
    // elements that lack the key in their old order.
    if constexpr (std::is_same_v<Entry, xpsn>)
      arr[i] = xpsn{e, static_cast<int>(i)};
    else
      arr[i] = e;
  }
  // qsort is not stable, so elements with equal keys may swap unless the comparator breaks ties by
  // pos.
  std::qsort(arr, n, sizeof(Entry), cmp);
  // Relinks prev and next in array order; with n = 3, arr[0] gets a null prev and arr[2] a null
  // next.
  for (i = 0; i < n; ++i) {
    xelem* e = elem_of(arr[i]);
    e->prev = i == 0 ? nullptr : elem_of(arr[i - 1]);
    e->next = i + 1 == n ? nullptr : elem_of(arr[i + 1]);
  }
  // n is at least 1 here, so arr[0] exists.
  l->elems = elem_of(arr[0]);
  (void)xmfree(arr);
  return RETOUI;
}

}  // namespace

int xlsort(xlist* l, xcmp_fn cmp) {
  return sort_list<xelem*>(l, cmp, [](xelem* e) { return e; });
}

int xlpsnsort(xlist* l, xcmp_fn cmp) {
  return sort_list<xpsn>(l, cmp, [](const xpsn& p) { return p.elem; });
}

namespace {

// A sort key: bytes [p, p + n).  A key ends like a string: the byte past its
// end reads as 0.
struct key_view {
  const char* p;
  std::size_t n;
};

// Past the end the key reads as 0, so a prefix sorts first: "ab" against "abc" compares 0 with
// 'c'.
int key_at(const key_view& k, std::size_t i) {
  return i < k.n ? static_cast<unsigned char>(k.p[i]) : 0;
}

int cmp_exact(const key_view& a, const key_view& b) {
  std::size_t n = a.n > b.n ? a.n : b.n;
  for (std::size_t i = 0; i < n; ++i) {
    int ca = key_at(a, i), cb = key_at(b, i);
    // Bytes are compared unsigned, so bytes from 0x80 up sort after ASCII.
    if (ca != cb) return ca - cb;
  }
  return 0;
}

int cmp_case(const key_view& a, const key_view& b) {
  std::size_t n = a.n > b.n ? a.n : b.n;
  for (std::size_t i = 0; i < n; ++i) {
    // Keys that differ only in case fall through to cmp_exact, so "a" and "A" still get a fixed
    // order, with 'A' first.
    int ca = std::toupper(key_at(a, i)), cb = std::toupper(key_at(b, i));
    if (ca != cb) return ca - cb;
  }
  return cmp_exact(a, b);
}

bool is_key(const key_view& k, const char* s) {
  // Lengths must agree, so "/x" does not count as "/".
  std::size_t n = std::strlen(s);
  return k.n == n && std::memcmp(k.p, s, n) == 0;
}

// "/" sorts before everything, ".." before everything but "/".  Sets *r and
// returns true when one of the two keys decides.
bool special_first(const key_view& a, const key_view& b, int* r) {
  // "/" is tested first, so "/" against ".." gives -1 for the "/" side.
  for (const char* s : {"/", ".."}) {
    bool sa = is_key(a, s), sb = is_key(b, s);
    if (sa || sb) {
      *r = sa && sb ? 0 : (sa ? -1 : 1);
      return true;
    }
  }
  return false;
}

// The value of the first property `name` of e as a key; false when missing.
bool elem_key(const xelem* e, const char* name, key_view* k) {
  if (e == nullptr || name == nullptr) return false;
  const xpnode* p = e->props;
  while (p != nullptr &&
         (p->name == nullptr || std::strcmp(p->name, name) != 0))
    p = p->next;
  // Only the first property with this name is looked at; if it has no value or has ival set, the
  // key counts as missing.
  if (p == nullptr || p->value == nullptr || p->ival) return false;
  *k = key_view{p->value, std::strlen(p->value)};
  return true;
}

// Cuts the key down to its column (g_xlist.column_sort tabs skipped).
key_view column_of(key_view k) {
  const char* p = k.p;
  const char* end = k.p + k.n;
  // With column_sort 2 and the key "a\tb\tc", two tabs are skipped and the key becomes "c"; a key
  // with fewer tabs than that becomes empty.
  for (int c = 0; c < g_xlist.column_sort; ++c) {
    if (p == end) break;
    const void* tab = std::memchr(p, '\t', static_cast<std::size_t>(end - p));
    p = tab == nullptr ? end : static_cast<const char*>(tab) + 1;
  }
  // The column ends at the next tab or at the end of the key.
  const void* tab = std::memchr(p, '\t', static_cast<std::size_t>(end - p));
  const char* stop = tab == nullptr ? end : static_cast<const char*>(tab);
  return key_view{p, static_cast<std::size_t>(stop - p)};
}

enum class missing { first, last };

struct cmp_rule {
  bool psn;      // entries are xpsn, key is psortname
  bool special;  // "/" and ".." first
  bool nocase;
  bool column;  // column key, result times xsort_order
  missing one_missing;
};

// Returns a negative, zero or positive value, as qsort expects.
int compare(const void* va, const void* vb, const cmp_rule& r) {
  const xelem* ea;
  const xelem* eb;
  int pa = 0, pb = 0;
  const char* name;
  if (r.psn) {
    const auto* a = static_cast<const xpsn*>(va);
    const auto* b = static_cast<const xpsn*>(vb);
    ea = a->elem;
    eb = b->elem;
    pa = a->pos;
    pb = b->pos;
    name = g_xlist.psortname;
  } else {
    ea = *static_cast<xelem* const*>(va);
    eb = *static_cast<xelem* const*>(vb);
    name = kNom;
  }
  key_view ka{}, kb{};
  bool ha = elem_key(ea, name, &ka), hb = elem_key(eb, name, &kb);
  int res;
  // When only one element has the key, one_missing decides whether the keyless one goes first or
  // last; two keyless psn entries keep their pos order.
  if (!ha || !hb) {
    if (!ha && !hb)
      res = r.psn ? pa - pb : 0;
    else if (r.one_missing == missing::first)
      res = ha ? 1 : -1;
    else
      res = ha ? -1 : 1;
  } else {
    if (r.column) {
      ka = column_of(ka);
      kb = column_of(kb);
    }
    // special_first sets res only when it returns true; otherwise the ordinary comparison runs.
    if (!(r.special && special_first(ka, kb, &res)))
      res = r.nocase ? cmp_case(ka, kb) : cmp_exact(ka, kb);
  }
  // xsort_order scales only column sorts; a negative value reverses them, including where keyless
  // elements go.
  return r.column ? res * g_xlist.xsort_order : res;
}

}  // namespace

// Compares xelem* entries on NOM, for xlsort.
int zurp(const void* a, const void* b) {
  return compare(a, b, {false, false, false, false, missing::first});
}
int filecmp(const void* a, const void* b) {
  return compare(a, b, {false, true, false, false, missing::first});
}
// The psn comparators take xpsn entries, for xlpsnsort.
int psnzurp(const void* a, const void* b) {
  return compare(a, b, {true, false, false, false, missing::last});
}
int psncasezurp(const void* a, const void* b) {
  return compare(a, b, {true, false, true, false, missing::last});
}
int psnfilecmp(const void* a, const void* b) {
  return compare(a, b, {true, true, false, false, missing::first});
}
int psncasefilecmp(const void* a, const void* b) {
  return compare(a, b, {true, true, true, false, missing::first});
}
int psntabzurp(const void* a, const void* b) {
  return compare(a, b, {true, false, false, true, missing::last});
}
int psntabcasezurp(const void* a, const void* b) {
  return compare(a, b, {true, false, true, true, missing::last});
}

}  // namespace qvs

/*
 * Builds property lists from three record types. A list owns a doubly linked chain of elements and
 * a singly linked chain of list properties, and each element owns a singly linked chain of
 * property nodes. Every record, name and copied value comes from xmalloc through xl_new or
 * xl_strdup and goes back through xmfree. Insertions go through make_node, prepend and append,
 * removals through unlink_node and free_node, and name lookups through find_node and match_value,
 * so the rules on null or empty names and integer cells sit in those helpers. The sort settings
 * that the comparators read are defined here too.
 */
#include "lib/xlist.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/common.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 3101;

// constinit gives these settings their initial values before any code runs.
constinit xlist_state g_xlist;

namespace {

// The default property name that marks an element for the navigation helpers and xlfind.
constexpr const char* kNom = "NOM";
// Element-property insertions report failures with the French text; list-property insertions and
// new elements use the English one.
constexpr const char* kMemProblem = "Memory allocation problem";
constexpr const char* kMemProbleme = "Probleme d'allocation memoire";

// Copies s with its terminator into xmalloc storage, or returns null when that fails; s must not
// be null.
char* xl_strdup(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(xmalloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

// Value-initialises a T in raw xmalloc storage, so every member takes its default (null links,
// ival false); the result is released with xmfree, not delete.
template <typename T>
T* xl_new() {
  void* p = xmalloc(sizeof(T));
  return p == nullptr ? nullptr : new (p) T{};
}

// A null never matches, not even another null, so a node without a name is never found.
bool same(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Frees a node with its name and, unless it holds an integer, its value.
void free_node(xpnode* p, bool free_name = true, bool free_value = true) {
  if (free_name && p->name != nullptr) (void)xmfree(p->name);
  if (free_value && !p->ival && p->value != nullptr) (void)xmfree(p->value);
  (void)xmfree(p);
}

// Reads next before each node is freed; values go too unless the node holds an integer.
void free_chain(xpnode* p, bool free_names) {
  while (p != nullptr) {
    xpnode* next = p->next;
    free_node(p, free_names);
    p = next;
  }
}

// Searches from p in chain order; a null name finds nothing. Returning the first match means a
// duplicate name hides later ones.
xpnode* find_node(xpnode* p, const char* name) {
  if (name == nullptr) return nullptr;
  for (; p != nullptr; p = p->next)
    if (same(p->name, name)) return p;
  return nullptr;
}

bool has_prop(const xelem* e, const char* name) {
  return find_node(e->props, name) != nullptr;
}

// A new node named `name` (copied) holding value; null when memory runs out,
// reported with msg unless it is null (the copy and modify operations fail
// silently).
xpnode* make_node(const char* name, char* value, const char* msg) {
  // The name is copied but value is stored as given, so on any failure the caller still owns
  // value.
  xpnode* p = xl_new<xpnode>();
  if (p != nullptr) {
    p->name = xl_strdup(name);
    if (p->name == nullptr) {
      (void)xmfree(p);
      p = nullptr;
    }
  }
  if (p == nullptr) {
    if (msg != nullptr) pspace(msg);
    return nullptr;
  }
  p->value = value;
  return p;
}

xpnode* prepend(xpnode** head, const char* name, char* value, const char* msg) {
  // Null or empty names are rejected silently: nothing is reported and the value is not taken.
  if (name == nullptr || *name == '\0') return nullptr;
  xpnode* p = make_node(name, value, msg);
  if (p == nullptr) return nullptr;
  p->next = *head;
  *head = p;
  return p;
}

xpnode* append(xpnode** head, const char* name, char* value, const char* msg) {
  if (name == nullptr || *name == '\0') return nullptr;
  xpnode* p = make_node(name, value, msg);
  if (p == nullptr) return nullptr;
  // Walks to the last link so the new node lands at the end; the cost grows with the chain length.
  xpnode** at = head;
  while (*at != nullptr) at = &(*at)->next;
  *at = p;
  return p;
}

// Unlinks the node `victim`, or the first node named `name` when victim is
// null.  The node, or null when there is none.
xpnode* unlink_node(xpnode** head, const char* name, const xpnode* victim) {
  // Walking the link cells instead of the nodes lets a head removal and a middle removal share one
  // assignment.
  for (xpnode** at = head; *at != nullptr; at = &(*at)->next) {
    xpnode* p = *at;
    if (victim != nullptr ? p == victim : same(p->name, name)) {
      *at = p->next;
      // Clearing next keeps the detached node from reaching the rest of the chain.
      p->next = nullptr;
      return p;
    }
  }
  return nullptr;
}

xpnode* match_value(xpnode* p, const char* value, const char* name,
                    bool prefix) {
  // Visits each node with that name in chain order. A null value accepts the first one; otherwise
  // integer cells and null values are skipped.
  for (p = find_node(p, name); p != nullptr; p = find_node(p->next, name)) {
    if (value == nullptr) return p;
    if (p->ival || p->value == nullptr) continue;
    if (prefix) {
      // Matches when the stored text is a prefix of value: stored "ab" matches "abc" but not the
      // reverse, and an empty stored text matches any value.
      if (std::strncmp(p->value, value, std::strlen(p->value)) == 0) return p;
    } else if (std::strcmp(p->value, value) == 0) {
      return p;
    }
  }
  return nullptr;
}

void free_elem_props(xelem* e, bool free_names) {
  free_chain(e->props, free_names);
  e->props = nullptr;
}

// Copies source's chain by prepending to *head (reverse order).
bool copy_chain(const xpnode* src, xpnode** head) {
  // Integer cells are copied as the raw value and texts are duplicated, so source and copy never
  // share a string.
  for (const xpnode* p = src; p != nullptr; p = p->next) {
    char* v = nullptr;
    if (p->ival) {
      v = p->value;
    } else if (p->value != nullptr) {
      v = xl_strdup(p->value);
      if (v == nullptr) return false;
    }
    xpnode* n = make_node(p->name, v, nullptr);
    if (n == nullptr) {
      // The duplicate is freed here because make_node leaves the value with the caller when it
      // fails.
      if (!p->ival && v != nullptr) (void)xmfree(v);
      return false;
    }
    n->ival = p->ival;
    n->next = *head;
    *head = n;
  }
  return true;
}

xelem* new_elem() {
  xelem* e = xl_new<xelem>();
  if (e == nullptr) pspace(kMemProblem);
  return e;
}

}  // namespace

// ---- lists ----

xlist* newlist() {
  xlist* l = xl_new<xlist>();
  if (l == nullptr) return nullptr;
  l->name = xl_strdup("");
  if (l->name == nullptr) {
    (void)xmfree(l);
    return nullptr;
  }
  l->tag = 10;
  return l;
}

void razlist(xlist* l) {
  if (l == nullptr) return;
  // Only the elements go; the list properties, name and record remain for razlprops and freelist.
  xelem* e = l->elems;
  while (e != nullptr) {
    xelem* next = e->next;
    free_elem_props(e, true);
    (void)xmfree(e);
    e = next;
  }
  l->elems = nullptr;
}

int razlprops(xlist* l) {
  if (l == nullptr) return RETNON;
  free_chain(l->props, true);
  l->props = nullptr;
  return RETOUI;
}

int freelist(xlist* l) {
  if (l == nullptr) return RETNON;
  razlist(l);
  (void)razlprops(l);
  if (l->name != nullptr) (void)xmfree(l->name);
  (void)xmfree(l);
  return RETOUI;
}

int rfreelist(xlist* l) { return freelist(l); }

int x_copy_list(const xlist* source, xlist* target) {
  if (source == nullptr || target == nullptr) return RETNON;
  // Take the source's chains first: with source == target the copies go in
  // front and are not visited again.
  const xpnode* props = source->props;
  const xelem* elems = source->elems;
  if (!copy_chain(props, &target->props)) return RETNON;
  // after tracks the last copy so copies keep source order; the first one goes at the head, in
  // front of anything target already holds.
  xelem* after = nullptr;
  for (const xelem* e = elems; e != nullptr; e = e->next) {
    xelem* n = after == nullptr ? xaddelem(target) : xpielem(after, target);
    if (n == nullptr) return RETNON;
    after = n;
    if (xelmcpy(n, e) != RETOUI) return RETNON;
  }
  return RETOUI;
}

int copy_list(const xlist* source, xlist* target) {
  if (source == nullptr || target == nullptr) return RETNON;
  if (source == target) return RETOUI;  // emptying first would lose it all
  razlist(target);
  (void)razlprops(target);
  return x_copy_list(source, target);
}

// ---- elements ----

xelem* xaddelem(xlist* l) {
  if (l == nullptr) return nullptr;
  xelem* e = new_elem();
  if (e == nullptr) return nullptr;
  // The new element becomes the head, and the old head's prev points back at it so both directions
  // stay linked.
  e->next = l->elems;
  if (e->next != nullptr) e->next->prev = e;
  l->elems = e;
  return e;
}

xelem* xpielem(xelem* after, xlist* l) {
  if (l == nullptr) return nullptr;
  // A null after means the front of the list.
  if (after == nullptr) return xaddelem(l);
  xelem* e = new_elem();
  if (e == nullptr) return nullptr;
  e->prev = after;
  e->next = after->next;
  if (e->next != nullptr) e->next->prev = e;
  after->next = e;
  return e;
}

void xinselem(xelem** at, xlist* l) {
  if (at == nullptr || l == nullptr) return;
  // An empty list or a null *at puts the new element at the front, not at the end.
  if (l->elems == nullptr || *at == nullptr) {
    *at = xaddelem(l);
    return;
  }
  xelem* before = *at;
  xelem* e = new_elem();
  // When allocation fails, *at becomes null, so callers must check it before use.
  if (e == nullptr) {
    *at = nullptr;
    return;
  }
  e->next = before;
  e->prev = before->prev;
  // With no previous element the new one is the head, so l->elems must name it.
  if (e->prev != nullptr)
    e->prev->next = e;
  else
    l->elems = e;
  before->prev = e;
  *at = e;
}

xelem* xistelem(xelem* e, xlist* l) {
  xelem* at = e;
  xinselem(&at, l);
  return at;
}

void xremelem(xelem** at, xlist* l) {
  if (at == nullptr || *at == nullptr || l == nullptr) return;
  xelem* e = *at;
  // A first element that is not this list's head belongs elsewhere:
  // unlinking it would cut this list.
  if (e->prev == nullptr && l->elems != e) return;
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    l->elems = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  *at = e->next != nullptr ? e->next : e->prev;
  free_elem_props(e, true);
  (void)xmfree(e);
}

xelem* xrmvelem(xelem* e, xlist* l) {
  if (e == nullptr || l == nullptr) return nullptr;
  xelem* at = e;
  xremelem(&at, l);
  return at;
}

// Every name is the node's own copy (insertion copies it), so the names go
// with the nodes here too.
int freeelem(xelem* e) {
  if (e == nullptr) return RETNON;
  free_elem_props(e, true);
  (void)xmfree(e);
  return RETOUI;
}

int rfreeelem(xelem* e) {
  if (e == nullptr) return RETNON;
  free_elem_props(e, true);
  (void)xmfree(e);
  return RETOUI;
}

// Finds o, the element after e (or the next one holding property name), and exchanges the places
// of e and o; returns o, or null when there is none. Example: A e B o C becomes A o B e C.
xelem* xswapelem(xelem* e, xlist* l, const char* name) {
  if (e == nullptr || l == nullptr) return nullptr;
  xelem* o = e->next;
  if (name != nullptr)
    while (o != nullptr && !has_prop(o, name)) o = o->next;
  if (o == nullptr) return nullptr;
  xelem* ep = e->prev;
  xelem* en = e->next;
  xelem* op = o->prev;
  xelem* on = o->next;
  if (ep != nullptr)
    ep->next = o;
  else
    l->elems = o;
  o->prev = ep;
  // Adjacent elements need their own case, because the general branch would set o->next to o
  // itself.
  if (en == o) {
    o->next = e;
    e->prev = o;
  } else {
    o->next = en;
    en->prev = o;
    op->next = e;
    e->prev = op;
  }
  e->next = on;
  if (on != nullptr) on->prev = e;
  return o;
}

int xelmcpy(xelem* target, const xelem* source) {
  if (target == nullptr || source == nullptr) return RETNON;
  // Source's properties are prepended in reverse order, in front of target's own.
  return copy_chain(source->props, &target->props) ? RETOUI : RETNON;
}

// ---- navigation ----

xelem* xefirstelm(const xlist* l, const char* name) {
  if (l == nullptr || name == nullptr) return nullptr;
  for (xelem* e = l->elems; e != nullptr; e = e->next)
    if (has_prop(e, name)) return e;
  return nullptr;
}

xelem* xenextelm(const xelem* e, const char* name) {
  if (e == nullptr) return nullptr;
  // A null or empty name falls back to "NOM", whereas xefirstelm returns null for a null name.
  if (name == nullptr || *name == '\0') name = kNom;
  for (xelem* n = e->next; n != nullptr; n = n->next)
    if (has_prop(n, name)) return n;
  return nullptr;
}

xelem* xeprevelm(const xelem* e, const char* name) {
  if (e == nullptr) return nullptr;
  if (name == nullptr || *name == '\0') name = kNom;
  for (xelem* p = e->prev; p != nullptr; p = p->prev)
    if (has_prop(p, name)) return p;
  return nullptr;
}

xelem* xfirstelm(const xlist* l) { return xefirstelm(l, kNom); }
xelem* xnextelm(const xelem* e) { return xenextelm(e, kNom); }
xelem* xprevelm(const xelem* e) { return xeprevelm(e, kNom); }

xelem* xelastelm(const xlist* l, const xelem* start, const char* name) {
  if (l == nullptr || name == nullptr) return nullptr;
  xelem* found = nullptr;
  // Scans from start (or the head) to the end and keeps the last element holding name, so the
  // whole remainder is always read.
  for (xelem* e = start != nullptr ? const_cast<xelem*>(start) : l->elems;
       e != nullptr; e = e->next)
    if (has_prop(e, name)) found = e;
  return found;
}

xelem* xlastelm(const xlist* l) {
  if (l == nullptr || l->elems == nullptr) return nullptr;
  xelem* e = l->elems;
  while (e->next != nullptr) e = e->next;
  return e;
}

// ---- element properties ----

char** xgetprop(xelem* e, const char* name) {
  xpnode* p = xgetpnode(e, name);
  // This is the address of the node's value cell; writing through it replaces the value without
  // freeing the old one.
  return p == nullptr ? nullptr : &p->value;
}

xpnode* xgetpnode(xelem* e, const char* name) {
  return e == nullptr ? nullptr : find_node(e->props, name);
}

xpnode* xnextpnode(xpnode* p, const char* name) {
  return p == nullptr ? nullptr : find_node(p->next, name);
}

xpnode* xegetpnode(xelem* e, const char* value, const char* name) {
  return e == nullptr ? nullptr : match_value(e->props, value, name, false);
}

xpnode* xengetpnode(xelem* e, const char* value, const char* name) {
  return e == nullptr ? nullptr : match_value(e->props, value, name, true);
}

xpnode* xputprop(xelem* e, const char* name, char* value) {
  if (e == nullptr) return nullptr;
  return prepend(&e->props, name, value, kMemProbleme);
}

xpnode* xaddprop(xelem* e, const char* name, char* value) {
  if (e == nullptr) return nullptr;
  return append(&e->props, name, value, kMemProbleme);
}

xpnode* xaddprop_tail(xelem* e, xpnode** tail, const char* name, char* value) {
  if (e == nullptr || tail == nullptr) return nullptr;
  // A missing tail, or one that is no longer last, falls back to a full walk, and *tail is reset
  // to the node added.
  if (*tail == nullptr || (*tail)->next != nullptr) {
    xpnode* p = append(&e->props, name, value, kMemProbleme);
    if (p != nullptr) *tail = p;
    return p;
  }
  // The same name rule as append, checked here because this path does not go through it.
  if (name == nullptr || *name == '\0') return nullptr;
  xpnode* p = make_node(name, value, kMemProbleme);
  if (p == nullptr) return nullptr;
  (*tail)->next = p;
  *tail = p;
  return p;
}

namespace {

int modprop(xelem* e, const char* name, const char* value, bool empty_removes) {
  if (e == nullptr || name == nullptr || *name == '\0') return RETNON;
  // A null value, or an empty one when empty_removes is set, removes the first property with that
  // name and returns RETOUI even when there was none.
  if (value == nullptr || (empty_removes && *value == '\0')) {
    (void)xremprop(e, name);
    return RETOUI;
  }
  // The copy stays in xmem_ptr until a node holds it, so every failure below frees it.
  xmem_ptr<char> copy(xl_strdup(value));
  if (copy == nullptr) return RETNON;
  // Only the first node with that name is rewritten; later duplicates keep their values.
  if (xpnode* p = find_node(e->props, name); p != nullptr) {
    if (p->value != nullptr) (void)xmfree(p->value);
    p->value = copy.release();
    return RETOUI;
  }
  if (prepend(&e->props, name, copy.get(), nullptr) == nullptr) return RETNON;
  (void)copy.release();  // the node holds it
  return RETOUI;
}

}  // namespace

int xmodprop(xelem* e, const char* name, const char* value) {
  return modprop(e, name, value, false);
}

int updprop(xelem* e, const char* name, const char* value) {
  return modprop(e, name, value, true);
}

int xremprop(xelem* e, const char* name) {
  if (e == nullptr || name == nullptr) return RETNON;
  xpnode* p = unlink_node(&e->props, name, nullptr);
  if (p == nullptr) return RETNON;
  // free_node frees the value as well, unless the node holds an integer.
  free_node(p);
  return RETOUI;
}

int xrmpprop(xelem* e, xpnode* p) {
  if (e == nullptr || p == nullptr) return RETNON;
  if (unlink_node(&e->props, nullptr, p) == nullptr) return RETNON;
  free_node(p);
  return RETOUI;
}

// ---- list properties ----

char** xlgetprop(xlist* l, const char* name) {
  xpnode* p = xlgetpnode(l, name);
  return p == nullptr ? nullptr : &p->value;
}

xpnode* xlgetpnode(xlist* l, const char* name) {
  return l == nullptr ? nullptr : find_node(l->props, name);
}

char** xlgetpropval(xlist* l, const char* name, const char* value) {
  if (l == nullptr || value == nullptr) return nullptr;
  xpnode* p = match_value(l->props, value, name, false);
  return p == nullptr ? nullptr : &p->value;
}

xpnode* xlegetpnode(xlist* l, const char* value, const char* name) {
  return l == nullptr ? nullptr : match_value(l->props, value, name, false);
}

xpnode* xlputprop(xlist* l, const char* name, char* value) {
  if (l == nullptr) return nullptr;
  return prepend(&l->props, name, value, kMemProblem);
}

xpnode* xladdprop(xlist* l, const char* name, char* value) {
  if (l == nullptr) return nullptr;
  return append(&l->props, name, value, kMemProblem);
}

xpnode* xlmodprop(xlist* l, const char* name, const char* value) {
  // Unlike xmodprop, a null value is refused instead of removing the property.
  if (l == nullptr || name == nullptr || *name == '\0' || value == nullptr)
    return nullptr;
  xmem_ptr<char> copy(xl_strdup(value));
  if (copy == nullptr) return nullptr;
  if (xpnode* p = find_node(l->props, name); p != nullptr) {
    if (!p->ival && p->value != nullptr) (void)xmfree(p->value);
    p->value = copy.release();
    // The cell now holds text, so the flag is cleared for the free and copy paths.
    p->ival = false;
    return p;
  }
  xpnode* p = prepend(&l->props, name, copy.get(), nullptr);
  if (p != nullptr) (void)copy.release();  // the node holds it
  return p;
}

xpnode* xlmodiprop(xlist* l, const char* name, std::int32_t value) {
  if (l == nullptr || name == nullptr || *name == '\0') return nullptr;
  // The integer travels in the pointer cell itself: 42 is stored as pointer value 42 and read back
  // by xpnode_ival.
  char* cell = reinterpret_cast<char*>(static_cast<std::intptr_t>(value));
  xpnode* p = find_node(l->props, name);
  if (p != nullptr) {
    // A text held here would be lost with nothing left pointing to it.
    if (!p->ival && p->value != nullptr) (void)xmfree(p->value);
  } else {
    p = prepend(&l->props, name, nullptr, nullptr);
    if (p == nullptr) return nullptr;
  }
  p->value = cell;
  p->ival = true;
  return p;
}

int xlrmvprop(xlist* l, const char* name) {
  if (l == nullptr || name == nullptr || *name == '\0') return RETNON;
  xpnode* p = unlink_node(&l->props, name, nullptr);
  if (p == nullptr) return RETNON;
  free_node(p);
  return RETOUI;
}

int xlrmviprop(xlist* l, const char* name) {
  if (l == nullptr || name == nullptr || *name == '\0') return RETNON;
  xpnode* p = unlink_node(&l->props, name, nullptr);
  if (p == nullptr) return RETNON;
  // The name and node are freed; the value cell is left alone.
  free_node(p, true, false);
  return RETOUI;
}

int xlrmpprop(xlist* l, xpnode* p) {
  if (l == nullptr || p == nullptr) return RETNON;
  if (unlink_node(&l->props, nullptr, p) == nullptr) return RETNON;
  free_node(p);
  return RETOUI;
}

// ---- finding ----

xelem* xlefind(const xlist* l, const char* value, const char* name) {
  if (l == nullptr || value == nullptr || name == nullptr) return nullptr;
  for (xelem* e = l->elems; e != nullptr; e = e->next) {
    const xpnode* p = find_node(e->props, name);
    // Through same(), a null stored value never matches.
    if (p != nullptr && same(p->value, value)) return e;
  }
  return nullptr;
}

xelem* xlfind(const xlist* l, const char* value) {
  return xlefind(l, value, kNom);
}

xelem* xnlefind(const xlist* l, const char* value, const char* name,
                std::size_t count) {
  if (l == nullptr || value == nullptr || name == nullptr) return nullptr;
  for (xelem* e = l->elems; e != nullptr; e = e->next) {
    const xpnode* p = find_node(e->props, name);
    // Only the first count characters are compared; a count of 0 matches any element whose
    // property has a value.
    if (p != nullptr && p->value != nullptr &&
        std::strncmp(p->value, value, count) == 0)
      return e;
  }
  return nullptr;
}

xelem* xlzfind(const xlist* l, const char* value, const char* name) {
  if (l == nullptr || value == nullptr || name == nullptr) return nullptr;
  for (xelem* e = l->elems; e != nullptr; e = e->next)
    if (match_value(e->props, value, name, false) != nullptr) return e;
  return nullptr;
}

const char* xtradprop(const xlist* l, const char* value, const char* keyname,
                      const char* resname) {
  // Finds the element whose keyname equals value, then one whose resname equals value, else the
  // first element, and returns its resname text or value itself when it has none. Example: value
  // "x" with no match gives the first element's resname.
  if (l == nullptr || l->elems == nullptr) return "?";
  xelem* e = xlefind(l, value, keyname);
  if (e == nullptr) e = xlefind(l, value, resname);
  if (e == nullptr) e = l->elems;
  const xpnode* p = find_node(e->props, resname);
  if (p == nullptr || p->value == nullptr) return value;
  return p->value;
}

// ---- apply ----

namespace {

xelem* apply_from(xelem* e, xapply_fn fn, void* arg) {
  if (fn == nullptr) return nullptr;
  while (e != nullptr) {
    xelem* next = e->next;  // the function may free e
    // The first zero return stops the walk and hands back that element.
    if (fn(e, arg) == 0) return e;
    e = next;
  }
  return nullptr;
}

}  // namespace

xelem* xlapply(xlist* l, xapply_fn fn, void* arg) {
  return l == nullptr ? nullptr : apply_from(l->elems, fn, arg);
}

xelem* xeapply(xelem* e, xapply_fn fn, void* arg) {
  // e itself is skipped; the walk starts at its successor.
  return e == nullptr ? nullptr : apply_from(e->next, fn, arg);
}

void xprtelm(const xelem* e) {
  if (e == nullptr) return;
  std::fprintf(stderr, "ITEM {\n");
  // Integer cells and null values print as empty text.
  for (const xpnode* p = e->props; p != nullptr; p = p->next)
    std::fprintf(stderr, "\tPROPRIETE '%s'\tALFA '%s'\n", p->name,
                 p->value != nullptr && !p->ival ? p->value : "");
  std::fprintf(stderr, "}\n");
}

}  // namespace qvs

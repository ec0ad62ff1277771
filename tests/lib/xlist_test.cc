/*
 * Exercises lists of doubly linked elements, where each element and the list itself carry a singly
 * linked chain of named properties holding xmalloc text or integers. The fixture resets the global
 * g_xlist state, builds a fresh list and, at teardown, frees it and requires g_xmem.stxmemused to
 * be back at its starting value, so any operation that leaks a block fails its test. The helpers
 * xs, props_of and noms make values and render chains as text, and noms also checks every back
 * link. Sorting is driven by settings in g_xlist that the sort tests set before each call.
 */
#include "lib/xlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {
namespace {

using prop_list = std::vector<std::pair<std::string, std::string>>;

// Property values must come from the pool because the list frees them there; a successful
// insertion takes the copy over, while a refused one leaves it with the caller.
char* xs(const char* s) {
  auto* d = static_cast<char*>(xmalloc(std::strlen(s) + 1));
  std::strcpy(d, s);
  return d;
}

// The element's properties in chain order.
prop_list props_of(const xelem* e) {
  prop_list out;
  for (const xpnode* p = e->props; p != nullptr; p = p->next)
    out.emplace_back(p->name, p->value != nullptr ? p->value : "(null)");
  return out;
}

// The "NOM" of every element in chain order ("-" when missing), checking
// the back links on the way.
std::string noms(const xlist* l) {
  std::string out;
  const xelem* prev = nullptr;
  for (xelem* e = l->elems; e != nullptr; e = e->next) {
    // The head must have a null prev and each later element must point back to the one visited
    // before it, so a bad relink by insertion, removal, swap or sort fails here.
    EXPECT_EQ(e->prev, prev);
    prev = e;
    char** v = xgetprop(e, "NOM");
    if (!out.empty()) out += ',';
    // xgetprop gives the address of the value pointer, or null when there is no NOM; for example,
    // add_noms({"a", ""}) renders as "a,-".
    out += v != nullptr ? *v : "-";
  }
  return out;
}

// Fixture: a fresh list, freed at the end; the pooled memory in use must be
// back where it started, so that every operation is seen to free what it
// owns.
class Xlist : public ::testing::Test {
 protected:
  void SetUp() override {
    // The snapshot of stxmemused is taken before newlist, so the list's own blocks also have to be
    // returned by freelist.
    g_xlist = xlist_state{};
    used_ = g_xmem.stxmemused;
    l_ = newlist();
    ASSERT_NE(l_, nullptr);
  }
  void TearDown() override {
    if (l_ != nullptr) {
      // RETOUI is the success code; freelist releases the elements, their properties and the
      // values.
      EXPECT_EQ(freelist(l_), RETOUI);
    }
    EXPECT_EQ(g_xmem.stxmemused, used_) << "pooled memory left in use";
    g_xlist = xlist_state{};
  }
  // Appends elements named by "NOM" (an empty text: no NOM at all).
  void add_noms(std::initializer_list<const char*> names) {
    // Starting from the current last element makes repeated calls append; on an empty list
    // xlastelm gives null and xpielem then creates the head.
    xelem* last = xlastelm(l_);
    for (const char* n : names) {
      last = xpielem(last, l_);
      ASSERT_NE(last, nullptr);
      if (*n != '\0') {
        ASSERT_NE(xaddprop(last, "NOM", xs(n)), nullptr);
      }
    }
  }
  // Returns null when the list is shorter than i + 1, e.g. nth(5) on three elements.
  xelem* nth(int i) {
    xelem* e = l_->elems;
    while (i-- > 0 && e != nullptr) e = e->next;
    return e;
  }

  xlist* l_ = nullptr;
  long used_ = 0;
};

TEST_F(Xlist, NewListIsEmptyWithTag10) {
  EXPECT_STREQ(l_->name, "");
  EXPECT_EQ(l_->tag, 10);
  EXPECT_EQ(l_->elems, nullptr);
  EXPECT_EQ(l_->props, nullptr);
  // A null list is reported with RETNON rather than dereferenced.
  EXPECT_EQ(freelist(nullptr), RETNON);
}

// xputprop pushes at the chain head, so the newer "a" hides the older one and xnextpnode walks on
// to the next node of the same name. Each xremprop removes only the first match: the first removal
// exposes "first", and the third finds nothing.
TEST_F(Xlist, DuplicateNamesHideOlderValues) {
  xelem* e = xaddelem(l_);
  xpnode* older = xputprop(e, "a", xs("first"));
  xpnode* newer = xputprop(e, "a", xs("second"));
  ASSERT_NE(older, nullptr);
  EXPECT_STREQ(*xgetprop(e, "a"), "second");
  EXPECT_EQ(xgetpnode(e, "a"), newer);
  EXPECT_EQ(xnextpnode(newer, "a"), older);
  EXPECT_EQ(xnextpnode(older, "a"), nullptr);
  EXPECT_EQ(xremprop(e, "a"), RETOUI);
  EXPECT_STREQ(*xgetprop(e, "a"), "first");
  EXPECT_EQ(xremprop(e, "a"), RETOUI);
  EXPECT_EQ(xremprop(e, "a"), RETNON);
}

// xaddprop appends at the chain end, while the copy functions rebuild chains by pushing at the
// front, so each copy reverses the order.
TEST_F(Xlist, AddKeepsOrderWhileCopiesReverseIt) {
  xelem* e = xaddelem(l_);
  xaddprop(e, "a", xs("1"));
  xaddprop(e, "b", xs("2"));
  xaddprop(e, "c", xs("3"));
  EXPECT_EQ(props_of(e), (prop_list{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // The target is created as e's successor, which is why other later receives two elements: e's
  // copy and the copy of that copy.
  xelem* copy = xpielem(e, l_);
  ASSERT_EQ(xelmcpy(copy, e), RETOUI);
  EXPECT_EQ(props_of(copy), (prop_list{{"c", "3"}, {"b", "2"}, {"a", "1"}}));
  // The copies are the target's own.
  EXPECT_NE(*xgetprop(copy, "a"), *xgetprop(e, "a"));

  xlist* other = newlist();
  xlputprop(l_, "p1", xs("x"));
  xlputprop(l_, "p2", xs("y"));  // list chain: p2, p1
  xaddprop(xaddelem(other), "old", xs("gone"));
  // copy_list replaces other's contents: its "old" element is freed, and the elements and list
  // properties are copied with every chain reversed, e.g. list properties p2,p1 become p1,p2.
  ASSERT_EQ(copy_list(l_, other), RETOUI);
  EXPECT_EQ(xlgetpnode(other, "p1"), other->props);  // reversed: p1, p2
  ASSERT_NE(other->elems, nullptr);
  EXPECT_EQ(props_of(other->elems),
            (prop_list{{"c", "3"}, {"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(xgetprop(other->elems, "old"), nullptr);
  EXPECT_EQ(props_of(other->elems->next),
            (prop_list{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // x_copy_list puts the copies in front of what the target holds.
  xlist* third = newlist();
  xaddprop(xaddelem(third), "NOM", xs("mine"));
  xlputprop(third, "own", xs("z"));
  ASSERT_EQ(x_copy_list(other, third), RETOUI);
  // The two copied elements have no NOM and come before the target's own "mine".
  EXPECT_EQ(noms(third), "-,-,mine");
  EXPECT_STREQ(third->props->name, "p2");
  // other's p1,p2 are reversed again to p2,p1 in front of the target's "own", which ends up third.
  EXPECT_STREQ(third->props->next->next->name, "own");
  EXPECT_EQ(copy_list(nullptr, third), RETNON);
  EXPECT_EQ(freelist(other), RETOUI);
  EXPECT_EQ(rfreelist(third), RETOUI);
}

TEST_F(Xlist, InsertionRefusesEmptyNamesAndLeavesTheValueToTheCaller) {
  xelem* e = xaddelem(l_);
  char* v = xs("kept");
  EXPECT_EQ(xputprop(e, "", v), nullptr);
  EXPECT_EQ(xputprop(e, nullptr, v), nullptr);
  EXPECT_EQ(xaddprop(e, "", v), nullptr);
  EXPECT_EQ(xlputprop(l_, "", v), nullptr);
  // Nothing was linked by any refused call.
  EXPECT_EQ(e->props, nullptr);
  EXPECT_EQ(l_->props, nullptr);
  EXPECT_STREQ(v, "kept");
  // xmfree returns -1 when it releases one of its own blocks, so the value was still the caller's.
  EXPECT_EQ(xmfree(v), -1);
}

TEST_F(Xlist, ModifyOperations) {
  struct Case {
    const char* what;
    // With updprop an empty text removes the property, while xmodprop stores it as an empty value.
    bool upd;  // updprop instead of xmodprop
    const char* value;
    bool present_after;
    const char* value_after;
  };
  const Case cases[] = {
      {"xmodprop replaces", false, "new", true, "new"},
      {"xmodprop stores empty", false, "", true, ""},
      {"xmodprop null removes", false, nullptr, false, nullptr},
      {"updprop replaces", true, "new", true, "new"},
      {"updprop empty removes", true, "", false, nullptr},
      {"updprop null removes", true, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xelem* e = xaddelem(l_);
    xputprop(e, "k", xs("old"));
    // Both calls take a const value and store a copy, as the last check of this test shows.
    int rc = c.upd ? updprop(e, "k", c.value) : xmodprop(e, "k", c.value);
    EXPECT_EQ(rc, RETOUI);
    char** v = xgetprop(e, "k");
    ASSERT_EQ(v != nullptr, c.present_after);
    if (v != nullptr) {
      EXPECT_STREQ(*v, c.value_after);
    }
    // Absent property: a new one is made (or nothing is removed).
    EXPECT_EQ(c.upd ? updprop(e, "n", c.value) : xmodprop(e, "n", c.value),
              RETOUI);
    // For the removing cases an absent "n" stays absent and the call still reports RETOUI.
    EXPECT_EQ(xgetprop(e, "n") != nullptr, c.present_after);
  }
  const char text[] = "caller's";
  xelem* e = xaddelem(l_);
  ASSERT_EQ(xmodprop(e, "c", text), RETOUI);
  // Because the text is copied, a stack array can be passed.
  EXPECT_NE(*xgetprop(e, "c"), text);  // copied
}

TEST_F(Xlist, RemoveByNode) {
  xelem* e = xaddelem(l_);
  xpnode* a = xputprop(e, "a", xs("1"));
  xpnode* b = xputprop(e, "b", xs("2"));
  xelem* other = xaddelem(l_);
  xpnode* c = xputprop(other, "c", xs("3"));
  // xrmpprop only unlinks a node found in this element's chain, so a node of another element is
  // refused and left in place.
  EXPECT_EQ(xrmpprop(e, c), RETNON);  // not in this chain
  EXPECT_EQ(xrmpprop(e, a), RETOUI);
  // xputprop made the chain b,a, so removing the tail a leaves b alone with a null next.
  EXPECT_EQ(e->props, b);
  EXPECT_EQ(b->next, nullptr);
}

TEST_F(Xlist, ListPropertiesAndIntegers) {
  xlputprop(l_, "s", xs("text"));
  ASSERT_NE(xlmodprop(l_, "s", "changed"), nullptr);
  EXPECT_STREQ(*xlgetprop(l_, "s"), "changed");
  // xlgetpropval matches both the name and the exact value.
  EXPECT_NE(xlgetpropval(l_, "s", "changed"), nullptr);
  EXPECT_EQ(xlgetpropval(l_, "s", "text"), nullptr);
  // xlegetpnode takes the value before the name.
  EXPECT_EQ(xlegetpnode(l_, "changed", "s"), xlgetpnode(l_, "s"));

  xpnode* n = xlmodiprop(l_, "count", 7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(xpnode_ival(n), 7);
  // Storing an integer over an integer node reuses the same node.
  EXPECT_EQ(xlmodiprop(l_, "count", -3), n);  // overwritten in place
  EXPECT_EQ(xpnode_ival(n), -3);
  // Integers are neither freed nor copied as text.
  xlist* copy = newlist();
  ASSERT_EQ(copy_list(l_, copy), RETOUI);
  // Copies carry integer nodes over as integers.
  EXPECT_EQ(xpnode_ival(xlgetpnode(copy, "count")), -3);
  EXPECT_EQ(freelist(copy), RETOUI);

  EXPECT_EQ(xlrmviprop(l_, "count"), RETOUI);
  EXPECT_EQ(xlgetpnode(l_, "count"), nullptr);
  EXPECT_EQ(xlrmviprop(l_, "count"), RETNON);
  // A list still holding an integer is freed without touching it.
  ASSERT_NE(xlmodiprop(l_, "left", 1234), nullptr);
  // A text property turned integer gives its text back.
  ASSERT_NE(xlmodiprop(l_, "s", 5), nullptr);
  // Text can be stored again on a node that held an integer.
  ASSERT_NE(xlmodprop(l_, "s", "text again"), nullptr);
  EXPECT_STREQ(*xlgetprop(l_, "s"), "text again");

  EXPECT_EQ(xlrmvprop(l_, ""), RETNON);
  EXPECT_EQ(xlrmvprop(l_, "s"), RETOUI);
  EXPECT_EQ(xlrmvprop(l_, "s"), RETNON);
  xpnode* p = xlputprop(l_, "p", xs("v"));
  xelem* e = xaddelem(l_);
  xpnode* foreign = xputprop(e, "q", xs("w"));
  // A node from an element's chain is not removed through the list's chain.
  EXPECT_EQ(xlrmpprop(l_, foreign), RETNON);
  EXPECT_EQ(xlrmpprop(l_, p), RETOUI);
  // Only the integer "left" remains at this point, so the appended "last" becomes the second node.
  EXPECT_EQ(xladdprop(l_, "last", xs("z")), l_->props->next);
  EXPECT_EQ(razlprops(l_), RETOUI);
  EXPECT_EQ(l_->props, nullptr);
  // razlprops clears only the list's own properties.
  EXPECT_NE(l_->elems, nullptr);  // elements stay
}

TEST_F(Xlist, ElementInsertionPlaces) {
  // With a null position, xpielem puts the new element at the head of an empty list.
  xelem* b = xpielem(nullptr, l_);  // empty list: head
  xputprop(b, "NOM", xs("b"));
  xelem* d = xpielem(b, l_);
  xputprop(d, "NOM", xs("d"));
  xelem* at = d;
  // xinselem inserts before *at and writes the new element back through the pointer.
  xinselem(&at, l_);  // before d
  xputprop(at, "NOM", xs("c"));
  // xistelem inserts before its argument, and a null argument means the head.
  xelem* a = xistelem(b, l_);  // before the head
  xputprop(a, "NOM", xs("a"));
  xelem* z = xistelem(nullptr, l_);  // null: at the head
  xputprop(z, "NOM", xs("z"));
  EXPECT_EQ(noms(l_), "z,a,b,c,d");
  EXPECT_EQ(l_->elems, z);
  xelem* none = nullptr;
  xinselem(&none, l_);  // null address content: xaddelem
  // The element made through the null address went to the head of the list and was written back.
  EXPECT_EQ(l_->elems, none);
  EXPECT_EQ(xaddelem(nullptr), nullptr);
  // A null list yields null instead of an element.
  EXPECT_EQ(xpielem(b, nullptr), nullptr);
}

TEST_F(Xlist, RemovingElementsMovesTheAddress) {
  add_noms({"a", "b", "c"});
  xelem* at = nth(2);
  // xremelem frees *at and moves the pointer to the preceding element, or to the following one
  // when the removed element was the head.
  xremelem(&at, l_);  // the last: the preceding one is left
  EXPECT_EQ(at, nth(1));
  EXPECT_EQ(noms(l_), "a,b");
  at = nth(0);
  xremelem(&at, l_);  // the first: the following one, which is now head
  EXPECT_EQ(at, l_->elems);
  EXPECT_EQ(noms(l_), "b");
  // xrmvelem returns null after removing the only element, leaving the list empty.
  EXPECT_EQ(xrmvelem(l_->elems, l_), nullptr);  // the only one
  EXPECT_EQ(l_->elems, nullptr);
  EXPECT_EQ(xrmvelem(nullptr, l_), nullptr);

  // An element of another list is not unlinked from this one.
  add_noms({"x"});
  xlist* other = newlist();
  xelem* foreign = xaddelem(other);
  xremelem(&foreign, l_);
  EXPECT_EQ(noms(l_), "x");
  // The foreign element was neither unlinked nor freed, so other still owns it.
  EXPECT_EQ(other->elems, foreign);
  EXPECT_EQ(freelist(other), RETOUI);
}

TEST_F(Xlist, FreeingUnlinkedElements) {
  for (auto fn : {&freeelem, &rfreeelem}) {
    xelem* e = xaddelem(l_);
    xputprop(e, "a", xs("1"));
    xputprop(e, "bb", xs("2"));
    // Detaching the chain by hand keeps the fixture's freelist from freeing the element a second
    // time.
    l_->elems = nullptr;  // unlinked
    EXPECT_EQ(fn(e), RETOUI);
    // A null element gives RETNON.
    EXPECT_EQ(fn(nullptr), RETNON);
  }
}

TEST_F(Xlist, SwapElements) {
  struct Case {
    const char* what;
    int from;
    const char* name;
    const char* order_after;
    const char* returned;  // NOM of the result, or null
  };
  // With no name, xswapelem swaps the element with its successor and returns the one moved
  // forward. With a name, it swaps with the first later element carrying that property. When there
  // is no partner, it changes nothing and returns null.
  const Case cases[] = {
      {"adjacent at the head", 0, nullptr, "b,a,c,d", "b"},
      {"adjacent in the middle", 1, nullptr, "a,c,b,d", "c"},
      {"adjacent at the end", 2, nullptr, "a,b,d,c", "d"},
      {"last has no next", 3, nullptr, "a,b,c,d", nullptr},
      {"apart by name", 0, "mark", "c,b,a,d", "c"},
      {"apart, end reached", 1, "end", "a,d,c,b", "d"},
      {"name nowhere later", 2, "nothere", "a,b,c,d", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // razlist empties the list between cases, and the memory check at teardown covers every
    // rebuild.
    razlist(l_);
    add_noms({"a", "b", "c", "d"});
    // Only the presence of "mark" and "end" matters, so empty values are enough.
    xputprop(nth(2), "mark", xs(""));
    xputprop(nth(3), "end", xs(""));
    xelem* o = xswapelem(nth(c.from), l_, c.name);
    EXPECT_EQ(noms(l_), c.order_after);
    if (c.returned == nullptr) {
      EXPECT_EQ(o, nullptr);
    } else {
      ASSERT_NE(o, nullptr);
      EXPECT_STREQ(*xgetprop(o, "NOM"), c.returned);
    }
  }
}

TEST_F(Xlist, NavigationByName) {
  add_noms({"", "a", "", "b", ""});
  xputprop(nth(0), "k", xs("1"));
  xputprop(nth(2), "k", xs("2"));
  xputprop(nth(3), "k", xs("3"));
  // Elements 0, 2 and 4 have no NOM, and the plain navigation calls skip them.
  EXPECT_EQ(xfirstelm(l_), nth(1));
  EXPECT_EQ(xnextelm(nth(1)), nth(3));
  EXPECT_EQ(xnextelm(nth(3)), nullptr);
  EXPECT_EQ(xprevelm(nth(3)), nth(1));
  EXPECT_EQ(xprevelm(nth(1)), nullptr);
  // The xe variants test a named property instead of NOM.
  EXPECT_EQ(xefirstelm(l_, "k"), nth(0));
  EXPECT_EQ(xenextelm(nth(0), "k"), nth(2));
  EXPECT_EQ(xenextelm(nth(0), ""), nth(1));  // "NOM" by default
  EXPECT_EQ(xenextelm(nth(0), nullptr), nth(1));
  EXPECT_EQ(xeprevelm(nth(4), "k"), nth(3));
  EXPECT_EQ(xeprevelm(nth(4), nullptr), nth(3));
  // xelastelm finds the last element carrying the name, searching from the given element onward or
  // over the whole list when it is null.
  EXPECT_EQ(xelastelm(l_, nullptr, "k"), nth(3));
  EXPECT_EQ(xelastelm(l_, nth(4), "k"), nullptr);
  EXPECT_EQ(xelastelm(l_, nth(1), "NOM"), nth(3));
  EXPECT_EQ(xlastelm(l_), nth(4));
  // Unlike xenextelm, xefirstelm does not default to NOM when the name is null.
  EXPECT_EQ(xefirstelm(l_, nullptr), nullptr);
}

TEST_F(Xlist, ValueMatchingLookups) {
  xelem* e = xaddelem(l_);
  xputprop(e, "ext", xs(""));
  xputprop(e, "ext", xs(".tar"));
  xputprop(e, "ext", xs(".gz"));  // chain: .gz .tar ""
  struct Case {
    const char* what;
    bool prefix;
    const char* value;
    const char* found;  // value of the node found, or null
  };
  // xegetpnode wants an exact value and scans every duplicate, while a null value takes the first
  // node of the name. xengetpnode wants the node's value to be a prefix of the argument, first in
  // chain order: ".tar.Z" skips ".gz" and takes ".tar", and ".g" is shorter than ".gz", so only ""
  // matches.
  const Case cases[] = {
      {"exact, first", false, ".gz", ".gz"},
      {"exact, a later duplicate", false, ".tar", ".tar"},
      {"exact, none", false, ".tarx", nullptr},
      {"null value: first of the name", false, nullptr, ".gz"},
      {"prefix of the value", true, ".tar.Z", ".tar"},
      {"empty node value matches all", true, "zzz", ""},
      {"value shorter than node", true, ".g", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xpnode* p = c.prefix ? xengetpnode(e, c.value, "ext")
                         : xegetpnode(e, c.value, "ext");
    if (c.found == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_STREQ(p->value, c.found);
    }
  }
}

TEST_F(Xlist, FindingElements) {
  add_noms({"alpha", "beta", "alphabet"});
  xelem* b = nth(1);
  xputprop(b, "tag", xs("old"));
  xputprop(b, "tag", xs("new"));  // first "tag" of b is "new"
  // xlfind compares against NOM.
  EXPECT_EQ(xlfind(l_, "beta"), b);
  EXPECT_EQ(xlfind(l_, "gamma"), nullptr);
  EXPECT_EQ(xlefind(l_, "old", "tag"), nullptr);  // only the first counts
  EXPECT_EQ(xlzfind(l_, "old", "tag"), b);        // every duplicate counts
  // Only the first 5 bytes are compared, so "alphaXYZ" matches "alpha"; with n = 20 the terminator
  // takes part, so "alphabet" matches only the third element.
  EXPECT_EQ(xnlefind(l_, "alphaXYZ", "NOM", 5), nth(0));
  EXPECT_EQ(xnlefind(l_, "alphabet", "NOM", 20), nth(2));
  EXPECT_EQ(xnlefind(l_, "alp", "NOM", 5), nullptr);  // ends alone
  EXPECT_EQ(xlfind(nullptr, "beta"), nullptr);
}

TEST_F(Xlist, TranslationList) {
  // An empty translation list gives "?".
  EXPECT_STREQ(xtradprop(l_, "x", "code", "text"), "?");
  xelem* e1 = xpielem(nullptr, l_);
  xaddprop(e1, "code", xs("1"));
  xaddprop(e1, "text", xs("one"));
  xelem* e2 = xpielem(e1, l_);
  xaddprop(e2, "code", xs("2"));
  xaddprop(e2, "text", xs("two"));
  xelem* e3 = xpielem(e2, l_);
  xaddprop(e3, "code", xs("3"));  // no text
  struct Case {
    const char* value;
    const char* result;
  };
  // The value is matched against the key or the result property of each element; with no match the
  // first element's result is used, and an element without a result gives back the value itself.
  const Case cases[] = {
      {"2", "two"},    // by key
      {"two", "two"},  // by result
      {"9", "one"},    // nothing matches: the first element
      {"3", "3"},      // the element lacks the result: the value itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(xtradprop(l_, c.value, "code", "text"), c.result);
  }
}

TEST_F(Xlist, ApplyStopsAtTheFirstZero) {
  add_noms({"a", "b", "stop", "c"});
  struct seen {
    std::string names;
  } s;
  // A captureless lambda converts to the plain function pointer that xlapply expects.
  auto fn = [](xelem* e, void* arg) -> int {
    auto* sp = static_cast<seen*>(arg);
    const char* n = *xgetprop(e, "NOM");
    sp->names += n;
    return std::strcmp(n, "stop") != 0;
  };
  // xlapply visits from the head and returns the first element for which fn gives 0.
  EXPECT_EQ(xlapply(l_, fn, &s), nth(2));
  EXPECT_EQ(s.names, "abstop");
  s.names.clear();
  // xeapply begins after the given element and returns null when fn never gives 0.
  EXPECT_EQ(xeapply(nth(2), fn, &s), nullptr);  // starts after "stop"
  EXPECT_EQ(s.names, "c");
}

TEST_F(Xlist, SortingRelinksTheChain) {
  EXPECT_EQ(xlsort(l_, zurp), RETOUI);  // empty
  add_noms({"only"});
  EXPECT_EQ(xlsort(l_, zurp), RETOUI);
  EXPECT_EQ(l_->elems->prev, nullptr);
  // A single element is left with both links null.
  EXPECT_EQ(l_->elems->next, nullptr);

  razlist(l_);
  add_noms({"c", "a", "", "b", "..", "/", "."});
  ASSERT_EQ(xlsort(l_, zurp), RETOUI);
  // zurp puts the element without NOM first and the rest in byte order, so "." comes before "..",
  // and "..", with '.' below '/', comes before "/".
  EXPECT_EQ(noms(l_), "-,.,..,/,a,b,c");
  ASSERT_EQ(xlsort(l_, filecmp), RETOUI);
  // filecmp also puts the element without NOM first, then orders "/" before ".." before ".", and
  // the remaining names by bytes.
  EXPECT_EQ(noms(l_), "-,/,..,.,a,b,c");
}

TEST_F(Xlist, PositionSortsKeepMissingKeysInTheirEarlierOrder) {
  using keyed = std::vector<std::pair<const char*, const char*>>;
  // Present keys are all different: qsort need not keep ties in order.
  const keyed plain = {{"k1", "b"},    {"k2", nullptr}, {"k3", "B"},
                       {"k4", "/"},    {"k5", nullptr}, {"k6", ".."},
                       {"k7", "a\tz"}, {"k8", "c\ty"}};
  const keyed columns = {{"k1", "B\t2"},
                         {"k2", nullptr},
                         {"k3", "a\t1"},
                         {"k4", "c\t3"},
                         {"k5", nullptr}};
  struct Case {
    const char* what;
    const keyed* elems;
    xcmp_fn cmp;
    int column, order;
    const char* sorted;  // NOM order after the sort
  };
  // xlpsnsort sorts by the property named in g_xlist.psortname. The psn*zurp comparators put
  // missing keys last and the filecmp ones first. The case-folded ones break ties exactly, so "B"
  // comes before "b". The tab variants compare column g_xlist.column_sort: on column 0, "B\t2",
  // "a\t1", "c\t3" order k1,k3,k4 by bytes. With order -1 the whole ascending result is reversed,
  // missing keys included.
  const Case cases[] = {
      {"psnzurp: missing last", &plain, psnzurp, 0, 1,
       "k6,k4,k3,k7,k1,k8,k2,k5"},
      {"psncasezurp: case folded, exact on a tie", &plain, psncasezurp, 0, 1,
       "k6,k4,k7,k3,k1,k8,k2,k5"},
      {"psnfilecmp: missing first, then / and ..", &plain, psnfilecmp, 0, 1,
       "k2,k5,k4,k6,k3,k7,k1,k8"},
      {"psncasefilecmp", &plain, psncasefilecmp, 0, 1,
       "k2,k5,k4,k6,k7,k3,k1,k8"},
      {"psntabzurp column 0", &columns, psntabzurp, 0, 1, "k1,k3,k4,k2,k5"},
      {"psntabcasezurp column 0", &columns, psntabcasezurp, 0, 1,
       "k3,k1,k4,k2,k5"},
      {"psntabzurp column 1", &columns, psntabzurp, 1, 1, "k3,k1,k4,k2,k5"},
      {"psntabzurp column 1 descending", &columns, psntabzurp, 1, -1,
       "k5,k2,k4,k1,k3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    razlist(l_);
    xelem* last = nullptr;
    for (const auto& [nom, key] : *c.elems) {
      last = xpielem(last, l_);
      xputprop(last, "NOM", xs(nom));
      if (key != nullptr) xputprop(last, "key", xs(key));
    }
    // These global settings are read by the sort, and the fixture resets them at teardown.
    g_xlist.psortname = "key";
    g_xlist.column_sort = c.column;
    g_xlist.xsort_order = c.order;
    ASSERT_EQ(xlpsnsort(l_, c.cmp), RETOUI);
    EXPECT_EQ(noms(l_), c.sorted);
  }
}

// Calls the comparators directly on pairs of xpsn. This test has no fixture, so it resets g_xlist
// and frees its own list.
TEST(XlistCompare, ByteOrderAndColumns) {
  // Exact comparison is by unsigned bytes and gives the byte difference.
  xlist* l = newlist();
  xelem* a = xpielem(nullptr, l);
  xelem* b = xpielem(a, l);
  struct Case {
    const char* what;
    const char* ka;
    const char* kb;
    xcmp_fn cmp;
    int column;
    int sign;
  };
  // Bytes compare unsigned, so 0xE9 sorts after 'z'. A tab ends a key, and a column past the end
  // compares as empty on both sides. filecmp puts an empty key first and orders "/" before ".."
  // before ".".
  const Case cases[] = {
      {"unsigned bytes", "\xe9", "z", psnzurp, 0, 1},
      {"prefix sorts first", "ab", "abc", psnzurp, 0, -1},
      {"equal", "x", "x", psnzurp, 0, 0},
      {"case folded", "abc", "ABD", psncasezurp, 0, -1},
      {"case tie falls back to exact", "a", "A", psncasezurp, 0, 1},
      {"tab ends the key", "ab\tz", "ab", psntabzurp, 0, 0},
      {"column past the end is empty", "a", "b", psntabzurp, 3, 0},
      {"second column", "z\t1", "a\t2", psntabzurp, 1, -1},
      {"empty key before others", "", "a", psnfilecmp, 0, -1},
      {"two slashes equal", "/", "/", psnfilecmp, 0, 0},
      {"dotdot before dot", "..", ".", psnfilecmp, 0, -1},
      {"slash before dotdot", "..", "/", psnfilecmp, 0, 1},
  };
  g_xlist = xlist_state{};
  g_xlist.psortname = "k";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    razlist(l);
    a = xpielem(nullptr, l);
    b = xpielem(a, l);
    xputprop(a, "k", xs(c.ka));
    xputprop(b, "k", xs(c.kb));
    g_xlist.column_sort = c.column;
    xpsn pa{a, 0}, pb{b, 1};
    int r = c.cmp(&pa, &pb);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << r;
  }
  g_xlist.column_sort = 0;
  razlist(l);
  a = xpielem(nullptr, l);
  b = xpielem(a, l);
  xputprop(a, "k", xs("\xe9"));
  xputprop(b, "k", xs("a"));
  xpsn pa{a, 0}, pb{b, 1};
  // The result is the byte difference itself, 0xE9 - 'a' = 233 - 97 = 136, not just its sign.
  EXPECT_EQ(psnzurp(&pa, &pb), 0xe9 - 'a');
  g_xlist = xlist_state{};
  EXPECT_EQ(freelist(l), RETOUI);
}

TEST(XlistPrint, DumpsOneElement) {
  xlist* l = newlist();
  xelem* e = xaddelem(l);
  xaddprop(e, "name", xs("v1"));
  xaddprop(e, "n_size", xs("12"));
  testing::internal::CaptureStderr();
  xprtelm(e);
  // xprtelm writes "ITEM {", then one tab-indented PROPRIETE and ALFA line per property in chain
  // order, then "}".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ITEM {\n\tPROPRIETE 'name'\tALFA 'v1'\n"
            "\tPROPRIETE 'n_size'\tALFA '12'\n}\n");
  EXPECT_EQ(freelist(l), RETOUI);
}

}  // namespace
}  // namespace qvs

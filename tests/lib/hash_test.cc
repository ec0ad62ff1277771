/*
 * Tests the hash table: sizing from a slot count, the key hash, text keys, fixed-length keys and
 * keys reached through a key function, duplicates and null arguments, growth by extension, hini2
 * tables that chain through empty buckets, removal inside chains and during a walk, and the checks
 * that refuse a damaged table. Records belong to the caller and lookups return the inserted
 * pointers themselves, so every record and its name must outlive the table. hfirst and hnext take
 * only the table, so the walk's position is kept in it.
 */
#include "lib/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/log.h"

namespace qvs {
namespace {

// A record keyed by the text pointer in its first word.
struct named {
  const char* name;
  int value;
};

// Follows next from the table's free list, giving how many overflow nodes are still unused.
int free_nodes(const htable* t) {
  int n = 0;
  for (const hnode* p = t->freelist; p != nullptr; p = p->next) ++n;
  return n;
}

// Every record of a walk, with how often it was seen.
std::map<const void*, int> walk(htable* t) {
  std::map<const void*, int> seen;
  // A count above 1 would mean the walk returned that record more than once.
  for (void* r = hfirst(t); r != nullptr; r = hnext(t)) ++seen[r];
  return seen;
}

struct table_deleter {
  // Fails the test if hfin does not return HOK when a table_ptr is destroyed.
  void operator()(htable* t) const { EXPECT_EQ(hfin(t), HOK); }
};
using table_ptr = std::unique_ptr<htable, table_deleter>;

// Records with generated names that outlive the table.
struct records {
  std::vector<std::string> names;
  std::vector<named> recs;
  // Both vectors are reserved up front because each recs entry points at a string in names;
  // reallocating names could move those strings.
  explicit records(int n, const char* prefix = "key") {
    names.reserve(n);
    recs.reserve(n);
    for (int i = 0; i < n; ++i) {
      names.push_back(prefix + std::to_string(i));
      recs.push_back({names.back().c_str(), i});
    }
  }
};

TEST(Hash, SizingGivesHalfTheSlotsAsBuckets) {
  struct Case {
    int size, buckets, overflow;
  };
  // Pins the slot split, e.g. 201 slots give 101 buckets and 100 overflow nodes; at 0, 1 or 2
  // slots there is still one bucket and one overflow node.
  const Case cases[] = {{0, 1, 1}, {1, 1, 1},    {2, 1, 1},      {3, 2, 1},
                        {4, 3, 1}, {93, 47, 46}, {201, 101, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    table_ptr t(hini(c.size, HKEY_TEXT, nullptr));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nbuckets, c.buckets);
    EXPECT_EQ(free_nodes(t.get()), c.overflow);
    // The free list runs in slot order from the first overflow slot.
    EXPECT_EQ(t->freelist, &t->nodes[c.buckets]);
  }
  struct Bad {
    int size, keylen;
  };
  // A negative size and key lengths -2 and 501 are refused by both constructors, while HKEY_MAX is
  // accepted.
  for (const Bad& b : {Bad{-1, HKEY_TEXT}, Bad{10, -2}, Bad{10, 501}}) {
    SCOPED_TRACE(b.keylen);
    EXPECT_EQ(hini(b.size, b.keylen, nullptr), nullptr);
    EXPECT_EQ(hini2(b.size, b.keylen, nullptr), nullptr);
  }
  table_ptr widest(hini(10, HKEY_MAX, nullptr));
  EXPECT_NE(widest, nullptr);
}

TEST(Hash, HashStopsAtTheFirstZeroAndTakesBytesAsSigned) {
  // For "ab" the value 97 × 8 + 98 = 874 shows each byte added to eight times the value so far;
  // the length counts the terminator, and hashing stops at the length or the first zero byte,
  // whichever comes first.
  EXPECT_EQ(hhash("ab", 3), 97u * 8 + 98);
  EXPECT_EQ(hhash("\xff", 2), 0xFFFFFFFFu);
  EXPECT_EQ(hhash("ab\0cdefg", 8), hhash("ab\0xxxxx", 8));
  EXPECT_EQ(hhash("abcdefgh", 2), hhash("ab", 3));
  EXPECT_EQ(hhash("", 1), 0u);
}

TEST(Hash, FixedKeysAreComparedInFullPastAZeroByte) {
  struct rec {
    const char* key;  // 8 bytes
  };
  const char k1[8] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  const char k2[8] = {'a', 'b', 0, 'x', 'x', 'x', 'x', 'x'};
  rec r1{k1}, r2{k2};
  // A key length of 8 makes keys fixed 8-byte blocks: the hash still stops at the zero byte, so k1
  // and k2 share a bucket, yet comparison covers all 8 bytes.
  table_ptr t(hini(10, 8, nullptr));
  ASSERT_EQ(hins(t.get(), &r1), HOK);
  ASSERT_EQ(hins(t.get(), &r2), HOK);  // same bucket, different key
  EXPECT_EQ(hlec(t.get(), k1), &r1);
  EXPECT_EQ(hlec(t.get(), k2), &r2);
  const char k3[8] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'h'};
  EXPECT_EQ(hlec(t.get(), k3), nullptr);
}

TEST(Hash, KeyFunctionReachesTheKeyOfARecord) {
  struct item {
    double weight;
    int id;
  };
  // The key function hands the table the address of id, compared over sizeof(int) bytes; on a
  // little-endian machine 7 and 263 both hash to 7, since hashing stops at the second byte only
  // for 7.
  auto key = [](const void* r) -> const void* {
    return &static_cast<const item*>(r)->id;
  };
  item a{1.5, 7}, b{2.5, 7 + 256};
  table_ptr t(hini(6, sizeof(int), key));
  EXPECT_EQ(hins(t.get(), &a), HOK);
  EXPECT_EQ(hins(t.get(), &b), HOK);
  int id = 7 + 256;
  EXPECT_EQ(hlec(t.get(), &id), &b);
  item dup{9.0, 7};
  EXPECT_EQ(hins(t.get(), &dup), HDUP);
}

TEST(Hash, InsertLookupAndDuplicates) {
  named a{"alpha", 1}, a2{"alpha", 2}, b{"beta", 3};
  table_ptr t(hini(20, HKEY_TEXT, nullptr));
  EXPECT_EQ(hins(t.get(), &a), HOK);
  EXPECT_EQ(hins(t.get(), &a2), HDUP);
  EXPECT_EQ(hins(t.get(), &b), HOK);
  // A duplicate is refused with HDUP and leaves the first record in place; lookups must match the
  // whole key, not a prefix or an extension of it.
  EXPECT_EQ(hlec(t.get(), "alpha"), &a);  // the first stays
  EXPECT_EQ(hlec(t.get(), "alph"), nullptr);
  EXPECT_EQ(hlec(t.get(), "alphabet"), nullptr);
  EXPECT_EQ(hins(nullptr, &a), HNULL);
  EXPECT_EQ(hins(t.get(), nullptr), HNULL);
  EXPECT_EQ(hlec(nullptr, "alpha"), nullptr);
  EXPECT_EQ(hlec(t.get(), nullptr), nullptr);
}

TEST(Hash, ExtensibleTableGrowsByHalfTheBucketCount) {
  records r(1000);
  table_ptr t(hini(201, HKEY_TEXT, nullptr));
  bool saw_first_extension = false;
  for (named& rec : r.recs) {
    // extblocks becomes non-null on the first insertion that finds no free node and extends the
    // table.
    bool had_ext = t->extblocks != nullptr;
    ASSERT_EQ(hins(t.get(), &rec), HOK) << rec.name;
    if (!had_ext && t->extblocks != nullptr) {
      // The insertion that needed a node got one of the 49 new ones.
      EXPECT_EQ(free_nodes(t.get()), 48);
      saw_first_extension = true;
    }
  }
  EXPECT_TRUE(saw_first_extension);
  // All 1000 records stay reachable across base and extension nodes, and the walk returns each one
  // once.
  for (named& rec : r.recs) EXPECT_EQ(hlec(t.get(), rec.name), &rec);
  auto seen = walk(t.get());
  EXPECT_EQ(seen.size(), r.recs.size());
  for (auto& [rec, n] : seen) EXPECT_EQ(n, 1);
}

TEST(Hash, Hini2BorrowsEmptyBucketsThenExtends) {
  // One-letter keys: the hash is the letter, and 3 buckets.  a d g j m all
  // land in bucket 1; b lands in bucket 2, c in bucket 0.
  named recs[] = {{"a", 0}, {"d", 0}, {"g", 0}, {"j", 0},
                  {"m", 0}, {"b", 0}, {"c", 0}};
  table_ptr t(hini2(4, HKEY_TEXT, nullptr));
  ASSERT_EQ(t->nbuckets, 3);
  for (named& r : recs) ASSERT_EQ(hins(t.get(), &r), HOK) << r.name;
  for (named& r : recs) EXPECT_EQ(hlec(t.get(), r.name), &r) << r.name;
  // Shared chains must not make the walk return a record twice.
  auto seen = walk(t.get());
  EXPECT_EQ(seen.size(), std::size(recs));
  for (auto& [rec, n] : seen)
    EXPECT_EQ(n, 1) << static_cast<const named*>(rec)->name;
  // hini2 tables refuse removal with HERR, and the record stays where it was.
  EXPECT_EQ(hsup(t.get(), "a"), HERR);  // no removal in hini2 tables
  EXPECT_EQ(hlec(t.get(), "a"), &recs[0]);
}

TEST(Hash, RemovalKeepsChainsAndRecyclesNodes) {
  // Bucket 2 of 5 holds the chain a -> f -> k; b is alone in bucket 3.
  named a{"a", 0}, f{"f", 0}, k{"k", 0}, b{"b", 0};
  struct Case {
    const char* what;
    const char* remove;
    std::vector<const named*> left;
  };
  const Case cases[] = {
      {"head of a chain", "a", {&f, &k, &b}},
      {"middle of a chain", "f", {&a, &k, &b}},
      {"end of a chain", "k", {&a, &f, &b}},
      {"alone in its bucket", "b", {&a, &f, &k}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, since every case removes a record.
    table_ptr t(hini(8, HKEY_TEXT, nullptr));
    ASSERT_EQ(t->nbuckets, 5);
    for (named* r : {&a, &f, &k, &b}) ASSERT_EQ(hins(t.get(), r), HOK);
    int before = free_nodes(t.get());
    EXPECT_EQ(hsup(t.get(), c.remove), HOK);
    EXPECT_EQ(hlec(t.get(), c.remove), nullptr);
    for (const named* r : c.left) EXPECT_EQ(hlec(t.get(), r->name), r);
    // A lone record sits in its bucket slot and frees no overflow node; removing any record of the
    // three-record chain returns one node to the free list.
    bool node_freed = std::strcmp(c.remove, "b") != 0;
    EXPECT_EQ(free_nodes(t.get()), before + (node_freed ? 1 : 0));
    EXPECT_EQ(hsup(t.get(), c.remove), HABSENT);
  }
  table_ptr t(hini(8, HKEY_TEXT, nullptr));
  EXPECT_EQ(hsup(t.get(), "zz"), HABSENT);
  EXPECT_EQ(hsup(nullptr, "a"), HNULL);
  EXPECT_EQ(hsup(t.get(), nullptr), HNULL);
}

TEST(Hash, RemovingEachRecordDuringAWalkVisitsAllOnce) {
  records r(300);
  table_ptr t(hini(41, HKEY_TEXT, nullptr));
  for (named& rec : r.recs) ASSERT_EQ(hins(t.get(), &rec), HOK);
  std::map<const void*, int> seen;
  // Removing the record just returned must neither make hnext skip a record nor return one twice.
  for (void* p = hfirst(t.get()); p != nullptr; p = hnext(t.get())) {
    ++seen[p];
    ASSERT_EQ(hsup(t.get(), static_cast<named*>(p)->name), HOK);
  }
  EXPECT_EQ(seen.size(), r.recs.size());
  EXPECT_EQ(hfirst(t.get()), nullptr);
  // Every node is free again and serves new insertions.
  for (named& rec : r.recs) ASSERT_EQ(hins(t.get(), &rec), HOK);
  EXPECT_EQ(walk(t.get()).size(), r.recs.size());
}

TEST(Hash, ExtensionFailuresAndReports) {
  // hext refuses a null table and a negative count with HERR.
  EXPECT_EQ(hext(nullptr, 4), HERR);
  table_ptr t(hini(4, HKEY_TEXT, nullptr));
  EXPECT_EQ(hext(t.get(), -1), HERR);
  int before = free_nodes(t.get());
  EXPECT_EQ(hext(t.get(), 0), HOK);  // two slots: one usable
  EXPECT_EQ(free_nodes(t.get()), before + 1);
  EXPECT_EQ(hfin(nullptr), HERR);

  // A private log at level 20 on stderr catches what hinsx reports: a duplicate and a null table,
  // each named with the label it was given.
  log_reset_for_tests();
  g_log.pref = nullptr;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(log_init(LOG_PRIVATE, "test", "HTEST", "h", 1), 0);
  xlog_setlevel(20);
  named a{"alpha", 1}, a2{"alpha", 2};
  EXPECT_EQ(hinsx(t.get(), &a, "service"), HOK);
  EXPECT_EQ(hinsx(t.get(), &a2, "service"), HDUP);
  EXPECT_EQ(hinsx(nullptr, &a2, "service"), HNULL);
  std::string out = ::testing::internal::GetCapturedStderr();
  log_reset_for_tests();
  EXPECT_NE(out.find("pspace: Error, service: `alpha' twice!"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("pspace: Internal error hinsx service `(null)': 1"),
            std::string::npos)
      << out;
}

TEST(Hash, ConsistencyCheckRefusesStrayPointers) {
  table_ptr t(hini(10, HKEY_TEXT, nullptr));
  named a{"a", 0}, d{"d", 0};
  ASSERT_EQ(hins(t.get(), &a), HOK);
  ASSERT_EQ(hext(t.get(), 4), HOK);
  ASSERT_EQ(hins(t.get(), &d), HOK);
  (void)hchk(1);
  ::testing::internal::CaptureStderr();
  // An extended table is still consistent.
  EXPECT_EQ(hlec(t.get(), "d"), &d);
  hnode stray{nullptr, nullptr};
  hnode* saved = t->freelist;
  // With the free list pointing outside the table's nodes, every call refuses: hlec returns null,
  // hins and hsup return HBADTAB, hext returns HERR, and each logs a "hchk / <call>" line with an
  // out-of-bounds message.
  t->freelist = &stray;
  EXPECT_EQ(hlec(t.get(), "a"), nullptr);
  EXPECT_EQ(hins(t.get(), &d), HBADTAB);
  EXPECT_EQ(hsup(t.get(), "a"), HBADTAB);
  EXPECT_EQ(hext(t.get(), 2), HERR);
  EXPECT_EQ(hlec(nullptr, "a"), nullptr);
  std::string out = ::testing::internal::GetCapturedStderr();
  // Restored before the deleter runs hfin on the table.
  t->freelist = saved;
  (void)hchk(0);
  for (const char* op : {"hlec", "hins", "hsup", "hext"}) {
    SCOPED_TRACE(op);
    EXPECT_NE(out.find(std::string("hchk / ") + op + " (0x"),
              std::string::npos);
  }
  EXPECT_NE(out.find("hors bornes"), std::string::npos);
  EXPECT_NE(out.find("hchk / hlec : NILPTR"), std::string::npos);
}

}  // namespace
}  // namespace qvs

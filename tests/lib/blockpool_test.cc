/*
 * Tests the process-wide block pool behind rxmalloc and rxmfree: a free block large enough is
 * reused, a too-small one is replaced in its slot, the newest free slot is taken first, the pool
 * grows only to the number of blocks held at once, and bad releases are logged without changing
 * anything. The fixture first takes every free slot so that counts start from a known state, and
 * captures stderr so tests can read the pool's log lines.
 */
#include "lib/blockpool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/log.h"

namespace qvs {
namespace {

// The pool lives for the process; each test first lends out every free
// slot so that it starts from a pool with no free slot, and gives all back
// at the end.
class BlockPool : public ::testing::Test {
 protected:
  // rxm_slots returns the slot count and stores the number of free ones in nfree; rxmalloc(1) then
  // takes each free slot.
  void SetUp() override {
    int nfree = 0;
    (void)rxm_slots(&nfree);
    for (int i = 0; i < nfree; ++i) held_.push_back(rxmalloc(1));
    ASSERT_EQ(free_slots(), 0);
    // The first capture swallows what log_init prints; the second stays open and gathers what the
    // test's pool calls log. Level 80 lets the D-coded messages through.
    log_reset_for_tests();
    g_log.pref = nullptr;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(log_init(LOG_PRIVATE, "test", "BPTEST", "bp", 1), 0);
    xlog_setlevel(80);
    (void)::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
  }
  // An open capture must be ended exactly once, so TearDown ends it only when log_text has not.
  void TearDown() override {
    if (capturing_) (void)::testing::internal::GetCapturedStderr();
    log_reset_for_tests();
    for (void* p : held_) rxmfree(p);
  }
  std::string log_text() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }
  static int free_slots() {
    int nfree = 0;
    (void)rxm_slots(&nfree);
    return nfree;
  }
  std::vector<void*> held_;
  bool capturing_ = true;
};

TEST_F(BlockPool, ReusesAFreeBlockThatIsLargeEnough) {
  // The reuses below leave alloc_count unchanged: it rises only when the pool must get a new
  // block.
  int allocs = g_blockpool.alloc_count, frees = g_blockpool.free_count;
  void* a = rxmalloc(4096);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(g_blockpool.alloc_count, allocs + 1);
  rxmfree(a);
  void* b = rxmalloc(4096);
  EXPECT_EQ(b, a);
  rxmfree(b);
  void* c = rxmalloc(100);  // smaller requests take it too
  EXPECT_EQ(c, a);
  EXPECT_EQ(g_blockpool.alloc_count, allocs + 1);
  EXPECT_EQ(g_blockpool.free_count, frees);
  rxmfree(c);
  std::string out = log_text();
  EXPECT_NE(out.find("D2007010 rxmalloc: Normal end: alloc_count="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("rxmfree: Disallocation successful: alloc_count="),
            std::string::npos)
      << out;
}

TEST_F(BlockPool, ReplacesATooSmallBlock) {
  int allocs = g_blockpool.alloc_count, frees = g_blockpool.free_count;
  void* a = rxmalloc(4096);
  rxmfree(a);
  int slots = rxm_slots(nullptr);
  // The free 4096-byte block is too small, so its slot is kept but the block is released
  // (free_count + 1) and a new one allocated (alloc_count + 2, counting a); the memset touches all
  // 8192 bytes.
  auto* b = static_cast<char*>(rxmalloc(8192));
  ASSERT_NE(b, nullptr);
  std::memset(b, 1, 8192);
  EXPECT_EQ(rxm_slots(nullptr), slots);  // same slot, new block
  EXPECT_EQ(g_blockpool.alloc_count, allocs + 2);
  EXPECT_EQ(g_blockpool.free_count, frees + 1);
  rxmfree(b);
}

TEST_F(BlockPool, TakesTheNewestFreeSlotAndGrowsOnlyWithBlocksInFlight) {
  int slots = rxm_slots(nullptr);
  void* older = rxmalloc(512);
  void* newer = rxmalloc(512);  // a new slot in front
  EXPECT_EQ(rxm_slots(nullptr), slots + 2);
  // Freed older first, the blocks come back newer first: the most recently freed slot is taken
  // first.
  rxmfree(older);
  rxmfree(newer);
  EXPECT_EQ(rxmalloc(512), newer);
  EXPECT_EQ(rxmalloc(512), older);
  rxmfree(older);
  rxmfree(newer);
  // A stream with three packets in flight settles on three blocks.
  std::vector<void*> inflight;
  // Each pass takes one block and, once three are held, frees the oldest, so no more than three
  // are ever held and 100 passes add only three slots.
  for (int i = 0; i < 100; ++i) {
    inflight.push_back(rxmalloc(4096));
    if (inflight.size() == 3) {
      rxmfree(inflight.front());
      inflight.erase(inflight.begin());
    }
  }
  for (void* p : inflight) rxmfree(p);
  EXPECT_EQ(rxm_slots(nullptr), slots + 3);
}

TEST_F(BlockPool, BadReleasesAreLoggedAndChangeNothing) {
  void* a = rxmalloc(64);
  rxmfree(a);
  int slots = rxm_slots(nullptr), nfree = free_slots();
  int frees = g_blockpool.free_count;
  char foreign[16];
  // A second release of a, a buffer never lent out, and null: none of them changes the slot count,
  // the free slots or free_count.
  rxmfree(a);
  rxmfree(foreign);
  rxmfree(nullptr);
  EXPECT_EQ(rxm_slots(nullptr), slots);
  EXPECT_EQ(free_slots(), nfree);
  EXPECT_EQ(g_blockpool.free_count, frees);
  // again gets a because it is the newest free slot, and other gets a different block, which shows
  // the double release did not put a on the free list twice.
  void* again = rxmalloc(64);
  void* other = rxmalloc(64);
  EXPECT_EQ(again, a);  // still lent out once only
  EXPECT_NE(other, a);
  rxmfree(again);
  rxmfree(other);
  std::string out = log_text();
  EXPECT_NE(out.find("E2007020 rxmfree: Warning ! Block `"), std::string::npos)
      << out;
  EXPECT_NE(out.find("' disallocated twice"), std::string::npos) << out;
  EXPECT_NE(out.find("' not allocated by rxmalloc()"), std::string::npos)
      << out;
}

#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
// The threadsafe style re-runs the test binary for the death statement; AddressSanitizer reports
// the write as use-after-poison, so rxmfree has to poison the block it keeps.
TEST(BlockPoolDeathTest, UseAfterRxmfreeIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(rxmalloc(256));
        rxmfree(const_cast<char*>(p));
        p[10] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace qvs

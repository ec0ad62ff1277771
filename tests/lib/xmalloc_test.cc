#include "lib/xmalloc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

// Reports of the allocators go through the log; the fixture sends the log
// to standard error and captures it.
class XmallocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_reset_for_tests();
    g_log.pref = nullptr;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(log_init(LOG_PRIVATE, "test", "XMTEST", "xm", 1), 0);
    xlog_setlevel(20);
    (void)::testing::internal::GetCapturedStderr();  // the start banner
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    (void)mchk(0);
    (void)xmchk(0);
    endmemlog();
    if (capturing_) (void)::testing::internal::GetCapturedStderr();
    log_reset_for_tests();
  }
  std::string reports() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }
  bool capturing_ = true;
};

TEST_F(XmallocTest, ChoosesTheSmallestClassThatHoldsTheHeader) {
  struct Case {
    std::size_t n;
    int cls;
  };
  const Case cases[] = {
      {0, 1},
      {1, 2},
      {4, 2},
      {5, 3},
      {8, 3},
      {9, 4},
      {1024, 23},
      {1025, 24},
      {1528, 24},
      {1529, 25},
      {2040, 25},
      {2041, XM_DIRECT},
      {100000, XM_DIRECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    void* p = xmalloc(c.n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(xm_block_class(p), c.cls);
    std::memset(p, 0x5A, c.n);  // every byte asked for is usable
    EXPECT_EQ(xmfree(p), -1);
  }
  EXPECT_EQ(reports(), "");
}

TEST_F(XmallocTest, CountsPooledClassSizesButNotDirectBlocks) {
  long used = g_xmem.stxmemused;
  void* a = xmalloc(100);   // class 10, 112 bytes
  void* b = xmalloc(2041);  // direct
  EXPECT_EQ(g_xmem.stxmemused, used + 112);
  EXPECT_GE(g_xmem.maxxmemused, used + 112);
  void* c = xmalloc(0);  // class 1, 8 bytes
  EXPECT_EQ(g_xmem.stxmemused, used + 120);
  long peak = g_xmem.maxxmemused;
  EXPECT_EQ(xmfree(a), -1);
  EXPECT_EQ(xmfree(b), -1);
  EXPECT_EQ(xmfree(c), -1);
  EXPECT_EQ(g_xmem.stxmemused, used);
  EXPECT_EQ(g_xmem.maxxmemused, peak);  // the peak stays
}

TEST_F(XmallocTest, FreeListIsLastInFirstOutAndChunksAreCarvedInOrder) {
  const int c = 12;  // 160 bytes, 6 per chunk
  const xm_class k = xm_classes[c];
  // Drain the class so that the next request carves a fresh chunk.
  std::vector<void*> held;
  while (g_xmem.freelist[c] != nullptr) held.push_back(xmalloc(150));
  std::vector<char*> fresh;
  for (int i = 0; i < k.per_chunk; ++i)
    fresh.push_back(static_cast<char*>(xmalloc(150)));
  for (int i = 1; i < k.per_chunk; ++i)
    EXPECT_EQ(fresh[i] - fresh[i - 1], static_cast<long>(k.size));
  EXPECT_EQ(g_xmem.freelist[c], nullptr);

  EXPECT_EQ(xmfree(fresh[1]), -1);
  EXPECT_EQ(xmfree(fresh[4]), -1);
  EXPECT_EQ(xmalloc(150), fresh[4]);
  EXPECT_EQ(xmalloc(150), fresh[1]);
  for (char* p : fresh) EXPECT_EQ(xmfree(p), -1);
  for (void* p : held) EXPECT_EQ(xmfree(p), -1);
}

TEST_F(XmallocTest, RefusesBadReleasesAndKeepsThePoolIntact) {
  long used = g_xmem.stxmemused;
  void* twice = xmalloc(40);
  ASSERT_EQ(xmfree(twice), -1);
  EXPECT_EQ(xmfree(twice), 0);
  EXPECT_EQ(g_xmem.stxmemused, used);
  // The refused release must not put the block on the free list again:
  // two allocations now give two different blocks.
  void* a = xmalloc(40);
  void* b = xmalloc(40);
  EXPECT_NE(a, b);

  void* sys = std::malloc(64);
  EXPECT_EQ(xmfree(sys), 0);
  std::free(sys);
  alignas(16) unsigned char stack[32] = {};
  EXPECT_EQ(xmfree(stack + 16), 0);
  // Headers that look like ours but name no class a block can come from.
  for (unsigned char cls : {0, 27, 200}) {
    alignas(16) unsigned char forged[32] = {0xA5, cls};
    EXPECT_EQ(xmfree(forged + 8), 0);
  }
  EXPECT_EQ(g_xmem.stxmemused, used + 2 * 48);  // a and b only
  EXPECT_EQ(xmfree(nullptr), 0);
  EXPECT_EQ(xmfree(a), -1);
  EXPECT_EQ(xmfree(b), -1);

  std::string out = reports();
  const char* expected[] = {
      "pspace: Erreur xmfree: bloc desalloue 2 fois",
      "pspace: Erreur xmfree: non cree par xmalloc",
      "pspace: xmfree(0):trying to free a nul pointer",
  };
  for (const char* e : expected) {
    SCOPED_TRACE(e);
    EXPECT_NE(out.find(e), std::string::npos) << out;
  }
  // The five foreign blocks give one line each.
  std::size_t n = 0;
  for (std::size_t at = 0;
       (at = out.find("non cree par xmalloc", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_EQ(n, 5u);
}

TEST_F(XmallocTest, ImpossibleSizesAreReportedNotAllocated) {
  EXPECT_EQ(xmalloc(SIZE_MAX), nullptr);
  EXPECT_EQ(xmalloc(SIZE_MAX - 7), nullptr);
  EXPECT_NE(reports().find("Error allocating block of size"),
            std::string::npos);
}

TEST_F(XmallocTest, GuardModeFindsDamageAroundMymallocBlocks) {
  struct Case {
    const char* what;
    long offset;  // byte written, relative to the user pointer
    const char* fault;
  };
  const Case cases[] = {
      {"one byte past the end", 10, "bad bloc footer"},
      {"one byte before the start", -1, "bad bloc header"},
  };
  ASSERT_EQ(mchk(1), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)reports();
    ::testing::internal::CaptureStderr();
    capturing_ = true;
    auto* p = static_cast<char*>(mymalloc(10));
    ASSERT_NE(p, nullptr);
    char saved = p[c.offset];
    p[c.offset] = 'x';
    EXPECT_EQ(mchk_verify(), 1);
    void* q = mymalloc(4);  // the next call reports the damage
    myfree(p);              // refused while a block is damaged
    std::string out = reports();
    EXPECT_NE(out.find(std::string("mymalloc(4):bloc ") + "0x"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.fault), std::string::npos) << out;
    EXPECT_NE(out.find("myfree("), std::string::npos) << out;
    p[c.offset] = saved;
    EXPECT_EQ(mchk_verify(), 0);
    myfree(p);
    myfree(q);
    ::testing::internal::CaptureStderr();
    capturing_ = true;
  }
  int stack_var = 0;
  myfree(&stack_var);  // unknown to the table: reported, not released
  EXPECT_NE(reports().find("unknown bloc"), std::string::npos);
}

TEST_F(XmallocTest, GuardedBlockCanBeReleasedAfterGuardModeEnds) {
  ASSERT_EQ(mchk(1), -1);
  void* p = mymalloc(100);
  void* x = xmalloc(3000);  // direct block, guarded underneath
  ASSERT_EQ(mchk(0), -1);
  myfree(p);  // released through its real system block
  EXPECT_EQ(xmfree(x), -1);
  EXPECT_EQ(reports(), "");
}

TEST_F(XmallocTest, GuardTableHasAFixedNumberOfEntries) {
  ASSERT_EQ(mchk(1), -1);
  std::vector<void*> blocks;
  int free_entries = 0;
  for (int i = 0; i < MEMTAB_SIZE; ++i)
    if (g_xmem.memtab[i].ptr == nullptr) ++free_entries;
  for (int i = 0; i < free_entries; ++i) blocks.push_back(mymalloc(1));
  EXPECT_EQ(mymalloc(1), nullptr);
  EXPECT_NE(reports().find("mymalloc: no space on memtab"), std::string::npos);
  for (void* p : blocks) myfree(p);
}

TEST_F(XmallocTest, XmallocGuardModeCatchesAnOverrun) {
  (void)xmchk(1);
  auto* p = static_cast<char*>(xmalloc(20));
  p[20] = '!';
  EXPECT_EQ(xmfree(p), 0);
  std::string out = reports();
  EXPECT_NE(out.find("bad bloc footer"), std::string::npos) << out;
  p[20] = 'T';
  EXPECT_EQ(xmfree(p), -1);
}

TEST_F(XmallocTest, XmemPtrReleasesThroughXmfree) {
  long used = g_xmem.stxmemused;
  {
    xmem_ptr<int> p(static_cast<int*>(xmalloc(sizeof(int))));
    *p = 7;
    EXPECT_EQ(g_xmem.stxmemused, used + 12);
  }
  EXPECT_EQ(g_xmem.stxmemused, used);
}

// The memory log: which file it goes to and what each call writes.
class MemLogTest : public XmallocTest {
 protected:
  void SetUp() override {
    XmallocTest::SetUp();
    ASSERT_FALSE(dir_.empty());
    for (const char* v : {"ORVA_LOGMEM", "ORVA_LOGMEM_FILE", "TMPDIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v,
                          old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    endmemlog();
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    XmallocTest::TearDown();
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testpeer::temp_dir tmp_{"memlog"};
  std::string dir_ = tmp_.path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(MemLogTest, WritesOneLinePerCallInTheChosenFile) {
  std::string file = dir_ + "/mem.log";
  // The size class of the block below gets its chunk now, so that the log
  // holds only the four calls of this test.
  (void)xmfree(xmalloc(10));
  ::setenv("ORVA_LOGMEM", "3", 1);
  ::setenv("ORVA_LOGMEM_FILE", file.c_str(), 1);
  ASSERT_EQ(inimemlog(), 0);
  void* m = mymalloc(33);
  myfree(m);
  void* x = xmalloc(10);
  (void)xmfree(x);
  endmemlog();
  std::istringstream lines(slurp(file));
  std::string l;
  const char* patterns[] = {"M 33 0x", "F 0x", "X 18 0x", "G 0x"};
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(std::getline(lines, l));
    EXPECT_EQ(l.rfind(p, 0), 0u) << l;
    // Two addresses, each written as 0x and hexadecimal digits.
    std::size_t first = l.find("0x"), second = l.find(" 0x", first);
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(l.find("0x0x"), std::string::npos) << l;
  }
}

TEST_F(MemLogTest, NamesItsOwnFileOrStaysOff) {
  struct Case {
    const char* what;
    const char* logmem;
    const char* tmpdir;  // "<dir>" stands for the test directory
    int rc;
    bool in_dir;  // a file N<pid><counter> appears in the test directory
  };
  const Case cases[] = {
      {"unset", nullptr, "<dir>", 0, false},
      {"zero", "0", "<dir>", 0, false},
      {"under TMPDIR", "3", "<dir>", 0, true},
      {"unwritable directory", "3", "/nonexistent/qvs", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.logmem)
      ::setenv("ORVA_LOGMEM", c.logmem, 1);
    else
      ::unsetenv("ORVA_LOGMEM");
    std::string tmp = std::strcmp(c.tmpdir, "<dir>") == 0 ? dir_ : c.tmpdir;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    int counter = g_xmem.memlog_counter;
    EXPECT_EQ(inimemlog(), c.rc);
    char name[64];
    std::snprintf(name, sizeof name, "/N%05d%03d", static_cast<int>(getpid()),
                  counter);
    EXPECT_EQ(::access((dir_ + name).c_str(), F_OK) == 0, c.in_dir);
    EXPECT_EQ(g_xmem.malloc_logging != 0, c.in_dir);
    endmemlog();
  }
  EXPECT_NE(reports().find("Error initializing memory logging"),
            std::string::npos);
}

#if defined(QVS_ASAN) || defined(__SANITIZE_ADDRESS__)
// Pooled blocks are poisoned while free, so AddressSanitizer still sees a
// use after xmfree.
TEST(XmallocDeathTest, UseAfterXmfreeIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(xmalloc(100));
        (void)xmfree(const_cast<char*>(p));
        p[3] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace qvs

// The shared-memory rings: a creator and an attaching side in one process
// (two attachments of one real segment, one thread each).

#include "comm/shm.h"

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "comm/conn.h"
#include "comm/transfer.h"
#include "lib/xmalloc.h"

namespace qvs {
namespace {

using namespace std::chrono_literals;

std::uint32_t ctl(const kdq_shm* s, int w) {
  return reinterpret_cast<const std::uint32_t*>(s->base)[w];
}

class Shm : public ::testing::Test {
 protected:
  void SetUp() override {
    g_shm.poll_ms = 20;
    kdq_shm* s = shm_create(65536);  // rings of 32768 bytes
    ASSERT_NE(s, nullptr);
    int err = -1;
    kdq_shm* a = shm_attach(s->shmid, &err);
    ASSERT_NE(a, nullptr) << err;
    creator = alloc_pconn();
    agent = alloc_pconn();
    creator->shm = s;
    creator->shm_role = SHM_CREATOR;
    agent->shm = a;
    agent->shm_role = SHM_ATTACHED;
  }
  void TearDown() override {
    for (pconn* c : {agent, creator}) {
      if (c == nullptr) continue;
      if (c->shm != nullptr) razshmem(c, nullptr);
      free_pconn(c);
    }
    g_shm.poll_ms = 200;
  }
  // Runs `f` on a thread; done turns true when it returns.
  void run(std::function<void()> f) {
    th = std::thread([this, f] {
      f();
      done = true;
    });
  }
  void join() {
    if (th.joinable()) th.join();
  }
  static std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(g());
    return v;
  }

  pconn* creator = nullptr;
  pconn* agent = nullptr;
  std::thread th;
  std::atomic<bool> done{false};
};

TEST_F(Shm, ControlBlockAsTheAttachingSideFindsIt) {
  const kdq_shm* s = creator->shm;
  EXPECT_EQ(s->ring, 32768u);
  EXPECT_EQ(ctl(s, shmw_id), static_cast<std::uint32_t>(s->shmid));
  EXPECT_EQ(ctl(s, shmw_size), 65536u);
  EXPECT_EQ(ctl(s, shmw_empty + 0), 1u);  // marked by the attaching side
  EXPECT_EQ(ctl(s, shmw_empty + 1), 1u);
  // Words 12 to 15: offsets of the buffers, never addresses.
  EXPECT_EQ(ctl(s, shmw_att_buf1), 64u + 32768u);
  EXPECT_EQ(ctl(s, shmw_att_buf0), 64u);
  EXPECT_EQ(ctl(s, shmw_cre_buf0), 64u);
  EXPECT_EQ(ctl(s, shmw_cre_buf1), 64u + 32768u);
  shmid_ds ds{};
  ASSERT_EQ(::shmctl(s->shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 2u * 65536u + 67u);
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(::semctl(s->semid[b], shm_sem_empty, GETVAL), 1) << b;
    EXPECT_EQ(::semctl(s->semid[b], shm_sem_full, GETVAL), 0) << b;
    EXPECT_EQ(::semctl(s->semid[b], shm_sem_lock, GETVAL), 1) << b;
  }
}

TEST_F(Shm, WriteLargerThanTheRingWaitsForTheReader) {
  const auto data = pattern(40000, 1);
  run([&] { EXPECT_EQ(shmwrite(creator, data.data(), 40000), 40000); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(shm_unread(creator), 32768);
  std::vector<std::uint8_t> got(40000);
  ASSERT_EQ(shmread(agent, got.data(), 8000), 8000);
  ASSERT_EQ(shmread(agent, got.data() + 8000, 32000), 32000);
  join();
  EXPECT_EQ(got, data);
}

TEST_F(Shm, WriteEndingAtTheReaderMarksTheBufferFull) {
  // The reader's position moves to 1000 first, so the full ring ends there.
  const auto first = pattern(1000, 2);
  ASSERT_EQ(shmwrite(agent, first.data(), 1000), 1000);
  std::vector<std::uint8_t> got(32768 + 1);
  ASSERT_EQ(shmread(creator, got.data(), 1000), 1000);
  const auto fill = pattern(32768, 3);
  ASSERT_EQ(shmwrite(agent, fill.data(), 32768), 32768);
  const kdq_shm* s = agent->shm;
  EXPECT_EQ(ctl(s, shmw_wpos + 1), 1000u);
  EXPECT_EQ(ctl(s, shmw_rpos + 1), 1000u);
  EXPECT_EQ(ctl(s, shmw_full + 1), 1u);
  EXPECT_EQ(::semctl(s->semid[1], shm_sem_full, GETVAL), 1);
  const std::uint8_t one = 0x5a;
  run([&] { EXPECT_EQ(shmwrite(agent, &one, 1), 1); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done);  // the next write waits
  ASSERT_EQ(shmread(creator, got.data(), 32768 + 1), 32768 + 1);
  join();
  EXPECT_TRUE(std::equal(fill.begin(), fill.end(), got.begin()));
  EXPECT_EQ(got.back(), one);
}

TEST_F(Shm, ReadWaitsForTheMissingBytes) {
  const auto data = pattern(8, 4);
  ASSERT_EQ(shmwrite(creator, data.data(), 5), 5);
  std::vector<std::uint8_t> got(8);
  run([&] { EXPECT_EQ(shmread(agent, got.data(), 8), 8); });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done);
  ASSERT_EQ(shmwrite(creator, data.data() + 5, 3), 3);
  join();
  EXPECT_EQ(got, data);
  // Everything read: the buffer is marked empty again.
  EXPECT_EQ(ctl(agent->shm, shmw_empty + 0), 1u);
  EXPECT_EQ(::semctl(agent->shm->semid[0], shm_sem_empty, GETVAL), 1);
}

// The read that keeps bytes ahead (the creator reading what the agent
// wrote): what the ring holds beyond the piece asked for comes in the same
// pass, as far as the room allows, and nothing is waited for.
TEST_F(Shm, ReadAheadTakesWhatTheRingHoldsWithoutWaiting) {
  struct Case {
    const char* what;
    std::size_t skip;   // written and read first: where the bytes start
    std::size_t avail;  // in the ring when the read starts
    int len;
    std::uint32_t room;
    std::uint32_t more;  // expected in the read-ahead buffer
  };
  const Case cases[] = {
      {"bytes beyond the piece", 0, 1000, 8, 4096, 992},
      {"none beyond: returns at the piece", 0, 8, 8, 4096, 0},
      {"the piece and what follows wrap round", 30000, 5000, 8, 8192, 4992},
      {"the piece itself wraps round", 32000, 3000, 1000, 8192, 2000},
      {"the room is smaller: the rest stays", 0, 10000, 8, 1000, 1000},
      {"no room", 0, 100, 8, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const kdq_shm* s = creator->shm;
    const auto lead = pattern(k.skip, 10);
    std::vector<std::uint8_t> sink(k.skip + 1);
    ASSERT_EQ(shmwrite(agent, lead.data(), static_cast<int>(k.skip)),
              static_cast<int>(k.skip));
    ASSERT_EQ(shmread(creator, sink.data(), static_cast<int>(k.skip)),
              static_cast<int>(k.skip));
    const auto data = pattern(k.avail, 11);
    ASSERT_EQ(shmwrite(agent, data.data(), static_cast<int>(k.avail)),
              static_cast<int>(k.avail));
    std::vector<std::uint8_t> got(k.len), ahead(k.room + 1, 0xee);
    std::uint32_t more = 12345;
    // Single-threaded: a read that waited for more would never return.
    ASSERT_EQ(
        shmread_ahead(creator, got.data(), k.len, ahead.data(), k.room, &more),
        k.len);
    ASSERT_EQ(more, k.more);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_TRUE(
        std::equal(ahead.begin(), ahead.begin() + more, data.begin() + k.len));
    EXPECT_EQ(ahead[more], 0xee);  // nothing written past what was taken
    const std::size_t rest = k.avail - k.len - more;
    EXPECT_EQ(shm_unread(agent), static_cast<long>(rest));
    EXPECT_EQ(ctl(s, shmw_rpos + 1), (k.skip + k.len + more) % s->ring);
    // Emptied: marked so, as a plain read leaves it; else the rest follows.
    EXPECT_EQ(ctl(s, shmw_empty + 1), rest == 0 ? 1u : 0u);
    EXPECT_EQ(::semctl(s->semid[1], shm_sem_empty, GETVAL), rest == 0 ? 1 : 0);
    if (rest > 0) {
      std::vector<std::uint8_t> tail(rest);
      ASSERT_EQ(shmread(creator, tail.data(), static_cast<int>(rest)),
                static_cast<int>(rest));
      EXPECT_TRUE(
          std::equal(tail.begin(), tail.end(), data.begin() + k.len + more));
    }
    // A new segment for the next case.
    TearDown();
    SetUp();
  }
}

// Bytes beyond the piece come only with the pass that completes it: a read
// still waiting for its piece takes what follows in that same pass.
TEST_F(Shm, ReadAheadWaitsForThePieceOnly) {
  const auto data = pattern(108, 12);
  ASSERT_EQ(shmwrite(agent, data.data(), 5), 5);
  std::vector<std::uint8_t> got(8), ahead(4096);
  std::uint32_t more = 0;
  run([&] {
    EXPECT_EQ(shmread_ahead(creator, got.data(), 8, ahead.data(), 4096, &more),
              8);
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done);
  ASSERT_EQ(shmwrite(agent, data.data() + 5, 103), 103);
  join();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  ASSERT_EQ(more, 100u);
  EXPECT_TRUE(std::equal(ahead.begin(), ahead.begin() + 100, data.begin() + 8));
  EXPECT_EQ(shm_unread(agent), 0);
}

// kdq_read_data through the connection's read-ahead buffer: the bytes it
// holds are served before the ring is touched, and a piece larger than
// they are goes on in the ring.
TEST_F(Shm, DataReaderServesHeldBytesBeforeTheRing) {
  ASSERT_TRUE(kdq_read_ahead(creator, 64));
  const kdq_shm* s = creator->shm;
  const auto data = pattern(400, 13);
  ASSERT_EQ(shmwrite(agent, data.data(), 100), 100);
  std::vector<std::uint8_t> got(400);
  int n = 8;
  ASSERT_EQ(kdq_read_data(creator, got.data(), &n, true), 1);
  EXPECT_EQ(creator->ahead.held(), 64u);  // the room, the rest in the ring
  EXPECT_EQ(shm_unread(agent), 28);
  ASSERT_EQ(shmwrite(agent, data.data() + 100, 300), 300);
  const std::uint32_t rpos = ctl(s, shmw_rpos + 1);
  // Held bytes only: the ring stays as it was.
  n = 50;
  ASSERT_EQ(kdq_read_data(creator, got.data() + 8, &n, true), 1);
  EXPECT_EQ(ctl(s, shmw_rpos + 1), rpos);
  EXPECT_EQ(shm_unread(agent), 328);
  EXPECT_EQ(creator->ahead.held(), 14u);
  // 14 held, then 86 from the ring, and 64 more into the buffer.
  n = 100;
  ASSERT_EQ(kdq_read_data(creator, got.data() + 58, &n, true), 1);
  EXPECT_EQ(creator->ahead.held(), 64u);
  EXPECT_EQ(shm_unread(agent), 328 - 86 - 64);
  n = 242;
  ASSERT_EQ(kdq_read_data(creator, got.data() + 158, &n, true), 1);
  EXPECT_EQ(got, data);
  EXPECT_EQ(creator->ahead.held(), 0u);
  EXPECT_EQ(shm_unread(agent), 0);
}

// Pieces of every size around the ring's, both ways at once.
TEST_F(Shm, RandomPiecesArriveInOrderBothWays) {
  const auto down = pattern(3 << 20, 5);
  const auto up = pattern(1 << 20, 6);
  std::vector<std::uint8_t> got_down(down.size()), got_up(up.size());
  std::thread agent_side([&] {
    std::mt19937 g(7);
    std::size_t rd = 0, wr = 0;
    while (rd < down.size() || wr < up.size()) {
      if (rd < down.size()) {
        const int n = static_cast<int>(
            std::min<std::size_t>(g() % 70000 + 1, down.size() - rd));
        ASSERT_EQ(shmread(agent, got_down.data() + rd, n), n);
        rd += n;
      }
      if (wr < up.size()) {
        const int n = static_cast<int>(
            std::min<std::size_t>(g() % 9000 + 1, up.size() - wr));
        ASSERT_EQ(shmwrite(agent, up.data() + wr, n), n);
        wr += n;
      }
    }
  });
  std::mt19937 g(8);
  std::size_t wr = 0, rd = 0;
  // The creator reads through a read-ahead buffer, as the master does.
  ASSERT_TRUE(kdq_read_ahead(creator, 20000));
  std::thread reader([&] {
    while (rd < up.size()) {
      int n = static_cast<int>(
          std::min<std::size_t>(g() % 40000 + 1, up.size() - rd));
      const int want = n;
      ASSERT_EQ(kdq_read_data(creator, got_up.data() + rd, &n, true), 1);
      ASSERT_EQ(n, want);
      rd += n;
    }
  });
  std::mt19937 g2(9);
  while (wr < down.size()) {
    const std::size_t n =
        std::min<std::size_t>(g2() % 50000 + 1, down.size() - wr);
    const std::size_t h = n / 3;
    const iovec p[2] = {
        {const_cast<std::uint8_t*>(down.data() + wr), h},
        {const_cast<std::uint8_t*>(down.data() + wr + h), n - h}};
    ASSERT_EQ(shmwritev(creator, p, 2), static_cast<long>(n));
    wr += n;
  }
  agent_side.join();
  reader.join();
  EXPECT_TRUE(got_down == down);
  EXPECT_TRUE(got_up == up);
}

// A creator that dies removes nothing: the attaching side reads what was
// sent, stops waiting with EPIPE, and removes the semaphore sets.
TEST_F(Shm, DeadCreatorEndsTheReadAndLeavesNoSemaphores) {
  const std::uint8_t b[3] = {1, 2, 3};
  ASSERT_EQ(shmwrite(creator, b, 3), 3);
  const int sem0 = agent->shm->semid[0];
  const int sem1 = agent->shm->semid[1];
  ASSERT_EQ(::shmdt(creator->shm->base), 0);
  (void)xmfree(creator->shm);
  creator->shm = nullptr;
  EXPECT_FALSE(shm_peer_attached(agent->shm));
  std::uint8_t got[8] = {};
  errno = 0;
  EXPECT_EQ(shmread(agent, got, 8), 3);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(waitshmem(agent, nullptr), RETOUI);  // buffer 0 is empty
  razshmem(agent, nullptr);
  EXPECT_LT(::semctl(sem0, 0, GETVAL), 0);
  EXPECT_LT(::semctl(sem1, 0, GETVAL), 0);
}

TEST_F(Shm, AttachRefusesWhatIsNoUsableSegment) {
  int err = -1;
  EXPECT_EQ(shm_attach(-5, &err), nullptr);
  EXPECT_EQ(err, rerr_shm_attach);
  // A segment whose control block is not one.
  const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  err = -1;
  EXPECT_EQ(shm_attach(id, &err), nullptr);
  EXPECT_EQ(err, rerr_shm_attach);
  // A ring size the segment cannot hold.
  void* p = ::shmat(id, nullptr, 0);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  auto* w = static_cast<std::uint32_t*>(p);
  w[shmw_id] = static_cast<std::uint32_t>(id);
  w[shmw_size] = 1 << 20;
  w[shmw_semid] = static_cast<std::uint32_t>(creator->shm->semid[0]);
  w[shmw_semid + 1] = static_cast<std::uint32_t>(creator->shm->semid[1]);
  EXPECT_EQ(shm_attach(id, &err), nullptr);
  ::shmdt(p);
  (void)::shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
}  // namespace qvs

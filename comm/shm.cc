// Shared-memory transport: the RSSHM built-in, the two ring buffers and
// their semaphores, the close, and the creating side.
//
// Each buffer has one writer and one reader.  Positions are stored only
// under the buffer's access lock; a side reads the other's position without
// the lock (a stale value only means less room or fewer bytes).  Whether a
// buffer became empty or full is decided under the lock against the other
// side's position as it is then, never against the copy taken before the
// transfer: a reader that compared with an old write position could mark a
// buffer empty just after the writer added bytes, and both would wait for
// ever.
//
// Marks and semaphores: a reader that empties a buffer raises its empty
// semaphore and sets its empty mark; the next read waits for the writer to
// bring the semaphore back to 0, then clears the mark.  The full side works
// the same way for the writer.  While a mark is clear its semaphore is 0, so
// the other side only resets the semaphore when the mark is set.

#include "comm/shm.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2021;

std::atomic_ref<std::uint32_t> word(const kdq_shm* s, int i) {
  return std::atomic_ref<std::uint32_t>(
      reinterpret_cast<std::uint32_t*>(s->base)[i]);
}

std::uint32_t load(const kdq_shm* s, int i) {
  return word(s, i).load(std::memory_order_acquire);
}

void store(const kdq_shm* s, int i, std::uint32_t v) {
  word(s, i).store(v, std::memory_order_release);
}

std::uint8_t* ring_data(const kdq_shm* s, int b) {
  return s->base + shm_ctl_size + static_cast<std::size_t>(b) * s->ring;
}

std::uint32_t ring_offset(const kdq_shm* s, int b) {
  return static_cast<std::uint32_t>(shm_ctl_size +
                                    static_cast<std::size_t>(b) * s->ring);
}

// The buffer this side writes into and the one it reads from.
int out_buf(const kdq_shm* s) { return s->role == SHM_CREATOR ? 0 : 1; }
int in_buf(const kdq_shm* s) { return s->role == SHM_CREATOR ? 1 : 0; }

void log_sem_error() {
  const int e = errno;
  KDLOG(10, 1, "Shared memory semaphore access error");
  errno = e;
}

// One semaphore operation set, retried after EINTR.  A blocking one waits
// g_shm.poll_ms at a time and looks for the peer in between: a peer that
// died never wakes the waiter.  0, or -1 with errno (EPIPE: the peer went
// away; EINTR: a termination signal was taken).
int sem_call(const kdq_shm* s, int b, sembuf* ops, int n, bool blocking) {
  for (;;) {
    int r;
    if (blocking) {
      const timespec ts = {g_shm.poll_ms / 1000,
                           (g_shm.poll_ms % 1000) * 1000000L};
      r = ::semtimedop(s->semid[b], ops, static_cast<std::size_t>(n), &ts);
    } else {
      r = ::semop(s->semid[b], ops, static_cast<std::size_t>(n));
    }
    if (r == 0) return 0;
    if (errno == EINTR || (blocking && errno == EAGAIN)) {
      if (g_xfer.exitsig != 0) {
        errno = EINTR;
        return -1;
      }
      if (errno == EAGAIN && !shm_peer_attached(s)) {
        KDLOG(20, 2, "The peer detached the shared memory");
        errno = EPIPE;
        return -1;
      }
      if (errno == EINTR) KDLOG(60, 3, "Got EINTR");
      continue;
    }
    log_sem_error();
    return -1;
  }
}

int sem_setval(const kdq_shm* s, int b, int num, int v) {
  if (::semctl(s->semid[b], num, SETVAL, v) == 0) return 0;
  log_sem_error();
  return -1;
}

// No SEM_UNDO: a side that dies holding the lock is found by the other's
// wait (its peer check), and undo records cost every operation.
int lock(const kdq_shm* s, int b) {
  sembuf op = {shm_sem_lock, -1, 0};
  return sem_call(s, b, &op, 1, true);
}

// Releases the lock, raising semaphore `raise` (or none: -1) in the same
// step, so that the other side never sees the raise before the release.
int unlock(const kdq_shm* s, int b, int raise) {
  sembuf ops[2] = {{static_cast<unsigned short>(raise), 1, 0},
                   {shm_sem_lock, 1, 0}};
  return raise >= 0 ? sem_call(s, b, ops, 2, false)
                    : sem_call(s, b, &ops[1], 1, false);
}

int wait_zero(const kdq_shm* s, int b, int num) {
  sembuf op = {static_cast<unsigned short>(num), 0, 0};
  return sem_call(s, b, &op, 1, true);
}

// A position outside the ring: the block is damaged, nothing is copied.
bool bad_positions(const kdq_shm* s, std::uint32_t w, std::uint32_t r) {
  if (w < s->ring && r < s->ring) return false;
  KDLOG(10, 4, "Shared memory positions out of range (%u, %u, size %u)", w, r,
        s->ring);
  errno = EPROTO;
  return true;
}

// Copies between a run of caller pieces and the ring.
struct piece_cursor {
  const iovec* iov;
  int cnt;
  std::size_t off = 0;  // in iov[0]

  // Copies `n` bytes from the pieces to `dst`.
  void take(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, iov->iov_len - off);
      std::memcpy(dst, static_cast<const std::uint8_t*>(iov->iov_base) + off,
                  k);
      dst += k;
      n -= k;
      off += k;
      if (off == iov->iov_len) {
        ++iov;
        --cnt;
        off = 0;
      }
    }
  }

  // Copies `n` bytes from `src` into the pieces.
  void give(const std::uint8_t* src, std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, iov->iov_len - off);
      std::memcpy(static_cast<std::uint8_t*>(iov->iov_base) + off, src, k);
      src += k;
      n -= k;
      off += k;
      if (off == iov->iov_len) {
        ++iov;
        --cnt;
        off = 0;
      }
    }
  }
};

void skip_empty(piece_cursor& pc) {
  while (pc.cnt > 0 && pc.iov->iov_len == 0) {
    ++pc.iov;
    --pc.cnt;
  }
}

kdq_shm* new_chan() {
  void* m = xmalloc(sizeof(kdq_shm));
  return m != nullptr ? new (m) kdq_shm{} : nullptr;
}

void free_chan(kdq_shm* s) {
  if (s != nullptr) (void)xmfree(s);
}

int closesleep() {
  return pref_int("SHM_CLOSESLEEP", DEFAULT_SHM_CLOSESLEEP, 0, 3600);
}
int closecount() {
  return pref_int("SHM_CLOSECOUNT", DEFAULT_SHM_CLOSECOUNT, INT_MIN, 100000);
}

// Buffer 0 is drained: its empty mark is set and its empty semaphore is 1.
bool buf0_drained(const kdq_shm* s) {
  return load(s, shmw_empty + 0) != 0 &&
         ::semctl(s->semid[0], shm_sem_empty, GETVAL) == 1;
}

// Attaches segment `id` as the attaching side and checks that its control
// block describes rings that fit it.  Null on failure.
kdq_shm* attach(int id) {
  void* p;
  do {
    p = ::shmat(id, nullptr, 0);
  } while (p == reinterpret_cast<void*>(-1) && errno == EINTR);
  if (p == reinterpret_cast<void*>(-1)) {
    KDLOG(10, 10, "shmat(%d) failed, errno=%d", id, errno);
    return nullptr;
  }
  kdq_shm* s = new_chan();
  shmid_ds ds{};
  if (s == nullptr || ::shmctl(id, IPC_STAT, &ds) != 0) {
    (void)::shmdt(p);
    free_chan(s);
    return nullptr;
  }
  s->shmid = id;
  s->base = static_cast<std::uint8_t*>(p);
  s->role = SHM_ATTACHED;
  // The control block comes from another process: the rings it describes
  // must lie inside the segment before anything is copied.
  const std::uint32_t size = load(s, shmw_size);
  s->ring = size / 2;
  s->semid[0] = static_cast<int>(load(s, shmw_semid + 0));
  s->semid[1] = static_cast<int>(load(s, shmw_semid + 1));
  const bool fits = size >= shm_min_size && size <= shm_max_size &&
                    ds.shm_segsz >= shm_ctl_size + 2 * std::size_t{s->ring};
  if (!fits || load(s, shmw_id) != static_cast<std::uint32_t>(id) ||
      ::semctl(s->semid[0], shm_sem_lock, GETVAL) < 0 ||
      ::semctl(s->semid[1], shm_sem_lock, GETVAL) < 0) {
    KDLOG(10, 11, "Shared memory %d has no usable control block (size %u)", id,
          size);
    (void)::shmdt(p);
    free_chan(s);
    return nullptr;
  }
  // Children (shells, commands) must not keep the segment, nor hide the
  // agent's end from the peer.
  (void)::madvise(p, ds.shm_segsz, MADV_DONTFORK);
  return s;
}

// Reads into `want` bytes of `dst` (buffer `len` bytes, then `room` more),
// waiting only while fewer than `len` have come: a pass that completes
// `len` also takes what the ring holds beyond, up to `room`, and no pass
// follows it.  The bytes read, or fewer than `len` as for shmread.
std::size_t ring_read(pconn* c, const iovec* dst, int cnt, std::size_t len,
                      std::size_t want) {
  kdq_shm* s = c->shm;
  g_shm.role = c->shm_role;
  const int b = in_buf(s);
  const std::uint32_t n = s->ring;
  const std::uint8_t* const data = ring_data(s, b);
  piece_cursor fc{dst, cnt};
  std::size_t done = 0;
  while (done < len) {
    // 1. Data: an empty buffer waits until the writer has added some.
    if (load(s, shmw_empty + b) != 0) {
      if (wait_zero(s, b, shm_sem_empty) != 0) return done;
      store(s, shmw_empty + b, 0);
    }
    // 2. Positions (the writer's may be older than it is: fewer bytes).
    std::uint32_t r = load(s, shmw_rpos + b);
    const std::uint32_t w = load(s, shmw_wpos + b);
    if (bad_positions(s, w, r)) return done;
    // 3. Copy: up to the end of the ring, then up to the writer.
    std::size_t left = want - done;
    std::size_t moved = 0;
    if (r >= w) {
      const std::size_t k = std::min<std::size_t>(left, n - r);
      fc.give(data + r, k);
      r = static_cast<std::uint32_t>((r + k) % n);
      left -= k;
      moved += k;
    }
    if (left > 0 && r < w) {
      const std::size_t k = std::min<std::size_t>(left, w - r);
      fc.give(data + r, k);
      r += static_cast<std::uint32_t>(k);
      moved += k;
    }
    // 4. Publish: room made; empty when the writer is where we stopped.
    // The bytes are the caller's even if the semaphores fail from here.
    if (lock(s, b) != 0) return done;
    store(s, shmw_rpos + b, r);
    done += moved;
    if (load(s, shmw_full + b) != 0 && sem_setval(s, b, shm_sem_full, 0) != 0) {
      (void)unlock(s, b, -1);
      return done;
    }
    int raise = -1;
    const std::uint32_t wnow = load(s, shmw_wpos + b);
    if (r == wnow) {
      store(s, shmw_empty + b, 1);
      raise = shm_sem_empty;
    } else {
      KDLOG(80, 21, "Not changing empty status, new pos = %u, limit = %u", r,
            wnow);
    }
    if (unlock(s, b, raise) != 0) return done;
  }
  return done;
}

}  // namespace

constinit shm_state g_shm;

bool shm_peer_attached(const kdq_shm* s) {
  shmid_ds ds{};
  if (s == nullptr || ::shmctl(s->shmid, IPC_STAT, &ds) != 0) return false;
  return ds.shm_nattch >= 2;
}

kdq_shm* shm_attach(int id, int* err) {
  kdq_shm* s = attach(id);
  if (s == nullptr) {
    KDLOG(10, 32,
          "Cannot attach shared memory - cannot user shared memory for local "
          "communication");
    *err = rerr_shm_attach;
    return nullptr;
  }
  // Words 12 and 13: offsets of buffers 1 and 0 in the segment (see shm.h).
  store(s, shmw_att_buf1, ring_offset(s, 1));
  store(s, shmw_att_buf0, ring_offset(s, 0));
  // Buffer 0 starts empty and not full.
  sembuf up = {shm_sem_empty, 1, 0};
  store(s, shmw_empty + 0, 1);
  if (sem_call(s, 0, &up, 1, false) != 0 ||
      sem_setval(s, 0, shm_sem_full, 0) != 0) {
    (void)::shmdt(s->base);
    free_chan(s);
    *err = 0;
    return nullptr;
  }
  return s;
}

long shmwritev(pconn* c, const iovec* iov, int cnt) {
  kdq_shm* s = c->shm;
  g_shm.role = c->shm_role;
  const int b = out_buf(s);
  const std::uint32_t n = s->ring;
  std::uint8_t* const data = ring_data(s, b);
  piece_cursor pc{iov, cnt};
  std::size_t total = 0;
  for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
  std::size_t done = 0;
  while (done < total) {
    // 1. Room: a full buffer waits until the reader has taken some.
    if (load(s, shmw_full + b) != 0) {
      if (wait_zero(s, b, shm_sem_full) != 0) return static_cast<long>(done);
      store(s, shmw_full + b, 0);
    }
    // 2. Positions (the reader's may be older than it is: less room).
    std::uint32_t w = load(s, shmw_wpos + b);
    const std::uint32_t r = load(s, shmw_rpos + b);
    if (bad_positions(s, w, r)) return static_cast<long>(done);
    // 3. Copy: up to the end of the ring, then up to the reader.
    std::size_t left = total - done;
    std::size_t moved = 0;
    skip_empty(pc);
    if (w >= r) {
      const std::size_t k = std::min<std::size_t>(left, n - w);
      pc.take(data + w, k);
      w = static_cast<std::uint32_t>((w + k) % n);
      left -= k;
      moved += k;
    }
    if (left > 0 && w < r) {
      const std::size_t k = std::min<std::size_t>(left, r - w);
      pc.take(data + w, k);
      w += static_cast<std::uint32_t>(k);
      moved += k;
    }
    // 4. Publish: data present; full when the reader is where we stopped.
    if (lock(s, b) != 0) return static_cast<long>(done);
    store(s, shmw_wpos + b, w);
    done += moved;
    if (load(s, shmw_empty + b) != 0 &&
        sem_setval(s, b, shm_sem_empty, 0) != 0) {
      (void)unlock(s, b, -1);
      return static_cast<long>(done);
    }
    int raise = -1;
    const std::uint32_t rnow = load(s, shmw_rpos + b);
    if (w == rnow) {
      store(s, shmw_full + b, 1);
      raise = shm_sem_full;
    } else {
      KDLOG(80, 20, "Not changing full status, new pos = %u, limit = %u", w,
            rnow);
    }
    if (unlock(s, b, raise) != 0) return static_cast<long>(done);
  }
  return static_cast<long>(done);
}

int shmwrite(pconn* c, const void* buf, int len) {
  if (len <= 0) return 0;
  const iovec v = {const_cast<void*>(buf), static_cast<std::size_t>(len)};
  return static_cast<int>(shmwritev(c, &v, 1));
}

int shmread(pconn* c, void* buf, int len) {
  if (len <= 0) return 0;
  const iovec v = {buf, static_cast<std::size_t>(len)};
  const auto n = static_cast<std::size_t>(len);
  return static_cast<int>(ring_read(c, &v, 1, n, n));
}

int shmread_ahead(pconn* c, void* buf, int len, void* more, std::uint32_t room,
                  std::uint32_t* more_got) {
  *more_got = 0;
  if (len <= 0) return 0;
  const auto n = static_cast<std::size_t>(len);
  const iovec v[2] = {{buf, n}, {more, room}};
  const std::size_t got = ring_read(c, v, room > 0 ? 2 : 1, n, n + room);
  if (got <= n) return static_cast<int>(got);
  *more_got = static_cast<std::uint32_t>(got - n);
  return len;
}

long shm_unread(const pconn* c) {
  if (c == nullptr || c->shm == nullptr) return -1;
  const kdq_shm* s = c->shm;
  const int b = out_buf(s);
  const std::uint32_t w = load(s, shmw_wpos + b);
  const std::uint32_t r = load(s, shmw_rpos + b);
  if (w == r) return load(s, shmw_full + b) != 0 ? s->ring : 0;
  return w > r ? w - r : s->ring - r + w;
}

int rssetshm(pconn* c) {
  const auto refuse = [c](int code) {
    if (rwrhdr(c, NR_NOTOK, code) != RETOUI)
      KDLOG(10, 30, "Warning - trouble acknowledging failure");
    return RETOUI;
  };
  std::string text;
  int id = -1;
  if (rrdnxtarg(c, text) <= 0 ||
      std::from_chars(text.data(), text.data() + text.size(), id).ptr !=
          text.data() + text.size() ||
      text.empty() || id < 0) {
    KDLOG(10, 31,
          "Failed to read shared memory identifier - cannot use shared memory "
          "for local communication");
    return refuse(rerr_read_comm);
  }
  int why = 0;
  kdq_shm* s = shm_attach(id, &why);
  if (s == nullptr) return refuse(why);
  int err = 0;
  const bool acked =
      rwrhdr_err(c, NR_OK, 0, &err) == RETOUI &&
      ((c->state & PCONN_BUFFERISE) == 0 || kdq_flush_writes(c) == -1);
  if (!acked) {
    KDLOG(10, 33,
          "Trouble acknowledging use of shared memory reuqest for local "
          "communication");
    (void)::shmdt(s->base);
    free_chan(s);
    if (!pconn_ok(c)) return RETOUI;  // the peer is gone
    return refuse(rerr_write_comm);
  }
  c->shm_role = SHM_ATTACHED;
  c->shm = s;
  free_pconn_buf(c);
  if (c->sockfd >= 0) {
    ::close(c->sockfd);
    KDLOG(60, 34, "socket %d closed", c->sockfd);
    c->sockfd = -1;
  }
  KDLOG(20, 35,
        "Using shared memory %d (%u bytes per buffer, semaphore sets %d and "
        "%d)",
        id, s->ring, s->semid[0], s->semid[1]);
  return RETOUI;
}

int waitshmem(pconn* c, kdq_shm* s) {
  if (s == nullptr && c != nullptr) s = c->shm;
  const int sleeptime = closesleep();
  const int count = closecount();
  KDLOG(60, 40, "Entering waitshmem(), sleeptime = %d, sleepcount = %d",
        sleeptime, count);
  if (s == nullptr) return RETOUI;
  for (int i = 0; count >= 0 && i <= count; ++i) {
    if (buf0_drained(s)) {
      KDLOG(60, 41, "waitshmem(): RETOUI (i = %d)", i);
      return RETOUI;
    }
    // A peer that detached drains nothing any more.
    if (!shm_peer_attached(s) || i == count) break;
    // The pause is taken in short steps, so that a drain ends it early.
    const int steps = std::max(1, sleeptime * 100);
    for (int k = 0; k < steps; ++k) {
      ::usleep(sleeptime > 0 ? 10000 : 0);
      if (buf0_drained(s) || !shm_peer_attached(s)) break;
    }
  }
  if (buf0_drained(s)) return RETOUI;
  err_log(3,
          "Attention ! Buffer du serveur non vide a la fin de la connexion !");
  return RETNON;
}

void razshmem(pconn* c, kdq_shm* s) {
  if (s == nullptr && c != nullptr) s = c->shm;
  if (s == nullptr) return;
  // The attaching side removes the semaphores only when the creator died
  // without doing it.
  const bool remove = s->role == SHM_CREATOR || !shm_peer_attached(s);
  if (remove) {
    for (int b = 0; b < 2; ++b) {
      if (s->semid[b] < 0) continue;
      if (::semctl(s->semid[b], 0, IPC_RMID) != 0 && errno != EINVAL &&
          errno != EIDRM) {
        KDLOG(10, 50, "Warning ! Could not remove semaphore id %d",
              s->semid[b]);
        KDLOG(10, 51, "Can't remove semaphore id %d, uid = %d, euid = %d",
              s->semid[b], static_cast<int>(::getuid()),
              static_cast<int>(::geteuid()));
      }
    }
  }
  if (::shmdt(s->base) != 0)
    KDLOG(10, 52, "Warning ! Could not detach shared memory pointer");
  if (s->role == SHM_CREATOR) {
    KDLOG(60, 53, "Removing shared memory identifier %d", s->shmid);
    // Marked for removal when it was made: only then is it gone already.
    if (::shmctl(s->shmid, IPC_RMID, nullptr) != 0 && errno != EINVAL &&
        errno != EIDRM)
      KDLOG(10, 54, "Warning ! Could not remove shared memory identifier %d",
            s->shmid);
  }
  if (c != nullptr && c->shm == s) c->shm = nullptr;
  free_chan(s);
}

kdq_shm* shm_create(int share_mem_size) {
  if (share_mem_size < static_cast<int>(shm_min_size) ||
      static_cast<std::uint32_t>(share_mem_size) > shm_max_size) {
    set_errstr("SHARE_MEM_SIZE %d out of range", share_mem_size);
    return nullptr;
  }
  const std::size_t size =
      2 * static_cast<std::size_t>(share_mem_size) + shm_extra;
  const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    set_errstr("shmget: %s", std::strerror(errno));
    return nullptr;
  }
  void* p = ::shmat(id, nullptr, 0);
  // From here the system removes the segment once both sides have
  // detached, however they end.
  (void)::shmctl(id, IPC_RMID, nullptr);
  if (p == reinterpret_cast<void*>(-1)) {
    set_errstr("shmat: %s", std::strerror(errno));
    return nullptr;
  }
  kdq_shm* s = new_chan();
  if (s == nullptr) {
    (void)::shmdt(p);
    set_errstr("Memory error");
    return nullptr;
  }
  (void)::madvise(p, size, MADV_DONTFORK);
  s->shmid = id;
  s->base = static_cast<std::uint8_t*>(p);
  s->ring = static_cast<std::uint32_t>(share_mem_size) / 2;
  s->role = SHM_CREATOR;
  for (int b = 0; b < 2; ++b) {
    s->semid[b] = ::semget(IPC_PRIVATE, shm_nsems, IPC_CREAT | IPC_EXCL | 0600);
    // Buffer 1 starts empty; the attaching side marks buffer 0.
    unsigned short init[shm_nsems] = {static_cast<unsigned short>(b), 0, 1};
    if (s->semid[b] < 0 || ::semctl(s->semid[b], 0, SETALL, init) != 0) {
      set_errstr("semget: %s", std::strerror(errno));
      razshmem(nullptr, s);
      return nullptr;
    }
  }
  std::memset(s->base, 0, shm_ctl_size);
  store(s, shmw_id, static_cast<std::uint32_t>(id));
  store(s, shmw_size, static_cast<std::uint32_t>(share_mem_size));
  store(s, shmw_empty + 1, 1);
  store(s, shmw_semid + 0, static_cast<std::uint32_t>(s->semid[0]));
  store(s, shmw_semid + 1, static_cast<std::uint32_t>(s->semid[1]));
  store(s, shmw_cre_buf0, ring_offset(s, 0));
  store(s, shmw_cre_buf1, ring_offset(s, 1));
  return s;
}

int kdq_use_shm(pconn* c, kdq_shm* s, int* err) {
  int dummy = 0;
  if (err == nullptr) err = &dummy;
  if (!pconn_ok(c) || s == nullptr || c->shm != nullptr) {
    razshmem(nullptr, s);
    *err = rerr_socket;
    return RETNON;
  }
  const std::string id = std::to_string(s->shmid);
  if (rwrargs(c, NR_EXECUTE, 0, "RSSHM", id.c_str()) != RETOUI) {
    razshmem(nullptr, s);
    *err = rerr_socket;
    return RETNON;
  }
  int code = 0;
  int param = 0;
  const int r = rrdhdr(c, &code, &param);
  if (r != RETOUI || code != NR_OK) {
    *err = r != RETOUI ? rerr_socket : code == NR_NOTOK ? param : rerr_protocol;
    KDLOG(20, 60, "The peer refused shared memory: %s (code %d)",
          nr_code_str(code), *err);
    razshmem(nullptr, s);
    return RETNON;
  }
  c->shm_role = SHM_CREATOR;
  c->shm = s;
  if (c->sockfd >= 0) {
    ::close(c->sockfd);
    KDLOG(60, 61, "socket %d closed", c->sockfd);
    c->sockfd = -1;
  }
  KDLOG(20, 62, "Using shared memory %d (%u bytes per buffer)", s->shmid,
        s->ring);
  return RETOUI;
}

}  // namespace qvs

#pragma once
// Shared-memory transport: a System V segment with two ring buffers, one per
// direction, each guarded by a set of three System V semaphores.  The peer
// that creates the segment sends RSSHM with its identifier; the other side
// attaches it, acknowledges on TCP and closes its socket.  From then on every
// read and write of the layer goes through shmread and shmwrite on the same
// connection record; packets keep their format.
//
// Segment: 2 * SHARE_MEM_SIZE + 67 bytes; a control block of 16 32-bit words
// (host byte order: both sides run on one host), then buffer 0 (creator to
// attaching side) at byte 64 and buffer 1 (attaching side to creator) at
// 64 + SHARE_MEM_SIZE / 2, each SHARE_MEM_SIZE / 2 bytes.
//
// Words 12 to 15 were meant to hold each side's own addresses of the two
// buffers, which mean nothing to the other process and do not fit 32 bits on
// a 64-bit host.  Each side stores there the offset of the buffer from the
// start of the segment (64 and 64 + SHARE_MEM_SIZE / 2), the same in every
// process.  Nothing reads them back: every access goes through the base
// address of the local attachment and the ring size of word 1.

#include <sys/uio.h>

#include <cstdint>

#include "lib/common.h"

namespace qvs {

struct pconn;

// Roles of the local side (pconn::shm_role).
inline constexpr int SHM_CREATOR = 0;
inline constexpr int SHM_ATTACHED = -1;

// Control block.
inline constexpr int shm_ctl_words = 16;
inline constexpr std::size_t shm_ctl_size = 64;
inline constexpr int shmw_id = 0;         // segment identifier
inline constexpr int shmw_size = 1;       // SHARE_MEM_SIZE of the creator
inline constexpr int shmw_empty = 2;      // + buffer: empty mark
inline constexpr int shmw_full = 4;       // + buffer: full mark
inline constexpr int shmw_wpos = 6;       // + buffer: write position
inline constexpr int shmw_rpos = 8;       // + buffer: read position
inline constexpr int shmw_semid = 10;     // + buffer: semaphore set
inline constexpr int shmw_att_buf1 = 12;  // attaching side: buffer 1, buffer 0
inline constexpr int shmw_att_buf0 = 13;
inline constexpr int shmw_cre_buf0 = 14;  // creator: buffer 0, buffer 1
inline constexpr int shmw_cre_buf1 = 15;
// The segment is this much larger than twice SHARE_MEM_SIZE.
inline constexpr std::size_t shm_extra = 67;

// Semaphores of a buffer's set.
inline constexpr int shm_sem_empty = 0;  // 1: empty, 0: holds data
inline constexpr int shm_sem_full = 1;   // 1: full, 0: has room
inline constexpr int shm_sem_lock = 2;   // 1: free
inline constexpr int shm_nsems = 3;

// Closing: seconds between checks that buffer 0 was drained, and how many.
inline constexpr int DEFAULT_SHM_CLOSESLEEP = 1;
inline constexpr int DEFAULT_SHM_CLOSECOUNT = 60;

// SHARE_MEM_SIZE qvsmaster uses unless told otherwise: rings of 256 KiB,
// the best of 64 KiB to 8 MiB on a 777 MiB backup (the
// layer's own SHARE_MEM_SIZE variable, core/kdqvars.h, is another matter).
inline constexpr int master_share_mem_size = 512 << 10;
// Smallest and largest SHARE_MEM_SIZE accepted from a segment or a caller.
inline constexpr std::uint32_t shm_min_size = 64;
inline constexpr std::uint32_t shm_max_size = 1u << 30;

// A shared-memory channel as one process sees it.
struct kdq_shm {
  int shmid = -1;
  std::uint8_t* base = nullptr;  // the local attachment
  std::uint32_t ring = 0;        // bytes per buffer (SHARE_MEM_SIZE / 2)
  int semid[2] = {-1, -1};       // semaphore sets of buffers 0 and 1
  int role = SHM_CREATOR;
};

// What the transport keeps process-wide.
struct shm_state {
  int role = SHM_CREATOR;  // the role of the transfer in progress
  // How long one wait on a semaphore lasts before the peer is looked for
  // (a peer that died never wakes the waiter), in milliseconds.
  int poll_ms = 200;
};
extern shm_state g_shm;

// The RSSHM built-in: reads the segment identifier (rrdnxtarg), attaches it
// and moves the conversation onto it.  Always RETOUI; the peer hears the
// outcome: a header-only NR_OK, or a header-only NR_NOTOK with 29 (no
// identifier), 28 (the segment cannot be attached), 30 (the acknowledgement
// cannot be sent) or 0 (a semaphore failed).  On failure the conversation
// stays on TCP.
[[nodiscard]] int rssetshm(pconn* c);

// Attaching side: attaches segment `id`, checks its control block, writes
// words 12 and 13 and marks buffer 0 empty and not full.  Null with *err 28
// (cannot attach, or no usable control block) or 0 (a semaphore failed).
kdq_shm* shm_attach(int id, int* err);

// Writes `len` bytes into the outgoing buffer, waiting for room.  The bytes
// written: all of them, or fewer when a semaphore operation failed or the
// peer went away (errno EPIPE) or a termination signal was taken.
int shmwrite(pconn* c, const void* buf, int len);
// The same for several pieces, which leave as one run of bytes.
long shmwritev(pconn* c, const iovec* iov, int cnt);

// Reads `len` bytes from the incoming buffer, waiting until all are there.
// The bytes read: all of them, or fewer as for shmwrite.
int shmread(pconn* c, void* buf, int len);

// shmread for a reader that keeps bytes ahead: the pass that completes the
// `len` bytes of buf also takes, up to `room`, what the ring holds beyond
// them into `more` (wrapping round the ring as needed), never waiting for
// any of it.  The bytes put in buf as for shmread; *more_got the bytes put
// in `more` (none unless all `len` came).
int shmread_ahead(pconn* c, void* buf, int len, void* more, std::uint32_t room,
                  std::uint32_t* more_got);

// Waits (SHM_CLOSECOUNT checks, SHM_CLOSESLEEP seconds apart) for buffer 0
// to be drained before the segment goes away; returns at once when the peer
// has already detached.  RETOUI when drained, else RETNON.  `s` null: the
// record's channel.
int waitshmem(pconn* c, kdq_shm* s);

// Creator: removes both semaphore sets, detaches and removes the segment.
// Attaching side: detaches; it also removes the semaphore sets when the
// creator is gone (it died without removing them).  Failures only log.  `s`
// null: the record's channel.  Frees the channel record.
void razshmem(pconn* c, kdq_shm* s);

// Creator side: a new segment with rings of share_mem_size / 2 bytes and its
// two semaphore sets, buffer 1 marked empty.  The segment is marked for
// removal at once (the system removes it when both sides have detached,
// whatever ends them).  Null on failure (errstr says why).
kdq_shm* shm_create(int share_mem_size);

// Creator side: sends RSSHM for `s` on the connection and, when the peer
// acknowledges, moves the connection onto the segment (the socket is
// closed).  RETOUI switched; RETNON refused or failed, *err the peer's code
// (or 16 when the request could not be sent): the segment is removed and
// the conversation stays on TCP when it is still up.
[[nodiscard]] int kdq_use_shm(pconn* c, kdq_shm* s, int* err);

// Bytes written into the outgoing buffer that the peer has not read yet; -1
// without a channel.
long shm_unread(const pconn* c);

// True when the other process is still attached.
bool shm_peer_attached(const kdq_shm* s);

}  // namespace qvs

#pragma once
// The connection record `pconn`: socket, peer, packet numbering and
// received-packet bookkeeping, the received-arguments buffer, the write stack
// (write buffering) and the retry and read stacks of recovery; its creation,
// socket buffer sizes, orderly close and release.

#include <cstdint>
#include <ctime>

#include "comm/packet.h"
#include "comm/sock.h"
#include "comm/transfer.h"
#include "lib/common.h"

namespace qvs {

inline constexpr std::uint32_t PCONN_MAGIC = 44126;  // 0xAC5E

// options
inline constexpr std::uint32_t KDQ_RECOVERY_OPTION = 2;
// state
inline constexpr std::uint32_t PCONN_PEER_CLOSED = 1;  // no NR_CLOSE on close
inline constexpr std::uint32_t PCONN_BUFFERISE = 2;    // write buffering on

inline constexpr int DEFAULT_SNDBUFSIZE = 65552;
inline constexpr int DEFAULT_RCVBUFSIZE = 65552;
inline constexpr int MIN_RETRY_SIZE = 65536;

// Shared-memory channel; the shared-memory transport defines it.
struct kdq_shm;

// A packet received during recovery and not yet read.
struct kdq_rdpkt {
  std::uint32_t len = 0;         // body length
  std::uint8_t hdr[8] = {};      // header bytes as received
  std::uint8_t* body = nullptr;  // xmalloc, or null without body
  kdq_rdpkt* next = nullptr;
};

struct pconn {
  std::uint32_t magic = 0;
  char* remotehost = nullptr;  // owned (xmalloc); "unknown" when not found
  char* service = nullptr;     // owned; "unknown" by default
  char* user = nullptr;        // owned; "nobody" by default
  int sockfd = -1;
  std::time_t ctime = 0;
  int resvport = 0;
  int shm_role = 0;
  std::uint32_t options = 0;  // KDQ_RECOVERY_OPTION
  std::uint16_t sndpktnum = 0;
  kdq_shm* shm = nullptr;
  int caller = 0;
  int rnxtsockfd = -1;
  std::uint16_t rnxtportnum = 0;
  std::uint16_t rcvpktnum = 0;
  std::uint32_t in_len = 0;
  std::uint32_t bytes_read = 0;
  bool need_rcv_more = false;
  kdq_pkt* retry_stack = nullptr;  // oldest first
  kdq_pkt* retry_tail = nullptr;
  std::int32_t retry_bytes = 0;
  kdq_rdpkt* read_stack = nullptr;
  std::uint8_t* argbuf = nullptr;  // owned (xmalloc)
  std::int32_t arglen = 0;
  std::int32_t argleft = 0;
  kdq_pkt* write_stack = nullptr;  // oldest first
  kdq_pkt* write_tail = nullptr;
  std::int32_t write_stack_size = 0;
  std::int32_t write_stack_maxsize = 0;
  std::uint32_t state = 0;  // PCONN_PEER_CLOSED, PCONN_BUFFERISE
  // Socket bytes received ahead of the packets read (kdq_read_ahead).
  read_ahead ahead;
};

// What the connection module keeps process-wide.
struct conn_state {
  int kdq_retry_size = 3 * DEFAULT_SNDBUFSIZE;  // byte limit of the retry stack
};
extern conn_state g_conn;

// True when `c` is a live record with a socket or a shared-memory channel.
bool pconn_ok(const pconn* c);

// Replaces one of the owned strings (remotehost, service, user) with a copy
// of `value`.  RETOUI, or RETNON on allocation failure (the old value stays).
[[nodiscard]] int pconn_setstr(char** field, const char* value);

// A new zeroed record: magic set, no socket, ctime now; installs the SIGPIPE
// handler and computes kdq_retry_size.  Null on allocation failure.
pconn* alloc_pconn();

// True for a TCP socket (a stream socket of an internet family).
bool is_inet_socket(int fd);

// Applies KDQ_RCVBUFSIZE and KDQ_SNDBUFSIZE to a TCP socket.  Other sockets
// (a Unix-domain socketpair) keep the system's sizes.  Failures are logged
// and ignored.
void setconnbufs(int sockfd);

// Applies KDQ_BUFFERISE: 1 on ("OUI"), 0 off (another value), -1 absent.
int kdq_set_bufferise(pconn* c);

// Reads the socket `size` bytes at a time at most, keeping what arrives
// ahead of the packet being read, rather than with one read for each header
// and one for each body; on a shared-memory channel the ring read that
// completes a piece also takes up to `size` bytes more that the ring holds
// (shmread_ahead).  Bytes held come before the medium's, also after
// kdq_use_shm moved the conversation.  For a side that only reads when it
// expects a
// packet: bytes held here are not seen by poll or select on the socket.
// The bytes held are dropped when a broken connection is taken up again
// (the peer sends again what followed the last packet received).  False
// when out of memory (reading goes on as before).
bool kdq_read_ahead(pconn* c, std::uint32_t size);

// Turns write buffering on or off; off flushes the stack first.
void kdq_buff_writes(pconn* c, bool on);

// Queues a packet on the write stack, flushing first when the threshold
// would be passed.  Takes `p` over.  -1 queued, 0 failure, -2 peer closed.
int add_write_pkt(pconn* c, kdq_pkt* p);

// Writes every queued packet in order.  -1 all written, 0 failure, -2 peer
// closed (the packets behind the failing one stay queued).
int kdq_flush_writes(pconn* c);

// Orderly close: flushes the write stack, sends one NR_CLOSE unless the peer
// closed, closes the sockets.  The record stays valid.  RETOUI.
int ll_closeconn(pconn* c);

// ll_closeconn, then free_pconn.
int closeconn(pconn* c);

// Closes the sockets and the shared-memory channel without any exchange.
void close_kdq_socket(pconn* c);

// Releases the received-arguments buffer, the write, retry and read stacks.
void free_pconn_buf(pconn* c);

// free_pconn_buf, then the strings; clears magic and frees the record.
void free_pconn(pconn* c);

// After a broken pipe: reads what the peer had sent.  RETOUI when it holds
// NR_CLOSE, RETNON otherwise.
[[nodiscard]] int check_nr_close(pconn* c);

// Plain read loop without recovery.  RETOUI, or RETNON with *len the bytes
// read.
[[nodiscard]] int check_read_data(pconn* c, void* buf, int* len);

}  // namespace qvs

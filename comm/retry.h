#pragma once
// The stores of connection recovery: the retry stack of packets written while
// the recovery option is in force (kept until the peer has them), the read
// stack of packets received during a recovery, the recovery port, and the
// recovery entry point.

#include <sys/socket.h>

#include <csignal>
#include <cstdint>

#include "comm/conn.h"

namespace qvs {

// Keeps a written packet for resending, dropping the oldest ones while the
// stack would reach kdq_retry_size (it may exceed it by less than one
// packet).  True when the stack took `p` over; false on a shared-memory
// channel, where the recovery option is switched off instead.
bool add_retry_pkt(pconn* c, kdq_pkt* p);

// Release a stack with everything it holds.
void free_retry_stack(pconn* c);
void free_read_stack(pconn* c);

// Appends an NR_CLOSE header (parameter 0, number 0, no body) to the read
// stack, so that the next read returns NR_CLOSE.  RETOUI, or RETNON when
// memory runs out.
int add_nrclose_pkt(pconn* c);

// Opens the recovery port: a listening TCP socket on the first free port
// from KDQ_FIRST_RECOVER_PORT (1024) up to 10000, SO_REUSEADDR from the
// preference of that name.  Remembers the address of the peer of c->sockfd,
// the only host let in on that port.  On failure rnxtportnum stays 0 and
// recovery is impossible.  RETOUI or RETNON.
int mk_next_portnum(pconn* c);

// Tries to recover a broken connection, in up to 10 reconnections: the
// opening side (c->caller) runs caller_reset, the accepting side
// server_reset.  RETOUI recovered (the new socket replaces the old, what the
// peer resent waits on the read stack), RETBREAK the peer asked to close
// (NR_CLOSE waits on the read stack), RETNON recovery off or failed (sockets
// closed, buffers and stacks released).
[[nodiscard]] int kdq_recover(pconn* c);

// One reconnection of the accepting side: waits RESTART_TIMEOUT seconds for
// the peer on the recovery port, then NR_REACCEPT, NR_ACK, NR_LASTPKTRCV
// both ways, read_not_received, write_not_sent, all within
// RECOVER_TIMEOUT.  0 recovered, 3 the peer asked to close, else the
// attempt state (1 final, 2 worth another try).
int server_reset(pconn* c);

// One reconnection of the opening side: connects to the peer's recovery
// port for up to RESTART_TIMEOUT seconds, then the same exchange with the
// roles the other way round (it resends first).  0, or the attempt state.
int caller_reset(pconn* c);

// Resends every kept packet after `peer_last` (the last number the peer has
// whole), each answered by NR_ACK, then NR_WRITEDONE.  RETOUI or RETNON
// ("Can't find pkt %d in the retry stack" when the peer lacks more than the
// stack holds).
int write_not_sent(pconn* c, std::uint16_t peer_last);

// Receives what the peer resends onto the read stack, answering each packet
// with NR_ACK, up to NR_WRITEDONE.  RETOUI or RETNON.
int read_not_received(pconn* c);

// Plain socket I/O of the exchange: no buffering, no numbering, no
// recursion into recovery; a recovery time-out fails them.  RETOUI or
// RETNON.
int reco_write_hdr(int fd, int code, int param, int pktnum);
int reco_read_hdr(int fd, int* code, int* param, int* len);
int reco_write_data(int fd, const void* buf, int len);
int reco_read_data(int fd, void* buf, int* len);

// The last packet number this side has whole: rcvpktnum, or the one before
// it while its body is still being read.
std::uint16_t last_pkt_received(const pconn* c);

// What recovery keeps process-wide.
struct reco_state {
  int attempt = 1;  // 1: not reconnected yet (final); 2: reconnected
  volatile std::sig_atomic_t timedout = 0;  // set by the recovery timer
  const char* peer = "<Unknown>";           // for the time-out lines
  int recovered = 0;                        // connections recovered so far
  char why[160] = {};  // why the last recovery failed for good, or ""
  // The address the main connection came from: only that host may take
  // the conversation over on the recovery port.
  sockaddr_storage peer_addr{};
  bool have_peer_addr = false;
};
extern reco_state g_reco;

}  // namespace qvs

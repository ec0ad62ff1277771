#pragma once
// The stores of connection recovery: the retry stack of packets written while
// the recovery option is in force (kept until the peer has them), the read
// stack of packets received during a recovery, the recovery port, and the
// recovery entry point.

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
// from KDQ_FIRST_RECOVER_PORT (1024) up to 10000.  On failure rnxtportnum
// stays 0 and recovery is impossible.  RETOUI or RETNON.
int mk_next_portnum(pconn* c);

// Tries to recover a broken connection.  RETOUI recovered, RETBREAK the peer
// asked to close, RETNON recovery off or failed (sockets closed, buffers and
// stacks released).  The reconnection exchange is not part of this agent:
// with the option in force a failure is final.
[[nodiscard]] int kdq_recover(pconn* c);

}  // namespace qvs

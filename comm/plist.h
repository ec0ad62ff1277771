#pragma once
// Property lists on the wire.  An element travels as NR_OK bodies of
// name/value pairs ended by an empty pair; a list as its own pairs, then
// each element behind a "u_nwelm" marker, ended by one zero byte.  Bodies
// hold at most 4096 bytes and never split an item.

#include "comm/conn.h"
#include "lib/xlist.h"

namespace qvs {

// Largest body of an element or list packet.
inline constexpr int PLIST_BLOCK = 4096;

// Most properties one element, or the list itself, may bring, and most
// elements of one list: a peer that never ends one is refused (error 21)
// instead of being served without end.  The agent's largest element, a
// listing request, holds a few dozen.
inline constexpr int PLIST_MAX_PROPS = 4096;
inline constexpr int PLIST_MAX_ELEMS = 65536;

// Sends the properties of `e` in their order.  RETOUI, or RETNON with *err
// set (34: the peer closed).  A pair longer than a block with its
// terminators travels alone in a body of its own size (up to maxtcpwrite);
// a longer one is refused with error 32.
[[nodiscard]] int rwriteelem(pconn* c, xelem* e, int* err);

// Sends a list: its own properties, then its elements.  Same returns.
[[nodiscard]] int rwritelist(pconn* c, xlist* l, int* err);

// Receives one element, adding its properties in order to `e`.  RETOUI when
// the end pair was read; RETNON otherwise, with *err 16 (socket), 19
// (memory), 21 (a pair without its terminator, more than PLIST_MAX_PROPS
// properties), 34 (peer closed) or the
// peer's code when it answered with something other than NR_OK.  What was
// received before a failure stays in `e`.  code and param hold the last
// header read.
[[nodiscard]] int rreadelem(pconn* c, int* code, int* param, xelem* e,
                            int* err);

// Receives one list into `l`: list properties replace those of the same
// name; each "u_nwelm" starts a new element after the previous one.  More
// than PLIST_MAX_PROPS properties in the list itself or in one element, or
// more than PLIST_MAX_ELEMS elements, fail with error 21.
[[nodiscard]] int rreadlist(pconn* c, int* code, int* param, xlist* l,
                            int* err);

}  // namespace qvs

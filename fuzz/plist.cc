// The element and list reader on whatever the peer sends: elements read one
// after the other as a service reads its request, or lists as SETTRCOD reads
// its rules.
//
// Input: byte 0 bit 0 picks lists over elements, bit 1 lifts the body
// limit; the rest is what the peer sends.

#include "comm/plist.h"

#include <cstdint>

#include "fuzz/harness.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace qvs;
  if (size < 1) return 0;
  fuzz::input_conn conn(data + 1, size - 1);
  pconn* c = conn.get();
  if ((data[0] & 2) != 0) g_pkt.maxtcpwrite = 0;
  for (int i = 0; i < 1000 && pconn_ok(c); ++i) {
    int code = 0, param = 0, err = 0, rc = RETNON;
    if ((data[0] & 1) != 0) {
      xlist* l = newlist();
      if (l == nullptr) std::abort();
      rc = rreadlist(c, &code, &param, l, &err);
      // What was read is walked as the redirection rules are.
      for (xelem* e = xfirstelm(l); e != nullptr; e = xnextelm(e))
        (void)xgetprop(e, "s_trcsrc");
      (void)freelist(l);
    } else {
      auto* e = static_cast<xelem*>(xmalloc(sizeof(xelem)));
      if (e == nullptr) std::abort();
      *e = xelem{};
      rc = rreadelem(c, &code, &param, e, &err);
      (void)xgetprop(e, "s_rstcr");
      (void)freeelem(e);
    }
    if (rc != RETOUI) break;
  }
  g_pkt = pkt_state{};
  return 0;
}

// Packet headers, codes, error messages and the packet trace file.

#include "comm/packet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "comm/conn.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/byteorder.h"
#include "lib/log.h"
#include "lib/nametab.h"
#include "lib/xmalloc.h"

namespace qvs {

namespace {
constexpr int log_module = 2018;

// Looked up through name_of by nr_code_str; a code missing from this table, such as 10, is shown
// as hex text instead.
constexpr code_name code_names[] = {
    {NULL_CODE, "NULL_CODE"},
    {HAVE_SERVICE, "HAVE_SERVICE"},
    {NR_ACK, "NR_ACK"},
    {NR_GETPWD, "NR_GETPWD"},
    {NR_NOPWD, "NR_NOPWD"},
    {NR_CLOSE, "NR_CLOSE"},
    {NR_RESTART, "NR_RESTART"},
    {NR_ERROR, "NR_ERROR"},
    {NR_EOFN, "NR_EOFN"},
    {NR_HOSTLIST, "NR_HOSTLIST"},
    {NR_NEWCRITS, "NR_NEWCRITS"},
    {NR_LASTPKTRCV, "NR_LASTPKTRCV"},
    {NR_WRITEDONE, "NR_WRITEDONE"},
    {NR_REQ_CLOSE, "NR_REQ_CLOSE"},
    {NR_SERV_OPTIONS, "NR_SERV_OPTIONS"},
    {NR_REACCEPT, "NR_REACCEPT"},
    {NR_KEEPALIVE, "NR_KEEPALIVE"},
    {NR_EXECUTE, "NR_EXECUTE"},
    {NR_FORK, "NR_FORK"},
    {NR_NOTOK, "NR_NOTOK"},
    {NR_OK, "NR_OK"},
    {NR_GIVEPWD, "NR_GIVEPWD"},
    {NR_NOTGRANTED, "NR_NOTGRANTED"},
    {NR_RSIG, "NR_RSIG"},
    {NR_EOFWR, "NR_EOFWR"},
    {NR_NEWHOST, "NR_NEWHOST"},
    {NR_FILERR, "NR_FILERR"},
    {NR_EOFERRS, "NR_EOFERRS"},
    {NR_CHECKHOST, "NR_CHECKHOST"},
    {NR_GETSERVER, "NR_GETSERVER"},
    {NR_SETSERVER, "NR_SETSERVER"},
    {NR_NRDWR_OPTION, "NR_NRDWR_OPTION"},
    {NR_PINGHOST, "NR_PINGHOST"},
    {NR_HOST_INFO, "NR_HOST_INFO"},
    {NR_QUERY_NAME, "NR_QUERY_NAME"},
    {NR_SSTARTED, "NR_SSTARTED"},
    {NR_SESSION, "NR_SESSION"},
    {NR_START_TRANS, "NR_START_TRANS"},
    {NR_DCX_ARGV, "NR_DCX_ARGV"},
    {NR_ASCIIZ, "NR_ASCIIZ"},
    {NR_DSP_MESSAGE, "NR_DSP_MESSAGE"},
    {NR_ELEM, "NR_ELEM"},
    {NR_ELEM_NEXT, "NR_ELEM_NEXT"},
    {NR_INT4, "NR_INT4"},
    {NR_LIST, "NR_LIST"},
    {NR_LIST_NEXT, "NR_LIST_NEXT"},
    {NR_MESSAGE, "NR_MESSAGE"},
    {NR_NOT_AN_ARG, "NR_NOT_AN_ARG"},
};

// Keyed by the rerr_ values of packet.h (34 is rerr_closed). rerrmsg looks here before the
// application hook.
constexpr code_name error_texts[] = {
    {4, "Authorization failure"},
    {5, "Server does not exist"},
    {6, "Fork error"},
    {7, "Cannot execute program"},
    {8, "Specified user does not exist"},
    {9, "Password incorrect"},
    {10, "Unexpected code found in packet header"},
    {11, "Host not in remote hosts file for specified user"},
    {15, "Connection open failed"},
    {16, "Socket communication error"},
    {18, "Trouble looking up host address"},
    {19, "Memory error"},
    {20, "Server execution failed"},
    {21, "Protocol error"},
    {22, "Cannot open file"},
    {23, "Access denied"},
    {24, "Trouble reading file - file truncated or missing"},
    {25, "Cannot stat file"},
    {28, "cannot attach shared memory pointer"},
    {29, "cannot read data in communication"},
    {30, "cannot write data in communication"},
    {31, "Trouble forking child process"},
    {32, "Maximum size for tcp blocks exceeded"},
    {33, "Connection timed out"},
    {34, "Connection closed by peer"},
};
}  // namespace

// constinit makes the default member values (maxtcpwrite 65535, pkt_trace_fd -1) hold before any
// dynamic initialization runs.
constinit pkt_state g_pkt;

// Each field is cut to 16 bits and stored high byte first. For example, code 67, param 0, pktnum
// 3, len 300 gives 00 43 00 00 00 03 01 2C, while code 5 with len 300 gives 00 00 as its last two
// bytes.
std::array<std::uint8_t, 8> pack_hdr(int code, int param, int pktnum, int len) {
  std::array<std::uint8_t, 8> h{};
  put_be16(&h[0], static_cast<std::uint16_t>(code));
  put_be16(&h[2], static_cast<std::uint16_t>(param));
  put_be16(&h[4], static_cast<std::uint16_t>(pktnum));
  put_be16(&h[6],
           static_cast<std::uint16_t>(code >= pkt_first_body_code ? len : 0));
  return h;
}

std::uint16_t make_hdr(pconn* c, int code, int param, const void* /*body*/,
                       long len, std::uint8_t* hdr) {
  // Without the recovery option, packets go out as number 0 and the counter is held at 0. With it,
  // the current number is used and then advanced: a counter of 65535 sends 65535 and becomes 1.
  std::uint16_t num = 0;
  if (c != nullptr && (c->options & KDQ_RECOVERY_OPTION) != 0) {
    num = c->sndpktnum;
    c->sndpktnum = pktnum_next(c->sndpktnum);
  } else if (c != nullptr) {
    c->sndpktnum = 0;
  }
  // Computed here as well as in pack_hdr so that the trace line shows the same length as the wire.
  const int shown = code >= pkt_first_body_code ? static_cast<int>(len) : 0;
  const auto h = pack_hdr(code, param, num, shown);
  std::memcpy(hdr, h.data(), h.size());
  pkt_trace_hdr("Sending", num, code, param, shown);
  return num;
}

int rwrhdr(pconn* c, int code, int param, long len) {
  // A header-only packet has no body, so a non-zero len is only logged and then ignored.
  if (len != 0) {
    KDLOG(10, 2, "WARNING !!!!: Not null len parameter (%ld)", len);
  }
  // The error code is discarded here; callers that need the reason use rwrhdr_err.
  int err = 0;
  return rwrhdr_err(c, code, param, &err);
}

int rwrhdr_err(pconn* c, int code, int param, int* err) {
  if (!pconn_ok(c)) {
    *err = rerr_socket;
    set_errstr("Invalid connection record");
    KDLOG(10, 1, "Bad end: %s", take_errstr());
    return RETNON;
  }
  // xmem_ptr frees both buffers on the early return below. Once they are released into p, this
  // function no longer frees them.
  xmem_ptr<std::uint8_t> hdr(static_cast<std::uint8_t*>(xmalloc(pkt_hdr_size)));
  xmem_ptr<void> mem(xmalloc(sizeof(kdq_pkt)));
  if (hdr == nullptr || mem == nullptr) {
    *err = rerr_memory;
    set_errstr("Memory error");
    KDLOG(10, 3, "Bad end: %s", take_errstr());
    return RETNON;
  }
  auto* p = new (mem.release()) kdq_pkt{};
  p->code = static_cast<std::uint16_t>(code);
  p->param = static_cast<std::uint16_t>(param);
  // The record keeps the same number that make_hdr wrote into the header bytes.
  p->pktnum = make_hdr(c, code, param, nullptr, 0, hdr.get());
  p->hdr = hdr.release();
  if (kdq_write_pkt(c, p, err) != 1) {
    // A peer close is logged at level 60 rather than as a level-10 "Bad end".
    if (*err == rerr_closed) {
      KDLOG(60, 4, "Connection closed by peer");
    } else {
      KDLOG(10, 5, "Bad end: %s", take_errstr());
    }
    return RETNON;
  }
  return RETOUI;
}

int rrdhdr(pconn* c, int* code, int* param, int* len) {
  if (!pconn_ok(c)) {
    set_errstr("Invalid connection record");
    KDLOG(10, 10, "Bad end: %s", take_errstr());
    return RETNON;
  }
  std::uint8_t h[pkt_hdr_size];
  int rcode = 0;
  // Each pass reads exactly one 8-byte header. Keep-alives are dropped and the loop reads again,
  // so callers never see code 63.
  for (;;) {
    int n = pkt_hdr_size;
    if (kdq_read_data(c, h, &n, true) != 1) return RETNON;
    rcode = get_be16(&h[0]);
    // NR_CLOSE is checked before anything else in the header. The out-arguments still get code 5
    // and parameter 34, and the peer-closed flag is set before the low-level close.
    if (rcode == NR_CLOSE) {
      KDLOG(60, 11, "Received NR_CLOSE");
      pkt_trace_hdr("Receiving", get_be16(&h[4]), rcode, get_be16(&h[2]), 0);
      if (code != nullptr) *code = NR_CLOSE;
      if (param != nullptr) *param = rerr_closed;
      if (len != nullptr) *len = 0;
      c->state |= PCONN_PEER_CLOSED;
      (void)ll_closeconn(c);
      KDLOG(60, 12, "Connection closed by peer");
      return RETBREAK;
    }
    if (rcode != NR_KEEPALIVE) break;
    KDLOG(60, 13, "Received KEEPALIVE");
  }
  const int rparam = get_be16(&h[2]);
  const int pktnum = get_be16(&h[4]);
  // A code below 64 always yields length 0, whatever bytes the length field holds.
  const int rlen = rcode >= pkt_first_body_code ? get_be16(&h[6]) : 0;
  if (code != nullptr) *code = rcode;
  if (param != nullptr) *param = rparam;
  if (len != nullptr) *len = rlen;

  // A one-shot check, consumed by the first header read after can_test_new_options. A non-zero
  // incoming number switches recovery on, and our own numbering starts at 1.
  if (g_pkt.option_test) {
    g_pkt.option_test = false;
    // Agreed once per connection: re-entering the request loop (after
    // NR_RESTART or a refused service) must not start the numbers again,
    // or the peer would get a second packet 1.
    if ((c->options & KDQ_RECOVERY_OPTION) != 0) {
      // Kept as agreed.
    } else if (pktnum != 0) {
      KDLOG(60, 14, "+++ NEW +++: Using Kdq_Recovery option.");
      c->options |= KDQ_RECOVERY_OPTION;
      c->sndpktnum = 1;
    } else {
      KDLOG(60, 15, "+++ OLD +++: Unsuported Kdq_Recovery option.");
      c->options &= ~KDQ_RECOVERY_OPTION;
      c->sndpktnum = 0;
    }
  }
  // Resets the body bookkeeping of c for this packet: rlen bytes announced, none read yet.
  c->rcvpktnum = static_cast<std::uint16_t>(pktnum);
  c->in_len = static_cast<std::uint32_t>(rlen);
  c->bytes_read = 0;
  c->need_rcv_more = rlen != 0;
  pkt_trace_hdr("Receiving", pktnum, rcode, rparam, rlen);
  // The limit is checked only after c and the trace record the header, so the oversized length
  // still appears in the trace. With maxtcpwrite 4096, a header announcing 5000 returns RETNON,
  // and 0 turns the check off.
  if (g_pkt.maxtcpwrite != 0 && rlen > g_pkt.maxtcpwrite) {
    KDLOG(10, 16, "Illegal size of block received : %d (maximum %d)", rlen,
          g_pkt.maxtcpwrite);
    return RETNON;
  }
  return RETOUI;
}

const char* nr_code_str(int code) {
  if (const char* n = name_of(code_names, code)) return n;
  auto& buf = g_pkt.code_str;
  std::snprintf(buf, sizeof buf, "(0x%02x)", static_cast<unsigned>(code));
  return buf;
}

// Always formats, with an empty text after the colon: parameter 34 gives "(0x22:)".
const char* nr_param_str(int param) {
  auto& buf = g_pkt.param_str;
  std::snprintf(buf, sizeof buf, "(0x%02x:%s)", static_cast<unsigned>(param),
                "");
  return buf;
}

// Lookup order is the built-in table, then pfnapplimsg, then generic text. Code 12 with no hook
// gives "unknown error code `0x0c'".
const char* rerrmsg(int code) {
  if (const char* m = name_of(error_texts, code)) return m;
  if (g_pkt.pfnapplimsg != nullptr) {
    const char* m = g_pkt.pfnapplimsg(code);
    if (m != nullptr) return m;
  }
  auto& buf = g_pkt.errmsg;
  std::snprintf(buf, sizeof buf, "unknown error code `0x%02x'",
                static_cast<unsigned>(code));
  return buf;
}

// errno is read once, so callers test only EAGAIN for every would-block case.
int get_errno() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == ENODATA || e == EDEADLK) {
    return EAGAIN;
  }
  return e;
}

int init_pkt_trace(const char* instdir, const char* name) {
  // Only the presence of the preference matters; its value is not examined.
  const char* on = kdqpref("KDQ_PKT_DEBUG");
  if (on == nullptr) return RETOUI;
  const std::size_t dl = instdir != nullptr ? std::strlen(instdir) : 0;
  const std::size_t nl = name != nullptr ? std::strlen(name) : 0;
  // This early check covers the directory and name alone. The path_buf appends below still fail if
  // the "/log/" and ".pkt" parts push it past the limit.
  if (dl + nl > pkt_trace_name_max) {
    KDLOG(10, 20, "Packet trace file name too long");
    return RETNON;
  }
  path_buf path;
  if (!path.append(instdir != nullptr ? instdir : "") ||
      !path.append("/log/") || !path.append(name != nullptr ? name : "") ||
      !path.append(".pkt")) {
    KDLOG(10, 21, "Packet trace file name too long");
    return RETNON;
  }
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    KDLOG(10, 22, "Can't open packet trace file `%s'", path.c_str());
    // This returns before end_pkt_trace, so a trace file that was already open stays open and in
    // use.
    return RETOUI;
  }
  // The old trace is closed only once the new file is open, so a second init switches files.
  end_pkt_trace();
  g_pkt.pkt_trace_fd = fd;
  g_pkt.wr_pkt_debug = 1;
  return RETOUI;
}

// Can be called repeatedly: after a close the descriptor is -1 and the next call does nothing.
void end_pkt_trace() {
  if (g_pkt.pkt_trace_fd >= 0) ::close(g_pkt.pkt_trace_fd);
  g_pkt.pkt_trace_fd = -1;
  g_pkt.wr_pkt_debug = 0;
}

void can_test_new_options() { g_pkt.option_test = true; }

void pkt_trace(const char* fmt, ...) {
  if (g_pkt.wr_pkt_debug == 0 || g_pkt.pkt_trace_fd < 0) return;
  char line[2 * MAXPATHLEN_QVS];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the untruncated length, so len is clamped to what the buffer actually holds.
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  if (len >= sizeof line) len = sizeof line - 1;
  const char* p = line;
  // Partial writes are continued and EINTR is retried. Any other failure drops the rest of the
  // line silently.
  while (len > 0) {
    const ssize_t w = ::write(g_pkt.pkt_trace_fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
}

void pkt_trace_hdr(const char* verb, int pktnum, int code, int param, int len) {
  // Matches the wire rule, so a caller that passes a body length for a header-only code traces 0.
  if (code < pkt_first_body_code) len = 0;
  if (g_pkt.wr_pkt_debug != 0) {
    // nr_code_str and nr_param_str share no buffer, so both may be used in
    // one call.
    pkt_trace("%s pkt %d with code %s, parameter %s, length %d\n", verb, pktnum,
              nr_code_str(code), nr_param_str(param), len);
  }
  KDLOG(60, 30, "%s pkt %d with code %s, parameter %s, length %d", verb, pktnum,
        nr_code_str(code), nr_param_str(param), len);
}

void set_errstr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Overwrites the previous text and cuts the new one at the buffer size.
  std::vsnprintf(g_pkt.errstr, sizeof g_pkt.errstr, fmt, ap);
  va_end(ap);
}

const char* take_errstr() {
  auto& out = g_pkt.errstr_out;
  static_assert(sizeof out == sizeof g_pkt.errstr);
  if (g_pkt.errstr[0] == '\0') {
    std::snprintf(out, sizeof out, "%s", "<No Message>");
  } else {
    // Copies the whole buffer, which the static_assert keeps in bounds, then empties errstr. A
    // second call without a new set_errstr returns "<No Message>".
    std::memcpy(out, g_pkt.errstr, sizeof out);
    g_pkt.errstr[0] = '\0';
  }
  return out;
}

}  // namespace qvs

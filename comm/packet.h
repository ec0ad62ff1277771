#pragma once
// Packets of the communication layer: the 8-byte header, the packet codes,
// the error codes with their messages, header send and receive, and the
// packet trace file.
//
// Header on the wire (every field 16 bits, most significant byte first):
//   0-1 code   2-3 parameter   4-5 packet number   6-7 body length
// Codes below 64 never carry a body: their length is sent as 0 and read as 0.

#include <array>
#include <cstdint>

#include "lib/common.h"

namespace qvs {

struct pconn;

// Packet codes.
inline constexpr int NULL_CODE = 0;
inline constexpr int HAVE_SERVICE = 1;
inline constexpr int NR_ACK = 2;
inline constexpr int NR_GETPWD = 3;
inline constexpr int NR_NOPWD = 4;
inline constexpr int NR_CLOSE = 5;
inline constexpr int NR_RESTART = 6;
inline constexpr int NR_ERROR = 7;
inline constexpr int NR_EOFN = 8;
inline constexpr int NR_HOSTLIST = 9;
inline constexpr int NR_NEWCRITS = 11;
inline constexpr int NR_LASTPKTRCV = 12;
inline constexpr int NR_WRITEDONE = 13;
inline constexpr int NR_REQ_CLOSE = 15;
inline constexpr int NR_SERV_OPTIONS = 16;
inline constexpr int NR_REACCEPT = 62;
inline constexpr int NR_KEEPALIVE = 63;
inline constexpr int NR_EXECUTE = 64;
inline constexpr int NR_FORK = 65;
inline constexpr int NR_NOTOK = 66;
inline constexpr int NR_OK = 67;
inline constexpr int NR_GIVEPWD = 68;
inline constexpr int NR_NOTGRANTED = 69;
inline constexpr int NR_RSIG = 72;
inline constexpr int NR_EOFWR = 73;
inline constexpr int NR_NEWHOST = 74;
inline constexpr int NR_FILERR = 75;
inline constexpr int NR_EOFERRS = 76;
inline constexpr int NR_CHECKHOST = 77;
inline constexpr int NR_GETSERVER = 78;
inline constexpr int NR_SETSERVER = 79;
inline constexpr int NR_NRDWR_OPTION = 80;
inline constexpr int NR_PINGHOST = 81;
inline constexpr int NR_HOST_INFO = 82;
inline constexpr int NR_QUERY_NAME = 83;
inline constexpr int NR_SSTARTED = 96;
inline constexpr int NR_SESSION = 97;
inline constexpr int NR_START_TRANS = 98;
inline constexpr int NR_DCX_ARGV = 99;
inline constexpr int NR_ASCIIZ = 100;
inline constexpr int NR_DSP_MESSAGE = 101;
inline constexpr int NR_ELEM = 102;
inline constexpr int NR_ELEM_NEXT = 103;
inline constexpr int NR_INT4 = 104;
inline constexpr int NR_LIST = 105;
inline constexpr int NR_LIST_NEXT = 112;
inline constexpr int NR_MESSAGE = 113;
inline constexpr int NR_NOT_AN_ARG = 114;

// Error codes carried in the parameter of NR_NOTOK and returned through the
// error-code out-arguments of the layer.  rerrmsg gives their texts.
inline constexpr int rerr_authorization = 4;
inline constexpr int rerr_no_server = 5;
inline constexpr int rerr_fork = 6;
inline constexpr int rerr_exec = 7;
inline constexpr int rerr_no_user = 8;
inline constexpr int rerr_password = 9;
inline constexpr int rerr_unexpected_code = 10;
inline constexpr int rerr_host_not_allowed = 11;
inline constexpr int rerr_open_failed = 15;
inline constexpr int rerr_socket = 16;
inline constexpr int rerr_host_lookup = 18;
inline constexpr int rerr_memory = 19;
inline constexpr int rerr_server_failed = 20;
inline constexpr int rerr_protocol = 21;
inline constexpr int rerr_open_file = 22;
inline constexpr int rerr_access = 23;
inline constexpr int rerr_read_file = 24;
inline constexpr int rerr_stat = 25;
inline constexpr int rerr_shm_attach = 28;
inline constexpr int rerr_read_comm = 29;
inline constexpr int rerr_write_comm = 30;
inline constexpr int rerr_fork_child = 31;
inline constexpr int rerr_max_tcp = 32;
inline constexpr int rerr_timeout = 33;
inline constexpr int rerr_closed = 34;  // the peer ended the connection

// Header layout.
inline constexpr int pkt_hdr_size = 8;
inline constexpr int pkt_first_body_code = 64;  // codes from here carry a body
inline constexpr int pkt_max_body = 65535;      // the length field's limit
inline constexpr int DEFAULT_MAXTCPWRITE_PKT = 65535;

// Longest trace file path ("%s/log/%s.pkt" with its directory and name).
inline constexpr std::size_t pkt_trace_name_max = 1013;

// Maps an error code the layer does not know to a message, or null.
using applimsg_fn = const char* (*)(int code);

// What the packet layer keeps between calls.  One process serves one
// connection on one thread, so there is exactly one of these.
struct pkt_state {
  int maxtcpwrite = DEFAULT_MAXTCPWRITE_PKT;  // largest body; 0: no limit
  int wr_pkt_debug = 0;      // non-zero: every header goes to the trace
  int pkt_trace_fd = -1;     // the trace file while it is open
  bool option_test = false;  // set by can_test_new_options, used by rrdhdr
  applimsg_fn pfnapplimsg = nullptr;
  char errstr[MAXPATHLEN_QVS + 1] = {};  // last failure, for "Bad end: %s"
  // What take_errstr returns: errstr as it was before being cleared.
  char errstr_out[MAXPATHLEN_QVS + 1] = {};
  // The texts nr_code_str, nr_param_str and rerrmsg give for values their
  // tables do not name; each call overwrites its own.
  char code_str[32] = {};
  char param_str[32] = {};
  char errmsg[48] = {};
};
extern pkt_state g_pkt;

// Packet numbers run from 1 to 65535 and then start again at 1: 0 stays
// "not numbered" on the wire, and as the last number received it means that
// nothing numbered has arrived yet.  A side never keeps more than half the
// range for resending, so "the packet after n" is never ambiguous.
inline constexpr std::uint16_t pktnum_next(std::uint16_t n) {
  return n == 65535 ? 1 : static_cast<std::uint16_t>(n + 1);
}
// The number before n (0 before 1: the peer then resends from 1, the number
// after both 0 and 65535).
inline constexpr std::uint16_t pktnum_prev(std::uint16_t n) {
  return n <= 1 ? 0 : static_cast<std::uint16_t>(n - 1);
}

// The 8 header bytes for these field values.  Codes below 64 get length 0.
std::array<std::uint8_t, 8> pack_hdr(int code, int param, int pktnum, int len);

// Fills hdr (8 bytes) for a packet sent on `c`, numbering it when the
// recovery option is in force, and returns the packet number used.  Traces
// and logs the header.  `body` is not read; it is there for callers that pass
// it.
std::uint16_t make_hdr(pconn* c, int code, int param, const void* body,
                       long len, std::uint8_t* hdr);

// Sends a header-only packet.  RETOUI, or RETNON on an invalid record,
// allocation or write failure, or when the peer closed the connection.
[[nodiscard]] int rwrhdr(pconn* c, int code, int param, long len = 0);

// rwrhdr with the writer's error code in *err (34: the peer closed, 16 a
// socket error, 19 no memory).
[[nodiscard]] int rwrhdr_err(pconn* c, int code, int param, int* err);

// Reads the next header, skipping keep-alives.  RETOUI with code, parameter
// and body length (0 below code 64); RETBREAK after NR_CLOSE (code 5,
// parameter 34, connection closed at low level); RETNON on failure or an
// announced body above maxtcpwrite (the body is left unread).
[[nodiscard]] int rrdhdr(pconn* c, int* code, int* param, int* len = nullptr);

// Names for traces and logs.  A value the tables do not name is formatted
// into g_pkt, which the next call of the same function overwrites.
const char* nr_code_str(int code);
const char* nr_param_str(int param);
const char* rerrmsg(int code);

// errno, with the would-block family (EAGAIN, ENODATA, EDEADLK) folded into
// EAGAIN.
int get_errno();

// Opens "<instdir>/log/<name>.pkt" when the preference KDQ_PKT_DEBUG is
// present.  RETNON only when the path is too long; an unopenable file leaves
// tracing off and still returns RETOUI.
[[nodiscard]] int init_pkt_trace(const char* instdir, const char* name);

// Closes the trace file (tests, end of process).
void end_pkt_trace();

// Arms the one-shot recovery-option negotiation of the next rrdhdr.
void can_test_new_options();

// Writes one formatted line (or part of one) to the trace file when tracing
// is on.  The text goes out as given: callers add "\n".
void pkt_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Traces "<verb> pkt %d with code %s, parameter %s, length %d" and logs it at
// level 60.  `verb` is "Sending", "Receiving", "Got unread" and the like.
void pkt_trace_hdr(const char* verb, int pktnum, int code, int param, int len);

// The last-error text: set_errstr records it, take_errstr returns it for a
// "Bad end: %s" line ("<No Message>" when empty) and clears it.  The result
// is g_pkt.errstr_out, valid until the next take_errstr.
void set_errstr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* take_errstr();

}  // namespace qvs

#pragma once
// The send buffer of the backup services: file records are appended to it as
// name/value properties, data blocks are built in place behind the 8 bytes
// that the packet layer reserves, and each full buffer leaves as one NR_OK
// packet without a copy.  A running checksum covers every byte of a record.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/checksum.h"
#include "lib/common.h"

namespace qvs {

struct pconn;
struct lstreq;
struct compress_ctx;

// Buffer sizes: FILEBUFSIZE outside [MINFILEBUFSIZE, MAXFILEBUFSIZE] falls
// back to DEFFILEBUFSIZE.  A data block's input is the buffer size less
// BLOCKOVERHEAD, rounded down to a multiple of 1024.
inline constexpr std::size_t DEFFILEBUFSIZE = 64512;
inline constexpr std::size_t MINFILEBUFSIZE = 512;
inline constexpr std::size_t MAXFILEBUFSIZE = 65535;
inline constexpr std::size_t BLOCKOVERHEAD = 28;
inline constexpr std::size_t PKTRESERVE = 8;    // bytes in front for the header
inline constexpr std::size_t BLOCKHDRLEN = 16;  // "b_xx\0" "nnnnn\0" "nnnnn"
// Packets of at most GATHERMAX bytes (header included) are gathered, up to
// GATHERSIZE bytes, and written together.
inline constexpr std::size_t GATHERSIZE = 65536;
inline constexpr std::size_t GATHERMAX = 16384;

// What the send buffer keeps between calls.  One transfer at a time.
struct sbuf_state {
  std::uint8_t* ptfbuf = nullptr;  // fbufsize + 8 bytes from rxmalloc
  std::size_t curflen = 0;         // data bytes in the buffer (after the 8)
  std::size_t fbufsize = 0;        // 0: set up again at the next rwrfstart
  std::size_t round_bufsize = 0;   // input size of one data block
  int sleep_buffers = 0;           // SLEEP_BUFFERS
  int sleep_interval = 0;          // SLEEP_INTERVAL, seconds
  int sleep_count = 0;             // buffers sent since the last pause
  // Record checksum: bytes from ptchksum (an offset into the data) to the
  // end of the data are still to be summed; -1 when no record is open.
  long ptchksum = -1;
  std::size_t iniflen = 0;
  chksum_acc cksum;                 // the running record's checksum
  pconn* conn = nullptr;            // connection of the running transfer
  const struct stat* st = nullptr;  // status of the file being sent
  const char* fname = nullptr;      // its full name
  // Its open descriptor while its properties are made, or -1: questions
  // about the file go to it rather than through its name again.
  int fd = -1;
  int test_augmented = -1;   // TEST_AUGMENTED; -1 not yet read
  bool cktype_read = false;  // CHECKSUM read (inichksum) by us
  // Small packets (header and body each), gathered to leave in one write.
  std::uint8_t* gatherbuf = nullptr;
  std::size_t gathered = 0;
  int prop_err = 0;            // code of the last failed property append
  bool iniprops_sent = false;  // version properties sent in a file record
  bool outprops_sent = false;  // ... in a command or device record
};
extern sbuf_state g_sbuf;

// Opens a transfer on `conn`: sets the buffer up on the first call, empties
// it on every call.  RETOUI, or RETNON with *err = 19.
[[nodiscard]] int rwrfstart(pconn* conn, int* err);
// Sends the buffer as one NR_OK packet and starts a fresh one; the open
// record's checksum goes on from the start of the new buffer.  RETOUI or
// RETNON (*err holds the packet layer's code, 19 on allocation failure).
[[nodiscard]] int rfwrite(int* err);
// Sends what is left as NR_EOFWR, ending the transfer.  RETOUI or RETNON.
[[nodiscard]] int rwrfend(int* err);
// Writes the packets sent so far that are still gathered.  Every service
// calls it before it returns, so that nothing it sent stays behind an answer
// of the request loop.  RETOUI or RETNON.
[[nodiscard]] int rflushsent(int* err);
// Flushes the buffer, then answers NR_NOTOK with `code` and `message`.
[[nodiscard]] int rwrferr(int code, const char* message, int* err);

// Record checksum: inicksum starts a record at the current buffer position;
// endcksum sums the rest of the record and appends n_cksum.
void inicksum();
[[nodiscard]] int endcksum(int* err);

// Property appenders.  A property never straddles two packets: when it does
// not fit, the buffer is sent first.  RETOUI, or RETNON when that send
// failed.  Numbers are written as their true 64-bit decimal value.
[[nodiscard]] int addsprop(std::string_view name, std::string_view value);
[[nodiscard]] int addnprop(std::string_view name, std::int64_t value);
[[nodiscard]] int addnpropu(std::string_view name, std::uint64_t value);
[[nodiscard]] int adduprop(std::string_view name);
// A binary property: name, decimal length, NUL, raw bytes.  The raw bytes
// may start a new packet after the length (for access control lists).
[[nodiscard]] int addbprop(std::string_view name, const void* data,
                           std::size_t len);

// Writes one file record (type, unchanged flag, once-per-process properties,
// cosmetic, standard, ownership, Unix properties, contents at detail level
// 3, checksum).  `fd` < 0 or `size` 0 sends no contents; `sympt` and
// `hardlink` may be null.  RETOUI or RETNON (*err set).
[[nodiscard]] int rsendfile(int detlevel, const lstreq& req,
                            const struct stat& st, int fd, std::int64_t size,
                            const char* fullname, const char* sympt,
                            const char* hardlink, compress_ctx* pcompress,
                            int* err);

// Writes the contents of the current file as data blocks.  A file that
// shrinks (or, with TEST_AUGMENTED, grows) gets u_ftrnc and *err = 24; the
// record stays complete and the result is RETOUI.  RETNON when a send fails.
// `pcompress` holds the request's masks and key.
[[nodiscard]] int sendcontents(compress_ctx* pcompress, std::int64_t size,
                               int fd, int* err);

// Writes blocks from the compression context that the caller prepared
// (prepcompress gave it the block size) until the source ends; `expect` < 0:
// a stream without known size.  Bytes that the blocks stood for go to
// *sent.  RETOUI or RETNON.
[[nodiscard]] int sendblocks(compress_ctx* pcompress, std::int64_t expect,
                             std::int64_t* sent, int* err);

// Drops the send buffer and the checksum state (tests, and after a failed
// send).
void reset_sendbuf();

}  // namespace qvs

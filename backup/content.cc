#include "backup/content.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "backup/fileprops.h"
#include "backup/listing.h"
#include "codec/checksum.h"
#include "codec/compsel.h"
#include "codec/lz.h"
#include "comm/conn.h"
#include "comm/hosts.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "core/pref.h"
#include "lib/blockpool.h"
#include "lib/log.h"

namespace qvs {

constexpr int log_module = 2303;

constinit sbuf_state g_sbuf;

namespace {

std::uint8_t* data_start() { return g_sbuf.ptfbuf + PKTRESERVE; }

// Adds the record's bytes that sit in the buffer, from ptchksum to the end
// of the data, to the running checksum.
void sum_pending() {
  sbuf_state& s = g_sbuf;
  if (s.ptchksum < 0 || s.ptfbuf == nullptr) return;
  const std::size_t from = static_cast<std::size_t>(s.ptchksum);
  if (s.curflen > from)
    chksum_add(s.cksum, data_start() + from, s.curflen - from);
  s.ptchksum = static_cast<long>(s.curflen);
}

// Takes a fresh buffer from the pool.
bool new_buffer(int* err) {
  sbuf_state& s = g_sbuf;
  // The slack behind the buffer lets the codecs compress a block straight
  // into it (they may write past their result).
  s.ptfbuf = static_cast<std::uint8_t*>(
      rxmalloc(s.fbufsize + PKTRESERVE + COMPRESS_OVERRUN));
  s.curflen = 0;
  if (s.ptfbuf == nullptr) {
    KDLOG(10, 1, "Cannot allocate memory for file transfer");
    if (err != nullptr) *err = rerr_memory;
    s.fbufsize = 0;
    s.ptchksum = -1;
    return false;
  }
  return true;
}

// Writes the gathered packets.  Each is complete (its header was made in
// turn), so they leave as the same bytes, in one write instead of one each.
bool flush_gathered(int* err) {
  sbuf_state& s = g_sbuf;
  if (s.gathered == 0) return true;
  std::uint8_t* buf = s.gatherbuf;
  const std::size_t len = s.gathered;
  s.gatherbuf = nullptr;
  s.gathered = 0;
  int e = 0;
  if (rwrframed(s.conn, buf, len, rxmfree, &e) != 1) {
    if (err != nullptr) *err = e != 0 ? e : rerr_socket;
    s.fbufsize = 0;
    s.ptchksum = -1;
    return false;
  }
  return true;
}

// Packets are gathered only where a packet is a plain run of bytes on the
// wire: not while the sending is paced packet by packet.  Numbered packets
// gather too: the retry stack keeps the run and resends from any packet in
// it.
bool may_gather(std::size_t len) {
  const pconn* c = g_sbuf.conn;
  return len + PKTRESERVE <= GATHERMAX && c != nullptr &&
         g_sbuf.sleep_buffers == 0;
}

// Copies the buffer as one packet of `code` behind the packets gathered so
// far; the buffer stays ours, empty.
bool gather(int code, int* err) {
  sbuf_state& s = g_sbuf;
  const std::size_t need = PKTRESERVE + s.curflen;
  if (s.gathered + need > GATHERSIZE && !flush_gathered(err)) return false;
  if (s.gatherbuf == nullptr) {
    s.gatherbuf = static_cast<std::uint8_t*>(rxmalloc(GATHERSIZE));
    if (s.gatherbuf == nullptr) {
      if (err != nullptr) *err = rerr_memory;
      return false;
    }
  }
  (void)rframe(s.conn, code, 0, data_start(), s.curflen,
               s.gatherbuf + s.gathered);
  s.gathered += need;
  s.curflen = 0;
  return true;
}

// Sends the buffer as one packet of `code`.  A small packet is gathered
// (the buffer is kept); a large one leaves at once and the packet layer
// takes the buffer over (ptfbuf is then null).  NR_EOFWR ends a transfer:
// everything gathered leaves with it.
bool send_buffer(int code, int* err) {
  sbuf_state& s = g_sbuf;
  if (may_gather(s.curflen)) {
    if (!gather(code, err)) return false;
    return code == NR_OK || flush_gathered(err);
  }
  if (!flush_gathered(err)) return false;
  int len = static_cast<int>(s.curflen);
  std::uint8_t* blk = s.ptfbuf;
  s.ptfbuf = nullptr;
  s.curflen = 0;
  int e = 0;
  const int rc = rwrite1(s.conn, code, 0, blk, &len, 0, blk, rxmfree, &e);
  if (rc != 1) {
    if (err != nullptr) *err = e != 0 ? e : rerr_socket;
    // The buffer went with the packet; everything is set up again at the
    // next rwrfstart.
    s.fbufsize = 0;
    s.ptchksum = -1;
    return false;
  }
  return true;
}

// Makes room for `need` more bytes; sends the buffer when they do not fit.
bool room_for(std::size_t need, int* err) {
  sbuf_state& s = g_sbuf;
  if (s.ptfbuf == nullptr) {
    if (err != nullptr) *err = rerr_memory;
    return false;
  }
  if (s.curflen + need <= s.fbufsize) return true;
  return rfwrite(err) == RETOUI;
}

void put_bytes(const void* p, std::size_t n) {
  std::memcpy(data_start() + g_sbuf.curflen, p, n);
  g_sbuf.curflen += n;
}

int addprop(std::string_view name, std::string_view value, bool flag) {
  const std::size_t need = name.size() + 1 + (flag ? 0 : value.size() + 1);
  if (need > g_sbuf.fbufsize) {
    // Cannot happen with the agent's own names and values bounded by 1023
    // characters; refuse rather than overrun.
    KDLOG(10, 2, "Property `%.*s' too long for the transfer buffer",
          static_cast<int>(name.size()), name.data());
    g_sbuf.prop_err = rerr_memory;
    return RETNON;
  }
  if (!room_for(need, &g_sbuf.prop_err)) return RETNON;
  const char nul = '\0';
  put_bytes(name.data(), name.size());
  put_bytes(&nul, 1);
  if (!flag) {
    put_bytes(value.data(), value.size());
    put_bytes(&nul, 1);
  }
  return RETOUI;
}

// Five decimal digits with leading zeros.
void put5(char* at, std::size_t v) {
  for (int i = 4; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Writes the header of the data block that docompress left 16 bytes behind
// the start of the (empty) buffer:
//   0  "b_" + two lower-case hex digits of the block code, NUL
//   5  stored length + 5, five digits, NUL
//  11  true size (file bytes the block stands for), five digits
void put_block_header(int code, std::size_t stored, std::size_t treated) {
  static constexpr char hex[] = "0123456789abcdef";
  char* h = reinterpret_cast<char*>(data_start());
  h[0] = 'b';
  h[1] = '_';
  h[2] = hex[(code >> 4) & 0xF];
  h[3] = hex[code & 0xF];
  h[4] = '\0';
  put5(h + 5, stored + 5);
  h[10] = '\0';
  put5(h + 11, treated);
  g_sbuf.curflen = stored + BLOCKHDRLEN;
}

}  // namespace

void reset_sendbuf() {
  if (g_sbuf.ptfbuf != nullptr) rxmfree(g_sbuf.ptfbuf);
  if (g_sbuf.gatherbuf != nullptr) rxmfree(g_sbuf.gatherbuf);
  g_sbuf = sbuf_state{};
}

int rwrfstart(pconn* conn, int* err) {
  sbuf_state& s = g_sbuf;
  // The record checksum needs the type and the CRC table of start-up.
  if (!s.cktype_read) {
    inichksum();
    s.cktype_read = true;
  }
  if (s.fbufsize == 0) {
    long size = pref_long("FILEBUFSIZE", static_cast<long>(DEFFILEBUFSIZE));
    if (size < static_cast<long>(MINFILEBUFSIZE) ||
        size > static_cast<long>(MAXFILEBUFSIZE)) {
      KDLOG(10, 3, "Size illegel - using default value of %ld",
            static_cast<long>(DEFFILEBUFSIZE));
      size = static_cast<long>(DEFFILEBUFSIZE);
    }
    s.fbufsize = static_cast<std::size_t>(size);
    s.round_bufsize = (s.fbufsize - BLOCKOVERHEAD) / 1024 * 1024;
    // Below 1052 bytes the rounding leaves no room for any data: such a
    // buffer still carries blocks, of a multiple of 8 bytes so that an
    // encrypted block fits behind its header.
    if (s.round_bufsize == 0)
      s.round_bufsize = (s.fbufsize - BLOCKOVERHEAD) & ~std::size_t{7};
    s.sleep_buffers = pref_int("SLEEP_BUFFERS", 0);
    s.sleep_interval = pref_int("SLEEP_INTERVAL", 0);
    s.sleep_count = 0;
    if (s.ptfbuf != nullptr) {
      rxmfree(s.ptfbuf);
      s.ptfbuf = nullptr;
    }
  }
  if (s.ptfbuf == nullptr && !new_buffer(err)) return RETNON;
  s.curflen = 0;
  s.ptchksum = -1;
  s.conn = conn;
  return RETOUI;
}

int rfwrite(int* err) {
  sbuf_state& s = g_sbuf;
  if (s.ptfbuf == nullptr) {
    if (err != nullptr) *err = rerr_memory;
    return RETNON;
  }
  sum_pending();
  if (!send_buffer(NR_OK, err)) {
    KDLOG(10, 4, "Trouble sending element to host %s",
          peer_host(g_sbuf.conn, ""));
    return RETNON;
  }
  if (s.sleep_buffers != 0 && ++s.sleep_count >= s.sleep_buffers) {
    s.sleep_count = 0;
    if (s.sleep_interval > 0) ::sleep(static_cast<unsigned>(s.sleep_interval));
  }
  if (s.ptfbuf == nullptr && !new_buffer(err)) return RETNON;
  if (s.ptchksum >= 0) s.ptchksum = 0;
  return RETOUI;
}

int rflushsent(int* err) { return flush_gathered(err) ? RETOUI : RETNON; }

int rwrfend(int* err) {
  sbuf_state& s = g_sbuf;
  if (s.ptfbuf == nullptr) {
    if (err != nullptr) *err = rerr_memory;
    KDLOG(10, 5, "Trouble sending end of file transfer to host %s",
          peer_host(g_sbuf.conn, ""));
    return RETNON;
  }
  s.ptchksum = -1;
  if (!send_buffer(NR_EOFWR, err)) {
    KDLOG(10, 5, "Trouble sending end of file transfer to host %s",
          peer_host(g_sbuf.conn, ""));
    return RETNON;
  }
  return s.ptfbuf != nullptr || new_buffer(err) ? RETOUI : RETNON;
}

int rwrferr(int code, const char* message, int* err) {
  sbuf_state& s = g_sbuf;
  bool ok = flush_gathered(err);
  if (ok && s.ptfbuf != nullptr && s.curflen > 0) ok = rfwrite(err) == RETOUI;
  s.ptchksum = -1;
  if (ok && s.conn != nullptr &&
      rwrargs(s.conn, NR_NOTOK, code, message) == RETOUI) {
    if (s.ptfbuf != nullptr) s.curflen = 0;
    return RETOUI;
  }
  KDLOG(10, 6, "%s : trouble sending `file stat failure' to host `%s'",
        "FILEINFO", peer_host(g_sbuf.conn, ""));
  if (err != nullptr) *err = rerr_socket;
  if (s.ptfbuf != nullptr) s.curflen = 0;
  return RETNON;
}

void inicksum() {
  sbuf_state& s = g_sbuf;
  chksum_start(s.cksum, g_chksum.chksumtype);
  s.iniflen = s.curflen;
  s.ptchksum = static_cast<long>(s.curflen);
}

int endcksum(int* err) {
  sbuf_state& s = g_sbuf;
  sum_pending();
  s.ptchksum = -1;
  const chksum_text_buf text = chksum_text(s.cksum, s.cksum.type);
  KDLOG(50, 7, "Saving checksum %s", text.c_str());
  if (addsprop("n_cksum", text) != RETOUI) {
    if (err != nullptr) *err = g_sbuf.prop_err;
    return RETNON;
  }
  return RETOUI;
}

int addsprop(std::string_view name, std::string_view value) {
  return addprop(name, value, false);
}

int adduprop(std::string_view name) { return addprop(name, {}, true); }

int addnprop(std::string_view name, std::int64_t value) {
  char text[24];
  auto [p, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;
  return addprop(name, std::string_view(text, p - text), false);
}

int addnpropu(std::string_view name, std::uint64_t value) {
  char text[24];
  auto [p, ec] = std::to_chars(text, text + sizeof text, value);
  (void)ec;
  return addprop(name, std::string_view(text, p - text), false);
}

int addbprop(std::string_view name, const void* data, std::size_t len) {
  char text[24];
  auto [p, ec] = std::to_chars(text, text + sizeof text, len);
  (void)ec;
  const std::string_view lentext(text, p - text);
  if (addprop(name, lentext, false) != RETOUI) return RETNON;
  auto* src = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    if (g_sbuf.curflen >= g_sbuf.fbufsize &&
        rfwrite(&g_sbuf.prop_err) != RETOUI)
      return RETNON;
    const std::size_t n = std::min(len, g_sbuf.fbufsize - g_sbuf.curflen);
    put_bytes(src, n);
    src += n;
    len -= n;
  }
  return RETOUI;
}

namespace {

// Reads TEST_AUGMENTED once per process.
bool test_augmented() {
  sbuf_state& s = g_sbuf;
  if (s.test_augmented < 0) {
    s.test_augmented = pref_long("TEST_AUGMENTED", 0) != 0 ? 1 : 0;
    if (s.test_augmented != 0) {
      KDLOG(40, 10,
            "%stesting on increase in file sizes during read (determined by "
            "preference TEST_AUGMENTED)",
            "");
    } else {
      KDLOG(40, 11,
            "NOT testing on increase in file sizes during read (default "
            "value)");
    }
  }
  return s.test_augmented != 0;
}

// Whether the file behind `fd` is no longer the one whose status the
// record carries (`size` bytes, its modification time): then the blocks
// sent may hold parts of two states of the file, or miss its new end.
bool changed_while_read(int fd, std::int64_t size) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return true;
  if (now.st_size != size) return true;
  const struct stat* was = g_sbuf.st;
  return was != nullptr && (now.st_mtim.tv_sec != was->st_mtim.tv_sec ||
                            now.st_mtim.tv_nsec != was->st_mtim.tv_nsec);
}

}  // namespace

int sendblocks(compress_ctx* comp, std::int64_t expect, std::int64_t* sent,
               int* err) {
  sbuf_state& s = g_sbuf;
  std::int64_t left = expect;
  std::int64_t total = 0;
  while (expect < 0 || left > 0) {
    if (s.ptfbuf == nullptr) {
      if (err != nullptr) *err = rerr_memory;
      return RETNON;
    }
    if (docompress(comp, data_start() + BLOCKHDRLEN, s.fbufsize - BLOCKHDRLEN,
                   s.fbufsize - BLOCKHDRLEN + COMPRESS_OVERRUN) != RETOUI)
      break;
    const std::size_t stored = static_cast<std::size_t>(comp->stored);
    const std::size_t treated = static_cast<std::size_t>(comp->treated);
    const int code = stored == 0 ? NULL_BLOCK : comp->method;
    if (stored == 0) KDLOG(60, 12, "Sending null block");
    put_block_header(code, stored, treated);
    total += static_cast<std::int64_t>(treated);
    left -= static_cast<std::int64_t>(treated);
    if (rfwrite(err) != RETOUI) {
      if (sent != nullptr) *sent = total;
      return RETNON;
    }
  }
  if (sent != nullptr) *sent = total;
  return RETOUI;
}

int sendcontents(compress_ctx* comp, std::int64_t size, int fd, int* err) {
  sbuf_state& s = g_sbuf;
  const bool augmented = test_augmented();
  if (comp->key[0] != '\0') {
    if (addnprop("n_crysm", get_crypt_cksum(comp->key)) != RETOUI ||
        addsprop("n_endian", "0") != RETOUI) {
      if (err != nullptr) *err = g_sbuf.prop_err;
      return RETNON;
    }
    KDLOG(50, 13, "Added property for byte order : `%s', value `%s'",
          "n_endian", "0");
  }
  // Every data block starts a packet of its own.
  if (s.curflen > 0 && rfwrite(err) != RETOUI) return RETNON;
  prepcompress(comp, s.fname, s.st, fd, nullptr,
               static_cast<long>(s.round_bufsize));
  if (size == 0) {
    KDLOG(50, 14, "Null sized file - creating single block");
    KDLOG(60, 12, "Sending null block");
    put_block_header(NULL_BLOCK, 0, 0);
    return rfwrite(err);
  }
  std::int64_t sent = 0;
  if (sendblocks(comp, size, &sent, err) != RETOUI) return RETNON;
  const std::int64_t left = size - sent;
  bool complete = left < 1;
  if (complete && augmented) {
    std::uint8_t extra;
    complete = left == 0 && ::pread(fd, &extra, 1, comp->offset) == 0;
  }
  if (complete && changed_while_read(fd, size)) {
    KDLOG(10, 16, "File `%s' changed while it was read",
          s.fname != nullptr ? s.fname : "");
    complete = false;
  }
  if (!complete) {
    KDLOG(10, 15, "Error in file `%s', lenleft = %ld, testaugmented = %d",
          s.fname != nullptr ? s.fname : "", static_cast<long>(left),
          augmented ? 1 : 0);
    if (adduprop("u_ftrnc") != RETOUI) {
      if (err != nullptr) *err = g_sbuf.prop_err;
      return RETNON;
    }
    if (err != nullptr) *err = rerr_read_file;
  }
  return RETOUI;
}

int rsendfile(int detlevel, const lstreq& req, const struct stat& st, int fd,
              std::int64_t size, const char* fullname, const char* sympt,
              const char* hardlink, compress_ctx* pcompress, int* err) {
  sbuf_state& s = g_sbuf;
  if (s.ptfbuf == nullptr) {
    if (err != nullptr) *err = rerr_memory;
    return RETNON;
  }
  s.st = &st;
  s.fname = fullname;
  inicksum();
  bool ok = addsprop("s_abxvz_ftype", ftyptoa(st.st_mode)) == RETOUI;
  if (ok && detlevel == UNCHANGED_DETLEVEL) ok = adduprop("u_unch") == RETOUI;
  if (ok && !s.iniprops_sent) {
    ok = sendiniprops() == RETOUI;
    if (ok) s.iniprops_sent = true;
  }
  ok = ok && sendcosmprops(req, st) == RETOUI;
  if (ok && detlevel != 1) {
    s.fd = fd;
    ok = sendstdprops(fullname, st) == RETOUI && sendownprops(st) == RETOUI &&
         sendunixprops(st, sympt, hardlink) == RETOUI;
    s.fd = -1;
  }
  if (!ok) {
    if (err != nullptr) *err = g_sbuf.prop_err;
    return RETNON;
  }
  if (detlevel == 3 && !S_ISDIR(st.st_mode) && fd >= 0 &&
      sendcontents(pcompress, size, fd, err) != RETOUI)
    return RETNON;
  if (detlevel == 3 && S_ISREG(st.st_mode) && fd < 0 && hardlink == nullptr) {
    // The contents were asked for but no descriptor came with the file: the
    // record is marked rather than passed off as an empty file.
    KDLOG(10, 17, "No contents for file `%s'", fullname);
    if (adduprop("u_ftrnc") != RETOUI) {
      if (err != nullptr) *err = g_sbuf.prop_err;
      return RETNON;
    }
    if (err != nullptr) *err = rerr_read_file;
  }
  return endcksum(err);
}

}  // namespace qvs

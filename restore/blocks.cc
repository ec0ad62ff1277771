/*
 * Restores a file's data from its block properties. iniblkwr checks each block header, whose
 * four-character name ends in two hex digits giving the encryption and compression mask. It picks
 * the transforms to undo and the key, sizes the payload buffer, opens the output on the file's
 * first block, and installs blkwrite as the writer. blkwrite gathers five ASCII digits of the
 * decoded size and the payload, possibly across packets, then calls douncompress. That decrypts in
 * place, decompresses into the expansion buffer and writes, or sends null blocks to restore_empty.
 * g_rblk holds the shared state: blkstate is 0 before the output is opened, 2 after it, and 1 once
 * the file has failed.
 */
#include "restore/blocks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup/report.h"
#include "codec/cipher.h"
#include "codec/methods.h"
#include "core/pref.h"
#include "lib/log.h"
#include "restore/driver.h"
#include "restore/output.h"
#include "restore/props.h"
#include "restore/writers.h"

namespace qvs {

constexpr int log_module = 2501;

constinit rblk_state g_rblk;

namespace {

// Codec working memory used when COMPRESS_WRKSIZE is absent or below 1.
constexpr long DEF_WRKSIZE = 65534;
// Magic word written at the head of raw output; its byte-reversed value is written instead when
// rstendian is 1.
constexpr std::uint32_t RAW_MAGIC = 0x01020304u;

// Name used in messages; "(null)" until the destination name is valid.
const char* dest() {
  return g_rst.dest_ok ? g_rst.rstdestname.c_str() : "(null)";
}

// Makes `buf` hold at least `need` bytes (its contents are not kept).
bool grow(xmem_ptr<std::uint8_t[]>& buf, long* size, long need) {
  // Only ever grows, and the old contents are lost. On a failed allocation both the old buffer and
  // its size are left as they were.
  if (*size >= need) return true;
  auto* n = static_cast<std::uint8_t*>(xmalloc(static_cast<std::size_t>(need)));
  if (n == nullptr) return false;
  buf.reset(n);
  *size = need;
  return true;
}

// Reads the preferences on the first block of the run and keeps them. Both switches are on unless
// their preference is non-zero. Seeking over null blocks is on unless SEEK_ON_EMPTY is exactly
// "0".
void decide_once() {
  rblk_state& w = g_rblk;
  if (w.decided) return;
  w.decided = true;
  w.decrypt_ok = pref_number("NO_DECRYPTION", getpref("NO_DECRYPTION"), 0) == 0;
  if (!w.decrypt_ok) KDLOG(30, 1, "Not decrypting output");
  w.decompress_ok =
      pref_number("NO_DECOMPRESSION", getpref("NO_DECOMPRESSION"), 0) == 0;
  if (!w.decompress_ok) KDLOG(30, 2, "Not decopressing output");
  const char* s = kdqpref("SEEK_ON_EMPTY");
  w.seek_on_empty = !(s != nullptr && std::strcmp(s, "0") == 0);
}

// Sets up the writer for the current type. Any failure sets blkstate 1, so every later block of
// the file returns RETBREAK early in iniblkwr.
int firstblock() {
  rst_state& r = g_rst;
  int rc;
  if (r.rstcurtype == RST_OBJ)
    rc = iniobjwr();
  else if (r.rstcurtype == RST_DEV)
    rc = inidevwr();
  else
    rc = inibinwr();
  if (rc != RETOUI) {
    g_rblk.blkstate = 1;
    return RETNON;
  }
  // Set-up succeeded but neither a file nor a process is open, so this file's data is skipped as a
  // break rather than a failure.
  if (!g_rout.rstfileopen && !g_rout.rstprocopen) {
    g_rblk.blkstate = 1;
    return RETBREAK;
  }
  g_rblk.blkstate = 2;
  return RETOUI;
}

// The block's payload is complete: closes it and takes its true size from
// the five digits.  false when they are damaged (reported).
bool block_done(unc_record& rec) {
  rblk_state& w = g_rblk;
  w.blkopen = false;
  // Terminates the five digits for strtol. "00512" gives 512. "0051x" stops at the fifth character
  // and "-0001" is negative, so both are refused.
  w.digits[5] = '\0';
  char* end = nullptr;
  const long ts = std::strtol(w.digits, &end, 10);
  if (end != w.digits + 5 || ts < 0) {
    KDLOG(10, 3, "Bad block header `%s' in file `%s'", w.digits, dest());
    rec.error = true;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
    return false;
  }
  rec.truesize = ts;
  return true;
}

// Collects the current block: five digits of true size, then the payload.
// A payload that arrives whole is decoded (decrypted in place) where it
// lies, in the packet buffer; one cut by a packet end is gathered first.
long blkwrite(std::uint8_t* bytes, long count) {
  rblk_state& w = g_rblk;
  long i = 0;
  while (i < count && w.ndigits < 5) w.digits[w.ndigits++] = bytes[i++];
  if (w.ndigits < 5) return count;
  unc_record& rec = w.pcompress;
  // Fast path: nothing is buffered yet and the rest of this packet holds the whole non-empty
  // payload. Null blocks skip it and finish below with a take of 0.
  if (w.payfill == 0 && count - i >= rec.paysize && rec.paysize > 0 &&
      w.blkopen) {
    // Marks the payload full; together with blkopen being cleared, this keeps the block from being
    // decoded again.
    w.payfill = rec.paysize;
    if (block_done(rec)) (void)douncompress(&rec, bytes + i);
    return count;
  }
  // Limited to what the payload still lacks; bytes past it are dropped. paybuf was grown by
  // iniblkwr to at least paysize plus 16.
  const long take = std::min(count - i, rec.paysize - w.payfill);
  if (take > 0) {
    std::memcpy(w.paybuf.get() + w.payfill, bytes + i,
                static_cast<std::size_t>(take));
    w.payfill += take;
  }
  if (w.payfill == rec.paysize && w.blkopen && block_done(rec))
    (void)douncompress(&rec, w.paybuf.get());
  return count;
}

}  // namespace

// Called between files. It keeps the buffers and the preference decisions, and puts the record
// back to its default state.
void blk_reset() {
  rblk_state& w = g_rblk;
  w.blkstate = 0;
  w.blkopen = false;
  w.ndigits = 0;
  w.payfill = 0;
  w.pcompress = unc_record{};
}

// A block whose payload never completed is reported once, as a damaged file.
void blk_abandon() {
  if (g_rblk.blkopen) {
    g_rblk.blkopen = false;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
  }
}

int iniblkwr() {
  rst_state& r = g_rst;
  rblk_state& w = g_rblk;
  const char* name = r.rstpropname;
  // Only the last two characters are checked; a name ending in "0a" gives mask 10.
  if (std::strlen(name) != 4 ||
      !std::isxdigit(static_cast<unsigned char>(name[2])) ||
      !std::isxdigit(static_cast<unsigned char>(name[3])))
    return RETNON;
  // Cleared first so that the bytes of a refused block reach no writer.
  r.writer = nullptr;
  if (w.blkopen) {
    err_log(2,
            "Warning : beginning of block found, but rest of previous block "
            "still not treated");
    w.blkopen = false;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
  }
  // The file has already failed, so its remaining blocks are skipped.
  if (w.blkstate == 1) return RETBREAK;
  unc_record& rec = w.pcompress;
  const int mask = static_cast<int>(std::strtol(name + 2, nullptr, 16));
  // rstbinleft counts the five digits; 1029 bytes leave a 1024-byte payload, and 3 bytes give -2,
  // which is refused.
  const long paysize = r.rstbinleft - 5;
  if (paysize < 0 || paysize > RST_MAX_PAYLOAD ||
      (mask == NULL_BLOCK && paysize != 0)) {
    KDLOG(10, 30, "Data block `%s' of %ld bytes refused in file `%s'", name,
          r.rstbinleft, dest());
    w.blkstate = 1;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "damaged data block");
    return RETBREAK;
  }
  decide_once();
  // The transforms actually undone. Once rawout is set for the file, later blocks pass through
  // untouched with 0, while null blocks keep their mask.
  int eff = mask == NULL_BLOCK ? mask : (rec.rawout ? 0 : mask);
  if (mask != NULL_BLOCK && (mask & ANY_CRYPT) != 0 && !rec.rawout) {
    if (w.decrypt_ok) {
      const char* key = nullptr;
      // The key is looked up again for each encrypted block and assigned into the record.
      if (!g_rprops.crysm_received) {
        err_log(2,
                "ERROR ! file `%s' was encrypted, but check sum for encryption "
                "key not received",
                dest());
        (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT, dest(),
                        r.rstcurtype,
                        "Check sum for encryption key not received", nullptr);
        w.blkstate = 1;
        return RETBREAK;
      }
      key = get_crypt_key(dest(), g_rprops.crysm);
      if (key == nullptr || !rec.key.assign(key)) {
        err_log(2,
                "ERROR ! file `%s' was encrypted, but cannot locate encryption "
                "key with which to decrypt it",
                dest());
        (void)addreport(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT, dest(),
                        r.rstcurtype, "Encryption key not found", nullptr);
        w.blkstate = 1;
        return RETBREAK;
      }
    } else {
      // With decryption off, the rest of the file goes out raw. rawmagic makes the header words go
      // out once, and nothing is undone because the compression lies under the cipher.
      err_log(3,
              "Warning ! file `%s' was encrypted, but decryption suspended on "
              "output",
              dest());
      if ((mask & ANY_COMPRESS) != 0)
        err_log(3, "NB decompression for this file will not be performed");
      rec.rawout = true;
      rec.rawmagic = true;
      eff = 0;
    }
  }
  // The cipher is still removed here, but the compressed bytes are written as they are.
  if (eff != NULL_BLOCK && (eff & ANY_COMPRESS) != 0 && !w.decompress_ok) {
    err_log(3,
            "Warning ! file `%s' was compressed, but compression suspended on "
            "output",
            dest());
    eff &= ~ANY_COMPRESS;
  }
  // At least one byte plus 16, so a null block gets 17 bytes.
  if (!grow(w.paybuf, &w.paybufsize, std::max(paysize, 1L) + 16)) {
    err_log(3,
            "Memory error allocating %ld bytes to initialize decompression of "
            "file `%s'",
            paysize, dest());
    w.blkstate = 1;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
    return RETNON;
  }
  // The output is opened only at the file's first accepted block. Its failure code is passed on
  // and the block stays closed.
  if (w.blkstate == 0) {
    const int rc = firstblock();
    if (rc != RETOUI) return rc;
  }
  rec.mask = mask;
  rec.effmask = eff;
  rec.paysize = paysize;
  // Counters for the new block; the five digits are read again.
  w.ndigits = 0;
  w.payfill = 0;
  w.blkopen = true;
  r.writer = &blkwrite;
  return RETOUI;
}

// A null block stands for truesize zero bytes. Raw output records it as 0xffffffff followed by the
// size.
int restore_empty(unc_record* rec) {
  rblk_state& w = g_rblk;
  const long s = rec->truesize;
  if (rec->rawout) {
    out_word(0xffffffffu);
    out_word(static_cast<std::uint32_t>(s));
  }
  if (s == 0) return RETOUI;
  const rout_state& o = g_rout;
  // Skipping is used only for a plain open file with nothing buffered; otherwise zeros are
  // written, so 1300 bytes go out as 512, 512 and 276.
  if (w.seek_on_empty && !o.rstprocopen && !buffered() &&
      o.rstmainfhandle >= 0) {
    if (!out_skip(s)) {
      const int e = errno;
      err_log(3,
              "Error seeking to file (%ld bytes) during output from null block",
              s);
      rec->error = true;
      fail_file(RPT_ERROR, RPT_CREATE, std::strerror(e));
      return RETNON;
    }
    KDLOG(60, 40, "Successfully seeked %ld null bytes in empty file", s);
    return RETOUI;
  }
  static constexpr std::uint8_t zeros[512] = {};
  long left = s;
  while (left > 0) {
    const long n = std::min(left, 512L);
    if (!out_put(zeros, n)) {
      const int e = errno;
      err_log(3,
              "Error %d writing to file or process during output from null "
              "block",
              e);
      rec->error = true;
      fail_file(RPT_ERROR, RPT_CREATE, write_error_text(e));
      return RETNON;
    }
    left -= n;
  }
  return RETOUI;
}

// A null rec frees the buffers. Once rec->error is set, later blocks of the file are refused at
// once.
int douncompress(unc_record* rec, std::uint8_t* payload) {
  rblk_state& w = g_rblk;
  if (rec == nullptr) {
    unc_freeall();
    return RETOUI;
  }
  if (rec->error) return RETNON;
  if (rec->paysize == 0) return restore_empty(rec);
  long len = rec->paysize;
  const int eff = rec->effmask;
  const int cipher = eff & ANY_CRYPT;
  const compress_fn codec = codec_of(eff);
  if ((eff & ANY_COMPRESS) != 0 && codec == nullptr) {
    KDLOG(10, 47, "Unknown compression method %d in file `%s'", eff, dest());
    rec->error = true;
    fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
              "damaged compressed block");
    return RETNON;
  }
  // Done once per file: codec working memory and cipher set-up. The cipher state then carries over
  // from block to block.
  if (rec->first) {
    rec->first = false;
    if (codec != nullptr) {
      const char* v = kdqpref("COMPRESS_WRKSIZE");
      long ws = pref_number("COMPRESS_WRKSIZE", v, DEF_WRKSIZE);
      if (v == nullptr)
        KDLOG(50, 41,
              "Using default value `%ld' for compression internal buffer size",
              ws);
      else
        KDLOG(50, 42,
              "Using preference determined value `%s' for compression internal "
              "buffer working size",
              v);
      if (ws < 1) ws = DEF_WRKSIZE;
      if (!grow(w.wrkmem, &w.wrksize, ws)) {
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
        return RETNON;
      }
    }
    if (cipher != NO_CRYPT) {
      int rc = RETNON;
      if (cipher == FISH_CRYPT)
        rc = rfish_inidecrypt(rec->key.c_str(), g_rst.rstendian, dest());
      else if (cipher == DES_CRYPT)
        rc = rdes_inidecrypt(rec->key.c_str(), g_rst.rstendian, dest());
      else
        KDLOG(10, 43,
              "WARNING ! File decrypted with encryption module `%d' not "
              "supported on this system",
              cipher);
      if (rc != RETOUI) {
        KDLOG(10, 44, "Error initializing decryption for file `%s'", dest());
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT,
                  "Error initializing decryption");
        return RETNON;
      }
    }
  }
  // Raw record: word 0, then on the file's first raw block the magic and the original mask, then
  // the payload length as received.
  if (rec->rawout) {
    out_word(0);
    if (rec->rawmagic) {
      rec->rawmagic = false;
      const std::uint32_t magic =
          g_rst.rstendian == 1 ? 0x04030201u : RAW_MAGIC;
      out_word(magic);
      out_word(static_cast<std::uint32_t>(rec->mask));
    }
    out_word(static_cast<std::uint32_t>(len));
  }
  // Decryption may shorten the data; a negative length means a damaged block.
  if (cipher != NO_CRYPT) {
    // In place: the payload is the agent's own copy, in the packet buffer
    // or the block buffer, read by nothing else afterwards.
    const long m = cipher == FISH_CRYPT ? rfish_decrypt(payload, len)
                                        : rdes_decrypt(payload, len);
    if (m < 0) {
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CRYPT,
                "damaged encrypted block");
      return RETNON;
    }
    len = m;
  }
  const std::uint8_t* data = payload;
  if (codec != nullptr) {
    const long mem = check_wrkmem(eff);
    // The codec may need more than the preference gave, so the working memory is grown here.
    if (mem > w.wrksize) {
      KDLOG(50, 45, "Using new value %ld for algorithm internal buffers", mem);
      if (!grow(w.wrkmem, &w.wrksize, mem)) {
        rec->error = true;
        fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
        return RETNON;
      }
    }
    // Room for the larger of twice the input and truesize plus 1024; 1000 input bytes with
    // truesize 5000 need 6024.
    const long need = std::max(2 * len, rec->truesize + 1024);
    if (!grow(w.expbuf, &w.expbufsize, need)) {
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE, "memory error");
      return RETNON;
    }
    compress_out out;
    if (codec(COMPRESS_ACTION_DECOMPRESS, w.wrkmem.get(), payload,
              static_cast<std::uint32_t>(len), w.expbuf.get(),
              static_cast<std::uint32_t>(need), &out) == COMPRESS_ERROR) {
      KDLOG(10, 46, "Corrupt compressed block in file `%s'", dest());
      rec->error = true;
      fail_file(RPT_ERROR | RPT_NOT_TREATED, RPT_CREATE,
                "damaged compressed block");
      return RETNON;
    }
    data = w.expbuf.get();
    len = static_cast<long>(out.dst_len);
  }
  // A size mismatch is reported, but the data is still written.
  if (!rec->rawout && len != rec->truesize) {
    err_log(
        4, "Warning ! %ld bytes expand to %ld bytes instead of %ld as expected",
        rec->paysize, len, rec->truesize);
    fail_file(RPT_ERROR, RPT_CREATE, "data block of a wrong size");
  }
  if (!out_put(data, len)) {
    const int e = errno;
    err_log(3, "Error writing to file `%s' at offset %ld - ", dest(),
            rec->written);
    rec->error = true;
    fail_file(RPT_ERROR, RPT_CREATE, write_error_text(e));
    return RETNON;
  }
  // Running offset, used only in the write-error message.
  rec->written += len;
  return RETOUI;
}

// Sizes are zeroed with the buffers, so the next grow allocates afresh.
void unc_freeall() {
  rblk_state& w = g_rblk;
  w.paybuf.reset();
  w.expbuf.reset();
  w.wrkmem.reset();
  w.paybufsize = w.expbufsize = w.wrksize = 0;
}

}  // namespace qvs

/*
 * Chooses, per transfer, whether and how each block of a file, process or device stream is
 * compressed and encrypted, and produces the blocks. The shared g_compsel holds the preferences,
 * the extension and signature lists read from the "<method>.ext" and "<method>.sig" files of
 * dirapplic, the reusable buffers and the running statistics. The per-transfer compress_ctx is
 * first given its mask and key by initfilecompress, set_compress_perms or set_process_perms, then
 * bound to its source by prepcompress. After that docompress is called once per block. Its first
 * call also picks the codec and the cipher, and it returns RETNON at the end of the source;
 * docompress(nullptr, ...) releases everything through freeall.
 */
#include "codec/compsel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "codec/cipher.h"
#include "codec/lz.h"
#include "core/kdqvars.h"
#include "core/pref.h"
#include "lib/log.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"

namespace qvs {

constexpr int log_module = 2603;

// Process-wide state. freeall resets it, so the next inicompress and inichecknulls read the
// preferences and files again.
constinit compsel_state g_compsel;

// One line of an extension file: a name ending and its method.
struct ext_entry {
  // Owning link to the next entry. New entries take over the old head here, so each list runs from
  // the last line read to the first.
  xmem_ptr<ext_entry> next;
  // strlen of text, kept so that compressmask can test the name's ending without measuring it
  // again.
  std::size_t len;
  int method;
  char text[EXT_LINE_MAX + 1];
};

// One line of a signature file: the first four bytes and their method.
struct sig_entry {
  xmem_ptr<sig_entry> next;
  int method;
  // All four bytes are compared with memcmp against the first bytes of the file.
  std::uint8_t bytes[4];
};

namespace {

// The method files, in reading order: entries go to the front of the
// lists, so the last file read ("nocompr") is tested first.
struct method_file {
  const char* base;
  int method;
};
constexpr method_file METHOD_FILES[] = {
    {"lzrw1", LZ1_COMPRESS},
    {"lzrw3_3", LZ3_3_COMPRESS},
    {"nocompr", NO_COMPRESS},
};

// Closes the method file on every way out of the read loops, including the early return on a
// failed allocation.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Lets the log calls pass a null file name to %s as an empty string.
const char* nz(const char* s) { return s != nullptr ? s : ""; }

// cmpitoa can return null, as the check shows; "?" then names the unknown method in the logs.
const char* method_name(int v) {
  const char* n = cmpitoa(v);
  return n != nullptr ? n : "?";
}

// A method preference: one of NO, LZ1 or LZ3_3; otherwise the warning and
// def.
int pref_method(const char* key, int def, const char* warning) {
  // A missing preference gives def without a warning.
  const char* v = kdqpref(key);
  if (v == nullptr) return def;
  const int m = cmpvaltoi(v);
  // A value outside NO_COMPRESS..LZ3_3_COMPRESS is logged with the caller's warning text, which
  // takes the raw value as its %s.
  if (m < NO_COMPRESS || m > LZ3_3_COMPRESS) {
    err_log(2, warning, v);
    return def;
  }
  return m;
}

// Grows a buffer to at least n bytes (contents not kept).  The old block
// goes before the new one is taken.
bool grow(xmem_ptr<std::uint8_t[]>& buf, std::size_t& size, std::size_t n) {
  // A buffer that is already big enough is kept as it is. After a failed allocation size is 0 and
  // buf is null, so the next call tries again.
  if (buf != nullptr && size >= n) return true;
  buf.reset();
  buf.reset(static_cast<std::uint8_t*>(xmalloc(n)));
  size = buf != nullptr ? n : 0;
  return buf != nullptr;
}

// Adds '/' only between a non-empty dir and a name, and only when dir does not already end with
// one: "/opt/app" + "lzrw1.ext" gives "/opt/app/lzrw1.ext", and an empty dir gives the bare name.
// Returns false when the result does not fit path_buf.
bool join_path(path_buf& out, std::string_view dir, std::string_view name) {
  out.clear();
  if (!out.append(dir)) return false;
  if (!dir.empty() && dir.back() != '/' && !out.append('/')) return false;
  return out.append(name);
}

// Value of one hexadecimal digit in either case; -1 for any other character.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void read_ext_file(const char* path, int method) {
  // A method file that cannot be opened adds no entries and is not reported here.
  file_ptr f(crypt_fopen(path));
  if (!f) return;
  char line[EXT_LINE_MAX + 1];
  bool toolong = false;
  while (crypt_getline(f.get(), line, sizeof line, &toolong)) {
    if (toolong) {
      KDLOG(20, 10,
            "Line `%s...' in file `%s' longer than %zu characters - "
            "ignored",
            line, path, EXT_LINE_MAX);
      continue;
    }
    // An empty ending would end every name and decide for every file.
    if (line[0] == '\0') continue;
    // The entry is built in xmalloc memory and takes over the current head as its next. A failed
    // allocation stops the reading and keeps the entries already added.
    void* mem = xmalloc(sizeof(ext_entry));
    if (mem == nullptr) return;
    auto* e = new (mem)
        ext_entry{std::move(g_compsel.extlist), std::strlen(line), method, {}};
    g_compsel.extlist.reset(e);
    // Copies the terminator too. len is at most EXT_LINE_MAX, because longer lines were skipped
    // above.
    std::memcpy(e->text, line, e->len + 1);
  }
}

void read_sig_file(const char* path, int method) {
  file_ptr f(crypt_fopen(path));
  if (!f) return;
  char line[CRYPT_LINE_MAX + 1];
  bool toolong = false;
  while (crypt_getline(f.get(), line, sizeof line, &toolong)) {
    // Lines shorter than eight characters are skipped silently, and only the first eight
    // characters count: "0a1b2c3d rest" gives the bytes 0a 1b 2c 3d.
    if (std::strlen(line) < 8) continue;
    std::uint8_t b[4];
    bool ok = true;
    // The loop stops at the first pair that is not two hex digits, and the whole line is then
    // ignored.
    for (int i = 0; i < 4 && ok; ++i) {
      const int hi = hexval(line[2 * i]), lo = hexval(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!ok) {
      KDLOG(20, 11, "Signature `%s' in file `%s' is not hexadecimal - ignored",
            line, path);
      continue;
    }
    void* mem = xmalloc(sizeof(sig_entry));
    if (mem == nullptr) return;
    auto* s = new (mem) sig_entry{std::move(g_compsel.siglist), method, {}};
    g_compsel.siglist.reset(s);
    std::memcpy(s->bytes, b, 4);
  }
}

void free_lists() {
  // Entry by entry: the holder frees an entry without destroying it, so the
  // list goes on from its successor, taken over first.
  while (g_compsel.extlist != nullptr)
    g_compsel.extlist = std::move(g_compsel.extlist->next);
  while (g_compsel.siglist != nullptr)
    g_compsel.siglist = std::move(g_compsel.siglist->next);
}

// Preferences and method lists, once per process (again after freeall).
void inicompress() {
  // Runs once until freeall clears inited.
  if (g_compsel.inited) return;
  g_compsel.inited = true;
  g_compsel.bufsize = pref_long("COMPRESS_BUFSIZE", DEF_COMPRESS_BUFSIZE);
  // A zero or negative COMPRESS_BUFSIZE falls back to the default.
  if (g_compsel.bufsize <= 0) g_compsel.bufsize = DEF_COMPRESS_BUFSIZE;
  // Negative values become 0. setcompress then raises wrksize to the size that check_wrkmem asks
  // for.
  g_compsel.wrksize = std::max(0L, pref_long("COMPRESS_WRKSIZE", 0));
  // -1 means no absolute method; compressmask applies it only when it is 0 or more.
  g_compsel.absolute = pref_method(
      "ABSOLUTE_COMPRESSION", -1,
      "Warning ! Illegal value `%s' specified for absolute compression - not "
      "accepted");
  g_compsel.preferred = pref_method(
      "PREFERRED_COMPRESSION", LZ1_COMPRESS,
      "Warning ! Illegal value `%s' specified for preferred compression - not "
      "accepted");
  // Empties the lists before they are read again, so that a second read does not duplicate
  // entries.
  free_lists();
  for (const method_file& m : METHOD_FILES) {
    path_buf p;
    std::string_view dir = g_vars.dirapplic.view();
    bounded_str<32> ext, sig;
    // Builds "<base>.ext" and "<base>.sig". A name too long for its buffer skips that method's
    // files.
    if (!ext.append(m.base) || !ext.append(".ext") || !sig.append(m.base) ||
        !sig.append(".sig")) {
      continue;
    }
    // A path too long for path_buf skips that file.
    if (join_path(p, dir, ext.view())) read_ext_file(p.c_str(), m.method);
    if (join_path(p, dir, sig.view())) read_sig_file(p.c_str(), m.method);
  }
}

// Read once, until freeall clears nullprefs. treat_sparse is 0 for the size test below, 1 for
// TREAT_ALWAYS and 2 for DONT_TREAT.
void inichecknulls() {
  if (g_compsel.nullprefs) return;
  g_compsel.nullprefs = true;
  const char* ts = kdqpref("TREAT_SPARSE");
  g_compsel.treat_sparse = 0;
  if (ts != nullptr && std::strcmp(ts, "DONT_TREAT") == 0) {
    g_compsel.treat_sparse = 2;
  } else if (ts != nullptr && std::strcmp(ts, "TREAT_ALWAYS") == 0) {
    g_compsel.treat_sparse = 1;
  }
  g_compsel.min_sparse = pref_long("MIN_SPARSE_SIZE", 0);
  g_compsel.fs_blocksize = pref_long("FS_BLOCKSIZE", 512);
  // A zero or negative FS_BLOCKSIZE falls back to 512.
  if (g_compsel.fs_blocksize <= 0) g_compsel.fs_blocksize = 512;
  g_compsel.test_null_procs = pref_int("TEST_NULL_PROCS", 0);
  g_compsel.encrypt_nulls = pref_int("ENCRYPT_NULLS", 0);
}

// Whether runs of zeros of this transfer become null blocks.
bool setchecknulls(const compress_ctx* c) {
  inichecknulls();
  // With ENCRYPT_NULLS set and a key and a cipher bit present, zeros are never turned into null
  // blocks, so they go through the cipher like other data.
  if (g_compsel.encrypt_nulls != 0 && c->key[0] != '\0' &&
      (c->mask & ANY_CRYPT) != 0) {
    return false;
  }
  // Without a stat, as for a process or device stream, the TEST_NULL_PROCS preference decides
  // alone.
  if (c->st == nullptr) return g_compsel.test_null_procs != 0;
  const long long size = c->st->st_size;
  if (g_compsel.treat_sparse == 2) return false;
  if (size < g_compsel.min_sparse) return false;
  if (g_compsel.treat_sparse == 1) return true;
  const long long alloc =
      static_cast<long long>(c->st->st_blocks) * g_compsel.fs_blocksize;
  // A file counts as sparse when its size exceeds its allocated bytes by more than one block. Size
  // 100000 with st_blocks 16 and blocksize 512 gives 8192 allocated; 100000 > 8704, so the answer
  // is true.
  return size > alloc + g_compsel.fs_blocksize;
}

// The input buffer and the codec's working memory.
bool need_inbuf(long blksize) {
  // max(COMPRESS_BUFSIZE, blksize + 1024). For example, bufsize 32768 and blksize 65536 give
  // 66560. With the same blksize as at the signature read, the buffer is found large enough, so
  // grow keeps the kept bytes.
  const std::size_t want =
      std::max<std::size_t>(static_cast<std::size_t>(g_compsel.bufsize),
                            static_cast<std::size_t>(blksize) + 1024);
  if (!grow(g_compsel.inbuf, g_compsel.inbuf_size, want)) {
    KDLOG(10, 20, "Cannot allocate buffer for compression module");
    return false;
  }
  return true;
}

// Chooses and installs the codec of the transfer.  When the file has a name
// and there are signatures, its first bytes are read now and kept in the
// input buffer for the first block.
bool setcompress(compress_ctx* c) {
  inicompress();
  // Every early return below leaves the transfer uncompressed.
  c->algo = NO_COMPRESS;
  c->kept = 0;
  std::uint8_t sig[4] = {0, 0, 0, 0};
  bool have_sig = false;
  if (c->fname != nullptr && g_compsel.siglist != nullptr) {
    if (!need_inbuf(c->blksize)) return false;
    // Reads at most SIG_READ bytes, and no more than one block. structread may count leading zeros
    // in c->treated instead of returning them.
    const long n = structread(c, g_compsel.inbuf.get(),
                              std::min<long>(SIG_READ, c->blksize));
    if (n < 0) {
      KDLOG(10, 21, "Error reading from file `%s' at offset %ld", c->fname,
            static_cast<long>(c->offset));
      return false;
    }
    c->kept = n;
    // With fewer than four bytes read, the rest of sig stays zero.
    std::memcpy(sig, g_compsel.inbuf.get(),
                static_cast<std::size_t>(std::min(n, 4L)));
    have_sig =
        n > 0 || c->treated > 0;  // a null block: the file begins with zeros
    // The source was exhausted by the signature read, so those bytes go out uncompressed.
    if (c->eof && c->held == 0 && c->zeros == 0) {
      // The whole source is in hand: it goes as read.
      KDLOG(40, 22, "Not compressing...");
      return true;
    }
  }
  // sig is null when nothing was read or there are no signatures, so only the extension and the
  // preferences decide.
  const int m =
      compressmask(c->mask & ANY_COMPRESS, c->fname, have_sig ? sig : nullptr);
  if (m != LZ1_COMPRESS && m != LZ3_3_COMPRESS) {
    KDLOG(40, 23, "Not compressing...");
    return true;
  }
  const long need = check_wrkmem(m);
  // A codec whose working size is unknown or zero ends the transfer.
  if (need <= 0) return false;
  if (g_compsel.wrkmem == nullptr ||
      g_compsel.wrkmem_size < static_cast<std::size_t>(need)) {
    // wrksize only grows. A configured COMPRESS_WRKSIZE larger than need is kept, and the buffer
    // is made that large.
    if (need > g_compsel.wrksize) {
      if (g_compsel.wrksize > 0) {
        KDLOG(40, 24, "Using new value %ld for algorithm internal buffers",
              need);
      }
      g_compsel.wrksize = need;
    }
    if (!grow(g_compsel.wrkmem, g_compsel.wrkmem_size,
              static_cast<std::size_t>(g_compsel.wrksize))) {
      KDLOG(10, 25, "Cannot allocate working buffer for compression module");
      return false;
    }
  }
  c->algo = m;
  return true;
}

// Starts the cipher of the key's type.  A key that cannot be installed
// ends the transfer: its data must not leave in the clear.
bool setencrypt(compress_ctx* c) {
  c->crypt = NO_CRYPT;
  // No key: the blocks go in the clear.
  if (c->key[0] == '\0') return true;
  const int bits = c->mask & ANY_CRYPT;
  int rc = RETNON;
  // Only a mask with exactly the Blowfish or the DES bit selects a cipher. Any other combination
  // is logged and the data goes unencrypted.
  if (bits == FISH_CRYPT) {
    rc = rfish_inicrypt(c->key);
  } else if (bits == DES_CRYPT) {
    rc = rdes_inicrypt(c->key);
  } else {
    const char* n = cryptitoa(bits);
    KDLOG(20, 30,
          "Encryption not in force yet - cannot initiate required "
          "encryption (%s) on file `%s'",
          n != nullptr ? n : "?", nz(c->fname));
    return true;
  }
  if (rc != RETOUI) {
    KDLOG(10, 31, "Cannot initiate encryption (%s) on file `%s'",
          cryptitoa(bits), nz(c->fname));
    return false;
  }
  // From here ensure_encrypt encrypts every stored block with this cipher.
  c->crypt = bits;
  return true;
}

// Reads and compresses one block into out.
bool ensure_compress(compress_ctx* c, std::uint8_t* out, std::size_t outcap,
                     std::size_t outroom) {
  // Keeps CRYPT_OVERHEAD bytes free for the cipher's filler: with outcap 8200 and a cipher, blocks
  // may take 8192 bytes.
  const std::size_t room = outcap - (c->crypt != NO_CRYPT ? CRYPT_OVERHEAD : 0);
  long toread = c->blksize - c->kept;
  // Kept signature bytes followed by zeros or the end make a block alone.
  if (c->kept > 0 && (c->zeros > 0 || c->eof)) toread = 0;
  // Without a codec or kept bytes, and with a block that fits, the read goes straight into out and
  // the copy is saved.
  const bool direct = c->algo == NO_COMPRESS && c->kept == 0 &&
                      static_cast<std::size_t>(c->blksize) <= room;
  if (!direct && !need_inbuf(c->blksize)) return false;
  std::uint8_t* in = direct ? out : g_compsel.inbuf.get();
  long n = 0;
  if (toread > 0) {
    n = structread_from(c, in + c->kept, toread, c->kept > 0);
    if (n < 0) {
      KDLOG(10, 40, "Error reading from file `%s' at offset %ld", nz(c->fname),
            static_cast<long>(c->offset));
      return false;
    }
  }
  const long total = c->kept + n;
  c->kept = 0;
  c->stored = 0;
  c->method = NO_COMPRESS;
  // Nothing read leaves stored at 0. docompress then tells the end of the source from a null block
  // by c->treated.
  if (total == 0) return true;
  if (c->algo == NO_COMPRESS) {
    if (static_cast<std::size_t>(total) > room) {
      KDLOG(10, 41, "Block of %ld bytes does not fit the output of %zu bytes",
            total, outcap);
      return false;
    }
    if (!direct) std::memcpy(out, in, static_cast<std::size_t>(total));
    c->stored = total;
    return true;
  }
  compress_out res;
  const compress_fn fn = codec_of(c->algo);
  const std::size_t need = static_cast<std::size_t>(total) + COMPRESS_OVERRUN;
  std::uint8_t* dst = out;
  // The codec may use all the room that is writable; the block itself must
  // still fit `room`.
  std::size_t dstcap = std::max(room, outroom - (outcap - room));
  if (dstcap < need) {
    if (!grow(g_compsel.outbuf, g_compsel.outbuf_size, need)) {
      KDLOG(10, 42, "Cannot allocate buffer for compression module");
      return false;
    }
    dst = g_compsel.outbuf.get();
    dstcap = need;
  }
  // The codec returns the action it was given when it succeeds.
  if (fn(COMPRESS_ACTION_COMPRESS, g_compsel.wrkmem.get(), in,
         static_cast<std::uint32_t>(total), dst,
         static_cast<std::uint32_t>(dstcap),
         &res) != COMPRESS_ACTION_COMPRESS) {
    KDLOG(10, 43, "Compression of a block of %ld bytes of `%s' fails", total,
          nz(c->fname));
    return false;
  }
  // A result that fitted dstcap can still be too large for the block plus its cipher reserve.
  if (res.dst_len > room) {
    KDLOG(10, 41, "Block of %lu bytes does not fit the output of %zu bytes",
          static_cast<unsigned long>(res.dst_len), outcap);
    return false;
  }
  if (dst != out) std::memcpy(out, dst, res.dst_len);
  c->stored = res.dst_len;
  c->method = c->algo;
  return true;
}

bool ensure_encrypt(compress_ctx* c, std::uint8_t* out) {
  // Null blocks and the end of the source are never encrypted.
  if (c->stored == 0 || c->crypt == NO_CRYPT) return true;
  // Encrypts in place into the reserve kept by ensure_compress. stored becomes the padded length,
  // and the cipher bit is added to method.
  const long m = c->crypt == FISH_CRYPT ? rfish_encrypt(out, c->stored)
                                        : rdes_encrypt(out, c->stored);
  if (m < 0) return false;
  c->stored = m;
  c->method |= c->crypt;
  return true;
}

void log_stats(const compress_ctx* c) {
  // Skips all the work when level 80 is not logged.
  if (!kd_log_gate(80)) return;
  const cmpstats& s = g_compsel.stats;
  KDLOG(80, 50,
        "Statistics for file `%s' (compression type : %s) : ", nz(c->fname),
        method_name(c->algo));
  KDLOG(80, 51, "\tReal size         : %lu", s.realsize);
  KDLOG(80, 52, "\tCompressed size   : %lu", s.compsize);
  // compsize / realsize: 1000 real and 400 compressed bytes give 0.400000. The ratio is 0 when
  // nothing was read.
  KDLOG(80, 53, "\tCompression ratio : %2f",
        s.realsize != 0
            ? static_cast<double>(s.compsize) / static_cast<double>(s.realsize)
            : 0.0);
}

const char* getelemprop(xelem* e, const char* name) {
  // A null element or a missing property gives null.
  if (e == nullptr) return nullptr;
  char** v = xgetprop(e, name);
  return v != nullptr ? *v : nullptr;
}

// The compression mask of a request.
int cpres_mask(xelem* elem) {
  const char* v = getelemprop(elem, "s_cpres");
  // Without s_cpres every method is allowed.
  if (v == nullptr) {
    KDLOG(40, 60,
          "Compression authorization mask not found - using default "
          "(permissive) mask 0x%02x (%s)",
          ANY_COMPRESS, cmpitoa(ANY_COMPRESS));
    return ANY_COMPRESS;
  }
  const int m = cmpvaltoi(v);
  // An unreadable mask allows no compression at all.
  if (m < 0) {
    KDLOG(20, 61,
          "Warning ! Illegal compression authorization mask %s "
          "specified - cancelling compression authorization",
          v);
    return 0;
  }
  // NO_COMPRESS is logged and returned as it is; compressmask then chooses nothing.
  if (m == NO_COMPRESS) {
    KDLOG(40, 62,
          "Compression not requested by master : compression mask = "
          "0x%02x (%s)",
          m, cmpitoa(m));
  }
  return m;
}

// Encryption mask and key of a file or directory request.  RETNON only for
// a path too long.
int setcryptcrits(xelem* elem, const char* name, bool dirlist,
                  cryptkey_buf& key, int* cmask) {
  key.clear();
  *cmask = 0;
  int mask = ANY_CRYPT;
  // ABSOLUTE_CRYPT, when set, overrides the request's s_cryp. With neither, every cipher is
  // allowed.
  if (const char* a = kdqpref("ABSOLUTE_CRYPT"); a != nullptr) {
    mask = cryptvaltoi(a);
    if (mask < 0) {
      KDLOG(20, 70,
            "Warning ! Illegal encryption authorization mask %s "
            "specified - cancelling encryption authorization",
            a);
      mask = 0;
    }
  } else if (const char* v = getelemprop(elem, "s_cryp"); v != nullptr) {
    mask = cryptvaltoi(v);
    if (mask < 0) {
      KDLOG(20, 71,
            "Warning ! Illegal encryption authorization mask %s "
            "specified - cancelling encryption authorization",
            v);
      mask = 0;
    }
  }
  if ((mask & ANY_CRYPT) == 0) {
    KDLOG(40, 72, "Encryption not authorized");
    return RETOUI;
  }
  if (name == nullptr) name = "";
  const char* kname = g_keys.cryptkey_file != nullptr ? g_keys.cryptkey_file
                                                      : DEFAULT_CRYPTKEY_FILE;
  std::string_view dir;
  // For a directory listing, name is the directory itself. For a file, its directory is taken up
  // to and including the last '/': "/data/a/f.txt" gives "/data/a/".
  if (dirlist) {
    dir = name;
  } else {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
      KDLOG(20, 73,
            "Warning : file name `%s' badly formed : cannot determine "
            "location",
            name);
      return RETOUI;
    }
    dir = std::string_view(name, static_cast<std::size_t>(slash - name) + 1);
  }
  path_buf kf;
  // An over-long path is the only failure; every other case returns RETOUI, with or without a key.
  if (!join_path(kf, dir, kname) || std::strlen(name) > MAXPATHLEN_QVS) {
    KDLOG(10, 74, "setcryptcrits bad end");
    return RETNON;
  }
  int type = NO_CRYPT;
  bool found = false;
  // The key file of the directory is read first. If that file exists but gives no key, the file of
  // the same name in dirapplic is tried. Failing both, iscrypttree decides.
  if (::access(kf.c_str(), F_OK) == 0) {
    found = readkey(kf.c_str(), key, &type, false, 0) == RETOUI;
    if (!found) {
      path_buf af;
      found = join_path(af, g_vars.dirapplic.view(), kname) &&
              readkey(af.c_str(), key, &type, false, 0) == RETOUI;
    }
  }
  if (!found) found = iscrypttree(name, key, &type) == RETOUI;
  if (!found) {
    KDLOG(40, 75, "No encryption algorithm for current file");
    key.clear();
    return RETOUI;
  }
  *cmask = type;
  return RETOUI;
}

}  // namespace

// Order of choice: no allowed method, then ABSOLUTE_COMPRESSION (whatever the mask), then the
// first matching ending, then the first matching signature, then PREFERRED_COMPRESSION, then LZ1
// or LZ3_3 in that order. A match whose method is not allowed ends only its own list's search.
int compressmask(int mask, const char* name, const std::uint8_t* sig) {
  inicompress();
  mask &= ANY_COMPRESS;
  if (mask == 0) {
    KDLOG(40, 80,
          "Authorization mask does not allow any compression, so not "
          "compressing");
    return NO_COMPRESS;
  }
  if (g_compsel.absolute >= 0) return g_compsel.absolute;
  // NO_COMPRESS is always allowed, so an entry in "nocompr" wins over any mask.
  const auto allowed = [mask](int m) { return m == NO_COMPRESS || (m & mask); };
  if (name != nullptr) {
    const std::size_t nl = std::strlen(name);
    for (const ext_entry* e = g_compsel.extlist.get(); e != nullptr;
         e = e->next.get()) {
      // Plain suffix test with case counted: "x.tar.z" matches an entry ".z".
      if (e->len <= nl &&
          std::memcmp(name + nl - e->len, e->text, e->len) == 0) {
        KDLOG(50, 81, "Extension `%s' of `%s' gives %s", e->text, name,
              method_name(e->method));
        if (allowed(e->method)) return e->method;
        break;
      }
    }
  }
  if (sig != nullptr) {
    // All four bytes count: a signature with a zero byte is no wildcard.
    for (const sig_entry* s = g_compsel.siglist.get(); s != nullptr;
         s = s->next.get()) {
      if (std::memcmp(s->bytes, sig, 4) == 0) {
        KDLOG(50, 82, "Signature %02x%02x%02x%02x gives %s", s->bytes[0],
              s->bytes[1], s->bytes[2], s->bytes[3], method_name(s->method));
        if (allowed(s->method)) return s->method;
        break;
      }
    }
  }
  const int p = g_compsel.preferred;
  if (p != NO_COMPRESS && (p & mask) != 0) return p;
  // A preference for no compression is kept even when the mask allows a codec.
  if (p == NO_COMPRESS) return NO_COMPRESS;
  if ((mask & LZ1_COMPRESS) != 0) return LZ1_COMPRESS;
  if ((mask & LZ3_3_COMPRESS) != 0) return LZ3_3_COMPRESS;
  return NO_COMPRESS;
}

void initfilecompress(compress_ctx* pcompress, const char* key, int mask) {
  compress_ctx& c = *pcompress;
  // Clears the whole context, so nothing of an earlier transfer remains.
  c = compress_ctx{};
  c.mask = mask;
  // A key longer than CRYPTKEY_MAX leaves c.key empty, and setencrypt then sees no key.
  if (key != nullptr && std::strlen(key) <= CRYPTKEY_MAX) {
    std::strcpy(c.key, key);
  }
}

int set_compress_perms(compress_ctx* pcompress, xelem* elem, const char* name,
                       bool dirlist, const struct stat* st) {
  // Directories in a file request get neither compression nor a cipher.
  if (!dirlist && st != nullptr && S_ISDIR(st->st_mode)) {
    initfilecompress(pcompress, "", 0);
    return RETOUI;
  }
  const int cmask = cpres_mask(elem);
  cryptkey_buf key;
  int crmask = 0;
  if (setcryptcrits(elem, name, dirlist, key, &crmask) != RETOUI) {
    KDLOG(10, 90, "set_compress_perm: bad end");
    return RETNON;
  }
  // Compression and cipher bits share the one mask that setcompress and setencrypt later split
  // with ANY_COMPRESS and ANY_CRYPT.
  initfilecompress(pcompress, key.c_str(), cmask | crmask);
  return RETOUI;
}

int set_process_perms(compress_ctx* pcompress, xelem* elem, bool devtype) {
  int cmask = 0;
  // The request's s_cpres comes first; an unreadable value means no compression. Otherwise the
  // raw-device or the process preference applies.
  if (const char* v = getelemprop(elem, "s_cpres"); v != nullptr) {
    cmask = cmpvaltoi(v);
    if (cmask < 0) cmask = 0;
  } else if (devtype) {
    cmask = pref_method("RAWDEV_COMPRESSION", LZ1_COMPRESS,
                        "Warning ! Illegal value `%s' specified for preferred "
                        "raw device compression - not accepted");
  } else {
    cmask = pref_method("PROCESS_COMPRESSION", LZ1_COMPRESS,
                        "Warning ! Illegal value `%s' specified for preferred "
                        "process compression - not accepted");
  }
  if ((cmask & ANY_COMPRESS) == 0) {
    KDLOG(40, 91, "Not setting compression for process/device");
    cmask = 0;
  }
  cryptkey_buf key;
  int type = NO_CRYPT;
  const char* loc = getelemprop(elem, "s_flloc");
  if (loc == nullptr) {
    KDLOG(20, 92,
          "Warning : full identification of object/device not found : "
          "cannot determine encryption mask");
  } else if (iscrypttree(loc, key, &type) != RETOUI) {
    KDLOG(40, 93, "Not setting encryption for process/device");
    key.clear();
    type = NO_CRYPT;
  }
  initfilecompress(pcompress, key.c_str(), cmask | type);
  return RETOUI;
}

void prepcompress(compress_ctx* c, const char* name, const struct stat* st,
                  int fd, std::FILE* stream, long blksize) {
  structread_reset();
  c->fname = name;
  c->st = st;
  c->fd = fd;
  c->stream = stream;
  c->blksize = blksize;
  c->first = true;
  c->eof = false;
  c->testnull = false;
  c->method = c->algo = NO_COMPRESS;
  c->crypt = NO_CRYPT;
  c->treated = c->stored = 0;
  c->offset = 0;
  // A descriptor without a stream is read from its current position, and that position becomes the
  // starting offset.
  if (stream == nullptr && fd >= 0) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos > 0) c->offset = pos;
  }
  c->zeros = 0;
  c->held = 0;
  c->kept = 0;
  c->data_end = -1;
  c->hole_end = -1;
  c->seek_holes = false;
  c->fd_moved = false;
}

void initcmpstats() { g_compsel.stats = cmpstats{}; }

void addcmpstats(unsigned long realsize, unsigned long compsize) {
  g_compsel.stats.realsize += realsize;
  g_compsel.stats.compsize += compsize;
}

int docompress(compress_ctx* c, std::uint8_t* out, std::size_t outcap,
               std::size_t outroom) {
  // docompress(nullptr, ...) frees all shared state and returns RETNON.
  if (c == nullptr) {
    freeall();
    return RETNON;
  }
  c->treated = 0;
  c->stored = 0;
  c->method = NO_COMPRESS;
  if (c->blksize <= 0 || out == nullptr || outcap <= CRYPT_OVERHEAD) {
    KDLOG(10, 110, "Bad block size %ld for `%s'", c->blksize, nz(c->fname));
    return RETNON;
  }
  // First call only: stats, null-block test, reader start, codec and cipher, in that order.
  // setcompress may already read the first bytes.
  if (c->first) {
    c->first = false;
    initcmpstats();
    c->testnull = setchecknulls(c);
    structread_begin(c);
    if ((c->mask & ANY_COMPRESS) != 0 && !setcompress(c)) return RETNON;
    if (!setencrypt(c)) return RETNON;
    if (c->kept == 0 && c->treated > 0) {
      // The signature read met zeros only: they are the first block.
      c->method = NULL_BLOCK;
      addcmpstats(static_cast<unsigned long>(c->treated), 0);
      return RETOUI;
    }
  }
  // outroom is never less than outcap.
  if (outroom < outcap) outroom = outcap;
  if (!ensure_compress(c, out, outcap, outroom) || !ensure_encrypt(c, out)) {
    return RETNON;
  }
  // Nothing stored and nothing skipped means the end of the source. Skipped zeros alone make a
  // null block, counted with 0 compressed bytes.
  if (c->stored == 0) {
    if (c->treated == 0) {
      log_stats(c);
      return RETNON;  // the end of the source
    }
    c->method = NULL_BLOCK;
  }
  addcmpstats(static_cast<unsigned long>(c->treated),
              static_cast<unsigned long>(c->stored));
  return RETOUI;
}

void freeall() {
  // The lists are freed entry by entry before the reset. The reset drops the buffers and clears
  // inited and nullprefs.
  free_lists();
  structread_free();
  g_compsel = compsel_state{};
}

}  // namespace qvs

/*
 * Tests the module that picks a compression method and cipher for each transfer and cuts a source
 * into blocks. Some cases ask compressmask for a method, and others ask set_compress_perms or
 * set_process_perms for a mask and key. The rest run a file, stream or pipe through prepcompress
 * and docompress and then invert every block with the ciphers and codecs. The fixture points
 * g_vars.dirapplic at a temporary directory, where the extension, signature and key files are
 * written. It also unsets every preference and clears the module's state before and after each
 * test. Within a test, initfilecompress sets the mask and key, and then blocks runs prepcompress
 * and the docompress loop on the shared context ctx_.
 */
#include "codec/compsel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/cipher.h"
#include "codec/lz.h"
#include "core/kdqvars.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "tests/support/temp_dir.h"

namespace qvs {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Preference names taken from the environment; SetUp, TearDown, prefs and the selection loop unset
// all of them so no value leaks from one case into the next.
const char* const kPrefs[] = {
    "ABSOLUTE_COMPRESSION", "PREFERRED_COMPRESSION", "PROCESS_COMPRESSION",
    "RAWDEV_COMPRESSION",   "ABSOLUTE_CRYPT",        "TREAT_SPARSE",
    "MIN_SPARSE_SIZE",      "FS_BLOCKSIZE",          "TEST_NULL_PROCS",
    "ENCRYPT_NULLS",        "COMPRESS_BUFSIZE",      "COMPRESS_WRKSIZE"};

// One produced block.
struct block {
  // Source bytes the block stands for, copied from c->treated; for a null block it is the length
  // of the run of zeros.
  long treated;
  // Method bits from c->method: a compression algorithm combined with a cipher, or NULL_BLOCK.
  int method;
  // The stored bytes, the first c->stored bytes of the output buffer; empty for a null block.
  bytes data;
  // Defaulted equality lets two whole block lists be compared, as the in-place versus
  // scratch-buffer check does.
  bool operator==(const block&) const = default;
};

// Text-like data that compresses, with some random bytes in between.
bytes sample(std::size_t n, unsigned seed) {
  // A fixed seed makes every call with the same n and seed return the same bytes, so expected
  // sizes stay stable.
  std::mt19937 gen(seed);
  const char* words[] = {"backup ", "agent ", "block ", "null ",
                         "key ",    "tree\n", "0123 "};
  bytes v;
  while (v.size() < n) {
    // The modulus 7 matches the seven entries of words.
    const char* w = words[gen() % 7];
    v.insert(v.end(), w, w + std::strlen(w));
    // About one word in five is followed by a random byte, so the data is not pure repeated text.
    if (gen() % 5 == 0) v.push_back(static_cast<std::uint8_t>(gen()));
  }
  // Trims the last word so the result is exactly n bytes long.
  v.resize(n);
  return v;
}

// A temporary application directory, no compression preferences, and the
// module starting afresh.
class CompselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made.
    ASSERT_FALSE(dir_.empty());
    // Kept so TearDown can restore the application directory for other tests.
    saved_appdir_ = std::string(g_vars.dirapplic.view());
    fs::create_directory(dir_ + "/app");
    ASSERT_TRUE(g_vars.dirapplic.assign(dir_ + "/app"));
    for (const char* p : kPrefs) unsetenv(p);
    // The environment is cleared before freeall so that anything the module reads next comes from
    // an empty environment.
    freeall();
    end_crypt_keys();
    end_ciphers();
  }
  void TearDown() override {
    for (const char* p : kPrefs) unsetenv(p);
    freeall();
    end_crypt_keys();
    end_ciphers();
    // list_ is owned by the fixture and freed here or when request builds the next one.
    if (list_ != nullptr) freelist(list_);
    (void)g_vars.dirapplic.assign(saved_appdir_);
  }
  // Sets preferences for what follows; the module reads them afresh.
  void prefs(const std::vector<std::pair<const char*, const char*>>& kv) {
    for (const char* p : kPrefs) unsetenv(p);
    for (const auto& [k, v] : kv) setenv(k, v, 1);
    // The variables are set before freeall, so the next read by the module sees the new values.
    freeall();
  }
  std::string write(const std::string& rel, const std::string& text,
                    mode_t mode = 0600) {
    const std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string write_bytes(const std::string& rel, const bytes& b) {
    return write(rel, std::string(b.begin(), b.end()));
  }
  // A sparse file of `size` bytes with `data` at each offset.
  std::string sparse(const std::string& rel, off_t size,
                     const std::map<off_t, bytes>& data) {
    const std::string path = dir_ + "/" + rel;
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    // Extending with ftruncate leaves every unwritten range as a hole on file systems that support
    // holes; only the pwrite ranges hold data.
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (const auto& [off, b] : data) {
      EXPECT_EQ(pwrite(fd, b.data(), b.size(), off),
                static_cast<ssize_t>(b.size()));
    }
    close(fd);
    return path;
  }
  // A request element with the given properties.
  xelem* request(const std::vector<std::pair<const char*, const char*>>& kv) {
    if (list_ != nullptr) freelist(list_);
    list_ = newlist();
    xelem* e = xaddelem(list_);
    for (const auto& [k, v] : kv) {
      // Each value is copied into an xmalloc buffer before xaddprop receives it, so the caller's
      // strings are never handed to the list.
      char* val = static_cast<char*>(xmalloc(std::strlen(v) + 1));
      std::strcpy(val, v);
      xaddprop(e, k, val);
    }
    return e;
  }

  // Every block of the transfer of the file `path` (or of `stream`).
  std::vector<block> blocks(const char* path, long blksize,
                            std::FILE* stream = nullptr, std::size_t outcap = 0,
                            std::size_t outroom = 0) {
    std::vector<block> out;
    compress_ctx* c = &ctx_;
    struct stat st {};
    int fd = -1;
    if (stream == nullptr) {
      fd = open(path, O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(fstat(fd, &st), 0);
      // File source: path, stat and descriptor are given, so the module can look at the file's
      // size and layout.
      prepcompress(c, path, &st, fd, nullptr, blksize);
    } else {
      // Stream source: no path, no stat and descriptor -1, only the FILE pointer.
      prepcompress(c, nullptr, nullptr, -1, stream, blksize);
    }
    // By default the output holds a whole block plus 2048 bytes, so a block that grows when
    // compressed or encrypted still fits.
    if (outcap == 0) outcap = static_cast<std::size_t>(blksize) + 2048;
    // Sized to the larger value so that docompress may write up to outroom bytes even when outcap
    // is smaller.
    bytes buf(std::max(outcap, outroom));
    // Caps the loop at one million blocks so a source that never ends fails the test instead of
    // hanging it.
    for (int guard = 0; guard < 1000000; ++guard) {
      // Any result other than RETOUI ends the list, whether the source ended or a block was
      // refused.
      if (docompress(c, buf.data(), outcap, outroom) != RETOUI) break;
      // A produced block that covered no source bytes would make the loop spin without progress.
      EXPECT_GT(c->treated, 0);
      out.push_back(
          {c->treated, c->method, bytes(buf.begin(), buf.begin() + c->stored)});
    }
    // The offset check runs only when treated is 0 after the loop; a hole skipped by seeking must
    // still move the offset past it.
    if (fd >= 0 && c->treated == 0) {
      // At the end the descriptor stands after what was sent.
      long total = 0;
      for (const block& b : out) total += b.treated;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), total);
    }
    if (fd >= 0) close(fd);
    return out;
  }

  // The bytes the blocks stand for, decrypted with `key` and expanded.
  bytes rebuild(const std::vector<block>& bl, const char* key = "") {
    bytes out;
    std::vector<std::uint8_t> wrk(1 << 16);
    for (const block& b : bl) {
      // A null block carries no bytes and only stands for treated zeros, capped at MAX_NULL_RUN.
      if (b.method == NULL_BLOCK) {
        EXPECT_TRUE(b.data.empty());
        EXPECT_LE(b.treated, MAX_NULL_RUN);
        out.insert(out.end(), static_cast<std::size_t>(b.treated), 0);
        continue;
      }
      bytes d = b.data;
      // Decryption comes first because the stored form is compressed data that was then encrypted.
      if ((b.method & ANY_CRYPT) != 0) {
        const bool fish = (b.method & ANY_CRYPT) == FISH_CRYPT;
        // The cipher is initialised again for every block, so each block must decrypt on its own
        // from a fresh start.
        EXPECT_EQ(
            fish ? rfish_inidecrypt(key, 0, "f") : rdes_inidecrypt(key, 0, "f"),
            RETOUI);
        const long n =
            fish ? rfish_decrypt(d.data(), static_cast<long>(d.size()))
                 : rdes_decrypt(d.data(), static_cast<long>(d.size()));
        EXPECT_GE(n, 0);
        // A negative length, already reported by the expectation, is clamped to 0 so resize never
        // receives a huge size.
        d.resize(static_cast<std::size_t>(std::max(n, 0L)));
      }
      const int algo = b.method & ANY_COMPRESS;
      if (algo != NO_COMPRESS) {
        // The expansion target is the block's treated size plus 64 bytes of slack.
        bytes x(static_cast<std::size_t>(b.treated) + 64);
        compress_out r;
        // Only LZ1 is told apart; every other nonzero algorithm value is expanded with
        // lz3_3_compress.
        const compress_fn fn =
            algo == LZ1_COMPRESS ? lz1_compress : lz3_3_compress;
        // The codec returns the action it was given when it succeeds.
        EXPECT_EQ(fn(COMPRESS_ACTION_DECOMPRESS, wrk.data(), d.data(),
                     static_cast<std::uint32_t>(d.size()), x.data(),
                     static_cast<std::uint32_t>(x.size()), &r),
                  COMPRESS_ACTION_DECOMPRESS);
        x.resize(r.dst_len);
        d = x;
      }
      // Every block, whatever its method, must expand to exactly the number of bytes it claims to
      // cover.
      EXPECT_EQ(static_cast<long>(d.size()), b.treated);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }

  static bytes file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Reading through the stream returns a hole as zeros, which is what rebuild produces from null
    // blocks.
    return bytes(std::istreambuf_iterator<char>(f), {});
  }
  static int count_nulls(const std::vector<block>& bl) {
    int n = 0;
    for (const block& b : bl) n += b.method == NULL_BLOCK;
    return n;
  }

  // tmp_ is declared before dir_, so it is built first and dir_ is initialised from a directory
  // that already exists.
  testpeer::temp_dir tmp_{"compsel"};
  std::string dir_ = tmp_.path();
  std::string saved_appdir_;
  xlist* list_ = nullptr;
  // One context is reused across the cases of a test; initfilecompress and the perms calls set it
  // again each time.
  compress_ctx ctx_;  // the request's context
};

// Which method a file gets, from the masks, the extension and signature
// files, and the preferences.
TEST_F(CompselTest, MethodSelectionPrecedence) {
  // Extension lists for each method, one suffix per line, matched against the end of the name.
  write("app/lzrw1.ext", ".txt\n.tar.gz\n");
  write("app/lzrw3_3.ext", "gz\n.doc\n\n");
  write("app/nocompr.ext", ".gz\n.jpg\n");
  // Signature lines are hex prefixes of the file's first bytes, with an optional label after a
  // space.
  write("app/nocompr.sig", "1f8b0808\n504b\n00000100 icons\n");
  write("app/lzrw3_3.sig", "25504446 pdf\nzz504b03\n");
  const std::uint8_t gzip[4] = {0x1f, 0x8b, 0x08, 0x08};
  const std::uint8_t pdf[4] = {0x25, 0x50, 0x44, 0x46};
  const std::uint8_t zero_first[4] = {0x00, 0x11, 0x22, 0x33};
  const std::uint8_t zip[4] = {0x50, 0x4b, 0x03, 0x04};
  using P = std::pair<const char*, const char*>;
  struct Case {
    const char* what;
    std::vector<P> prefs;
    int mask;
    const char* name;
    const std::uint8_t* sig;
    int method;
  };
  // For "a.tar.gz", ".gz" in nocompr.ext and ".tar.gz" in lzrw1.ext both match; NO_COMPRESS wins,
  // so nocompr is tested first. For "x.tgz", ".gz" does not match but the bare "gz" in lzrw3_3.ext
  // does. Mask 2 yields only LZ3_3 and mask 1 only LZ1 in these expectations.
  const Case cases[] = {
      {"default: LZ1", {}, 3, "x.txt", nullptr, LZ1_COMPRESS},
      {"nocompr extension", {}, 3, "x.gz", nullptr, NO_COMPRESS},
      {"nocompr tested before lzrw1", {}, 3, "a.tar.gz", nullptr, NO_COMPRESS},
      {"'gz' and '.gz' differ", {}, 3, "x.tgz", nullptr, LZ3_3_COMPRESS},
      {"empty line matches nothing", {}, 3, "x.dat", nullptr, LZ1_COMPRESS},
      {"gzip signature", {}, 3, "y.bin", gzip, NO_COMPRESS},
      {"extension decides before signature",
       {},
       3,
       "x.txt",
       gzip,
       LZ1_COMPRESS},
      {"signature of lzrw3_3", {}, 3, "report", pdf, LZ3_3_COMPRESS},
      {"extension not allowed: list gives nothing more",
       {},
       2,
       "x.txt",
       nullptr,
       LZ3_3_COMPRESS},
      {"signature not allowed: preferred", {}, 1, "r", pdf, LZ1_COMPRESS},
      {"zero byte in a signature is no wildcard",
       {},
       3,
       "z",
       zero_first,
       LZ1_COMPRESS},
      {"short and bad signature lines skipped", {}, 3, "z", zip, LZ1_COMPRESS},
      {"mask 0", {}, 0, "x.txt", nullptr, NO_COMPRESS},
      {"mask LZ3_3 beats preferred LZ1",
       {},
       2,
       "x.dat",
       nullptr,
       LZ3_3_COMPRESS},
      {"preferred LZ3_3",
       {P{"PREFERRED_COMPRESSION", "LZ3_3_COMPRESS"}},
       3,
       "x.dat",
       nullptr,
       LZ3_3_COMPRESS},
      {"preferred NO_COMPRESS",
       {P{"PREFERRED_COMPRESSION", "NO_COMPRESS"}},
       3,
       "x.dat",
       nullptr,
       NO_COMPRESS},
      {"preferred ANY refused",
       {P{"PREFERRED_COMPRESSION", "ANY_COMPRESS"}},
       2,
       "x.dat",
       nullptr,
       LZ3_3_COMPRESS},
      {"preferred unknown refused",
       {P{"PREFERRED_COMPRESSION", "LZ9"}},
       3,
       "x.dat",
       nullptr,
       LZ1_COMPRESS},
      {"absolute beats everything",
       {P{"ABSOLUTE_COMPRESSION", "LZ3_3_COMPRESS"}},
       1,
       "x.gz",
       gzip,
       LZ3_3_COMPRESS},
      {"absolute none",
       {P{"ABSOLUTE_COMPRESSION", "NO_COMPRESS"}},
       3,
       "x.txt",
       nullptr,
       NO_COMPRESS},
      {"absolute does not lift mask 0",
       {P{"ABSOLUTE_COMPRESSION", "LZ1_COMPRESS"}},
       0,
       "x.txt",
       nullptr,
       NO_COMPRESS},
      {"illegal absolute ignored",
       {P{"ABSOLUTE_COMPRESSION", "ANY_COMPRESS"}},
       3,
       "x.gz",
       nullptr,
       NO_COMPRESS},
  };
  // Each case starts from an empty environment, and freeall makes compressmask read its own
  // preferences.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* p : kPrefs) unsetenv(p);
    for (const auto& [k, v] : c.prefs) setenv(k, v, 1);
    freeall();
    EXPECT_EQ(compressmask(c.mask, c.name, c.sig), c.method);
  }
}

// Masks and key of FILEINFO and LISTDIR requests.
TEST_F(CompselTest, RequestMasksAndKeys) {
  // Key files hold an algorithm name and a quoted key; the "7" line in bad/ is expected to be
  // unusable and falls back to the application's key.
  write("d/.cryptkey.zeb", "DES \"dir key\"\n");
  write("bad/.cryptkey.zeb", "7 \"no such algorithm\"\n");
  write("app/.cryptkey.zeb", "FISH \"app key\"\n");
  // Files under any prefix listed in cryptree.zeb use the application's key, as the
  // "/srv/www/index" case expects.
  write("app/cryptree.zeb", "/srv\n");
  write("d/f", "x");
  using P = std::pair<const char*, const char*>;
  struct Case {
    const char* what;
    std::vector<P> props;
    std::string name;
    bool dirlist;
    int mask;
    const char* key;
  };
  const std::string d = dir_ + "/d";
  const Case cases[] = {
      {"no masks: permissive, key next to the file",
       {},
       d + "/f",
       false,
       ANY_COMPRESS | DES_CRYPT,
       "dir key"},
      {"NO_COMPRESS",
       {P{"s_cpres", "NO_COMPRESS"}},
       d + "/f",
       false,
       DES_CRYPT,
       "dir key"},
      {"LZ3_3 only",
       {P{"s_cpres", "LZ3_3_COMPRESS"}},
       d + "/f",
       false,
       LZ3_3_COMPRESS | DES_CRYPT,
       "dir key"},
      {"unknown compression mask",
       {P{"s_cpres", "LZW"}},
       d + "/f",
       false,
       DES_CRYPT,
       "dir key"},
      {"unknown encryption mask: clear",
       {P{"s_cryp", "ROT13"}},
       d + "/f",
       false,
       ANY_COMPRESS,
       ""},
      {"NO_CRYPT",
       {P{"s_cryp", "NO_CRYPT"}},
       d + "/f",
       false,
       ANY_COMPRESS,
       ""},
      {"LISTDIR: key of the listed directory",
       {},
       d,
       true,
       ANY_COMPRESS | DES_CRYPT,
       "dir key"},
      {"unusable key file: application's key",
       {},
       dir_ + "/bad/f",
       false,
       ANY_COMPRESS | FISH_CRYPT,
       "app key"},
      {"no key file: no encryption",
       {},
       dir_ + "/e/f",
       false,
       ANY_COMPRESS,
       ""},
      {"tree list",
       {},
       "/srv/www/index",
       false,
       ANY_COMPRESS | FISH_CRYPT,
       "app key"},
      {"name without a directory", {}, "f", false, ANY_COMPRESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xelem* e = request(c.props);
    // With dirlist true, the name itself is the directory whose key file is used, not its parent.
    ASSERT_EQ(set_compress_perms(&ctx_, e, c.name.c_str(), c.dirlist, nullptr),
              RETOUI);
    EXPECT_EQ(ctx_.mask, c.mask);
    EXPECT_STREQ(ctx_.key, c.key);
  }

  // Passing the stat of a directory makes the expectations below demand mask 0 and an empty key,
  // with no compression and no encryption.
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  ASSERT_EQ(set_compress_perms(&ctx_, request({}), d.c_str(), false, &st),
            RETOUI);
  EXPECT_EQ(ctx_.mask, 0);
  EXPECT_STREQ(ctx_.key, "");

  // A name of more than 1100 characters must be refused with RETNON rather than cut short.
  const std::string longname = "/" + std::string(1100, 'n') + "/f";
  EXPECT_EQ(
      set_compress_perms(&ctx_, request({}), longname.c_str(), false, nullptr),
      RETNON);
}

// Masks and keys for command output and raw devices, from the request's s_cpres and s_flloc and
// the PROCESS_COMPRESSION and RAWDEV_COMPRESSION preferences.
TEST_F(CompselTest, ProcessAndDeviceMasks) {
  write("app/.cryptkey.zeb", "2 \"dev key\"\n");
  write("app/cryptree.zeb", "/dev/rdsk\n");
  using P = std::pair<const char*, const char*>;
  struct Case {
    const char* what;
    std::vector<P> prefs;
    std::vector<P> props;
    bool dev;
    int mask;
    const char* key;
  };
  const Case cases[] = {
      {"command default", {}, {}, false, LZ1_COMPRESS, ""},
      {"device in a tree",
       {},
       {P{"s_flloc", "/dev/rdsk/c0"}},
       true,
       LZ1_COMPRESS | DES_CRYPT,
       "dev key"},
      {"request mask",
       {},
       {P{"s_cpres", "LZ3_3_COMPRESS"}},
       false,
       LZ3_3_COMPRESS,
       ""},
      {"unknown request mask", {}, {P{"s_cpres", "BAD"}}, false, 0, ""},
      {"PROCESS_COMPRESSION",
       {P{"PROCESS_COMPRESSION", "NO_COMPRESS"}},
       {},
       false,
       0,
       ""},
      {"illegal RAWDEV_COMPRESSION",
       {P{"RAWDEV_COMPRESSION", "X"}},
       {P{"s_flloc", "/dev/other"}},
       true,
       LZ1_COMPRESS,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // prefs runs freeall before the case's variables are set, so set_process_perms must read them
    // at the call itself.
    prefs({});
    for (const auto& [k, v] : c.prefs) setenv(k, v, 1);
    ASSERT_EQ(set_process_perms(&ctx_, request(c.props), c.dev), RETOUI);
    EXPECT_EQ(ctx_.mask, c.mask);
    EXPECT_STREQ(ctx_.key, c.key);
  }
}

// Blocks of a real file, each codec and cipher, rebuilt and compared.
TEST_F(CompselTest, BlocksRoundTripThroughCodecsAndCiphers) {
  // With 63488-byte blocks, 100000 bytes give exactly two blocks: 63488 and 100000 - 63488 =
  // 36512.
  const bytes data = sample(100000, 1);
  const std::string path = write_bytes("f.txt", data);
  struct Case {
    int mask;
    const char* key;
    bool sigs;
  };
  const Case cases[] = {
      {NO_COMPRESS, "", false},
      {LZ1_COMPRESS, "", false},
      {LZ3_3_COMPRESS, "", true},
      {LZ1_COMPRESS | DES_CRYPT, "k1", true},
      {LZ3_3_COMPRESS | FISH_CRYPT, "k2", false},
      {NO_COMPRESS | FISH_CRYPT, "k3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Signatures make the first call read the file's first bytes.
    if (c.sigs) {
      // The sample data starts with a word, so this line never matches; it only makes the module
      // read the first bytes.
      write("app/nocompr.sig", "ffffffff\n");
    } else {
      fs::remove(dir_ + "/app/nocompr.sig");
    }
    freeall();
    // initfilecompress must come before blocks, which calls prepcompress on the same context.
    initfilecompress(&ctx_, c.key, c.mask);
    const auto bl = blocks(path.c_str(), 63488);
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(bl[0].treated, 63488);
    EXPECT_EQ(bl[1].treated, 36512);
    EXPECT_EQ(bl[0].method, c.mask);
    if ((c.mask & ANY_COMPRESS) != 0) {
      // Compressible text must shrink below half of the block, so a codec that silently stored
      // data raw would fail here.
      EXPECT_LT(bl[0].data.size(), 63488u / 2);
    }
    // The same key that was given to initfilecompress decrypts the blocks.
    EXPECT_EQ(rebuild(bl, c.key), data);
  }
}

// Sources that end early, short outputs, small files with signatures.
TEST_F(CompselTest, SmallSourcesAndBounds) {
  // The sigzero case below expects its leading run to be sent with LZ3_3 because of this line.
  write("app/lzrw3_3.sig", "41414141\n");
  const bytes small = sample(100, 2);
  const std::string s = write_bytes("small", small);
  initfilecompress(&ctx_, "", ANY_COMPRESS);
  auto bl = blocks(s.c_str(), 63488);
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(bl[0].method, NO_COMPRESS);  // the whole file was the first read
  EXPECT_EQ(rebuild(bl), small);

  const std::string empty = write_bytes("empty", {});
  initfilecompress(&ctx_, "", ANY_COMPRESS);
  // An empty file yields no block at all, not an empty one.
  EXPECT_TRUE(blocks(empty.c_str(), 63488).empty());

  // A signature block of 512 bytes followed by zeros is a block alone.
  bytes sig(70000, 0);
  std::fill(sig.begin(), sig.begin() + 512, 'A');
  const std::string z = write_bytes("sigzero", sig);
  // TREAT_ALWAYS lets the zeros of a dense file become null blocks, so the 512-byte lead stands
  // alone as the first block.
  prefs({{"TREAT_SPARSE", "TREAT_ALWAYS"}});
  initfilecompress(&ctx_, "", ANY_COMPRESS);
  bl = blocks(z.c_str(), 63488);
  ASSERT_GE(bl.size(), 2u);
  EXPECT_EQ(bl[0].method, LZ3_3_COMPRESS);
  EXPECT_EQ(bl[0].treated, 512);
  EXPECT_EQ(bl[1].method, NULL_BLOCK);
  EXPECT_EQ(rebuild(bl), sig);

  // The codec's output goes through a scratch buffer when the caller's is
  // tight, and a caller's buffer too small for the block is refused.
  prefs({});
  const bytes data = sample(8192, 3);
  const std::string f = write_bytes("f", data);
  initfilecompress(&ctx_, "key", LZ1_COMPRESS | DES_CRYPT);
  // An output capacity of 8192 + 16 bytes is tight for an 8192-byte block that is compressed and
  // then encrypted.
  bl = blocks(f.c_str(), 8192, nullptr, 8192 + 16);
  EXPECT_EQ(rebuild(bl, "key"), data);
  // With writable room behind the buffer the codec works in place: the
  // same blocks.
  initfilecompress(&ctx_, "", LZ1_COMPRESS);
  bl = blocks(f.c_str(), 8192, nullptr, 8192 + 16);
  ASSERT_FALSE(bl.empty());
  EXPECT_EQ(bl[0].method, LZ1_COMPRESS);
  // A larger outroom than outcap must not change a single block compared with the scratch-buffer
  // run above.
  EXPECT_TRUE(blocks(f.c_str(), 8192, nullptr, 8192 + 16, 8192 + 16 + 1024) ==
              bl);
  const bytes noise = [] {
    std::mt19937 g(5);
    bytes b(8192);
    for (auto& x : b) x = static_cast<std::uint8_t>(g());
    return b;
  }();
  const std::string n = write_bytes("noise", noise);
  initfilecompress(&ctx_, "", NO_COMPRESS);
  // Random data stored raw needs 8192 bytes, more than the 4096 offered, so the block is refused
  // and nothing is produced.
  bl = blocks(n.c_str(), 8192, nullptr, 4096);
  EXPECT_TRUE(bl.empty());
  initfilecompress(&ctx_, "", LZ1_COMPRESS);
  bl = blocks(n.c_str(), 8192, nullptr, 8192);  // copied form needs 8196
  EXPECT_TRUE(bl.empty());
  // Room to work in is no room for the block.
  bl = blocks(n.c_str(), 8192, nullptr, 8192, 8192 + 1024);
  EXPECT_TRUE(bl.empty());
}

// Null blocks on real sparse files, with the preferences that decide.
TEST_F(CompselTest, NullBlocksOnSparseFiles) {
  const bytes mid = sample(512, 4);
  // 1 MiB file holding 512 bytes of data at 512 KiB, everything else a hole.
  const std::string sp = sparse("sparse", 1 << 20, {{1 << 19, mid}});
  bytes image(1 << 20, 0);
  std::copy(mid.begin(), mid.end(), image.begin() + (1 << 19));

  // A fully written file of zeros with 600 bytes of data at offset 100000; it has no holes.
  bytes dense_zeros(200000, 0);
  std::fill(dense_zeros.begin() + 100000, dense_zeros.begin() + 100600, 'd');
  const std::string dz = write_bytes("dense", dense_zeros);

  using P = std::pair<const char*, const char*>;
  struct Case {
    const char* what;
    std::vector<P> prefs;
    const std::string* path;
    const bytes* image;
    const char* key;
    bool nulls;
  };
  const Case cases[] = {
      {"sparse file, default", {}, &sp, &image, "", true},
      {"DONT_TREAT", {P{"TREAT_SPARSE", "DONT_TREAT"}}, &sp, &image, "", false},
      {"MIN_SPARSE_SIZE above the size",
       {P{"MIN_SPARSE_SIZE", "2000000"}},
       &sp,
       &image,
       "",
       false},
      {"FS_BLOCKSIZE makes it look dense",
       {P{"FS_BLOCKSIZE", "1048576"}},
       &sp,
       &image,
       "",
       false},
      {"dense file with zeros, default", {}, &dz, &dense_zeros, "", false},
      {"dense file, TREAT_ALWAYS",
       {P{"TREAT_SPARSE", "TREAT_ALWAYS"}},
       &dz,
       &dense_zeros,
       "",
       true},
      {"encrypted, nulls still tested", {}, &sp, &image, "k", true},
      {"ENCRYPT_NULLS", {P{"ENCRYPT_NULLS", "1"}}, &sp, &image, "k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prefs(c.prefs);
    // A nonempty key adds FISH_CRYPT, so the encrypted cases also check that null blocks bypass
    // the cipher unless ENCRYPT_NULLS is set.
    initfilecompress(&ctx_, c.key, LZ1_COMPRESS | (c.key[0] ? FISH_CRYPT : 0));
    const auto bl = blocks(c.path->c_str(), 63488);
    EXPECT_EQ(count_nulls(bl) > 0, c.nulls);
    EXPECT_EQ(rebuild(bl, c.key), *c.image);
  }

  // 1 MB with one 512-byte block of data in the middle: null blocks of at
  // most 99488 bytes around exactly one data block.
  prefs({});
  initfilecompress(&ctx_, "", LZ1_COMPRESS);
  const auto bl = blocks(sp.c_str(), 63488);
  int data_blocks = 0;
  for (const block& b : bl) {
    if (b.method != NULL_BLOCK) {
      ++data_blocks;
      EXPECT_EQ(b.treated, 512);
    }
  }
  EXPECT_EQ(data_blocks, 1);
  // Each side of the data block spans about 524288 bytes; with runs of at most 99488 bytes that
  // takes at least 524288 / 99488 = 5 runs per side, so at least 10.
  EXPECT_GE(count_nulls(bl), 2 * (524288 / 99488));
}

// The holes of a regular file are skipped, not read, with the same blocks
// as a stream that reads every byte.
TEST_F(CompselTest, HolesGiveTheSameBlocksAsReading) {
  struct Layout {
    const char* what;
    off_t size;
    std::map<off_t, bytes> parts;
  };
  // The first layout also writes 4096 zero bytes as data, so zeros that occupy disk space sit next
  // to real holes.
  const Layout layouts[] = {
      {"size not a multiple of 512, data at both ends",
       (5 << 20) - 3,
       {{0, sample(700, 5)},
        {65536, bytes(4096, 0)},  // written zeros inside data
        {200000, sample(9000, 6)},
        {1 << 20, sample(512, 7)},
        {(3 << 20) + 5, sample(3, 8)},
        {(5 << 20) - 100, sample(90, 9)}}},
      {"hole first and last",
       3 << 20,
       {{(1 << 20) + 512, sample(20000, 11)}, {(2 << 20) - 1, sample(1, 12)}}},
      {"no data at all", 1 << 20, {}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    const std::string sp = sparse("holes", l.size, l.parts);
    // TEST_NULL_PROCS makes the stream source test zeros as well, so both sources can yield the
    // same null blocks.
    prefs({{"TEST_NULL_PROCS", "1"}});
    initfilecompress(&ctx_, "", LZ3_3_COMPRESS);
    const auto from_file = blocks(sp.c_str(), 63488);
    std::FILE* f = std::fopen(sp.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    initfilecompress(&ctx_, "", LZ3_3_COMPRESS);
    const auto from_stream = blocks(nullptr, 63488, f);
    std::fclose(f);
    ASSERT_EQ(from_file.size(), from_stream.size());
    for (std::size_t i = 0; i < from_file.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(from_file[i].treated, from_stream[i].treated);
      EXPECT_EQ(from_file[i].method, from_stream[i].method);
      EXPECT_EQ(from_file[i].data, from_stream[i].data);
    }
    // The rebuilt bytes must equal the file as read, with its holes returned as zeros.
    EXPECT_EQ(rebuild(from_file), file_bytes(sp));
  }

  // A file of 16 GiB holding a few kilobytes: only the holes' extent is
  // counted, never read.
  const off_t big = off_t{16} << 30;
  const std::string huge =
      sparse("huge", big, {{off_t{8} << 30, sample(4096, 10)}});
  prefs({});
  initfilecompress(&ctx_, "", LZ1_COMPRESS);
  const auto bl = blocks(huge.c_str(), 63488);
  // The sum exceeds the range of a 32-bit long, hence long long.
  long long total = 0;
  int data_blocks = 0;
  for (const block& b : bl) {
    total += b.treated;
    data_blocks += b.method != NULL_BLOCK;
  }
  EXPECT_EQ(total, big);
  EXPECT_EQ(data_blocks, 1);
}

// Command output and devices: streams and pipes.  A pipe that delivers
// little at a time does not end the source early.
TEST_F(CompselTest, StreamsAndPipes) {
  const bytes data = sample(150000, 11);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The writer sends 1000-byte pieces and yields now and then, so the reader sees reads shorter
  // than a block.
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size(); off += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, data.size() - off);
      EXPECT_EQ(::write(p[1], data.data() + off, n), static_cast<ssize_t>(n));
      if (off % 20000 == 0) std::this_thread::yield();
    }
    close(p[1]);
  });
  initfilecompress(&ctx_, "", NO_COMPRESS);
  compress_ctx* c = &ctx_;
  // A pipe descriptor with no path, stat or stream: the module reads it as a plain descriptor.
  prepcompress(c, nullptr, nullptr, p[0], nullptr, 4096);
  bytes out, buf(4096 + 64);
  std::vector<long> sizes;
  while (docompress(c, buf.data(), buf.size()) == RETOUI) {
    sizes.push_back(c->treated);
    out.insert(out.end(), buf.begin(), buf.begin() + c->stored);
  }
  writer.join();
  close(p[0]);
  EXPECT_EQ(out, data);
  // Every block except the last must be a full 4096 bytes, so a short read from the pipe must not
  // end a block early.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096);

  // Zeros in a command's output become null blocks only with
  // TEST_NULL_PROCS.
  bytes z(100000, 0);
  std::fill(z.begin() + 50000, z.begin() + 50100, 'x');
  const std::string zp = write_bytes("z", z);
  // "0" and "1" are run against the same file, so only the preference changes between them.
  for (const char* t : {"0", "1"}) {
    SCOPED_TRACE(t);
    prefs({{"TEST_NULL_PROCS", t}});
    std::FILE* f = std::fopen(zp.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    initfilecompress(&ctx_, "", LZ1_COMPRESS);
    const auto bl = blocks(nullptr, 63488, f);
    std::fclose(f);
    EXPECT_EQ(count_nulls(bl) > 0, t[0] == '1');
    EXPECT_EQ(rebuild(bl), z);
  }
}

}  // namespace
}  // namespace qvs

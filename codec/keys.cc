/*
 * Reads the key files and the tree file that decide encryption, and finds a key again from its
 * checksum on restore. read_trees parses the tree file into g_keys.trees, calling readkey for each
 * line's key file, or reading the default key file once for lines that name none. iscrypttree then
 * gives a path the key of the first tree that holds it. get_crypt_key searches key files and the
 * tree list for a key whose get_crypt_cksum matches, and get_crypt_cksum keeps each result in a
 * hash table. All state lives in g_keys, and end_crypt_keys resets it so that the next lookup
 * rebuilds the tree list.
 */
#include "codec/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/kdqvars.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/nametab.h"
#include "lib/xmalloc.h"
#include "lib/xreg.h"

namespace qvs {

constexpr int log_module = 2203;

// constinit makes the state constant-initialised before any dynamic initialisation, so a call made
// during static start-up finds empty state.
constinit keys_state g_keys;

namespace {

// A key line: optional blanks, the algorithm (a digit, FISH or DES), blanks,
// the key text in double quotes, an optional comment.
constexpr const char* KEYLINE_RE =
    "^[ \t]*([1-9]|(FISH)|(DES))$0[ \t]+\"([^\"]+)$1\"(([ \t]*#.*)|([ "
    "\t]*))$2$";
// A tree line: the tree, optionally a key file, an optional comment.
constexpr const char* TREELINE_RE =
    "^[ \t]*([^ \t#]+)$0(([ \t]+([^ \t]+)$1)|())(([ \t]*#.*)|([ \t]*))$2$";

// Room for one line and its NUL; captures never exceed a line.
constexpr std::size_t LINEBUF = CRYPT_LINE_MAX + 1;

// Lets file_ptr close the stream on every return path of readkey and read_trees.
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

file_ptr open_text(const char* name) { return file_ptr(crypt_fopen(name)); }

// iscrypttree sets cryptkey_file to null before building the tree list, so read_trees then uses
// the default name.
const char* keyfile_name() {
  return g_keys.cryptkey_file != nullptr ? g_keys.cryptkey_file
                                         : DEFAULT_CRYPTKEY_FILE;
}

// The algorithm field of a key line: its type, or 0 when refused.
int algo_type(const char* field) {
  // For example "1" or "FISH" give 4 and "2" or "DES" give 8; the pattern also accepts digits 3 to
  // 9, which give NO_CRYPT, and readkey skips that line.
  if (std::strcmp(field, "1") == 0 || std::strcmp(field, "FISH") == 0) {
    return FISH_CRYPT;
  }
  if (std::strcmp(field, "2") == 0 || std::strcmp(field, "DES") == 0) {
    return DES_CRYPT;
  }
  return NO_CRYPT;
}

// A failed compile leaves the pointer null, so the next call tries again.
bool compile_once(xmem_ptr<xregexp>& re, const char* pattern) {
  if (re == nullptr) re.reset(xregcmp(pattern));
  return re != nullptr;
}

// "dir/name" into out; false when it does not fit.
bool join_path(path_buf& out, std::string_view dir, std::string_view name) {
  // For example "/opt/app" and "cryptree.zeb" give "/opt/app/cryptree.zeb"; "/" adds no second
  // slash, and an empty dir gives the name alone.
  out.clear();
  if (!out.append(dir)) return false;
  if (!dir.empty() && dir.back() != '/' && !out.append('/')) return false;
  return out.append(name);
}

// Warns when users other than the owner may read a key file: the key is no
// secret any more.  The file is still used.
void check_key_perms(std::FILE* f, const char* fname) {
  struct stat st;
  // When fstat fails, no warning is given and the file is still read.
  if (fstat(fileno(f), &st) != 0) return;
  // For example mode 0640 warns because the group may read, while 0600 does not.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    KDLOG(10, 20,
          "Warning ! encryption key file `%s' may be read by other users "
          "(mode %04o)",
          fname, static_cast<unsigned>(st.st_mode & 07777));
  }
}

}  // namespace

std::FILE* crypt_fopen(const char* name) {
  // Non-blocking open: a FIFO planted under the name must not hang us.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  // Files larger than CRYPT_FILE_MAX (1 MiB) are refused before anything is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > CRYPT_FILE_MAX) {
    KDLOG(20, 21,
          "File `%s' is not a regular file of at most %ld bytes - "
          "ignored",
          name, static_cast<long>(CRYPT_FILE_MAX));
    ::close(fd);
    return nullptr;
  }
  // O_NONBLOCK is only wanted for the open itself, so it is cleared for the stdio reads; a failing
  // fcntl is ignored.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "r");
  // Closes the descriptor when fdopen fails, so it is not left open.
  if (f == nullptr) ::close(fd);
  return f;
}

// With cap 128, a 200-character line keeps its first 127 characters, drops the rest up to the
// newline and sets *toolong.
bool crypt_getline(std::FILE* f, char* buf, std::size_t cap, bool* toolong) {
  std::size_t n = 0;
  int c = 0;
  *toolong = false;
  while ((c = std::getc(f)) != EOF && c != '\n') {
    if (n + 1 < cap) {
      buf[n++] = static_cast<char>(c);
    } else {
      *toolong = true;
    }
  }
  buf[n] = '\0';
  // A last line without a newline still counts, and an empty line returns true with an empty buf;
  // false comes only at end of file with nothing read.
  return c != EOF || n > 0 || *toolong;
}

namespace {

// Both conversion functions below share this table.
constexpr code_name cipher_names[] = {
    {NO_CRYPT, "NO_CRYPT"},
    {FISH_CRYPT, "FISH_CRYPT"},
    {DES_CRYPT, "DES_CRYPT"},
    {ANY_CRYPT, "ANY_CRYPT"},
};

}  // namespace

int cryptvaltoi(const char* name) { return code_of(cipher_names, name); }

const char* cryptitoa(int value) { return name_of(cipher_names, value); }

std::int32_t get_crypt_cksum(const char* key) {
  // A null key is treated as an empty text.
  if (key == nullptr) key = "";
  if (g_keys.cksumtab != nullptr) {
    auto* r = static_cast<crypt_cksum_rec*>(hlec(g_keys.cksumtab, key));
    if (r != nullptr) return r->cksum;
  }
  // For example "AB": 0 ^ 65 = 65, shifted to 130; then 130 ^ 66 = 192, shifted to 384. Bytes of
  // 0x80 and above sign-extend and set the high bits.
  std::uint32_t v = 0;
  for (const char* p = key; *p != '\0'; ++p) {
    v ^= static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<signed char>(*p)));
    v <<= 1;
  }
  const auto cksum = static_cast<std::int32_t>(v);
  // The table is created at the first miss.
  if (g_keys.cksumtab == nullptr) {
    g_keys.cksumtab = hini(CRYPT_CKSUM_SLOTS, HKEY_TEXT, nullptr);
  }
  // Without a table the checksum is still returned, only not kept.
  if (g_keys.cksumtab == nullptr) {
    KDLOG(10, 30, "Error initializing table to store encryption key checksums");
  } else {
    const std::size_t len = std::strlen(key);
    xmem_ptr<crypt_cksum_rec> r(
        static_cast<crypt_cksum_rec*>(xmalloc(sizeof(crypt_cksum_rec))));
    xmem_ptr<char> copy(static_cast<char*>(xmalloc(len + 1)));
    // On a failed allocation the checksum is still returned, and the xmem_ptrs free whatever was
    // allocated.
    if (r == nullptr || copy == nullptr) {
      KDLOG(10, 31,
            "Error allocating key structure for insertion of new key in "
            "encryption key table");
    } else {
      std::memcpy(copy.get(), key, len + 1);
      r->key = copy.get();
      r->cksum = cksum;
      // On a failed insert, the record and its copy are freed when r and copy leave scope.
      if (hins2(g_keys.cksumtab, r.get()) != HOK) {
        KDLOG(10, 32, "Error inserting key structure in encryption key table");
      } else {
        // The table holds the record and its key text from now on.
        (void)copy.release();
        (void)r.release();
      }
    }
  }
  KDLOG(50, 33, "Exiting get_crypt_cksum(), check sum = %ld",
        static_cast<long>(cksum));
  return cksum;
}

// Overwrites whatever name cryptkey_file held before.
const char* get_cryptkey_file() {
  g_keys.cryptkey_file = DEFAULT_CRYPTKEY_FILE;
  return g_keys.cryptkey_file;
}

int readkey(const char* fname, cryptkey_buf& key, int* type, bool test,
            std::int32_t cksum) {
  // Clearing first means every RETNON path leaves an empty key and NO_CRYPT.
  key.clear();
  *type = NO_CRYPT;
  file_ptr f = open_text(fname);
  if (!f) {
    KDLOG(40, 40, "Cannot open file `%s' to scan algorithms", fname);
    return RETNON;
  }
  if (!compile_once(g_keys.keyline_re, KEYLINE_RE)) {
    KDLOG(10, 41,
          "WARNING ! Regular expression for scrutinizing files does not "
          "match ");
    return RETNON;
  }
  // The permission warning comes before any line is read, so it appears even when no line turns
  // out usable.
  check_key_perms(f.get(), fname);
  char line[LINEBUF];
  char algo[LINEBUF], text[LINEBUF], comment[LINEBUF];
  bool toolong = false;
  // The first line that passes every check wins, and the lines after it are not read.
  while (crypt_getline(f.get(), line, sizeof line, &toolong)) {
    if (toolong) {
      KDLOG(40, 42,
            "Line `%s...' in file `%s' longer than %zu characters - ignored",
            line, fname, CRYPT_LINE_MAX);
      continue;
    }
    // The captures $0, $1 and $2 fill algo, text and comment in that order.
    if (xregex(g_keys.keyline_re.get(), line, algo, text, comment) == nullptr) {
      KDLOG(40, 43,
            "Line `%s' in file `%s' does not meet specified format - "
            "ignored",
            line, fname);
      continue;
    }
    // The checksum is tested before the algorithm; with test false, cksum is not used.
    if (test && get_crypt_cksum(text) != cksum) continue;
    const int t = algo_type(algo);
    if (t == NO_CRYPT) {
      KDLOG(30, 44,
            "Warning : illegal encryption algorithm `%s' specified in "
            "file `%s' - ignored",
            algo, fname);
      continue;
    }
    // A capture may hold up to 127 characters, but a key text over 63 is refused and the next line
    // is tried.
    if (!key.assign(text)) {
      KDLOG(30, 45,
            "Warning : encryption key in file `%s' longer than %zu "
            "characters - ignored",
            fname, CRYPTKEY_MAX);
      continue;
    }
    *type = t;
    KDLOG(50, 46, "Exiting readkey");
    return RETOUI;
  }
  KDLOG(40, 47, "No suitable line found in file `%s' to give algorithms",
        fname);
  KDLOG(40, 48, "No encryption algorithm found in file `%s'", fname);
  return RETNON;
}

int read_trees() {
  g_keys.trees.clear();
  // The list is marked built before anything can fail, so a missing or unreadable file is not read
  // again on each lookup, and an empty list means no tree is encrypted.
  g_keys.trees_built = true;
  path_buf treefile;
  if (!join_path(treefile, g_vars.dirapplic.view(), CRYPTREE_FILE)) {
    KDLOG(10, 50, "Name too long in `%s'", treefile.c_str());
    return RETNON;
  }
  file_ptr f = open_text(treefile.c_str());
  if (!f) {
    KDLOG(40, 51,
          "File `%s' not found or access error : trees will not be "
          "tested for encryption",
          treefile.c_str());
    return RETNON;
  }
  KDLOG(30, 52,
        "Scrutinizing file `%s' for list of trees on which to perform "
        "encryption",
        treefile.c_str());
  if (!compile_once(g_keys.treeline_re, TREELINE_RE)) {
    KDLOG(10, 53,
          "WARNING ! Regular expression for scrutinizing files does "
          "not match ");
    return RETNON;
  }
  // The default key file is read at the first line that names none, and
  // serves every such line.
  bool deftried = false, defok = false;
  cryptkey_buf defkey;
  int deftype = NO_CRYPT;
  path_buf deffile;

  char line[LINEBUF], tree[LINEBUF], kfile[LINEBUF], comment[LINEBUF];
  bool toolong = false;
  while (crypt_getline(f.get(), line, sizeof line, &toolong)) {
    if (toolong) {
      KDLOG(40, 54,
            "Line `%s...' in list of trees longer than %zu characters "
            "- ignored",
            line, CRYPT_LINE_MAX);
      continue;
    }
    if (xregex(g_keys.treeline_re.get(), line, tree, kfile, comment) ==
        nullptr) {
      KDLOG(40, 55,
            "Line `%s' in list of trees does not meet specified "
            "format - ignored",
            line);
      continue;
    }
    // "/tree<tab>#note" matches with "#note" as the key file: that is a
    // comment, and the tree keeps the default key instead of being dropped.
    if (kfile[0] == '#') kfile[0] = '\0';
    KDLOG(40, 56,
          "Line `%s' in list of trees matches specified format - "
          "treename = %s, filename = %s",
          line, tree, kfile);
    // For example "/home//" is stored as "/home", while "/" stays "/".
    crypt_tree entry;
    // A tree written with a trailing '/' holds the same files as without.
    std::size_t tl = std::strlen(tree);
    while (tl > 1 && tree[tl - 1] == '/') tree[--tl] = '\0';
    (void)entry.tree.assign(tree);  // a capture is shorter than a line
    if (kfile[0] != '\0') {
      // A tree whose own key file fails is dropped, and the following lines are still read.
      if (readkey(kfile, entry.key, &entry.type, false, 0) != RETOUI) {
        KDLOG(30, 57,
              "Warning - tree `%s' required encryption, but specified "
              "encryption file \n`%s' could not be accessed or contains no "
              "algorithms",
              tree, kfile);
        continue;
      }
    } else {
      // The default file is tried at most once per call, even when it fails; after a failure,
      // every line that relies on it is dropped.
      if (!deftried) {
        deftried = true;
        if (join_path(deffile, g_vars.dirapplic.view(), keyfile_name())) {
          defok =
              readkey(deffile.c_str(), defkey, &deftype, false, 0) == RETOUI;
        }
      }
      if (!defok) {
        KDLOG(30, 58,
              "Warning - tree `%s' required encryption, but no "
              "encryption file specified and default encryption file\n`%s' "
              "could not be accessed or contains no algorithms",
              tree, deffile.c_str());
        continue;
      }
      // Each entry gets its own copy of the default key and type.
      entry.key = defkey;
      entry.type = deftype;
    }
    // File order is kept, because iscrypttree takes the first tree that applies.
    g_keys.trees.push_back(entry);
  }
  KDLOG(50, 59, "Exiting read_trees() : RETOUI");
  // RETOUI even when every line was dropped.
  return RETOUI;
}

int iscrypttree(const char* path, cryptkey_buf& key, int* type) {
  key.clear();
  *type = NO_CRYPT;
  if (!g_keys.trees_built) {
    g_keys.cryptkey_file = nullptr;
    (void)read_trees();
  }
  // A null path becomes empty, which only a "/" tree holds, since a tree capture is never empty.
  const std::string_view p(path != nullptr ? path : "");
  for (const crypt_tree& t : g_keys.trees) {
    const std::string_view tv = t.tree.view();
    // For example with tree "/home", "/home/a" applies because p[5] is '/', but "/homes" does not
    // because p[5] is 's'.
    const bool applies = tv == "/" || p == tv ||
                         (p.size() > tv.size() &&
                          p.substr(0, tv.size()) == tv && p[tv.size()] == '/');
    if (!applies) {
      KDLOG(50, 60, "Discarded tree `%s' - does not match `%s'", t.tree.c_str(),
            path);
      continue;
    }
    key = t.key;
    *type = t.type;
    KDLOG(40, 61,
          "Encryption algorithm found for tree `%s', encryption type "
          "is `%s'",
          t.tree.c_str(), cryptitoa(t.type));
    return RETOUI;
  }
  KDLOG(40, 62, "No encryption algorithm for tree `%s'", path);
  return RETNON;
}

const char* get_crypt_key(const char* path, std::int32_t cksum) {
  if (path == nullptr) path = "";
  const char* name = keyfile_name();
  cryptkey_buf key;
  int type = NO_CRYPT;
  path_buf kf;

  // The later of '/' and '\\' wins, so "C:\dir\f" searches "C:\dir\" first.
  const char* slash = std::strrchr(path, '/');
  const char* bslash = std::strrchr(path, '\\');
  if (bslash != nullptr && (slash == nullptr || bslash > slash)) slash = bslash;
  bool found = false;
  if (slash != nullptr) {
    // dir keeps the separator, so the key file name is appended directly.
    const std::string_view dir(path,
                               static_cast<std::size_t>(slash - path) + 1);
    // A path too long for kf falls through to the application directory.
    found = kf.assign(dir) && kf.append(name) &&
            readkey(kf.c_str(), key, &type, true, cksum) == RETOUI;
  }
  if (!found) {
    found = join_path(kf, g_vars.dirapplic.view(), name) &&
            readkey(kf.c_str(), key, &type, true, cksum) == RETOUI;
  }
  if (found) {
    KDLOG(50, 70, "Encryption key found for file `%s'\nin file `%s'", path,
          kf.c_str());
    // key holds at most 63 characters, so the text and its NUL fit in foundkey.
    std::memcpy(g_keys.foundkey, key.c_str(), key.size() + 1);
    return g_keys.foundkey;
  }
  // The tree list is built here when no lookup has built it yet, without resetting cryptkey_file
  // first.
  if (!g_keys.trees_built) (void)read_trees();
  for (const crypt_tree& t : g_keys.trees) {
    // Returns the key of the first tree in file order whose checksum matches.
    if (get_crypt_cksum(t.key.c_str()) == cksum) {
      KDLOG(50, 71,
            "Encryption key found for file `%s'\nin crypttree file - "
            "was initially intended for encryption of tree `%s'",
            path, t.tree.c_str());
      std::memcpy(g_keys.foundkey, t.key.c_str(), t.key.size() + 1);
      return g_keys.foundkey;
    }
  }
  KDLOG(10, 72, "Could not find encryption key for file `%s'", path);
  return nullptr;
}

void free_crypt_tab() {
  htable* t = g_keys.cksumtab;
  if (t == nullptr) return;
  // The table is detached first, so get_crypt_cksum starts a new one afterwards.
  g_keys.cksumtab = nullptr;
  // Collect first: freeing records while walking would break the walk.
  std::vector<crypt_cksum_rec*> recs;
  for (void* r = hfirst(t); r != nullptr; r = hnext(t)) {
    recs.push_back(static_cast<crypt_cksum_rec*>(r));
  }
  (void)hfin(t);
  for (crypt_cksum_rec* r : recs) {
    xmem_ptr<crypt_cksum_rec> rec(r);
    xmem_ptr<char> text(rec->key);  // goes first
  }
}

// With trees_built false, the next iscrypttree or get_crypt_key rebuilds the tree list, and
// zeroing foundkey leaves no earlier key text in the buffer.
void end_crypt_keys() {
  free_crypt_tab();
  g_keys.keyline_re.reset();
  g_keys.treeline_re.reset();
  g_keys.trees.clear();
  g_keys.trees_built = false;
  g_keys.cryptkey_file = nullptr;
  std::memset(g_keys.foundkey, 0, sizeof g_keys.foundkey);
}

}  // namespace qvs

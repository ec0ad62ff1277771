#pragma once
// Encryption keys and encrypted trees.  Keys never leave the host: a key file
// names an algorithm and a key text, and the tree file cryptree.zeb lists the
// directory trees whose files are encrypted, each with its key file.  Only a
// checksum of the key text travels in the backup stream; restore finds the
// key again by that checksum.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/common.h"
#include "lib/xmalloc.h"

namespace qvs {

struct htable;
struct xregexp;

// Encryption types: a bit mask.
inline constexpr int NO_CRYPT = 0;
inline constexpr int FISH_CRYPT = 4;  // Blowfish
inline constexpr int DES_CRYPT = 8;   // DES
inline constexpr int ANY_CRYPT = 0x1C;

// A key text holds at most CRYPTKEY_MAX characters; a longer one is refused.
inline constexpr std::size_t CRYPTKEY_MAX = 63;
using cryptkey_buf = bounded_str<CRYPTKEY_MAX>;

// Key and tree files are read in lines of at most this many characters.
inline constexpr std::size_t CRYPT_LINE_MAX = 127;

inline constexpr const char* DEFAULT_CRYPTKEY_FILE = ".cryptkey.zeb";
inline constexpr const char* CRYPTREE_FILE = "cryptree.zeb";
inline constexpr int CRYPT_CKSUM_SLOTS = 93;

// The value of a type name ("NO_CRYPT", "FISH_CRYPT", "DES_CRYPT",
// "ANY_CRYPT"), or -1.
int cryptvaltoi(const char* name);
// The name of a type value, or null for a value outside the table.
const char* cryptitoa(int value);

// One line of the tree file that was kept.
struct crypt_tree {
  cryptkey_buf key;
  bounded_str<CRYPT_LINE_MAX> tree;
  int type = NO_CRYPT;
};

// One entry of the key checksum table.
struct crypt_cksum_rec {
  char* key;  // copy of the key text (xmalloc), the table's key
  std::int32_t cksum;
};

struct keys_state {
  // Name of the key file in use; null: DEFAULT_CRYPTKEY_FILE.
  const char* cryptkey_file = nullptr;
  bool trees_built = false;       // the tree list was built
  std::vector<crypt_tree> trees;  // tree file order
  xmem_ptr<xregexp> keyline_re;   // compiled once per process
  xmem_ptr<xregexp> treeline_re;
  htable* cksumtab = nullptr;            // crypt_cksum_rec by key text
  char foundkey[CRYPTKEY_MAX + 1] = {};  // result of get_crypt_key
};
extern keys_state g_keys;

// The checksum of a key text (each character, taken as a signed byte, is
// or'ed exclusively in, then the value shifts left by one bit).  Each text
// is computed once per process and kept in the checksum table.
std::int32_t get_crypt_cksum(const char* key);

// Sets cryptkey_file to the default name and returns it.
const char* get_cryptkey_file();

// Reads the key file `fname`: the key text and type of its first usable
// line.  With `test` set, lines whose key checksum is not `cksum` are passed
// over.  RETOUI; RETNON with an empty key and *type 0.  A file that other
// users may read is used, with a warning naming it.
[[nodiscard]] int readkey(const char* fname, cryptkey_buf& key, int* type,
                          bool test, std::int32_t cksum);

// Builds the tree list from cryptree.zeb of the application directory.
// RETOUI when the file was read.
int read_trees();

// The key and type of the first tree that holds `path` ("/" holds every
// path; "/home" holds "/home" and "/home/a", not "/homes").  RETOUI;
// RETNON with an empty key and *type 0.
[[nodiscard]] int iscrypttree(const char* path, cryptkey_buf& key, int* type);

// The key text, among the keys of this host, whose checksum is `cksum`, for
// restoring the file `path`: the key file next to the file, then the one of
// the application directory, then the tree list.  Points into g_keys (valid
// until the next call), or null.
const char* get_crypt_key(const char* path, std::int32_t cksum);

// Key, tree, extension and signature files are small text files.
inline constexpr long CRYPT_FILE_MAX = 1 << 20;

// Opens one of those files for reading: null when it does not open, is not
// a regular file (a FIFO would block) or is larger than CRYPT_FILE_MAX.
std::FILE* crypt_fopen(const char* name);

// Reads one line of f into buf (cap bytes, NUL included), the newline
// removed.  A longer line sets *toolong, keeps its first cap - 1 characters
// and is consumed whole.  false at the end of the file.
bool crypt_getline(std::FILE* f, char* buf, std::size_t cap, bool* toolong);

// Releases the key checksum table.
void free_crypt_tab();

// Releases everything the module keeps (tree list, expressions, table), so a
// test starts afresh.
void end_crypt_keys();

}  // namespace qvs

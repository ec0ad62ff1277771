#pragma once
// A test master for the backup services: starts the real agent on a
// socketpair with a temporary installation root, sends requests, and
// decodes the record stream on its own (property layout, block headers,
// checksums), independently of the agent's encoder.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvs::bktest {

using props = std::vector<std::pair<std::string, std::string>>;

struct packet {
  int code = 0;
  int param = 0;
  std::vector<std::uint8_t> body;
  // The argument strings of an argument-vector body.
  std::vector<std::string> args() const;
};

// A temporary installation root: kdq/auth.cfg allowing every caller,
// qvs/qvs.prf with the given preferences, and a log directory.
class install_root {
 public:
  explicit install_root(const std::map<std::string, std::string>& prefs = {});
  ~install_root();
  const std::string& path() const { return path_; }
  std::string appdir() const { return path_ + "/qvs"; }
  void write_file(const std::string& rel, const std::string& text) const;

 private:
  std::string path_;
};

// The agent at the other end of a socketpair.
class agent {
 public:
  agent() = default;
  ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // Starts QVS_BIN_DIR/qvs with `root` and reads its announcement.  `env`
  // adds variables to the agent's environment.
  bool start(const install_root& root,
             const std::map<std::string, std::string>& env = {});
  // Sends NR_CLOSE and waits for the agent; its exit status, or -1.
  int finish();

  bool send_args(int code, int param, const std::vector<std::string>& args);
  // One element in NR_OK packets (pairs never split, end pair last).
  bool send_elem(const props& p);
  // NR_EXECUTE with the service name, then the request element.
  bool request(const std::string& service, const props& p);
  // Reads one packet (keep-alives skipped).  False at the end of the
  // connection or after a long silence.
  bool read(packet& p);
  // Reads NR_OK packets into `data` until a packet of another code, which
  // is returned in `last`.
  bool read_stream(std::vector<packet>& data, packet& last);

  pid_t pid() const { return pid_; }

 private:
  bool write_all(const void* p, std::size_t n);
  bool read_all(void* p, std::size_t n);
  pid_t pid_ = -1;
  int fd_ = -1;
};

// One data block as it travelled.
struct block {
  int code = 0;
  std::size_t truesize = 0;
  std::vector<std::uint8_t> stored;
};

// One record of the stream, decoded.
struct record {
  props p;  // every property but data blocks, in order; flags have ""
  std::vector<block> blocks;
  bool ck_ok = false;   // n_cksum equals our own sum of the record
  std::string ck_sent;  // n_cksum as sent
  std::string ck_ours;  // our own value
  std::vector<std::uint8_t> content;  // the blocks expanded and decrypted
  std::string content_error;          // why content could not be decoded

  bool has(const std::string& name) const;
  std::string get(const std::string& name) const;
  std::vector<std::string> names() const;
};

// Decodes record streams.  Keeps the checksum type announced by the first
// record of the process for the later streams of the same agent.
class decoder {
 public:
  // The key of encrypted blocks (the test knows it) and its algorithm: 4
  // Blowfish, 8 DES.
  void set_key(const std::string& key) { key_ = key; }
  // Decodes the NR_OK bodies of one stream.  False with *error on a layout
  // fault (a property cut by a packet end, a block not alone in its packet,
  // a record without n_cksum...).
  bool decode(const std::vector<packet>& data, std::vector<record>& out,
              std::string* error);
  int cktype() const { return cktype_; }
  // For streams whose first record was sent earlier in the process.
  void set_cktype(int type) { cktype_ = type; }

 private:
  int cktype_ = -1;
  std::string key_;
};

// Our own checksums, one byte at a time.
struct cksum {
  explicit cksum(int type);
  void add(const std::uint8_t* p, std::size_t n);
  std::string text() const;
  int type;
  std::uint32_t s1 = 0, s2 = 0, crc = 0xFFFFFFFFu;
  std::uint16_t sum = 0;
};

// File helpers.
std::vector<std::uint8_t> read_file(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b);
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed);
std::vector<std::uint8_t> text_bytes(std::size_t n);

}  // namespace qvs::bktest

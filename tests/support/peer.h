#pragma once
// What the test masters share: a temporary installation root, the real
// agent started at the other end of a socketpair and spoken to packet by
// packet, our own bytewise checksums, and file helpers.  Everything here is
// written from the protocol's layout, independently of the agent's code.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvs::testpeer {

using bytes = std::vector<std::uint8_t>;
using props = std::vector<std::pair<std::string, std::string>>;

struct packet {
  int code = 0;
  int param = 0;
  bytes body;
  // The argument strings of an argument-vector body (the trailing empty
  // ones dropped).
  std::vector<std::string> args() const;
};

// A temporary installation root: kdq/auth.cfg allowing every caller,
// qvs/qvs.prf with the given preferences, and the log directories.  Kept
// after the test when QVSTEST_KEEP is set, for a look at the agent's log.
class install_root {
 public:
  explicit install_root(const std::map<std::string, std::string>& prefs = {});
  ~install_root();
  install_root(const install_root&) = delete;
  install_root& operator=(const install_root&) = delete;
  const std::string& path() const { return path_; }
  std::string appdir() const { return path_ + "/qvs"; }
  void write_file(const std::string& rel, const std::string& text) const;

 private:
  std::string path_;
};

// The agent (QVS_BIN_DIR/qvs) at the other end of a socketpair.
class agent_peer {
 public:
  agent_peer() = default;
  ~agent_peer();
  agent_peer(const agent_peer&) = delete;
  agent_peer& operator=(const agent_peer&) = delete;

  // Starts the agent with `root` and reads its announcement.  `env` adds
  // variables to the agent's environment.
  bool start(const install_root& root,
             const std::map<std::string, std::string>& env = {});
  // Sends NR_CLOSE and waits for the agent; its exit status, or -1.
  int finish();

  bool send_packet(int code, int param, const bytes& body);
  // An argument vector (ended by ten empty strings).
  bool send_args(int code, int param, const std::vector<std::string>& args);
  // One element in one NR_OK packet, end pair last.
  bool send_elem(const props& p);
  // NR_EXECUTE with the service name, then the request element.
  bool request(const std::string& service, const props& p);
  // Reads one packet (keep-alives skipped).  False at the end of the
  // connection or after a long silence.
  bool read(packet& p);

  pid_t pid() const { return pid_; }

 private:
  bool write_all(const void* p, std::size_t n);
  bool read_all(void* p, std::size_t n);
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Our own checksums, one byte at a time: 0 Fletcher, 1 CRC, 2 byte sum.
struct cksum {
  explicit cksum(int type) : type(type) {}
  void add(const std::uint8_t* p, std::size_t n);
  std::string text() const;  // as n_cksum carries it
  int type;
  std::uint32_t s1 = 0, s2 = 0, crc = 0xFFFFFFFFu;
  std::uint16_t sum = 0;
};
std::string cksum_text(int type, const std::uint8_t* p, std::size_t n);

// File helpers.
bytes read_file(const std::string& path);
void write_bytes(const std::string& path, const bytes& b);
bytes random_bytes(std::size_t n, unsigned seed);
// Text that compresses: words in an order that does not repeat soon.
bytes text_bytes(std::size_t n);
// A new directory /tmp/qvstest-TAG-XXXXXX.
std::string make_tmpdir(const char* tag);
void remove_tree(const std::string& path);

}  // namespace qvs::testpeer

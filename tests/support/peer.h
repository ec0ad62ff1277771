#pragma once
// What the test masters share: a temporary installation root, the real
// agent or daemon started as a child and spoken to packet by packet, our own
// bytewise checksums, and file helpers.  Everything here is written from the
// protocol's layout, independently of the agent's code.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvs::testpeer {

using bytes = std::vector<std::uint8_t>;
using props = std::vector<std::pair<std::string, std::string>>;

// One packet as it travelled.
struct packet {
  int code = -1;  // -1: nothing read, the connection ended
  int param = 0;
  int pktnum = 0;
  bytes body;
  // The argument strings of an argument-vector body (the trailing empty
  // ones dropped).
  std::vector<std::string> args() const;
};

// The wire forms, packed here from the protocol's layout.
// 8 header bytes, most significant byte first.
std::string header(int code, int param, int len, int pktnum = 0);
// An argument vector packet: each argument and a zero, then 10 zeros; no
// argument gives a header-only packet.
std::string argpacket(int code, int param,
                      const std::vector<std::string>& args);
// The agent's version announcement with character set `cs`.
std::string announcement(const std::string& cs = "iso");

// Blocking reads and writes of exactly what is asked.  A read waits at most
// two minutes for each piece: a silent peer is a hung test, not a slow one.
bool read_all(int fd, void* buf, std::size_t n);
bool write_all(int fd, const void* buf, std::size_t n);
inline bool write_all(int fd, const std::string& s) {
  return write_all(fd, s.data(), s.size());
}
// The next packet on fd, keep-alives included; code -1 when the connection
// ended or went silent.
packet read_packet(int fd);

// A temporary installation root, kept after the test when QVSTEST_KEEP is
// set, for a look at the agent's log.
class install_root {
 public:
  // What the agent needs: kdq/auth.cfg allowing every caller, an empty
  // kdq/kdq.cfg, qvs/qvs.prf with the given preferences, and the log
  // directories.
  explicit install_root(const std::map<std::string, std::string>& prefs = {});
  // Only the kdq/ directory: the test writes the configuration it needs.
  struct bare_t {};
  static constexpr bare_t bare{};
  explicit install_root(bare_t);

  const std::string& path() const { return dir_.path(); }
  std::string appdir() const { return path() + "/qvs"; }
  std::string kdqdir() const { return path() + "/kdq"; }
  std::string sub(const std::string& rel) const { return dir_.sub(rel); }
  void write_file(const std::string& rel, const std::string& text) const;
  void kdq_file(const std::string& name, const std::string& text) const {
    write_file("kdq/" + name, text);
  }
  // The environment of a child: the current one without the agent's own
  // variables, then ORVA and KDQDIR naming this root (unless `extra` gives
  // them), HOME the root, and `extra`.
  std::vector<std::string> env(
      const std::vector<std::string>& extra = {}) const;

 private:
  temp_dir dir_{"root"};
};

// Starts `prog` with `args` and `env`; `keep_fd` (if >= 0) stays open in the
// child under the same number, `stdin_fd` (if >= 0) becomes its standard
// input, and standard output goes to `out_path` when given.
pid_t spawn(const std::string& prog, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int keep_fd = -1,
            int stdin_fd = -1, const std::string& out_path = {});

// The exit status of a child, or 1000 + signal when a signal ended it.  A
// child still running after two minutes is hung: it is killed (1009), so
// that a fault fails the test instead of stopping the run.
int wait_status(pid_t pid);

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

}  // namespace qvs::testpeer

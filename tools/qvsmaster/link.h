#pragma once
// The master's conversation with one agent, over the project's own
// communication layer: either an agent started here on one end of a
// socketpair, with an installation root prepared for the caller, or an
// agent reached through the resident daemon of a host.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvs {
struct pconn;
}

namespace qvs::master {

struct link_options {
  std::string host;       // "HOST[:PORT]" through kdqd; empty: local agent
  std::string root;       // installation root of the local agent
  std::string agent_bin;  // the local agent program
  // Move the conversation onto shared memory (RSSHM) once the agent has
  // announced itself; an agent that refuses keeps the socket.
  bool shm = false;
  int shm_size = 0;  // SHARE_MEM_SIZE; 0: the default
};

// One packet as received.
struct packet {
  int code = 0;
  int param = 0;
  std::vector<std::uint8_t> body;
  // The strings of an argument-vector body (the trailing empty ones
  // dropped).
  std::vector<std::string> args() const;
};

// What a packet that is not the expected answer says: its message, or the
// text of its code, with the packet code and parameter.
std::string answer_text(const packet& p);

using prop_list = std::vector<std::pair<std::string, std::string>>;

// The default installation root of the local agent: $HOME/.qvsmaster.
std::string default_root();

// Creates the installation root of a local agent: kdq/ with an auth file
// that allows exactly `host` and `user` for the service "qvs", qvs/ with an
// empty preference file unless one is there, log/.  False with *err.
bool prepare_root(const std::string& root, const std::string& host,
                  const std::string& user, std::string* err);

class agent_link {
 public:
  agent_link() = default;
  ~agent_link();
  agent_link(const agent_link&) = delete;
  agent_link& operator=(const agent_link&) = delete;

  // Starts or reaches the agent and reads its announcement.  False with
  // *err.
  bool open(const link_options& o, std::string* err);

  // NR_EXECUTE with the service name and `args`, then the element `props`
  // unless `with_elem` is false.
  bool request(const char* service, const prop_list& props, std::string* err,
               bool with_elem = true,
               const std::vector<std::string>& args = {});
  // Sends a property list of elements (SETTRCOD rules).
  bool send_list(const std::vector<prop_list>& elems, std::string* err);
  // Sends a packet with a body (or none for a null `p`).
  bool send(int code, int param, const std::uint8_t* p, std::size_t n,
            std::string* err);
  // Sends a packet whose body is the `n` bytes at `p`, which need to stay
  // valid only during the call: they leave before it returns unless the
  // connection queues its writes, in which case they are copied first.
  bool send_view(int code, int param, const std::uint8_t* p, std::size_t n,
                 std::string* err);
  // Sends a packet whose body is the `n` bytes at buf + 8 (the first 8 bytes
  // take the header, so that header and body leave in one write).  `buf`
  // comes from xmalloc and belongs to the link from now on, also on failure.
  bool send_owned(int code, int param, std::uint8_t* buf, std::size_t n,
                  std::string* err);
  // Reads the next packet with its body.  False with *err when the
  // connection broke.
  bool read(packet& p, std::string* err);
  // The same in two steps, for a caller that puts the body in place: the
  // header (p.body stays as it is; the body's length in *len), then the
  // body into `dst`, *len bytes.
  bool read_head(packet& p, std::size_t* len, std::string* err);
  bool read_body(std::uint8_t* dst, std::size_t len, std::string* err);

  // Ends the conversation (NR_CLOSE) and, for a local agent, waits for it.
  // The agent's exit status, or -1 (ended() then says how it ended).
  int close();
  // How the local agent ended ("the agent exited with status N", "the agent
  // crashed (SIGSEGV, ...)"), once known; "" before.
  const std::string& ended() const { return ended_; }
  // Ends at once: closes the socket and kills a local agent.
  void abort();

  // Bytes sent on the connection that the peer has not taken yet
  // (SIOCOUTQ: for the local agent what it has not read, over TCP what its
  // host has not acknowledged); -1 when unknown or the connection is down.
  long long unread() const;

  // How many times a broken connection was taken up again.
  int recoveries() const;
  // True once the conversation runs on shared memory.
  bool on_shm() const;

  const std::string& version() const { return version_; }
  const std::string& peer() const { return peer_; }
  bool local() const { return pid_ > 0; }

 private:
  std::string lost(const std::string& what);
  void use_shm(int size);
  pconn* c_ = nullptr;
  pid_t pid_ = -1;
  std::string version_;
  std::string peer_;
  std::string ended_;
};

// The text of a wait status of the agent: "the agent exited with status N",
// "the agent crashed (SIGSEGV, Segmentation fault)" for a fault, "the agent
// was killed (SIGKILL, Killed)" for another signal.
std::string describe_status(int status);

}  // namespace qvs::master

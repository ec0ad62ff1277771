/*
 * Speaks the agent's packet protocol from the test side and prepares what the agent runs in. The
 * encoders build 8-byte headers and zero-separated argument bodies, and read_all with read_packet
 * collect whole packets with a poll timeout. install_root builds the directory tree and the child
 * environment, spawn and agent_peer fork children, and wait_status reaps them under a kill
 * deadline. agent_peer::start must succeed before the sends and reads, which use its socket;
 * finish closes that socket and reaps the agent, and the destructor kills an agent that is still
 * there.
 */
#include "tests/support/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>

namespace qvs::testpeer {

namespace {

constexpr int kNR_CLOSE = 5;
constexpr int kNR_KEEPALIVE = 63;
constexpr int kNR_EXECUTE = 64;
constexpr int kNR_OK = 67;
// read_packet takes the length field only for codes from here up, so NR_CLOSE and NR_KEEPALIVE are
// read as bare headers.
constexpr int kFirstBodyCode = 64;  // codes from here carry a body
// The largest value the 16-bit length field can hold.
constexpr std::size_t kMaxBody = 65535;
// A silent agent for this long is a hung test, not a slow one.
constexpr int kPollMs = 120000;

// Most significant byte first, only the low 16 bits kept: 300 gives the bytes 1 and 44.
void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
unsigned get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// The CRC's table, from its polynomial.
const std::uint32_t* crc_table() {
  // Built once, on the first call, for a CRC that shifts out the top bit: each index is placed in
  // the high byte and reduced over eight steps.
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (unsigned i = 0; i < 256; ++i) {
      std::uint32_t c = static_cast<std::uint32_t>(i) << 24;
      for (int k = 0; k < 8; ++k)
        c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      t[i] = c;
    }
    return t;
  }();
  return table.data();
}

}  // namespace

// Splits the body at zero bytes; a last piece with no zero after it is ignored. A body of "a\0b\0"
// followed by ten zeros gives a, b and ten empty strings, and the loop below strips those to {a,
// b}, so a last argument that is really empty is dropped too.
std::vector<std::string> packet::args() const {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t j = i;
    while (j < body.size() && body[j] != 0) ++j;
    if (j == body.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(body.data()) + i, j - i);
    i = j + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The arguments come in a different order from the wire: the bytes hold code, param, pktnum and
// len at offsets 0, 2, 4 and 6.
std::string header(int code, int param, int len, int pktnum) {
  std::uint8_t h[8];
  put16(h, static_cast<unsigned>(code));
  put16(h + 2, static_cast<unsigned>(param));
  put16(h + 4, static_cast<unsigned>(pktnum));
  put16(h + 6, static_cast<unsigned>(len));
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::string argpacket(int code, int param,
                      const std::vector<std::string>& args) {
  // No arguments means length 0 and no padding at all.
  if (args.empty()) return header(code, param, 0);
  std::string body;
  for (const auto& a : args) {
    body += a;
    body += '\0';
  }
  // {"ls"} gives "ls\0" plus ten zeros, 13 bytes, announced as length 13.
  body.append(10, '\0');
  return header(code, param, static_cast<int>(body.size())) + body;
}

std::string announcement(const std::string& cs) {
  return argpacket(kNR_OK, 0, {"4.2.9-1", cs});
}

// Polls before every read, so a peer that stops sending ends the call after kPollMs instead of
// blocking it forever. EINTR is retried, while a timeout, an error or end of file (a read of 0)
// returns false; bytes already read stay in buf.
bool read_all(int fd, void* buf, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    const int ready = ::poll(&pf, 1, kPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// No poll here: a peer that stops reading blocks the call. A write of 0 counts as a failure, so
// the loop cannot spin.
bool write_all(int fd, const void* buf, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A failed header read leaves code at -1. A failed body read sets code to -1 but keeps param and
// pktnum from the header.
packet read_packet(int fd) {
  packet p;
  std::uint8_t h[8];
  if (!read_all(fd, h, sizeof h)) return p;
  p.code = static_cast<int>(get16(h));
  p.param = static_cast<int>(get16(h + 2));
  p.pktnum = static_cast<int>(get16(h + 4));
  const std::size_t len = p.code >= kFirstBodyCode ? get16(h + 6) : 0;
  p.body.assign(len, 0);
  if (len > 0 && !read_all(fd, p.body.data(), len)) p.code = -1;
  return p;
}

// mkdir results are ignored, so existing directories do no harm. The parents are listed before
// kdq/log and qvs/log so those can be made.
install_root::install_root(const std::map<std::string, std::string>& prefs) {
  for (const char* d : {"/kdq", "/qvs", "/log", "/bin", "/kdq/log", "/qvs/log"})
    ::mkdir((path() + d).c_str(), 0755);
  write_file("kdq/auth.cfg", "*.* ALLOW * *\n");
  write_file("kdq/kdq.cfg", "");
  std::string prf;
  // Each preference becomes one line, key "value", in the map's sorted key order: {a: 1} gives a
  // "1".
  for (const auto& [k, v] : prefs) prf += k + " \"" + v + "\"\n";
  write_file("qvs/qvs.prf", prf);
}

install_root::install_root(bare_t) { ::mkdir(kdqdir().c_str(), 0755); }

void install_root::write_file(const std::string& rel,
                              const std::string& text) const {
  (void)dir_.write(rel, text);
}

// Drops ORVA and KDQDIR and every variable whose name starts with QVS or KDQ. ORVA and KDQDIR are
// then added for this root unless extra supplies them, HOME is always set to the root, and extra
// comes last.
std::vector<std::string> install_root::env(
    const std::vector<std::string>& extra) const {
  std::vector<std::string> e;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string v(*p);
    if (v.rfind("ORVA=", 0) == 0 || v.rfind("KDQDIR=", 0) == 0 ||
        v.rfind("QVS", 0) == 0 || v.rfind("KDQ", 0) == 0)
      continue;
    e.push_back(v);
  }
  // The key must be followed by '=', so ORVAX=... in extra does not count as ORVA.
  auto given = [&extra](const std::string& key) {
    for (const auto& x : extra)
      if (x.rfind(key + "=", 0) == 0) return true;
    return false;
  };
  if (!given("ORVA")) e.push_back("ORVA=" + path());
  if (!given("KDQDIR")) e.push_back("KDQDIR=" + kdqdir());
  e.push_back("HOME=" + path());
  for (const auto& x : extra) e.push_back(x);
  return e;
}

pid_t spawn(const std::string& prog, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int keep_fd, int stdin_fd,
            const std::string& out_path) {
  // argv and envp are built before fork, so between fork and execve the child only calls dup2,
  // open, fcntl and execve.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    if (!out_path.empty()) {
      const int o =
          ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
    }
    // Clearing FD_CLOEXEC lets keep_fd survive execve under the same number.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  // Checks every 10 ms. At tick 12000, about two minutes, the child gets SIGKILL and the loop
  // keeps waiting, so a hung child is reported as 1000 + 9 = 1009.
  for (int tick = 0;; ++tick) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (tick == 12000) ::kill(pid, SIGKILL);
    ::usleep(10000);
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Adding 1000 keeps death by signal apart from exit statuses 0 to 255.
  return 1000 + WTERMSIG(st);
}

// Covers a start whose announcement check failed and a finish that never ran.
agent_peer::~agent_peer() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool agent_peer::start(const install_root& root,
                       const std::map<std::string, std::string>& env) {
  int sv[2];
  // Close-on-exec keeps both ends out of any other program the test starts.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // dup clears close-on-exec on the copy, and its number goes to the agent after -S.
    const int child = ::dup(sv[1]);  // without close-on-exec
    ::setenv("ORVA", root.path().c_str(), 1);
    ::setenv("KDQDIR", root.kdqdir().c_str(), 1);
    ::setenv("QVSDIR", root.appdir().c_str(), 1);
    ::setenv("KDQ_NODAEMON", "1", 1);
    // Applied after the fixed variables, so the caller's env can override them.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string bin = std::string(QVS_BIN_DIR) + "/qvs";
    const std::string fdtext = std::to_string(child);
    ::execl(bin.c_str(), "qvs", "-S", fdtext.c_str(), "-h", "localhost", "-s",
            "qvs", "-u", "root", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sv[1]);
  fd_ = sv[0];
  pid_ = pid;
  packet ann;
  // start fails unless the first packet that is not a keep-alive is NR_OK. The child is left
  // running in that case, for the destructor to kill.
  return read(ann) && ann.code == kNR_OK;
}

// Needs a successful start. The wait has no deadline, and -1 comes back when the agent was ended
// by a signal or waitpid failed.
int agent_peer::finish() {
  (void)write_all(fd_, header(kNR_CLOSE, 0, 0));
  ::close(fd_);
  fd_ = -1;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool agent_peer::send_packet(int code, int param, const bytes& body) {
  // The length field holds 16 bits: a test that sends more is wrong.
  if (body.size() > kMaxBody) return false;
  // An empty body costs no second write.
  return write_all(fd_, header(code, param, static_cast<int>(body.size()))) &&
         (body.empty() || write_all(fd_, body.data(), body.size()));
}

bool agent_peer::send_args(int code, int param,
                           const std::vector<std::string>& args) {
  bytes body;
  for (const std::string& a : args) {
    body.insert(body.end(), a.begin(), a.end());
    body.push_back(0);
  }
  // The same layout as argpacket, except that an empty list also sends an empty body with no
  // padding.
  if (!args.empty()) body.resize(body.size() + 10, 0);
  return send_packet(code, param, body);
}

// Each pair is its name and a zero, then its value and a zero, and two zeros end the element: {a:
// b} gives "a\0b\0\0\0", 6 bytes.
bool agent_peer::send_elem(const props& p) {
  bytes body;
  for (const auto& [n, v] : p) {
    body.insert(body.end(), n.begin(), n.end());
    body.push_back(0);
    body.insert(body.end(), v.begin(), v.end());
    body.push_back(0);
  }
  body.push_back(0);
  body.push_back(0);
  return send_packet(kNR_OK, 0, body);
}

bool agent_peer::request(const std::string& service, const props& p) {
  // The element is sent only when the NR_EXECUTE packet was written.
  return send_args(kNR_EXECUTE, 0, {service}) && send_elem(p);
}

bool agent_peer::read(packet& p) {
  for (;;) {
    p = read_packet(fd_);
    // Each read_packet inside this loop may wait up to kPollMs for every piece it reads.
    if (p.code < 0) return false;
    if (p.code != kNR_KEEPALIVE) return true;
  }
}

// All three sums are kept up together and text() picks one. The state carries over between calls,
// so adding a buffer in chunks gives the same result as adding it in one call.
void cksum::add(const std::uint8_t* p, std::size_t n) {
  const std::uint32_t* t = crc_table();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    s1 += b;
    // Keeps s1 below 255 by one subtraction, since s1 was at most 254 before the byte was added.
    if (s1 > 254) s1 -= 255;
    s2 = (s2 + s1) % 255;
    crc = (crc << 8) ^ t[((crc >> 24) ^ b) & 0xFF];
    sum = static_cast<std::uint16_t>(sum + b);
  }
}

std::string cksum::text() const {
  if (type == 1) return std::to_string(static_cast<std::uint32_t>(~crc));
  if (type == 2) return std::to_string(sum);
  // Any type other than 1 or 2 gives Fletcher: the bytes 1 and 2 leave s1 = 3 and s2 = 4, which is
  // 3*256 + 4 = 772.
  return std::to_string(static_cast<std::uint16_t>(s1 * 256 + s2));
}

std::string cksum_text(int type, const std::uint8_t* p, std::size_t n) {
  cksum c(type);
  c.add(p, n);
  return c.text();
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector.
  return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const bytes& b) {
  // A temporary stream; write errors are not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  bytes out(n);
  // The same seed always gives the same bytes, the low 8 bits of each generator output.
  for (auto& c : out) c = static_cast<std::uint8_t>(g());
  return out;
}

bytes text_bytes(std::size_t n) {
  static const char words[] =
      "the quick brown fox jumps over the lazy dog while a backup agent "
      "lists its files and sends their blocks to the master\n";
  bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] =
        static_cast<std::uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
  return out;
}

}  // namespace qvs::testpeer

#include "tests/support/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace qvs::testpeer {

namespace {

constexpr int kNR_CLOSE = 5;
constexpr int kNR_KEEPALIVE = 63;
constexpr int kNR_EXECUTE = 64;
constexpr int kNR_OK = 67;
constexpr int kFirstBodyCode = 64;  // codes from here carry a body
constexpr std::size_t kMaxBody = 65535;
// A silent agent for this long is a hung test, not a slow one.
constexpr int kPollMs = 120000;

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
unsigned get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

// The CRC's table, from its polynomial.
const std::uint32_t* crc_table() {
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

install_root::install_root(const std::map<std::string, std::string>& prefs) {
  path_ = make_tmpdir("root");
  for (const char* d : {"/kdq", "/qvs", "/log", "/bin", "/kdq/log", "/qvs/log"})
    ::mkdir((path_ + d).c_str(), 0755);
  write_file("kdq/auth.cfg", "*.* ALLOW * *\n");
  write_file("kdq/kdq.cfg", "");
  std::string prf;
  for (const auto& [k, v] : prefs) prf += k + " \"" + v + "\"\n";
  write_file("qvs/qvs.prf", prf);
}

install_root::~install_root() {
  if (std::getenv("QVSTEST_KEEP") == nullptr) remove_tree(path_);
}

void install_root::write_file(const std::string& rel,
                              const std::string& text) const {
  std::ofstream(path_ + "/" + rel, std::ios::binary | std::ios::trunc) << text;
}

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
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (pid == 0) {
    const int child = ::dup(sv[1]);  // without close-on-exec
    ::setenv("ORVA", root.path().c_str(), 1);
    ::setenv("KDQDIR", (root.path() + "/kdq").c_str(), 1);
    ::setenv("QVSDIR", root.appdir().c_str(), 1);
    ::setenv("KDQ_NODAEMON", "1", 1);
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
  return read(ann) && ann.code == kNR_OK;
}

int agent_peer::finish() {
  std::uint8_t h[8] = {};
  put16(h, kNR_CLOSE);
  (void)write_all(h, sizeof h);
  ::close(fd_);
  fd_ = -1;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool agent_peer::write_all(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd_, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool agent_peer::read_all(void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, kPollMs) <= 0) return false;
    const ssize_t r = ::read(fd_, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool agent_peer::send_packet(int code, int param, const bytes& body) {
  // The length field holds 16 bits: a test that sends more is wrong.
  if (body.size() > kMaxBody) return false;
  std::uint8_t h[8] = {};
  put16(h, static_cast<unsigned>(code));
  put16(h + 2, static_cast<unsigned>(param));
  put16(h + 6, static_cast<unsigned>(body.size()));
  return write_all(h, 8) &&
         (body.empty() || write_all(body.data(), body.size()));
}

bool agent_peer::send_args(int code, int param,
                           const std::vector<std::string>& args) {
  bytes body;
  for (const std::string& a : args) {
    body.insert(body.end(), a.begin(), a.end());
    body.push_back(0);
  }
  if (!args.empty()) body.resize(body.size() + 10, 0);
  return send_packet(code, param, body);
}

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
  return send_args(kNR_EXECUTE, 0, {service}) && send_elem(p);
}

bool agent_peer::read(packet& p) {
  for (;;) {
    std::uint8_t h[8];
    if (!read_all(h, 8)) return false;
    p.code = static_cast<int>(get16(h));
    p.param = static_cast<int>(get16(h + 2));
    const std::size_t len = p.code >= kFirstBodyCode ? get16(h + 6) : 0;
    p.body.assign(len, 0);
    if (len > 0 && !read_all(p.body.data(), len)) return false;
    if (p.code != kNR_KEEPALIVE) return true;
  }
}

void cksum::add(const std::uint8_t* p, std::size_t n) {
  const std::uint32_t* t = crc_table();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    s1 += b;
    if (s1 > 254) s1 -= 255;
    s2 = (s2 + s1) % 255;
    crc = (crc << 8) ^ t[((crc >> 24) ^ b) & 0xFF];
    sum = static_cast<std::uint16_t>(sum + b);
  }
}

std::string cksum::text() const {
  if (type == 1) return std::to_string(static_cast<std::uint32_t>(~crc));
  if (type == 2) return std::to_string(sum);
  return std::to_string(static_cast<std::uint16_t>(s1 * 256 + s2));
}

std::string cksum_text(int type, const std::uint8_t* p, std::size_t n) {
  cksum c(type);
  c.add(p, n);
  return c.text();
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  bytes out(n);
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

std::string make_tmpdir(const char* tag) {
  std::string t = std::string("/tmp/qvstest-") + tag + "-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) return {};
  return t;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace qvs::testpeer

#include "tests/restore/rsttest.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace qvs::rsttest {

namespace {

constexpr int kNR_CLOSE = 5;
constexpr int kNR_KEEPALIVE = 63;
constexpr int kNR_EXECUTE = 64;
constexpr int kNR_OK = 67;
constexpr int kNR_EOFWR = 73;
constexpr int kNR_FILERR = 75;
constexpr int kNR_EOFERRS = 76;
constexpr int kPollMs = 120000;

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
unsigned get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

std::vector<std::string> args_of(const bytes& body) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t j = i;
    while (j < body.size() && body[j] != 0) ++j;
    if (j == body.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(body.data()) + i, j - i);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string cksum_text(int type, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = 0, s2 = 0, crc = 0xFFFFFFFFu;
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    s1 += b;
    if (s1 > 254) s1 -= 255;
    s2 = (s2 + s1) % 255;
    std::uint32_t c = static_cast<std::uint32_t>((crc >> 24) ^ b) << 24;
    for (int k = 0; k < 8; ++k)
      c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    crc = (crc << 8) ^ c;
    sum = static_cast<std::uint16_t>(sum + b);
  }
  if (type == 1) return std::to_string(~crc);
  if (type == 0) return std::to_string(s1 * 256 + s2);
  return std::to_string(sum);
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
  if (std::getenv("QVSRST_KEEP") == nullptr) remove_tree(path_);
}

void install_root::write_file(const std::string& rel,
                              const std::string& text) const {
  std::ofstream(path_ + "/" + rel, std::ios::binary | std::ios::trunc) << text;
}

std::string record::get(const std::string& name) const {
  for (const item& i : items)
    if (i.name == name) return i.value;
  return "";
}
bool record::has(const std::string& name) const {
  for (const item& i : items)
    if (i.name == name) return true;
  return false;
}

bool split_records(const bytes& s, std::vector<record>& out) {
  std::size_t i = 0;
  auto text = [&](std::string& t) {
    std::size_t j = i;
    while (j < s.size() && s[j] != 0) ++j;
    if (j == s.size()) return false;
    t.assign(reinterpret_cast<const char*>(s.data()) + i, j - i);
    i = j + 1;
    return true;
  };
  while (i < s.size()) {
    if (s[i] == 0) {
      ++i;
      continue;
    }
    item it;
    if (!text(it.name)) return false;
    if (it.name == "s_abxvz_ftype") out.emplace_back();
    if (out.empty()) return false;
    if (it.name.rfind("u_", 0) == 0) {
      if (it.name == "u_bdata") {
        for (;;) {
          if (i >= s.size()) return false;
          const unsigned c = s[i++];
          if (i + c > s.size()) return false;
          it.raw.insert(it.raw.end(), s.begin() + i, s.begin() + i + c);
          i += c;
          if (c < 255) break;
        }
      }
    } else {
      if (!text(it.value)) return false;
      if (it.name.rfind("b_", 0) == 0) {
        const std::size_t n = std::strtoul(it.value.c_str(), nullptr, 10);
        if (i + n > s.size()) return false;
        it.raw.assign(s.begin() + i, s.begin() + i + n);
        i += n;
      }
    }
    out.back().items.push_back(std::move(it));
  }
  return true;
}

agent::~agent() {
  if (fd_ >= 0) ::close(fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool agent::start(const install_root& root,
                  const std::map<std::string, std::string>& env) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int child = ::dup(sv[1]);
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

int agent::finish() {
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

bool agent::write_all(const void* p, std::size_t n) {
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

bool agent::read_all(void* p, std::size_t n) {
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

bool agent::send_packet(int code, int param, const bytes& body) {
  std::uint8_t h[8] = {};
  put16(h, code);
  put16(h + 2, param);
  put16(h + 6, static_cast<unsigned>(body.size()));
  return write_all(h, 8) &&
         (body.empty() || write_all(body.data(), body.size()));
}

bool agent::send_args(int code, int param,
                      const std::vector<std::string>& args) {
  bytes body;
  for (const std::string& a : args) {
    body.insert(body.end(), a.begin(), a.end());
    body.push_back(0);
  }
  if (!args.empty()) body.resize(body.size() + 10, 0);
  return send_packet(code, param, body);
}

bool agent::send_elem(const props& p) {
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

bool agent::request(const std::string& service, const props& p) {
  return send_args(kNR_EXECUTE, 0, {service}) && send_elem(p);
}

bool agent::read(packet& p) {
  for (;;) {
    std::uint8_t h[8];
    if (!read_all(h, 8)) return false;
    p.code = static_cast<int>(get16(h));
    p.param = static_cast<int>(get16(h + 2));
    const unsigned len = p.code >= 64 ? get16(h + 6) : 0;
    p.body.assign(len, 0);
    if (len > 0 && !read_all(p.body.data(), len)) return false;
    if (p.code != kNR_KEEPALIVE) return true;
  }
}

bool agent::list(const std::string& service, const props& req, bytes& stream) {
  if (!request(service, req)) return false;
  for (;;) {
    packet p;
    if (!read(p)) return false;
    if (p.code != kNR_OK && p.code != kNR_EOFWR) {
      const auto a = args_of(p.body);
      std::fprintf(stderr, "%s answered code %d param %d: %s\n",
                   service.c_str(), p.code, p.param,
                   a.empty() ? "" : a[0].c_str());
      return false;
    }
    stream.insert(stream.end(), p.body.begin(), p.body.end());
    if (p.code == kNR_EOFWR) return true;
  }
}

bool agent::backup_tree(const std::string& dir, const props& extra,
                        bytes& stream) {
  const std::size_t slash = dir.rfind('/');
  props req = {{"s_locat", dir.substr(0, slash == 0 ? 1 : slash)},
               {"s_cmpnt", dir.substr(slash + 1)},
               {"n_det", "3"}};
  req.insert(req.end(), extra.begin(), extra.end());
  if (!list("FILEINFO", req, stream)) return false;
  std::vector<std::string> todo = {dir};
  while (!todo.empty()) {
    const std::string d = todo.back();
    todo.pop_back();
    props lreq = {{"s_flloc", d}, {"n_det", "3"}};
    lreq.insert(lreq.end(), extra.begin(), extra.end());
    bytes part;
    if (!list("LISTDIR", lreq, part)) return false;
    std::vector<record> recs;
    if (!split_records(part, recs)) {
      std::fprintf(stderr, "LISTDIR of %s: stream not understood\n", d.c_str());
      return false;
    }
    for (const record& r : recs)
      if (r.get("s_abxvz_ftype") == "S_IFDIR")
        todo.push_back(d + "/" + r.get("s_cmpnt"));
    stream.insert(stream.end(), part.begin(), part.end());
  }
  return true;
}

bool agent::setredirect(
    const std::vector<std::pair<std::string, std::string>>& rules) {
  if (!send_args(kNR_EXECUTE, 0, {"SETTRCOD"})) return false;
  packet ack;
  if (!read(ack) || ack.code != kNR_OK) return false;
  bytes body;
  auto add = [&](const std::string& s) {
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  };
  for (const auto& [src, dst] : rules) {
    add("u_nwelm");
    add("s_trcsrc");
    add(src);
    add("s_trcdest");
    add(dst);
  }
  body.push_back(0);
  return send_packet(kNR_OK, 0, body);
}

bool agent::restore(const props& crits, const bytes& stream, std::size_t cut,
                    int end) {
  if (!request("RESTORE", crits)) return false;
  std::size_t i = 0;
  while (i < stream.size()) {
    const std::size_t n = std::min(cut, stream.size() - i);
    if (!send_packet(kNR_OK, 0,
                     bytes(stream.begin() + i, stream.begin() + i + n)))
      return false;
    i += n;
  }
  if (end != 0) return send_args(end, 0, {"master gives up"});
  return send_packet(kNR_EOFWR, 0, {});
}

bool agent::restore_packets(const props& crits,
                            const std::vector<bytes>& packets, int end,
                            std::size_t newcrits_at, const props& crits2) {
  if (!request("RESTORE", crits)) return false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!crits2.empty() && i == newcrits_at &&
        !(send_packet(11, 0, {}) && send_elem(crits2)))
      return false;
    if (!send_packet(kNR_OK, 0, packets[i])) return false;
  }
  // Codes below 64 carry no body: the parameter names the error.
  if (end != 0 && end < 64) return send_packet(end, 16, {});
  if (end != 0) return send_args(end, 0, {"master gives up"});
  return send_packet(kNR_EOFWR, 0, {});
}

bool agent::report(std::vector<report_entry>& out) {
  if (!send_args(kNR_EXECUTE, 0, {"REPORT"})) return false;
  for (;;) {
    packet p;
    if (!read(p)) return false;
    if (p.code == kNR_EOFERRS) return true;
    if (p.code != kNR_FILERR) return false;
    const auto a = args_of(p.body);
    out.push_back(
        {p.param, a.size() > 0 ? a[0] : "", a.size() > 1 ? a[1] : ""});
  }
}

void stream_builder::put(const std::string& s) {
  data_.insert(data_.end(), s.begin(), s.end());
  data_.push_back(0);
}

stream_builder& stream_builder::begin(const std::string& type) {
  start_ = data_.size();
  put("s_abxvz_ftype");
  put(type);
  return *this;
}
stream_builder& stream_builder::prop(const std::string& n,
                                     const std::string& v) {
  put(n);
  put(v);
  return *this;
}
stream_builder& stream_builder::flag(const std::string& n) {
  put(n);
  return *this;
}
stream_builder& stream_builder::binary(const std::string& n, const bytes& r) {
  put(n);
  put(std::to_string(r.size()));
  return raw(r);
}
stream_builder& stream_builder::block(int code, std::size_t truesize,
                                      const bytes& payload) {
  char name[8], count[16], ts[8];
  std::snprintf(name, sizeof name, "b_%02x", code);
  std::snprintf(count, sizeof count, "%05zu", payload.size() + 5);
  std::snprintf(ts, sizeof ts, "%05zu", truesize);
  put(name);
  put(count);
  data_.insert(data_.end(), ts, ts + 5);
  return raw(payload);
}
stream_builder& stream_builder::raw(const bytes& b) {
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}
stream_builder& stream_builder::end(bool wrong) {
  std::string t =
      cksum_text(cktype_, data_.data() + start_, data_.size() - start_);
  if (wrong) t = std::to_string(std::stoul(t) ^ 1);
  put("n_cksum");
  put(t);
  return *this;
}

bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)),
               std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

bytes text_bytes(std::size_t n) {
  static const char words[] =
      "the agent restores what it backed up, byte for byte and attribute "
      "for attribute; ";
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = words[i % (sizeof words - 1)];
  return b;
}

std::string make_tmpdir(const char* tag) {
  std::string t = std::string("/tmp/qvsrst-") + tag + "-XXXXXX";
  return ::mkdtemp(t.data());
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace qvs::rsttest

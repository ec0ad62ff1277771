#include "tests/backup/testmaster.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "codec/cipher.h"
#include "codec/lz.h"

namespace qvs::bktest {

namespace {

constexpr int kNR_CLOSE = 5;
constexpr int kNR_KEEPALIVE = 63;
constexpr int kNR_EXECUTE = 64;
constexpr int kNR_OK = 67;
constexpr int kFirstBodyCode = 64;
// A silent agent for this long is a hung test, not a slow one.
constexpr int kPollMs = 120000;

void put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
unsigned get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

std::uint32_t crc_table_entry(unsigned i) {
  std::uint32_t c = static_cast<std::uint32_t>(i) << 24;
  for (int k = 0; k < 8; ++k)
    c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
  return c;
}

const std::uint32_t* crc_table() {
  static std::uint32_t t[256];
  static bool built = false;
  if (!built) {
    for (unsigned i = 0; i < 256; ++i) t[i] = crc_table_entry(i);
    built = true;
  }
  return t;
}

bool is_block_name(const std::string& n) {
  return n.size() == 4 && n[0] == 'b' && n[1] == '_' &&
         std::isxdigit(static_cast<unsigned char>(n[2])) &&
         std::isxdigit(static_cast<unsigned char>(n[3])) &&
         !std::isupper(static_cast<unsigned char>(n[2])) &&
         !std::isupper(static_cast<unsigned char>(n[3]));
}

bool all_digits(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return n > 0;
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
  // The vector ends in ten empty strings.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

install_root::install_root(const std::map<std::string, std::string>& prefs) {
  char tmpl[] = "/tmp/qvsbk-root-XXXXXX";
  path_ = ::mkdtemp(tmpl);
  for (const char* d : {"/kdq", "/qvs", "/log", "/bin", "/kdq/log", "/qvs/log"})
    ::mkdir((path_ + d).c_str(), 0755);
  write_file("kdq/auth.cfg", "*.* ALLOW * *\n");
  write_file("kdq/kdq.cfg", "");
  std::string prf;
  for (const auto& [k, v] : prefs) prf += k + " \"" + v + "\"\n";
  write_file("qvs/qvs.prf", prf);
}

install_root::~install_root() {
  if (std::getenv("QVSBK_KEEP") != nullptr) return;  // for a look afterwards
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void install_root::write_file(const std::string& rel,
                              const std::string& text) const {
  std::ofstream(path_ + "/" + rel, std::ios::binary | std::ios::trunc) << text;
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

bool agent::send_args(int code, int param,
                      const std::vector<std::string>& args) {
  std::vector<std::uint8_t> body;
  for (const std::string& a : args) {
    body.insert(body.end(), a.begin(), a.end());
    body.push_back(0);
  }
  if (!args.empty()) body.resize(body.size() + 10, 0);
  std::uint8_t h[8] = {};
  put16(h, code);
  put16(h + 2, param);
  put16(h + 6, static_cast<unsigned>(body.size()));
  return write_all(h, 8) &&
         (body.empty() || write_all(body.data(), body.size()));
}

bool agent::send_elem(const props& p) {
  std::vector<std::uint8_t> body;
  for (const auto& [n, v] : p) {
    body.insert(body.end(), n.begin(), n.end());
    body.push_back(0);
    body.insert(body.end(), v.begin(), v.end());
    body.push_back(0);
  }
  body.push_back(0);
  body.push_back(0);
  if (body.size() > 4096) return false;  // tests send small elements
  std::uint8_t h[8] = {};
  put16(h, kNR_OK);
  put16(h + 6, static_cast<unsigned>(body.size()));
  return write_all(h, 8) && write_all(body.data(), body.size());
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
    const std::size_t len = p.code >= kFirstBodyCode ? get16(h + 6) : 0;
    p.body.assign(len, 0);
    if (len > 0 && !read_all(p.body.data(), len)) return false;
    if (p.code != kNR_KEEPALIVE) return true;
  }
}

bool agent::read_stream(std::vector<packet>& data, packet& last) {
  data.clear();
  for (;;) {
    packet p;
    if (!read(p)) return false;
    if (std::getenv("QVSBK_DUMP") != nullptr) {
      std::fprintf(stderr, "pkt code %d param %d len %zu:", p.code, p.param,
                   p.body.size());
      for (std::size_t i = 0; i < p.body.size() && i < 40; ++i)
        std::fprintf(stderr, "%c", p.body[i] >= 32 ? p.body[i] : '.');
      std::fprintf(stderr, "\n");
    }
    if (p.code != kNR_OK) {
      last = std::move(p);
      return true;
    }
    data.push_back(std::move(p));
  }
}

bool record::has(const std::string& name) const {
  for (const auto& [n, v] : p)
    if (n == name) return true;
  return false;
}

std::string record::get(const std::string& name) const {
  for (const auto& [n, v] : p)
    if (n == name) return v;
  return "<absent>";
}

std::vector<std::string> record::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : p) out.push_back(n);
  return out;
}

cksum::cksum(int t) : type(t) {}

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

namespace {

// Expands and decrypts the blocks of a record into its content.
void expand(record& r, const std::string& key) {
  const std::string crysm = r.get("n_crysm");
  const bool encrypted = crysm != "<absent>";
  std::vector<std::uint8_t> wrk(1 << 20);
  bool keyset = false;
  for (const block& b : r.blocks) {
    if (b.code == 0x9F) {
      if (!b.stored.empty()) {
        r.content_error = "null block with data";
        return;
      }
      r.content.insert(r.content.end(), b.truesize, 0);
      continue;
    }
    std::vector<std::uint8_t> data = b.stored;
    const int crypt = b.code & 0x0C;
    if (crypt != 0) {
      if (!encrypted || key.empty()) {
        r.content_error = "encrypted block without n_crysm or key";
        return;
      }
      if (!keyset) {
        const int rc = crypt == 4 ? rfish_inidecrypt(key.c_str())
                                  : rdes_inidecrypt(key.c_str());
        if (rc != -1) {
          r.content_error = "cannot set the decryption key";
          return;
        }
        keyset = true;
      }
      const long n = crypt == 4 ? rfish_decrypt(data.data(), data.size())
                                : rdes_decrypt(data.data(), data.size());
      if (n < 0) {
        r.content_error = "decryption refused";
        return;
      }
      data.resize(static_cast<std::size_t>(n));
    }
    const int comp = b.code & 0x03;
    if (comp != 0) {
      std::vector<std::uint8_t> out(b.truesize + 4096);
      compress_out co;
      const int rc = (comp == 1 ? lz1_compress : lz3_3_compress)(
          COMPRESS_ACTION_DECOMPRESS, wrk.data(), data.data(),
          static_cast<std::uint32_t>(data.size()), out.data(),
          static_cast<std::uint32_t>(out.size()), &co);
      if (rc == COMPRESS_ERROR) {
        r.content_error = "bad compressed stream";
        return;
      }
      out.resize(co.dst_len);
      data = std::move(out);
    }
    if (data.size() != b.truesize) {
      r.content_error = "block of " + std::to_string(data.size()) +
                        " bytes announced as " + std::to_string(b.truesize);
      return;
    }
    r.content.insert(r.content.end(), data.begin(), data.end());
  }
}

}  // namespace

bool decoder::decode(const std::vector<packet>& data, std::vector<record>& out,
                     std::string* error) {
  out.clear();
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  record* cur = nullptr;
  std::unique_ptr<cksum> ck;
  for (std::size_t pi = 0; pi < data.size(); ++pi) {
    const std::vector<std::uint8_t>& body = data[pi].body;
    const std::uint8_t* b = body.data();
    const std::size_t n = body.size();
    std::size_t pos = 0;
    while (pos < n) {
      const std::size_t start = pos;
      std::size_t e = pos;
      while (e < n && b[e] != 0) ++e;
      if (e == n) return fail("property name cut by the end of a packet");
      const std::string name(reinterpret_cast<const char*>(b) + pos, e - pos);
      pos = e + 1;
      if (name == "s_abxvz_ftype") {
        if (cur != nullptr) return fail("record without n_cksum");
        out.emplace_back();
        cur = &out.back();
        ck = std::make_unique<cksum>(cktype_ < 0 ? 0 : cktype_);
      }
      if (cur == nullptr) return fail("property outside a record: " + name);
      if (name == "n_cksum") {
        std::size_t ve = pos;
        while (ve < n && b[ve] != 0) ++ve;
        if (ve == n) return fail("n_cksum cut by the end of a packet");
        cur->ck_sent.assign(reinterpret_cast<const char*>(b) + pos, ve - pos);
        pos = ve + 1;
        cur->ck_ours = ck->text();
        cur->ck_ok = cur->ck_sent == cur->ck_ours;
        expand(*cur, key_);
        cur = nullptr;
        continue;
      }
      if (is_block_name(name)) {
        if (start != 0) return fail("data block not at the start of a packet");
        if (pos + 6 > n || b[pos + 5] != 0 || !all_digits(b + pos, 5))
          return fail("bad block length");
        const std::size_t vlen =
            std::stoul(std::string(reinterpret_cast<const char*>(b) + pos, 5));
        pos += 6;
        if (vlen < 5 || pos + vlen != n)
          return fail("data block does not fill its packet");
        if (!all_digits(b + pos, 5)) return fail("bad block true size");
        block blk;
        blk.code = std::stoi(name.substr(2), nullptr, 16);
        blk.truesize =
            std::stoul(std::string(reinterpret_cast<const char*>(b) + pos, 5));
        blk.stored.assign(b + pos + 5, b + pos + vlen);
        pos += vlen;
        cur->blocks.push_back(std::move(blk));
      } else if (name.rfind("b_", 0) == 0) {
        std::size_t le = pos;
        while (le < n && b[le] != 0) ++le;
        if (le == n) return fail("binary length cut by a packet end");
        const std::size_t blen = std::stoul(
            std::string(reinterpret_cast<const char*>(b) + pos, le - pos));
        pos = le + 1;
        if (pos + blen > n) return fail("binary property crosses packets");
        cur->p.emplace_back(
            name, std::string(reinterpret_cast<const char*>(b) + pos, blen));
        pos += blen;
      } else if (name.rfind("u_", 0) == 0) {
        cur->p.emplace_back(name, "");
      } else {
        std::size_t ve = pos;
        while (ve < n && b[ve] != 0) ++ve;
        if (ve == n) return fail("value of " + name + " cut by a packet end");
        cur->p.emplace_back(
            name,
            std::string(reinterpret_cast<const char*>(b) + pos, ve - pos));
        pos = ve + 1;
        if (name == "n_ckstype") {
          cktype_ = std::atoi(cur->p.back().second.c_str());
          // Announced inside the first record: every type is summed from
          // the start, so the right one is at hand.
          ck->type = cktype_;
        }
      }
      ck->add(b + start, pos - start);
    }
  }
  if (cur != nullptr) return fail("stream ends inside a record");
  return true;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()),
             static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& c : out) c = static_cast<std::uint8_t>(g());
  return out;
}

std::vector<std::uint8_t> text_bytes(std::size_t n) {
  static const char words[] =
      "the quick brown fox jumps over the lazy dog while a backup agent "
      "lists its files and sends their blocks to the master\n";
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = words[(i * 7 + i / 13) % (sizeof words - 1)];
  return out;
}

}  // namespace qvs::bktest

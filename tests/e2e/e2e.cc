/*
 * Runs the real qvsmaster as a child process with its standard output and error captured in files,
 * reads and writes test files, and walks or builds archive frames without using the master's
 * reader. start_master forks and execs, and wait_master must then be given the same running value
 * to reap the child and collect both files; run_master chains the two. frames_of and v1_archive
 * share one frame layout: an 8-byte magic, then per frame a type byte, a 4-byte big-endian payload
 * length, the payload and a digest.
 */
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qvs::e2e {

running start_master(const std::string& dir,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  // The counter numbers the output files, so successive calls in one test process never overwrite
  // each other's captured output.
  static int seq = 0;
  running r;
  ++seq;
  r.out_file = dir + "/master" + std::to_string(seq) + ".out";
  r.err_file = dir + "/master" + std::to_string(seq) + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child redirects before exec: both files are truncated, and standard input comes from
    // /dev/null so the master never waits on the test's input.
    const int o =
        ::open(r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e =
        ::open(r.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    const int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> a = args;
    // argv[0] is the bare name while execv runs the full path; if exec fails the child exits 126,
    // which wait_master then reports as the status.
    a.insert(a.begin(), "qvsmaster");
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string bin = std::string(QVS_BIN_DIR) + "/qvsmaster";
    ::execv(bin.c_str(), argv.data());
    ::_exit(126);
  }
  r.pid = pid;
  return r;
}

run_result wait_master(const running& r) {
  run_result out;
  int st = 0;
  // If waitpid fails the status stays -1; a signal n gives 128 + n, e.g. SIGTERM (15) gives 143.
  if (::waitpid(r.pid, &st, 0) == r.pid)
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  out.out = read_text(r.out_file);
  out.err = read_text(r.err_file);
  return out;
}

run_result run_master(const std::string& dir,
                      const std::vector<std::string>& args) {
  return wait_master(start_master(dir, args));
}

// A path that cannot be opened yields an empty string rather than an error.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The same n and seed always give the same bytes; each byte is the low 8 bits of one 32-bit
  // generator output.
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

std::string bytes_of(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) {
    s += p;
    s += '\0';
  }
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::vector<frame_pos> frames_of(const std::string& b) {
  std::vector<frame_pos> out;
  std::size_t pos = 8;  // magic
  // Format 1 ("...ARC\n") holds SHA-256 digests, format 2 XXH3-128 ones.
  const std::size_t dsize = b.compare(0, 8, "\x89QVSARC\n", 8) == 0 ? 32 : 16;
  // In format 1 the first frame starts at 8; a 9-byte payload puts the next frame at 8 + 5 + 9 +
  // 32 = 54.
  while (pos + 5 <= b.size()) {
    const auto* u = reinterpret_cast<const unsigned char*>(b.data()) + pos;
    const std::size_t len =
        (std::size_t{u[1]} << 24) | (u[2] << 16) | (u[3] << 8) | u[4];
    // A truncated last frame ends the walk silently, so callers see only whole frames.
    if (pos + 5 + len + dsize > b.size()) break;
    out.push_back({b[pos], pos, pos + 5, len});
    pos += 5 + len + dsize;
  }
  return out;
}

void next_second() {
  const std::time_t t0 = std::time(nullptr);
  while (std::time(nullptr) == t0) ::usleep(20000);
}

// Each digest covers the previous digest (32 zero bytes for the first frame), the 5-byte header
// and the payload, and becomes the chain value for the next frame, so changing or reordering any
// frame changes every later digest; e.g. the 9-byte "format 1\n" payload of type 'H' gets the
// header 'H', 0, 0, 0, 9.
void v1_archive::frame(char type, const std::string& payload) {
  std::string head(1, type);
  for (int sh = 24; sh >= 0; sh -= 8)
    head += static_cast<char>((payload.size() >> sh) & 0xFF);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, prev_, sizeof prev_);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  EVP_DigestUpdate(ctx, payload.data(), payload.size());
  EVP_DigestFinal_ex(ctx, prev_, &n);
  EVP_MD_CTX_free(ctx);
  out_ += head + payload + std::string(reinterpret_cast<char*>(prev_), 32);
}

std::string archive_around(const std::vector<std::string>& data) {
  v1_archive a;
  a.frame('H', "format 1\n");
  for (const std::string& d : data) a.frame('D', d);
  // The end frame's count is data.size(), so an empty vector gives just a header and an end frame
  // saying records 0.
  a.frame('E',
          "status complete\nrecords " + std::to_string(data.size()) + "\n");
  return a.bytes();
}

}  // namespace qvs::e2e

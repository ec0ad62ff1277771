#pragma once
// Test side of a conversation with a real agent: a temporary installation
// root, the agent or the daemon started as a child process, and a peer that
// packs and unpacks packets by itself (not through the agent's code).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qvs_test {

// A fresh directory removed with its contents at the end.
class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/qvs-core-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // Readable by every user: an agent that changed identity still reads
    // its configuration here.
    (void)::chmod(path_.c_str(), 0755);
  }
  ~temp_dir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    std::ofstream(sub(rel), std::ios::binary | std::ios::trunc) << text;
  }
  void mkdir(const std::string& rel) const {
    (void)::mkdir(sub(rel).c_str(), 0755);
  }

 private:
  std::string path_;
};

// An installation root with its communication layer directory.
struct install_root {
  temp_dir dir;
  install_root() { dir.mkdir("kdq"); }
  std::string orva() const { return dir.path(); }
  std::string kdqdir() const { return dir.sub("kdq"); }
  void kdq_file(const std::string& name, const std::string& text) const {
    dir.write("kdq/" + name, text);
  }
  // The environment of a child: the current one with the root's variables.
  std::vector<std::string> env(
      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e;
    for (char** p = environ; *p != nullptr; ++p) {
      const std::string v(*p);
      if (v.rfind("ORVA=", 0) == 0 || v.rfind("KDQDIR=", 0) == 0 ||
          v.rfind("QVS", 0) == 0 || v.rfind("KDQ", 0) == 0)
        continue;
      e.push_back(v);
    }
    auto given = [&extra](const std::string& key) {
      for (const auto& x : extra)
        if (x.rfind(key + "=", 0) == 0) return true;
      return false;
    };
    if (!given("ORVA")) e.push_back("ORVA=" + orva());
    if (!given("KDQDIR")) e.push_back("KDQDIR=" + kdqdir());
    e.push_back("HOME=" + orva());
    for (const auto& x : extra) e.push_back(x);
    return e;
  }
};

// Starts `prog` with `args` and `env`; `keep_fd` (if >= 0) stays open in the
// child under the same number, `stdin_fd` (if >= 0) becomes its standard
// input, and standard output goes to `out_path` when given.
inline pid_t spawn(const std::string& prog,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int keep_fd = -1,
                   int stdin_fd = -1, const std::string& out_path = {}) {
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
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a child, or 1000 + signal when a signal ended it.  A
// child still running after two minutes is hung: it is killed (1009), so
// that a fault fails the test instead of stopping the run.
inline int wait_status(pid_t pid) {
  int st = 0;
  for (int tick = 0;; ++tick) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (tick == 12000) ::kill(pid, SIGKILL);
    ::usleep(10000);
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 1000 + WTERMSIG(st);
}

struct packet {
  int code = -1;  // -1: the connection ended
  int param = 0;
  int pktnum = 0;
  std::string body;
  // The argument strings of the body, without the 10 closing zeros.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < body.size() && body[pos] != '\0') {
      const std::size_t z = body.find('\0', pos);
      if (z == std::string::npos) break;
      out.push_back(body.substr(pos, z - pos));
      pos = z + 1;
    }
    return out;
  }
};

inline bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_full(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t r = ::write(fd, s.data() + off, s.size() - off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

// 8 header bytes, most significant byte first.
inline std::string header(int code, int param, int len, int pktnum = 0) {
  std::string h(8, '\0');
  const int v[4] = {code, param, pktnum, len};
  for (int i = 0; i < 4; ++i) {
    h[2 * i] = static_cast<char>((v[i] >> 8) & 0xff);
    h[2 * i + 1] = static_cast<char>(v[i] & 0xff);
  }
  return h;
}

// An argument vector packet: each argument and a zero, then 10 zeros; no
// argument gives a header-only packet.
inline std::string argpacket(int code, int param,
                             const std::vector<std::string>& args) {
  if (args.empty()) return header(code, param, 0);
  std::string body;
  for (const auto& a : args) {
    body += a;
    body += '\0';
  }
  body.append(10, '\0');
  return header(code, param, static_cast<int>(body.size())) + body;
}

inline packet read_packet(int fd) {
  packet p;
  unsigned char h[8];
  if (!read_full(fd, h, 8)) return p;
  p.code = (h[0] << 8) | h[1];
  p.param = (h[2] << 8) | h[3];
  p.pktnum = (h[4] << 8) | h[5];
  const int len = p.code >= 64 ? ((h[6] << 8) | h[7]) : 0;
  p.body.resize(static_cast<std::size_t>(len));
  if (len > 0 && !read_full(fd, p.body.data(), p.body.size())) p.code = -1;
  return p;
}

// The agent's version announcement with character set `cs`, as bytes.
inline std::string announcement(const std::string& cs = "iso") {
  return argpacket(67, 0, {"4.2.9-1", cs});
}

}  // namespace qvs_test

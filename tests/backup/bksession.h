#pragma once
// What the backup service tests share: a temporary tree of files, and one
// session with the real agent whose record streams a decoder follows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/backup/testmaster.h"

namespace qvs::bktest {

inline constexpr int NR_OK_ = 67;
inline constexpr int NR_NOTOK_ = 66;
inline constexpr int NR_EOFWR_ = 73;
inline constexpr int NR_FILERR_ = 75;
inline constexpr int NR_EOFERRS_ = 76;

// A tree with one of every kind of entry the walker meets.
class tree {
 public:
  const std::string& root() const { return dir_.path(); }
  std::string at(const std::string& rel) const { return dir_.sub(rel); }

  void file(const std::string& rel, const std::vector<std::uint8_t>& bytes,
            mode_t mode = 0644) {
    write_bytes(at(rel), bytes);
    ::chmod(at(rel).c_str(), mode);
  }
  void dir(const std::string& rel) { ::mkdir(at(rel).c_str(), 0755); }

  // The usual mix: regular, empty, sparse, larger, directory, symbolic and
  // hard links, FIFO, character device, files of other owners.
  void standard() {
    file("text.txt", text_bytes(20000));
    file("random.bin", random_bytes(100000, 1));
    file("large.bin", text_bytes(2500000));
    file("empty", {});
    const int fd = ::open(at("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    const auto data = random_bytes(4096, 2);
    (void)::pwrite(fd, data.data(), data.size(), 1 << 20);
    (void)::ftruncate(fd, 3 << 20);
    ::close(fd);
    dir("sub");
    file("sub/inner.txt", text_bytes(300));
    (void)::symlink("text.txt", at("link").c_str());
    file("hard1", text_bytes(5000));
    (void)::link(at("hard1").c_str(), at("hard2").c_str());
    (void)::mkfifo(at("fifo").c_str(), 0644);
    (void)::mknod(at("chardev").c_str(), S_IFCHR | 0600, makedev(1, 3));
    file("owned", text_bytes(10));
    (void)::chown(at("owned").c_str(), 12345, 12346);
  }

 private:
  // "/tmp/qvstest-bk-XXXXXX", 22 characters: LongDirectoryNames counts on
  // them.
  testpeer::temp_dir dir_{"bk"};
};

// One session with the agent and a decoder that follows it.
struct session {
  install_root root;
  agent a;
  decoder dec;
  explicit session(const std::map<std::string, std::string>& prefs = {},
                   const std::map<std::string, std::string>& env = {})
      : root(prefs) {
    started = a.start(root, env);
  }
  bool started = false;

  // Sends a request and decodes the stream that answers it.
  ::testing::AssertionResult list(const std::string& service, const props& req,
                                  std::vector<record>& recs,
                                  packet* last = nullptr) {
    if (!a.request(service, req))
      return ::testing::AssertionFailure() << "request not sent";
    std::vector<packet> data;
    packet end;
    if (!a.read_stream(data, end))
      return ::testing::AssertionFailure() << "stream cut short";
    if (last != nullptr) *last = end;
    if (end.code != NR_EOFWR_) {
      return ::testing::AssertionFailure()
             << "stream ended with code " << end.code << " param " << end.param
             << " " << (end.args().empty() ? "" : end.args()[0]);
    }
    data.push_back(end);  // NR_EOFWR may carry the last records
    std::string err;
    if (!dec.decode(data, recs, &err))
      return ::testing::AssertionFailure() << "decoding: " << err;
    for (const record& r : recs) {
      if (!r.ck_ok) {
        return ::testing::AssertionFailure()
               << r.get("s_cmpnt") << ": n_cksum " << r.ck_sent << " ours "
               << r.ck_ours;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Sends a request that must be refused; returns the answer.
  packet refused(const std::string& service, const props& req) {
    packet p;
    if (!a.request(service, req) || !a.read(p)) p.code = -1;
    return p;
  }

  // One entry of the status report, as REPORT sends it.
  struct report_entry {
    int code = 0;
    std::string name, message, criterion;
  };
  // Asks for the status report; false when it does not end in NR_EOFERRS.
  bool report(std::vector<report_entry>& out) {
    out.clear();
    if (!a.send_args(64, 0, {"REPORT"})) return false;
    for (;;) {
      packet p;
      if (!a.read(p)) return false;
      if (p.code == NR_EOFERRS_) return true;
      if (p.code != NR_FILERR_) return false;
      std::vector<std::string> args = p.args();
      args.resize(3);
      out.push_back({p.param, args[0], args[1], args[2]});
    }
  }
};

inline std::map<std::string, const record*> by_name(
    const std::vector<record>& recs) {
  std::map<std::string, const record*> m;
  for (const record& r : recs) m[r.get("s_cmpnt")] = &r;
  return m;
}

inline props listdir(const std::string& dir, int level,
                     const props& extra = {}) {
  props p = {{"s_flloc", dir}, {"n_det", std::to_string(level)}};
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

}  // namespace qvs::bktest

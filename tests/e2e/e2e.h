#pragma once
// Helpers of the end-to-end tests: run the real qvsmaster (which starts the
// real agent), temporary trees, and a walk over archive frames written
// independently of the master's own reader.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvs::e2e {

struct run_result {
  int status = -1;  // exit status; 128 + n when killed by signal n
  std::string out, err;
};

// A running qvsmaster.
struct running {
  pid_t pid = -1;
  std::string out_file, err_file;
};

// Starts QVS_BIN_DIR/qvsmaster with `args`, its output going to files in
// `dir`.
running start_master(const std::string& dir,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {});
run_result wait_master(const running& r);
// Both at once.
run_result run_master(const std::string& dir,
                      const std::vector<std::string>& args);

using testpeer::temp_dir;
// d / "name": the path of "name" inside the temporary directory d.
inline std::string operator/(const temp_dir& d, const std::string& rel) {
  return d.sub(rel);
}

std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
std::string random_bytes(std::size_t n, unsigned seed);
// The strings, each followed by a zero byte: properties as they travel.
std::string bytes_of(std::initializer_list<const char*> parts);
std::vector<std::string> lines_of(const std::string& text);
bool contains(const std::string& hay, const std::string& needle);

// One frame of an archive: where its type byte and payload are.
struct frame_pos {
  char type;
  std::size_t offset;   // type byte
  std::size_t payload;  // first payload byte
  std::size_t len;
};
// The frames of an archive file as laid out on disk (stops at the first
// frame that does not fit).
std::vector<frame_pos> frames_of(const std::string& bytes);

// Waits until the clock's second changes, so that times compared in whole
// seconds differ.
void next_second();

// Builds an archive of the first format: SHA-256 digests, 32 bytes each,
// chained from 32 zero bytes, no key: anyone can make one that passes
// verify.
class v1_archive {
 public:
  void frame(char type, const std::string& payload);
  const std::string& bytes() const { return out_; }

 private:
  std::string out_{"\x89QVSARC\n", 8};
  unsigned char prev_[32] = {};
};

// An archive whose frames are sound around a record stream given here, as a
// faulty agent (or an attacker) could have sent it: header, one data frame
// per element, end frame counting them.
std::string archive_around(const std::vector<std::string>& data);

}  // namespace qvs::e2e

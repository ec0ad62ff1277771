#pragma once
// The master's archive file: a magic number, then frames.  Each frame is a
// type byte, a 32-bit big-endian payload length, the payload and a digest
// chained over every frame before it, so that a changed, dropped or
// reordered frame is found.  Frames: 'H' header (text), 'D' the bytes of one
// data packet of the record stream as received, 'N' a note (text), 'E' the
// end (text; status complete or incomplete).  docs/archive-format.md
// describes the layout byte by byte.
//
// Format 2, written now, chains 128-bit XXH3 digests; format 1, still read,
// chained SHA-256 digests, whose cost held restores back.  The magic number
// tells them apart.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.h"

struct XXH3_state_s;

namespace qvs::master {

inline constexpr char archive_magic[8] = {'\x89', 'Q', 'V', 'S',
                                          'A',    'R', '2', '\n'};
inline constexpr char archive_magic_v1[8] = {'\x89', 'Q', 'V', 'S',
                                             'A',    'R', 'C', '\n'};
inline constexpr int archive_format = 2;
// The largest digest of any format (SHA-256, format 1).
inline constexpr std::size_t max_digest_size = 32;
// A data frame holds one packet body; text frames are small.
inline constexpr std::uint32_t max_data_frame = 65535;
inline constexpr std::uint32_t max_text_frame = 1 << 20;

inline constexpr char frame_header = 'H';
inline constexpr char frame_data = 'D';
inline constexpr char frame_note = 'N';
inline constexpr char frame_end = 'E';

// Text payloads are lines of "key value"; keys have no blank.
using text_fields = std::vector<std::pair<std::string, std::string>>;
std::string fields_text(const text_fields& f);
std::map<std::string, std::string> parse_fields(const std::string& text);

// The running digest chain of one archive.
class digest_chain {
 public:
  explicit digest_chain(int format = archive_format);
  ~digest_chain();
  digest_chain(const digest_chain&) = delete;
  digest_chain& operator=(const digest_chain&) = delete;
  // Starts a new chain of digests of `format` (1 or 2).
  void reset(int format);
  // The size of one digest.
  std::size_t size() const { return format_ == 1 ? 32 : 16; }
  // The digest of this frame, chained on the previous one; it becomes the
  // previous one.  `out` takes size() bytes.
  void next(char type, const std::uint8_t* payload, std::uint32_t len,
            std::uint8_t* out);
  // Takes `d` (size() bytes) as the digest of the frame before.
  void set_prev(const std::uint8_t* d);

 private:
  int format_ = archive_format;
  EVP_MD_CTX* ctx_ = nullptr;
  XXH3_state_s* xxh_ = nullptr;
  std::uint8_t prev_[max_digest_size] = {};
};

// Writes an archive.  A regular file (or a name that does not exist yet) is
// written as "PATH.part" and renamed to PATH when closed, so that an
// interrupted run never leaves a file under the final name that looks
// finished.  A character device, a FIFO or a socket is written straight, and
// "-" is standard output; a symbolic link is followed, so that the link stays
// and its target receives the archive.
//
// Frames gather in a buffer of 1 MiB that a thread of the writer's own
// writes out while the next one fills, so that the copy into the page cache
// (or a slow pipe) does not hold the caller up.  A regular file is synced
// before it takes its final name; each written megabyte is handed to the
// disk at once (write-behind), so that the sync at the end has little left
// to wait for.  A failed write shows at the next frame or at close().
class archive_writer {
 public:
  ~archive_writer();
  // Checks the destination and opens it; nothing is left behind when it
  // fails (a directory, a folder that cannot be written).
  bool open(const std::string& path, std::string* err);
  // Standard output is written through `fd` (a copy of descriptor 1).
  bool open_fd(int fd, std::string* err);
  bool frame(char type, const std::uint8_t* p, std::size_t n);
  // A data frame of `n` bytes filled in place, without a copy: the caller
  // writes the payload at the pointer returned, then calls end_frame.
  // Null when the archive failed (error() says why) or n is too large.
  std::uint8_t* begin_data_frame(std::size_t n);
  bool end_data_frame();
  bool text(char type, const text_fields& f);
  // On: each megabyte is handed to the disk as it is written and the file
  // is synced before its rename, so that a regular file under the final
  // name has reached the disk.  Off by default, as with tar: the system
  // writes the archive out when it sees fit.
  void set_sync(bool on) { sync_ = on; }
  // Writes the end frame, flushes and renames.  False with *err.
  bool close(const text_fields& end, std::string* err);
  // Gives up an archive that was never started: its ".part" file goes.
  void discard();
  // The files being written when they are regular files (the final name
  // and its ".part"), so that a backup of the folder they lie in can leave
  // them out.  Empty when the archive goes to a device or a pipe.
  std::vector<std::string> own_files() const;
  std::uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  bool put(const void* p, std::size_t n);
  // Hands the buffer to the writing thread (after the one before it is
  // out).  False when a write failed.
  bool flush();
  // Waits until everything handed over is written.  False when a write
  // failed.
  bool drain();
  void stop_thread();
  void write_loop();
  bool start();
  std::string path_, part_;  // part_ empty: written straight to path_
  unique_fd fd_;
  bool regular_ = false;  // fsync applies
  bool sync_ = false;
  // A buffer of io_buffer bytes, allocated on first use.
  struct chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  chunk buf_;
  std::size_t frame_at_ = 0;  // begin_data_frame: where its head is
  std::size_t frame_len_ = 0;
  digest_chain chain_;
  std::uint64_t size_ = 0;
  std::string error_;
  // The writing thread and what it shares with the caller, under mu_.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  chunk out_;  // being written while busy_
  bool busy_ = false;
  bool quit_ = false;
  int write_errno_ = 0;        // of the first failed write
  std::uint64_t written_ = 0;  // bytes out, for the write-behind ranges
};

// One frame as read.  The payload stays valid until the next read; it lies
// in the reader's buffer when the whole frame is there, else in `own`.
struct archive_frame {
  archive_frame() = default;
  archive_frame(const archive_frame&) = delete;
  archive_frame& operator=(const archive_frame&) = delete;
  char type = 0;
  std::span<const std::uint8_t> payload;
  std::uint64_t offset = 0;   // of the type byte
  std::size_t index = 0;      // frames before it
  bool after_damage = false;  // salvage: damaged bytes lie before it
  std::vector<std::uint8_t> own;
  std::string text() const { return {payload.begin(), payload.end()}; }
};

// Reads an archive frame by frame, checking every digest.
class archive_reader {
 public:
  // "-" reads standard input.
  bool open(const std::string& path, std::string* err);
  // 1 with the next frame; 0 at a clean end of file after the end frame; -1
  // on a fault (error() says what and at which byte).  A file that stops
  // before its end frame is a fault ("truncated").
  int next(archive_frame& f);
  const std::string& error() const { return error_; }
  // Salvage: a frame that does not check out is skipped, and reading goes
  // on at the next place where a whole frame checks out against the digest
  // stored just before it.  Each skipped stretch is noted in damage().
  void set_salvage(bool on) { salvage_ = on; }
  struct damaged {
    std::uint64_t from, to;  // bytes skipped, [from, to)
    std::string why;
  };
  const std::vector<damaged>& damage() const { return damage_; }
  std::uint64_t offset() const { return off_; }

 private:
  bool read_exact(void* p, std::size_t n, std::size_t* got);
  int fault(const std::string& why);
  int read_next(archive_frame& f);
  bool frame_checks_at(std::uint64_t p, std::uint64_t size);
  bool salvage_ = false;
  std::vector<damaged> damage_;
  std::uint64_t last_start_ = 0;  // of the frame being read
  unique_fd fd_;
  digest_chain chain_;
  std::uint64_t off_ = 0;
  std::size_t index_ = 0;
  bool seen_end_ = false;
  bool failed_ = false;
  std::string error_;
  std::vector<std::uint8_t> buf_;
  std::size_t bpos_ = 0;
  std::size_t chunk_ = 0;  // bytes read at a time
};

// An archive on standard input as a name that can be opened more than once:
// standard input itself when it is a regular file, else a copy of it in an
// unnamed temporary file (in $TMPDIR, or /tmp), kept open until the process
// ends.  False with *err.
bool spool_standard_input(std::string* path, std::string* err);

// Reads the header frame of an archive.  False with *err.
bool read_archive_header(const std::string& path,
                         std::map<std::string, std::string>* header,
                         std::string* err);

}  // namespace qvs::master

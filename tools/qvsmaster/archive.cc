/*
 * Writes and reads the master's framed archive, where each frame's digest is chained on the digest
 * of the frame before it. The writer fills a 1 MiB buffer with frames, hashing each through
 * digest_chain. Full buffers are swapped to a background thread that writes them while the caller
 * fills the other. That thread shares out_, busy_, quit_ and write_errno_ under mu_, with cv_
 * signalling both ways. The reader checks the magic to pick the digest format, pulls frames
 * through read_exact's chunked buffer, and checks every digest against its own chain. In salvage
 * mode next searches forward for a frame that verifies and resumes there.
 */
#include "tools/qvsmaster/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "lib/byteorder.h"

namespace qvs::master {

namespace {

// The size of each writer buffer, of each reader read and of the spool copy buffer. A whole data
// frame (5 + 65535 + 32 bytes at most) always fits in one, which begin_data_frame relies on.
constexpr std::size_t io_buffer = 1 << 20;
constexpr std::size_t frame_head = 5;  // type and length

// Reads errno when called, so the failing call (or an assignment to errno, as in drain) must come
// just before.
std::string errno_text(const std::string& what, const std::string& path) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// The salvage scan leaves out 'H' itself, since only the first frame may be a header.
bool known_type(char t) {
  return t == frame_header || t == frame_data || t == frame_note ||
         t == frame_end;
}

}  // namespace

// For example {{"status","complete"}} gives "status complete\n", and a value "a\nb" is written as
// "a b".
std::string fields_text(const text_fields& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    out += k;
    out += ' ';
    // One line per field: a newline in a value would start a new key.
    for (char c : v) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
  }
  return out;
}

// Splits each line at its first blank, so "path /a b" maps "path" to "/a b". A line without a
// blank maps to an empty value, and of duplicate keys the last one wins.
std::map<std::string, std::string> parse_fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    const std::string line = text.substr(i, e - i);
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos)
      out[line] = "";
    else
      out[line.substr(0, sp)] = line.substr(sp + 1);
    // Stepping past the final newline ends the loop, so the newline that fields_text puts after
    // its last line adds no empty entry.
    i = e + 1;
  }
  return out;
}

digest_chain::digest_chain(int format) { reset(format); }

// Each context is kept once made, so a reset to the other format still leaves both to free here.
digest_chain::~digest_chain() {
  EVP_MD_CTX_free(ctx_);
  XXH3_freeState(xxh_);
}

// Zeroes the previous digest, so a new chain starts from a fixed value. Contexts are made only for
// the format in use, and only once.
void digest_chain::reset(int format) {
  format_ = format;
  std::memset(prev_, 0, sizeof prev_);
  if (format_ == 1 && ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  if (format_ != 1 && xxh_ == nullptr) xxh_ = XXH3_createState();
  // Throws when the context of the chosen format could not be made.
  if ((format_ == 1 ? static_cast<void*>(ctx_) : xxh_) == nullptr)
    throw std::bad_alloc();
}

// The digest is H(previous digest, type byte, big-endian length, payload). In format 2 a 3-byte
// data frame hashes 16 + 5 + 3 = 24 bytes, and the 16-byte result becomes the new previous digest.
void digest_chain::next(char type, const std::uint8_t* payload,
                        std::uint32_t len, std::uint8_t* out) {
  std::uint8_t head[frame_head];
  head[0] = static_cast<std::uint8_t>(type);
  put_be32(head + 1, len);
  const std::size_t n = size();
  if (format_ == 1) {
    unsigned int olen = 0;
    // Each call starts a fresh digest; the chaining comes only from prev_.
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx_, prev_, n);
    EVP_DigestUpdate(ctx_, head, sizeof head);
    if (len > 0) EVP_DigestUpdate(ctx_, payload, len);
    EVP_DigestFinal_ex(ctx_, out, &olen);
  } else {
    (void)XXH3_128bits_reset(xxh_);
    (void)XXH3_128bits_update(xxh_, prev_, n);
    (void)XXH3_128bits_update(xxh_, head, sizeof head);
    if (len > 0) (void)XXH3_128bits_update(xxh_, payload, len);
    // The canonical form fixes the byte order, so an archive checks out the same on any host.
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(xxh_));
    static_assert(sizeof c.digest == 16);
    std::memcpy(out, c.digest, n);
  }
  // Copied into prev_ because `out` may lie in the writer's buffer, which is handed to the writing
  // thread later.
  std::memcpy(prev_, out, n);
}

// Used when salvaging, to resume the chain from a digest read from the file.
void digest_chain::set_prev(const std::uint8_t* d) {
  std::memcpy(prev_, d, size());
}

archive_writer::~archive_writer() {
  // Left without close(): the partial file stays under its ".part" name.
  stop_thread();
}

// A buffer being written is finished first: write_loop returns only when busy_ is false.
void archive_writer::stop_thread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Runs on thread_. It writes out_ without holding mu_, so the caller can fill buf_ meanwhile.
void archive_writer::write_loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return busy_ || quit_; });
    if (!busy_) return;
    l.unlock();
    int failed = 0;
    std::size_t off = 0;
    while (off < out_.size) {
      const ssize_t w =
          ::write(fd_.get(), out_.data.get() + off, out_.size - off);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as EIO, so the loop cannot spin forever.
      if (w <= 0) {
        failed = w < 0 ? errno : EIO;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    // The range starts where the earlier buffers ended. For the third buffer, written_ is 2 MiB
    // and off is 1 MiB.
    if (failed == 0 && regular_ && sync_) {
      // Write-behind: the disk takes this megabyte now rather than all of
      // them at the final sync.  Only a hint: errors show at that sync.
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_),
                              static_cast<off_t>(off), SYNC_FILE_RANGE_WRITE);
    }
    written_ += off;
    l.lock();
    // Only the size is cleared: the allocation stays and flush swaps it back as the next buffer to
    // fill.
    out_.size = 0;
    busy_ = false;
    // Only the first failure is kept, and drain reports it.
    if (failed != 0 && write_errno_ == 0) write_errno_ = failed;
    cv_.notify_all();
    // After a failure the caller learns it and stops handing buffers over.
  }
}

// A symbolic link is resolved first, so the ".part" file and the rename land beside its target
// rather than replacing the link. An existing directory is refused, and any other existing
// non-regular file is opened in place. A missing or regular file is written through ".part".
bool archive_writer::open(const std::string& path, std::string* err) {
  path_ = path;
  part_.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link stays: the archive goes where it points.
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
      path_ = real;
      std::free(real);
    } else if (errno == ENOENT) {
      // A dangling link: its target is created.
      char t[PATH_MAX];
      // readlink does not terminate the text; its length n is used instead.
      const ssize_t n = ::readlink(path.c_str(), t, sizeof t - 1);
      if (n <= 0) {
        *err = path + ": " + std::strerror(errno);
        return false;
      }
      path_.assign(t, static_cast<std::size_t>(n));
      // A relative target is taken from the link's folder. For example "out/a.qvs" pointing to
      // "b.qvs" gives "out/b.qvs".
      const std::size_t slash = path.rfind('/');
      if (path_[0] != '/' && slash != std::string::npos)
        path_ = path.substr(0, slash + 1) + path_;
    } else {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *err = path + ": Is a directory";
      return false;
    }
    // Opened without O_CREAT or O_TRUNC, since a device or pipe is written in place.
    if (!S_ISREG(st.st_mode)) {
      // A tape, a pipe, a terminal: written in place, never replaced.
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
      if (fd_.get() < 0) {
        *err = path_ + ": " + std::strerror(errno);
        return false;
      }
      return start();
    }
  } else if (errno != ENOENT) {
    *err = path_ + ": " + std::strerror(errno);
    return false;
  }
  // O_TRUNC starts over on a ".part" left by an earlier run, and O_NOFOLLOW refuses one that is a
  // symbolic link.
  part_ = path_ + ".part";
  fd_.reset(::open(part_.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   0644));
  if (fd_.get() < 0) {
    // Named as given: the ".part" beside it is the writer's own business.
    *err = path + ": cannot create: " + std::strerror(errno);
    // Cleared so that discard and own_files do not name a file that was never made.
    part_.clear();
    return false;
  }
  return start();
}

// Takes ownership of `fd`. path_ "-" only names it in messages, and the empty part_ means no
// rename or unlink happens.
bool archive_writer::open_fd(int fd, std::string* err) {
  path_ = "-";
  part_.clear();
  fd_.reset(fd);
  if (fd_.get() < 0) {
    *err = std::string("standard output: ") + std::strerror(errno);
    return false;
  }
  return start();
}

// Called by both opens. regular_ decides whether the write-behind hint and fsync apply, and the
// magic becomes the first 8 bytes, counted in size_.
bool archive_writer::start() {
  struct stat st {};
  regular_ = ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
  // The bytes are left unset; only bytes copied in below buf_.size are ever written out.
  buf_.data = std::make_unique_for_overwrite<std::uint8_t[]>(io_buffer);
  buf_.size = 0;
  return put(archive_magic, sizeof archive_magic);
}

void archive_writer::discard() {
  stop_thread();
  fd_.reset();
  if (!part_.empty()) (void)::unlink(part_.c_str());
}

// Both names only when writing through ".part"; a device, pipe or standard output gives none.
std::vector<std::string> archive_writer::own_files() const {
  if (part_.empty()) return {};
  return {path_, part_};
}

// Waits until the thread holds no buffer, then turns its first errno into error_. The message
// names the file actually written, which is the ".part" when there is one.
bool archive_writer::drain() {
  int e = 0;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !busy_; });
    e = write_errno_;
  }
  if (e == 0) return true;
  if (error_.empty()) {
    errno = e;
    error_ = errno_text("cannot write", part_.empty() ? path_ : part_);
  }
  return false;
}

// Double buffering keeps at most one buffer in flight: drain waits for the one before. The thread
// starts on the first full buffer, and the swap gives the caller back the buffer last written.
bool archive_writer::flush() {
  if (buf_.size == 0) return error_.empty();
  if (!drain()) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { write_loop(); });
  {
    std::lock_guard<std::mutex> l(mu_);
    std::swap(out_, buf_);
    busy_ = true;
  }
  cv_.notify_all();
  // On the first flush out_ held no allocation, so the swap leaves buf_ empty and a second buffer
  // is made.
  if (buf_.data == nullptr)
    buf_.data = std::make_unique_for_overwrite<std::uint8_t[]>(io_buffer);
  return true;
}

bool archive_writer::put(const void* p, std::size_t n) {
  if (!error_.empty()) return false;
  const auto* b = static_cast<const std::uint8_t*>(p);
  size_ += n;
  while (n > 0) {
    const std::size_t take = std::min(n, io_buffer - buf_.size);
    std::memcpy(buf_.data.get() + buf_.size, b, take);
    buf_.size += take;
    b += take;
    n -= take;
    if (buf_.size == io_buffer && !flush()) return false;
  }
  return true;
}

// Flushes first when the frame with the largest digest would not fit. At 1048000 bytes used and n
// = 1000, 1048000 + 5 + 1000 + 32 exceeds 1048576, so the buffer is handed over and the frame
// starts a fresh one.
std::uint8_t* archive_writer::begin_data_frame(std::size_t n) {
  if (!error_.empty()) return nullptr;
  if (n > max_data_frame) {
    error_ = "frame of " + std::to_string(n) + " bytes refused";
    return nullptr;
  }
  // The frame stays whole in one buffer.
  if (buf_.size + frame_head + n + max_digest_size > io_buffer && !flush())
    return nullptr;
  // buf_.size is not advanced until end_data_frame, so no other frame may be written in between.
  frame_at_ = buf_.size;
  frame_len_ = n;
  std::uint8_t* head = buf_.data.get() + frame_at_;
  head[0] = static_cast<std::uint8_t>(frame_data);
  put_be32(head + 1, static_cast<std::uint32_t>(n));
  return head + frame_head;
}

// The digest is computed over the payload where the caller wrote it and stored right after it. The
// frame takes the real digest size (16 in format 2), not max_digest_size.
bool archive_writer::end_data_frame() {
  std::uint8_t* payload = buf_.data.get() + frame_at_ + frame_head;
  std::uint8_t* d = payload + frame_len_;
  chain_.next(frame_data, payload, static_cast<std::uint32_t>(frame_len_), d);
  const std::size_t n = frame_head + frame_len_ + chain_.size();
  buf_.size += n;
  size_ += n;
  // The buffer is handed over only when exactly full; otherwise later frames keep filling it.
  return buf_.size < io_buffer || flush();
}

// The digest is computed before anything is copied. Unlike a data frame, the head, payload and
// digest may straddle two buffers.
bool archive_writer::frame(char type, const std::uint8_t* p, std::size_t n) {
  const std::uint32_t limit =
      type == frame_data ? max_data_frame : max_text_frame;
  if (n > limit) {
    if (error_.empty())
      error_ = "frame of " + std::to_string(n) + " bytes refused";
    return false;
  }
  std::uint8_t head[frame_head];
  head[0] = static_cast<std::uint8_t>(type);
  put_be32(head + 1, static_cast<std::uint32_t>(n));
  std::uint8_t d[max_digest_size];
  chain_.next(type, p, static_cast<std::uint32_t>(n), d);
  return put(head, sizeof head) && (n == 0 || put(p, n)) &&
         put(d, chain_.size());
}

bool archive_writer::text(char type, const text_fields& f) {
  const std::string t = fields_text(f);
  return frame(type, reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

// The end frame is written, the last buffer flushed and drained, and the thread stopped. Then
// comes fsync, the close and the rename over any older archive, and at last the folder sync. A
// failure before the rename removes the ".part" file.
bool archive_writer::close(const text_fields& end, std::string* err) {
  bool ok = text(frame_end, end) && flush() && drain();
  stop_thread();
  // Synced before the rename, so the final name never points at data still only in the cache.
  if (ok && regular_ && sync_ && ::fsync(fd_.get()) != 0) {
    error_ = errno_text("cannot sync", part_.empty() ? path_ : part_);
    ok = false;
  }
  // The descriptor is closed before the rename or unlink.
  fd_.reset();
  // An archive that could not be written whole (a full disk) is no use to
  // anyone: its space is given back, and an older archive stays as it was.
  if (!ok && !part_.empty()) (void)::unlink(part_.c_str());
  if (ok && !part_.empty() && ::rename(part_.c_str(), path_.c_str()) != 0) {
    error_ = errno_text("cannot rename", part_);
    ok = false;
  }
  if (ok && regular_ && sync_ && !part_.empty()) {
    // The new name is an entry of the folder: synced too, or a crash could
    // still show the older archive, or none.
    std::string dir = std::filesystem::path(path_).parent_path();
    // A bare name such as "a.qvs" has no parent, so the current folder is synced.
    if (dir.empty()) dir = ".";
    unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d || ::fsync(d.get()) != 0) {
      error_ = errno_text("cannot sync", dir);
      ok = false;
    }
  }
  if (!ok) *err = error_;
  return ok;
}

// "-" is a duplicate of descriptor 0, so closing fd_ leaves standard input open.
bool archive_reader::open(const std::string& path, std::string* err) {
  if (path == "-")
    fd_.reset(::fcntl(0, F_DUPFD_CLOEXEC, 0));
  else
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd_.get() < 0) {
    *err = (path == "-" ? std::string("standard input") : path) + ": " +
           std::strerror(errno);
    return false;
  }
  // Read once, front to back: a larger read-ahead, and pages that need not
  // be promoted as often used (which takes a lock for every page read).
  (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_NOREUSE);
  // A small archive is read with a buffer of its own size (plus the byte
  // that finds its end) rather than a whole one, which is zeroed on first
  // use.
  chunk_ = io_buffer;
  struct stat st;
  // For example a 300-byte archive reads 4096 bytes at a time, and a 100000-byte one reads 100001.
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size < static_cast<off_t>(io_buffer))
    chunk_ =
        std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
  std::uint8_t magic[sizeof archive_magic];
  std::size_t got = 0;
  // A short file fails the check just as wrong magic does.
  const bool whole =
      read_exact(magic, sizeof magic, &got) && got == sizeof magic;
  if (whole && std::memcmp(magic, archive_magic, sizeof magic) == 0) {
    // The magic alone decides the digest format: format 2 uses XXH3, and the format-1 magic uses
    // SHA-256.
    chain_.reset(archive_format);
  } else if (whole && std::memcmp(magic, archive_magic_v1, sizeof magic) == 0) {
    chain_.reset(1);
  } else {
    *err = (path == "-" ? std::string("standard input") : path) +
           ": not an archive of qvsmaster";
    return false;
  }
  return true;
}

// Refills buf_ with a single read whenever it is used up, which drops what it held. Payload spans
// into buf_ are therefore valid only until the next refill. It returns true at end of file with
// *got short, and false only on a read error. off_ follows every consumed byte.
bool archive_reader::read_exact(void* p, std::size_t n, std::size_t* got) {
  auto* out = static_cast<std::uint8_t*>(p);
  *got = 0;
  while (*got < n) {
    if (bpos_ == buf_.size()) {
      buf_.resize(chunk_);
      ssize_t r;
      do {
        r = ::read(fd_.get(), buf_.data(), chunk_);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        buf_.clear();
        bpos_ = 0;
        error_ = std::string("read error: ") + std::strerror(errno);
        return false;
      }
      buf_.resize(static_cast<std::size_t>(r));
      bpos_ = 0;
      if (r == 0) return true;  // end of file: *got says how much
    }
    const std::size_t take = std::min(n - *got, buf_.size() - bpos_);
    std::memcpy(out + *got, buf_.data() + bpos_, take);
    bpos_ += take;
    *got += take;
    off_ += take;
  }
  return true;
}

// failed_ is sticky: read_next returns -1 from then on, unless salvage clears it.
int archive_reader::fault(const std::string& why) {
  failed_ = true;
  error_ = why;
  return -1;
}

// A frame at `p` checks out when the digest stored just before it, chained over its head and
// payload, equals the digest stored after it. In format 2, `p` must be at least 8 + 16 = 24, past
// the magic and a digest.
bool archive_reader::frame_checks_at(std::uint64_t p, std::uint64_t size) {
  const std::size_t dsize = chain_.size();
  std::uint8_t head[max_digest_size + frame_head];
  if (p < sizeof archive_magic + dsize || p + frame_head + dsize > size)
    return false;
  if (::pread(fd_.get(), head, dsize + frame_head,
              static_cast<off_t>(p - dsize)) !=
      static_cast<ssize_t>(dsize + frame_head))
    return false;
  const char type = static_cast<char>(head[dsize]);
  const std::uint32_t len = get_be32(head + dsize + 1);
  if (!known_type(type) || type == frame_header ||
      len > (type == frame_data ? max_data_frame : max_text_frame) ||
      p + frame_head + len + dsize > size)
    return false;
  std::vector<std::uint8_t> body(len + dsize);
  if (::pread(fd_.get(), body.data(), body.size(),
              static_cast<off_t>(p + frame_head)) !=
      static_cast<ssize_t>(body.size()))
    return false;
  // A separate chain of the same format, so the reader's own chain_ is untouched by a candidate
  // that fails.
  digest_chain c(chain_.size() == 32 ? 1 : archive_format);
  c.set_prev(head);
  std::uint8_t want[max_digest_size];
  c.next(type, body.data(), len, want);
  return std::memcmp(want, body.data() + len, dsize) == 0;
}

// Without salvage, or on success, this returns read_next's result. Otherwise it scans forward from
// the byte after the failed frame's start, in windows of 1 MiB, testing each position with a frame
// type byte through pread.
int archive_reader::next(archive_frame& f) {
  f.after_damage = false;
  const int rc = read_next(f);
  if (rc >= 0 || !salvage_) return rc;
  // Look for the next frame that checks out, from the byte after the start
  // of the one that did not.
  const std::uint64_t from = last_start_;
  struct stat st {};
  // Salvage seeks and needs the file size, so it runs only on a regular file.
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return rc;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t dsize = chain_.size();
  constexpr std::size_t window = 1 << 20;
  std::vector<std::uint8_t> w(window + frame_head);
  for (std::uint64_t base = from + 1; base < size; base += window) {
    const ssize_t got =
        ::pread(fd_.get(), w.data(), w.size(), static_cast<off_t>(base));
    if (got <= 0) break;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(got), window);
    for (std::size_t i = 0; i < n; ++i) {
      const char t = static_cast<char>(w[i]);
      if (t != frame_data && t != frame_note && t != frame_end) continue;
      if (!frame_checks_at(base + i, size)) continue;
      const std::uint64_t p = base + i;
      // Notes the skipped stretch [from, p) along with the fault that caused it.
      damage_.push_back({from, p, error_});
      std::uint8_t prev[max_digest_size];
      if (::pread(fd_.get(), prev, dsize, static_cast<off_t>(p - dsize)) !=
          static_cast<ssize_t>(dsize))
        return rc;
      // Resumes the chain from the stored digest, so read_next's check of this frame matches the
      // one frame_checks_at made.
      chain_.set_prev(prev);
      // The file position, buffer and offset are reset together so read_exact continues at `p`.
      if (::lseek(fd_.get(), static_cast<off_t>(p), SEEK_SET) < 0) return rc;
      buf_.clear();
      bpos_ = 0;
      off_ = p;
      failed_ = false;
      error_.clear();
      const int again = read_next(f);
      f.after_damage = true;
      // If reading on fails again, this recurses and searches anew from the start of the frame
      // that failed.
      return again < 0 ? next(f) : again;
    }
  }
  // When nothing after the fault checks out, the rest of the file up to its end is recorded as
  // damaged.
  damage_.push_back({from, size, error_});
  return rc;
}

// A clean end of file counts only after an end frame, and any byte after that frame is a fault.
int archive_reader::read_next(archive_frame& f) {
  if (failed_) return -1;
  last_start_ = off_;
  const std::uint64_t at = off_;
  std::uint8_t head[frame_head];
  std::size_t got = 0;
  if (!read_exact(head, sizeof head, &got)) return fault(error_);
  if (got == 0) {
    if (seen_end_) return 0;
    return fault("archive truncated at byte " + std::to_string(at) + " after " +
                 std::to_string(index_) +
                 " frames: no end frame (the backup did not finish)");
  }
  if (seen_end_)
    return fault("data after the end frame at byte " + std::to_string(at));
  if (got < sizeof head)
    return fault("archive truncated inside frame " + std::to_string(index_) +
                 " at byte " + std::to_string(at));
  const char type = static_cast<char>(head[0]);
  const std::uint32_t len = get_be32(head + 1);
  if (!known_type(type))
    return fault("frame " + std::to_string(index_) + " at byte " +
                 std::to_string(at) + " has an unknown type");
  if (len > (type == frame_data ? max_data_frame : max_text_frame))
    return fault("frame " + std::to_string(index_) + " at byte " +
                 std::to_string(at) + " announces " + std::to_string(len) +
                 " bytes");
  // A damage record lets reading resume at a non-header frame even while index_ is still 0.
  if (index_ == 0 && type != frame_header && damage_.empty())
    return fault("first frame is not a header");
  f.type = type;
  f.offset = at;
  f.index = index_;
  const std::size_t dsize = chain_.size();
  std::uint8_t d[max_digest_size], want[max_digest_size];
  // The following read_exact for the digest is then served from the buffer without a refill, so
  // the span into buf_ stays valid.
  if (buf_.size() - bpos_ >= std::size_t{len} + dsize) {
    // The whole frame is in the buffer, which the digest's read below
    // cannot refill: the payload is used where it lies.
    f.payload = {buf_.data() + bpos_, len};
    bpos_ += len;
    off_ += len;
    got = len;
  } else {
    f.own.resize(len);
    if (!read_exact(f.own.data(), len, &got)) return fault(error_);
    f.payload = {f.own.data(), len};
  }
  std::size_t dgot = 0;
  // The digest is read only when the payload came whole; a short payload goes straight to the
  // truncation fault.
  if (got == len && !read_exact(d, dsize, &dgot)) return fault(error_);
  if (got < len || dgot < dsize)
    return fault("archive truncated inside frame " + std::to_string(index_) +
                 " at byte " + std::to_string(at));
  chain_.next(type, f.payload.data(), len, want);
  if (std::memcmp(d, want, dsize) != 0)
    return fault("digest mismatch in frame " + std::to_string(index_) +
                 " (bytes " + std::to_string(at) + " to " +
                 std::to_string(off_ - 1) + "): the archive is corrupted");
  ++index_;
  if (type == frame_end) seen_end_ = true;
  return 1;
}

// A regular file on standard input can be opened anew by that name. Anything else is copied in
// full into an unnamed file, whose descriptor stays open to keep the copy alive.
bool spool_standard_input(std::string* path, std::string* err) {
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    *path = "/dev/stdin";
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // O_TMPFILE makes a file with no name, which goes away when its last descriptor closes.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err =
        dir + ": cannot hold a copy of standard input: " + std::strerror(errno);
    return false;
  }
  std::vector<std::uint8_t> b(io_buffer);
  for (;;) {
    const ssize_t r = ::read(0, b.data(), b.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = std::string("standard input: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(r)) {
      const ssize_t w = ::write(fd, b.data() + off, r - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *err = dir + ": cannot hold a copy of standard input: " +
               std::strerror(errno);
        ::close(fd);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
  }
  *path = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

// With salvage off, the first frame read is the header, since read_next faults on any other first
// frame.
bool read_archive_header(const std::string& path,
                         std::map<std::string, std::string>* header,
                         std::string* err) {
  archive_reader r;
  if (!r.open(path, err)) return false;
  archive_frame f;
  if (r.next(f) != 1) {
    *err = "`" + path + "': " + r.error();
    return false;
  }
  *header = parse_fields(f.text());
  return true;
}

}  // namespace qvs::master

#include "codec/structread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/log.h"

namespace qvs {

// The block reader logs under the compression module's number.
constexpr int log_module = 2603;

constinit structread_state g_structread;

namespace {

constexpr std::size_t RA_SIZE = 65536;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Reads up to want bytes from the stream or descriptor, going on after
// short reads of pipes.  A regular file that comes short once it has
// reached the size it had when opened is at its end: asking again would
// give 0 (a file that grows meanwhile shows as changed by its status after
// the transfer).  The count, or -1 on an error.
long fill(compress_ctx* c, std::uint8_t* dst, long want) {
  if (c->stream != nullptr) {
    const std::size_t n =
        std::fread(dst, 1, static_cast<std::size_t>(want), c->stream);
    if (n < static_cast<std::size_t>(want) && std::ferror(c->stream)) return -1;
    return static_cast<long>(n);
  }
  if (c->fd_moved) {
    if (::lseek(c->fd, c->offset, SEEK_SET) < 0) return -1;
    c->fd_moved = false;
  }
  const off_t size =
      c->st != nullptr && S_ISREG(c->st->st_mode) ? c->st->st_size : -1;
  long got = 0;
  while (got < want) {
    const ssize_t n =
        ::read(c->fd, dst + got, static_cast<std::size_t>(want - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += n;
    if (got < want && size >= 0 && c->offset + got >= size) break;
  }
  return got;
}

// Drops the read-ahead; the descriptor then stands past the offset.
void ra_drop(compress_ctx* c) {
  if (g_structread.ra_len > g_structread.ra_pos) c->fd_moved = true;
  g_structread.ra_pos = g_structread.ra_len = 0;
}

// Puts the descriptor back at the source offset.
void fd_sync(compress_ctx* c) {
  if (c->fd_moved && ::lseek(c->fd, c->offset, SEEK_SET) >= 0) {
    c->fd_moved = false;
  }
}

// One chunk of the null test.  Regular files are read ahead in large reads
// (bounded by the data region); other sources chunk by chunk.
long read_chunk(compress_ctx* c, std::uint8_t* dst, long want, long hint) {
  if (!c->seek_holes || g_structread.rabuf == nullptr)
    return fill(c, dst, want);
  if (g_structread.ra_pos == g_structread.ra_len) {
    long n = std::clamp(hint, want, static_cast<long>(RA_SIZE));
    if (c->data_end > c->offset) {
      n = std::min<long>(n, std::max<long>(want, c->data_end - c->offset));
    } else if (c->data_end >= 0) {
      n = want;  // past the data region: a hole, its first chunk ends the block
    }
    const long got = fill(c, g_structread.rabuf.get(), n);
    if (got < 0) return -1;
    g_structread.ra_pos = 0;
    g_structread.ra_len = static_cast<std::size_t>(got);
  }
  const long n = std::min<long>(
      want, static_cast<long>(g_structread.ra_len - g_structread.ra_pos));
  std::memcpy(dst, g_structread.rabuf.get() + g_structread.ra_pos,
              static_cast<std::size_t>(n));
  g_structread.ra_pos += static_cast<std::size_t>(n);
  return n;
}

// On a regular file, the number of bytes from the source offset that lie in
// a hole (0 when the offset is in data or holes cannot be found).
off_t hole_ahead(compress_ctx* c) {
  if (!c->seek_holes) return 0;
  if (c->hole_end > c->offset) return c->hole_end - c->offset;
  if (c->data_end >= 0 && c->offset < c->data_end) return 0;
  ra_drop(c);
  c->fd_moved = true;  // SEEK_DATA and SEEK_HOLE move it
  const off_t d = ::lseek(c->fd, c->offset, SEEK_DATA);
  if (d < 0) {
    struct stat st;
    if (errno == ENXIO && fstat(c->fd, &st) == 0 && st.st_size > c->offset) {
      c->hole_end = st.st_size;  // only a hole up to the end
    } else if (errno != ENXIO) {
      c->seek_holes = false;  // not supported here: read everything
    }
    c->data_end = c->offset;
  } else if (d > c->offset) {
    c->hole_end = d;
    c->data_end = c->offset;
  } else {
    const off_t h = ::lseek(c->fd, c->offset, SEEK_HOLE);
    c->data_end = h > c->offset ? h : c->offset;
  }
  return c->hole_end > c->offset ? c->hole_end - c->offset : 0;
}

}  // namespace

void structread_begin(compress_ctx* c) {
  c->seek_holes = c->testnull && c->stream == nullptr && c->fd >= 0 &&
                  c->st != nullptr && S_ISREG(c->st->st_mode);
  if (c->seek_holes && g_structread.rabuf == nullptr) {
    g_structread.rabuf.reset(static_cast<std::uint8_t*>(xmalloc(RA_SIZE)));
  }
}

long structread_from(compress_ctx* c, std::uint8_t* buf, long count,
                     bool gathered) {
  if (count <= 0) return 0;
  if (!c->testnull) {
    if (c->eof) return 0;
    const long n = fill(c, buf, count);
    if (n < 0) return -1;
    if (n < count) {
      c->eof = true;
      KDLOG(50, 100, "Got only %ld bytes instead of %ld requested ", n, count);
    }
    c->offset += n;
    c->treated += n;
    return n;
  }
  const long cs = std::min<long>(NULL_CHUNK, count);
  long data = 0;
  if (c->held > 0) {
    data = std::min<long>(c->held, count);
    std::memcpy(buf, c->cache, static_cast<std::size_t>(data));
    c->held -= static_cast<int>(data);
    if (c->held > 0) {
      std::memmove(c->cache, c->cache + data,
                   static_cast<std::size_t>(c->held));
    }
  }
  while (data < count && !c->eof && c->held == 0) {
    const bool zero_mode = data == 0 && !gathered;
    const long want = zero_mode ? cs : std::min(cs, count - data);
    if (zero_mode && c->zeros > 0 && c->zeros + want > MAX_NULL_RUN) break;
    if (zero_mode) {
      // A hole of a regular file is zeros without reading it.
      const off_t hole = hole_ahead(c);
      const long room = (MAX_NULL_RUN - c->zeros) / want;
      const long k = std::min<long>(static_cast<long>(hole / want), room);
      if (k > 0) {
        c->zeros += k * want;
        c->offset += k * want;
        c->fd_moved = true;
        continue;
      }
    }
    std::uint8_t* dst = buf + data;
    const long n = read_chunk(c, dst, want, count - data);
    if (n < 0) {
      ra_drop(c);
      return -1;
    }
    if (n < want) {
      c->eof = true;
      KDLOG(50, 101,
            "Only read %ld bytes instead of %ld requested - end of "
            "file attained (pcompress->offset = %ld)",
            n, want, static_cast<long>(c->offset + n));
    }
    if (n == 0) break;
    c->offset += n;
    if (all_zero(dst, static_cast<std::size_t>(n))) {
      c->zeros += n;
      if (!zero_mode) break;
      continue;
    }
    if (c->zeros > 0) {
      // Data after zeros: the zeros go first, as a null block.
      std::memcpy(c->cache, dst, static_cast<std::size_t>(n));
      c->held = static_cast<int>(n);
      break;
    }
    data += n;
  }
  ra_drop(c);
  // The descriptor follows the offset whenever data or the end is returned;
  // a run of null blocks over holes costs no system call.
  if (data > 0 || c->eof) fd_sync(c);
  if (data > 0) {
    c->treated += data;
    return data;
  }
  if (c->zeros > 0 && !gathered) {
    c->treated += c->zeros;
    c->zeros = 0;
  }
  return 0;
}

long structread(compress_ctx* c, std::uint8_t* buf, long count) {
  return structread_from(c, buf, count, false);
}

void structread_reset() { g_structread.ra_pos = g_structread.ra_len = 0; }

void structread_free() { g_structread = structread_state{}; }

}  // namespace qvs

// qvsnotes: a stand-in Notes helper.  It serves a directory of database
// files ("*.nsf") to the agent over its standard input and output with the
// Notes tag protocol (notes/agent.h): it lists directories, and makes a
// consistent copy of a database for the backup to read.  Installed as the
// service "NOTES" (docs/notes.md).
//
//   qvsnotes DATADIR        (or QVSNOTES_DIR=DATADIR qvsnotes)
//
// Copies go to a private directory under $TMPDIR (else /tmp), removed when
// the agent ends the backup of the database and at exit.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/xlist.h"
#include "lib/xmalloc.h"
#include "notes/agent.h"

namespace qvs::notes_helper {
namespace {

// A copy is tried this many times while the database keeps changing.
constexpr int copy_attempts = 3;
constexpr std::size_t chunk = 64 * 1024;

struct helper {
  std::string datadir;
  std::string tmpdir;  // private, made at the first copy
  std::string copy;    // the copy the agent is reading, if any
  int copies = 0;
  long pause_ms = 0;  // QVSNOTES_COPY_PAUSE_MS: a pause after each chunk
};

void complain(const char* fmt, const char* a, const char* b = "") {
  std::fprintf(stderr, "qvsnotes: ");
  std::fprintf(stderr, fmt, a, b);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Whether the last "." of a name is followed by "nsf", in any case.
bool is_database_name(const std::string& n) {
  const std::size_t dot = n.rfind('.');
  return dot != std::string::npos &&
         ::strcasecmp(n.c_str() + dot + 1, NOTES_EXTENSION) == 0;
}

// "Lotus_Notes:/a/b" -> DATADIR/a/b.  False for a name outside the volume
// or one that climbs out of the data directory.
bool resolve(const helper& h, const char* name, std::string* path,
             std::string* why) {
  const std::size_t vl = std::strlen(NOTES_VOLUME);
  if (::strncasecmp(name, NOTES_VOLUME, vl) != 0) {
    *why = std::string("not a Lotus Notes name `") + name + "'";
    return false;
  }
  *path = h.datadir;
  const char* p = name + vl;
  while (*p != '\0') {
    while (is_sep(*p)) ++p;
    const char* e = p;
    while (*e != '\0' && !is_sep(*e)) ++e;
    const std::string c(p, e);
    if (c == "..") {
      *why = std::string("name `") + name + "' leaves the data directory";
      return false;
    }
    if (!c.empty() && c != ".") *path += "/" + c;
    p = e;
  }
  return true;
}

// The listing of one directory: subdirectories and databases, by name.
bool list_dir(const helper& h, const char* name, std::string* why) {
  std::string path;
  if (!resolve(h, name, &path, why)) return false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    *why = std::string("cannot list `") + name + "': " + std::strerror(errno);
    return false;
  }
  struct entry {
    std::string name;
    bool dir;
    struct stat st;
  };
  std::vector<entry> entries;
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::stat((path + "/" + n).c_str(), &st) != 0) continue;
    // A directory named like a database would be taken for one.
    if (S_ISDIR(st.st_mode) && !is_database_name(n))
      entries.push_back({n, true, st});
    else if (S_ISREG(st.st_mode) && is_database_name(n))
      entries.push_back({n, false, st});
  }
  ::closedir(d);
  // Elements are added at the head of the list: the last added goes first.
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name > b.name; });
  xlist* l = newlist();
  if (l == nullptr) {
    *why = "out of memory";
    return false;
  }
  bool ok = xlmodprop(l, "DIR", name) != nullptr;
  for (const entry& e : entries) {
    xelem* el = ok ? xaddelem(l) : nullptr;
    ok = el != nullptr;
    const std::string size = std::to_string(e.st.st_size);
    const std::string mtime = std::to_string(e.st.st_mtime);
    const std::pair<const char*, std::string> props[] = {
        {"MTIME", mtime},
        {"SIZE", size},
        {"TYPE", e.dir ? "DIR" : "DB"},
        {"NOM", e.name},
    };
    for (const auto& [k, v] : props) {
      if (!ok) break;
      xmem_ptr<char> value = xmstrdup(v);
      ok = value != nullptr && xputprop(el, k, value.get()) != nullptr;
      if (ok) (void)value.release();
    }
  }
  if (!ok) {
    (void)freelist(l);
    *why = "out of memory";
    return false;
  }
  const int rc = send_liste(stdout, l);
  (void)freelist(l);
  return rc == RETOUI;
}

void remove_copy(helper& h) {
  if (!h.copy.empty()) ::unlink(h.copy.c_str());
  h.copy.clear();
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_ino == b.st_ino &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One attempt: copies `src` into a new file of the private directory.
// 1: a consistent copy (*out names it); 0: the database changed meanwhile;
// -1: an error (*why).
int copy_once(helper& h, const std::string& src, std::string* out,
              std::string* why) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat before;
  if (in < 0 || ::fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
    *why = "cannot read `" + src + "'" +
           (in < 0 ? std::string(": ") + std::strerror(errno) : "");
    if (in >= 0) ::close(in);
    return -1;
  }
  const std::string dst =
      h.tmpdir + "/copy" + std::to_string(++h.copies) + "." + NOTES_EXTENSION;
  const int o =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (o < 0) {
    *why = "cannot create `" + dst + "': " + std::strerror(errno);
    ::close(in);
    return -1;
  }
  std::vector<char> buf(chunk);
  off_t total = 0;
  bool ok = true;
  // Up to the size it had: a database that grows while it is read would
  // otherwise keep the copy going; the check afterwards sees the change.
  while (total < before.st_size) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(before.st_size - total, static_cast<off_t>(chunk)));
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "read error on `" + src + "': " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(o, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *why = "write error on `" + dst + "': " + std::strerror(errno);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
    total += n;
    if (h.pause_ms > 0) ::usleep(static_cast<useconds_t>(h.pause_ms) * 1000);
  }
  struct stat after;
  const bool stable = ok && ::fstat(in, &after) == 0 &&
                      same_state(before, after) && total == before.st_size;
  ::close(in);
  if (ok) {
    // The copy carries the database's permissions and times.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ok = ::fchmod(o, (before.st_mode & 07777) | S_IRUSR) == 0 &&
         ::futimens(o, times) == 0;
    if (!ok) *why = "cannot set the times of `" + dst + "'";
  }
  if (::close(o) != 0 && ok) {
    *why = "write error on `" + dst + "'";
    ok = false;
  }
  if (!ok || !stable) {
    ::unlink(dst.c_str());
    return ok ? 0 : -1;
  }
  *out = dst;
  return 1;
}

// Answers the last argument of a backup request: the copy's name,
// "<NOT_MODIFIED>", or an error.
void backup(helper& h, const std::string& src, long long since) {
  remove_copy(h);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)send_error(stdout, ("no database `" + src + "'").c_str());
    return;
  }
  if (since > 0 && st.st_mtime <= since) {
    (void)send_arg(stdout, NOTES_NOT_MODIFIED);
    return;
  }
  if (h.tmpdir.empty()) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") +
                       "/qvsnotes-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      (void)send_error(stdout, "cannot make a directory for the copies");
      return;
    }
    h.tmpdir = tmpl;
  }
  std::string why;
  for (int attempt = 0; attempt < copy_attempts; ++attempt) {
    std::string out;
    const int r = copy_once(h, src, &out, &why);
    if (r == 1) {
      h.copy = out;
      (void)send_arg(stdout, out.c_str());
      return;
    }
    if (r < 0) {
      (void)send_error(stdout, why.c_str());
      return;
    }
    complain("`%s' changed during the copy%s", src.c_str(),
             attempt + 1 < copy_attempts ? ": copied again" : "");
  }
  (void)send_error(
      stdout,
      ("database `" + src + "' kept changing while it was copied").c_str());
}

int serve(helper& h) {
  if (send_ok(stdout) != RETOUI) return 1;
  for (;;) {
    notes_line cmd;
    if (tofreadcmd(&cmd, 0) != RETOUI) {
      if (std::feof(stdin) || std::ferror(stdin)) break;
      (void)send_error(stdout, "a command was expected");
      continue;
    }
    const std::string c = cmd.c_str();
    if (c == NOTES_CMD_END) break;
    if (c == NOTES_CMD_ENDBACKUP) {
      remove_copy(h);
      (void)send_ok(stdout);
      continue;
    }
    if (c != NOTES_CMD_LIST && c != NOTES_CMD_BACKUP) {
      (void)send_error(stdout, ("unknown command " + c).c_str());
      continue;
    }
    (void)send_ok(stdout);
    notes_line name;
    if (tofreadarg(&name, 0) != RETOUI) {
      if (std::feof(stdin)) break;
      (void)send_error(stdout, "a name was expected");
      continue;
    }
    std::string why;
    if (c == NOTES_CMD_LIST) {
      if (!list_dir(h, name.c_str(), &why))
        (void)send_error(stdout, why.c_str());
      continue;
    }
    std::string path;
    if (!resolve(h, name.c_str(), &path, &why) ||
        !is_database_name(path.substr(path.rfind('/') + 1))) {
      (void)send_error(
          stdout, why.empty()
                      ? ("not a database: " + std::string(name.c_str())).c_str()
                      : why.c_str());
      continue;
    }
    (void)send_ok(stdout);
    notes_line since;
    if (tofreadarg(&since, 0) != RETOUI) {
      if (std::feof(stdin)) break;
      (void)send_error(stdout, "a time was expected");
      continue;
    }
    backup(h, path, std::atoll(since.c_str()));
  }
  return 0;
}

}  // namespace
}  // namespace qvs::notes_helper

int main(int argc, char** argv) {
  using namespace qvs;
  using namespace qvs::notes_helper;
  helper h;
  const char* dir = argc > 1 ? argv[1] : std::getenv("QVSNOTES_DIR");
  struct stat st;
  if (dir == nullptr || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr,
                 "usage: qvsnotes DATADIR (or QVSNOTES_DIR=DATADIR): a "
                 "directory of .nsf databases\n");
    (void)send_error(stdout, "qvsnotes: no data directory");
    return 2;
  }
  h.datadir = dir;
  while (h.datadir.size() > 1 && h.datadir.back() == '/') h.datadir.pop_back();
  if (const char* p = std::getenv("QVSNOTES_COPY_PAUSE_MS"))
    h.pause_ms = std::atol(p);
  g_notes.input = stdin;
  const int rc = serve(h);
  remove_copy(h);
  if (!h.tmpdir.empty()) ::rmdir(h.tmpdir.c_str());
  return rc;
}

#include "tools/qvsmaster/tree_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "lib/xreg.h"

namespace qvs::master {

namespace {

// An expression compiled for this thread's use alone (a match writes into
// the compiled form).
class own_regex {
 public:
  explicit own_regex(const std::string& re)
      : re_(re.empty() ? nullptr : xregcmp(re.c_str())) {}
  ~own_regex() { xregfree(re_); }
  own_regex(const own_regex&) = delete;
  own_regex& operator=(const own_regex&) = delete;
  bool given() const { return re_ != nullptr; }
  bool matches(const std::string& s) const {
    return re_ != nullptr && xregxec(re_, s.c_str()) == 1;
  }

 private:
  xregexp* re_;
};

}  // namespace

bool count_trees(const count_rules& rules,
                 std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop, tree_total* out) {
  const own_regex inc(rules.include), exc(rules.exclude), skip(rules.skip_dirs);
  // As the agent takes a file: a name the include expression matches is
  // taken; with an include expression alone, nothing else is; a name the
  // exclude expression matches is not.
  auto taken = [&](const std::string& name) {
    if (inc.matches(name)) return true;
    if (inc.given() && !exc.given()) return false;
    return !exc.matches(name);
  };
  std::set<std::pair<dev_t, ino_t>> dirs_seen, linked_seen;
  std::uint64_t steps = 0;
  auto go_on = [&]() {
    if (stop.load(std::memory_order_relaxed)) return false;
    return (++steps & 255) != 0 || std::chrono::steady_clock::now() < deadline;
  };
  auto count_file = [&](const struct stat& st) {
    ++out->entries;
    if (!S_ISREG(st.st_mode)) return;
    if (rules.since >= 0 && st.st_mtime <= rules.since &&
        st.st_ctime <= rules.since)
      return;  // sent as unchanged: no contents read
    if (st.st_nlink > 1 && !linked_seen.insert({st.st_dev, st.st_ino}).second)
      return;  // a further name of a file counted already
    out->bytes += static_cast<std::uint64_t>(st.st_size);
  };
  const int stat_flags = rules.follow ? 0 : AT_SYMLINK_NOFOLLOW;
  for (const std::string& root : rules.roots) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, root.c_str(), &st, stat_flags) != 0) continue;
    count_file(st);
    if (!S_ISDIR(st.st_mode)) continue;
    const dev_t root_dev = st.st_dev;
    dirs_seen.insert({st.st_dev, st.st_ino});
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                             (rules.follow ? 0 : O_NOFOLLOW));
      if (fd < 0) continue;
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        continue;
      }
      const std::string prefix = dir == "/" ? dir : dir + "/";
      while (const dirent* e = ::readdir(d)) {
        if (!go_on()) {
          ::closedir(d);
          return false;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fstatat(fd, e->d_name, &st, stat_flags) != 0) continue;
        const std::string full = prefix + name;
        if (S_ISDIR(st.st_mode)) {
          // A directory is sent; it is walked unless excluded, on another
          // file system under --one-file-system, or seen already.
          ++out->entries;
          if (skip.matches(full)) continue;
          if (rules.one_file_system && st.st_dev != root_dev) continue;
          if (!dirs_seen.insert({st.st_dev, st.st_ino}).second) continue;
          stack.push_back(full);
        } else if (taken(full)) {
          count_file(st);
        }
      }
      ::closedir(d);
    }
  }
  return true;
}

tree_counter::~tree_counter() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void tree_counter::start(count_rules rules, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  thread_ = std::thread([this, r = std::move(rules), deadline]() {
    tree_total t;
    if (count_trees(r, deadline, stop_, &t)) {
      total_ = t;
      done_.store(true, std::memory_order_release);
    }
  });
}

}  // namespace qvs::master

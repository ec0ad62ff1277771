#pragma once
// A quick count of what a backup of local trees will read, for the share
// and the time left on its progress line: the entries and the bytes of the
// files, walked as the agent will walk them (same exclusions, same file
// system rule, links followed or not), in a thread of its own so that the
// backup never waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qvs::master {

struct count_rules {
  std::vector<std::string> roots{};  // absolute paths
  // The agent's expressions (s_rexi, s_rexe) and the directories not
  // walked, as the backup gives them; "" for none.
  std::string include{}, exclude{}, skip_dirs{};
  long long since = -1;  // incremental: only files changed after it count
  bool follow = false;
  bool one_file_system = false;
};

struct tree_total {
  std::uint64_t entries = 0;  // every name the backup will send a record of
  std::uint64_t bytes = 0;    // the contents it will read (holes included)
};

// Walks the roots.  False, *out partial, when `stop` was set or `deadline`
// passed first.
bool count_trees(const count_rules& rules,
                 std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop, tree_total* out);

// count_trees in a thread of its own.
class tree_counter {
 public:
  tree_counter() = default;
  ~tree_counter();
  tree_counter(const tree_counter&) = delete;
  tree_counter& operator=(const tree_counter&) = delete;
  // Starts the count; it gives up after `limit`.
  void start(count_rules rules, std::chrono::milliseconds limit);
  // The total once counted; null before, and for good when given up.
  const tree_total* total() const {
    return done_.load(std::memory_order_acquire) ? &total_ : nullptr;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  tree_total total_;
};

}  // namespace qvs::master

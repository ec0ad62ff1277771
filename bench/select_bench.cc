// Selection speed: a compiled inclusion expression and the name patterns of
// a filter matched against one million realistic paths, next to POSIX
// regexec on the equivalent extended expression and fnmatch on the same
// patterns.  Rates are reported as paths per second ("items_per_second").

#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <regex.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/criteria.h"
#include "lib/xmalloc.h"
#include "lib/xreg.h"

namespace {

using namespace qvs;

constexpr std::size_t NPATHS = 1'000'000;

// Paths of a file server: home and project trees of varying depth, source,
// build and log files.
const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    static const char* const tops[] = {"/home", "/srv/projects", "/var/log",
                                       "/opt/app", "/usr/local/src"};
    static const char* const dirs[] = {"src",  "include", "build", "doc",
                                       "test", "lib",     "tmp",   "obj"};
    static const char* const exts[] = {".c",   ".h",  ".o",  ".txt",
                                       ".log", ".cc", ".py", ""};
    std::vector<std::string> v;
    v.reserve(NPATHS);
    unsigned x = 12345;
    auto next = [&x] {
      x = x * 1103515245u + 12345u;
      return x >> 8;
    };
    char buf[256];
    for (std::size_t i = 0; i < NPATHS; i++) {
      std::string p = tops[next() % 5];
      p += "/user" + std::to_string(next() % 200);
      int depth = 1 + static_cast<int>(next() % 5);
      for (int d = 0; d < depth; d++) {
        p += '/';
        p += dirs[next() % 8];
        if (next() % 3 == 0) p += std::to_string(next() % 50);
      }
      std::snprintf(buf, sizeof buf, "/file_%u%s", next() % 100000,
                    exts[next() % 8]);
      p += buf;
      v.push_back(std::move(p));
    }
    return v;
  }();
  return all;
}

// The same language in both engines: sources under a project or home tree.
constexpr const char* INCLUDE_RE =
    "^/(home|srv/projects)/[^/]+/.*\\.(c|h|cc)$0$";
constexpr const char* INCLUDE_ERE =
    "^/(home|srv/projects)/[^/]+/.*\\.(c|h|cc)$";

void BM_xregxec(benchmark::State& state) {
  const auto& v = paths();
  xregexp* r = xregcmp(INCLUDE_RE);
  if (r == nullptr) {
    state.SkipWithError("xregcmp failed");
    return;
  }
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : v) hits += xregxec(r, p.c_str());
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matched"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * v.size()));
  xregfree(r);
}
BENCHMARK(BM_xregxec)->Unit(benchmark::kMillisecond);

void BM_posix_regexec(benchmark::State& state) {
  const auto& v = paths();
  regex_t re;
  if (regcomp(&re, INCLUDE_ERE, REG_EXTENDED | REG_NOSUB) != 0) {
    state.SkipWithError("regcomp failed");
    return;
  }
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : v)
      hits += regexec(&re, p.c_str(), 0, nullptr, 0) == 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matched"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * v.size()));
  regfree(&re);
}
BENCHMARK(BM_posix_regexec)->Unit(benchmark::kMillisecond);

// The name tests of the filter "-name *.c -o -name *.h -o -name *.cc".
void BM_filter_names(benchmark::State& state) {
  const auto& v = paths();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : v)
      hits += smatch(p.c_str(), "*.c") == RETOUI ||
              smatch(p.c_str(), "*.h") == RETOUI ||
              smatch(p.c_str(), "*.cc") == RETOUI;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matched"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_filter_names)->Unit(benchmark::kMillisecond);

void BM_posix_fnmatch(benchmark::State& state) {
  const auto& v = paths();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const std::string& p : v) {
      const char* base = std::strrchr(p.c_str(), '/');
      base = base != nullptr ? base + 1 : p.c_str();
      hits += fnmatch("*.c", base, 0) == 0 || fnmatch("*.h", base, 0) == 0 ||
              fnmatch("*.cc", base, 0) == 0;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.counters["matched"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_posix_fnmatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

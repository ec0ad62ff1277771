// Costs of the foundation library on the hot paths: pooled allocation
// against the system allocator, a disabled log call, and hash lookups.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/blockpool.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/xmalloc.h"

namespace qvs {
namespace {

constexpr int log_module = 2015;

void BM_xmalloc_xmfree(benchmark::State& state) {
  // The Arg value: 24, 200 or 1500 bytes.
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = xmalloc(n);
    benchmark::DoNotOptimize(p);
    (void)xmfree(p);
  }
}
// The same three sizes as the malloc benchmark, so each pair compares directly.
BENCHMARK(BM_xmalloc_xmfree)->Arg(24)->Arg(200)->Arg(1500);

void BM_malloc_free(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(n);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_malloc_free)->Arg(24)->Arg(200)->Arg(1500);

void BM_rxmalloc_rxmfree(benchmark::State& state) {
  for (auto _ : state) {
    // One fixed size of 4096 bytes.
    void* p = rxmalloc(4096);
    benchmark::DoNotOptimize(p);
    rxmfree(p);
  }
}
BENCHMARK(BM_rxmalloc_rxmfree);

void BM_kdlog_disabled(benchmark::State& state) {
  (void)xlog_setlevel(20);
  int i = 0;
  for (auto _ : state) {
    KDLOG(60, 10, "entry %d of `%s'", i++, "name");
    // Keeps the call and the i++ from being hoisted out of the loop or merged across iterations.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_kdlog_disabled);

struct named {
  const char* name;
};

void BM_hlec(benchmark::State& state) {
  std::vector<std::string> names;
  std::vector<named> recs;
  for (int i = 0; i < 1000; ++i)
    names.push_back("HOSTNAME_KEY_" + std::to_string(i));
  // recs is built only after names is complete: growing names could move short strings and leave
  // earlier c_str pointers dangling.
  for (auto& n : names) recs.push_back({n.c_str()});
  htable* t = hini(201, HKEY_TEXT, nullptr);
  for (auto& r : recs) (void)hins(t, &r);
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through all 1000 names in turn, so each lookup asks for a name that was inserted.
    benchmark::DoNotOptimize(hlec(t, names[i++ % names.size()].c_str()));
  }
  (void)hfin(t);
}
BENCHMARK(BM_hlec);

}  // namespace
}  // namespace qvs

BENCHMARK_MAIN();

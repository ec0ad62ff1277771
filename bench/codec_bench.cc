// Throughput of the block codecs against LZ4 and of the checksums against
// memcpy, measured side by side in one run; the ratios are printed at the end.
//
// Codecs: a corpus of 63488-byte blocks (the default data block), half text
// and half machine code, cut from files of this machine.  Checksums: one
// 64 KiB block, hot in cache.

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "codec/lz.h"

namespace {

using bytes = std::vector<std::uint8_t>;
// Every cut block is exactly this long; the codec and LZ4 destination buffers are sized from it.
constexpr std::size_t BLOCK = 63488;
// The text pass asks for this many blocks; the binary pass then asks for as many as the text pass
// really produced, so both kinds stay equal in count even when the text files run short.
constexpr std::size_t BLOCKS_PER_KIND = 16;

// An unopenable file yields an empty vector, because the stream buffer of a failed ifstream
// reports end of file at once; a missing corpus file therefore just adds nothing.
bytes slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// Appends blocks cut from the files until `want` blocks of this kind exist.
void cut_blocks(std::vector<bytes>& out, const std::vector<const char*>& files,
                std::size_t want) {
  // The files are joined into one pool before cutting, so a block may span the end of one file and
  // the start of the next.
  bytes pool;
  for (const char* f : files) {
    // Reading stops once the pool holds enough for want blocks; want 16 needs 16 * 63488 = 1015808
    // bytes, and the files after that point are never opened.
    if (pool.size() >= want * BLOCK) break;
    bytes b = slurp(f);
    pool.insert(pool.end(), b.begin(), b.end());
  }
  // Whole blocks are cut from the start of the pool and a shorter remainder is dropped: a pool of
  // 200000 bytes gives 3 blocks (190464 bytes).
  for (std::size_t i = 0; i < want && (i + 1) * BLOCK <= pool.size(); ++i)
    out.emplace_back(pool.begin() + i * BLOCK, pool.begin() + (i + 1) * BLOCK);
}

// Built once: text blocks first, then binary ones; total is the summed input size on which every
// bytes-per-second figure rests.
struct corpus {
  std::vector<bytes> blocks;
  std::size_t total = 0;
  corpus() {
    cut_blocks(blocks,
               {"/usr/share/common-licenses/GPL-3",
                "/usr/share/common-licenses/GPL-2",
                "/usr/share/common-licenses/LGPL-3",
                "/usr/share/common-licenses/LGPL-2.1",
                "/usr/share/common-licenses/Apache-2.0",
                "/usr/share/common-licenses/GFDL-1.3",
                "/usr/share/common-licenses/MPL-2.0",
                "/usr/share/common-licenses/Artistic",
                "/usr/include/stdlib.h", "/usr/include/unistd.h",
                "/usr/include/stdio.h", "/usr/include/string.h",
                "/usr/include/lz4.h", "/usr/include/openssl/evp.h",
                "/usr/include/openssl/ssl.h", "/usr/include/benchmark/benchmark.h",
                "/usr/include/gtest/gtest.h", "/usr/include/openssl/x509.h"},
               BLOCKS_PER_KIND);
    // May be below BLOCKS_PER_KIND when the text files are short.
    std::size_t text = blocks.size();
    cut_blocks(blocks,
               {"/usr/bin/bash", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                "/usr/bin/cmake"},
               text);  // as many binary blocks as text ones
    // Every block is BLOCK bytes, so total equals blocks.size() * BLOCK.
    for (const bytes& b : blocks) total += b.size();
    // An empty corpus is only reported; the benchmarks still run, looping over zero blocks.
    if (blocks.empty()) std::fprintf(stderr, "no corpus files found\n");
  }
};

// A function-local static, so the files are read on the first call, before the first benchmark's
// timed loop, and shared read-only afterwards.
const corpus& the_corpus() {
  static const corpus c;
  return c;
}

// The identity action fills out.identity, whose memory field gives the size of the work buffer
// passed to every later compress call.
template <qvs::compress_fn Fn>
void BM_compress(benchmark::State& state) {
  const corpus& c = the_corpus();
  qvs::compress_out out;
  Fn(qvs::COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out);
  bytes wrk(out.identity->memory);
  bytes dst(BLOCK + qvs::COMPRESS_OVERRUN);
  // Compressed bytes summed over all iterations, so ratio is output per input byte: 0.4 means the
  // streams take 40% of the input.
  std::size_t stored = 0;
  for (auto _ : state) {
    for (const bytes& b : c.blocks) {
      Fn(qvs::COMPRESS_ACTION_COMPRESS, wrk.data(), b.data(),
         static_cast<std::uint32_t>(b.size()), dst.data(),
         static_cast<std::uint32_t>(dst.size()), &out);
      stored += out.dst_len;
      // Keeps the output observable so the call is not dropped as dead code.
      benchmark::DoNotOptimize(dst.data());
    }
  }
  // Counts input bytes, not compressed ones: each iteration runs the whole corpus.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total));
  state.counters["ratio"] = static_cast<double>(stored) /
                            static_cast<double>(state.iterations() * c.total);
}

// Every block is compressed once before the timed loop, so only decompression is measured.
template <qvs::compress_fn Fn>
void BM_expand(benchmark::State& state) {
  const corpus& c = the_corpus();
  qvs::compress_out out;
  Fn(qvs::COMPRESS_ACTION_IDENTITY, nullptr, nullptr, 0, nullptr, 0, &out);
  bytes wrk(out.identity->memory);
  std::vector<bytes> streams;
  for (const bytes& b : c.blocks) {
    bytes s(BLOCK + qvs::COMPRESS_OVERRUN);
    Fn(qvs::COMPRESS_ACTION_COMPRESS, wrk.data(), b.data(),
       static_cast<std::uint32_t>(b.size()), s.data(),
       static_cast<std::uint32_t>(s.size()), &out);
    // Trimming to dst_len makes the length passed to decompress exactly the stream's size.
    s.resize(out.dst_len);
    streams.push_back(std::move(s));
  }
  // Holds exactly one block, with no extra room.
  bytes dst(BLOCK);
  for (auto _ : state) {
    for (const bytes& s : streams) {
      // Any return other than the action asked for marks the run as failed; the reporter then
      // ignores it.
      if (Fn(qvs::COMPRESS_ACTION_DECOMPRESS, wrk.data(), s.data(),
             static_cast<std::uint32_t>(s.size()), dst.data(),
             static_cast<std::uint32_t>(dst.size()),
             &out) != qvs::COMPRESS_ACTION_DECOMPRESS)
        state.SkipWithError("stream refused");
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total));
}

void BM_LZ4_compress(benchmark::State& state) {
  const corpus& c = the_corpus();
  // LZ4_compressBound gives the worst-case output for one block, so LZ4 always has room to
  // compress.
  bytes dst(LZ4_compressBound(BLOCK));
  std::size_t stored = 0;
  for (auto _ : state) {
    for (const bytes& b : c.blocks) {
      stored += static_cast<std::size_t>(LZ4_compress_default(
          reinterpret_cast<const char*>(b.data()),
          reinterpret_cast<char*>(dst.data()), static_cast<int>(b.size()),
          static_cast<int>(dst.size())));
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total));
  state.counters["ratio"] = static_cast<double>(stored) /
                            static_cast<double>(state.iterations() * c.total);
  // Records how many blocks the corpus held, beside the rates.
  state.counters["blocks"] = static_cast<double>(c.blocks.size());
}

void BM_LZ4_decompress(benchmark::State& state) {
  const corpus& c = the_corpus();
  std::vector<bytes> streams;
  for (const bytes& b : c.blocks) {
    bytes s(LZ4_compressBound(BLOCK));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(b.data()),
                                 reinterpret_cast<char*>(s.data()),
                                 static_cast<int>(b.size()),
                                 static_cast<int>(s.size()));
    s.resize(static_cast<std::size_t>(n));
    streams.push_back(std::move(s));
  }
  bytes dst(BLOCK);
  for (auto _ : state) {
    for (const bytes& s : streams) {
      // A negative result means LZ4 rejected the stream or the output did not fit.
      if (LZ4_decompress_safe(reinterpret_cast<const char*>(s.data()),
                              reinterpret_cast<char*>(dst.data()),
                              static_cast<int>(s.size()),
                              static_cast<int>(dst.size())) < 0)
        state.SkipWithError("stream refused");
      benchmark::DoNotOptimize(dst.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.total));
}

// One 64 KiB block of the corpus, hot in cache.
const bytes& hot_block() {
  // Blocks are appended until at least 65536 bytes are gathered; two blocks (126976 bytes) already
  // reach that.
  static const bytes b = [] {
    bytes out;
    for (const bytes& blk : the_corpus().blocks) {
      out.insert(out.end(), blk.begin(), blk.end());
      if (out.size() >= 65536) break;
    }
    // Truncates the surplus and, when the corpus is short or empty, pads with a fixed byte value,
    // so the block is always 65536 bytes.
    out.resize(65536, 0x5A);
    return out;
  }();
  return b;
}

void BM_memcpy_64k(benchmark::State& state) {
  const bytes& src = hot_block();
  bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Forces the copied bytes to count as observed, so identical copies in successive iterations
    // are not merged or removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The accumulator starts once and keeps running across iterations; each iteration adds the same 64
// KiB to it rather than restarting.
template <int Type>
void BM_chksum_64k(benchmark::State& state) {
  const bytes& src = hot_block();
  qvs::chksum_acc acc;
  qvs::chksum_start(acc, Type);
  for (auto _ : state) {
    qvs::chksum_add(acc, src.data(), src.size());
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The definition, one byte at a time: what the vector code saves.
template <int Type>
void BM_chksum_bytewise_64k(benchmark::State& state) {
  const bytes& src = hot_block();
  qvs::chksum_acc acc;
  qvs::chksum_start(acc, Type);
  for (auto _ : state) {
    // Same setup as the vector version, so the two rates compare directly.
    qvs::chksum_add_bytewise(acc, src.data(), src.size());
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// Plain function names let the reporter find each result by name.
void BM_LZ1_compress(benchmark::State& s) { BM_compress<qvs::lz1_compress>(s); }
void BM_LZ1_expand(benchmark::State& s) { BM_expand<qvs::lz1_compress>(s); }
void BM_LZ3_3_compress(benchmark::State& s) {
  BM_compress<qvs::lz3_3_compress>(s);
}
void BM_LZ3_3_expand(benchmark::State& s) { BM_expand<qvs::lz3_3_compress>(s); }
void BM_crc_64k(benchmark::State& s) { BM_chksum_64k<qvs::CHKSUM_CRC>(s); }
void BM_fletcher_64k(benchmark::State& s) {
  BM_chksum_64k<qvs::CHKSUM_FLETCHER>(s);
}
void BM_bytesum_64k(benchmark::State& s) {
  BM_chksum_64k<qvs::CHKSUM_BYTESUM>(s);
}
void BM_fletcher_bytewise_64k(benchmark::State& s) {
  BM_chksum_bytewise_64k<qvs::CHKSUM_FLETCHER>(s);
}

// Registration order sets the table order; with random interleaving the execution order can
// differ.
BENCHMARK(BM_LZ4_compress);
BENCHMARK(BM_LZ1_compress);
BENCHMARK(BM_LZ3_3_compress);
BENCHMARK(BM_LZ4_decompress);
BENCHMARK(BM_LZ1_expand);
BENCHMARK(BM_LZ3_3_expand);
BENCHMARK(BM_memcpy_64k);
BENCHMARK(BM_crc_64k);
BENCHMARK(BM_fletcher_64k);
BENCHMARK(BM_bytesum_64k);
BENCHMARK(BM_fletcher_bytewise_64k);

// Prints the console table, then the ratios of the throughputs of this run
// (the median of the repetitions when there are several).
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // bytes_per_second is read from each run's counters; runs without it are skipped, and so are
  // runs that ended with an error.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      // With repetitions the median aggregate is kept; plain runs overwrite one another, so the
      // last one stands.
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[name] = it->second.value;
      } else {
        last_[name] = it->second.value;
      }
    }
  }
  // Runs after every report, so both maps are complete when the ratios print.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nThroughput ratios (same run):\n");
    // The last argument is the lowest acceptable ratio; a result under it is flagged.
    ratio("LZ1 compress / LZ4 compress", "BM_LZ1_compress", "BM_LZ4_compress",
          0.6);
    ratio("LZ1 expand / LZ4 decompress", "BM_LZ1_expand", "BM_LZ4_decompress",
          0.4);
    ratio("LZ3_3 compress / LZ4 compress", "BM_LZ3_3_compress",
          "BM_LZ4_compress", 0.33);
    ratio("LZ3_3 expand / LZ4 decompress", "BM_LZ3_3_expand",
          "BM_LZ4_decompress", 0.3);
    ratio("CRC / memcpy", "BM_crc_64k", "BM_memcpy_64k", 0.5);
    ratio("Fletcher / memcpy", "BM_fletcher_64k", "BM_memcpy_64k", 0.5);
    ratio("byte sum / memcpy", "BM_bytesum_64k", "BM_memcpy_64k", 0.5);
    // Target 0 prints the ratio without a check.
    ratio("Fletcher byte loop / memcpy", "BM_fletcher_bytewise_64k",
          "BM_memcpy_64k", 0);
    std::fflush(stdout);
  }

 private:
  // Prefers the median, then the last plain run, and gives 0 for a benchmark that never reported,
  // such as one filtered out.
  double get(const std::string& name) const {
    auto m = median_.find(name);
    if (m != median_.end()) return m->second;
    auto l = last_.find(name);
    return l != last_.end() ? l->second : 0;
  }
  void ratio(const char* what, const char* num, const char* den,
             double target) const {
    double a = get(num), b = get(den);
    // A missing side drops the line rather than printing zero or dividing by zero.
    if (a <= 0 || b <= 0) return;
    if (target > 0)
      std::printf("  %-32s %6.3f  (target %.2f)%s\n", what, a / b, target,
                  a / b >= target ? "" : "  BELOW TARGET");
    else
      std::printf("  %-32s %6.3f\n", what, a / b);
  }
  std::map<std::string, double> median_, last_;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the benchmarks run interleaved in a random order
  // unless asked otherwise, so that a slow phase of a shared machine falls
  // on both sides of a ratio rather than on one of them.
  std::vector<char*> args(argv, argv + argc);
  // A writable array because Initialize takes char** and may remove entries it consumes.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  // Put right after the program name so that a later --benchmark_enable_random_interleaving=false
  // on the command line overrides it.
  args.insert(args.begin() + 1, interleave);
  // Keeps the array ending in a null pointer as argv does.
  args.push_back(nullptr);
  // Counts the inserted flag; Initialize lowers n for every flag it consumes.
  int n = argc + 1;
  benchmark::Initialize(&n, args.data());
  argc = n;
  argv = args.data();
  // Any argument left unconsumed ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  // The reporter prints the usual console table and then adds the ratio table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

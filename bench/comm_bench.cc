// Throughput of the packet writer: 1 GiB sent as 64512-byte rwrite1 packets
// over a socketpair to a reader process, against a plain loop of 64 KiB
// write calls on the same kind of socketpair.  After the runs the ratio of
// the best times is printed (rwrite1 / plain, 1.0 = as fast as the plain
// loop).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/conn.h"
#include "comm/packet.h"
#include "comm/transfer.h"
#include "lib/blockpool.h"

namespace {

using namespace qvs;

constexpr std::int64_t total_bytes = 1LL << 30;
constexpr int packet_body = 64512;
constexpr int plain_chunk = 65536;

double best_plain = 0;  // seconds
double best_rwrite1 = 0;

// A child that reads and drops everything until end of stream.
struct reader {
  int fd = -1;  // the writer's end
  pid_t pid = -1;
  reader() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      std::vector<char> buf(256 * 1024);
      while (::read(sv[1], buf.data(), buf.size()) > 0) {
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd = sv[0];
  }
  // Closes the writer's end and waits for the reader to drain it all.
  void finish() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    pid = -1;
  }
  ~reader() { finish(); }
};

void keep_best(double* best, double s) {
  if (*best == 0 || s < *best) *best = s;
}

void BM_PlainWriteLoop(benchmark::State& state) {
  std::vector<char> buf(plain_chunk, 'p');
  for (auto _ : state) {
    reader r;
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t left = total_bytes;
    while (left > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::int64_t>(left, plain_chunk));
      const char* p = buf.data();
      std::size_t rest = n;
      while (rest > 0) {
        const ssize_t w = ::write(r.fd, p, rest);
        if (w <= 0) {
          state.SkipWithError("write failed");
          return;
        }
        p += w;
        rest -= static_cast<std::size_t>(w);
      }
      left -= static_cast<std::int64_t>(n);
    }
    r.finish();
    keep_best(&best_plain, std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - t0)
                               .count());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes);
}

void BM_Rwrite1Packets(benchmark::State& state) {
  for (auto _ : state) {
    reader r;
    pconn* c = alloc_pconn();
    c->sockfd = r.fd;
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t left = total_bytes;
    while (left > 0) {
      int len = static_cast<int>(std::min<std::int64_t>(left, packet_body));
      auto* block = static_cast<char*>(rxmalloc(packet_body + 8));
      int err = 0;
      if (rwrite1(c, NR_OK, 0, block, &len, 0, block, &rxmfree, &err) != 1) {
        state.SkipWithError("rwrite1 failed");
        break;
      }
      left -= len;
    }
    c->sockfd = -1;  // the reader's socket is closed by finish()
    free_pconn(c);
    r.finish();
    keep_best(&best_rwrite1, std::chrono::duration<double>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds alternate the two loops so that a busy machine weighs on both.
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("plain_write_loop" + r).c_str(),
                                 &BM_PlainWriteLoop)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("rwrite1_packets" + r).c_str(),
                                 &BM_Rwrite1Packets)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_plain > 0 && best_rwrite1 > 0) {
    std::printf(
        "rwrite1 throughput / plain write loop throughput: %.3f "
        "(best of runs: plain %.0f MiB/s, rwrite1 %.0f MiB/s)\n",
        best_plain / best_rwrite1, 1024.0 / best_plain, 1024.0 / best_rwrite1);
  }
  return 0;
}

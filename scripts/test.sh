#!/usr/bin/env bash
# Checks the library graph, installs what is missing, builds, and runs every
# test: once in build/, once under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/; then every fuzz target for a
# short while (QVS_FUZZ_SECONDS each, default 10; 0 skips them), failing on
# any crash they find.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== include graph (docs/architecture.md) =="
scripts/check-includes.sh
scripts/deps.sh
scripts/build.sh build
scripts/build.sh build-asan -DQVS_SANITIZE=ON -DQVS_BENCH=OFF
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
echo "== tests (build) =="
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
echo "== tests (build-asan: AddressSanitizer, UndefinedBehaviorSanitizer) =="
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=1
seconds=${QVS_FUZZ_SECONDS:-10}
if ((seconds > 0)); then
  echo "== fuzz targets (build-fuzz: clang, libFuzzer, ${seconds} s each) =="
  scripts/fuzz.sh "$seconds" || status=1
fi
exit $status

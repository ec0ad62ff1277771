#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for SECONDS (default 60) on its seed corpus fuzz/corpus/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default: every target)
# New inputs that reach further go to build-fuzz/corpus/<target>/ (the
# seeds in the repository are only read); a crash, leak or time-out leaves
# its input in build-fuzz/artifacts/<target>/ and makes the script fail.
# One line per target tells its time, executions and coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
scripts/deps.sh clang libclang-rt-14-dev llvm
dir=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi
start=$(date +%s)
cmake -S . -B "$dir" -DQVS_FUZZ=ON -DQVS_BENCH=OFF -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
echo "fuzz: targets built in $(($(date +%s) - start)) s"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cc; do targets+=("$(basename "$src" .cc)"); done
fi

# The restore target's scratch file system leaves its mount point here.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qvs-fuzz-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export ASAN_OPTIONS=${QVS_FUZZ_ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
printf '%-8s %6s %10s %6s %7s  %s\n' target seconds execs cov ft result
for t in "${targets[@]}"; do
  bin="$dir/bin/fuzz_$t"
  corpus="$dir/corpus/$t"
  art="$dir/artifacts/$t"
  log="$dir/fuzz_$t.log"
  mkdir -p "$corpus" "$art" "fuzz/corpus/$t"
  rc=0
  TMPDIR=$tmp "$bin" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$root/$art/" \
    "$root/$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  # "#123 DONE cov: 45 ft: 67 ..." and "stat::number_of_executed_units: 123"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  result=clean
  if ((rc != 0)); then
    result="FAILED (exit $rc): see $log and $art/"
    status=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -3 >&2 || true
  fi
  printf '%-8s %6s %10s %6s %7s  %s\n' "$t" "${secs:--}" "${execs:--}" \
    "${cov:--}" "${ft:--}" "$result"
done
exit $status

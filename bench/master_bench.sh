#!/usr/bin/env bash
# The whole backup as a user runs it, against tar, on one corpus: about
# 20,000 small files and large binaries, all copied from /usr.
#
#   qvsmaster backup CORPUS -f X --compress none   vs  tar -cf X CORPUS
#   qvsmaster backup CORPUS -f X --compress lz1    vs  tar -cf - CORPUS | lz4 -1 > X
#
# each qvsmaster run over the socketpair and over shared memory (--shm).
# Like tar, qvsmaster leaves its archive to the system to write out by
# default; two more rows show the cost of waiting for the disk:
# qvsmaster --sync against tar with its archive synced (tar -cf X && sync X).
# Every archive goes to the same file system as the corpus.  The commands
# are interleaved, the best of REPEAT runs is kept, and before each run the
# previous outputs are removed and the file systems synced.  Prints times,
# ratios and the peak memory (max RSS) of the master and of its agent.
#
# usage: bench/master_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  holds bin/qvsmaster and bin/qvs (default: build)
#   WORK_DIR   where the corpus and archives go (default: a new directory
#              under /var/tmp); removed at the end unless KEEP=1
# Environment: SMALL_FILES (20000), LARGE_MB (600), REPEAT (5),
#   SHARE_MEM_SIZE (passed to qvsmaster --shm).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
master=$(realpath "$build/bin/qvsmaster")
agent=$(realpath "$build/bin/qvs")
[ -x "$master" ] && [ -x "$agent" ] || { echo "build qvsmaster and qvs first"; exit 1; }
command -v lz4 > /dev/null || scripts/deps.sh
work=${2:-$(mktemp -d /var/tmp/qvs-mbench-XXXXXX)}
mkdir -p "$work"
small_files=${SMALL_FILES:-20000}
large_mb=${LARGE_MB:-600}
repeat=${REPEAT:-5}
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------- corpus
corpus=$work/corpus
if [ ! -d "$corpus" ]; then
  mkdir -p "$corpus/small" "$corpus/large"
  find /usr/share /usr/include -type f -size -64k -print 2>/dev/null |
    head -n "$small_files" > "$work/small.lst" || true
  tar -cf - -T "$work/small.lst" 2>/dev/null | tar -xf - -C "$corpus/small" || true
  # Programs and libraries, whole, until LARGE_MB is reached.
  find /usr/lib /usr/bin /usr/libexec -type f -size +1M -print 2>/dev/null |
    sort | while read -r f; do
      have=$(du -sm "$corpus/large" | cut -f1)
      [ "$have" -ge "$large_mb" ] && break
      cp "$f" "$corpus/large/$(echo "$f" | tr / _)" 2>/dev/null || true
    done || true
fi
nfiles=$(find "$corpus" -type f | wc -l)
size=$(du -sm "$corpus" | cut -f1)
echo "corpus: $nfiles files, $size MiB ($(du -sm "$corpus/large" | cut -f1) MiB large)"

root=$work/root
out=$work/out
export QVS_AGENT=$work/agent.sh
cat > "$QVS_AGENT" <<EOF
#!/bin/sh
exec /usr/bin/time -f %M -o "$work/agent.rss" "$agent" "\$@"
EOF
chmod +x "$QVS_AGENT"

declare -A best
declare -A rss_master rss_agent
run() {  # run NAME CMD...
  local name=$1
  shift
  rm -f "$out" "$out.part"
  sync
  local t0 t1
  t0=$(date +%s.%N)
  if [ "$1" = "$master" ]; then
    /usr/bin/time -f %M -o "$work/master.rss" "$@" > /dev/null 2> "$work/err"
  else
    "$@" > /dev/null 2> "$work/err"
  fi || { echo "$name failed:"; cat "$work/err"; exit 1; }
  t1=$(date +%s.%N)
  local d
  d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  if [ -z "${best[$name]:-}" ] ||
     awk -v a="$d" -v b="${best[$name]}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$d
  fi
  if [ "$1" = "$master" ]; then
    rss_master[$name]=$(cat "$work/master.rss")
    rss_agent[$name]=$(cat "$work/agent.rss")
  fi
}
tar_plain() { tar -cf "$out" -C "$work" corpus; }
tar_lz4() { tar -cf - -C "$work" corpus | lz4 -1 -q > "$out"; }
# tar with its archive synced, as qvsmaster --sync leaves it.
tar_sync() { tar -cf "$out" -C "$work" corpus && sync "$out"; }

tar_plain  # warm the page cache
for i in $(seq "$repeat"); do
  run tar tar_plain
  run qvs_sock "$master" --root "$root" backup "$corpus" -f "$out" --compress none
  run qvs_shm "$master" --root "$root" --shm backup "$corpus" -f "$out" --compress none
  run qvs_sync "$master" --root "$root" backup "$corpus" -f "$out" --compress none --sync
  run tar_sync tar_sync
  run tar_lz4 tar_lz4
  run lz1_sock "$master" --root "$root" backup "$corpus" -f "$out" --compress lz1
  run lz1_shm "$master" --root "$root" --shm backup "$corpus" -f "$out" --compress lz1
  echo "round $i: tar ${best[tar]} sock ${best[qvs_sock]} shm ${best[qvs_shm]}" \
       "sync ${best[qvs_sync]} tar+sync ${best[tar_sync]}" \
       "tar|lz4 ${best[tar_lz4]} lz1 sock ${best[lz1_sock]} shm ${best[lz1_shm]}"
done
rm -f "$out" "$out.part"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo
echo "best of $repeat, interleaved (seconds):"
printf "  %-46s %7s\n" "tar -cf X" "${best[tar]}"
printf "  %-46s %7s  ratio %s (target <= 1.15)\n" "qvsmaster --compress none, socketpair" \
  "${best[qvs_sock]}" "$(ratio "${best[qvs_sock]}" "${best[tar]}")"
printf "  %-46s %7s  ratio %s (target <= 1.15)\n" "qvsmaster --compress none, --shm" \
  "${best[qvs_shm]}" "$(ratio "${best[qvs_shm]}" "${best[tar]}")"
printf "  %-46s %7s\n" "tar -cf X && sync X" "${best[tar_sync]}"
printf "  %-46s %7s  ratio %s\n" "qvsmaster --compress none --sync" \
  "${best[qvs_sync]}" "$(ratio "${best[qvs_sync]}" "${best[tar_sync]}")"
printf "  %-46s %7s\n" "tar -cf - | lz4 -1 > X" "${best[tar_lz4]}"
printf "  %-46s %7s  ratio %s (target <= 1.10)\n" "qvsmaster --compress lz1, socketpair" \
  "${best[lz1_sock]}" "$(ratio "${best[lz1_sock]}" "${best[tar_lz4]}")"
printf "  %-46s %7s  ratio %s (target <= 1.10)\n" "qvsmaster --compress lz1, --shm" \
  "${best[lz1_shm]}" "$(ratio "${best[lz1_shm]}" "${best[tar_lz4]}")"
echo "  shm / socketpair: none $(ratio "${best[qvs_shm]}" "${best[qvs_sock]}")," \
     "lz1 $(ratio "${best[lz1_shm]}" "${best[lz1_sock]}")"
echo "peak memory (max RSS, KiB, last run): master / agent"
for n in qvs_sock qvs_shm qvs_sync lz1_sock lz1_shm; do
  printf "  %-10s %8s / %8s\n" "$n" "${rss_master[$n]}" "${rss_agent[$n]}"
done

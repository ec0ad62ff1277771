#!/usr/bin/env bash
# Restores a tree of about 1 GiB (built from this machine's own files) from
# an archive through the real agent, and compares in the same run, runs
# interleaved, with tar -xf of a tar of the same tree, both writing into a
# tmpfs (extracting many small files onto a disk file system varies too
# much from run to run to compare):
#   qvsmaster restore, archive without compression  vs  tar -xf
#   qvsmaster restore, archive with LZ1               vs  tar -xf
# Prints each time (the best of REPEAT runs) and the ratios.
#
# usage: bench/restore_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  holds bin/qvs and bin/qvsmaster (default: build)
#   WORK_DIR   where the tree and the archives go (default: a new directory
#              under /var/tmp); removed at the end
# Environment: TREE_MB (default 1024), REPEAT (5), SHM_DIR (/dev/shm).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
qvs=$(realpath "$build/bin/qvs")
master=$(realpath "$build/bin/qvsmaster")
[ -x "$qvs" ] && [ -x "$master" ] || { echo "build qvs and qvsmaster first"; exit 1; }
work=${2:-$(mktemp -d /var/tmp/qvs-rbench-XXXXXX)}
shm=$(mktemp -d "${SHM_DIR:-/dev/shm}/qvs-rbench-XXXXXX")
tree_mb=${TREE_MB:-1024}
repeat=${REPEAT:-5}
trap 'rm -rf "$work" "$shm"' EXIT
mkdir -p "$work/root"

# The tree: regular files of /usr up to the size asked, as they are.
find /usr -xdev -type f -readable -size -32M -printf '%s\t%p\n' 2>/dev/null |
  awk -F'\t' -v max=$((tree_mb * 1048576)) \
    '!full { if (sum + $1 > max) full = 1; else { sum += $1; print $2 } }' \
    > "$work/list"
mkdir -p "$work/tree"
tar -cf - -T "$work/list" 2>/dev/null | tar -xf - -C "$work/tree"
tree="$work/tree"
echo "tree: $(du -sm "$tree" | cut -f1) MiB, $(find "$tree" | wc -l) entries"

tar -C "$work" -cf "$work/tree.tar" tree
m=("$master" --root "$work/root" --agent "$qvs")
"${m[@]}" backup "$tree" -f "$work/plain.arc" --compress none --crypt none >/dev/null
"${m[@]}" backup "$tree" -f "$work/lz1.arc" --compress lz1 --crypt none >/dev/null

now() { date +%s.%N; }
# Runs one command into a fresh directory of the tmpfs; prints seconds.
timed() {
  rm -rf "$shm/out"
  mkdir -p "$shm/out"
  sync
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

qp=() qz=() tp=()
for _ in $(seq "$repeat"); do
  qp+=("$(timed "${m[@]}" restore -f "$work/plain.arc" --to "$shm/out" --overwrite)")
  tp+=("$(timed tar -xf "$work/tree.tar" -C "$shm/out")")
  qz+=("$(timed "${m[@]}" restore -f "$work/lz1.arc" --to "$shm/out" --overwrite)")
done
# The last restore must give the tree back.
diff -r "$tree" "$shm/out$tree" >/dev/null && echo "restored tree identical"

# Every run, in order: the machine's noise shows there.
printf 'runs, no compression:%s\n' "$(printf ' %.2f' "${qp[@]}")"
printf 'runs, LZ1:           %s\n' "$(printf ' %.2f' "${qz[@]}")"
printf 'runs, tar -xf:       %s\n' "$(printf ' %.2f' "${tp[@]}")"
bqp=$(best "${qp[@]}") bqz=$(best "${qz[@]}") btp=$(best "${tp[@]}")
printf 'agent, no compression: %8.3f s   ratio to tar %.2f (limit 1.2)\n' \
  "$bqp" "$(echo "$bqp / $btp" | bc -l)"
printf 'agent, LZ1:            %8.3f s   ratio to tar %.2f (limit 1.5)\n' \
  "$bqz" "$(echo "$bqz / $btp" | bc -l)"
printf 'tar -xf:               %8.3f s\n' "$btp"

#!/usr/bin/env bash
# Backs the same tree up through kdqd on loopback TCP and through the agent
# qvsmaster starts itself on a socketpair, runs interleaved, and prints the
# best of REPEAT runs of each and the ratios:
#   TCP (recovery on)  / socketpair      target: at most 1.15
#   TCP (recovery off) / TCP (recovery on): throughput kept, target >= 0.95
#
# usage: bench/tcp_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  holds bin/qvs, bin/kdqd and bin/qvsmaster (default: build)
#   WORK_DIR   where the tree, the roots and the archives go (default: a new
#              directory under /var/tmp); removed at the end
# Environment: TREE (a tree to back up instead of the copy of
# /usr/share/doc made here), REPEAT (5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
for p in qvs kdqd qvsmaster; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p (build it first)"; exit 1; }
done
work=${2:-$(mktemp -d /var/tmp/qvs-tcpbench-XXXXXX)}
repeat=${REPEAT:-5}
kdqd_pid=
cleanup() {
  [ -n "$kdqd_pid" ] && kill "$kdqd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

tree=${TREE:-}
if [ -z "$tree" ]; then
  tree="$work/tree"
  mkdir -p "$tree"
  cp -a /usr/share/doc "$tree/" 2>/dev/null || true
fi
echo "tree: $(du -sm "$tree" | cut -f1) MiB, $(find "$tree" | wc -l) entries"

# The daemon's installation root: the agent, any caller allowed.
root="$work/root"
mkdir -p "$root/kdq" "$root/qvs" "$root/log" "$root/bin"
echo "qvs qvs qvs" > "$root/kdq/services"
echo "*.* ALLOW * *" > "$root/kdq/auth.cfg"
: > "$root/kdq/kdq.cfg"
: > "$root/qvs/qvs.prf"
ln -s "$bin/qvs" "$root/bin/qvs"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ORVA="$root" KDQDIR="$root/kdq" "$bin/kdqd" --port "$port" --foreground &
kdqd_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

m=("$bin/qvsmaster" --root "$work/mroot" --agent "$bin/qvs")
now() { date +%s.%N; }
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

# One run of each first, unmeasured: caches warm, roots prepared.
"${m[@]}" backup "$tree" -f "$work/a.qvs" >/dev/null
"${m[@]}" backup "$tree" -f "$work/a.qvs" --host "127.0.0.1:$port" >/dev/null

sp=() on=() off=()
for _ in $(seq "$repeat"); do
  sp+=("$(timed "${m[@]}" backup "$tree" -f "$work/a.qvs")")
  on+=("$(timed "${m[@]}" backup "$tree" -f "$work/a.qvs" --host "127.0.0.1:$port")")
  off+=("$(KDQ_RECOVERY=NO timed "${m[@]}" backup "$tree" -f "$work/a.qvs" --host "127.0.0.1:$port")")
done
b_sp=$(best "${sp[@]}")
b_on=$(best "${on[@]}")
b_off=$(best "${off[@]}")
printf 'socketpair           %8.3f s\n' "$b_sp"
printf 'TCP, recovery on     %8.3f s\n' "$b_on"
printf 'TCP, recovery off    %8.3f s\n' "$b_off"
printf 'TCP on / socketpair  %8.3f   (target <= 1.15)\n' "$(echo "$b_on / $b_sp" | bc -l)"
printf 'throughput on / off  %8.3f   (target >= 0.95)\n' "$(echo "$b_off / $b_on" | bc -l)"

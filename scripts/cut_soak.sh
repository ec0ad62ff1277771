#!/usr/bin/env bash
# The long run of connection recovery: backs a tree of about 1 GiB up
# through kdqd with qvsrelay between qvsmaster --host and the daemon, one
# seeded random fault per run (a reset, an orderly close or a dropped packet
# tail at a byte offset of either direction; some runs a stall, some runs
# two cuts, the second one during the recovery exchange), then restores the
# archive through cuts too.  Every backup must list (list -v) and verify as
# the uncut one; every restored tree must equal the original (diff -r --no-dereference, and
# modes, owners and times).  Prints one line per run and the counts.
#
# usage: scripts/cut_soak.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  holds bin/qvs, bin/kdqd, bin/qvsmaster, bin/qvsrelay
#              (default: build)
#   WORK_DIR   where the tree, the archives and the restores go (default: a
#              new directory under /var/tmp); removed at the end
# Environment: TREE_MB (1024), RUNS (100 backups), RESTORES (10), SEED (1),
# TREE (an existing tree to use instead of a copy of /usr files).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$(realpath "$build/bin")
for p in qvs kdqd qvsmaster qvsrelay; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p (build it first)"; exit 1; }
done
work=${2:-$(mktemp -d /var/tmp/qvs-soak-XXXXXX)}
mkdir -p "$work"
tree_mb=${TREE_MB:-1024}
runs=${RUNS:-100}
restores=${RESTORES:-10}
seed=${SEED:-1}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

tree=${TREE:-}
if [ -z "$tree" ]; then
  tree="$work/tree"
  find /usr -xdev -type f -readable -size -64M -printf '%s\t%p\n' 2>/dev/null |
    awk -F'\t' -v max=$((tree_mb * 1048576)) \
      '!full { if (sum + $1 > max) full = 1; else { sum += $1; print $2 } }' \
      > "$work/list"
  mkdir -p "$tree"
  tar -cf - -T "$work/list" 2>/dev/null | tar -xf - -C "$tree"
fi
echo "tree: $(du -sm "$tree" | cut -f1) MiB, $(find "$tree" | wc -l) entries"

root="$work/root"
mkdir -p "$root/kdq" "$root/qvs" "$root/log" "$root/bin"
echo "qvs qvs qvs" > "$root/kdq/services"
echo "*.* ALLOW * *" > "$root/kdq/auth.cfg"
: > "$root/kdq/kdq.cfg"
: > "$root/qvs/qvs.prf"
ln -s "$bin/qvs" "$root/bin/qvs"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
kport=$(free_port)
ORVA="$root" KDQDIR="$root/kdq" RESTART_TIMEOUT=30 RECOVER_TIMEOUT=120 \
  "$bin/kdqd" --port "$kport" --foreground 2>/dev/null &
pids+=($!)
sleep 0.5
m=("$bin/qvsmaster" --root "$work/mroot" --agent "$bin/qvs")
export RESTART_TIMEOUT=30

# Starts a relay with the given faults; sets relay_port and relay_pid.
start_relay() {
  rm -f "$work/relay.port"
  "$bin/qvsrelay" --to "127.0.0.1:$kport" --port-file "$work/relay.port" \
    "$@" 2> "$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 200); do [ -s "$work/relay.port" ] && break; sleep 0.01; done
  relay_port=$(cat "$work/relay.port")
}
stop_relay() { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; }
# The byte counts of the last conversation the relay passed: "UP DOWN".
relay_counts() {
  sed -n 's/.*(up \([0-9]*\), down \([0-9]*\)).*/\1 \2/p' "$work/relay.err" | tail -1
}
state() {  # what a restored tree must keep (times to the second), by path
  (cd "$1" && find . -printf '%p %y %m %u %g %l\n' | sort &&
    find . -type f -printf '%p %T@\n' | sed 's/\.[0-9]*$//' | sort)
}

# The uncut run: the archive the others must equal, and the sizes.
start_relay
"${m[@]}" backup "$tree" -f "$work/base.qvs" --host "127.0.0.1:$relay_port" \
  > /dev/null 2> "$work/err" || { cat "$work/err"; exit 1; }
sleep 0.2
read -r up_b down_b < <(relay_counts)
stop_relay
"${m[@]}" list -v -f "$work/base.qvs" > "$work/base.list"
echo "uncut backup: up $up_b bytes, down $down_b bytes"
rm -rf "$work/r0"
start_relay
"${m[@]}" restore -f "$work/base.qvs" --to "$work/r0" \
  --host "127.0.0.1:$relay_port" > /dev/null 2> "$work/err" || { cat "$work/err"; exit 1; }
sleep 0.2
read -r up_r down_r < <(relay_counts)
stop_relay
rm -rf "$work/r0"
echo "uncut restore: up $up_r bytes, down $down_r bytes"

RANDOM=$seed
rnd() {  # a random number in [lo, hi)
  local lo=$1 hi=$2
  echo $(( lo + ( (RANDOM << 30 | RANDOM << 15 | RANDOM) % (hi - lo) ) ))
}
# One fault for a conversation of UP and DOWN bytes: "--fault ..." words.
pick_faults() {
  local up=$1 down=$2 dir total off kind r
  r=$((RANDOM % 100))
  if ((RANDOM % 2)); then dir=up; total=$up; else dir=down; total=$down; fi
  # Before the version and the first request have passed, numbering is not
  # agreed yet and there is nothing to recover: cuts start after that.
  off=$(rnd 100 "$total")
  case $((RANDOM % 3)) in 0) kind=rst ;; 1) kind=fin ;; 2) kind=drop ;; esac
  # A random offset falls in a body most of the time: one cut in three is
  # moved into the next header.
  local at=$off
  ((RANDOM % 3 == 0)) && at="${off}h"
  if ((r < 10)); then
    echo "--fault $dir:$off:stall:$((200 + RANDOM % 2000))"
  elif ((r < 25)); then
    # Two cuts: the second a few bytes into the recovery exchange.
    echo "--fault $dir:$off:$kind --fault $dir:$((off + 1 + RANDOM % 40)):rst"
  else
    echo "--fault $dir:$at:$kind"
  fi
}

ok=0 bad=0 recovered=0 rok=0 rbad=0 rrec=0
n_hdr=0 n_body=0 n_between=0 n_reco=0 n_two=0
# Where the relay's faults fell (it reports the packet framing).
tally() {
  local lines
  lines=$(grep -E '^qvsrelay: (reset (up|down)|closed|dropping|stall)' "$work/relay.err")
  n_hdr=$((n_hdr + $(grep -c 'inside a header' <<< "$lines")))
  n_body=$((n_body + $(grep -c 'inside a body' <<< "$lines")))
  n_between=$((n_between + $(grep -c 'between packets' <<< "$lines")))
  n_reco=$((n_reco + $(grep -c 'after a reconnection' <<< "$lines")))
  (( $(grep -c . <<< "$lines") > 1 )) && n_two=$((n_two + 1))
  where=$(grep -oE '(reset|closed|dropping the rest of a packet|stall) [a-z]+, [a-z ]+(, after a reconnection)?' <<< "$lines" |
    sed 's/dropping the rest of a packet/drop/' | paste -sd';')
}
for i in $(seq "$runs"); do
  faults=$(pick_faults "$up_b" "$down_b")
  # shellcheck disable=SC2086
  start_relay $faults
  t0=$(date +%s.%N)
  "${m[@]}" backup "$tree" -f "$work/cut.qvs" --host "127.0.0.1:$relay_port" \
    > /dev/null 2> "$work/err"
  st=$?
  t1=$(date +%s.%N)
  stop_relay
  tally
  verdict=ok
  if [ $st -ne 0 ]; then
    verdict="FAILED (exit $st): $(tail -1 "$work/err")"
  elif ! "${m[@]}" list -v -f "$work/cut.qvs" | cmp -s - "$work/base.list"; then
    verdict="FAILED: list differs"
  elif ! "${m[@]}" verify -f "$work/cut.qvs" > /dev/null 2>&1; then
    verdict="FAILED: verify"
  fi
  grep -q "was recovered" "$work/err" && recovered=$((recovered + 1))
  if [ "$verdict" = ok ]; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
  printf 'backup  %3d %-60s %6.1f s  %s  [%s]\n' "$i" "$faults" \
    "$(echo "$t1 - $t0" | bc)" "$verdict" "$where"
done

for i in $(seq "$restores"); do
  faults=$(pick_faults "$up_r" "$down_r")
  rm -rf "$work/r"
  # shellcheck disable=SC2086
  start_relay $faults
  "${m[@]}" restore -f "$work/base.qvs" --to "$work/r" \
    --host "127.0.0.1:$relay_port" > /dev/null 2> "$work/err"
  st=$?
  stop_relay
  tally
  verdict=ok
  if [ $st -ne 0 ]; then
    verdict="FAILED (exit $st): $(tail -1 "$work/err")"
  elif ! diff -r --no-dereference "$tree" "$work/r$tree" > /dev/null; then
    verdict="FAILED: diff -r"
  elif [ "$(state "$tree")" != "$(state "$work/r$tree")" ]; then
    verdict="FAILED: modes, owners or times differ"
  fi
  grep -q "was recovered" "$work/err" && rrec=$((rrec + 1))
  if [ "$verdict" = ok ]; then rok=$((rok + 1)); else rbad=$((rbad + 1)); fi
  printf 'restore %3d %-60s %s  [%s]\n' "$i" "$faults" "$verdict" "$where"
done
echo "backups: $runs runs, $ok identical, $bad failed, $recovered recovered"
echo "restores: $restores runs, $rok identical, $rbad failed, $rrec recovered"
echo "faults: $n_hdr inside a header, $n_body inside a body, $n_between between packets, $n_reco during a recovery exchange; $n_two runs with two faults"
[ $bad -eq 0 ] && [ $rbad -eq 0 ]

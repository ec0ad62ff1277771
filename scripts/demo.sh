#!/usr/bin/env bash
# The main job, on a fresh machine: installs what is missing, builds, backs
# up a real directory of this machine into an archive through the agent,
# lists a few lines of the archive and verifies it.
#   scripts/demo.sh [DIRECTORY]      (default /usr/share/doc)
# QVS_BUILD_DIR picks another build directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
builddir=${QVS_BUILD_DIR:-build}
scripts/deps.sh
scripts/build.sh "$builddir"

src=${1:-/usr/share/doc}
[ -d "$src" ] || src=/etc
out=$(mktemp -d "${TMPDIR:-/tmp}/qvs-demo-XXXXXX")
arc="$out/demo.qvs"
master="$builddir/bin/qvsmaster"

echo "== backing up $src into $arc =="
status=0
"$master" backup "$src" -f "$arc" || status=$?
# 1: finished, with files the agent could not read (listed above).
[ "$status" -le 1 ] || exit "$status"

echo "== first lines of the archive =="
{ "$master" list -v -f "$arc" || true; } | head -n 15

echo "== verifying =="
"$master" verify -f "$arc"
echo "archive kept in $arc"

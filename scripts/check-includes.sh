#!/usr/bin/env bash
# Checks every `#include "folder/..."` of the project's sources against the
# library graph of docs/architecture.md: scripts/check-includes.sh [ROOT]
# Prints one line per include that breaks the graph, and per source folder
# the graph does not name, and then fails.  Build trees (a folder holding a
# CMakeCache.txt) and hidden folders are skipped.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

graph=docs/architecture.md
[[ -r $graph ]] || { echo "check-includes: $graph not found" >&2; exit 2; }

# The graph: lines "name -> entry, entry, ..." of the document.
declare -A allowed=()
while IFS= read -r line; do
  if [[ $line =~ ^([a-z0-9_]+)[[:space:]]+-\>(.*)$ ]]; then
    entries=${BASH_REMATCH[2]//,/ }
    allowed[${BASH_REMATCH[1]}]=" $(echo $entries) "
  fi
done <"$graph"
((${#allowed[@]} > 0)) || { echo "check-includes: no graph in $graph" >&2; exit 2; }

status=0
for dir in */; do
  dir=${dir%/}
  [[ -e $dir/CMakeCache.txt ]] && continue
  if [[ -z ${allowed[$dir]+set} ]]; then
    if [[ -n $(find "$dir" -type f \( -name '*.cc' -o -name '*.h' \) -print -quit) ]]; then
      echo "$dir/: sources in a folder that $graph does not name"
      status=1
    fi
    continue
  fi
  may=${allowed[$dir]}
  [[ $may == *" everything "* ]] && continue
  # file:line:text of every quoted include that names a folder.
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    lineno=${rest%%:*}
    [[ $rest =~ \#[[:space:]]*include[[:space:]]*\"([^\"/]+)/([^\"]*)\" ]] || continue
    target=${BASH_REMATCH[1]}
    header="$target/${BASH_REMATCH[2]}"
    [[ $target == "$dir" ]] && continue
    # Only the project's own folders are in the graph's reach.
    [[ -z ${allowed[$target]+set} && ! -d $target ]] && continue
    [[ $may == *" $target "* || $may == *" $header "* ]] && continue
    list=$(echo $may)
    echo "$file:$lineno: includes $header; $dir may include: ${list:-no other folder}"
    status=1
  done < <(grep -rnE --include='*.cc' --include='*.h' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$dir" || true)
done

if ((status != 0)); then
  echo "check-includes: the includes above break the library graph of $graph"
fi
exit $status

#!/usr/bin/env bash
# The build keeps the folder order: a source compiled with one folder's
# include directories (as its library's own sources are) can include a header
# of exactly the folders that scripts/check-layers.sh gives it; every other
# include fails to compile. Every pair of folders is tried.
#   compile_layers.sh CXX INCLUDES_FILE ROOT WORK
# INCLUDES_FILE has one line per folder: the folder, then its library's include
# directories separated by '|' (written by the build, tests/CMakeLists.txt).
set -euo pipefail
cxx="$1"; includes="$2"; root="$3"; work="$4"
rm -rf "$work"
mkdir -p "$work"

# One header of each folder, one that includes the folder's own dependencies.
declare -A header=(
  [common]="common/error.h" [platform]="platform/platform.h" [sim]="sim/sim_platform.h"
  [image]="image/memory_map.h" [link]="link/device_link.h" [protocol]="protocol/session.h"
  [host]="host/steps.h" [public]="quillmere/session.h"
)
declare -A allowed=()
while IFS=': ' read -r folder rest; do allowed[$folder]=" $rest "; done < <(bash "$root/scripts/check-layers.sh" --allowed)

jobs=()
while read -r folder dirs; do
  flags=()
  IFS='|' read -ra list <<<"$dirs"
  for d in "${list[@]}"; do [ -n "$d" ] && flags+=("-I$d"); done
  for to in "${!header[@]}"; do
    probe="$work/${folder}_includes_${to}.cpp"
    echo "#include \"${header[$to]}\"" >"$probe"
    jobs+=("$folder $to")
    ( if "$cxx" -std=c++20 -fsyntax-only "${flags[@]}" "$probe" >"$probe.log" 2>&1; then echo ok >"$probe.result"
      else echo refused >"$probe.result"; fi ) &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
  done
done <"$includes"
wait

failures=0
for job in "${jobs[@]}"; do
  read -r folder to <<<"$job"
  probe="$work/${folder}_includes_${to}.cpp"
  result="$(cat "$probe.result")"
  want=refused
  [[ "${allowed[$folder]}" == *" $to "* ]] && want=ok
  if [ "$result" != "$want" ]; then
    echo "compile_layers: $folder/ including ${header[$to]}: $result, expected $want"
    [ "$result" = refused ] && sed -n 1,5p "$probe.log"
    failures=$((failures + 1))
  elif [ "$result" = refused ] && ! grep -q "${header[$to]}" "$probe.log"; then
    echo "compile_layers: $folder/ including ${header[$to]} failed for another reason:"
    sed -n 1,5p "$probe.log"
    failures=$((failures + 1))
  fi
done
echo "compile_layers: ${#jobs[@]} includes tried, $failures against the folder order"
[ "$failures" -eq 0 ]

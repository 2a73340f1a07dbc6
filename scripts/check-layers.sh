#!/usr/bin/env bash
# Checks that the folders depend one way, over every #include line ("..." and
# <...>, ../ paths too) of src/, include/ and cli/:
#
#   host -> protocol -> image, link -> platform -> common
#   host -> sim -> platform                  (sim/ is the simulated backend)
#   cli -> cli/gang -> cli-shared -> public  (cli -> cli-shared, public too)
#   cli -> cli/line -> cli/gang              (cli/line: the production line)
#   cli, cli-shared -> common                (numbers given as text, read one way)
#
# A folder may include itself and what the table below gives it. public is
# include/, the library's public headers, which include nothing of it. cli is
# the command-line host's program; cli-shared is cli/common/, what the gang
# runner shares with it; cli/gang must not include the rest of cli/, so cli/
# and cli/gang/ never include each other. An include of a
# folder not given, or a ../ path into another folder (it would pass the
# build's include directories by), fails. The build enforces the same table
# (src/CMakeLists.txt, cli/CMakeLists.txt: each folder's library sees only what
# it links, and compiles from a staged folder that a "../" include cannot
# leave for a sibling; tests/layers/ compiles every pair, and each planted case
# of tests/layers/planted_cases.txt, which this check refuses too). A path of
# several "../" can still reach any file: this check refuses those.
#   scripts/check-layers.sh [--graph | --allowed] [ROOT]
# ROOT defaults to the repository. --graph also prints the edges between
# folders that the includes make; --allowed prints the table and stops.
set -euo pipefail

mode=check
case "${1:-}" in
  --graph) mode=graph; shift ;;
  --allowed) mode=allowed; shift ;;
esac
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
root="$(cd "$root" && pwd)"

# Folder -> the folders its files may include.
declare -A allowed=(
  [common]="common"
  [platform]="platform common"
  [sim]="sim platform common"
  [image]="image platform common"
  [link]="link platform common"
  [protocol]="protocol image link platform common"
  [host]="host protocol image link sim platform common public"
  [public]="public"
  [cli]="cli cli-shared cli/gang cli/line common public"
  [cli-shared]="cli-shared common public"
  [cli/gang]="cli/gang cli-shared public"
  [cli/line]="cli/line cli/gang cli-shared public"
)
order=(common platform sim image link protocol host public cli-shared cli/gang cli/line cli)
library_folders=" common platform sim image link protocol host "
# Includes allowed for now, each until the work named beside it lands:
# "file folder".
pending=(
  "cli/files.cpp platform"    # the command-line host writes whole files through the platform's writer
  "cli/common/output.cpp platform"  # and so do the production line's report and spool (the one rule for replacing a file)
)

if [ "$mode" = allowed ]; then
  for folder in "${order[@]}"; do echo "$folder: ${allowed[$folder]}"; done
  exit 0
fi

folder_of_file() {  # path relative to the root -> folder ("" when outside the checked folders)
  case "$1" in
    src/*/*) local rest="${1#src/}"; echo "${rest%%/*}" ;;
    include/*) echo public ;;
    cli/gang/*) echo cli/gang ;;
    cli/line/*) echo cli/line ;;
    cli/common/*) echo cli-shared ;;
    cli/*) echo cli ;;
  esac
}

# The file an include names, relative to the root, where it is one of the
# checked folders' files: beside the including file first (quoted includes),
# then through the include directories the build gives (a library folder's
# "<folder>/..." and include/; for cli/, cli/, cli/common/ and cli/gang/).
resolve() {  # including file (relative), quoted|angle, the include's text
  local from="$1" kind="$2" text="$3" dir candidate
  dir="$(dirname "$from")"
  if [ "$kind" = quoted ] && [ -f "$root/$dir/$text" ]; then
    realpath -m --relative-to="$root" "$root/$dir/$text"
    return
  fi
  local first="${text%%/*}"
  if [[ "$text" == */* && "$library_folders" == *" $first "* ]]; then
    echo "src/$text"
    return
  fi
  if [ -f "$root/include/$text" ] || [[ "$text" == quillmere/* ]]; then
    echo "include/$text"
    return
  fi
  if [[ "$from" == cli/* ]]; then
    local own=""
    [[ "$from" == cli/line/* ]] && own="cli/line/$text"
    for candidate in $own "cli/$text" "cli/common/$text" "cli/gang/$text"; do
      if [ -f "$root/$candidate" ]; then
        realpath -m --relative-to="$root" "$root/$candidate"
        return
      fi
    done
  fi
  echo ""
}

failures=0
declare -A edges=() used_pending=()
while IFS= read -r file; do
  rel="${file#"$root"/}"
  from="$(folder_of_file "$rel")"
  [ -n "$from" ] || continue
  while IFS= read -r line; do
    number="${line%%:*}"
    directive="${line#*:}"
    if [[ "$directive" =~ \#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      kind=quoted
    elif [[ "$directive" =~ \#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      kind=angle
    else
      continue
    fi
    header="${BASH_REMATCH[1]}"
    target="$(resolve "$rel" "$kind" "$header")"
    [ -n "$target" ] || continue
    to="$(folder_of_file "$target")"
    [ -n "$to" ] || continue
    shown="\"$header\""
    [ "$kind" = angle ] && shown="<$header>"
    if [[ "/$header/" == */../* && "$to" != "$from" ]]; then
      echo "check-layers: $rel:$number: $from/ includes $shown, a ../ path into $to/ (include \"${target#src/}\" through the build's include directories)"
      failures=$((failures + 1))
      continue
    fi
    [ "$to" = "$from" ] || edges["$from -> $to"]=1
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      allowed_now=false
      for p in "${pending[@]}"; do
        if [ "$p" = "$rel $to" ]; then allowed_now=true; used_pending["$p"]=1; fi
      done
      if $allowed_now; then
        echo "check-layers: note: $rel:$number: $from/ includes $shown ($to/), allowed for now"
      else
        echo "check-layers: $rel:$number: $from/ includes $shown ($to/ is not below $from/)"
        failures=$((failures + 1))
      fi
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find "$root/src" "$root/include" "$root/cli" -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)

for p in "${pending[@]}"; do
  [ -n "${used_pending[$p]:-}" ] || echo "check-layers: note: the exception \"$p\" is no longer needed: remove it from $0"
done
if [ "$mode" = graph ]; then
  for edge in "${!edges[@]}"; do echo "$edge"; done | sort
fi
if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) against the folder order"
  exit 1
fi
echo "check-layers: every include points down"

#!/usr/bin/env bash
# Checks that the library's folders depend one way, over the #include lines:
#
#   host -> protocol -> image, link -> platform -> common
#
# (sim/ is a platform backend, which the host reaches for sim: paths; include/
# holds the public headers, which include nothing of the library). A folder may include itself and the folders below
# it; an include of a folder above it, or of a sibling (image <-> link), fails.
#   scripts/check-layers.sh [--graph] [ROOT]
# ROOT defaults to the repository. --graph prints the folder edges found.
set -euo pipefail

graph=false
if [ "${1:-}" = "--graph" ]; then
  graph=true
  shift
fi
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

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
)

folder_of_file() {  # path relative to the root -> folder name
  case "$1" in
    src/*/*) local rest="${1#src/}"; echo "${rest%%/*}" ;;
    include/*) echo public ;;
  esac
}

folder_of_include() {  # the text between the quotes -> folder name ("" for a standard or local header)
  case "$1" in
    quillmere.h | quillmere/*) echo public ;;
    common/* | platform/* | sim/* | image/* | link/* | protocol/* | host/*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

failures=0
declare -A edges=()
while IFS= read -r file; do
  rel="${file#"$root"/}"
  from="$(folder_of_file "$rel")"
  [ -n "$from" ] || continue
  while IFS= read -r line; do
    number="${line%%:*}"
    header="$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"${line#*:}")"
    to="$(folder_of_include "$header")"
    [ -n "$to" ] || continue
    [ "$to" = "$from" ] || edges["$from -> $to"]=1
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "check-layers: $rel:$number: $from/ includes \"$header\" ($to/ is not below $from/)"
      failures=$((failures + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$root/src" "$root/include" -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)

if $graph; then
  for edge in "${!edges[@]}"; do echo "$edge"; done | sort
fi
if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) against the folder order"
  exit 1
fi
echo "check-layers: every include points down"

#!/usr/bin/env bash
# Checks a folder of the web page as a package installs it: index.html and
# every file it loads (the local src= and href= of its tags; links to other
# sites, data: URLs and anchors are not files) are in the folder, and the
# engine's script names the .wasm beside it, which it loads from the same
# folder. Prints one line per missing piece and exits 1 on any.
# Usage: web_page_check.sh FOLDER
set -u
folder=$1
failed=0
missing() { echo "$*"; failed=1; }
[ -f "$folder/index.html" ] || { echo "no index.html in $folder"; exit 1; }
mapfile -t refs < <(grep -oE '(src|href)="[^"]*"' "$folder/index.html" | sed -E 's/^[a-z]+="([^"]*)"$/\1/' |
  grep -vE '^(#|data:|[a-z][a-z0-9+.-]*://|//|mailto:)' | sed -E 's/[?#].*//' | sort -u)
[ ${#refs[@]} -gt 0 ] || missing "index.html loads no file of the page"
for ref in "${refs[@]}"; do
  case $ref in
    /*|*..*) missing "index.html: $ref is not a path inside the page's folder" ;;
    *) [ -f "$folder/$ref" ] || missing "index.html: $ref is not in the folder" ;;
  esac
done
for js in $(printf '%s\n' "${refs[@]}" | grep '\.js$'); do
  for wasm in $(grep -oE '[A-Za-z0-9_.-]+\.wasm' "$folder/$js" | sort -u); do
    [ -f "$folder/$wasm" ] || missing "$js: $wasm is not in the folder"
  done
done
grep -qE '[A-Za-z0-9_.-]+\.wasm' $(printf "$folder/%s\n" "${refs[@]}" | grep '\.js$') ||
  missing "no script of index.html loads a .wasm"
exit $failed

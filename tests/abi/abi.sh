#!/usr/bin/env bash
# The session library's ABI with libabigail (Debian's abigail-tools): one place
# for the options of both steps.
#   abi.sh dump  LIBRARY HEADERS_DIR OUT [SOURCE_DIR]   writes LIBRARY's ABI (abidw) to OUT
#   abi.sh check BASELINE LIBRARY                       compares LIBRARY with BASELINE (abidiff)
# Only what the exported functions reach counts; the baseline keeps only the
# types of the public headers in HEADERS_DIR (an opaque handle's insides are no
# ABI, and the baseline has them as declarations only). The check fails on any change but added functions: a removed or changed function,
# a changed struct or enum. An intended change of a new release is taken in by
# scripts/update-abi-baseline.sh. SOURCE_DIR is cut from the paths in OUT, so
# the baseline does not depend on where the tree lies.
set -u
case "${1:-}" in
  dump)
    [ $# -ge 4 ] || { echo "usage: abi.sh dump LIBRARY HEADERS_DIR OUT [SOURCE_DIR]" >&2; exit 2; }
    library=$2 headers=$3 out=$4 source_dir=${5:-}
    tmp="$out.tmp.$$"
    # Without debug information abidw writes symbols without types: refused.
    if ! abidw --exported-interfaces-only --drop-private-types --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$headers" \
         --out-file "$tmp" "$library" || ! grep -q '<function-decl ' "$tmp"; then
      rm -f "$tmp"
      echo "abi.sh: abidw could not read $library (built without -g?)" >&2
      exit 1
    fi
    [ -z "$source_dir" ] || sed -i "s|path='$source_dir/|path='|" "$tmp"
    mv "$tmp" "$out"
    echo "abi.sh: $(grep -c '<elf-symbol ' "$out") exported functions of $library in $out"
    ;;
  check)
    [ $# -eq 3 ] || { echo "usage: abi.sh check BASELINE LIBRARY" >&2; exit 2; }
    baseline=$2 library=$3
    # (No --headers-dir2 here: the baseline has no locations to match it with,
    # and abidiff would then take every type for a private one.)
    report=$(abidiff --exported-interfaces-only --no-added-syms --fail-no-debug-info "$baseline" "$library" 2>&1)
    rc=$?
    if [ $rc -eq 0 ]; then
      echo "abi.sh: $library keeps the ABI of $baseline ($(grep -c '<elf-symbol ' "$baseline") functions)"
      exit 0
    fi
    echo "$report"
    if [ $((rc & 3)) -ne 0 ]; then
      echo "abi.sh: abidiff could not compare (exit $rc)"
    elif [ $((rc & 8)) -ne 0 ]; then
      echo "abi.sh: $library breaks the ABI of $baseline (an incompatible change)"
    else
      echo "abi.sh: $library changes the ABI of $baseline; a new release takes it in with scripts/update-abi-baseline.sh"
    fi
    exit 1
    ;;
  *)
    echo "usage: abi.sh dump|check ..." >&2
    exit 2
    ;;
esac

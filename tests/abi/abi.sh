#!/usr/bin/env bash
# The session library's ABI with libabigail (Debian's abigail-tools): one place
# for the options of both steps, and for the rules that tell an addition a
# minor release may make from a break.
#   abi.sh dump  LIBRARY HEADERS_DIR OUT [SOURCE_DIR]   writes LIBRARY's ABI (abidw) to OUT
#   abi.sh check BASELINE LIBRARY HEADERS_DIR           compares LIBRARY with BASELINE (abidiff)
#   abi.sh take-in BASELINE LIBRARY HEADERS_DIR [SOURCE_DIR]
#                                                       dump, unless LIBRARY breaks BASELINE's major
#                                                       version without a SONAME of the next one
# Only what the exported functions reach counts; the baseline keeps only the
# types of the public headers in HEADERS_DIR (an opaque handle's insides are no
# ABI, and the baseline has them as declarations only). SOURCE_DIR is cut from
# the paths in OUT, so the baseline does not depend on where the tree lies.
#
# The check's verdict, on its last line:
#   "keeps the ABI"                    nothing a program sees changed
#   "adds to the ABI within 1.x"       only additions a minor release may make: functions
#                                      (new symbols), enumerators after the existing ones,
#                                      fields at the end of a struct that starts with
#                                      struct_size (the library serves older, smaller
#                                      structs); flags are macros, no ABI at all
#   "breaks 1.x"                       anything else (a removed or changed function, a
#                                      field moved, resized or inserted, a struct without
#                                      a size of its own grown, an enumerator's value
#                                      changed): exit status 1; it takes a new major version
# where 1 is the major version in the baseline's SONAME. The first two exit 0.
set -u

# The structs of the headers in $1 whose first field is `uint32_t struct_size;`.
sized_structs() {
    cat "$1"/*.h | awk '
        /^typedef struct [a-z_0-9]+ \{/ { name = $3; first = 1; next }
        first && /^[ \t]*$/ { next }
        first { if ($0 ~ /^[ \t]*uint32_t[ \t]+struct_size;/) print name; first = 0 }'
}

major_of() {  # an abigail file or a library -> the major of its SONAME ("" when none)
    local soname
    if [ "${1%.abi}" != "$1" ]; then
        soname=$(grep -o "soname='[^']*'" "$1" | head -1 | sed "s/soname='\(.*\)'/\1/")
    else
        soname=$(objdump -p "$1" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
    fi
    case "$soname" in *.so.*) echo "${soname##*.so.}" | cut -d. -f1 ;; esac
}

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
    # A folder's sources are compiled through the build's staged links
    # (<build>/layers/F/F/...): named here by their place in the tree (src/F/...).
    sed -i -E "s#path='[^']*/layers/([a-z_-]+)/\\1/#path='src/\\1/#" "$tmp"
    mv "$tmp" "$out"
    echo "abi.sh: $(grep -c '<elf-symbol ' "$out") exported functions of $library in $out"
    ;;
  check)
    [ $# -eq 4 ] || { echo "usage: abi.sh check BASELINE LIBRARY HEADERS_DIR" >&2; exit 2; }
    baseline=$2 library=$3 headers=$4
    major=$(major_of "$baseline")
    release="${major:-?}.x"
    # (No --headers-dir2 here: the baseline has no locations to match it with,
    # and abidiff would then take every type for a private one.)
    common=(--exported-interfaces-only --fail-no-debug-info)
    report=$(abidiff "${common[@]}" "$baseline" "$library" 2>&1)
    rc=$?
    if [ $((rc & 3)) -ne 0 ]; then
      echo "$report"
      echo "abi.sh: abidiff could not compare $library with $baseline (exit $rc)"
      exit 2
    fi
    echo "$report"
    if ! verdict=$(python3 "$(dirname "${BASH_SOURCE[0]}")/verdict.py" "$(sized_structs "$headers" | paste -sd '|')" <<<"$report"); then
      echo "$verdict"
      echo "abi.sh: $library breaks $release against $baseline: a change other than an appended function," \
           "status, flag or field at the end of a struct that carries its size; it takes a new major version" \
           "(a new SONAME and DLL name), not a baseline update"
      exit 1
    fi
    # Enumerators added are harmless to abidiff: shown only with --harmless.
    enumerators=$(abidiff "${common[@]}" --harmless "$baseline" "$library" 2>&1 | grep -cE 'enumerator insertions?:' || true)
    added=$(grep -oE '[0-9]+ Added functions?' <<<"$report" | head -1 | grep -oE '^[0-9]+' || true)
    if [ "$verdict" = keeps ] && [ "${enumerators:-0}" -eq 0 ]; then
      echo "abi.sh: $library keeps the ABI of $baseline ($(grep -c '<elf-symbol ' "$baseline") functions)"
      exit 0
    fi
    echo "abi.sh: $library adds to the ABI within $release: ${added:-0} function(s) added, ${enumerators:-0}" \
         "enumeration(s) with values appended, fields appended only where a struct carries its size; a release" \
         "takes it in with scripts/update-abi-baseline.sh"
    exit 0
    ;;
  take-in)
    # abi.sh take-in BASELINE LIBRARY HEADERS_DIR [SOURCE_DIR]: makes LIBRARY's ABI the
    # baseline, unless it breaks the baseline's major version and still has its SONAME.
    [ $# -ge 4 ] || { echo "usage: abi.sh take-in BASELINE LIBRARY HEADERS_DIR [SOURCE_DIR]" >&2; exit 2; }
    baseline=$2 library=$3 headers=$4 source_dir=${5:-}
    if [ -f "$baseline" ]; then
      out=$(bash "$0" check "$baseline" "$library" "$headers")
      rc=$?
      echo "$out" | tail -1
      if [ $rc -eq 2 ]; then exit 2; fi
      old=$(major_of "$baseline") new=$(major_of "$library")
      if [ $rc -eq 1 ] && [ "$old" = "$new" ]; then
        echo "abi.sh: refused: $library breaks ${old}.x and is still major version ${new}; a break takes" \
             "the next major version (project(VERSION $((old + 1)).0.0): SONAME .so.$((old + 1)), and the" \
             "DLL's name carries it); $baseline is left as it was" >&2
        exit 1
      fi
    fi
    bash "$0" dump "$library" "$headers" "$baseline" $source_dir
    ;;
  major)
    major_of "${2:?}"
    ;;
  *)
    echo "usage: abi.sh dump|check|take-in|major ..." >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# The 64-bit Windows build under wine64, as the 32-bit one is tested under wine:
#  - QuillmereSession.dll loaded from its folder, every export of its .def
#    resolved by name and by ordinal, its version resource the release's;
#  - quillmere.exe: its version resource, `--version` printing the release, and
#    `make-example` writing the example firmware;
#  - the README's example program (64-bit, against the DLL's import library)
#    updating a simulated device through the DLL from that firmware.
# Usage: windows64_test.sh EMULATOR CHECKER VERSION DLL DEF EXE EXAMPLE WORK_DIR
set -u
emulator=$1 checker=$2 version=$3 dll=$4 def=$5 exe=$6 example=$7 work=$8
export WINEDEBUG=-all

failures=0
passed=0
ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() {  # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

rm -rf "$work"
mkdir -p "$work"
expect "$(basename "$dll") is a 64-bit image" sh -c "file -b '$dll' | grep -q 'PE32+.*x86-64'"
expect "$(basename "$exe") is a 64-bit image" sh -c "file -b '$exe' | grep -q 'PE32+.*x86-64'"

# The checker loads the DLL by its file name from the current folder.
cp "$dll" "$work/"
mapfile -t exports < <(sed -n '/^EXPORTS/,$ s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9]*\).*/\1@\2/p' "$def")
expect "$(basename "$dll"): ${#exports[@]} exports by name and ordinal, version $version" \
  sh -c 'cd "$1" && shift && "$@"' sh "$work" "$emulator" "$checker" "$version" "$(basename "$dll")" "${exports[@]}"
[ ${#exports[@]} -gt 0 ] || fail "no exports read from $def"
expect "$(basename "$exe"): version resource of $version" "$emulator" "$checker" "$version" "$exe"
out=$("$emulator" "$exe" --version 2>&1 | tr -d '\r')
expect "quillmere.exe --version prints $version" grep -qF "$version" <<<"$out"

hex="$work/example.hex"
expect "quillmere.exe make-example writes the example firmware" \
  sh -c '"$1" "$2" make-example "$3" >/dev/null 2>&1 && test -s "$4"' sh "$emulator" "$exe" "$(winepath -w "$hex" 2>/dev/null || echo "$hex")" "$hex"
# The example runs beside its copy of the DLL (the build puts one there).
out=$(cd "$(dirname "$example")" && "$emulator" "$example" "sim:windows64?busy-after-erase=3000" "$hex" 2>&1 | tr -d '\r')
expect "the example program updates a simulated device through the 64-bit DLL" grep -qx "firmware updated" <<<"$out"
grep -qx "firmware updated" <<<"$out" || echo "$out"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]

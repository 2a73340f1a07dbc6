#!/usr/bin/env bash
# Builds the Windows zip of this build with cpack and checks it as a Windows
# user gets it:
#  - named Quillmere-<version>-win32.zip, one top folder of that name holding
#    exactly the files of windows_files.txt;
#  - each DLL's export and import tables against its .def file in lib/ (the
#    same check as the build's DLL: exactly those names at those ordinals,
#    Windows system DLLs only);
#  - under wine, from the unpacked folder: each DLL loaded with LoadLibraryW and
#    every export of its .def file resolved by name and by ordinal; each .dll
#    and .exe's version resource equal to the release's version;
#  - a C program built with MinGW against the zip's headers and import library,
#    as its README says, run under wine beside a copy of the zip's DLL: it
#    prints the version of the headers; the README's session example likewise
#    against the session DLL: it updates a simulated device;
#  - the command-line host's commands below, once the zip has it;
#  - with OBJDUMP64 CHECKER64 CC64 (the zip then has x64/): the same for the
#    64-bit session DLL and quillmere.exe in x64/, under wine64 with the 64-bit
#    build's checker, and the session example built for x86_64 against
#    x64/lib/libQuillmereSession.dll.a updating a simulated device.
# Usage: zip_test.sh CPACK BUILD_DIR VERSION WORK_DIR EMULATOR CHECKER OBJDUMP CHECK_DLL_TABLES CC
#                    [OBJDUMP64 CHECKER64 CC64]
set -u
cpack=$1 build=$2 version=$3 work=$4 emulator=$5 checker=$6 objdump=$7 check_tables=$8 cc=$9
objdump64=${10:-} checker64=${11:-} cc64=${12:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
export WINEDEBUG=-all

# --- What quillmere.exe must do from the unpacked folder; extend as it grows ---
# Each command runs under wine in the zip's folder and must exit 0.
exe_commands=(
  "quillmere.exe --help"
  "quillmere.exe --version"
)

failures=0
passed=0
ok() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() {  # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
  echo "$passed passed, $failures failed"
  [ "$failures" -eq 0 ]
  exit
}

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack builds the Windows zip"
  finish
fi
top="Quillmere-$version-win32"
zip="$work/out/$top.zip"
expect "cpack builds $top.zip" test -f "$zip"
[ -f "$zip" ] || finish

unzip -q "$zip" -d "$work/unpacked"
expect "one top folder, $top" test "$(ls "$work/unpacked")" = "$top"
folder="$work/unpacked/$top"
listed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]*$//' "$here/windows_files.txt" | sort)
present=$(cd "$folder" && find . ! -type d | sed 's|^\./||' | sort)
expect "the zip holds exactly the files of windows_files.txt" test "$present" = "$listed"
[ "$present" = "$listed" ] || diff <(echo "$listed") <(echo "$present")

# Each DLL: tables checked against its .def, then loaded and read under wine.
cd "$folder" || finish
for dll in *.dll; do
  [ -e "$dll" ] || continue
  def="lib/${dll%.dll}.def"
  if [ ! -f "$def" ]; then
    fail "$dll: $def is in the zip"
    continue
  fi
  expect "$dll: export and import tables match $def" \
    cmake -DOBJDUMP="$objdump" -DDLL="$folder/$dll" -DDEF="$folder/$def" -P "$check_tables"
  # "Name @ordinal" lines after EXPORTS, as NAME@ORDINAL arguments.
  mapfile -t exports < <(sed -n '/^EXPORTS/,$ s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9]*\).*/\1@\2/p' "$def")
  expect "$dll: loads from the folder, ${exports[*]} by name and ordinal, version $version" \
    "$emulator" "$checker" "$version" "$dll" "${exports[@]}"
done
for exe in *.exe; do
  [ -e "$exe" ] || continue
  expect "$exe: version resource of $version" "$emulator" "$checker" "$version" "$exe"
done
mkdir -p "$work/consumer"
if "$cc" -o "$work/consumer/consumer.exe" -I include "$here/consumer/consumer.c" lib/libQuillmere.dll.a \
     2>"$work/consumer.log"; then
  cp Quillmere.dll "$work/consumer/"
  expect "a C program built against include/ and lib/libQuillmere.dll.a runs, prints $version" \
    test "$("$emulator" "$work/consumer/consumer.exe" | tr -d '\r')" = "$version"
else
  cat "$work/consumer.log"
  fail "a C program builds against include/ and lib/libQuillmere.dll.a"
fi
# A session host program, the README's example, built the same way against the
# session header and lib/libQuillmereSession.dll.a: beside a copy of the zip's
# QuillmereSession.dll it updates a simulated device from a file intelhex wrote
# (Debian's python3-intelhex).
if "$cc" -std=c99 -o "$work/consumer/update.exe" -I include "$source_dir/examples/update.c" \
     lib/libQuillmereSession.dll.a 2>"$work/session-consumer.log"; then
  cp QuillmereSession.dll "$work/consumer/"
  /usr/bin/python3 -c 'import sys, intelhex
ih = intelhex.IntelHex()
for i in range(256):
    ih[0x800 + i] = 0 if i % 4 == 3 else (i * 7 + 1) & 0xFF
ih.write_hex_file(sys.argv[1])' "$work/consumer/firmware.hex"
  out=$(cd "$work/consumer" && "$emulator" ./update.exe "sim:zip-test?busy-after-erase=3000" "$work/consumer/firmware.hex" |
        tr -d '\r')
  expect "the session example built against include/ and lib/libQuillmereSession.dll.a updates a simulated device" \
    grep -qx "firmware updated" <<<"$out"
  grep -qx "firmware updated" <<<"$out" || echo "$out"
else
  cat "$work/session-consumer.log"
  fail "the session example builds against include/ and lib/libQuillmereSession.dll.a"
fi
for cmd in "${exe_commands[@]}"; do
  read -r -a words <<<"$cmd"
  expect "$cmd" "$emulator" "${words[@]}"
done

# --- x64/: the 64-bit session DLL and command-line host ----------------------------
if [ -n "$objdump64" ]; then
  cd "$folder/x64" || finish
  def=lib/QuillmereSession.def
  expect "x64/QuillmereSession.dll: a 64-bit image, export and import tables match x64/$def" \
    cmake -DOBJDUMP="$objdump64" -DARCH=x86-64 -DDLL="$folder/x64/QuillmereSession.dll" -DDEF="$folder/x64/$def" \
          -P "$check_tables"
  mapfile -t exports < <(sed -n '/^EXPORTS/,$ s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9]*\).*/\1@\2/p' "$def")
  expect "x64/QuillmereSession.dll: loads from x64/, ${#exports[@]} exports by name and ordinal, version $version" \
    "$emulator" "$checker64" "$version" QuillmereSession.dll "${exports[@]}"
  expect "x64/quillmere.exe: version resource of $version" "$emulator" "$checker64" "$version" quillmere.exe
  expect "x64/quillmere.exe --version prints $version" \
    sh -c '"$1" ./quillmere.exe --version | grep -qF "$2"' sh "$emulator" "$version"
  mkdir -p "$work/consumer64"
  if "$cc64" -std=c99 -o "$work/consumer64/update.exe" -I ../include "$source_dir/examples/update.c" \
       lib/libQuillmereSession.dll.a 2>"$work/session-consumer64.log"; then
    cp QuillmereSession.dll "$work/consumer64/"
    out=$(cd "$work/consumer64" && "$emulator" ./update.exe "sim:zip-test-x64?busy-after-erase=3000" \
          "$work/consumer/firmware.hex" | tr -d '\r')
    expect "the session example built for x86_64 against x64/lib/libQuillmereSession.dll.a updates a simulated device" \
      grep -qx "firmware updated" <<<"$out"
    grep -qx "firmware updated" <<<"$out" || echo "$out"
  else
    cat "$work/session-consumer64.log"
    fail "the session example builds for x86_64 against x64/lib/libQuillmereSession.dll.a"
  fi
fi

finish

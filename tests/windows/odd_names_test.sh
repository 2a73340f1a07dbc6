#!/usr/bin/env bash
# quillmere.exe under wine with names beyond ASCII: Latin, Cyrillic, CJK and
# emoji (outside the Basic Multilingual Plane, two UTF-16 units) in the name
# of the HEX file, the --log, the file `read` writes and --sim-memory, and in
# a folder given Windows-style (backslashes). Each a defined outcome: the file
# under its own name, the name shown as it is in the messages, the log and
# the --json object, inspect reading it; a missing file or a folder refused
# with the name told.
# Prints the table of outcomes, one row per name.
# Usage: odd_names_test.sh EMULATOR QUILLMERE_EXE WORK_DIR
set -u
emulator=$1 exe=$2 work=$3
export WINEDEBUG=-all
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
q() { "$emulator" "$exe" "$@" 2>err | tr -d '\r' >out; local rc=${PIPESTATUS[0]}; tr -d '\r' <err >err.txt; return "$rc"; }
sim=(--simulate --virtual-clock)

# name of the script | the name (UTF-8)
table=(
  "Latin|fïrmwäre Gerät"
  "Cyrillic|прошивка"
  "CJK|固件更新"
  "emoji|🔧fw🚀"
)
echo "| script | name | update | --log | read | --sim-memory | folder\\name | missing, folder |"
echo "|---|---|---|---|---|---|---|---|"
for row in "${table[@]}"; do
  script=${row%%|*} name=${row#*|}
  hex="$name.hex" log="$name.log" back="$name back.hex" memory="$name memory.hex"
  declare -A got=()

  # The HEX file: written by make-example, updated from; the --log and
  # --sim-memory beside it.
  if q make-example "$hex" && [ -s "$hex" ] &&
     q "${sim[@]}" --sim-memory "$memory" --log "$log" --json update "$hex" &&
     grep -q "firmware update succeeded" err.txt &&
     python3 -c 'import json, sys; o = json.load(open("out")); sys.exit(o["file"]["path"] != sys.argv[1])' "$hex" &&
     q inspect "$hex" && grep -qF "file $hex:" out; then
    got[update]=ok
  else
    got[update]=FAIL; fail "$script: make-example and update from '$hex'"; cat err.txt out
  fi
  if [ -s "$log" ] && grep -qF "file=\"$hex\"" "$log"; then got[log]=ok
  else got[log]=FAIL; fail "$script: the log '$log' names '$hex'"; cat "$log" 2>/dev/null; fi

  # read: the device's memory (kept in --sim-memory) into a file of that name,
  # which then verifies against the device.
  if [ -s "$memory" ] && q "${sim[@]}" --sim-memory "$memory" read "$back" && grep -qF "saved to $back" err.txt &&
     q "${sim[@]}" --sim-memory "$memory" verify "$back" && grep -qF "the device holds $back" err.txt; then
    got[read]=ok
  else
    got[read]=FAIL; fail "$script: read into '$back' and verify it"; cat err.txt
  fi
  # --sim-memory: the update's memory survived into the file and back.
  if [ -s "$memory" ] && q "${sim[@]}" --sim-memory "$memory" verify "$hex"; then got[sim-mem]=ok
  else got[sim-mem]=FAIL; fail "$script: --sim-memory '$memory' holds the update"; cat err.txt; fi

  # A folder of that name given Windows-style, and the read into it.
  mkdir -p "$name"
  if q "${sim[@]}" --sim-memory "$memory" read "$name\\$hex" && [ -s "$name/$hex" ] &&
     q "${sim[@]}" --dry-run update "$name\\$hex"; then got[folder]=ok
  else got[folder]=FAIL; fail "$script: '$name\\$hex'"; cat err.txt; fi

  # Refusals name the file as it is: missing (66), a folder (66).
  q "${sim[@]}" update "missing $hex"
  rc_missing=$?
  grep -qF "cannot open missing $hex" err.txt
  said_missing=$?
  q "${sim[@]}" update "$name"
  rc_folder=$?
  if [ "$rc_missing" -eq 66 ] && [ "$said_missing" -eq 0 ] && [ "$rc_folder" -eq 66 ] &&
     grep -qF "cannot read $name: it is a folder" err.txt; then
    got[missing]=ok
  else
    got[missing]=FAIL
    fail "$script: a missing '$hex' (exit $rc_missing) and the folder '$name' (exit $rc_folder) refused with their names"
    cat err.txt
  fi
  echo "| $script | $name | ${got[update]} | ${got[log]} | ${got[read]} | ${got[sim-mem]} | ${got[folder]} | ${got[missing]} |"
  unset got
done
[ "$failures" -eq 0 ] && echo "all names: every outcome as it should be"
[ "$failures" -eq 0 ]

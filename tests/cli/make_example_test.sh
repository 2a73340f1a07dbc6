#!/usr/bin/env bash
# quillmere make-example writes the firmware it wrote before it read it from
# the simulated device through the session API (golden/: those files, as the
# command wrote them then): the same bytes at the same addresses, in the
# library's own HEX layout (blank bytes left out), for the default device and
# for other families and regions. A device the updater cannot use writes
# nothing.
#   make_example_test.sh QUILLMERE GOLDEN_DIR
set -u
bin="$1"
golden="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAIL $1"; shift; [ $# -gt 0 ] && cat "$@"; failures=$((failures + 1)); }

# python3-intelhex, wherever a python3 has it (a virtual environment may not).
python=""
for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c "import intelhex" 2>/dev/null; then python="$candidate"; break; fi
done
[ -n "$python" ] || { echo "FAIL no python3 with intelhex (Debian's python3-intelhex)"; exit 1; }

while read -r name width options; do
    # shellcheck disable=SC2086  # the options are words
    if ! "$bin" make-example $options "$name.hex" >out 2>err; then fail "$name: exit $?" err; continue; fi
    if "$python" "$here/same_firmware.py" "$golden/example-$name.hex" "$name.hex" "$width" >diff; then
        echo "ok   $name"
    else
        fail "$name: another firmware than before" diff
    fi
    srec_cat "$name.hex" -intel -o /dev/null -intel 2>srec.err || fail "$name: srec_cat rejects it" srec.err
done <<'CASES'
default 2
family1 1 --family 1 --region 1:0x800:0x7800
family3 1 --family 3 --region 1:0x0:0x2000 --region 3:0x300000:0x10
odd-regions 2 --region 1:0x401:0x1001 --region 0:0x10000:0x800 --region 3:0xF80000:0x0C
CASES

# The golden file itself against a copy with one byte changed: the check can fail.
srec_cat "$golden/example-default.hex" -intel -exclude 0x800 0x801 -generate 0x800 0x801 -constant 0x3B \
    -o changed.hex -intel
"$python" "$here/same_firmware.py" "$golden/example-default.hex" changed.hex 2 >/dev/null &&
    fail "same_firmware.py passes a changed byte"

# Nothing the updater can use: no file, and the reason.
for options in "--family 7" "--region 1:0:0x100 --region 1:0x80:0x100" "--region 1:0x80000000:0x10"; do
    # shellcheck disable=SC2086
    "$bin" make-example $options bad.hex >out 2>err
    status=$?
    if [ "$status" -eq 0 ] || [ -e bad.hex ]; then fail "make-example $options: exit $status, file left" err
    else echo "ok   refused: $options ($(head -c 120 err))"; fi
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "make-example: every case passed"

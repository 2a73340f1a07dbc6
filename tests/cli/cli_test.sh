#!/usr/bin/env bash
# End-to-end checks of the quillmere command-line host over the simulated
# device: exit statuses, the failure sentence, and a whole update.
set -u
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {  # name expected-status stderr-pattern -- command...
    local name=$1 want=$2 pattern=$3
    shift 4
    "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL $name: exit $got, wanted $want"; cat "$work/out" "$work/err"; failures=$((failures + 1)); return
    fi
    if [ -n "$pattern" ] && ! grep -q -E "$pattern" "$work/err"; then
        echo "FAIL $name: stderr does not match /$pattern/"; cat "$work/err"; failures=$((failures + 1)); return
    fi
    echo "ok   $name"
}

check help 0 "" -- "$bin" --help
check no-command 2 "no command given" -- "$bin"
check unknown-option 2 "unknown option --frobnicate" -- "$bin" --frobnicate update x.hex
check update-without-file 2 "update takes one FILE" -- "$bin" update
check region-needs-simulate 2 "need --simulate" -- "$bin" --region 1:0:16 reset
check family-needs-simulate 2 "need --simulate" -- "$bin" --family 1 update x.hex
check bad-region 2 "TYPE:ADDRESS:SIZE" -- "$bin" --simulate --region 1:0 reset

check make-example 0 "" -- "$bin" make-example "$work/example.hex"
check simulated-update 0 "" -- "$bin" update --simulate --virtual-clock "$work/example.hex"
grep -q "^looking for the device in bootload modefound device in bootload.*\*\*\*\* After ProgramDevice --  success$" "$work/out" \
    || { echo "FAIL simulated-update: trace on stdout"; cat "$work/out"; failures=$((failures + 1)); }
grep -q "firmware update succeeded" "$work/out" || { echo "FAIL simulated-update: no success line"; failures=$((failures + 1)); }
grep -q "verifying" "$work/err" || { echo "FAIL simulated-update: no progress"; failures=$((failures + 1)); }

check simulated-reset 0 "" -- "$bin" reset --simulate --virtual-clock
check missing-hex 1 "update failed: the HEX file .*/nope.hex could not be opened" -- \
    "$bin" update --simulate --virtual-clock "$work/nope.hex"
printf ':020000040000FA\n:0400000011223344FF\n' >"$work/bad.hex"
check bad-checksum 1 "bad.hex, line 2: the record's checksum does not match" -- \
    "$bin" update --simulate --virtual-clock "$work/bad.hex"
check wrong-device 1 "holds no data for this device's memory" -- \
    "$bin" update --simulate --virtual-clock --family 1 --region 1:0x100000:64 "$work/example.hex"
check unknown-family 1 "geometry the updater cannot use" -- \
    "$bin" update --simulate --virtual-clock --family 9 "$work/example.hex"
check overlapping-regions 1 "memory regions that overlap, region 0 .* and region 1 .*; nothing was erased" -- \
    "$bin" update --simulate --virtual-clock --family 1 --region 1:0:0x200 --region 1:0x100:0x100 "$work/example.hex"
six="--region 1:0:16 --region 1:16:16 --region 1:32:16 --region 1:48:16 --region 1:64:16 --region 1:80:16"
# shellcheck disable=SC2086
check seven-regions 2 "at most 6 regions" -- "$bin" --simulate $six --region 1:96:16 reset

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }

#!/usr/bin/env bash
# The baseline takes in additions and refuses a break within a major version:
#   take_in_test.sh ABI_SH BASELINE HEADERS_DIR APPENDED_FIELD SWAPPED SWAPPED_MAJOR2 WORK
# APPENDED_FIELD, SWAPPED: variants of the planted library with the baseline's
# SONAME; SWAPPED_MAJOR2: the swap in a library of the next major version.
set -u
abi=$1 planted=$2 headers=$3 appended=$4 swapped=$5 swapped2=$6 work=$7
rm -rf "$work" && mkdir -p "$work"
baseline="$work/baseline.abi"
cp "$planted" "$baseline"
failures=0
fail() { echo "take_in_test: $*"; failures=$((failures + 1)); }

out=$(bash "$abi" take-in "$baseline" "$swapped" "$headers" 2>&1); rc=$?
echo "$out"
[ $rc -eq 1 ] || fail "a break within 1.x was taken in (exit $rc)"
grep -q "refused: .* breaks 1.x and is still major version 1" <<<"$out" || fail "the refusal does not say why"
cmp -s "$planted" "$baseline" || fail "the refused break changed the baseline"

out=$(bash "$abi" take-in "$baseline" "$appended" "$headers" 2>&1); rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "an appended field was refused (exit $rc)"
grep -q "name='appended'" "$baseline" || fail "the baseline does not have the appended field"

out=$(bash "$abi" take-in "$baseline" "$swapped2" "$headers" 2>&1); rc=$?
echo "$out"
[ $rc -eq 0 ] || fail "the break in a new major version was refused (exit $rc)"
grep -q "soname='libsample.so.2'" "$baseline" || fail "the baseline is not the new major version's"

[ $failures -eq 0 ] && echo "take_in_test: additions taken in, a break refused within 1.x and taken in at 2.0"
exit $((failures > 0))

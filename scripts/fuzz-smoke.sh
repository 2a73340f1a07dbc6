#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time and fails on any finding.
#   scripts/fuzz-smoke.sh BINARY FUZZ_DIR TARGET [SECONDS]
# First every committed regression input (FUZZ_DIR/regressions/TARGET) is run
# once, then the fuzzer starts from the committed seeds (FUZZ_DIR/corpus/TARGET)
# with a scratch corpus in the build tree. QM_FUZZ_SECONDS overrides SECONDS.
# The ctest of the `fuzz` preset calls this for each target. FUZZ_DIR/TARGET.flags,
# where present, holds more libFuzzer flags for that target (one line).
set -euo pipefail

binary="$1"
fuzz_dir="$2"
target="$3"
seconds="${QM_FUZZ_SECONDS:-${4:-60}}"

seeds="$fuzz_dir/corpus/$target"
regressions="$fuzz_dir/regressions/$target"
work="$(dirname "$binary")/fuzz-work/$target"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"

# The library prints its console trace on stdout: -close_fd_mask=1 keeps it
# out of the log; libFuzzer reports on stderr.
common=(-close_fd_mask=1 -timeout=10 -rss_limit_mb=2048)
if [ -f "$fuzz_dir/$target.flags" ]; then
  read -ra flags < "$fuzz_dir/$target.flags"
  common+=("${flags[@]}")
fi

shopt -s nullglob
replays=("$regressions"/*)
if [ ${#replays[@]} -gt 0 ]; then
  echo "=== $target: ${#replays[@]} regression inputs"
  "$binary" "${common[@]}" "${replays[@]}"
fi

echo "=== $target: fuzzing for $seconds s"
if ! "$binary" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"; then
  echo "=== $target: FINDING. The input is in $work/artifacts/."
  echo "    Replay it with: $binary <file>; once fixed, commit it to $regressions/"
  echo "    so that the test suite replays it from then on."
  exit 1
fi

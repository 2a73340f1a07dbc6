#!/usr/bin/env bash
# Configures, builds and tests every build through its CMake workflow preset:
#   native    Linux x86_64
#   sanitize  Linux x86_64 under address and undefined-behaviour sanitizers
#   windows   mingw-w64 i686 cross build, tests under wine (WINEDEBUG=-all and
#             a wine prefix inside build/windows, never ~/.wine), the Windows zip
#   package   Linux x86_64 for /usr: the Debian packages, built, installed into
#             a throwaway root, used from there and checked with lintian
#   fuzz      clang: the libFuzzer targets, each replaying its regression inputs
#             and then fuzzing for QM_FUZZ_SECONDS (default 60) s; any finding
#             fails the run (scripts/fuzz-smoke.sh)
#   tsan      Linux x86_64 under the thread sanitizer: sessions on several
#             devices from several threads at once (only those tests are built)
#   web       emscripten: the engine in WebAssembly and the page, tested in
#             headless chromium (its benchmark compares with native's CLI)
# Usage: scripts/test-all.sh [preset...]   (default: all seven, in this order)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native sanitize windows package fuzz tsan web)

export WINEDEBUG=-all
wine_prefix="$root/build/windows/wineprefix"

# The Windows tests leave the prefix's wineserver running for a few seconds;
# stop that one server (and no other wine session) when the run ends.
stop_test_wineserver() {
  if [ -d "$wine_prefix" ] && command -v wineserver >/dev/null; then
    WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
  fi
}
trap stop_test_wineserver EXIT

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure, build, test"
  started=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== ${preset}: passed in $((SECONDS - started)) s"
done
echo "=== all passed: ${presets[*]}"

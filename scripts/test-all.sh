#!/usr/bin/env bash
# Configures, builds and tests every build through its CMake workflow preset:
#   native    Linux x86_64
#   sanitize  Linux x86_64 under address and undefined-behaviour sanitizers
#   windows64 mingw-w64 x86_64 cross build of the session DLL and quillmere.exe
#             only (no test suite), tested under wine64; the zip's x64/ folder
#   windows   mingw-w64 i686 cross build, tests under wine (WINEDEBUG=-all and
#             a wine prefix inside build/windows, never ~/.wine), the Windows zip
#             with the windows64 build's files in x64/ (brought up to date by
#             this build, so windows64 runs first and its build is done once)
#   package   Linux x86_64 for /usr: the Debian packages, built, installed into
#             a throwaway root, used from there and checked with lintian
#   fuzz      clang: the libFuzzer targets, each replaying its regression inputs
#             and then fuzzing for QM_FUZZ_SECONDS (default 60) s; any finding
#             fails the run (scripts/fuzz-smoke.sh)
#   tsan      Linux x86_64 under the thread sanitizer: sessions on several
#             devices from several threads at once (only those tests are built)
#   web       emscripten: the engine in WebAssembly and the page, tested in
#             headless chromium (its benchmark compares with native's CLI)
# Usage: scripts/test-all.sh [preset...]   (default: all eight, in this order)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native sanitize windows64 windows package fuzz tsan web)

export WINEDEBUG=-all
wine_prefixes=("$root/build/windows/wineprefix" "$root/build/windows64/wineprefix")

# The Windows tests leave each prefix's wineserver running for a few seconds;
# stop those servers (and no other wine session) when the run ends.
stop_test_wineserver() {
  command -v wineserver >/dev/null || return 0
  for wine_prefix in "${wine_prefixes[@]}"; do
    if [ -d "$wine_prefix" ]; then
      WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
    fi
  done
}
trap stop_test_wineserver EXIT

for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure, build, test"
  started=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== ${preset}: passed in $((SECONDS - started)) s"
done
echo "=== all passed: ${presets[*]}"

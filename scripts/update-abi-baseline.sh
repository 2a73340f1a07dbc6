#!/usr/bin/env bash
# Writes the session library's ABI baseline, tests/abi/libquillmere-session.abi,
# from a native build of this tree (RelWithDebInfo: with debug information),
# for the test abi.session to compare every later build with. Run it when a
# release adds to the ABI (functions, statuses, fields at the end of a struct
# that carries its size: abi.session passes them meanwhile) and commit the
# baseline with the release. A change that breaks the baseline's major version
# is refused unless the library's SONAME is of the next major version.
# Usage: scripts/update-abi-baseline.sh [BUILD_DIR]   (default build/native,
# configured with the native preset when it is not yet)
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$source_dir/build/native}
if [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$source_dir" && cmake --preset native >/dev/null)
fi
cmake --build "$build" --target quillmere_session -j8 >/dev/null
# The file the build's link without a number points to (a folder may hold older ones).
library=$(readlink -f "$build/src/libquillmere-session.so")
[ -f "$library" ] || { echo "update-abi-baseline: no libquillmere-session.so in $build/src" >&2; exit 1; }
# Additions are taken in; a break is refused unless the release is a new major
# version (tests/abi/abi.sh take-in).
bash "$source_dir/tests/abi/abi.sh" take-in "$source_dir/tests/abi/libquillmere-session.abi" "$library" \
  "$source_dir/include/quillmere" "$source_dir"

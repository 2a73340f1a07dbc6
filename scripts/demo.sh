#!/usr/bin/env bash
# The main job until real hardware is attached: build the native command-line
# host, write the example firmware for the default simulated device (two
# regions, two bytes per address, sparse content), and run a whole firmware
# update against the simulated device in real time (USB full-speed pacing; the
# host waits only as long as the device needs: a few seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target quillmere >/dev/null
bin=build/native/cli/quillmere
"$bin" make-example --force build/native/example.hex
exec "$bin" --simulate update build/native/example.hex

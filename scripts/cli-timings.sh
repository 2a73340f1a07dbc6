#!/usr/bin/env bash
# Wall time of `quillmere --simulate update` on the README's example (the
# default simulated device at USB full-speed pacing, one report per 1 ms frame
# each way, real clock): with ready waits (the default), with the contract
# library's fixed waits, and the physical limit for the same file (the host's
# reports on the wire x 1 ms). A timed script, not a test: it prints figures.
#   scripts/cli-timings.sh [RUNS]    (default 3 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cmake --preset native >/dev/null
cmake --build --preset native --target quillmere >/dev/null
bin=build/native/cli/quillmere
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" make-example --force "$work/example.hex" >/dev/null 2>&1

timed() {  # label options...
    local label=$1 best="" all=""
    shift
    for _ in $(seq "$runs"); do
        local start end t
        start=$(date +%s.%N)
        "$bin" --simulate -q "$@" update "$work/example.hex"
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc -l)
        all+=$(printf " %.2f" "$t")
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    printf "%-34s best %6.2f s   (runs:%s)\n" "$label" "$best" "$all"
}

timed "ready waits (default)" 
timed "ready waits, --skip-config"  --skip-config
timed "--fixed-waits" --fixed-waits

# The host's reports for this file and device: query, erase, the query that
# finds the device ready, one per program packet that is not blank (56 bytes,
# every region; the end of programming), one read request per verify packet,
# the reset; and before the erase, the read of the current configuration
# values (a read of every region). Decoded by srec_cat.
python3 - "$work/example.hex" <<'PY'
import subprocess, sys
text = subprocess.run(["srec_cat", sys.argv[1], "-intel", "-o", "-", "-intel", "-obs=16"], check=True,
                      capture_output=True, text=True).stdout
data, base = {}, 0
for line in text.split():
    n, a, t = int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16)
    d = bytes.fromhex(line[9:9 + 2 * n])
    if t == 4: base = int.from_bytes(d, "big") << 16
    if t == 0: data.update({base + a + i: v for i, v in enumerate(d)})
regions = [(1, 0x400 * 2, 0x5400 * 2), (3, 0xF80000 * 2, 0xC * 2)]  # type, first byte, bytes
packet = 56
def packets(first, size): return -(-size // packet)
def blank(k, v): return v == (0x00 if (k + 1) % 4 == 0 else 0xFF)
program = 0
for _, first, size in regions:
    for p in range(packets(first, size)):
        lo, hi = first + p * packet, min(first + (p + 1) * packet, first + size)
        if any(k in data and not blank(k, data[k]) for k in range(lo, hi)): program += 1
    program += 1  # the end of programming of the region
verify = sum(packets(f, s) for t, f, s in regions if t != 3)
read_all = sum(packets(f, s) for _, f, s in regions)
core = 1 + 1 + 1 + program + verify + 1
print(f"reports from the host: {core} (program {program}, verify {verify}) "
      f"-> physical limit {core / 1000:.2f} s at one report per 1 ms frame")
print(f"with the read of the current configuration values ({read_all} more read requests): "
      f"{(core + read_all + 1) / 1000:.2f} s")
PY

#!/usr/bin/env bash
# End-to-end checks of the quillmere command-line host over the simulated
# device: every command, each refusal, each exit status and the --json form
# (validated against its schema). HEX files are checked with srec_cat.
#   cli_test.sh QUILLMERE SCHEMA CHECK_JSON KNOWN_EXAMPLE
# KNOWN_EXAMPLE is an example firmware file of fixed layout (16-byte records,
# every byte given), for the checks that count records and ranges.
set -u
bin="$1"
schema="$2"
check_json="$3"
known="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
sim=(--simulate --virtual-clock)

fail() { echo "FAIL $1"; shift; [ $# -gt 0 ] && cat "$@"; failures=$((failures + 1)); }

check() {  # name expected-status stderr-pattern -- command...
    local name=$1 want=$2 pattern=$3
    shift 4
    "$@" >out 2>err
    local got=$?
    if [ "$got" -ne "$want" ]; then fail "$name: exit $got, wanted $want" out err; return 1; fi
    if [ -n "$pattern" ] && ! grep -q -E -- "$pattern" err; then
        fail "$name: stderr does not match /$pattern/" err; return 1
    fi
    echo "ok   $name"
}

gang_schema="$(dirname "$schema")/quillmere-gang-result.schema.json"
gang_json() {  # name python-condition-on-j : the last command's standard output, also against its schema
    python3 "$check_json" "$gang_schema" out >json.err 2>&1 || fail "$1: --json schema" json.err
    python3 -c 'import json,sys; j=json.load(open("out")); sys.exit(0 if eval(sys.argv[1]) else 1)' "$2" \
        || fail "$1: --json ($2)" out
}
json_ok() {  # name key=value... : the last command's standard output against the schema
    local name=$1
    shift
    python3 "$check_json" "$schema" out "$@" >json.err 2>&1 || fail "$name: --json" json.err
}

# --- usage ---------------------------------------------------------------------------
check help 0 "" -- "$bin" --help
grep -q "77   permission denied" out || fail "help lists the exit statuses" out
check help-command 0 "" -- "$bin" help
check version 0 "" -- "$bin" --version
grep -qE "^quillmere [0-9]+\.[0-9]+\.[0-9]+ \(session library [0-9]+\.[0-9]+\.[0-9]+\)$" out || fail "version text" out
check no-command 64 "no command given" -- "$bin"
check unknown-option 64 "there is no option '--frobnicate' for update" -- "$bin" --frobnicate update x.hex
check update-without-file 64 "update needs FILE.hex \(- for standard input\)" -- "$bin" update
check extra-argument 64 "update takes one FILE.hex; 'b.hex' is one too many" -- "$bin" update a.hex b.hex
check unknown-command 64 "there is no command 'frob'" -- "$bin" frob
check missing-value 64 "--log needs a value: --log FILE" -- "$bin" reset --log
grep -q "following argument" err && fail "missing-value: the parser's own words" err
check region-needs-simulate 64 "need --simulate" -- "$bin" --region 1:0:16 reset
check family-needs-simulate 64 "need --simulate" -- "$bin" --family 1 update x.hex
check bad-region 64 "TYPE:ADDRESS:SIZE" -- "$bin" --simulate --region 1:0 reset
check two-choices 64 "--device and --serial exclude each other" -- "$bin" --device a --serial b reset
check bad-wait 64 "--wait takes a number" -- "$bin" "${sim[@]}" --wait=soon list
# Numeric options: out of range, negative, NaN or infinite is a usage error
# (no cast, no silent default); a silent device after its erase would show a
# bound that does not hold as a hang (timeout's 124).
while read -r option value sentence; do
    check "number $option=$value" 64 "$option takes $sentence, not '$value'" -- \
        timeout 20 "$bin" "${sim[@]}" --busy-after-erase 3600000 "$option=$value" update x.hex
done <<'TABLE'
--ready-bound -1 a number of seconds above 0 to 3600
--ready-bound 1e12 a number of seconds above 0 to 3600
--ready-bound 0 a number of seconds above 0 to 3600
--ready-bound nan a number of seconds above 0 to 3600
--ready-bound inf a number of seconds above 0 to 3600
--wait nan a number of seconds from 0 to 86400
--wait -1 a number of seconds from 0 to 86400
--wait 1e9 a number of seconds from 0 to 86400
--count 0 a whole number from 1 to 127
--sim-count 17 a whole number from 1 to 16
--family -1 a whole number from 0 to 255
--packet-size 0 a whole number from 1 to 255
--access-denied -5 a whole number from 0 to 3600000
--access-denied 1e3 a whole number from 0 to 3600000
TABLE

# --- make-example ----------------------------------------------------------------------
check make-example 0 "wrote example.hex" -- "$bin" make-example example.hex
cp example.hex before.hex
check make-example-refuses 73 "exists; use --force" -- "$bin" make-example example.hex
cmp -s example.hex before.hex || fail "make-example overwrote the file"
check make-example-force 0 "" -- "$bin" make-example --force example.hex
srec_cat example.hex -intel -o /dev/null -intel 2>srec.err || fail "srec_cat rejects the example" srec.err
check make-example-family1 0 "" -- "$bin" make-example --family 1 --region 1:0x800:0x7800 example1.hex
srec_cat example1.hex -intel -o - -intel | grep -q "^:020000040000FA" || fail "family-1 example lies in the low 64 KiB"

# --- update, verify, read: the round trip across processes ---------------------------
mem=(--sim-memory memory.hex)
check update 0 "firmware update succeeded" -- "$bin" "${sim[@]}" "${mem[@]}" update example.hex
for line in "found bootloader at sim:quillmere \(port sim, serial quillmere" "device memory: 2 regions, 42 KiB" \
            "^erasing$" "^programming: 100% \(42.0 of 42.0 KiB" "^verifying: 100% \(42.0 of 42.0 KiB" \
            "configuration values written, not verified" "^firmware update succeeded$" \
            "0xF80000: 0xE4CA \(now 0xFFFF\)"; do
    grep -qE "$line" err || fail "update: no line /$line/" err
done
[ -s out ] && fail "update wrote to standard output without --json" out
check read 0 "saved to back.hex" -- "$bin" "${sim[@]}" "${mem[@]}" read back.hex
srec_cat back.hex -intel -o back.srec -motorola 2>srec.err || fail "srec_cat rejects the read-back" srec.err
check verify-read-back 0 "the device holds back.hex" -- "$bin" "${sim[@]}" "${mem[@]}" verify back.hex
check update-read-back 0 "firmware update succeeded" -- "$bin" "${sim[@]}" "${mem[@]}" update back.hex
# The device's values are read before the file is loaded: the same ones again are unchanged.
grep -qE "0xF80000: 0xE4CA \(unchanged\)" err || fail "update-read-back: configuration values not (unchanged)" err
check verify-original 0 "" -- "$bin" "${sim[@]}" "${mem[@]}" verify example.hex
# The read-back holds the example's bytes (srec_cat decodes both), up to
# blank bytes: 0xFF, and 0x00 in the unimplemented high bytes.
python3 - example.hex back.hex <<'PY' || fail "read-back differs from the example"
import subprocess, sys
def bytes_of(path):
    text = subprocess.run(["srec_cat", path, "-intel", "-o", "-", "-intel", "-obs=16"], check=True,
                          capture_output=True, text=True).stdout
    mem, base = {}, 0
    for line in text.split():
        n, addr, kind = int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16)
        data = bytes.fromhex(line[9:9 + 2 * n])
        if kind == 4: base = int.from_bytes(data, "big") << 16
        if kind == 0: mem.update({base + addr + i: b for i, b in enumerate(data)})
    return mem
a, b = bytes_of(sys.argv[1]), bytes_of(sys.argv[2])
def content(mem):
    return {k: v for k, v in mem.items() if v != 0xFF and not ((k + 1) % 4 == 0 and v == 0)}
sys.exit(0 if content(a) == content(b) else 1)
PY
check read-region 0 "region 1 saved to config.hex" -- "$bin" "${sim[@]}" "${mem[@]}" --region 1 read config.hex
srec_cat config.hex -intel -o - -intel | grep -q "^:020000040" || fail "config.hex" config.hex
# The 12 configuration words (24 bytes with their filler bytes) in one record.
[ "$(grep -cE '^:[0-9A-F]{6}00' config.hex)" -eq 1 ] && grep -qE '^:18000000' config.hex ||
    fail "config.hex: the configuration words" config.hex
check read-bad-region 64 "--region 5 is not one of them" -- "$bin" "${sim[@]}" --region 5 read r.hex

# A byte changed: verify fails with its own status; the JSON says so.
python3 - <<'PY'
lines = open("example.hex").read().splitlines()
b = bytearray.fromhex(lines[2][1:]); b[4] ^= 1; b[-1] = (-sum(b[:-1])) & 0xFF
lines[2] = ":" + b.hex().upper(); open("changed.hex", "w").write("\n".join(lines) + "\n")
PY
check verify-mismatch 3 "^quillmere: verify failed: the device's memory differs from changed.hex: device address" -- "$bin" "${sim[@]}" "${mem[@]}" --json verify changed.hex
grep -qE "failed.*failed" err && fail "verify-mismatch: a sentence said twice" err
json_ok verify-mismatch result='"failure"' exit_code=3 error.status='"QM_ERR_VERIFY"'

# --- a faulty file is refused before anything is erased -------------------------------
# No device at all: the file's faults still come first.
check missing-file 66 "cannot open nope.hex: No such file or directory" -- "$bin" update nope.hex
printf ':020000040000FA\n:0400000011223344FF\n:00000001FF\n' >bad.hex
check bad-checksum 65 "bad.hex.*line 2" -- "$bin" update bad.hex
head -n 20 example.hex >cut.hex
check no-end-record 65 "ends without an end-of-file record" -- "$bin" "${sim[@]}" "${mem[@]}" --json update cut.hex
json_ok no-end-record exit_code=65 device_state='"untouched"' file.sha256="\"$(sha256sum cut.hex | cut -d' ' -f1)\""
check after-refusal-still-programmed 0 "" -- "$bin" "${sim[@]}" "${mem[@]}" verify example.hex
check nothing-for-device 65 "holds no data for this device's memory; nothing was erased" -- \
    "$bin" "${sim[@]}" --family 1 --region 1:0x100000:64 update example.hex
check unknown-family 76 "" -- "$bin" "${sim[@]}" --family 9 update example.hex
check overlapping-regions 76 "memory regions that overlap, region 0 .* and region 1 .*" -- \
    "$bin" "${sim[@]}" --family 1 --region 1:0:0x200 --region 1:0x100:0x100 update example.hex
grep -q "the device is untouched" err || fail "overlapping-regions: state" err
six=(--region 1:0:16 --region 1:16:16 --region 1:32:16 --region 1:48:16 --region 1:64:16 --region 1:80:16)
check seven-regions 64 "at most 6 regions" -- "$bin" --simulate "${six[@]}" --region 1:96:16 reset

# Bytes outside the device's memory: a warning with count and ranges; --strict refuses.
f1=(--family 1 --packet-size 58 --region 1:0x800:0x7800)
check dropped-warning 0 "warning: 424 bytes at 0xAE70-0xAFFF, 0x1F00000-0x1F00017 lie outside the device's memory" -- \
    "$bin" "${sim[@]}" "${f1[@]}" --json update "$known"
json_ok dropped-warning result='"success"' ok=true bytes_dropped=424 bytes_not_programmed=424 dropped.0.first=44656 device_state='"reset"'
grep -q "^firmware update succeeded; 424 bytes of the file were not programmed (424 outside the device's memory)$" err ||
    fail "dropped-warning: the success line does not tell what was not programmed" err
check strict 65 "refused: --strict" -- "$bin" "${sim[@]}" "${f1[@]}" --strict update example.hex

# --dry-run stops before the erase: a fresh device stays blank.
check dry-run 0 "dry run: stopping before the erase" -- "$bin" "${sim[@]}" --sim-memory dry.hex --json --dry-run update example.hex
json_ok dry-run device_state='"untouched"' dry_run=true
check dry-run-left-blank 3 "" -- "$bin" "${sim[@]}" --sim-memory dry.hex verify example.hex

# --skip-config: the configuration region stays as the device had it.
check skip-config 0 "leaving out 12 configuration values" -- "$bin" "${sim[@]}" --sim-memory skip.hex --skip-config update example.hex
grep -q "configuration values written" err && fail "skip-config wrote configuration values" err
check skip-config-read 0 "" -- "$bin" "${sim[@]}" --sim-memory skip.hex --region 1 read skipcfg.hex
[ "$(grep -cE '^:[0-9A-F]{6}00' skipcfg.hex)" -eq 0 ] || fail "skip-config: configuration region programmed" skipcfg.hex

check fixed-waits 0 "firmware update succeeded" -- "$bin" "${sim[@]}" --fixed-waits update example.hex
check busy-after-erase 0 "^waited [0-9.]+ s for the device$" -- "$bin" "${sim[@]}" --busy-after-erase 7000 update example.hex
grep -q "^waiting for the device$" err || fail "busy-after-erase: the wait's start" err
check not-ready 74 "" -- "$bin" "${sim[@]}" --busy-after-erase 12000 --ready-bound 5 update example.hex
grep -q "the device is erased; run the update again to program it" err || fail "not-ready: state" err

# --- device choice ------------------------------------------------------------------
check several 64 "2 bootloaders are attached; choose one" -- "$bin" "${sim[@]}" --sim-count 2 --json update example.hex
grep -q "sim:quillmere-2 (port sim-2" err || fail "several: the list" err
json_ok several exit_code=64 candidates.1.port='"sim-2"' device=null
check by-port 0 "found bootloader at sim:quillmere-2" -- "$bin" "${sim[@]}" --sim-count 2 --port sim-2 update example.hex
check by-serial 0 "found bootloader at sim:quillmere-1" -- "$bin" "${sim[@]}" --sim-count 2 --serial quillmere-1 reset
check by-device 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --device sim:quillmere-1 info
check no-such-port 69 "no bootloader device on port usb-9" -- "$bin" "${sim[@]}" --port usb-9 reset
check no-device 69 "no bootloader device at /dev/quillmere-none is attached" -- "$bin" --device /dev/quillmere-none reset
check wait-no-device 69 "appeared in time" -- "$bin" --device /dev/quillmere-none --wait=0.3 reset
grep -q "waiting for a bootloader to appear" err || fail "wait: no line" err
check permission 77 "permission to open .* was refused" -- "$bin" "${sim[@]}" --access-denied 600000 --json update example.hex
json_ok permission exit_code=77

# --- info, list, reset --------------------------------------------------------------
check info 0 "" -- "$bin" "${sim[@]}" info
grep -qE "^1 +3 +0xF80000 +0xC +24 +no$" out || fail "info: table" out
check info-json 0 "" -- "$bin" "${sim[@]}" --json info
json_ok info regions.0.bytes=43008 regions.1.verified=false bytes_per_address=2
check list 0 "" -- "$bin" "${sim[@]}" --sim-count 3 --sim-serial SAME list
[ "$(grep -c "serial SAME" out)" -eq 3 ] || fail "list: three devices" out
check list-json 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --json list
json_ok list devices.1.path='"sim:quillmere-2"'
check reset 0 "reset sent to the device" -- "$bin" "${sim[@]}" reset
check reset-json 0 "" -- "$bin" "${sim[@]}" --json reset
json_ok reset result='"success"' device.simulated=true
check update-json 0 "" -- "$bin" "${sim[@]}" --json update example.hex
json_ok update bytes_programmed=43032 bytes_verified=43008 device_state='"reset"' config.0.address=16252928
check read-json 0 "" -- "$bin" "${sim[@]}" --json read r.hex
json_ok read output='"r.hex"'

# --- output: -q, -v, --log, -- ----------------------------------------------------------
check quiet 0 "" -- "$bin" "${sim[@]}" -q update example.hex
[ -s err ] && fail "-q printed" err
check quiet-error 69 "no bootloader" -- "$bin" -q --device /dev/quillmere-none reset
check verbose 0 "^trace: programming [0-9]+/43032$" -- "$bin" "${sim[@]}" -v update example.hex
cp example.hex -- -dash.hex
check double-dash 0 "" -- "$bin" "${sim[@]}" update -- -dash.hex
check log 0 "" -- "$bin" "${sim[@]}" --log run.log update example.hex
check log-failure 3 "" -- "$bin" "${sim[@]}" --log run.log verify changed.hex
[ "$(wc -l <run.log)" -eq 2 ] || fail "log: two lines" run.log
sum=$(sha256sum example.hex | cut -d' ' -f1)
crc=$(python3 - <<'PY'
import subprocess, zlib
# region 0 of the default device: byte addresses 0x800-0xB000, blank 0xFF, the
# unimplemented high bytes 0x00; filled from the example by srec_cat.
img = bytearray(b"\xff" * (0xB000 - 0x800))
for i in range(3, len(img), 4): img[i] = 0
out = subprocess.run(["srec_cat", "example.hex", "-intel", "-crop", "0x800", "0xB000", "-offset", "-0x800", "-o", "-", "-binary"],
                     check=True, capture_output=True).stdout
for line in subprocess.run(["srec_cat", "example.hex", "-intel", "-crop", "0x800", "0xB000", "-offset", "-0x800",
                            "-o", "-", "-intel", "-obs=16"], check=True, capture_output=True, text=True).stdout.split():
    n, a, t = int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16)
    if t == 0: img[a:a + n] = bytes.fromhex(line[9:9 + 2 * n])
print("%08x" % zlib.crc32(img))
PY
)
head -n 1 run.log | grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z command=update file=\"example.hex\" sha256=$sum crc32=0:$crc,1:[0-9a-f]{8} device=\"sim:quillmere\" port=\"sim\" serial=\"quillmere\" result=success exit=0 state=\"reset\"$" \
    || fail "log: the update line (sha256 $sum, crc32 $crc)" run.log
sed -n 2p run.log | grep -q 'command=verify .* result=failure exit=3 .*cause="the device.s memory differs' || fail "log: the verify line" run.log

# --- Ctrl-C during programming: the update stops, no reset, state reported, exit 130
: >err  # the loop below looks at this run's lines only (see gang-interrupt)
"$bin" --simulate --json update example.hex >out 2>err &
pid=$!
for _ in $(seq 100); do grep -q "^programming" err && break; sleep 0.02; done
kill -INT "$pid"
wait "$pid"
got=$?
if [ "$got" -ne 130 ]; then fail "interrupt: exit $got, wanted 130" err
else
    grep -q "interrupted (Ctrl-C); nothing more was sent and the device was not reset" err || fail "interrupt: sentence" err
    grep -qE "the device is (partly programmed|programmed but not verified)" err || fail "interrupt: state" err
    grep -q "^resetting" err && fail "interrupt: a reset was sent" err
    json_ok interrupt result='"interrupted"' exit_code=130
    echo "ok   interrupt"
fi

# --- odd inputs: each a defined outcome with one sentence, never a hang or an abort --------
# NAME | exit | stderr pattern; the input is made by the case's lines below. Every
# one also answers --json with an object that validates.
mkfifo fifo
mkdir folder
odd=$(printf 'odd\xffname.hex')
cp example.hex "$odd"
cp example.hex -- -lead.hex
odd_input() {  # name expected pattern -- update arguments...
    local name=$1 want=$2 pattern=$3
    shift 4
    check "odd input: $name" "$want" "$pattern" -- timeout 20 "$bin" "${sim[@]}" --dry-run update "$@"
    timeout 20 "$bin" "${sim[@]}" --dry-run --json update "$@" >out 2>err
    json_ok "odd input: $name" exit_code="$want"
}
odd_input "FIFO without a writer" 65 "the HEX file fifo is empty \(a FIFO nobody writes to reads as empty\)" -- fifo
odd_input "folder" 66 "cannot read folder: it is a folder, not a HEX file" -- folder
odd_input "/dev/zero" 65 "the file /dev/zero is not Intel HEX text: a NUL byte at offset 0" -- /dev/zero
odd_input "name not UTF-8" 0 'dry run: stopping before the erase' -- "$odd"
json_ok "odd input: name not UTF-8" file.path='"odd\\xFFname.hex"'
odd_input "path beginning with -" 0 "dry run" -- -- -lead.hex
check "odd input: - without --" 64 "a file name that begins with '-' comes after --: quillmere update -- -lead.hex" -- \
    "$bin" "${sim[@]}" update -lead.hex
check "odd input: pipe with a writer" 0 "dry run" -- "$bin" "${sim[@]}" --dry-run update <(cat example.hex)
"$bin" "${sim[@]}" --dry-run --json update <(cat example.hex) >out 2>err
json_ok "odd input: pipe with a writer" exit_code=0 file.sha256="\"$(sha256sum example.hex | cut -d' ' -f1)\""
odd_input "missing file" 66 "cannot open nope.hex: No such file or directory" -- nope.hex
# The file is read once, as it is loaded: a FIFO fed once is enough for the whole update.
mkfifo once
(cat example.hex >once &)
check "odd input: FIFO fed once" 0 "firmware update succeeded" -- timeout 20 "$bin" "${sim[@]}" --json update once
json_ok "odd input: FIFO fed once" device_state='"reset"' file.sha256="\"$(sha256sum example.hex | cut -d' ' -f1)\""
head -c 5000 example.hex >cut-mid.hex
odd_input "cut inside a record" 65 "cut-mid.hex" -- cut-mid.hex

# --- standard input and output, and --dry-run that changes no file --------------------------
check stdin-update 0 "firmware update succeeded" -- bash -c '"$0" "$@" < example.hex' "$bin" "${sim[@]}" --sim-memory stdin.hex update -
check stdin-verify 0 "the device holds standard input" -- bash -c 'cat example.hex | "$0" "$@"' "$bin" "${sim[@]}" --sim-memory stdin.hex verify -
check stdin-inspect 0 "" -- bash -c '"$0" "$@" < example.hex' "$bin" --json inspect -
json_ok stdin-inspect file.sha256="\"$(sha256sum example.hex | cut -d' ' -f1)\"" file.path='"-"'
check stdin-bad 65 "malformed at standard input, line 2" -- bash -c '"$0" "$@" < bad.hex' "$bin" "${sim[@]}" update -
check stdout-read 0 "device memory saved to standard output" -- bash -c '"$0" "$@" > stdout.hex' "$bin" "${sim[@]}" --sim-memory stdin.hex read -
srec_cat stdout.hex -intel -o stdout.srec -motorola 2>srec.err || fail "stdout-read: srec_cat rejects it" srec.err
check stdout-read-verify 0 "" -- "$bin" "${sim[@]}" --sim-memory stdin.hex verify stdout.hex
check stdout-read-json 64 "give a file name" -- "$bin" "${sim[@]}" --json read -
ls "${TMPDIR:-/tmp}" | grep -q "^quillmere-read-" && fail "stdout-read: a temporary folder was left behind"
# A dry run's log is checked without being created: a missing folder refused,
# a log that is no regular file (appended to, never replaced) taken.
check "dry run: a log in a missing folder" 73 "cannot append to the log no/such/dry.log: the folder no/such does not exist" -- \
    "$bin" "${sim[@]}" --log no/such/dry.log --dry-run update example.hex
check "dry run: the log on /dev/null" 0 "dry run" -- "$bin" "${sim[@]}" --log /dev/null --dry-run update example.hex
[ -c /dev/null ] || fail "dry run: /dev/null is no longer a device"
cp stdin.hex stdin-before.hex
while read -r name args; do
    read -r -a words <<<"$args"
    check "dry run changes no file: $name" 0 "dry run" -- "$bin" "${sim[@]}" --sim-memory stdin.hex --log dry.log --dry-run "${words[@]}"
    [ -e dry-out.hex ] && fail "dry run: $name wrote dry-out.hex"
    [ -e dry.log ] && fail "dry run: $name appended to the log" dry.log
    cmp -s stdin.hex stdin-before.hex || fail "dry run: $name saved the simulated memory"
done <<'TABLE'
read read dry-out.hex
read-region --region 1 read dry-out.hex
update update example.hex
reset reset
TABLE
check "dry run changes no file: make-example" 0 "dry run: dry-out.hex not written" -- "$bin" --dry-run make-example dry-out.hex
[ -e dry-out.hex ] && fail "dry run: make-example wrote dry-out.hex"
check "dry run: reset sends nothing" 0 "dry run: the reset was not sent" -- "$bin" "${sim[@]}" --sim-memory stdin.hex --dry-run reset
grep -q "resetting" err && fail "dry run: reset was sent" err

# --- every output and the log checked before the device is touched ------------------------
check log-folder-missing 73 "cannot append to the log /no/such/dir/f.log: No such file or directory; nothing was touched" -- \
    "$bin" "${sim[@]}" --sim-memory untouched.hex --log /no/such/dir/f.log update example.hex
[ -s untouched.hex ] && fail "log-folder-missing: the device was programmed" untouched.hex
# A log append that fails after a good update: the device's state, a code of its own.
if [ -w /dev/full ]; then
    check log-append-fails 4 "the update itself succeeded \(the device is reset\), but cannot append to the log /dev/full" -- \
        "$bin" "${sim[@]}" --log /dev/full --json update example.hex
    json_ok log-append-fails exit_code=4 device_state='"reset"' error.status='"log"'
fi
cp back.hex back-before.hex
check read-refuses-existing 73 "back.hex exists; use --force to replace it" -- "$bin" "${sim[@]}" "${mem[@]}" --json read back.hex
json_ok read-refuses-existing exit_code=73 device=null
cmp -s back.hex back-before.hex || fail "read-refuses-existing: the file changed"
check read-force 0 "saved to back.hex" -- "$bin" "${sim[@]}" "${mem[@]}" --force read back.hex
# Only a regular file is ever replaced, --force or not, as root too; a symbolic
# link is written through to its file, which keeps its mode.
# NAME | what stands at the target | exit | stderr pattern
mkfifo out-fifo
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' out-socket
mkdir out-folder
cp back.hex linked.hex && ln -s linked.hex out-link
ln -s nothing-here out-dangling
cp back.hex private.hex && chmod 0600 private.hex
made_node=no
[ "$(id -u)" -eq 0 ] && mknod out-device c 1 7 && made_node=yes  # a node like /dev/full, of this folder's own
while IFS='|' read -r name target want pattern; do
    [ "$target" = out-device ] && [ "$made_node" = no ] && { echo "skip read --force onto $name: only root makes a node"; continue; }
    type_before=$(stat -c %F "$target")
    check "read --force onto $name" "$want" "$pattern" -- "$bin" "${sim[@]}" "${mem[@]}" --force read "$target"
    [ "$(stat -c %F "$target")" = "$type_before" ] || fail "read --force onto $name: it became a $(stat -c %F "$target")"
done <<'TABLE'
a FIFO|out-fifo|73|cannot write out-fifo: it is not a regular file \(a device, FIFO or socket\), and only a regular file is ever replaced, with --force or not; nothing was touched
a socket|out-socket|73|cannot write out-socket: it is not a regular file
a character device|out-device|73|cannot write out-device: it is not a regular file
a folder|out-folder|73|cannot write out-folder: it is a folder
a dangling link|out-dangling|73|cannot write out-dangling: it is a symbolic link to nothing
a link to a file|out-link|0|saved to out-link
a file of mode 0600|private.hex|0|saved to private.hex
TABLE
cmp -s linked.hex back.hex || fail "read --force onto a link: its file does not hold the device's memory"
[ "$(stat -c %a private.hex)" = 600 ] || fail "read --force onto a file of mode 0600: it became $(stat -c %a private.hex)"
check sim-memory-fifo 73 "cannot write out-fifo: it is not a regular file" -- "$bin" "${sim[@]}" --sim-memory out-fifo reset
check read-folder-missing 73 "the folder no/such does not exist" -- "$bin" "${sim[@]}" read no/such/r.hex
check make-example-json-refusal 73 "exists" -- "$bin" --json make-example example.hex
json_ok make-example-json-refusal command='"make-example"' exit_code=73
check usage-json 64 "no command given" -- "$bin" --json
json_ok usage-json command=null exit_code=64 error.status='"usage"'
check usage-json-bad-value 64 "ready-bound takes" -- "$bin" --json --ready-bound nan update x.hex
json_ok usage-json-bad-value command='"update"' exit_code=64
check bad-region-json 64 "TYPE:ADDRESS:SIZE" -- "$bin" --json --simulate --region 1:0 reset
json_ok bad-region-json exit_code=64

# --- files for another device, and the file's own findings ------------------------------
# Only the configuration lands (program memory elsewhere): refused before the erase; --force flashes.
other=(--region 1:0x100000:0x100 --region 3:0xF80000:0xC)
check another-device 65 "places nothing in this device's program memory: it looks built for another device; nothing was erased \(--force programs it anyway\)" -- \
    "$bin" "${sim[@]}" "${other[@]}" --sim-memory other.hex update example.hex
grep -qE '^:[0-9A-F]{6}00' other.hex && fail "another-device: the device was touched" other.hex
check another-device-force 0 "firmware update succeeded" -- "$bin" "${sim[@]}" "${other[@]}" --force update example.hex
# More bytes outside than the whole device holds.
check outside-more-than-device 65 "looks built for another device: 5080 of its 5136 data bytes \(99%\) would not be programmed here" -- \
    "$bin" "${sim[@]}" --region 1:0x400:0x10 --region 3:0xF80000:0xC update example.hex
python3 - <<'PY'
def rec(t, a, d):
    b = bytes([len(d), a >> 8, a & 0xFF, t]) + bytes(d)
    return ":" + (b + bytes([(-sum(b)) & 0xFF])).hex().upper()
base = [rec(4, 0, [0, 0])]
open("conflict.hex", "w").write("\n".join(base + [rec(0, 0x800, [1, 2, 3, 0]), rec(0, 0x802, [9, 7]), rec(1, 0, [])]) + "\n")
open("unknown.hex", "w").write("\n".join(base + [rec(0, 0x800, [1, 2, 3, 0]), rec(6, 0, [1]), rec(1, 0, [])]) + "\n")
open("filler.hex", "w").write("\n".join(base + [rec(0, 0x800, [1, 2, 3, 4]), rec(1, 0, [])]) + "\n")
PY
while IFS='|' read -r file field sentence; do
    # The loader's report counts the finding; inspect against the simulated
    # device's map tells it in its warnings.
    "$bin" "${sim[@]}" --json inspect "$file" >out 2>/dev/null
    python3 -c 'import json,sys,re; o=json.load(open("out")); i=o["inspect"]
sys.exit(0 if (i[sys.argv[1]] or sys.argv[1] == "filler_data_bytes") and any(re.search(sys.argv[2], w) for w in o["warnings"]) else 1)' \
        "$field" "$sentence" || fail "finding $file: inspect does not report $field" out
    check "finding $file" 0 "warning: .*$sentence" -- "$bin" "${sim[@]}" update "$file"
    check "finding $file --strict" 65 "$sentence.*\(refused: --strict\); nothing was erased" -- "$bin" "${sim[@]}" --strict update "$file"
done <<'TABLE'
conflict.hex|conflicting_data|2 bytes are given twice with different values \(the last one is kept\), first at 0x0802-0x0803
unknown.hex|unknown_records|1 record of an unknown type was skipped, on line 3
filler.hex|filler_data_bytes|1 non-zero byte lies where the device stores nothing
TABLE

# A file built for the other family (one byte per address against two, and the
# other way round): refused before the erase, also in a run of several
# devices; --force programs it and the success line says how much was left out.
"$bin" make-example --family 1 --force family1.hex 2>/dev/null
while IFS='|' read -r name file sentence options; do
    read -r -a extra <<<"$options"
    check "another family: $name" 65 "$sentence, while at .* every one of them lands in these memory regions \(most likely a file of another family of devices\); nothing was erased \(--force programs it anyway\)" -- \
        "$bin" "${sim[@]}" "${extra[@]}" --sim-memory "family-$name.hex" update "$file"
    [ -s "family-$name.hex" ] && grep -qE '^:[0-9A-F]{6}00' "family-$name.hex" && fail "another family: $name: the device was touched"
    check "another family: $name --force" 0 "^firmware update succeeded; [0-9]+ bytes of the file were not programmed \(" -- \
        "$bin" "${sim[@]}" "${extra[@]}" --force update "$file"
    check "another family: $name, several devices" 65 "" -- "$bin" "${sim[@]}" "${extra[@]}" --sim-count 2 --json update --all "$file"
    gang_json "another family: $name, several devices" 'j["refusal"] and "looks built for a device of" in j["refusal"] and all(d["device_state"] == "untouched" for d in j["devices"])'
done <<'TABLE'
one byte on two|family1.hex|the HEX file family1.hex looks built for a device of 1 byte per address, and this one has 2: 1672 of its 5124 data bytes would not be programmed here|
two bytes on one|example.hex|the HEX file example.hex looks built for a device of 2 bytes per address, and this one has 1: 1624 of its 5136 data bytes would not be programmed here|--family 1
TABLE

# --- inspect: the file without a device, and against a memory map -----------------------
check inspect 0 "" -- "$bin" inspect example.hex
grep -q "end-of-file record: yes" out || fail "inspect: end-of-file record" out
grep -q "sha256 $(sha256sum example.hex | cut -d' ' -f1)" out || fail "inspect: sha256" out
grep -q "crc32 $(python3 -c 'import zlib;print("%08x" % zlib.crc32(open("example.hex","rb").read()))')" out || fail "inspect: crc32" out
check inspect-json 0 "" -- "$bin" --json inspect conflict.hex
json_ok inspect-json command='"inspect"' inspect.conflicting_data=true inspect.data_records_by_length.4=1 inspect.data_records_by_length.2=1
"$bin" "${sim[@]}" --json info >map.json 2>/dev/null
check inspect-map 0 "" -- "$bin" --map map.json inspect example.hex
grep -qE "region 0 .*: [0-9]+ bytes to program" out || fail "inspect-map: per region" out
check inspect-map-json 0 "" -- "$bin" --json --map map.json inspect "$known"
json_ok inspect-map-json regions.0.bytes_programmed=5112 regions.1.bytes_programmed=24 inspect.bytes_data=5136 bytes_dropped=0 update_refusal=null
# A file of more separate ranges than the load report keeps (100 bytes, each on
# its own): every region's count is still whole.
python3 - <<'PY'
lines = [":020000040000FA"]
for k in range(100):
    address, value = 0x800 + 64 * k, k
    body = [1, address >> 8, address & 0xFF, 0, value]
    lines.append(":" + "".join("%02X" % b for b in body) + "%02X" % ((-sum(body)) & 0xFF))
open("scattered.hex", "w").write("\n".join(lines + [":00000001FF"]) + "\n")
PY
check inspect-scattered 0 "" -- "$bin" --json --map map.json inspect scattered.hex
json_ok inspect-scattered regions.0.bytes_programmed=100 regions.1.bytes_programmed=0
check inspect-other-device 0 "" -- "$bin" --family 1 --region 1:0x800:0x7800 inspect "$known"
grep -q "dropped: 424 bytes at 0xAE70-0xAFFF, 0x1F00000-0x1F00017" out || fail "inspect-other-device: dropped" out
check inspect-bad-map 65 "is not the object" -- "$bin" --map example.hex inspect example.hex
# A file large enough to be scanned in parts (some of which begin before their
# first base address record), with data in three far-apart places and a
# conflict at its very end: the counts, the ranges and the conflict are the
# file's own, as Python reads them.
python3 - <<'PY'
import random
r = random.Random(7)
def rec(t, a, d):
    b = bytes([len(d), (a >> 8) & 255, a & 255, t]) + bytes(d)
    return ":" + (b + bytes([(-sum(b)) & 255])).hex().upper() + "\n"
out, lengths, first = [], {}, {}
def data(at, d):
    out.append(rec(0, at & 0xFFFF, d))
    lengths[len(d)] = lengths.get(len(d), 0) + 1
upper = None
for start, size, step in ((0x100000, 0x380000, 32), (0x1000000, 0x100000, 24), (0x7FF00000, 0x100000, 16)):
    for at in range(start, start + size, step):
        if at >> 16 != upper:
            upper = at >> 16
            out.append(rec(4, 0, [at >> 24 & 255, at >> 16 & 255]))
        data(at, r.randbytes(min(step, start + size - at)))
out.append(rec(4, 0, [0, 0x10]))
data(0x1000000, [0x5A ^ b for b in range(8)])      # given again, other values (most likely)
out.append(":00000001FF\n")
open("parts.hex", "w").write("".join(out))
import json; json.dump({"lengths": {str(k): v for k, v in lengths.items()},
                        "ranges": [[0x100000, 0x480000], [0x1000000, 0x1100000], [0x7FF00000, 0x80000000]]}, open("parts.json", "w"))
PY
[ "$(stat -c %s parts.hex)" -gt 12000000 ] || fail "parts.hex is too small to be scanned in parts"
check inspect-parts 0 "" -- "$bin" --json inspect parts.hex
python3 - <<'PY' || fail "inspect-parts: counts, ranges or conflicts" out
import json, sys
o, want = json.load(open("out"))["inspect"], json.load(open("parts.json"))
first = open("parts.hex").read().splitlines()
ok = (o["data_records_by_length"] == want["lengths"] and
      [[x["first"], x["end"]] for x in o["ranges"]] == want["ranges"] and
      o["conflicting_bytes"] >= 7 and o["bytes_not_checked_for_conflicts"] == 0 and
      o["records"] == len(first) and o["lines"] == len(first))
sys.exit(0 if ok else 1)
PY

# --- help -------------------------------------------------------------------------------
check help-update 0 "" -- "$bin" help update
for word in "--strict" "--wait[=SECONDS]" "-V, --version" "--ready-bound SECONDS" "--log FILE" "--count N" "--busy-after-erase MS" "75   programmed and verified"; do
    grep -qF -- "$word" out || fail "help update: no '$word'" out
done
check update-help 0 "" -- "$bin" update --help
grep -qF -- "--skip-config" out || fail "update --help lists update's options" out
check help-unknown 64 "there is no command 'frob'" -- "$bin" help frob
# The production line's commands are listed, and their help is theirs.
check help-lists-station 0 "" -- "$bin" --help
grep -q "^  station JOB  *run a production job" out || fail "the help lists station" out
check help-station 0 "" -- "$bin" help station
grep -qF -- "--spool-dir DIR" out || fail "help station: no '--spool-dir'" out
check help-line 0 "" -- "$bin" help line
grep -qF "firmware" out || fail "help line lists its commands" out
check version-short 0 "" -- "$bin" -V

# --- several devices at once ----------------------------------------------------------------
"$bin" make-example --force gang.hex 2>/dev/null
grep -v '^:00000001FF' gang.hex >gang-cut.hex
check gang-update-all 0 "\[sim-3 \(serial quillmere-3\)\] ok" -- "$bin" "${sim[@]}" --sim-count 3 update --all gang.hex
grep -q "^3 of 3 devices updated$" out || fail "gang-update-all: summary" out
[ "$(grep -c "configuration values the file sets" err)" -eq 1 ] || fail "gang-update-all: the configuration values once" err
grep -q "^  0xF80000: 0xE4CA$" err || fail "gang-update-all: a configuration value" err
grep -qE "^sim-2 \(serial quillmere-2\) +ok +reset" out || fail "gang-update-all: a row" out
check gang-update-json 0 "" -- "$bin" "${sim[@]}" --sim-count 4 --json update --all gang.hex
gang_json gang-update-json 'j["schema"] == "quillmere-gang-result" and j["version"] == 2 and j["exit_code"] == 0 and j["ok"] and len(j["devices"]) == 4 and all(d["result"] == "success" and d["ok"] and d["device_state"] == "reset" and d["bytes_verified"] > 0 for d in j["devices"])'
# Fresh simulated devices hold nothing: every verify fails alike, with that failure's status.
check gang-verify-all 3 "failed \(QM_ERR_VERIFY\), untouched" -- "$bin" "${sim[@]}" --sim-count 2 verify --all gang.hex
check gang-reset-all 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --json reset --all
gang_json gang-reset-all 'j["command"] == "reset" and j["file"] is None and len(j["devices"]) == 2'
# --device several times: one of them is not there; the other is updated; a code of its own.
check gang-device-twice 2 "" -- "$bin" "${sim[@]}" --sim-count 2 --json --device sim:quillmere-2 --device /dev/quillmere-none update gang.hex
gang_json gang-device-twice '[d["result"] for d in j["devices"]] == ["success", "failure"] and j["devices"][1]["error"]["status"] == "QM_ERR_NOT_FOUND" and j["devices"][1]["exit_code"] == 69 and j["exit_code"] == 2'
check gang-wait-count 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --json --wait=5 --count 2 update --all gang.hex
gang_json gang-wait-count 'len(j["devices"]) == 2 and j["exit_code"] == 0 and j["count"] == {"asked": 2, "found": 2}'
# Fewer devices than --count: the ones found are updated, and the run fails naming how many came.
check gang-count-short 69 "" -- "$bin" "${sim[@]}" --sim-count 3 --wait=1 --count 5 update --all gang.hex
grep -q "^3 of 3 devices updated$" out && grep -q "^5 devices were asked for (--count 5), and only 3 were found before the wait ended$" out ||
    fail "gang-count-short: summary" out
check gang-count-short-json 69 "" -- "$bin" "${sim[@]}" --sim-count 3 --wait=1 --count 5 --json update --all gang.hex
gang_json gang-count-short-json 'j["count"] == {"asked": 5, "found": 3} and not j["ok"] and all(d["ok"] for d in j["devices"])'
# Devices of different geometry: the refusal names what differs.
g1="sim:geo-a?family=2&packet=56&clock=virtual"
g2="sim:geo-b?family=2&packet=58&clock=virtual"
check gang-geometry 64 "different memory maps, .* \(bytes per packet 56 and 58\): most likely different products" -- \
    "$bin" --device "$g1" --device "$g2" update gang.hex
g3="sim:geo-c?family=1&packet=56&clock=virtual"
check gang-geometry-width 64 "\(bytes per address 2 and 1\)" -- "$bin" --device "$g1" --device "$g3" update gang.hex
check gang-bad-file 65 "" -- "$bin" "${sim[@]}" --sim-count 2 update --all gang-cut.hex
check gang-needs-update 64 "work with update, verify and reset" -- "$bin" "${sim[@]}" --all info
check gang-mixed-alone 64 "--mixed needs" -- "$bin" "${sim[@]}" --mixed update gang.hex
check gang-count-alone 64 "--count needs" -- "$bin" "${sim[@]}" --all --count 2 update gang.hex
check gang-one-device-options 64 "take one device" -- "$bin" "${sim[@]}" --sim-count 2 --fixed-waits update --all gang.hex
grep -q "  2    several devices" <("$bin" --help) || fail "help lists the gang's exit status"
# The single-device checks hold for several devices: warnings once, refusals, --dry-run, --skip-config, --strict.
check gang-warning-once 0 "" -- "$bin" "${sim[@]}" "${f1[@]}" --sim-count 2 update --all "$known"
[ "$(grep -c "warning: 424 bytes at 0xAE70-0xAFFF" err)" -eq 1 ] || fail "gang: the warning once per memory map" err
check gang-strict 65 "refused: --strict" -- "$bin" "${sim[@]}" "${f1[@]}" --sim-count 2 --strict update --all example.hex
check gang-another-device 65 "" -- "$bin" "${sim[@]}" "${other[@]}" --sim-count 2 --json update --all example.hex
gang_json gang-another-device 'j["refusal"] and "another device" in j["refusal"] and all(d["device_state"] == "untouched" for d in j["devices"])'
check gang-dry-run 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --json --dry-run update --all gang.hex
gang_json gang-dry-run 'j["dry_run"] and all(d["device_state"] == "untouched" and d["bytes_programmed"] == 0 for d in j["devices"])'
check gang-skip-config 0 "" -- "$bin" "${sim[@]}" --sim-count 2 --json --skip-config update --all gang.hex
gang_json gang-skip-config 'all(d["device_state"] == "reset" for d in j["devices"])'
# Ctrl-C stops every device: each reports its state, none that was erased is reset, exit 130.
# Devices large enough that programming lasts seconds at full-speed pacing, so
# that the interrupt meets it even on a machine too busy to look every 20 ms.
big_region=(--region 1:0x400:0x20000)
"$bin" "${big_region[@]}" make-example --force gang-big.hex 2>/dev/null
# err is emptied first: the loop below must not find the last check's "program"
# lines before the run's own redirection has truncated the file (an interrupt
# sent before the program takes SIGINT is ignored in a background job).
: >err
"$bin" --simulate "${big_region[@]}" --sim-count 3 --json update --all gang-big.hex >out 2>err &
pid=$!
for _ in $(seq 200); do grep -q "\] program" err && break; sleep 0.02; done
kill -INT "$pid"
wait "$pid"
got=$?
if [ "$got" -ne 130 ]; then fail "gang-interrupt: exit $got, wanted 130" err
else
    gang_json gang-interrupt 'j["result"] == "interrupted" and all(d["result"] == "interrupted" and d["device_state"] not in ("verified", "reset") for d in j["devices"]) and any(d["device_state"] == "partly programmed" for d in j["devices"])'
    grep -q "\] reset" err && fail "gang-interrupt: a reset was sent" err
    echo "ok   gang-interrupt"
fi

# A device that falls silent at each request before the erase: the query, then
# each of the 11 read requests of its configuration region (0x130 units of two
# bytes, 56 per packet). Nothing is erased: exit 74, "untouched", and the
# sentence names what went unanswered. With every one of them answered the
# silence meets the wait after the erase: erased, 74.
silent_keys="region=1:0x400:0x400&region=3:0xF80000:0x130"
"$bin" --simulate --region 1:0x400:0x400 --region 3:0xF80000:0x130 make-example silent.hex >/dev/null 2>&1 ||
    fail "silent: make-example"
echo "figures: answers before the silence -> exit, device_state, step"
for n in $(seq 0 12); do
    case $n in
        0) step=query pattern="failed at query: the device query failed: the device did not answer" state=untouched ;;
        12) step="waiting for the device" pattern="did not answer within 30000 ms of its erase" state=erased ;;
        *) step="configuration read" state=untouched
           pattern="the read of the current values of configuration region 1 \(304 address units from 0xF80000\) went unanswered.*nothing was erased" ;;
    esac
    check "silent after $n answers" 74 "$pattern" -- \
        timeout 20 "$bin" --device "sim:silent-$n?$silent_keys&answers=$n" --json update silent.hex || continue
    json_ok "silent after $n answers" device_state="\"$state\"" error.step="\"$step\""
    grep -q "of its erase" <(python3 -c 'import json,sys; print(json.load(open("out"))["error"]["message"])') &&
        [ "$n" -lt 12 ] && fail "silent after $n answers: the sentence speaks of an erase" out
    echo "figures: $n -> 74, $state, $step"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }

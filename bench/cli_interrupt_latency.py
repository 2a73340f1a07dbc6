#!/usr/bin/env python3
"""How long `quillmere update` (and `read`) takes to exit after Ctrl-C (SIGINT),
at each point where a call waits longest, on a simulated device in real time
that behaves as a real USB node does (writes=blocking: a write to the busy
device holds the system's writer up to 5 s; late-answers=on).

Points: the ready wait of a device busy 7 s after its erase, programming,
verify, read, a fixed wait (--fixed-waits), and the load of a file that is a
pipe whose writer stays silent. Each point is interrupted RUNS times (20
unless given), the signal sent 20 to 250 ms after the point is reached (5 to
90 ms into programming, which takes about 100 ms), in steps that do not
divide the library's 50 ms slice. For each point it prints
the worst and the mean time from the signal to the exit, the exit codes and
the last line the command printed (which tells the device's state).

    bench/cli_interrupt_latency.py BUILD/cli/quillmere [RUNS]

Exit status 0 when every worst time is at most 100 ms, 1 otherwise.
"""

import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

GOAL_MS = 100.0


def device(name, keys=""):
    base = "sim:%s?clock=real&pacing=usb-full-speed&writes=blocking&late-answers=on" % name
    return base + ("&" + keys if keys else "")


def run_once(command, trigger, delay_s):
    """Starts `command` on a pseudo-terminal (so that it writes each line as it
    goes), waits for a line matching `trigger`, sends SIGINT `delay_s` later;
    returns (ms from signal to exit, exit code, last line)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    seen = threading.Event()
    lines = []

    def reader():
        pending = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            *complete, pending = re.split(rb"\r?\n", pending)
            for raw in complete:
                line = raw.decode("utf-8", "replace")
                lines.append(line)
                if trigger.search(line):
                    seen.set()
        seen.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    if not seen.wait(60) or proc.poll() is not None:
        proc.kill()
        proc.wait()
        raise RuntimeError("never reached %r: %s" % (trigger.pattern, " | ".join(lines[-5:])))
    time.sleep(delay_s)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    code = proc.wait()
    exited = time.monotonic()
    t.join(5)
    os.close(master)
    last = next((l for l in reversed(lines) if l.strip() and "\x1b" not in l), "")
    return (exited - sent) * 1000.0, code, last.strip()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    cli = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = tempfile.mkdtemp(prefix="quillmere-interrupt-")
    example = os.path.join(work, "example.hex")
    subprocess.run([cli, "-q", "make-example", example], check=True)
    fifo = os.path.join(work, "silent.hex")
    os.mkfifo(fifo)
    holder = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer that sends nothing
    out = os.path.join(work, "out.hex")

    counter = [0]

    def fresh(keys=""):
        counter[0] += 1
        return device("interrupt-%d-%d" % (os.getpid(), counter[0]), keys)

    points = [
        ("ready wait, busy 7 s", lambda: [cli, "-v", "update", "--device", fresh("busy-after-erase=7000"), example],
         r"waiting for the device to be ready", 20, 230),
        ("programming", lambda: [cli, "-v", "update", "--device", fresh(), example], r"trace: programming 0/", 5, 85),
        ("verify", lambda: [cli, "-v", "update", "--device", fresh(), example], r"trace: verifying 0/", 20, 230),
        ("read", lambda: [cli, "-v", "--force", "read", "--device", fresh(), out], r"trace: reading 0/", 20, 230),
        ("fixed wait", lambda: [cli, "-v", "update", "--fixed-waits", "--device", fresh(), example],
         r"waiting 5000 ms", 20, 230),
        # The file is read (a pipe: whole, by the command) once the device's
        # configuration values are: right after the read of its region.
        ("load from a silent pipe", lambda: [cli, "-v", "update", "--device", fresh(), fifo],
         r"library info: reading region", 20, 230),
    ]
    worst_all = 0.0
    print("%-26s %9s %9s  %-10s %s" % ("point", "worst ms", "mean ms", "exit", "last line"))
    for name, command, trigger, first_ms, spread_ms in points:
        pattern = re.compile(trigger)
        times, codes, last = [], set(), ""
        for i in range(runs):
            ms, code, last = run_once(command(), pattern, (first_ms + (i * 37) % spread_ms) / 1000.0)
            times.append(ms)
            codes.add(code)
        worst = max(times)
        worst_all = max(worst_all, worst)
        print("%-26s %9.1f %9.1f  %-10s %s" % (name, worst, sum(times) / len(times),
                                               ",".join(str(c) for c in sorted(codes)), last))
    os.close(holder)
    print("worst of all: %.1f ms (goal: at most %.0f ms)" % (worst_all, GOAL_MS))
    return 0 if worst_all <= GOAL_MS else 1


if __name__ == "__main__":
    sys.exit(main())

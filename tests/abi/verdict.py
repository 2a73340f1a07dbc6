#!/usr/bin/env python3
"""The verdict on an abidiff report, by the rules of a minor release.

    verdict.py SIZED_STRUCTS < REPORT

SIZED_STRUCTS: the names of the structs that start with struct_size,
separated by '|'. REPORT: abidiff's report (default options, no added symbols
suppressed). Within the rules: functions added; fields inserted at or after
the old end of a struct that carries its size (with its size grown);
enumerators added (abidiff counts those harmless and does not report them).
Every other line of a change is a break: a removed or changed function, a
member moved, resized, retyped or removed, a struct without a size of its own
grown, an enumerator's value changed. A line this script does not know is a
break too: nothing passes unread.

Prints 'adds' or 'keeps' (exit 0), or 'breaks' and the lines that break
(exit 1).
"""
import re
import sys

sized = set(filter(None, sys.argv[1].split("|")))
lines = sys.stdin.read().splitlines()

# Lines that only say where a change lies, or sum it up.
neutral = [
    r"^Functions changes summary: \d+ Removed, \d+ Changed( \(\d+ filtered out\))?, \d+ Added functions?$",
    r"^Variables changes summary: \d+ Removed, \d+ Changed( \(\d+ filtered out\))?, \d+ Added variables?$",
    r"^\d+ functions? with some indirect sub-type change:$",
    r"^\[C\] 'function .*' (at \S+ )?has some indirect sub-type changes:$",
    r"^parameter \d+ of type '.*' has sub-type changes:$",
    r"^return type has sub-type changes:$",
    r"^in pointed to type '.*'( at \S+)? ?:?$",
    r"^in referenced type '.*'( at \S+)?:$",
    r"^underlying type '.*'( at \S+)? changed:$",
    r"^type size hasn't changed$",
    r"^\d+ Added functions?:$",
    r"^\[A\] 'function .*$",
    r"^details were reported earlier$",
    r"^'.*' at \S+ has some indirect sub-type changes:$",
]
struct_line = re.compile(r"^(?:in pointed to type|underlying type|in referenced type) '(?:struct )?([A-Za-z_0-9]+)'")
size_line = re.compile(r"^type size changed from (\d+) to (\d+) \(in bits\)$")
insertions = re.compile(r"^\d+ data member insertions?:$")
inserted = re.compile(r"^'.*', at offset (\d+) \(in bits\)")

breaks = []
changed = False
current = None      # the struct whose change the lines describe
old_size = None     # its size before, in bits
in_insertions = False
for raw in lines:
    line = raw.strip()
    if not line:
        continue
    m = struct_line.match(line)
    if m:
        current, old_size, in_insertions = m.group(1), None, False
    if any(re.match(p, line) for p in neutral):
        if line.startswith("[A]") or line.startswith("[C]"):
            changed = True
        continue
    m = size_line.match(line)
    if m and current in sized and int(m.group(2)) > int(m.group(1)):
        old_size, changed = int(m.group(1)), True
        continue
    if insertions.match(line) and current in sized and old_size is not None:
        in_insertions = True
        continue
    m = inserted.match(line)
    if m and in_insertions and int(m.group(1)) >= old_size:
        continue
    breaks.append(line)

if breaks:
    print("breaks")
    for line in breaks:
        print("  " + line)
    sys.exit(1)
print("adds" if changed else "keeps")

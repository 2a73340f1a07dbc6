#!/usr/bin/env python3
"""The build refuses every include that scripts/check-layers.sh refuses.

For each case of planted_cases.txt, the file with its planted include is
compiled as the build compiles its folder: from a copy of the folder's staged
folder (layers/<folder>/<folder> in the build tree, links to the folder's
files), with the compile command that compile_commands.json gives a source
of that folder. A header is compiled through a source beside it that includes
it. A public header (include/) is compiled as a program of the installed
headers compiles it: with include/ alone. The unchanged copy must compile,
the planted one must not, and the compiler must name the planted include.

    planted_build.py BUILD_DIR SOURCE_DIR WORK_DIR CXX
    planted_build.py --graph BUILD_DIR     prints the folder graph the build has
"""
import json
import os
import shlex
import shutil
import subprocess
import sys

if len(sys.argv) == 3 and sys.argv[1] == "--graph":
    # The folder graph as the build has it: for each staged folder, the
    # staged folders its sources' include directories reach.
    build = os.path.abspath(sys.argv[2])
    layers = os.path.join(build, "layers")
    reach = {}
    for c in json.load(open(os.path.join(build, "compile_commands.json"))):
        folder = os.path.dirname(c["file"])
        if os.path.dirname(os.path.dirname(folder)) != layers:
            continue
        args = c["arguments"] if "arguments" in c else shlex.split(c["command"])
        seen = reach.setdefault(os.path.basename(folder), set())
        for a in args:
            if a.startswith("-I" + layers + "/"):
                seen.add(a[len("-I" + layers + "/"):].split("/")[0])
    for folder in sorted(reach):
        print("%s -> %s" % (folder, ", ".join(sorted(reach[folder] - {folder})) or "(nothing)"))
    sys.exit(0)

build, source, work, cxx = sys.argv[1:5]
build, source, work = (os.path.abspath(p) for p in (build, source, work))
cases_file = os.path.join(source, "tests", "layers", "planted_cases.txt")
commands = json.load(open(os.path.join(build, "compile_commands.json")))


def staged_folder(rel):
    """The staged folder of a source folder ('src/image' -> layers/image/image)."""
    folder = os.path.dirname(rel)
    layer = {"cli": "cli", "cli/common": "cli-common", "cli/gang": "gang", "cli/line": "line"}.get(folder)
    if layer is None and folder.startswith("src/") and folder.count("/") == 1:
        layer = folder[len("src/"):]
    if layer is None:
        return None
    return os.path.join(build, "layers", layer, layer)


def command_for(staged, name):
    """The compile command of `name` in `staged`, else of any source there."""
    inside = [c for c in commands if os.path.dirname(c["file"]) == staged]
    for c in inside:
        if os.path.basename(c["file"]) == name:
            return c
    return inside[0] if inside else None


def syntax_only(entry, path):
    """The entry's command, compiling `path` for its syntax only."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == entry["file"]:
            continue
        out.append(a)
    return out + ["-fsyntax-only", path]


def compile_copy(case_dir, rel, planted_line):
    """Compiles `rel` (planted with `planted_line` when given) in a copy; (rc, output)."""
    shutil.rmtree(case_dir, ignore_errors=True)
    name = os.path.basename(rel)
    header = not name.endswith((".cpp", ".c"))
    if rel.startswith("include/"):
        copy = os.path.join(case_dir, "include")
        shutil.copytree(os.path.join(source, "include"), copy)
        target = os.path.join(copy, rel[len("include/"):])
        probe = os.path.join(case_dir, "probe.cpp")
        with open(probe, "w") as f:
            f.write('#include "%s"\n' % rel[len("include/"):])
        cmd, cwd = [cxx, "-std=c++20", "-I" + copy, "-fsyntax-only", probe], case_dir
    else:
        staged = staged_folder(rel)
        entry = command_for(staged, name) if staged else None
        if entry is None:
            return None, "no compile command for a source beside " + rel
        copy = os.path.join(case_dir, os.path.relpath(staged, build))
        os.makedirs(copy)
        for f in os.listdir(staged):
            os.symlink(os.path.realpath(os.path.join(staged, f)), os.path.join(copy, f))
        target = os.path.join(copy, name)
        probe = os.path.join(copy, "planted_probe.cpp") if header else target
        if header:
            with open(probe, "w") as f:
                f.write('#include "%s"\n' % name)
        cmd, cwd = syntax_only(entry, probe), entry["directory"]
    with open(os.path.join(source, rel)) as f:
        text = f.read()
    if os.path.lexists(target):
        os.remove(target)
    with open(target, "w") as f:
        f.write(text + ("\n" if not text.endswith("\n") else "") + (planted_line + "\n" if planted_line else ""))
    run = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode, run.stdout


failures = 0
cases = [l.rstrip("\n") for l in open(cases_file) if l.strip() and not l.startswith("#")]
for number, line in enumerate(cases):
    name, rel, planted, _ = line.split("|")
    header = planted.split('"')[1] if '"' in planted else planted.split("<")[1].split(">")[0]
    case_dir = os.path.join(work, "case%02d" % number)
    rc, out = compile_copy(case_dir, rel, None)
    if rc != 0:
        print("planted_build: %s: %s does not compile unchanged:\n%s" % (name, rel, out[:2000]))
        failures += 1
        continue
    rc, out = compile_copy(case_dir, rel, planted)
    if rc == 0:
        print("planted_build: %s: %s with '%s' compiles: the build lets it through" % (name, rel, planted.strip()))
        failures += 1
    elif header not in out:
        print("planted_build: %s: %s failed for another reason than '%s':\n%s" % (name, rel, header, out[:2000]))
        failures += 1
    else:
        print("planted_build: %s: refused by the compiler" % name)
print("planted_build: %d cases, %d let through or failing otherwise" % (len(cases), failures))
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The function-length check against planted sources whose lengths are known:
it must find each function, count its lines from its header to its closing
brace, see through braces in literals and comments, and fail past its limit."""

import os
import subprocess
import sys
import tempfile

script, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)


def body(n):
    """Lines of statements that make a function of n lines in all."""
    return "".join("    x += %d;\n" % k for k in range(n - 2))


planted = {
    "plain.cpp": ("int longest(int x) {\n" + body(80) + "    return x;\n}\n"
                  "\n"
                  "namespace a::b {\n"
                  "int tooLong(int x)\n{\n" + body(80) + "    return x;\n}\n"
                  "}  // namespace a::b\n", {"longest": 81, "tooLong": 82}),
    "tricky.cpp": ('#define OPEN {\n'
                   'const char* braces = "{{{";  // }\n'
                   "const char32_t open = U'{';\n"
                   "const int table[] = {1, 2, 3};\n"
                   "/* } { */\n"
                   "struct S {\n"
                   "    S(int v) : v_(v), w_{v} {\n"
                   "        if (v) { v_ = '}'; }\n"
                   "    }\n"
                   "    int get() const { return v_; }\n"
                   "    int v_, w_;\n"
                   "};\n"
                   "auto f(int x) -> int {\n"
                   "    auto g = [](int y) { return y + 0x1'0000; };\n"
                   '    return g(x) + R"({)"[0];\n'
                   "}\n", {"S": 3, "get": 1, "f": 4}),
}
for name, (text, _) in planted.items():
    with open(os.path.join(work, name), "w") as f:
        f.write(text)

run = subprocess.run([sys.executable, script, "--top", "100", "--max", "81", work], capture_output=True, text=True)
found = {}
for row in run.stdout.splitlines():
    length, where, fname = row.split()
    found[fname.split("::")[-1]] = int(length)
failures = []
want = {}
for _, (_, lengths) in planted.items():
    want.update(lengths)
if found != want:
    failures.append("found %s, planted %s" % (found, want))
if run.returncode != 1 or "tooLong is 82 lines, more than 81" not in run.stderr:
    failures.append("an 82-line function past --max 81 must fail the check: rc %d, %s" % (run.returncode, run.stderr))
ok = subprocess.run([sys.executable, script, "--max", "82", work], capture_output=True, text=True)
if ok.returncode != 0:
    failures.append("nothing past --max 82, yet the check failed: " + ok.stderr)
for f in failures:
    print("planted_lengths:", f)
sys.exit(1 if failures else 0)

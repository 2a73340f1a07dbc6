#!/usr/bin/env python3
"""Lengths of the functions in C and C++ sources, by counting braces.

Usage: function-lengths.py [--max N] [--top K] PATH...
Each PATH is a file or a folder (searched for .c, .cc, .cpp, .h, .hpp). A
function is a brace block opened at namespace, class or file scope whose
header ends in a parameter list (with its qualifiers, a trailing return type
or a constructor's member initializers); lambdas and local classes inside a
function count as part of it. Its length is the lines from the first line of
its header to its closing brace. Comments, string and character literals and
preprocessor lines are left out of the count of braces, not of the lines.

With --max N, exits 1 and names every function longer than N lines;
--top K lists the K longest (default 10).
"""

import argparse
import os
import re
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "try", "return", "sizeof", "alignof", "decltype"}


def digit_separator(text, i):
    """Whether the quote at text[i] separates digits of a number."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'."):
        j -= 1
    return j < i and text[j].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


def blank_out(text):
    """The text with comments, literals and preprocessor lines replaced by
    spaces (line ends kept), so that only code braces remain."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":  # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append("  \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c in "\"'":
            if c == "'" and digit_separator(text, i):  # 0x1'0000
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        out.append(c)
        if c == "\n":
            line_start = True
        i += 1
    return "".join(out)


def strip_brackets(s, open_c, close_c):
    """s with every bracketed part (nested) taken out."""
    out, depth = [], 0
    for c in s:
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def is_function_header(header):
    """Whether the text before a brace at namespace, class or file scope is
    the header of a function body."""
    h = " ".join(header.split())
    if "(" not in h:
        return False
    flat = strip_brackets(h, "(", ")")
    words = re.findall(r"[A-Za-z_]\w*", flat)
    if words and words[0] in CONTROL:
        return False
    if re.search(r"\)\s*(noexcept\s*)?:[^:]", h):  # a constructor's member initializers
        return re.search(r"[)}]\s*$", h) is not None  # not the braces of one of them
    # The header ends with its parameter list, its qualifiers, or a trailing
    # return type.
    tail = h[h.rfind(")") + 1:]
    return re.fullmatch(r"\s*((const|noexcept|override|final|volatile|&|&&|mutable)\s*)*(->\s*[\w:<>,\s*&]+)?\s*",
                        tail) is not None


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = blank_out(text)
    results = []
    # (kind, first line, name): "scope" (namespace, class, extern "C"),
    # "function", "block" (inside a function) or "data" (a brace initializer
    # outside any function, its header going on after it)
    stack = []
    header_start = 0  # where the current statement or header began
    line = 1
    depth_in_function = 0
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
            continue
        if c == "{":
            if depth_in_function:
                stack.append(("block", line, ""))
                depth_in_function += 1
                continue
            header = code[header_start:i]
            if is_function_header(header):
                lead = len(header) - len(header.lstrip())
                start = line - header.count("\n") + header[:lead].count("\n")
                name = re.findall(r"((?:[~\w]+::)*(?:operator\s*\S+?|~?\w+))\s*\(", " ".join(header.split()))
                stack.append(("function", start, name[0] if name else "?"))
                depth_in_function = 1
            elif re.search(r"(\b\w+|[=,(\]>])\s*$", header) and not re.search(
                    r"\b(namespace|class|struct|union|enum|extern)\b", strip_brackets(header, "(", ")")):
                stack.append(("data", line, ""))
            else:
                stack.append(("scope", line, ""))
                header_start = i + 1
        elif c == "}":
            if not stack:
                continue
            kind, start, name = stack.pop()
            if depth_in_function:
                depth_in_function -= 1
                if kind == "function":
                    results.append((line - start + 1, path, start, name))
                    header_start = i + 1
            elif kind == "scope":
                header_start = i + 1
        elif c == ";" and not depth_in_function:
            header_start = i + 1
        elif c == ":" and not depth_in_function:
            if re.fullmatch(r"\s*(public|private|protected)\s*", code[header_start:i]):
                header_start = i + 1
    return results


def sources(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, dirs, files in os.walk(p):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
            for f in sorted(files):
                if f.endswith(SUFFIXES):
                    yield os.path.join(root, f)


def main():
    parser = argparse.ArgumentParser(description="Lengths of the functions in C and C++ sources.")
    parser.add_argument("--max", type=int, default=None, help="fail when a function is longer than this")
    parser.add_argument("--top", type=int, default=10, help="list this many of the longest")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    found = []
    for path in sources(args.paths):
        found.extend(functions(path))
    found.sort(key=lambda r: (-r[0], r[1], r[2]))
    for length, path, start, name in found[:args.top]:
        print(f"{length:5d}  {path}:{start}  {name}")
    if args.max is not None:
        over = [r for r in found if r[0] > args.max]
        for length, path, start, name in over:
            print(f"function-lengths: {path}:{start}: {name} is {length} lines, more than {args.max}", file=sys.stderr)
        if over:
            print(f"function-lengths: {len(over)} function(s) longer than {args.max} lines: cut them at a natural seam",
                  file=sys.stderr)
            return 1
    print(f"function-lengths: {len(found)} functions", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Validates quillmere --json output against its schema.

    check_json.py SCHEMA FILE [KEY=VALUE...]

FILE must hold exactly one JSON object (one line); each KEY=VALUE (VALUE as
JSON, KEY dotted for nested fields) must hold in it as well."""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read()
lines = [l for l in text.splitlines() if l.strip()]
if len(lines) != 1:
    sys.exit(f"expected one JSON line on standard output, got {len(lines)}:\n{text}")
result = json.loads(lines[0])
jsonschema.Draft202012Validator.check_schema(schema)
errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(result), key=str)
if errors:
    sys.exit("schema violations:\n" + "\n".join(f"  {'/'.join(map(str, e.path))}: {e.message}" for e in errors))
for expectation in sys.argv[3:]:
    key, _, want = expectation.partition("=")
    value = result
    for part in key.split("."):
        value = value[int(part)] if isinstance(value, list) else value.get(part)
    if value != json.loads(want):
        sys.exit(f"{key} is {value!r}, wanted {want}:\n{lines[0]}")

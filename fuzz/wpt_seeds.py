#!/usr/bin/env python3
"""Writes one seed per case of the web-platform-tests URL data in the URL fuzz target's format:
a zero byte and the input, or "b", the base, a zero byte and the input."""
import json
import sys
from pathlib import Path

cases, folder = Path(sys.argv[1]), Path(sys.argv[2])
folder.mkdir(parents=True, exist_ok=True)
for number, case in enumerate(c for c in json.loads(cases.read_text(encoding="utf-8")) if isinstance(c, dict)):
    text = "\0" + case["input"] if case.get("base") is None else "b" + case["base"] + "\0" + case["input"]
    (folder / f"wpt-{number:04d}").write_bytes(text.encode("utf-8", "surrogatepass"))

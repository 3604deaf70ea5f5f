#!/usr/bin/env python3
"""Puts the output of `xr71 --help` into README.md's "Machine settings" block.

Usage: scripts/update-readme-help.py build/xr71
"""
import subprocess
import sys
from pathlib import Path

readme = Path(__file__).resolve().parent.parent / "README.md"
usage = subprocess.run([sys.argv[1], "--help"], check=True, capture_output=True, text=True).stdout
text = readme.read_text()
start = text.index("```\nUsage: xr71 [options]")
end = text.index("```\n", start + 4)
readme.write_text(text[: start + 4] + usage + text[end:])

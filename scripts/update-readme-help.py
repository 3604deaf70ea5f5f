#!/usr/bin/env python3
"""Puts the output of `xr71 --help` into README.md's "Machine settings" block
and that of `xr71 --help-script` into its "Host scripts" block.

Usage: scripts/update-readme-help.py build/xr71
"""
import subprocess
import sys
from pathlib import Path

readme = Path(__file__).resolve().parent.parent / "README.md"
text = readme.read_text()


def output(option):
    return subprocess.run([sys.argv[1], option], check=True, capture_output=True, text=True).stdout


def replace_block(text, after, body):
    """The code block that follows the text `after` gets `body`."""
    start = text.index("```\n", text.index(after))
    end = text.index("```\n", start + 4)
    return text[: start + 4] + body + text[end:]


text = replace_block(text, "`xr71 --help` prints this list:", output("--help"))
text = replace_block(text, "### Host scripts", output("--help-script"))
readme.write_text(text)

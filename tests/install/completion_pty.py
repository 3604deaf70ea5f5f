#!/usr/bin/env python3
"""Types command lines with Tab into an interactive bash that has loaded the
installed completion, as a user does, and prints the words each one gave.

Usage: completion_pty.py COMPLETION DIR LINE...
In DIR, each LINE (after "xr71 ") is typed, then Tab, then Enter; xr71 there
is a shell function that prints its arguments as <a><b>.  Prints one line of
arguments per LINE, or "TIMEOUT" for a line that got no answer in 10 s.
"""
import os
import pty
import re
import select
import sys
import tempfile
import time

completion, work, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
with tempfile.NamedTemporaryFile("w", suffix=".rc", delete=False) as rc:
    rc.write(
        "PS1='READY> '\nbind 'set enable-bracketed-paste off' 2>/dev/null\n"
        f"source '{completion}'\n"
        "xr71() { printf 'ARGS:'; printf '<%s>' \"$@\"; echo; }\n"
        f"cd '{work}'\n"
    )
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--noprofile", "--rcfile", rc.name, "-i"])

buffer = b""


def wait_for(pattern, seconds=10):
    """Reads until `pattern` shows; returns its match or None."""
    global buffer
    end = time.time() + seconds
    while time.time() < end:
        m = re.search(pattern, buffer)
        if m:
            buffer = buffer[m.end():]
            return m
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                buffer += os.read(fd, 4096)
            except OSError:
                break
    return None


try:
    wait_for(rb"READY> ")
    for line in lines:
        os.write(fd, b"xr71 " + line.encode() + b"\t")
        os.write(fd, b"\n")
        m = wait_for(rb"\nARGS:([^\r\n]*)\r?\n")
        print(m.group(1).decode() if m else "TIMEOUT")
        wait_for(rb"READY> ")
finally:
    os.write(fd, b"exit\n")
    os.waitpid(pid, 0)
    os.unlink(rc.name)

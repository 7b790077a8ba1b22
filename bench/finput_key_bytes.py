#!/usr/bin/env python3
"""Bytes the host renderer writes for one key typed into FINPUT and into the
line editor: kbasic runs on a pseudo-terminal (its console drawn there), a
field is opened, and the output that follows single keys is counted.

Usage: bench/finput_key_bytes.py path/to/kbasic
"""
import os
import pty
import select
import signal
import sys
import tempfile
import time


def drain(fd, quiet=0.3):
    out = b""
    while True:
        r, _, _ = select.select([fd], [], [], quiet)
        if not r:
            return out
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return out
        if not chunk:
            return out
        out += chunk


def wait_for(fd, text, limit=10.0):
    seen = b""
    end = time.time() + limit
    while text not in seen and time.time() < end:
        seen += drain(fd, 0.1)
    return seen


def main():
    kbasic = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.environ["TERM"] = "xterm"
        os.execv(kbasic, [kbasic])
    wait_for(fd, b"READY")
    drain(fd)
    os.write(fd, b'A$="ABCDEFGH"; D$=CHR(5)+CHR(10)+CHR(12)+CHR(40)+CHR(40)\r')
    drain(fd)
    os.write(fd, b"FINPUT (0,ATR=D$)A$\r")
    wait_for(fd, b"________")
    drain(fd, 0.5)
    samples = []
    for key in [b"X", b"Y", b"\x1b[C", b"Z"]:
        os.write(fd, key)
        samples.append((key, len(drain(fd, 0.4))))
    os.write(fd, b"\r")
    drain(fd)
    for key, n in samples:
        print("FINPUT key %-8r %4d bytes" % (key, n))
    os.write(fd, b"10 PRINT \"HELLO WORLD\"\r")
    wait_for(fd, b">")
    os.write(fd, b"EDIT 10\r")
    wait_for(fd, b"HELLO WORLD")
    drain(fd, 0.5)
    edits = []
    for key in [b"X", b"\x1b[C", b"Y"]:
        os.write(fd, key)
        edits.append((key, len(drain(fd, 0.4))))
    os.write(fd, b"\x1b")
    drain(fd)
    for key, n in edits:
        print("EDIT   key %-8r %4d bytes" % (key, n))
    os.write(fd, b"\rRELEASE\r")
    drain(fd)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()

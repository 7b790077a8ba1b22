#!/usr/bin/env python3
"""Instructions a pass (callgrind) of the IF/GOTO loop at the remote console and
headless: the difference of runs of 300,000 and 100,000 passes.
Usage: remote_loop_callgrind.py KBASIC"""
import os, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import run_remote_program

kbasic = os.path.realpath(sys.argv[1])
work = tempfile.mkdtemp()


def loop(n):
    return ["10 I=0", "20 I=I+1", "30 IF I<%d THEN GOTO 20" % n, "40 PRINT I"]


def total(out):
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def callgrind():
    out = os.path.join(work, "cg.out")
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, kbasic], out


def headless(lines):
    argv, out = callgrind()
    text = "\n".join(lines + ["RUN", "RELEASE"]) + "\n"
    subprocess.run(argv, cwd=work, input=text.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return total(out)


def remote(lines):
    argv, out = callgrind()
    run_remote_program(argv, work, lines)
    return total(out)


small, big = 100000, 300000
for name, run in (("headless", headless), ("remote", remote)):
    a, b = run(loop(small)), run(loop(big))
    print("%-10s %8.1f instructions a pass" % (name, (b - a) / float(big - small)))

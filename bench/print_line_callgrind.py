#!/usr/bin/env python3
"""Instructions per PRINT line (callgrind): a program printing N lines of a
given length, run headless (standard output a pipe), at a terminal (a
pseudo-terminal, the screen drawn by kbasic's renderer) and at the remote
console (a loopback TCP peer). Each figure is the difference of two runs,
N_BIG and N_SMALL lines, divided by the lines between them, less the same
difference for the loop without its PRINT: the PRINT's own cost. At a
terminal the host screen is drawn at most every 20 ms of wall time; under
callgrind a run is some 50 times slower, so the draws fall on far fewer
lines each than in a real run and that figure overstates a line's cost.
Usage: print_line_callgrind.py KBASIC [MODE...]   (modes: headless tty remote)"""
import os, pty, select, struct, subprocess, sys, tempfile, termios, fcntl

from loopback import run_remote_program

kbasic = os.path.realpath(sys.argv[1])
modes = sys.argv[2:] or ["headless", "tty", "remote"]
work = tempfile.mkdtemp()
N_SMALL, N_BIG = 1000, 6000
LENGTHS = [10, 98]


def program(n, length, printing=True):
    body = '30 PRINT A$' if printing else '30 A=A'
    return ['10 A$="' + "X" * length + '"', "20 FOR I=1 TO %d" % n, body, "40 NEXT I"]


def callgrind(argv, **kw):
    out = os.path.join(work, "cg.out")
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv, out


def total(out):
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def run_headless(lines):
    argv, out = callgrind([kbasic])
    text = "\n".join(lines + ["RUN", "RELEASE"]) + "\n"
    subprocess.run(argv, cwd=work, input=text.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return total(out)


def drain(fd, until=None, timeout=120):
    seen = b""
    while True:
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            raise RuntimeError("no output: %r" % seen[-200:])
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return seen
        if not chunk:
            return seen
        seen = (seen + chunk)[-8192:]
        if until is not None and until in seen:
            return seen


def run_tty(lines):
    argv, out = callgrind([kbasic])
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    env = dict(os.environ, TERM="xterm-256color", XDG_CONFIG_HOME=work)
    p = subprocess.Popen(argv, cwd=work, env=env, stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(slave)
    drain(master, b"READY")
    for line in lines:
        os.write(master, line.encode() + b"\r")
    os.write(master, b'PRINT "D"+"ONE"\r')
    drain(master, b"DONE")
    os.write(master, b"RUN\r")
    os.write(master, b'PRINT "E"+"ND"\r')
    drain(master, b"END")
    os.write(master, b"RELEASE\r")
    drain(master)
    p.wait()
    os.close(master)
    return total(out)


def run_remote(lines):
    argv, out = callgrind([kbasic])
    run_remote_program(argv, work, lines)
    return total(out)


runners = {"headless": run_headless, "tty": run_tty, "remote": run_remote}
for mode in modes:
    run = runners[mode]
    per = {}
    for length in LENGTHS:
        printing = run(program(N_BIG, length)) - run(program(N_SMALL, length))
        loop = run(program(N_BIG, length, False)) - run(program(N_SMALL, length, False))
        per[length] = (printing - loop) / (N_BIG - N_SMALL)
        print("%-8s line of %3d characters: %6.0f instructions a PRINT, loop alone %4.0f a pass"
              % (mode, length, per[length], loop / (N_BIG - N_SMALL)), flush=True)
    print("%-8s each character more: %.1f instructions" % (mode, (per[LENGTHS[1]] - per[LENGTHS[0]])
                                                       / (LENGTHS[1] - LENGTHS[0])), flush=True)

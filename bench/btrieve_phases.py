#!/usr/bin/env python3
"""Btrieve DIRECT files against native DIRECT files, phase by phase.

Each phase is one kbasic run of the same program on both kinds of file:
insert in key order, read in key order, READ KEY= in a scattered order,
remove in key order, and insert in a scattered order into an empty file.
The time is the process's CPU time (user + system) less that of a run of
the program's start-up alone, divided by the records: microseconds a
request, the statement's loop included (the same for both kinds). Rounds
interleave the kinds; each ratio (Btrieve / DIRECT) is taken within a
round and printed as the median with the lowest and highest of the rounds.
Run by hand, never by the tests.

Usage: bench/btrieve_phases.py path/to/kbasic [--records N] [--rounds R]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile

KEY_OF = 'K$=STR(1000000+J); K$="K"+K$(2,6)'


def ipl(btrieve):
    return ("CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=10,STACK=2048\n" +
            ("PRM BTRIEVE\n" if btrieve else "") +
            "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n")


def program(body):
    return '10 OPEN (1)"F"\n' + body + '\n9000 PRINT "DONE"\n9010 END\nRUN\n'


def phases(n):
    order = f"20 FOR J=0 TO {n - 1}\n30 {KEY_OF}\n"
    scattered = f"20 FOR I=1 TO {n}\n25 J=MOD(I*7919,{n})\n30 {KEY_OF}\n"
    return [
        ("insert in key order", order + '40 WRITE (1,KEY=K$)"DATA OF THE RECORD"\n50 NEXT J', True),
        ("read in key order", f'20 READ (1,KEY="K000000")A$\n30 FOR I=2 TO {n}\n40 READ (1)A$\n50 NEXT I', False),
        ("READ KEY= scattered", scattered + "40 READ (1,KEY=K$)A$\n50 NEXT I", False),
        ("EXTRACT/WRITE", scattered + '40 EXTRACT (1,KEY=K$)A$\n45 WRITE (1,KEY=K$)"CHANGED RECORD DATA"\n50 NEXT I', False),
        ("remove in key order", order + "40 REMOVE (1,KEY=K$)\n50 NEXT J", False),
        ("scattered insert", scattered + '40 WRITE (1,KEY=K$)"DATA OF THE RECORD"\n50 NEXT I', True),
    ]


def cpu_of(kbasic, directory, text):
    path = os.path.join(directory, "p.txt")
    with open(path, "w") as f:
        f.write(text)
    with open(path) as stdin:
        p = subprocess.Popen([kbasic], cwd=directory, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
    if status != 0 or b"DONE" not in out:
        raise SystemExit(f"kbasic failed in {directory}: {out[-400:]!r}")
    return usage.ru_utime + usage.ru_stime


def make_file(kbasic, directory, n):
    for name in os.listdir(directory):
        if name.startswith("F"):
            os.unlink(os.path.join(directory, name))
    text = f'DIRECT "F",7,{n},40\n'
    with open(os.path.join(directory, "make.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(directory, "make.txt")) as stdin:
        subprocess.run([kbasic], cwd=directory, stdin=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("kbasic")
    a.add_argument("--records", type=int, default=100000)
    a.add_argument("--rounds", type=int, default=3)
    args = a.parse_args()
    kbasic = os.path.abspath(args.kbasic)
    n = args.records
    work = tempfile.mkdtemp(prefix="kbbtrvph.")
    try:
        dirs = {}
        for kind in ("btrieve", "direct"):
            d = os.path.join(work, kind)
            os.mkdir(d)
            with open(os.path.join(d, "IPLINPUT.TXT"), "w") as f:
                f.write(ipl(kind == "btrieve"))
            open(os.path.join(d, "TERMINAL"), "w").close()
            dirs[kind] = d
        names = [p[0] for p in phases(n)]
        us = {(k, p): [] for k in dirs for p in names}
        for r in range(args.rounds):
            kinds = list(dirs) if r % 2 == 0 else list(reversed(list(dirs)))
            for kind in kinds:
                d = dirs[kind]
                make_file(kbasic, d, n)
                start = cpu_of(kbasic, d, program("20 REM"))
                for name, body, fresh in phases(n):
                    if fresh:
                        make_file(kbasic, d, n)
                    t = cpu_of(kbasic, d, program(body))
                    us[(kind, name)].append((t - start) / n * 1e6)
        print(f"{n} records, {args.rounds} rounds; CPU us a request (median, low-high), ratio Btrieve/DIRECT")
        print(f"{'phase':<22} {'Btrieve':>18} {'DIRECT':>18} {'ratio':>18}")
        for name in names:
            b, d = us[("btrieve", name)], us[("direct", name)]
            ratios = [x / y for x, y in zip(b, d)]
            fmt = lambda v: f"{statistics.median(v):6.2f} ({min(v):.2f}-{max(v):.2f})"
            print(f"{name:<22} {fmt(b):>18} {fmt(d):>18} {fmt(ratios):>18}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Instructions per keyed request made by a BASIC statement (callgrind), run
headless: a READ in key order, a READ by KEY= and a WRITE by KEY= of a new
key on a DIRECT classic file (key 7, record 30), each with the channel
machinery around it (the statement, the channel made current and saved
again, the request gate, the access routine). bench/run_keyed_callgrind.sh
counts the access routine alone; the difference is what the statement path
costs. Each figure is the difference of two runs, N_BIG and N_SMALL
requests, divided by the requests between them, less the same difference
for the loop without its statement. Never run by ./test.
Usage: keyed_statement_callgrind.py KBASIC"""
import os, subprocess, sys, tempfile

kbasic = sys.argv[1]
work = tempfile.mkdtemp()
N_SMALL, N_BIG = 1000, 6000
RECORDS = N_BIG + 10


def program(kind, n, doing=True):
    # The file is filled alike in every run, so that only the measured loop
    # differs between the two runs of a pair.
    fill = RECORDS if kind != "write" else 0
    lines = ['10 DIRECT "KF",7,%d,30' % (RECORDS + N_BIG + 10), '20 OPEN (1)"KF"', '30 A$="' + "X" * 20 + '"',
             "40 FOR I=1 TO %d" % fill, "50 WRITE (1,KEY=STR(1000000+I))A$", "60 NEXT I"]
    body = {"read": "80 READ (1)B$", "key": "80 READ (1,KEY=STR(1000000+I))B$",
            "write": "80 WRITE (1,KEY=STR(1000000+I))A$"}[kind]
    if kind == "read":
        lines.append("65 READ (1,KEY=STR(1000001))B$")
    lines += ["70 FOR I=1 TO %d" % n, body if doing else "80 B=I", "90 NEXT I", "100 CLOSE (1)", '110 ERASE "KF"']
    return lines


def run(lines):
    out = os.path.join(work, "cg.out")
    text = "\n".join(lines + ["RUN", "RELEASE"]) + "\n"
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, kbasic], cwd=work,
                            input=text.encode(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if b"ERROR" in result.stdout:
        raise RuntimeError(result.stdout.decode(errors="replace")[-400:])
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


names = {"read": "READ in key order", "key": "READ by KEY=", "write": "WRITE of a new key"}
for kind in ("read", "key", "write"):
    doing = run(program(kind, N_BIG)) - run(program(kind, N_SMALL))
    loop = run(program(kind, N_BIG, False)) - run(program(kind, N_SMALL, False))
    print("%-20s %6.0f instructions a statement" % (names[kind], (doing - loop) / (N_BIG - N_SMALL)), flush=True)

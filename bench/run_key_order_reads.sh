#!/usr/bin/env bash
# `READ RECORD (1,END=80)R$` in key order through kbasic, on a DIRECT
# classic file, a DIRECT B-tree file (no capacity), a KISAM pair with one
# sort and a Btrieve DIRECT file (PRM BTRIEVE), against Berkeley DB's
# cursor step over the same records (bench/peers/bdb_btree.c, its
# sequential_read phase): N records of a 10-byte key and 100 bytes.
#
# Each file is filled once. Then every round runs, in an order that turns
# each round, each kind's READ program, the same program with `R=I` in
# place of the READ (the loop alone) and the peer; each ratio is taken
# within its round and printed as the median of the rounds with the lowest
# and highest. kbasic's figures are wall times of whole runs less the run
# of a program that only opens the file (start-up, OPEN, RELEASE), per
# record: "read" is the statement with its FOR/NEXT, "net" the read less
# the loop alone. Then, with --callgrind, the instructions a READ (the
# difference of two run lengths, less the loop alone's).
#
# Usage: bench/run_key_order_reads.sh [--rounds R] [--records "100000 1000000"]
#          [--kinds "classic btree kisam btrieve"] [--build DIR] [--kbasic PATH]
#          [--callgrind]
# Installs libdb-dev with apt-get when missing; builds kbasic and the
# record manager in Release (KB_JOBS=n limits the build's jobs). Never run
# by ./test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=5
records="100000"
kinds="classic btree kisam btrieve"
build="$root/build-filebench-rel"
kbasic=""
callgrind=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --kinds) kinds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --kbasic) kbasic="$2"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=tools/build_jobs.sh
. "$root/tools/build_jobs.sh"
# shellcheck source=bench/peer_packages.sh
. "$root/bench/peer_packages.sh"
install_missing libdb-dev:/usr/include/db.h
[ "$callgrind" = 1 ] && { command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }; }

if [ -z "$kbasic" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$build_jobs" --target kbasic kbtrv >/dev/null
  kbasic="$build/kbasic"
fi
kbasic="$(realpath "$kbasic")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -I"$root/bench/peers" -o "$work/bdb_btree" "$root/bench/peers/bdb_btree.c" -ldb

python3 - "$work" "$kbasic" "$rounds" "$callgrind" "$kinds" $records <<'PYEOF'
import os, statistics, subprocess, sys, time
work, kbasic, rounds, callgrind = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
kinds = sys.argv[5].split()
sizes = [int(x) for x in sys.argv[6:]]

def ipl(btrieve):
    return ("CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=5,STACK=2048\n" + ("PRM BTRIEVE\n" if btrieve else "") +
            "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n")

def run_kbasic(d, text, tool=None):
    # The whole run's wall seconds; the program must reach its DONE.
    argv = (tool or []) + [kbasic]
    start = time.monotonic()
    out = subprocess.run(argv, input=text.encode(), cwd=d, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    took = time.monotonic() - start
    if b"DONE" not in out or b"!ERROR" in out:
        raise SystemExit(f"kbasic in {d} failed:\n{out.decode(errors='replace')[-1500:]}")
    return took

def prepare(kind, n):
    # The file, filled in key order: the key is STR(1000000000+I), the
    # record 100 bytes (KISAM: the key is the record's first 10).
    d = f"{work}/{kind}-{n}"
    os.makedirs(d)
    open(f"{d}/IPLINPUT.TXT", "w").write(ipl(kind == "btrieve"))
    open(f"{d}/TERMINAL", "w").close()
    make = {"classic": f'DIRECT "F",10,{n},100', "btrieve": f'DIRECT "F",10,{n},100',
            "btree": 'DIRECT "F",10,0,100', "kisam": f'KISAM "F",[1:10],{n},100'}[kind]
    write = ('50 WRITE RECORD (1)STR(1000000000+I)+A$' if kind == "kisam" else
             '50 WRITE RECORD (1,KEY=STR(1000000000+I))A$')
    fill = "\n".join([make, '10 OPEN (1)"F"', '20 A$=DIM(%d,"X")' % (90 if kind == "kisam" else 100),
                      f"40 FOR I=1 TO {n}", write, "60 NEXT I", '70 PRINT "DONE"', "RUN", "RELEASE"]) + "\n"
    run_kbasic(d, fill)
    return d

def program(n, body):
    return "\n".join(['10 OPEN (1)"F"', f"50 FOR I=1 TO {n}", "60 " + body, "70 NEXT I",
                      '80 PRINT "DONE",I', "RUN", "RELEASE"]) + "\n"

READ = "READ RECORD (1,END=80)R$"
LOOP = "R=I"
START = "\n".join(['10 OPEN (1)"F"', '20 PRINT "DONE"', "RUN", "RELEASE"]) + "\n"

def bdb_step(n):
    d = f"{work}/bdb-{n}"
    subprocess.run(["rm", "-rf", d])
    os.makedirs(d)
    out = subprocess.run([f"{work}/bdb_btree", str(n), d], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4 and p[0] == "sequential_read":
            return float(p[2])
    raise SystemExit("no sequential_read from bdb_btree")

def spread(values, fmt="%.2f"):
    if not values:
        return "-"
    return (fmt % statistics.median(values)) + " [" + (fmt % min(values)) + "-" + (fmt % max(values)) + "]"

for n in sizes:
    dirs = {k: prepare(k, n) for k in kinds}
    us = {}     # (kind, what) -> microseconds a record, per round
    ratio = {}  # (kind, what) -> kbasic / Berkeley DB, per round
    peer = []
    for r in range(rounds):
        jobs = [("bdb", None)] + [(k, w) for k in kinds for w in ("start", "read", "loop")]
        shift = r % len(jobs)
        jobs = jobs[shift:] + jobs[:shift]
        got = {}
        for name, what in jobs:
            if name == "bdb":
                got["bdb"] = bdb_step(n)
            else:
                text = START if what == "start" else program(n, READ if what == "read" else LOOP)
                got[(name, what)] = run_kbasic(dirs[name], text)
        b = got["bdb"]
        peer.append(b / n * 1e6)
        for k in kinds:
            read = got[(k, "read")] - got[(k, "start")]
            loop = got[(k, "loop")] - got[(k, "start")]
            for what, t in (("read", read), ("net", read - loop), ("loop", loop)):
                us.setdefault((k, what), []).append(t / n * 1e6)
                ratio.setdefault((k, what), []).append(t / b)
    print(f"\n{n} records, key 10, record 100: READ RECORD in key order, us a record and kbasic / Berkeley DB,"
          f" median [lowest-highest] of {rounds} rounds")
    print(f"  Berkeley DB cursor step {spread(peer, '%.3f')} us")
    print(f"{'file':<9}{'read us':>24}{'/ BDB':>20}{'net us':>24}{'/ BDB':>20}{'loop us':>24}")
    for k in kinds:
        print(f"{k:<9}{spread(us[(k, 'read')], '%.3f'):>24}{spread(ratio[(k, 'read')]):>20}"
              f"{spread(us[(k, 'net')], '%.3f'):>24}{spread(ratio[(k, 'net')]):>20}{spread(us[(k, 'loop')], '%.3f'):>24}")
    if callgrind:
        # Instructions: the difference of runs of `big` and `small` reads,
        # less the same difference of the loop alone.
        small, big = min(5000, n // 4), min(15000, n // 2)
        def total(d, text):
            out = f"{d}/cg.out"
            run_kbasic(d, text, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
            for line in open(out):
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
            raise SystemExit("no totals in " + out)
        print(f"instructions a READ (callgrind, {big} less {small} reads, less the loop)")
        for k in kinds:
            d = dirs[k]
            reads = total(d, program(big, READ)) - total(d, program(small, READ))
            loop = total(d, program(big, LOOP)) - total(d, program(small, LOOP))
            print(f"  {k:<9}{(reads - loop) / (big - small):10.0f}   (the loop alone {loop / (big - small):.0f})")
PYEOF

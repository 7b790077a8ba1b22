#!/usr/bin/env bash
# The keyed-file and transaction table, kbasic against its peers, run side
# by side: every row in every round, the programs of a row one after the
# other in an order that turns each round, and each ratio taken within its
# round (kbasic's time / the peer's, below 1 is faster), printed as the
# median of the rounds with their lowest and highest.
#
# Keyed rows, at each record count (key 10 bytes, record 100): DIRECT
# classic, DIRECT B-tree (no capacity) and KISAM with one sort through
# bench_native_files, against Berkeley DB's B-tree (default configuration,
# bench/peers/bdb_btree.c) and SQLite (bench/peers/sqlite_peer.c): insert in
# key order, random reads, read in key order, remove. Wall times.
#
# Transaction rows, through kbasic itself: a DIRECT file of N records
# written with no log, committing every 100 and every 10,000 writes, and
# under journaling; against SQLite WAL synchronous=FULL and transactional
# Berkeley DB committing as often (bench/peers/*_txn_peer.c), all in one
# directory of one disk. One COMMIT is what committing every 100 adds over
# every 10,000, per extra COMMIT. Wall times of whole runs, less the run of
# the same program without writes.
#
# Then, once: system calls per request (strace -c over the whole run) and,
# with --callgrind, instructions per record of the keyed phases
# (bench/run_keyed_callgrind.sh). Installs libdb-dev, libsqlite3-dev and
# strace with apt-get when missing; builds kbasic and bench_native_files in
# Release (KB_JOBS=n limits the build's parallel jobs, as for ./run). Never
# run by ./test.
#
# SQLite runs only up to --sqlite-records (default 100,000): each of its
# inserts commits and syncs on its own, a million of them take most of an
# hour.
#
# Usage: bench/run_file_table.sh [--rounds R] [--records "100000 1000000"]
#          [--sqlite-records N] [--writes N] [--build DIR]
#          [--kbasic PATH --native PATH] [--callgrind]
#        (--kbasic and --native together: those programs, nothing built)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=5
records="100000 1000000"
writes=100000
sqlite_records=100000
build="$root/build-filebench-rel"
kbasic=""
native=""
callgrind=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --writes) writes="$2"; shift 2 ;;
    --sqlite-records) sqlite_records="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --kbasic) kbasic="$2"; shift 2 ;;
    --native) native="$2"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# shellcheck source=tools/build_jobs.sh
. "$root/tools/build_jobs.sh"
# shellcheck source=bench/peer_packages.sh
. "$root/bench/peer_packages.sh"
install_missing libdb-dev:/usr/include/db.h libsqlite3-dev:/usr/include/sqlite3.h strace:strace

if [ -z "$kbasic" ] || [ -z "$native" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$build_jobs" --target bench_native_files kbasic >/dev/null
  native="$build/bench/bench_native_files"
  kbasic="$build/kbasic"
fi
kbasic="$(realpath "$kbasic")"
native="$(realpath "$native")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
peers="$root/bench/peers"
for p in bdb_btree:-ldb sqlite_peer:-lsqlite3 bdb_txn_peer:-ldb sqlite_txn_peer:-lsqlite3; do
  cc -O2 -I"$peers" -o "$work/${p%%:*}" "$peers/${p%%:*}.c" "${p#*:}"
done

# One kbasic write loop in its own directory: bench/keyed_write_case.sh.
cp "$root/bench/keyed_write_case.sh" "$work/txn_case.sh"

python3 - "$work" "$native" "$kbasic" "$rounds" "$writes" "$sqlite_records" $records <<'PYEOF'
import json, os, re, statistics, subprocess, sys, time
work, native, kbasic = sys.argv[1], sys.argv[2], sys.argv[3]
rounds, writes, sqlite_records = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
sizes = [int(x) for x in sys.argv[7:]]
phases = ("write", "random_read", "sequential_read", "remove")
kinds = {"classic": "Keyed", "btree": "Btree", "kisam 1": "Kisam1"}
bm_phase = {"Write": "write", "RandomRead": "random_read", "SequentialRead": "sequential_read", "Remove": "remove"}

def peer_times(program, args):
    out = subprocess.run([program] + args, capture_output=True, text=True, check=True).stdout
    times = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 4:
            times[p[0]] = float(p[2])
    return times

def native_times(n):
    filt = "BM_(Keyed|Btree|Kisam1)(Write|RandomRead|SequentialRead|Remove)/"
    out = subprocess.run([native, f"--records={n}", f"--benchmark_filter={filt}", "--benchmark_format=json"],
                         capture_output=True, text=True, cwd=work, check=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        m = re.match(r"BM_(Keyed|Btree|Kisam1)(\w+?)(/|$)", b["name"])
        if m:
            kind = {v: k for k, v in kinds.items()}[m.group(1)]
            times[(kind, bm_phase[m.group(2)])] = b["real_time"] / 1000.0  # milliseconds
    return times

def spread(values):
    if not values:
        return "-"
    return f"{statistics.median(values):5.2f} [{min(values):.2f}-{max(values):.2f}]"

def kbasic_write_loop(every, journal, n):
    # The whole run, start, DIRECT and RELEASE included; the rows take off
    # the run of the same program without writes.
    d = f"{work}/txn-{every}-{journal}-{n}"
    start = time.monotonic()
    subprocess.run([f"{work}/txn_case.sh", d, str(every), str(journal), str(writes), str(n), kbasic], check=True)
    took = time.monotonic() - start
    out = open(f"{d}/out.txt", errors="replace").read()
    if "DONE" not in out or "!ERROR" in out:
        raise SystemExit(f"kbasic write loop failed:\n{out[-2000:]}")
    return took

for n in sizes:
    ratios = {}
    for r in range(rounds):
        runs = [("native", lambda: native_times(n)),
                ("bdb", lambda: peer_times(f"{work}/bdb_btree", [str(n), work])),
                ("sqlite", lambda: peer_times(f"{work}/sqlite_peer", [str(n), work]) if n <= sqlite_records else {})]
        runs = runs[r % 3:] + runs[:r % 3]
        got = {}
        for name, run in runs:
            got[name] = run()
        for kind in kinds:
            for phase in phases:
                t = got["native"].get((kind, phase))
                for peer in ("bdb", "sqlite"):
                    p = got[peer].get(phase)
                    if t and p:
                        ratios.setdefault((kind, phase, peer), []).append(t / p)
    print(f"\n{n} records, key 10, record 100: kbasic / peer, median [lowest-highest] of {rounds} rounds")
    print(f"{'file':<9}{'phase':<17}{'/ Berkeley DB':>22}{'/ SQLite':>22}")
    for kind in kinds:
        for phase in phases:
            print(f"{kind:<9}{phase:<17}{spread(ratios.get((kind, phase, 'bdb'), [])):>22}"
                  f"{spread(ratios.get((kind, phase, 'sqlite'), [])):>22}")

# The transaction rows.
ratios, seconds = {}, {}
for r in range(rounds):
    cases = [("none", lambda: kbasic_write_loop(0, 0, 0)),
             ("plain", lambda: kbasic_write_loop(0, 0, writes)),
             ("journal", lambda: kbasic_write_loop(0, 1, writes)),
             ("c100", lambda: kbasic_write_loop(100, 0, writes)),
             ("c10000", lambda: kbasic_write_loop(10000, 0, writes))]
    for every in (100, 10000):
        for peer in ("sqlite", "bdb"):
            def run_peer(peer=peer, every=every):
                d = f"{work}/peer-{peer}-{every}"
                subprocess.run(["rm", "-rf", d])
                os.makedirs(d)
                return peer_times(f"{work}/{peer}_txn_peer", [str(writes), d, str(every)])[f"commit{every}"]
            cases.append((f"{peer}{every}", run_peer))
    cases = cases[r % len(cases):] + cases[:r % len(cases)]
    t = {}
    for name, run in cases:
        t[name] = run()
    for name in ("plain", "journal", "c100", "c10000"):
        t[name] -= t["none"]
    del t["none"]
    for name, v in t.items():
        seconds.setdefault(name, []).append(v)
    extra = writes // 100 - writes // 10000
    commit = lambda a, b: (a - b) / extra
    one = {"kbasic": commit(t["c100"], t["c10000"]), "sqlite": commit(t["sqlite100"], t["sqlite10000"]),
           "bdb": commit(t["bdb100"], t["bdb10000"])}
    for name, v in one.items():
        seconds.setdefault("one commit " + name, []).append(v)
    for every in (100, 10000):
        for peer in ("sqlite", "bdb"):
            ratios.setdefault((f"commit every {every}", peer), []).append(t[f"c{every}"] / t[f"{peer}{every}"])
    for peer in ("sqlite", "bdb"):
        if one[peer] > 0:
            ratios.setdefault(("one COMMIT", peer), []).append(one["kbasic"] / one[peer])
    ratios.setdefault(("journaled write / plain", "-"), []).append(t["journal"] / t["plain"])

print(f"\n{writes} keyed writes (DIRECT, key 10, record 100), wall seconds of the writes, median of {rounds} rounds")
for name in ("plain", "journal", "c100", "c10000", "sqlite100", "sqlite10000", "bdb100", "bdb10000"):
    print(f"  {name:<14}{statistics.median(seconds[name]):8.3f} s")
for name in ("kbasic", "sqlite", "bdb"):
    print(f"  one COMMIT {name:<8}{statistics.median(seconds['one commit ' + name]) * 1000:8.3f} ms")
print(f"{'row':<26}{'/ SQLite WAL FULL':>22}{'/ Berkeley DB txn':>22}")
for row in ("commit every 100", "commit every 10000", "one COMMIT"):
    print(f"{row:<26}{spread(ratios.get((row, 'sqlite'), [])):>22}{spread(ratios.get((row, 'bdb'), [])):>22}")
print(f"{'journaled write / plain':<26}{spread(ratios[('journaled write / plain', '-')]):>22}")
PYEOF

# System calls per request, once (strace slows what it watches).
calls() {  # output file, then the command
  local out="$1"; shift
  strace -f -c -o "$out" "$@" >/dev/null 2>&1 || true
  awk '/^-+ / {n++; next} n == 1 && NF >= 4 {s += $4} END {print s + 0}' "$out"
}
first=${records%% *}
echo
echo "system calls per request (whole run / requests)"
for kind in Keyed Btree Kisam1; do
  c=$(cd "$work" && calls "$work/strace.txt" "$native" --records="$first" \
    --benchmark_filter="BM_$kind(Write|RandomRead|SequentialRead|Remove)/")
  printf '  %-22s %8.4f\n' "$kind, 4 phases" "$(echo "$c / (4 * $first)" | bc -l)"
done
for c in "plain:0:0" "journal:0:1" "commit every 100:100:0" "commit every 10000:10000:0"; do
  name=${c%%:*}; rest=${c#*:}
  d="$work/strace-${rest%%:*}-${rest#*:}"
  "$work/txn_case.sh" "$d" "${rest%%:*}" "${rest#*:}" "$writes" 0 "$kbasic"
  sed -i "s/TO 0\$/TO $writes/" "$d/prog.txt"
  rm -f "$d/F"; : > "$d/J/Journal"
  n=$(cd "$d" && calls "$d/strace.txt" "$kbasic" < "$d/prog.txt")
  printf '  %-22s %8.2f per write\n' "$name" "$(echo "$n / $writes" | bc -l)"
done

if [ "$callgrind" = 1 ]; then
  echo
  echo "instructions per record (callgrind, $first records)"
  "$root/bench/run_keyed_callgrind.sh" "$first" "$build"
fi

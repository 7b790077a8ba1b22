#!/usr/bin/env bash
# Journaled writes against plain ones, side by side: N keyed WRITEs into a
# DIRECT file (key 10, record 100) with no log, under journaling, and
# committing every 100 writes with and without journaling, each a whole
# kbasic run less the run of the same program without writes. Every round
# runs every case, in an order that turns each round; each ratio is taken
# within its round and printed as the median of the rounds with their
# lowest and highest. Then, once, the system calls per write (strace -c)
# of the plain and the journaled run, by call.
#
# Usage: bench/run_journal_writes.sh [kbasic] [--rounds R] [--writes N]
#        (kbasic defaults to build/kbasic of the tree; nothing is built)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$root/build/kbasic"
rounds=7
writes=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --writes) writes="$2"; shift 2 ;;
    *) kbasic="$1"; shift ;;
  esac
done
kbasic="$(realpath "$kbasic")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

case_script="$root/bench/keyed_write_case.sh"

python3 - "$work" "$kbasic" "$rounds" "$writes" "$case_script" <<'PYEOF'
import statistics, subprocess, sys, time
work, kbasic, rounds, writes, case_script = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def run(every, journal, n):
    d = f"{work}/case-{every}-{journal}-{n}"
    start = time.monotonic()
    # The file's capacity is the writes' in every case, the run without
    # writes included.
    subprocess.run([case_script, d, str(every), str(journal), str(writes), str(n), kbasic], check=True)
    took = time.monotonic() - start
    out = open(f"{d}/out.txt", errors="replace").read()
    if n and ("DONE" not in out or "!ERROR" in out):
        raise SystemExit(f"kbasic run failed:\n{out[-2000:]}")
    return took

def spread(values):
    return f"{statistics.median(values):6.3f} [{min(values):.3f}-{max(values):.3f}]"

cases = [("none", 0, 0, 0), ("plain", 0, 0, writes), ("journal", 0, 1, writes),
         ("c100", 100, 0, writes), ("c100 journal", 100, 1, writes)]
seconds, ratios = {}, {}
for r in range(rounds):
    order = cases[r % len(cases):] + cases[:r % len(cases)]
    t = {name: run(every, journal, n) for name, every, journal, n in order}
    for name in t:
        if name != "none":
            seconds.setdefault(name, []).append(t[name] - t["none"])
    w = {name: t[name] - t["none"] for name in t if name != "none"}
    ratios.setdefault("journaled write / plain", []).append(w["journal"] / w["plain"])
    ratios.setdefault("c100 journal / c100", []).append(w["c100 journal"] / w["c100"])
    ratios.setdefault("c100 / plain", []).append(w["c100"] / w["plain"])

print(f"{writes} keyed writes, wall seconds less a run without writes, median [lowest-highest] of {rounds} rounds")
for name, *_ in cases[1:]:
    print(f"  {name:<14}{spread(seconds[name]):>28}  {statistics.median(seconds[name]) / writes * 1e6:7.2f} us a write")
for name, v in ratios.items():
    print(f"  {name:<24}{spread(v):>28}")
PYEOF

if command -v strace >/dev/null; then
  echo
  echo "system calls per write (strace -c, whole run / writes)"
  for c in "plain:0" "journal:1"; do
    d="$work/strace-${c#*:}"
    "$case_script" "$d" 0 "${c#*:}" "$writes" 0 "$kbasic"
    sed -i "s/TO 0\$/TO $writes/" "$d/prog.txt"
    (cd "$d" && strace -f -c -o "$d/strace.txt" "$kbasic" < "$d/prog.txt" > /dev/null 2>&1) || true
    echo "  ${c%%:*}:"
    awk -v n="$writes" '/^-+ / {k++; next} k == 1 && NF >= 5 {printf "    %-16s %8.3f\n", $NF, $4 / n}' "$d/strace.txt" | sort -k2 -nr | head -8
  done
fi

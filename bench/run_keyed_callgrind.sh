#!/usr/bin/env bash
# Instructions per record (callgrind) of the keyed-file phases of
# bench_native_files: insert, read and remove in key order on a DIRECT
# classic file, a B-tree file (no capacity) and a KISAM pair with one sort.
# Counts are the inclusive cost of each phase's benchmark function over the
# records, so they do not depend on the load of a shared machine. Builds
# bench_native_files in Release (KB_JOBS=n limits the build's parallel
# jobs, as for ./run); needs valgrind. Never run by ./test.
#
# Usage: bench/run_keyed_callgrind.sh [records] [build-dir]
#        (default 100000 records; build-dir default build-filebench-rel)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
records="${1:-100000}"
build="${2:-$root/build-filebench-rel}"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
# shellcheck source=tools/build_jobs.sh
. "$root/tools/build_jobs.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$build_jobs" --target bench_native_files >/dev/null
native="$build/bench/bench_native_files"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '%-8s %12s %12s %12s\n' file insert read remove
for kind in Keyed Btree Kisam1; do
  valgrind --tool=callgrind --callgrind-out-file="$work/$kind.cg" "$native" --records="$records" \
    --benchmark_filter="BM_$kind(Write|SequentialRead|Remove)" >/dev/null 2>&1
  callgrind_annotate --inclusive=yes "$work/$kind.cg" 2>/dev/null |
    python3 -c '
import re, sys
kind, records = sys.argv[1], int(sys.argv[2])
cost = {}
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) .*BM_" + kind + r"(Write|SequentialRead|Remove)\(", line)
    if m:
        cost[m.group(2)] = int(m.group(1).replace(",", "")) // records
name = {"Keyed": "classic", "Btree": "btree", "Kisam1": "kisam"}[kind]
w, r, x = (cost.get(p, 0) for p in ("Write", "SequentialRead", "Remove"))
print(f"{name:<8} {w:>12} {r:>12} {x:>12}")
' "$kind" "$records"
done

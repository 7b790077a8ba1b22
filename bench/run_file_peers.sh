#!/usr/bin/env bash
# Records per second of the native keyed files (the classic index and the
# B-tree format of files without a capacity), and of KISAM and MSORT pairs,
# against Berkeley DB (B-tree) and SQLite doing the same work: N records of a 10-byte key and 100 bytes,
# written in key order, read by key in a shuffled order, read in key order,
# removed. Prints a table of rates with the ratios to the native files, and
# the system calls per record of each program (strace -c). Installs
# libdb-dev, libsqlite3-dev and strace with apt-get when missing and builds
# bench_native_files in Release. Never run by ./test.
#
# Usage: bench/run_file_peers.sh [records] [build-dir]
#        (default 100000 records; build-dir default build-filebench-rel)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
records="${1:-100000}"
build="${2:-$root/build-filebench-rel}"

# shellcheck source=bench/peer_packages.sh
. "$root/bench/peer_packages.sh"
install_missing libdb-dev:/usr/include/db.h libsqlite3-dev:/usr/include/sqlite3.h strace:strace

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_native_files >/dev/null
native="$build/bench/bench_native_files"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Each program's "<phase> <records> <seconds> <per second>" lines, read back
# by the tables below.
cat > "$work/rates.py" <<'PYEOF'
import sys
def rates(name):
    out = {}
    for line in open(f"{sys.argv[1]}/{name}.txt"):
        p = line.split()
        if len(p) == 4:
            out[p[0]] = float(p[3])
    return out
PYEOF
cc -O2 -I"$root/bench/peers" -o "$work/bdb_btree" "$root/bench/peers/bdb_btree.c" -ldb
cc -O2 -I"$root/bench/peers" -o "$work/sqlite_peer" "$root/bench/peers/sqlite_peer.c" -lsqlite3

# Each program prints "<phase> <records> <seconds> <per second>".
"$native" --records="$records" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
names = {"BM_KeyedWrite": "write", "BM_KeyedRandomRead": "random_read",
         "BM_KeyedSequentialRead": "sequential_read", "BM_KeyedRemove": "remove",
         "BM_BtreeWrite": "btree_write", "BM_BtreeRandomRead": "btree_random_read",
         "BM_BtreeSequentialRead": "btree_sequential_read", "BM_BtreeRemove": "btree_remove",
         "BM_IndexedWrite": "indexed_write", "BM_IndexedSequentialRead": "indexed_read"}
for b in json.load(sys.stdin)["benchmarks"]:
    name = b["name"].split("/")[0]
    rate = b.get("records_per_second", 0)
    print(names.get(name, name), 0, 0, int(rate))
' > "$work/native.txt"
"$work/bdb_btree" "$records" "$work" > "$work/bdb.txt"
"$work/sqlite_peer" "$records" "$work" > "$work/sqlite.txt"

# System calls: every call of the whole run over the record operations.
syscalls() {  # program args...
  strace -f -c -o "$work/strace.txt" "$@" >/dev/null 2>&1 || true
  awk '/^-+ / {n++; next} n == 1 && NF >= 4 {s += $4} END {print s + 0}' "$work/strace.txt"
}
ops=$((records * 4))
native_calls=$(syscalls "$native" --records="$records" --benchmark_filter='BM_Keyed')
btree_calls=$(syscalls "$native" --records="$records" --benchmark_filter='BM_Btree')
bdb_calls=$(syscalls "$work/bdb_btree" "$records" "$work")
sqlite_calls=$(syscalls "$work/sqlite_peer" "$records" "$work")

python3 - "$work" "$records" "$ops" "$native_calls" "$bdb_calls" "$sqlite_calls" "$btree_calls" <<'EOF'
import sys
work, records, ops = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
calls = [int(x) for x in sys.argv[4:8]]
sys.path.insert(0, work)
from rates import rates
native, bdb, sqlite = rates("native"), rates("bdb"), rates("sqlite")
print(f"{records} records, key 10 bytes, record 100 bytes (records per second)")
print(f"{'phase':<16}{'native':>12}{'btree':>12}{'bdb':>12}{'sqlite':>12}{'bdb/native':>12}{'bdb/btree':>11}"
      f"{'btree/native':>14}{'sqlite/native':>15}")
for phase in ("write", "random_read", "sequential_read", "remove"):
    n, t = native.get(phase, 0), native.get("btree_" + phase, 0)
    b, s = bdb.get(phase, 0), sqlite.get(phase, 0)
    ratio = lambda x, y: f"{x / y:.2f}" if y else "-"
    print(f"{phase:<16}{n:>12.0f}{t:>12.0f}{b:>12.0f}{s:>12.0f}{ratio(b, n):>12}{ratio(b, t):>11}"
          f"{ratio(t, n):>14}{ratio(s, n):>15}")
for phase in ("indexed_write", "indexed_read"):
    if phase in native:
        print(f"{phase:<16}{native[phase]:>12.0f}")
print("system calls per keyed record operation (whole run / 4 x records):")
for name, c in zip(("native", "bdb", "sqlite", "btree"), calls):
    print(f"  {name:<8}{c / ops:8.2f}")
EOF

# --- ISAM pairs (KISAM with one sort, MSORT with three and eight) ---------
# The same records through the ISAM access routine. Lock calls (fcntl: the
# per-request file lock and the record regions) are counted apart from the
# other system calls: the peers take no locks. "kisam L" is the KISAM pair
# while the program holds LOCK on it: no other task can reach the pair, so
# its requests take no lock calls, as the peers take none.
"$native" --records="$records" --benchmark_filter='Kisam|Msort' --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print(b["name"].split("/")[0], 0, 0, int(b.get("records_per_second", 0)))
' > "$work/isam.txt"
isam_calls() {  # benchmark filter -> "<all calls> <fcntl calls>"
  strace -f -c -o "$work/strace_isam.txt" "$native" --records="$records" --benchmark_filter="$1" >/dev/null 2>&1 || true
  awk '/^-+ / {n++; next} n == 1 && NF >= 4 {s += $4; if ($NF == "fcntl") l += $4} END {print s + 0, l + 0}' \
    "$work/strace_isam.txt"
}
kisam_calls=$(isam_calls 'Kisam1(Write|Random|Sequential|Remove)')
locked_calls=$(isam_calls 'Kisam1Locked')
msort3_calls=$(isam_calls 'Msort3')
# shellcheck disable=SC2086
python3 - "$work" "$records" $kisam_calls $msort3_calls $locked_calls <<'PYEOF'
import sys
work, records = sys.argv[1], int(sys.argv[2])
k_all, k_locks, m_all, m_locks, l_all, l_locks = (int(x) for x in sys.argv[3:9])
sys.path.insert(0, work)
from rates import rates
isam, bdb, sqlite = rates("isam"), rates("bdb"), rates("sqlite")
ratio = lambda x, y: f"{x / y:.2f}" if y else "-"
cell = lambda v: f"{v:>12.0f}" if v else f"{'-':>12}"
print()
print(f"ISAM pairs, {records} records, key 10 bytes, record 100 bytes (records per second)")
print(f"{'phase':<16}{'kisam 1':>12}{'kisam L':>12}{'msort 3':>12}{'msort 8':>12}{'bdb':>12}{'sqlite':>12}"
      f"{'bdb/kisam':>11}{'bdb/kisam L':>13}")
for phase, k, m3, m8 in (("write", "Write", "BM_Msort3Write", "BM_Msort8Write"),
                         ("random_read", "RandomRead", "BM_Msort3RandomRead", ""),
                         ("sequential_read", "SequentialRead", "", ""),
                         ("remove", "Remove", "BM_Msort3Remove", "")):
    kv, lv = isam.get("BM_Kisam1" + k, 0), isam.get("BM_Kisam1Locked" + k, 0)
    m3v, m8v = isam.get(m3, 0), isam.get(m8, 0)
    b = bdb.get(phase, 0)
    print(f"{phase:<16}{cell(kv)}{cell(lv)}{cell(m3v)}{cell(m8v)}{cell(b)}{cell(sqlite.get(phase, 0))}"
          f"{ratio(b, kv):>11}{ratio(b, lv):>13}")
print("system calls per record operation (whole run over the operations), lock calls apart:")
print(f"  kisam 1 {(k_all - k_locks) / (4 * records):8.2f} + {k_locks / (4 * records):.2f} lock (4 phases)")
print(f"  msort 3 {(m_all - m_locks) / (3 * records):8.2f} + {m_locks / (3 * records):.2f} lock (3 phases)")
print(f"  kisam L {(l_all - l_locks) / (4 * records):8.2f} + {l_locks / (4 * records):.2f} lock (4 phases)")
PYEOF

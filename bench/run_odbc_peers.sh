#!/usr/bin/env bash
# Times kbasic on an ODBC disk (bench_odbc) against its peers on the same
# table: the driver manager used directly (statements prepared and bound
# once) and the SQLite C API. Builds kbasic and bench_odbc in Release, the
# peers and the malloc counter with cc. Never run by ./test.
#
# Usage: bench/run_odbc_peers.sh [build-dir]     (default: build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF -DKB_LTO=OFF >/dev/null
cmake --build "$build" -j 4 --target kbasic bench_odbc >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/odbc_direct_peer" "$root/bench/peers/odbc_direct_peer.c" -lodbc
cc -O2 -o "$work/sqlite_table_peer" "$root/bench/peers/sqlite_table_peer.c" -lsqlite3
cc -O2 -shared -fPIC -o "$work/malloc_count.so" "$root/bench/peers/malloc_count.c" -ldl

mkdir -p "$work/kb"
BENCH_ODBC_DIR="$work/kb" KB_MALLOC_COUNT_LIB="$work/malloc_count.so" "$build/bench/bench_odbc"

echo "== direct ODBC (prepared and bound once)"
cp "$work/kb/t.db" "$work/kb/peer.db"
sed "s|/t.db|/peer.db|" "$work/kb/odbc.ini" > "$work/kb/odbc-peer.ini"
ODBCSYSINI="$work/kb" ODBCINI="$work/kb/odbc-peer.ini" "$work/odbc_direct_peer" kmbench
echo "== direct ODBC, static cursor (as kbasic reads)"
cp "$work/kb/t.db" "$work/kb/peer.db"
ODBCSYSINI="$work/kb" ODBCINI="$work/kb/odbc-peer.ini" "$work/odbc_direct_peer" kmbench static
echo "== SQLite C API"
cp "$work/kb/t.db" "$work/kb/c.db"
"$work/sqlite_table_peer" "$work/kb/c.db"

#!/usr/bin/env bash
# Times kbasic on an ODBC disk (bench_odbc) against the driver manager used
# directly with statements prepared and bound once (odbc_direct_peer) on the
# same table, made afresh for every run, in interleaved rounds; prints each
# phase's median and spread (min-max) in us a row and the ratio of medians
# with the spread of the rounds' ratios. SQLite (CPU seconds) by default;
# --postgres starts a private PostgreSQL cluster and times wall seconds
# (the server's work counted). Further kbasic binaries (an older build,
# say) run in the same rounds beside this build's. The SQLite C API peer runs
# once at the end. Never run by ./test.
#
# Usage: bench/run_odbc_peers.sh [--postgres] [--rounds N] [build-dir] [kbasic...]
#        (default build-dir: build-bench; 5 rounds)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
postgres=0
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --postgres) postgres=1; shift ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) break ;;
  esac
done
build="${1:-$root/build-bench}"
[ $# -gt 0 ] && shift
others=("$@")
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF -DKB_LTO=OFF >/dev/null
cmake --build "$build" -j 4 --target kbasic bench_odbc >/dev/null
build="$(cd "$build" && pwd)"
for ((i = 0; i < ${#others[@]}; ++i)); do others[i]="$(realpath "${others[i]}")"; done

work="$(mktemp -d)"
pg_bin=""
cleanup() {
  if [ -n "$pg_bin" ]; then as_owner "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The cluster's commands as its owner (postgres) when run as root.
as_owner() {
  if [ "$(id -u)" = 0 ]; then setpriv --reuid=postgres --regid=postgres --init-groups "$@"; else "$@"; fi
}
cc -O2 -o "$work/odbc_direct_peer" "$root/bench/peers/odbc_direct_peer.c" -lodbc
cc -O2 -o "$work/sqlite_table_peer" "$root/bench/peers/sqlite_table_peer.c" -lsqlite3
cc -O2 -shared -fPIC -o "$work/malloc_count.so" "$root/bench/peers/malloc_count.c" -ldl

if [ "$postgres" = 1 ]; then
  pg_bin="$(pg_config --bindir)"
  mkdir -p "$work/pg"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$work/pg"
  chmod 755 "$work"
  as_owner "$pg_bin/initdb" -D "$work/pg/data" -A trust -U postgres --no-sync -E UTF8 --locale=C >/dev/null
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  as_owner "$pg_bin/pg_ctl" -D "$work/pg/data" -w -t 30 -l "$work/pg/log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$work/pg -c fsync=off" start >/dev/null
  export BENCH_ODBC_PG_PORT="$port" ODBC_BENCH_WALL=1
fi

out="$work/rounds.txt"
: > "$out"
binaries=("$build/kbasic" "${others[@]}")
for ((r = 1; r <= rounds; ++r)); do
  for b in "${binaries[@]}"; do
    mkdir -p "$work/kb"
    BENCH_ODBC_DIR="$work/kb" BENCH_ODBC_KBASIC="$b" KB_MALLOC_COUNT_LIB="$work/malloc_count.so" \
      "$build/bench/bench_odbc" 2>/dev/null |
      awk -v who="$b" -v allocs="$work/allocs.txt" '/^BM_/ { for (i = 1; i <= NF; ++i) {
            if ($i ~ /^us_per_row=/) { split($i, v, "="); print who, $1, v[2] }
            if ($i ~ /^allocs_per_row=/) { split($i, v, "="); print who, $1, v[2] >> allocs } } }' |
      sed -e 's|/iterations:1/manual_time||' -e 's|BM_SequentialRead|sequential|' -e 's|BM_RandomReadKey|read_key|' \
        -e 's|BM_RandomWrite|write|' >> "$out"
  done
  # The peer on a table as fresh as kbasic's (a write of unchanged values
  # costs SQLite nothing).
  if [ "$postgres" = 1 ]; then
    psql -q -h 127.0.0.1 -U postgres -d postgres -p "$port" -f "$work/kb/make.sql" >/dev/null
    ini="$work/kb/odbc.ini"
  else
    rm -f "$work/kb/peer.db"
    sqlite3 "$work/kb/peer.db" < "$work/kb/make.sql"
    sed "s|/t.db|/peer.db|" "$work/kb/odbc.ini" > "$work/kb/odbc-peer.ini"
    ini="$work/kb/odbc-peer.ini"
  fi
  ODBCSYSINI="$work/kb" ODBCINI="$ini" "$work/odbc_direct_peer" kmbench |
    awk '{ printf "peer %s %.3f\n", $1, $3 * 1e6 / $2 }' >> "$out"
done

echo "== rounds (us a row)"
cat "$out"
echo "== allocations a row (the whole process, the driver's included)"
sed -e 's|/iterations:1/manual_time||' "$work/allocs.txt" | sort -u
python3 - "$out" "$rounds" <<'PY'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
who = []
for w, _, _ in rows:
    if w not in who: who.append(w)
# Google Benchmark writes its counters with SI suffixes.
scale = {"k": 1e3, "M": 1e6, "m": 1e-3, "u": 1e-6, "n": 1e-9}
def number(t):
    return float(t[:-1]) * scale[t[-1]] if t and t[-1] in scale else float(t)
by = {}
for w, phase, us in rows:
    by.setdefault((w, phase), []).append(number(us))
print(f"us a row, {sys.argv[2]} interleaved rounds: median (min-max); ratio to the peer: of medians (rounds' range)")
for phase in ("sequential", "read_key", "write"):
    peer = by.get(("peer", phase), [])
    for w in who:
        v = by.get((w, phase), [])
        if not v: continue
        line = f"{phase:10} {w if w == 'peer' else w:>40}: {statistics.median(v):8.1f} ({min(v):.1f}-{max(v):.1f})"
        if w != "peer" and peer and len(peer) == len(v):
            ratios = [a / b for a, b in zip(v, peer)]
            line += f"  x{statistics.median(v) / statistics.median(peer):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
        print(line)
PY

if [ "$postgres" = 0 ]; then
  echo "== SQLite C API"
  rm -f "$work/kb/c.db"
  sqlite3 "$work/kb/c.db" < "$work/kb/make.sql"
  "$work/sqlite_table_peer" "$work/kb/c.db"
fi

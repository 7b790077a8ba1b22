#!/bin/sh
# Keyed writes per second on a DIRECT file of 100,000 records (key 10,
# record 100 bytes) through kbasic: with no log, in transactions committing
# every 100 and every 10,000 writes, with journaling, and with both; the
# system calls per write (strace -c, when installed) and the time of one
# COMMIT (from the difference of the two commit intervals). The SQLite (WAL, synchronous=FULL) and Berkeley DB (transactions)
# peers do the same commits: bench/peers/sqlite_txn_peer.c and
# bdb_txn_peer.c (built here when libsqlite3-dev and libdb-dev are there).
#
# Usage: bench/run_transaction_bench.sh path/to/kbasic [records]
set -e
KBASIC=$(realpath "${1:?usage: run_transaction_bench.sh path/to/kbasic [records]}")
peers="$(cd "$(dirname "$0")" && pwd)/peers"
N=${2:-100000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

config() {  # $1: extra PRM line
  printf 'CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=5,STACK=2048\n%s\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n' "$1" > IPLINPUT.TXT
  : > TERMINAL
}

# $1 name, $2 commit interval (0: no transactions), $3 journaling (0/1)
run_case() {
  dir="$WORK/$1"
  mkdir -p "$dir/J"
  cd "$dir"
  # An existing journal starts at once (a missing one is waited for).
  : > J/Journal
  if [ "$3" = 1 ]; then config "PRM JOURNALING,0,J,0,0,0"; else config ""; fi
  every=$2
  {
    echo "DIRECT \"F\",10,$N,100"
    if [ "$every" -gt 0 ]; then
      echo "10 TRANSACTION BEGIN"
      echo "20 OPEN (1)\"F\""
      echo "30 COMMIT"
    else
      echo "20 OPEN (1)\"F\""
    fi
    echo "40 LET T0=TIM"
    echo "50 FOR I=1 TO $N"
    [ "$every" -gt 0 ] && echo "60 IF MOD(I-1,$every)=0 THEN TRANSACTION BEGIN"
    echo "70 WRITE (1,KEY=STR(1000000000+I))\"RECORD\",I"
    [ "$every" -gt 0 ] && echo "80 IF MOD(I,$every)=0 THEN COMMIT"
    echo "90 NEXT I"
    echo "100 PRINT \"ELAPSED \",(TIM-T0)*3600"
    echo "110 RELEASE"
    echo "RUN"
  } > prog.txt
  start=$(date +%s.%N)
  "$KBASIC" < prog.txt > out.txt 2>&1 || true
  end=$(date +%s.%N)
  secs=$(echo "$end - $start" | bc -l)
  rate=$(echo "$N / $secs" | bc -l)
  printf '%-28s %8.2f s %10.0f writes/s\n' "$1" "$secs" "$rate"
  eval "secs_$4=$secs"
  cd "$WORK"
}

run_case "no log" 0 0 plain
run_case "commit every 100" 100 0 c100
run_case "commit every 10000" 10000 0 c10000
run_case "journaling" 0 1 journal
run_case "journaling, commit 100" 100 1 both
# A COMMIT's own cost: what committing every 100 writes adds over every
# 10,000, per extra COMMIT.
extra=$(( N / 100 - N / 10000 ))
[ "$extra" -gt 0 ] && printf '%-28s %8.3f ms\n' "one COMMIT (100 writes)" "$(echo "($secs_c100 - $secs_c10000) * 1000 / $extra" | bc -l)"

if command -v strace > /dev/null; then
  for c in "no log:0:0" "commit every 100:100:0" "journaling:0:1"; do
    name=${c%%:*}; rest=${c#*:}; every=${rest%%:*}; j=${rest#*:}
    dir="$WORK/strace-$every-$j"; mkdir -p "$dir/J"; cd "$dir"; : > J/Journal
    if [ "$j" = 1 ]; then config "PRM JOURNALING,0,J,0,0,0"; else config ""; fi
    cp "$WORK/$name/prog.txt" prog.txt
    strace -c -f -o trace.txt "$KBASIC" < prog.txt > /dev/null 2>&1 || true
    calls=$(awk '/total/ {print $4}' trace.txt)
    printf '%-28s %8.1f system calls per write\n' "$name" "$(echo "$calls / $N" | bc -l)"
    cd "$WORK"
  done
fi


# The peers, committing as often.
if [ -f /usr/include/sqlite3.h ] && [ -f /usr/include/db.h ]; then
  cc -O2 -I"$peers" -o "$WORK/sqlite_txn_peer" "$peers/sqlite_txn_peer.c" -lsqlite3
  cc -O2 -I"$peers" -o "$WORK/bdb_txn_peer" "$peers/bdb_txn_peer.c" -ldb
  for every in 100 10000; do
    d="$WORK/peer-sqlite-$every"; mkdir -p "$d"
    printf 'sqlite  '; "$WORK/sqlite_txn_peer" "$N" "$d" "$every"
    d="$WORK/peer-bdb-$every"; mkdir -p "$d"
    printf 'bdb     '; "$WORK/bdb_txn_peer" "$N" "$d" "$every"
  done
fi

#!/usr/bin/env bash
# Socket and shared-memory channels against C doing the same work.
# Sockets: N lines of 100 bytes written in batches of B by a BASIC program
# through a socket channel (WRITE RECORD) to a loopback echo peer and read
# back (READ), beside a C client on the same peer with a 1500-byte read
# buffer; lines per second and recv calls per line (strace -c).
# Shared memory: 10 x N WRITE RECORD / READ RECORD pairs of 100 bytes at one
# position beside a C memcpy in and out of the same mapping.
# Rates are wall-clock, the best of three runs, less a run of the same
# program with no lines.
# Installs strace with apt-get when missing. Never run by ./test.
#
# Usage: bench/run_special_channels.sh [lines] [batch] [build-dir]
#        (default 100000 lines, batches of 10, build-dir build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lines="${1:-100000}"
batch="${2:-10}"
build="${3:-$root/build}"
kbasic="$build/kbasic"

command -v strace >/dev/null || {
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq strace >/dev/null
}
[ -x "$kbasic" ] || cmake --build "$build" -j4 --target kbasic >/dev/null

work="$(mktemp -d)"
peer_pid=""
trap '[ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null; rm -rf "$work"' EXIT
for p in echo_peer socket_line_client shmem_memcpy; do
  cc -O2 -I"$root/bench/peers" -o "$work/$p" "$root/bench/peers/$p.c"
done

"$work/echo_peer" > "$work/port" &
peer_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -1 "$work/port")"

socket_program() {  # line count -> the BASIC program
  cat <<BASIC
10 OPEN (1,OPT="SOCKET")"127.0.0.1:$port"
20 L\$=""; FOR J=1 TO 99; L\$=L\$+"x"; NEXT J; L\$=L\$+\$0A\$
30 FOR I=1 TO $1 STEP $batch; FOR J=1 TO $batch; WRITE RECORD (1)L\$; NEXT J
40 FOR J=1 TO $batch; READ (1)A\$; NEXT J; NEXT I
50 IF LEN(A\$)<>99 THEN PRINT "SHORT"
60 RELEASE
RUN
BASIC
}
shmem_program() {
  cat <<BASIC
10 OPEN (1,OPT="SHMEM",BLK=100000)"BENCH$$"
20 L\$=""; FOR J=1 TO 100; L\$=L\$+"x"; NEXT J
30 FOR I=1 TO $1; WRITE RECORD (1,IND=0)L\$; READ RECORD (1,IND=0,SIZ=100)A\$; NEXT I
60 RELEASE
RUN
BASIC
}
seconds() {  # program file -> wall seconds of the best of three kbasic runs on it
  local start end best="" t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    (cd "$work" && "$kbasic" < "$1" > "$work/out.txt" 2>&1)
    end=$(date +%s.%N)
    if grep -q -e '!ERROR' -e SHORT "$work/out.txt"; then cat "$work/out.txt" >&2; exit 1; fi
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
best_of_three() {  # command... -> the smallest seconds field of three runs
  for _ in 1 2 3; do "$@" | awk '{print $3}'; done | sort -g | head -1
}

socket_program "$lines" > "$work/sock.bas"
socket_program 0 > "$work/sock0.bas"
pairs=$((lines * 10))
shmem_program "$pairs" > "$work/shm.bas"
shmem_program 0 > "$work/shm0.bas"

basic_sock=$(echo "$(seconds "$work/sock.bas") - $(seconds "$work/sock0.bas")" | bc -l)
c_sock=$(best_of_three "$work/socket_line_client" "$port" "$lines" "$batch")
basic_shm=$(echo "$(seconds "$work/shm.bas") - $(seconds "$work/shm0.bas")" | bc -l)
c_shm=$(best_of_three "$work/shmem_memcpy" "CBENCH$$" "$pairs")

recv_calls() {  # command... -> recv-family calls in its run
  strace -f -c -o "$work/strace.txt" "$@" > /dev/null 2>&1 || true
  awk '/^-+ / {n++; next} n == 1 && ($NF == "recvfrom" || $NF == "recv") {s += $4} END {print s + 0}' \
    "$work/strace.txt"
}
basic_recv=$(cd "$work" && recv_calls sh -c "'$kbasic' < '$work/sock.bas'")
c_recv=$(recv_calls "$work/socket_line_client" "$port" "$lines" "$batch")

python3 - "$lines" "$batch" "$pairs" "$basic_sock" "$c_sock" "$basic_shm" "$c_shm" "$basic_recv" "$c_recv" <<'PYEOF'
import sys
n, batch, pairs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
bs, cs, bm, cm, br, cr = (float(x) for x in sys.argv[4:10])
print(f"socket lines of 100 bytes, {n} written in batches of {batch} and read back through a loopback echo peer")
print(f"  BASIC socket channel {n / bs:12.0f} lines/s   recv calls per line {br / n:.3f}")
print(f"  C client             {n / cs:12.0f} lines/s   recv calls per line {cr / n:.3f}")
print(f"  C / BASIC            {bs / cs:12.2f}")
print(f"shared memory, {pairs} WRITE RECORD + READ RECORD pairs of 100 bytes")
print(f"  BASIC SHMEM channel  {pairs / bm:12.0f} pairs/s")
print(f"  C memcpy in and out  {pairs / cm:12.0f} pairs/s")
print(f"  C / BASIC            {bm / cm:12.2f}")
PYEOF

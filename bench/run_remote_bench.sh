#!/bin/sh
# The remote file-server benchmark with its floor and the system calls per
# request: bench_remote (kbasic against the stand-alone test peer), the
# plain C ping-pong of the same sizes, and both under strace -c.
#   bench/run_remote_bench.sh BUILD_DIR [records]
# BUILD_DIR holds kbasic, tests/remote_peer and bench/bench_remote (a build
# with -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=ON).
set -eu
build=${1:?build directory}
records=${2:-100000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/remote_pingpong" "$here/peers/remote_pingpong.c"
echo "== floor: plain ping-pong"
"$work/remote_pingpong" "$records"

echo "== kbasic against remote_peer"
KB_REMOTE_PEER="$build/tests/remote_peer" "$build/bench/bench_remote" --records="$records"

# System calls of the client alone: one kbasic run of $records keyed reads
# after as many writes, on a level-1 server.
echo "== system calls per request (client side)"
root="$work/peer"
mkdir -p "$root/srv" "$work/inst"
exec 3>"$work/peer.in"
mkfifo "$work/keep"
"$build/tests/remote_peer" --root "$root" --level 1 <"$work/keep" >"$work/port" &
peer=$!
exec 4>"$work/keep"
sleep 1
port=$(head -n 1 "$work/port")
cd "$work/inst"
printf 'R1:127.0.0.1:%s\n' "$port" >SERVER.MAP
printf 'CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nDEV D1,1,0,2,0,0,0,R1:/srv\nIPL 0,255,\nEND\n' >IPLINPUT.TXT
: >TERMINAL
cp "$build/TCONFIG8" .
prog() {
  printf '10 DIRECT "BR",10,%s,100,1,0\n20 OPEN (1)"BR"\n30 R$=""; FOR I=1 TO 10; R$=R$+"ABCDEFGHIJ"; NEXT I\n' $((records + 16))
  [ "$1" -ge 1 ] && printf '40 FOR I=1 TO %s; WRITE RECORD (1,KEY=STR(I:"0000000000"))R$; NEXT I\n' "$records"
  [ "$1" -ge 2 ] && printf '50 FOR I=1 TO %s; READ RECORD (1,KEY=STR(I:"0000000000"))A$; NEXT I\n' "$records"
  printf '60 CLOSE (1)\n70 ERASE "BR"\n80 RELEASE\nRUN\n'
}
for n in 0 2; do
  prog $n >bench.in
  strace -c -o "$work/calls.$n" "$build/kbasic" <bench.in >/dev/null 2>&1 || true
done
awk -v r="$records" '
  FNR == 1 { f++ }
  $NF ~ /^(sendto|recvfrom|poll|ppoll|select|read|write|setsockopt)$/ { c[f, $NF] = $(NF - 1) + 0; names[$NF] = 1 }
  END { for (n in names) { d = c[2, n] - c[1, n]; if (d > 0) printf "%-10s %.2f per request\n", n, d / (2 * r) } }
' "$work/calls.0" "$work/calls.2"
exec 4>&-
wait "$peer" 2>/dev/null || true
strace -c -f -o "$work/floor.calls" "$work/remote_pingpong" 20000 >/dev/null
echo "== floor system calls (both processes, 40000 requests)"
grep -E 'sendto|recvfrom' "$work/floor.calls"

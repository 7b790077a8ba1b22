#!/usr/bin/env bash
# System functions by hand: a million DEF FN calls (against a yabasic sub
# and a bwbasic DEF FN doing the same), API( of a trivial libc function
# (against Python ctypes making the same call), CGV( reads with 10, 100 and
# 1000 globals set, and TSK(3) with 50 live tasks. Times are the CPU
# seconds (user and system, the best of three runs) of the whole run less
# the same run without the call, so that start-up and the loop itself are
# not counted. Never run by ./test.
#
# Usage: bench/run_system_functions.sh [kbasic-binary]
# The peers: apt-get install -y yabasic bwbasic (skipped when missing).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Milliseconds of CPU a shell command takes (the best of three), its output dropped.
seconds() {
  local best=999999999 i ms
  for i in 1 2 3; do
    /usr/bin/time -o cpu.txt -f "%U %S" sh -c "$1" >/dev/null 2>&1 || true
    ms=$(awk '{printf "%d", ($1 + $2) * 1000}' cpu.txt)
    [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}
# The difference of two millisecond counts, per call in microseconds.
per_call() { echo "scale=3; ($1 - $2) * 1000 / $3" | bc; }
kb() { echo "'$kbasic' ${2:-} < '$1'"; }

n=3000000
# ---- DEF FN ------------------------------------------------------------------
cat > fn.kb <<EOF
10 DEF FNA(X)=X*2+1
20 FOR I=1 TO $n; Y=FNA(I); NEXT I
30 PRINT Y
RUN
EOF
cat > fn0.kb <<EOF
20 FOR I=1 TO $n; Y=I*2+1; NEXT I
30 PRINT Y
RUN
EOF
t=$(seconds "$(kb fn.kb)"); t0=$(seconds "$(kb fn0.kb)")
echo "kbasic DEF FN call:       $(per_call "$t" "$t0" $n) us per call (${t} ms for $n, ${t0} ms without the call)"
if command -v yabasic >/dev/null; then
  cat > fn.yab <<EOF
sub fna(x)
  return x*2+1
end sub
for i=1 to $n : y=fna(i) : next i
print y
EOF
  cat > fn0.yab <<EOF
for i=1 to $n : y=i*2+1 : next i
print y
EOF
  t=$(seconds "yabasic fn.yab"); t0=$(seconds "yabasic fn0.yab")
  echo "yabasic sub call:         $(per_call "$t" "$t0" $n) us per call (${t} ms, ${t0} ms without)"
fi
if command -v bwbasic >/dev/null; then
  m=$((n / 10))  # bwbasic is slow: a tenth of the calls
  printf '10 DEF FNA(X)=X*2+1\n20 FOR I=1 TO %d\n25 Y=FNA(I)\n27 NEXT I\n30 PRINT Y\n40 SYSTEM\n' $m > fn.bw
  printf '20 FOR I=1 TO %d\n25 Y=I*2+1\n27 NEXT I\n30 PRINT Y\n40 SYSTEM\n' $m > fn0.bw
  t=$(seconds "bwbasic fn.bw </dev/null"); t0=$(seconds "bwbasic fn0.bw </dev/null")
  echo "bwbasic DEF FN call:      $(per_call "$t" "$t0" $m) us per call (${t} ms for $m, ${t0} ms without)"
fi

# ---- API( ----------------------------------------------------------------------
a=300000
printf '10 FOR I=1 TO %d; X=API("libc.so.6","abs",-5); NEXT I\n20 PRINT X\nRUN\n' $a > api.kb
printf '10 FOR I=1 TO %d; X=5; NEXT I\n20 PRINT X\nRUN\n' $a > api0.kb
t=$(seconds "$(kb api.kb)"); t0=$(seconds "$(kb api0.kb)")
echo "kbasic API( abs:          $(per_call "$t" "$t0" $a) us per call (library opened and closed each call)"
if command -v python3 >/dev/null; then
  python3 - "$a" <<'PY'
import ctypes, sys, time
n = int(sys.argv[1])
t = time.perf_counter()
for i in range(n):
    lib = ctypes.CDLL("libc.so.6")  # the same work: name the library, find the procedure, call
    x = lib.abs(-5)
t1 = time.perf_counter() - t
libc = ctypes.CDLL("libc.so.6")
f = libc.abs
t = time.perf_counter()
for i in range(n):
    x = f(-5)
t2 = time.perf_counter() - t
print("python ctypes abs:        %.3f us per call with CDLL each call, %.3f us on a held function" % (t1 * 1e6 / n, t2 * 1e6 / n))
PY
fi

# ---- CGV( ----------------------------------------------------------------------
c=1000000
for g in 10 100 1000; do
  printf '10 FOR K=1 TO %d; A$=CGV("G"+STR(K),"V"); NEXT K\n20 N$="G"+STR(%d)\n30 FOR I=1 TO %d; A$=CGV(N$,0); NEXT I\n40 PRINT A$\nRUN\n' $g $g $c > cgv.kb
  printf '10 FOR K=1 TO %d; A$=CGV("G"+STR(K),"V"); NEXT K\n20 N$="G"+STR(%d)\n30 FOR I=1 TO %d; A$=N$; NEXT I\n40 PRINT A$\nRUN\n' $g $g $c > cgv0.kb
  t=$(seconds "$(kb cgv.kb)"); t0=$(seconds "$(kb cgv0.kb)")
  echo "kbasic CGV( read, $g globals: $(per_call "$t" "$t0" $c) us per call (the last one set)"
done

# ---- TSK(3) ------------------------------------------------------------------------
printf '\0' > TERMINAL
for i in $(seq 1 49); do
  ( sleep 30 | "$kbasic" "T$i" >/dev/null 2>&1 ) &
  pids+=($!)
done
sleep 3
s=20000
printf '10 FOR I=1 TO %d; X$=TSK(3); NEXT I\n20 PRINT LEN(X$)/4\nRUN\n' $s > tsk.kb
printf '10 FOR I=1 TO %d; X$="T0"; NEXT I\n20 PRINT LEN(X$)/4\nRUN\n' $s > tsk0.kb
tasks=$("$kbasic" T0 < tsk.kb 2>/dev/null | grep -E '^ *[0-9]+$' | tail -1 | tr -d ' ')
t=$(seconds "$(kb tsk.kb T0)"); t0=$(seconds "$(kb tsk0.kb T0)")
echo "kbasic TSK(3), $tasks tasks: $(per_call "$t" "$t0" $s) us per call"

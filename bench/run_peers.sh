#!/usr/bin/env bash
# Times kbasic against two other BASIC interpreters (yabasic, bwbasic) on the
# same small programs, written in each dialect, and prints a table of times
# and ratios. Installs the peers and hyperfine with apt-get when missing and
# builds kbasic in Release. Never run by ./test.
#
# Usage: bench/run_peers.sh [build-dir]     (default: build-perf-rel)
# Environment: PEERS_RUNS (hyperfine runs per program, default 5),
#              PEERS_SKIP_BWBASIC=1 (bwbasic is slow: about 15 s per program).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-perf-rel}"
runs="${PEERS_RUNS:-5}"

need=()
command -v yabasic >/dev/null || need+=(yabasic)
command -v bwbasic >/dev/null || [ "${PEERS_SKIP_BWBASIC:-0}" = 1 ] || need+=(bwbasic)
command -v hyperfine >/dev/null || need+=(hyperfine)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null || true
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_BENCH=ON -DKB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kbasic bench_exec >/dev/null
kbasic="$build/kbasic"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# ---- The programs ---------------------------------------------------------
# kbasic: lines typed at the console, then RUN and RELEASE.
# (a) numeric loop with IF/GOTO
cat > a.kb <<'EOF'
10 I=0
20 I=I+1
30 IF I<2000000 THEN GOTO 20
40 PRINT I
RUN
RELEASE
EOF
cat > a.yab <<'EOF'
i=0
label again
i=i+1
if i<2000000 goto again
print i
EOF
cat > a.bas <<'EOF'
10 I=0
20 I=I+1
30 IF I<2000000 THEN GOTO 20
40 PRINT I
50 SYSTEM
EOF

# (b) string assignment and substring
cat > b.kb <<'EOF'
10 A$="ABCDEFGHIJKLMNOPQRSTUVWXYZ"
20 FOR I=1 TO 1000000
30 B$=A$(5,10)
40 C$=B$
50 NEXT I
60 PRINT C$
RUN
RELEASE
EOF
cat > b.yab <<'EOF'
a$="ABCDEFGHIJKLMNOPQRSTUVWXYZ"
for i=1 to 1000000
b$=mid$(a$,5,10)
c$=b$
next i
print c$
EOF
cat > b.bas <<'EOF'
10 A$="ABCDEFGHIJKLMNOPQRSTUVWXYZ"
20 FOR I=1 TO 1000000
30 B$=MID$(A$,5,10)
40 C$=B$
50 NEXT I
60 PRINT C$
70 SYSTEM
EOF

# (d) trapped errors: each division by zero goes to the SETERR line (an
# assignment takes no ERR= clause: ",ERR=40" would assign the variable ERR)
cat > d.kb <<'EOF'
10 SETERR 40
15 FOR I=1 TO 200000
20 X=1/0
30 STOP
40 N=N+1; SETERR 40
50 NEXT I
60 PRINT N
RUN
RELEASE
EOF

# (e) decimal sum in a FOR loop
cat > e.kb <<'EOF'
10 FOR I=1 TO 2000000
20 S=S+I*1.5
30 NEXT I
40 PRINT S
RUN
RELEASE
EOF
cat > e.yab <<'EOF'
for i=1 to 2000000
s=s+i*1.5
next i
print s
EOF
cat > e.bas <<'EOF'
10 FOR I=1 TO 2000000
20 S=S+I*1.5
30 NEXT I
40 PRINT S
50 SYSTEM
EOF

# (f) keys built from numbers, a substring, a compare and a GOSUB each pass;
# 1000 of the keys "CUSTOMER1000001" ... "CUSTOMER2000000" hold "123" from
# their tenth character on.
cat > f.kb <<'EOF'
10 FOR I=1 TO 1000000
20 K$="CUSTOMER"+STR(I+1000000)
30 P$=K$(10,3)
40 GOSUB 100
50 NEXT I
60 PRINT N
70 END
100 IF P$="123" THEN N=N+1
110 RETURN
RUN
RELEASE
EOF
cat > f.yab <<'EOF'
for i=1 to 1000000
k$="CUSTOMER"+str$(i+1000000,"%.0f")
p$=mid$(k$,10,3)
gosub check
next i
print n
end
label check
if p$="123" n=n+1
return
EOF
# STR$ leads a positive number with a blank here.
cat > f.bas <<'EOF'
10 FOR I=1 TO 1000000
20 K$="CUSTOMER"+STR$(I+1000000)
30 P$=MID$(K$,11,3)
40 GOSUB 100
50 NEXT I
60 PRINT N
70 SYSTEM
100 IF P$="123" THEN N=N+1
110 RETURN
EOF

# (g) start-up: one line and the end
printf 'PRINT 1\nRELEASE\n' > g.kb
printf 'print 1\n' > g.yab
printf '10 PRINT 1\n20 SYSTEM\n' > g.bas

# ---- What each prints -------------------------------------------------------
echo "Results printed (kbasic / yabasic / bwbasic):"
for p in a b d e f g; do
  k="$("$kbasic" < "$p.kb" 2>&1 | tr -d '\r' | grep -v -e '^READY' -e '^$' -e 'Kestrelmount' | tail -1)"
  y=""; w=""
  [ -f "$p.yab" ] && y="$(yabasic "$p.yab" 2>&1 | tail -1 || true)"
  if [ -f "$p.bas" ] && [ "${PEERS_SKIP_BWBASIC:-0}" != 1 ] && [ "$p" != a ] && [ "$p" != e ]; then
    w="$(bwbasic "$p.bas" < /dev/null 2>&1 | grep -v -e '^bwBASIC' -e '^$' | tail -1 || true)"
  fi
  printf '  (%s) %-16s %-16s %s\n' "$p" "$k" "$y" "$w"
done

# ---- Timing -----------------------------------------------------------------
# Mean CPU seconds (user + system) of a command, through hyperfine when
# present, else of a repeat loop. CPU time rather than wall time: other work
# on the machine then matters less.
mean_time() {
  local n="$1" warm="$2" cmd="$3"
  if command -v hyperfine >/dev/null; then
    hyperfine --style none --warmup "$warm" --runs "$n" --export-json t.json "$cmd" >/dev/null 2>&1
    python3 -c 'import json;r=json.load(open("t.json"))["results"][0];print("%.4f"%(r["user"]+r["system"]))'
  else
    python3 - "$n" "$cmd" <<'PY'
import os, subprocess, sys
n, cmd = int(sys.argv[1]), sys.argv[2]
before = os.times()
for _ in range(n):
    subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
after = os.times()
used = (after.children_user - before.children_user) + (after.children_system - before.children_system)
print("%.4f" % (used / n))
PY
  fi
}
ratio() { python3 -c "import sys;print('%.2f'%(float(sys.argv[1])/float(sys.argv[2])))" "$1" "$2"; }

declare -A kb ya bw
names=(a "numeric loop, IF/GOTO (2e6)" b "string assign+substring (1e6)" d "trapped errors (2e5)"
       e "FOR sum S=S+I*1.5 (2e6)" f "key string, compare, GOSUB (1e6)" g "start-up, one line")
for p in a b d e f g; do
  kb[$p]=$(mean_time "$runs" 1 "$kbasic < $work/$p.kb")
  [ -f "$p.yab" ] && ya[$p]=$(mean_time "$runs" 1 "yabasic $work/$p.yab")
  if [ -f "$p.bas" ] && [ "${PEERS_SKIP_BWBASIC:-0}" != 1 ]; then
    bw[$p]=$(mean_time 2 0 "bwbasic $work/$p.bas < /dev/null")
  fi
done

echo
printf '%-36s %10s %10s %10s %12s %12s\n' "program (CPU seconds)" "kbasic s" "yabasic s" "bwbasic s" "yab/kbasic" "bwb/kbasic"
for ((i = 0; i < ${#names[@]}; i += 2)); do
  p="${names[i]}"
  y="${ya[$p]:-}"; w="${bw[$p]:-}"
  ry="-"; rw="-"
  [ -n "$y" ] && ry=$(ratio "$y" "${kb[$p]}")
  [ -n "$w" ] && rw=$(ratio "$w" "${kb[$p]}")
  printf '%-36s %10s %10s %10s %12s %12s\n' "(${p}) ${names[i + 1]}" "${kb[$p]}" "${y:--}" "${w:--}" "$ry" "$rw"
done
echo "(ratios above 1: kbasic is faster)"

echo
echo "(c) CALL/ENTER/EXIT of a program held in memory, five arguments:"
"$build/bench/bench_exec" --benchmark_filter=CallEnterExit 2>/dev/null | grep -E "^BM_|items" || true

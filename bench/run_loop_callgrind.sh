#!/usr/bin/env bash
# Instructions a pass (callgrind) of each loop of bench/run_peers.sh: every
# program run at two iteration counts, the difference of the two totals
# divided by the passes between them (start-up and the end drop out), for
# kbasic and, where the loop has one, yabasic. Run by hand, never by ./test.
#
# Usage: bench/run_loop_callgrind.sh [kbasic]   (default: build/kbasic)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# The loops, N standing for the iteration count: kbasic, then yabasic.
kb_a='10 I=0
20 I=I+1
30 IF I<N THEN GOTO 20
40 PRINT I'
ya_a='i=0
label again
i=i+1
if i<N goto again
print i'
kb_b='10 A$="ABCDEFGHIJKLMNOPQRSTUVWXYZ"
20 FOR I=1 TO N
30 B$=A$(5,10)
40 C$=B$
50 NEXT I
60 PRINT C$'
ya_b='a$="ABCDEFGHIJKLMNOPQRSTUVWXYZ"
for i=1 to N
b$=mid$(a$,5,10)
c$=b$
next i
print c$'
kb_d='10 SETERR 40
15 FOR I=1 TO N
20 X=1/0
30 STOP
40 N=N+1; SETERR 40
50 NEXT I
60 PRINT N'
ya_d=''
kb_e='10 FOR I=1 TO N
20 S=S+I*1.5
30 NEXT I
40 PRINT S'
ya_e='for i=1 to N
s=s+i*1.5
next i
print s'
kb_f='10 FOR I=1 TO N
20 K$="CUSTOMER"+STR(I+1000000)
30 P$=K$(10,3)
40 GOSUB 100
50 NEXT I
60 PRINT N
70 END
100 IF P$="123" THEN N=N+1
110 RETURN'
ya_f='for i=1 to N
k$="CUSTOMER"+str$(i+1000000,"%.0f")
p$=mid$(k$,10,3)
gosub check
next i
print n
end
label check
if p$="123" n=n+1
return'

# Total instructions of one run.
count() {
  local out="$work/cg.out"
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 <"$work/stdin"
  grep -E '^(summary|totals):' "$out" | head -1 | awk '{print $2}'
}
# The loop's program with N replaced (the N of the kbasic loop (d) is its
# counter variable and stays: only "TO N" is replaced there).
kb_program() { sed -e "s/<N /<$2 /; s/TO N\$/TO $2/" <<<"$1"; printf 'RUN\nRELEASE\n'; }
ya_program() { sed -e "s/<N /<$2 /; s/to N\$/to $2/" <<<"$1"; }
per_pass() { python3 -c "import sys;print('%.1f'%((int(sys.argv[2])-int(sys.argv[1]))/float(sys.argv[3])))" "$@"; }

small=20000 big=120000
printf '%-32s %12s %12s\n' "loop (instructions a pass)" kbasic yabasic
for p in a b d e f; do
  s=$small b=$big
  [ "$p" = d ] && s=2000 b=12000
  kv="kb_$p" yv="ya_$p"
  kb_program "${!kv}" "$s" >"$work/stdin"; k1=$(count "$kbasic")
  kb_program "${!kv}" "$b" >"$work/stdin"; k2=$(count "$kbasic")
  y="-"
  if [ -n "${!yv}" ] && command -v yabasic >/dev/null; then
    : >"$work/stdin"
    ya_program "${!yv}" "$s" >"$work/p.yab"; y1=$(count yabasic "$work/p.yab")
    ya_program "${!yv}" "$b" >"$work/p.yab"; y2=$(count yabasic "$work/p.yab")
    y=$(per_pass "$y1" "$y2" $((b - s)))
  fi
  printf '%-32s %12s %12s\n' "($p)" "$(per_pass "$k1" "$k2" $((b - s)))" "$y"
done

#!/usr/bin/env bash
# DUMPALL of a task with 10,000 variables over three CALL levels (a program
# holds at most 4,090 names) and 100,000 array elements (two arrays of
# 50,000: one numeric array holds at most 65,536), to a SERIAL file; and
# into a string array, which holds at most 65,000 elements, with one array
# of 10,000 to 50,000 elements to show how the time grows with the report.
# Each time is the best of three runs with the DUMP less the best of three
# without it (into an array: ten reports in one run). The array's growth steps follow from its line count: one
# INSERT of 100 elements per 100 lines past the first 1,001, and a new
# block only when the spare room runs out (it grows by half each time).
# Never run by ./test.
#
# Usage: bench/run_dump_bench.sh [kbasic-binary]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > IPLINPUT.TXT <<'EOF'
CNF 1,1,1,32,,0,0,M,/
PTN 1,16777216
PRM WAITLOCK=2,STACK=8192
DEV T0,7,0,0,0,0,0,CON
DEV D0,1,0,,0,0,0,.
IPL 0,255,
END
EOF
: > TERMINAL

# $1: the innermost program's statements after its variables, "|" apart.
make_programs() {
  python3 - "$1" <<'PY'
import sys
inner = [t for t in sys.argv[1].split("|") if t] + ["EXIT"]
def program(first, count, tail):
    lines, n = [], 100
    for var in range(first, first + count, 40):
        lines.append(f"{n} " + "; ".join(f"V{v}={v}" for v in range(var, min(var + 40, first + count))))
        n += 10
    return lines + [f"{n + 10 * i} {t}" for i, t in enumerate(tail)]
with open("make.in", "w") as f:
    for name, first, count, tail in (("SUB2", 6668, 3332, inner), ("SUB1", 3334, 3334, ['CALL "SUB2"', "EXIT"]),
                                     ("MAIN", 0, 3334, ['CALL "SUB1"', "END"])):
        f.write("\n".join(program(first, count, tail)) + f'\nSAVE "{name}",400000\nNEW\n')
with open("run.in", "w") as f:
    f.write('SERIAL "OUT",10,100\nOPEN (1)"OUT"\nLOCK (1)\nLOAD "MAIN"\nRUN\nCLOSE (1)\n')
PY
  rm -f MAIN SUB1 SUB2 OUT
  "$kbasic" < make.in > /dev/null 2>&1
}

run_once() {
  rm -f OUT
  local s e
  s=$(date +%s%N)
  "$kbasic" < run.in > run.out 2>&1
  e=$(date +%s%N)
  if grep -q '!ERROR' run.out; then grep '!ERROR' run.out | head -3 >&2; fi
  echo $(( (e - s) / 1000000 ))
}
best_of() {
  local best=999999999 t
  for _ in 1 2 3; do t=$(run_once); (( t < best )) && best=$t; done
  echo "$best"
}
# $1: the statements without the DUMP, $2: with it.
dump_ms() {
  make_programs "$1"
  local base
  base=$(best_of)
  make_programs "$2"
  echo $(( $(best_of) - base ))
}
# Element count, INSERT steps and new blocks of an array report of n lines.
growth() {
  python3 - "$1" <<'PY'
import sys
lines = int(sys.argv[1]); count = cap = 1001; inserts = blocks = 0
while count < lines:
    if cap - count < 100:
        cap = count + max(100, count // 2); blocks += 1
    count += 100; inserts += 1
print(f"{lines} lines, {inserts} INSERT steps of 100, {blocks} new blocks")
PY
}

arrays="DIM A[249,199]|DIM B[249,199]"
ms=$(dump_ms "$arrays" "$arrays|DUMPALL (1)")
printf 'OPEN (1)"OUT"\n10 READ RECORD (1,END=30)A$\n20 N=N+1; GOTO 10\n30 PRINT "REC",N\nRUN\n' > count.in
records=$("$kbasic" < count.in 2>/dev/null | grep REC | tr -dc '0-9')
echo "DUMPALL to a SERIAL file, 10,000 variables and 2 x 50,000 elements: ${ms} ms, ${records} records"

echo "DUMPALL into a string array, 10,000 variables and one array:"
for rows in 49 99 199 249; do
  array="DIM A[$rows,199]"
  # Ten reports, each into the array DIMed anew, for a figure above the
  # noise of a run.
  ms=$(dump_ms "$array|FOR K=1 TO 10; DIM R\$[1]; NEXT K" "$array|FOR K=1 TO 10; DIM R\$[1]; DUMPALL (R\$[ALL]); NEXT K")
  make_programs "$array|DUMPALL (R\$[ALL])|SETERR 60030|I=0|GOTO 60010"
  printf '60010 X$=R$[I]; I=I+1; GOTO 60010\n60030 PRINT "LINES",I; EXIT\nERASE "SUB2"\nSAVE "SUB2",400000\n' > count.in
  "$kbasic" < <(printf 'LOAD "SUB2"\n'; cat count.in) > /dev/null 2>&1
  lines=$("$kbasic" < run.in 2>/dev/null | grep LINES | tr -dc '0-9')
  echo "  $(( (rows + 1) * 200 )) elements: $(( ms / 10 )) ms per report; $(growth "$lines")"
done

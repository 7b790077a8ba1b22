#!/usr/bin/env bash
# Data names by hand: X=#BENCH.name and LET #BENCH.name=X for the storage types 3
# (signed binary), 10 (packed decimal) and 13 (digit text) with two
# decimals, and the date kinds 2 (YYMMDD) and 5 (binary day number),
# against the same work written with substrings and DEC(/BIN( (and HTA(/
# ATH(, NUM(/STR( where the type is no binary). Each figure is the CPU time
# of a loop of n accesses less the same loop without the access, in ns per
# access (the best of three runs), and the ratio of the data name to the
# hand-written form. Never run by the tests.
#
# Usage: bench/run_data_names.sh [build-dir]   (kbasic and dict_build there)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
kbasic="$build/kbasic"
dict_build="$build/tools/dict_build/dict_build"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > f.txt <<'EOF'
FORMAT BENCH
FIELD A3 LEN=4 TYPE=3 PREC=3
FIELD A10 LEN=4 TYPE=10 PREC=3
FIELD A13 LEN=8 TYPE=13 PREC=3
FIELD D2 LEN=6 DATE=2
FIELD D5 LEN=4 DATE=5
EOF
"$dict_build" f.txt | "$kbasic" >/dev/null

n=${N:-300000}
# CPU milliseconds of one kbasic run of the program (the best of three).
millis() {
  local best=999999999 i ms
  if "$kbasic" < "$1" 2>&1 | grep -q '!ERROR'; then echo "error in $(cat "$1")" >&2; exit 1; fi
  for i in 1 2 3; do
    /usr/bin/time -o cpu.txt -f "%U %S" "$kbasic" < "$1" >/dev/null 2>&1 || true
    ms=$(awk '{printf "%d", ($1 + $2) * 1000}' cpu.txt)
    [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}
# A program: set-up line, then the loop body run n times.
program() {
  printf '10 FORMATINCLUDE #BENCH\n20 %s\n30 FOR I=1 TO %d; %s; NEXT I\n40 PRINT "done"\nRUN\n' "$1" "$n" "$2" > "$3"
}
per_access() { echo "scale=1; ($1 - $2) * 1000000 / $n" | bc; }

program 'X=1.25; D=731000; X$="050101"; R$=BIN(12345,4)+ATH("0012345C")+"00012345"+"050101"+BIN(38000,4)' 'Y=X' base.kb
t0=$(millis base.kb)
row() {  # name, data-name body, hand-written body
  program 'X=1.25; D=731000; X$="050101"; R$=BIN(12345,4)+ATH("0012345C")+"00012345"+"050101"+BIN(38000,4); LET #BENCH=R$' "$2" dn.kb
  program 'X=1.25; D=731000; X$="050101"; R$=BIN(12345,4)+ATH("0012345C")+"00012345"+"050101"+BIN(38000,4)' "$3" hand.kb
  local td th
  td=$(millis dn.kb); th=$(millis hand.kb)
  local a b
  a=$(per_access "$td" "$t0"); b=$(per_access "$th" "$t0")
  printf '%-22s %9s ns  hand %9s ns  ratio %s\n' "$1" "$a" "$b" "$(echo "scale=2; $a / $b" | bc 2>/dev/null || echo -)"
}
row "read type 3"   'X=#BENCH.A3'        'X=DEC(R$(1,4))/100'
row "store type 3"  'LET #BENCH.A3=X'    'R$(1,4)=BIN(X*100,4)'
row "read type 10"  'X=#BENCH.A10'       'H$=HTA(R$(5,4)); X=NUM(H$(1,7))/100'
row "store type 10" 'LET #BENCH.A10=X'   'R$(5,4)=ATH(STR(X*100:"0000000")+"C")'
row "read type 13"  'X=#BENCH.A13'       'X=NUM(R$(9,8))/100'
row "store type 13" 'LET #BENCH.A13=X'   'R$(9,8)=STR(X*100:"00000000")'
row "read date 2"   'X$=#BENCH.D2'       'X$=R$(17,6)'
row "store date 2"  'LET #BENCH.D2=X$'   'R$(17,6)=X$'
row "read date 5"   'X=#BENCH.D5'        'X=DEC(R$(23,4))+693597'
row "store date 5"  'LET #BENCH.D5=D'    'R$(23,4)=BIN(D-693597,4)'
echo "(loop without the access: $t0 ms for $n)"

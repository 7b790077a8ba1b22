#!/bin/bash
# A transaction that removes every third of the committed records P1..PN of
# a DIRECT file and writes a new key Q1..QN at every pass: the seconds at
# each tenth of the loop and of COMMIT, then the instructions a pass
# (callgrind, the difference of the totals at two counts over the passes
# between them), for the loop and for COMMIT apart.
#   bench/run_tx_remove.sh [kbasic] [N]
set -euo pipefail
KB=$(realpath "${1:-build/kbasic}")
N=${2:-100000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

make_file() {
  rm -f DP TPLOG.T5
  printf '%s\n' 'DIRECT "DP",8,300000,30' '10 OPEN (1)"DP"' "20 FOR I=1 TO $1" \
    '30 WRITE (1,KEY="P"+STR(I))"X"' '40 NEXT I' '50 CLOSE (1)' RUN | "$KB" T5 >/dev/null
}
program() {
  local step=$(($1 / 10))
  printf '%s\n' '10 TRANSACTION BEGIN' '20 OPEN (1)"DP"' "40 FOR I=1 TO $1" \
    '50 IF I-INT(I/3)*3=0 THEN REMOVE (1,KEY="P"+STR(I))' '55 WRITE (1,KEY="Q"+STR(I))"N"' \
    "75 IF I-INT(I/$step)*$step=0 THEN PRINT \"AT \",I" '80 NEXT I' '90 PRINT "COMMITTING"' '100 COMMIT' \
    '110 PRINT "COMMITTED"' RUN
}

make_file "$N"
start=$(date +%s.%N)
program "$N" | "$KB" T5 | while IFS= read -r line; do
  case "$line" in
    AT*|COMMIT*) printf '%-16s %6.2f s\n' "$line" "$(echo "$(date +%s.%N) - $start" | bc)" ;;
  esac
done

# Totals and COMMIT's inclusive count at 2000 and 4000 passes.
declare -A total commit
for n in 2000 4000; do
  make_file 4000
  program "$n" > prog.txt
  valgrind --tool=callgrind --callgrind-out-file=cg.$n "$KB" T5 < prog.txt >/dev/null 2>cg.$n.err
  total[$n]=$(callgrind_annotate cg.$n | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  commit[$n]=$(callgrind_annotate --inclusive=yes cg.$n | awk '/stmt_commit/ {gsub(",", "", $1); print $1; exit}')
done
loop=$(( (total[4000] - commit[4000] - total[2000] + commit[2000]) / 2000 ))
commit_pass=$(( (commit[4000] - commit[2000]) / 2000 ))
echo "instructions a pass: loop $loop, COMMIT $commit_pass"

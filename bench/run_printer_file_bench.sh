#!/usr/bin/env bash
# A printer file (spool type 0) against cat for the same bytes, by hand:
# 66,000 lines of 69 characters (4.69 MB with their CR LF). Rounds are
# interleaved; each row gives the median CPU seconds (user + system) and
# the spread (lowest-highest). The device's work is the printing run less
# the same loop with the PRINT to the printer left out (an assignment in
# its place), so kbasic's start and its loop do not count; the ratio is
# that share against cat copying the bytes file to file. Last, the write
# calls of one printing run, counted by strace. A second kbasic binary
# (an older build) is measured beside the first when given. Never run by
# ./test.
#
# Usage: bench/run_printer_file_bench.sh [kbasic-binary [kbasic-before]] [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
before="${2:-}"
[ -n "$before" ] && before="$(realpath "$before")"
rounds="${3:-7}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
lines=66000

printf 'CNF 1,1,1,32,,0,0,M,/\nPTN 1,30000\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nDEV LP,3,0,80,0,0,15,lp.out\nIPL 0,255,\nEND\n' >IPLINPUT.TXT
: >TERMINAL
printf '10 S$=PAD("",69,"x")\n20 OPEN (1)"LP"\n30 FOR I=1 TO %d\n40 PRINT (1)S$\n50 NEXT I\n60 CLOSE (1)\nRUN\n' "$lines" >print.txt
printf '10 S$=PAD("",69,"x")\n20 OPEN (1)"LP"\n30 FOR I=1 TO %d\n40 T$=S$\n50 NEXT I\n60 CLOSE (1)\nRUN\n' "$lines" >loop.txt
awk -v n="$lines" 'BEGIN { s = sprintf("%69s", ""); gsub(/ /, "x", s); for (i = 0; i < n; i++) printf "%s\r\n", s }' >same.bytes

# CPU seconds of one run of the command (its children's rusage, in
# microseconds: /usr/bin/time rounds to hundredths).
cpu() {
  python3 -c '
import resource, subprocess, sys
def spent():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime
start = spent()
subprocess.run(["sh", "-c", sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.5f" % (spent() - start))' "$1"
}
declare -A samples
rows=(cat loop print)
[ -n "$before" ] && rows+=(loop_before print_before)
for ((r = 0; r < rounds; r++)); do
  samples[cat]+="$(cpu 'cat same.bytes > copy.out') "
  samples[loop]+="$(cpu "env -u TERM '$kbasic' < loop.txt") "
  samples[print]+="$(cpu "env -u TERM '$kbasic' < print.txt") "
  if [ -n "$before" ]; then
    samples[loop_before]+="$(cpu "env -u TERM '$before' < loop.txt") "
    samples[print_before]+="$(cpu "env -u TERM '$before' < print.txt") "
  fi
done
cmp -s lp.out same.bytes || echo "THE PRINTER FILE DIFFERS FROM THE BYTES"
# median and spread of a row
stat_row() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%.5f %.5f %.5f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "bytes: $(wc -c <same.bytes), rounds: $rounds (CPU seconds: median, lowest-highest)"
for row in "${rows[@]}"; do
  read -r m lo hi <<<"$(stat_row "$row")"
  printf '%-14s %s (%s-%s)\n' "$row" "$m" "$lo" "$hi"
done
ratio() {
  read -r c _ _ <<<"$(stat_row cat)"
  read -r l _ _ <<<"$(stat_row "$1")"
  read -r p _ _ <<<"$(stat_row "$2")"
  awk -v c="$c" -v l="$l" -v p="$p" -v name="$3" 'BEGIN { d = p - l; printf "%s device share %.4f s, %.2fx cat\n", name, d, (c > 0 ? d / c : 0) }'
}
ratio loop print "printer file:"
[ -n "$before" ] && ratio loop_before print_before "before:      "
if command -v strace >/dev/null; then
  for bin in "$kbasic" ${before:+"$before"}; do
    env -u TERM strace -f -e trace=write -o trace.txt "$bin" <print.txt >/dev/null 2>&1 || true
    echo "write calls carrying printed bytes ($(basename "$(dirname "$(dirname "$bin")")")/$(basename "$bin")): $(grep -c 'write([0-9]*, "xxxx' trace.txt || true) for $lines lines"
  done
fi

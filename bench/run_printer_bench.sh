#!/usr/bin/env bash
# Printing by hand: 100,000 lines of 80 characters to a printer of spool
# type 0 (a file) and of type 1 (piped into cat, whose output is /dev/null),
# against cat and dd copying the same bytes, and the same loop printing to
# nothing (PRINT to a string) so the interpreter's own share shows. Wall
# seconds, the best of three; then the write system calls per line of the
# file printer, counted by strace. Last, 1,000 pages drawn by a type 3
# printer into a PDF against bench/peers/pdf_pages_peer.c drawing the same
# text with cairo. Never run by ./test.
#
# Usage: bench/run_printer_bench.sh [kbasic-binary]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
lines=100000

config() {
  printf 'CNF 1,1,1,32,,0,0,M,/\nPTN 1,30000\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\n%s\nIPL 0,255,\nEND\n' "$1" >IPLINPUT.TXT
  : >TERMINAL
}
program() {
  printf '10 S$=PAD("",80,"x")\n20 OPEN (1)"LP"\n30 FOR I=1 TO %d\n40 PRINT (1)S$\n50 NEXT I\n60 CLOSE (1)\nRUN\n' "$lines" >print.txt
  printf '10 S$=PAD("",80,"x")\n30 FOR I=1 TO %d\n40 T$=S$\n50 NEXT I\nRUN\n' "$lines" >loop.txt
}
best() {
  local b=999999 i t
  for i in 1 2 3; do
    /usr/bin/time -o wall.txt -f "%e" sh -c "$1" >/dev/null 2>&1 || true
    t=$(tail -1 wall.txt)
    b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  echo "$b"
}

program
awk -v n="$lines" 'BEGIN { s = sprintf("%80s", ""); gsub(/ /, "x", s); for (i = 0; i < n; i++) printf "%s\r\n", s }' >same.bytes
echo "bytes: $(wc -c <same.bytes)"
echo "cat file > file        $(best 'cat same.bytes > copy.out') s"
echo "dd bs=82 > file        $(best 'dd if=same.bytes of=copy.out bs=82 status=none') s"
echo "cat file | cat         $(best 'cat same.bytes | cat > /dev/null') s"
config "DEV LP,3,0,80,0,0,15,lp.out"
echo "kbasic loop, no print  $(best "env -u TERM '$kbasic' < loop.txt") s"
echo "kbasic type 0 file     $(best "env -u TERM '$kbasic' < print.txt") s"
cmp -s lp.out same.bytes && echo "  file matches the bytes" || echo "  FILE DIFFERS"
config "DEV LP,3,0,80,0,1,15,cat"
echo "kbasic type 1 | cat    $(best "env -u TERM '$kbasic' < print.txt") s"
if command -v strace >/dev/null; then
  config "DEV LP,3,0,80,0,0,15,lp.out"
  env -u TERM strace -f -e trace=write -o trace.txt "$kbasic" <print.txt >/dev/null 2>&1 || true
  fd_writes=$(grep -c 'write([0-9]*, "xxxx' trace.txt || true)
  echo "write calls carrying printed lines: $fd_writes for $lines lines"
fi

config "DEV LP,3,0,90,0,3,15,out.pdf"
printf '10 S$=PAD("",80,"x")\n20 OPEN (1)"LP"\n25 PRINT (1)%sES%s+"P"+CHR(66),\n30 FOR I=1 TO 66000\n40 PRINT (1)S$\n50 NEXT I\n60 CLOSE (1)\nRUN\n' "'" "'" >pages.txt
cc -O2 -o pdf_pages_peer "$root/bench/peers/pdf_pages_peer.c" $(pkg-config --cflags --libs cairo)
echo "cairo peer, 1000 pages $(best './pdf_pages_peer peer.pdf') s"
echo "kbasic type 3, 1000    $(best "env -u TERM '$kbasic' < pages.txt") s"

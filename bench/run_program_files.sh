#!/usr/bin/env bash
# Program files by hand: a 10,000-line program typed and SAVEd, LOADed and
# ended (against yabasic and bwbasic starting the same text when they are
# installed), MERGEd back from a LIST to a SERIAL file, and CALL/EXIT of a
# 200-line program from its file and resident after ADDR, with the system
# calls per CALL (strace -c). Never run by ./test.
#
# Usage: bench/run_program_files.sh [kbasic-binary]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kbasic="$(realpath "${1:-$root/build/kbasic}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo "scale=3; ($e-$s)/1000000000" | bc; }

python3 - <<'PY'
with open("big.txt", "w") as f:
    for n in range(1, 10001):
        f.write(f"{n} A=A+1\n")
with open("big.bas", "w") as f:
    for n in range(1, 10001):
        f.write(f"{n} A=A+1\n")
    f.write("10001 END\n")
with open("save.in", "w") as f:
    f.write(open("big.txt").read())
    f.write('SAVE "BIG",300000\n')
with open("load.in", "w") as f:
    f.write('LOAD "BIG"\nEND\n')
with open("merge.in", "w") as f:
    f.write('LOAD "BIG"\nSERIAL "LST",10,40\nOPEN (1)"LST"\nLIST (1)\nCLOSE (1)\n')
with open("merge2.in", "w") as f:
    f.write('OPEN (1)"LST"\nMERGE (1)\n')
with open("callee.in", "w") as f:
    f.write("10 ENTER X\n")
    for n in range(20, 2000, 10):
        f.write(f"{n} REM line {n}\n")
    f.write("2000 X=X+1; EXIT\nSAVE \"CALLEE\",20000\n")
for name, addr in (("callfile.in", ""), ("calladdr.in", 'ADDR "CALLEE"\n')):
    with open(name, "w") as f:
        f.write(addr + "10 FOR I=1 TO 2000; CALL \"CALLEE\",A; NEXT I\n20 PRINT A\nRUN\n")
PY

echo "typing 10,000 lines and SAVE:   $(seconds sh -c "$kbasic < save.in") s"
echo "LOAD and END of 10,000 lines:   $(seconds sh -c "$kbasic < load.in") s"
if command -v yabasic >/dev/null; then echo "yabasic starting the same text: $(seconds yabasic big.bas) s"; fi
if command -v bwbasic >/dev/null; then echo "bwbasic starting the same text: $(seconds sh -c "echo | bwbasic big.bas") s"; fi
seconds sh -c "$kbasic < merge.in" >/dev/null
echo "MERGE of the listed program:    $(seconds sh -c "$kbasic < merge2.in") s"
seconds sh -c "$kbasic < callee.in" >/dev/null
for name in callfile calladdr; do
  t=$(seconds sh -c "$kbasic < $name.in")
  echo "2000 CALLs ($name):           $t s ($(echo "scale=0; 2000/$t" | bc) per second)"
  if command -v strace >/dev/null; then
    strace -f -c -o "$name.strace" sh -c "$kbasic < $name.in" >/dev/null 2>&1 || true
    calls=$(awk '/total/ {print $4}' "$name.strace")
    echo "  system calls per CALL: $(echo "scale=1; $calls/2000" | bc)"
  fi
done

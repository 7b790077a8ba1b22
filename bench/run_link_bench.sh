#!/usr/bin/env bash
# Dictionary-linked files by hand: OPEN LINK and CLOSE of a link whose
# dictionary holds 50 formats, and WRITE RECORD on a DLINK channel whose
# link has 3 secondary keys (new records, then rewrites that change one
# key). The sort-file requests
# a write makes follow from the steps: a new record costs one read of the
# data file (not found), 3 sort-file writes and the data write; a rewrite
# that changes one key one read, one sort-file remove, one sort-file write
# and the data write. Never run by ./test.
#
# Usage: bench/run_link_bench.sh [build-directory]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
kbasic="$build/kbasic"
dict_build="$build/tools/dict_build/dict_build"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > IPLINPUT.TXT <<'EOF'
CNF 1,1,1,32,,0,0,M,/
PTN 1,16777216
PRM WAITLOCK=2,STACK=2048
DEV T0,7,0,0,0,0,0,CON
DEV D0,1,0,,0,0,0,.
IPL 0,255,
END
EOF
: > TERMINAL

seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo "scale=3; ($e-$s)/1000000000" | bc; }

opens=2000
writes=2000
python3 - "$opens" "$writes" <<'PY'
import sys
opens, writes = int(sys.argv[1]), int(sys.argv[2])
with open("dict.txt", "w") as f:
    for n in range(50):
        f.write(f"FORMAT F{n:02d}\n")
        for k in range(8):
            f.write(f"FIELD A{k} LEN=6\n")
    f.write("FORMAT CUST\nFIELD CNO LEN=6 KEY\nFIELD NAME LEN=10\nFIELD CITY LEN=8\nFIELD ZIP LEN=5\n")
    f.write("LINK CUSTL KIND=I DATA=CUSTL FORMAT=F49\n")
    f.write("LINK CUSTD KIND=I DATA=CUST FORMAT=CUST\n")
    f.write("KEYS 1 CITY+NAME(1,4); K2 NAME; K3 ZIP;\n")
    f.write("KEYDEF 1 E1$(17,8)+E1$(7,4)\nKEYDEF 2 E1$(7,10)\nKEYDEF 3 E1$(25,5)\n")
with open("open.in", "w") as f:
    f.write('INDEXED "CUSTL",10,48\n')
    f.write(f'10 FOR I=1 TO {opens}; OPEN (1,OPT="LINK")"CUSTL"; CLOSE (1); NEXT I\nRUN\n')
with open("write.in", "w") as f:
    f.write(f'DIRECT "CUST",6,{writes + 10},29\nSORT "CUSTsk",22,{3 * writes + 10}\n')
    f.write('10 OPEN (1,OPT="DLINK")"CUSTD"\n')
    f.write(f'20 FOR I=1 TO {writes}; C$=STR(I:"000000")\n')
    f.write('30 WRITE RECORD (1)C$+"Name"+C$+"Town"+C$(3,4)+C$(2,5); NEXT I\n')
    f.write('40 CLOSE (1)\nRUN\n')
with open("rewrite.in", "w") as f:
    f.write('10 OPEN (1,OPT="DLINK")"CUSTD"\n')
    f.write(f'20 FOR I=1 TO {writes}; C$=STR(I:"000000")\n')
    f.write('30 WRITE RECORD (1)C$+"Name"+C$+"Town"+C$(3,4)+"Z"+C$(3,4); NEXT I\n')
    f.write('40 CLOSE (1)\nRUN\n')
PY
"$dict_build" dict.txt | "$kbasic" >/dev/null 2>&1

t=$(seconds sh -c "$kbasic < open.in")
echo "OPEN LINK + CLOSE, 50 formats in the dictionary: $opens in $t s ($(echo "scale=0; $opens/$t" | bc) per second)"
for name in write rewrite; do
  t=$(seconds sh -c "$kbasic < $name.in")
  echo "DLINK WRITE RECORD ($name), 3 secondary keys: $writes in $t s ($(echo "scale=0; $writes/$t" | bc) per second)"
done

#!/bin/sh
# One kbasic write loop in its own directory (bench/run_file_table.sh,
# bench/run_journal_writes.sh): $1 directory, $2 commit interval (0: no
# transactions), $3 journaling (0/1), $4 the file's capacity, $5 the
# writes, $6 kbasic. N keyed WRITEs (key 10, record 100) into a DIRECT
# file, then RELEASE. The directory holds prog.txt and IPLINPUT.TXT
# afterwards, for strace to run again.
set -e
dir=$1; every=$2; journal=$3; capacity=$4; n=$5; kbasic=$6
rm -rf "$dir"; mkdir -p "$dir/J"; cd "$dir"
# An existing journal starts at once (a missing one is waited for).
: > J/Journal
extra=""; [ "$journal" = 1 ] && extra="PRM JOURNALING,0,J,0,0,0"
printf 'CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=5,STACK=2048\n%s\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n' "$extra" > IPLINPUT.TXT
: > TERMINAL
{
  echo "DIRECT \"F\",10,$capacity,100"
  if [ "$every" -gt 0 ]; then
    echo "10 TRANSACTION BEGIN"; echo "20 OPEN (1)\"F\""; echo "30 COMMIT"
  else
    echo "20 OPEN (1)\"F\""
  fi
  echo "50 FOR I=1 TO $n"
  [ "$every" -gt 0 ] && echo "60 IF MOD(I-1,$every)=0 THEN TRANSACTION BEGIN"
  echo "70 WRITE (1,KEY=STR(1000000000+I))\"RECORD\",I"
  [ "$every" -gt 0 ] && echo "80 IF MOD(I,$every)=0 THEN COMMIT"
  echo "90 NEXT I"
  echo "100 PRINT \"DONE\""
  echo "110 RELEASE"
  echo "RUN"
} > prog.txt
"$kbasic" < prog.txt > out.txt 2>&1 || true

#!/usr/bin/env bash
# Builds the program-file fuzz target with clang and libFuzzer (not part of
# the normal build). Usage: tests/fuzz/build_fuzz_program_file.sh [build-dir]
# Then run, e.g.:
#   build-fuzz/fuzz_program_file -max_total_time=600 tests/fuzz/corpus/program_file
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF \
  -DKB_WERROR=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j 4 --target kbasic
libs=$(find "$build" -name 'libkb_*.a' | sort | tr '\n' ' ')
clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g -I"$root" -I"$build/generated" \
  "$root/tests/fuzz/fuzz_program_file.cpp" -Wl,--start-group $libs -Wl,--end-group -ldl -lpthread \
  -o "$build/fuzz_program_file"
echo "built $build/fuzz_program_file"

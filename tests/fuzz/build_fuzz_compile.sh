#!/usr/bin/env bash
# Builds the compiler fuzz target with clang and libFuzzer (not part of the
# normal build). Usage: tests/fuzz/build_fuzz_compile.sh [build-dir]
# Then run, e.g.: build-fuzz/fuzz_compile -max_total_time=600 tests/fuzz/corpus/compile
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKB_BUILD_TESTS=OFF \
  -DKB_WERROR=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kb_engine kb_platform
clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g -I"$root" -I"$build/generated" \
  "$root/tests/fuzz/fuzz_compile.cpp" -Wl,--start-group "$build"/engine/libkb_engine.a "$build"/platform/libkb_platform.a \
  -Wl,--end-group -o "$build/fuzz_compile"
echo "built $build/fuzz_compile"

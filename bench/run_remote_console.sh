#!/usr/bin/env bash
# Remote-console figures (see remote_console_bench.py): builds kbasic in
# Release and the C reference writer, then prints the table. Never run by
# ./test.
#
# Usage: bench/run_remote_console.sh [build-dir]   (default: build-perf-rel)
# Environment: REMOTE_RUNS (runs per figure, median taken; default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-perf-rel}")"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKB_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j 3 --target kbasic >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/remote_writer" "$root/bench/remote_writer.c"
python3 "$root/bench/remote_console_bench.py" "$build/kbasic" "$work/remote_writer" "${REMOTE_RUNS:-5}"

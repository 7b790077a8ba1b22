#!/usr/bin/env bash
# The floor of the window benchmark, by hand: the bytes bench_window_output
# sends for 1,000 frames (or create-print-delete rounds) of each of its
# benchmarks, catted into an 80 x 25 tmux pane on a private server. Timed
# from the pane's start until its cat has handed tmux the last byte (the
# pane then signals `tmux wait-for`), less the same start with an empty
# file; the best of three. Frames per second, to set beside the benchmark's
# own figures. Never run by ./test.
#
# Usage: bench/run_window_tmux_peer.sh [bench_window_output-binary]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$(realpath "${1:-$root/build-bench/bench/bench_window_output}")"
work="$(mktemp -d)"
sock="kbwinpeer$$"
trap 'tmux -L "$sock" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
frames=1000

KB_WINDOW_BYTES="$work" "$bench" --benchmark_min_time=2 >"$work/bench.txt" 2>&1
cat "$work/bench.txt"

# Seconds for one pane to take the file given.
pane_seconds() {
  local start end
  start=$(date +%s.%N)
  tmux -L "$sock" new-session -d -x 80 -y 25 -s peer "cat '$1'; tmux -L '$sock' wait-for -S taken; sleep 1"
  tmux -L "$sock" wait-for taken
  end=$(date +%s.%N)
  tmux -L "$sock" kill-server 2>/dev/null || true
  echo "$end - $start" | bc
}
best_of_three() {
  local b=999999 i t
  for i in 1 2 3; do
    t=$(pane_seconds "$1")
    b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  echo "$b"
}

: >"$work/empty"
empty=$(best_of_three "$work/empty")
for f in "$work"/*.bytes; do
  name=$(basename "$f" .bytes)
  t=$(best_of_three "$f")
  net=$(echo "$t - $empty" | bc)
  printf '%s: %d bytes, cat into tmux %.3f s (start-up %.3f s less), %.0f frames/s\n' \
    "$name" "$(wc -c <"$f")" "$net" "$empty" "$(echo "$frames / $net" | bc -l)"
done

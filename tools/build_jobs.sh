# shellcheck shell=bash
# Sourced by ./run, ./test and the bench scripts that build: sets
# build_jobs to the parallel jobs of their builds, from KB_JOBS (default:
# the core count); anything but a whole number of jobs ends the script.
build_jobs="${KB_JOBS:-$(nproc)}"
if ! [[ "$build_jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "KB_JOBS must be a whole number of jobs, not \"$build_jobs\"" >&2
  exit 2
fi

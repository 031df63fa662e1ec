#!/usr/bin/env bash
# run-benchmarks.sh BUILD_DIR [BENCHMARK ARGS...]: runs every benchmark executable in
# BUILD_DIR/bin whose name ends in "_bench", in name order, and prints their results.
# Succeeds with a note when there are none; fails when a benchmark fails.
set -uo pipefail
build=${1:-build}
shift || true
bindir="$build/bin"
mapfile -t benches < <(find "$bindir" -maxdepth 1 -type f -name '*_bench' -perm -u+x 2>/dev/null | LC_ALL=C sort)
if [ ${#benches[@]} -eq 0 ]; then
  echo "run-benchmarks: no benchmarks in $bindir"
  exit 0
fi
failed=0
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  if ! "$b" "$@"; then
    echo "run-benchmarks: $(basename "$b") failed" >&2
    failed=1
  fi
  echo
done
exit $failed

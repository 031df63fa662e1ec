#!/bin/bash
# The sample strategy program refuses a run text nested too deeply to read: exit 2 and a message
# (the texts go through the depth-limited reader before anything is loaded).
set -u
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '{"strategyId": "s"}' >"$dir/s.json"
head -c 300000 /dev/zero | tr '\0' '[' >"$dir/b.json"
"$exe" --strategy "$dir/s.json" --backtest "$dir/b.json" >"$dir/out" 2>"$dir/err"
rc=$?
if [ "$rc" -ne 2 ] || ! grep -q "nested deeper than 100 levels" "$dir/err"; then
  echo "exit $rc"
  cat "$dir/err"
  exit 1
fi

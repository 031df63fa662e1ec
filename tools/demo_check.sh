#!/usr/bin/env bash
# demo_check.sh BUILD_DIR [-v] PATTERN...: runs tools/demo.sh BUILD_DIR and fails unless it exits
# with 0 and its output matches every PATTERN (extended regular expressions); "-v PATTERN" must
# not match. The output is printed either way.
set -uo pipefail
build=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$(bash "$here/demo.sh" "$build" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  echo "demo_check: demo.sh exited with $status" >&2
  exit 1
fi
negate=0
for p in "$@"; do
  if [ "$p" = "-v" ]; then
    negate=1
    continue
  fi
  # Not `printf | grep -q`: grep quits at the first match, and a printf still writing then dies of
  # SIGPIPE, which pipefail turns into "not found" (on a loaded machine, for early lines).
  if grep -Eq -- "$p" <<<"$out"; then found=1; else found=0; fi
  if [ "$negate" -eq 0 ] && [ "$found" -eq 0 ]; then
    echo "demo_check: missing: $p" >&2
    exit 1
  fi
  if [ "$negate" -eq 1 ] && [ "$found" -eq 1 ]; then
    echo "demo_check: unexpected: $p" >&2
    exit 1
  fi
  negate=0
done

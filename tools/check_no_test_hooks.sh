#!/usr/bin/env bash
# check_no_test_hooks.sh LIB: a shipped library reads no test setting from the environment. The
# settings tests give their fault-injecting hooks (a kill, a full disk, a timing descriptor) live
# in test code only (sdk/src/strategy_engine/test_points.h); none of their names may appear among
# the library's strings.
set -euo pipefail
lib=$1
names=(QMX_KILL_AT QMX_RESULT_DB_MAX_PAGES QMX_EVALUATE_TIMING_FD)
text=$(strings -a "$lib")
[ -n "$text" ] || { echo "$(basename "$lib"): no strings read"; exit 1; }
found=0
for name in "${names[@]}"; do
  if grep -qF "$name" <<<"$text"; then
    echo "$(basename "$lib") holds the test setting \"$name\""
    found=1
  fi
done
[ "$found" = 0 ] || exit 1
echo "$(basename "$lib"): no test settings (${#names[@]} names checked)"

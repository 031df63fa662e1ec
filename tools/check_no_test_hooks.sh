#!/usr/bin/env bash
# check_no_test_hooks.sh LIB: a shipped library reads no test setting from the environment. The
# settings tests give their fault-injecting hooks (a kill, a full disk) are read in test code only:
# the getenv calls of the preloaded hook library, sdk/src/tests/test_points_preload.cpp. None of
# their names may appear among the library's strings.
set -euo pipefail
lib=$1
hooks="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/sdk/src/tests/test_points_preload.cpp"
mapfile -t names < <(grep -o 'getenv("[A-Za-z0-9_]*")' "$hooks" | sed 's/^getenv("//; s/")$//')
[ "${#names[@]}" -gt 0 ] || { echo "no test setting read in $hooks"; exit 1; }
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

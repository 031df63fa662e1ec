#!/usr/bin/env bash
# check_exports.sh LIB MAPFILE [--all]: the library's defined dynamic symbols must all be named as
# global in its version script; with --all, every name of the script must be defined as well.
set -euo pipefail
lib=$1 map=$2 all=${3:-}
allowed=$(awk '/global:/{g=1;next} /local:/{g=0} g{gsub(/[;[:space:]]/,""); if($0!="") print}' "$map" | sort -u)
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
extra=$(comm -23 <(echo "$defined" | sed '/^$/d') <(echo "$allowed"))
if [ -n "$extra" ]; then
  echo "$(basename "$lib") exports symbols outside its entry points:"
  echo "$extra" | head -50
  exit 1
fi
if [ "$all" = "--all" ]; then
  missing=$(comm -13 <(echo "$defined" | sed '/^$/d') <(echo "$allowed"))
  if [ -n "$missing" ]; then
    echo "$(basename "$lib") does not export:"
    echo "$missing" | head -50
    exit 1
  fi
fi
echo "$(basename "$lib"): exports ok ($(echo "$defined" | sed '/^$/d' | wc -l) symbols)"

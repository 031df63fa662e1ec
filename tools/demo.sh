#!/usr/bin/env bash
# demo.sh BUILD_DIR: converts the sample run texts (sample/run/strategy.json and backtest.json)
# as the engine does and prints the messages and run keys they give.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo="$build/bin/qmx_demo_params"
if [ ! -x "$demo" ]; then
  echo "demo: $demo is not built (run: make build)" >&2
  exit 1
fi
echo "== run texts: sample/run/strategy.json, sample/run/backtest.json"
echo
"$demo" "$root/sample/run/strategy.json" "$root/sample/run/backtest.json"

#!/usr/bin/env bash
# run.sh FUZZ_BUILD SECONDS: runs every fuzz target of FUZZ_BUILD/bin for SECONDS seconds each,
# starting from its committed corpus (fuzz/corpus/NAME) and past crash inputs (fuzz/crashes/NAME).
# New corpus entries go to FUZZ_BUILD/fuzz-work/NAME/corpus, crash inputs to FUZZ_BUILD/fuzz-work/NAME/.
set -uo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
for exe in "$build"/bin/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  echo "== $name: $seconds s"
  dirs=("$work/corpus")
  for d in "$here/corpus/$name" "$here/crashes/$name"; do [ -d "$d" ] && dirs+=("$d"); done
  if ! UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/../tools/ubsan.supp" \
      "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "${dirs[@]}" >"$work/log" 2>&1; then
    status=1
    echo "   FAILED: $(grep -m1 -E 'ERROR|SUMMARY|deadly' "$work/log")"
    echo "   input: $(ls -t "$work"/crash-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -1); log: $work/log"
  else
    echo "   $(grep -E '^#[0-9]+' "$work/log" | tail -1)"
  fi
done
exit $status

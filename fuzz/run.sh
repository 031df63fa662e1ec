#!/usr/bin/env bash
# run.sh FUZZ_BUILD SECONDS [TOTAL]: runs every fuzz target of FUZZ_BUILD/bin for SECONDS seconds
# each (at most 60), all of them within TOTAL seconds (600 by default; a target's share shrinks to
# fit), starting from its committed corpus (fuzz/corpus/NAME) and past crash inputs
# (fuzz/crashes/NAME). A target that overruns its share by 15 s (a slow start, a hang that the
# per-input timeout misses) is killed and counts as failed. New corpus entries go to
# FUZZ_BUILD/fuzz-work/NAME/corpus, crash inputs to FUZZ_BUILD/fuzz-work/NAME/.
set -uo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
total=${3:-600}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
targets=()
for exe in "$build"/bin/fuzz_*; do [ -x "$exe" ] && targets+=("$exe"); done
[ "$seconds" -gt 60 ] && seconds=60
started=$SECONDS
left=${#targets[@]}
for exe in "${targets[@]}"; do
  name=$(basename "$exe")
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  # What is left of the total, shared among the targets still to run, each keeping 15 s of it
  # for its start and its last input (the per-input timeout is 10 s).
  share=$(( (total - (SECONDS - started)) / left - 15 ))
  left=$((left - 1))
  [ "$share" -gt "$seconds" ] && share=$seconds
  if [ "$share" -lt 1 ]; then
    echo "== $name: skipped, the $total s of the run are spent"
    status=1
    continue
  fi
  echo "== $name: $share s"
  dirs=("$work/corpus")
  for d in "$here/corpus/$name" "$here/crashes/$name"; do [ -d "$d" ] && dirs+=("$d"); done
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/../tools/ubsan.supp" \
      timeout -k 2 $((share + 13)) \
      "$exe" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "${dirs[@]}" >"$work/log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    status=1
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      echo "   FAILED: still running 13 s past its $share s, stopped"
    else
      echo "   FAILED: $(grep -m1 -E 'ERROR|SUMMARY|deadly' "$work/log")"
    fi
    echo "   input: $(ls -t "$work"/crash-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -1); log: $work/log"
  else
    echo "   $(grep -E '^#[0-9]+' "$work/log" | tail -1)"
  fi
done
echo "== all targets: $((SECONDS - started)) s"
exit $status

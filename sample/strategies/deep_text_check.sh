#!/bin/bash
# The sample strategy program's exits: a run text nested too deeply to read is refused before
# anything is loaded (exit 2 and a message); a run the engine refuses fails the program (exit 1
# and the engine's reason).
set -u
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "$1: exit $rc"
  cat "$dir/err"
  exit 1
}
printf '{"strategyId": "s"}' >"$dir/s.json"
head -c 300000 /dev/zero | tr '\0' '[' >"$dir/b.json"
"$exe" --strategy "$dir/s.json" --backtest "$dir/b.json" >"$dir/out" 2>"$dir/err"
rc=$?
{ [ "$rc" -eq 2 ] && grep -q "nested deeper than 100 levels" "$dir/err"; } || fail "deep text"
# An invalid UTF-8 byte before a million levels: refused at the byte.
{ printf '{"a":"\xff","b":'; head -c 1000000 /dev/zero | tr '\0' '['; } >"$dir/b.json"
"$exe" --strategy "$dir/s.json" --backtest "$dir/b.json" >"$dir/out" 2>"$dir/err"
rc=$?
{ [ "$rc" -eq 2 ] && grep -q "Invalid encoding in string. (byte 6)" "$dir/err"; } || fail "invalid byte before deep text"
mkdir -p "$dir/inst"
printf '{"install_path": "%s", "strategy_mode": "MODE_BACKTEST", "backtest_id": "../x", "initial_cash": 1000000, "start_time": "2024-01-02 09:30:00", "end_time": "2024-01-02 15:00:00"}' \
  "$dir/inst" >"$dir/b.json"
"$exe" --strategy "$dir/s.json" --backtest "$dir/b.json" >"$dir/out" 2>"$dir/err"
rc=$?
{ [ "$rc" -eq 1 ] && grep -q "the run failed (-1): .*backtest_id" "$dir/err"; } || fail "refused run"

#!/usr/bin/env bash
# demo.sh BUILD_DIR: shows what works end to end on the sample files, the backtest first:
#  1. backtests the sample run with the Python sample strategy (sample/strategies/ma_cross.py,
#     through runpy) over a fresh installation made by tools/make-install.sh, and prints its
#     orders and the figures of its result tables;
# then the internals:
#  2. converts the sample run texts (sample/run/strategy.json and backtest.json) as the engine
#     does and prints the messages and run keys they give;
#  3. loads libruledesk.so on the sample installation and prints a few market-rule answers (price
#     limits from the bar store's previous closes);
#  4. starts the engine in research mode on the sample run texts (through the test host
#     qmx_engine_host, in an installation under BUILD_DIR/demo-run) and reads a few parameters
#     back through the context;
#  5. runs the sample run texts over January 2024 as a backtest through qmx_engine_host (one-minute
#     bars) and prints, per trading day, the bars and market events the strategy received.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo="$build/bin/qmx_demo_params"
mrdemo="$build/bin/qmx_demo_marketrule"
host="$build/bin/qmx_engine_host"
for exe in "$demo" "$mrdemo" "$host"; do
  if [ ! -x "$exe" ]; then
    echo "demo: $exe is not built (run: make build)" >&2
    exit 1
  fi
done
# A fresh installation for a run: the sample one with the built modules and the generated bar
# store, made by the same command the README gives users.
make_install() {
  rm -rf "$1"
  bash "$root/tools/make-install.sh" --build "$build" "$1" >/dev/null
}
# The sample backtest text with "install_path" added as its first key.
with_install() {
  local ip
  ip=$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')
  awk -v ip="$ip" 'done || !/^[[:space:]]*\{/ { print; next }
    { sub(/\{/, "{\n  \"install_path\": \"" ip "\","); print; done = 1 }' "$root/sample/run/backtest.json"
}

echo "== backtest: the sample strategy sample/strategies/ma_cross.py over the sample run"
echo "   (sample/run/*.json: 2024-01-02 to 2024-06-28, four stocks, daily bars from get_price_new,"
echo "   TradeOrderB market orders filled by the trade-matching stand-in; the figures are the last"
echo "   row of the run's result tables)"
echo
if ! ls "$build"/lib/tactic_link*.so >/dev/null 2>&1; then
  echo "demo: the Python module tactic_link is not built (run: make build)" >&2
  exit 1
fi
ss="$build/demo-strategy"
rm -rf "$ss"
mkdir -p "$ss"
make_install "$ss/inst"
cp "$root/sample/run/strategy.json" "$ss/strategy.json"
with_install "$ss/inst" >"$ss/backtest.json"
status=0
PYTHONPATH="$build/lib" PYTHONDONTWRITEBYTECODE=1 timeout 300 /usr/bin/python3 \
  "$root/sample/strategies/ma_cross.py" "$ss/inst" "$ss/strategy.json" "$ss/backtest.json" \
  >"$ss/strategy.out" 2>"$ss/strategy.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "  sample strategy: the backtest failed (exit $status); output in $ss/strategy.out, $ss/strategy.err" >&2
  exit 1
fi
# The orders (the strategy's own lines), then the figures of the result tables.
awk '/^orders placed:/ { on = 1; print; next } on && /^  / { print; next } { on = 0 }' "$ss/strategy.out" | sed 's/^/  /'
grep -E '^(days evaluated|total return|benchmark return|maximum drawdown|sharpe ratio|orders|result database):' \
  "$ss/strategy.out" | sed 's/^/  /'
echo "  (the Sharpe ratio is the tables' sharpe_ratio: annualised return less a 4 % risk-free rate,"
echo "   over the annualised volatility of the daily returns of the total assets at 15:40, 250 days a year)"
echo "  full output: $ss/strategy.out"
echo "  log: $ss/inst/Temporary/logs/strategylog/strategy.log"

echo
echo "== internals: run texts sample/run/strategy.json, sample/run/backtest.json as the engine reads them"
echo
"$demo" "$root/sample/run/strategy.json" "$root/sample/run/backtest.json"

echo
echo "== internals: market rules, libruledesk.so on sample/install (application type 2)"
echo
"$mrdemo" "$build/lib/libruledesk.so" "$ss/inst"

echo
echo "== internals: engine in research mode, qmx_engine_host --research on sample/run/*.json"
echo
run="$build/demo-run"
rm -rf "$run"
mkdir -p "$run"
make_install "$run/inst"
cp "$root/sample/run/strategy.json" "$run/strategy.json"
with_install "$run/inst" >"$run/backtest.json"
status=0
timeout 60 "$host" --strategy "$run/strategy.json" --backtest "$run/backtest.json" --research \
  --after-run "get=strategyInfo,name;get=strategyInfo,strategy_id;get=backtestParams,start_time;get=backtestParams,end_time;get=backtestParams,initial_cash;get=exParams,market_ids" \
  >"$run/host.out" 2>"$run/host.err" || status=$?
log="$run/inst/Temporary/logs/strategylog/strategy.log"
if [ "$status" -ne 0 ] || ! grep -q '^RUN_RETURNED engine=1' "$run/host.out"; then
  echo "  engine: the research run failed (exit $status); output in $run/host.out, $run/host.err" >&2
  exit 1
fi
echo "  engine: $(grep -m1 '^RUN_RETURNED' "$run/host.out")"
if [ -f "$log" ] && grep -q '当前为研究模式启动' "$log"; then
  echo "  log: $(grep -m1 -o 'CStrategyEngine::Run 当前为研究模式启动.*' "$log")"
fi
grep '^GET ' "$run/host.out" | sed 's/^GET /  context: /; s/|$//'
echo "  log file: $log"
echo "  host output: $run/host.out"

echo
echo "== internals: engine backtest, the sample run texts over January 2024 through qmx_engine_host"
echo "   (one-minute bars set in OnInit; per trading day the callbacks the strategy received)"
echo
bt="$build/demo-backtest"
rm -rf "$bt"
mkdir -p "$bt"
make_install "$bt/inst"
cp "$root/sample/run/strategy.json" "$bt/strategy.json"
with_install "$bt/inst" | sed 's/"end_time": *"[^"]*"/"end_time": "2024-01-31 16:00:00"/' >"$bt/backtest.json"
status=0
timeout 300 "$host" --strategy "$bt/strategy.json" --backtest "$bt/backtest.json" \
  --on-init "set=exParams,frequency,60000" >"$bt/host.out" 2>"$bt/host.err" || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^CB OnStop' "$bt/host.out"; then
  echo "  engine: the backtest failed (exit $status); output in $bt/host.out, $bt/host.err" >&2
  exit 1
fi
awk '/^CB OnBar time=/ { sub(/^CB OnBar time=/, ""); d = $1; if (!(d in bars)) order[++n] = d; bars[d]++; next }
     /^CB OnEventNotify / { split($4, a, "="); d = a[2]; if (!(d in bars)) { order[++n] = d; bars[d] = 0 }
                            ev[d] = ev[d] " " $3 "@" substr($5, 1, 5) }
     END { for (i = 1; i <= n; i++) printf "  %s: %d bars;%s\n", order[i], bars[order[i]], ev[order[i]] }' "$bt/host.out"
echo "  $(grep -c '^CB OnBar' "$bt/host.out") bars in all, then $(grep -m1 '^CB OnStop' "$bt/host.out" | cut -d' ' -f1-2)"
echo "  host output: $bt/host.out"

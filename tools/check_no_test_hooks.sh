#!/usr/bin/env bash
# check_no_test_hooks.sh LIB...
# check_no_test_hooks.sh --install BUILD_DIR TRACER [EXTRA_PRELOAD]
#
# What a user installs holds no test hook. Tests reach the runtime's hooks from outside, through
# test-only libraries they load into a run: the engine's (sdk/src/tests/test_points_preload.cpp)
# and the stand-ins' (standins/*/tests/*_hooks.cpp). The names those libraries read from the
# environment are the test settings; the functions they export are the test entry points.
#
# LIB...: each library holds none of the test settings among its strings (`strings -a`), exports
# none of the test entry points (`nm -D --defined-only`), and names one only as a weak reference
# (the hook a library calls when the process has the test library, `nm -D`: "w").
#
# --install: makes a fresh installation with tools/make-install.sh from BUILD_DIR and
#  1. runs the sample strategy (sample/strategies/ma_cross.py, two weeks) over it, traced by TRACER
#     (tools/tests/getenv_trace.cpp, preloaded and as the loader's audit library): every object the
#     run loads and every environment variable each object reads;
#  2. checks as above every library the run loaded from BUILD_DIR or the installation, every
#     library the installation holds or make-install.sh links, and the deliverables other hosts
#     load (libruledesk.so, libqmxjnisdk.so); none of them may be a test library;
#  3. allows the libraries of the build and the installation to read only the documented
#     variables: PATH, XDG_RUNTIME_DIR and the names "%NAME%" the installation's InstallInfo.xml
#     expands (the check writes one that expands a name of its own), whatever other name they read;
#  4. looks for every getenv call in the sources of the shipped code (not tests, tools, fuzz
#     targets): its name must be one of those two written out, or the call one of the two that
#     take a name from elsewhere (include/platform/env.*, the InstallInfo.xml expansion).
# EXTRA_PRELOAD (tests of this check): a library preloaded into the traced run besides TRACER.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
hooks=("$root/sdk/src/tests/test_points_preload.cpp" "$root"/standins/*/tests/*_hooks.cpp)
mapfile -t settings < <(grep -ho 'getenv("[A-Za-z0-9_]*")' "${hooks[@]}" | sed 's/^getenv("//; s/")$//' | sort -u)
mapfile -t entries < <(grep -hoE 'visibility\("default"\)\)\) [^(]*[ *][A-Za-z_][A-Za-z0-9_]*\(' "${hooks[@]}" |
  sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
[ "${#settings[@]}" -gt 0 ] && [ "${#entries[@]}" -gt 0 ] ||
  { echo "no test setting or test entry point found in ${hooks[*]}"; exit 1; }

names=$(mktemp)
trap 'rm -f "$names"' EXIT
printf '%s\n' "${settings[@]}" "${entries[@]}" >"$names"

# check_lib LIB: 0 when LIB holds no test hook; prints each finding.
check_lib() {
  local lib=$1 name kind bad=0
  [ -s "$lib" ] || { echo "$(basename "$lib"): empty"; return 1; }
  local -A found=() symbol=()
  while IFS= read -r name; do found[$name]=1; done < <(strings -a "$lib" | grep -oF -f "$names" | sort -u)
  # "U"/"w": referenced (strong or weak); any other letter: defined and exported.
  while read -r kind name; do symbol[$name]=$kind; done < <(nm -D "$lib" 2>/dev/null | grep -wF -f "$names" | awk '{ print $(NF-1), $NF }')
  for name in "${settings[@]}"; do
    if [ -n "${found[$name]:-}" ]; then
      echo "$(basename "$lib") holds the test setting \"$name\""
      bad=1
    fi
  done
  for name in "${entries[@]}"; do
    kind=${symbol[$name]:-}
    if [ -n "$kind" ] && [ "$kind" != U ] && [ "$kind" != w ]; then
      echo "$(basename "$lib") exports the test entry point $name"
      bad=1
    elif [ -n "${found[$name]:-}" ] && [ "$kind" != w ]; then
      echo "$(basename "$lib") names the test entry point $name other than as a weak reference"
      bad=1
    fi
  done
  [ "$bad" = 0 ] || return 1
  echo "$(basename "$lib"): no test hooks (${#settings[@]} settings, ${#entries[@]} entry points checked)"
}

if [ "${1:-}" != "--install" ]; then
  [ $# -ge 1 ] || { echo "usage: check_no_test_hooks.sh LIB... | --install BUILD_DIR TRACER [EXTRA_PRELOAD]" >&2; exit 2; }
  status=0
  for lib in "$@"; do check_lib "$lib" || status=1; done
  exit $status
fi

[ $# -ge 3 ] || { echo "usage: check_no_test_hooks.sh --install BUILD_DIR TRACER [EXTRA_PRELOAD]" >&2; exit 2; }
build=$(cd "$2" && pwd)
tracer=$(realpath "$3")
extra=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/qmx-hooks-check.XXXXXX")
trap 'rm -rf "$work" "$names"' EXIT
inst="$work/inst"
bash "$root/tools/make-install.sh" --build "$build" "$inst" >/dev/null
# An InstallInfo.xml that expands a name of its own (to the directory the installation uses anyway).
cat >"$inst/InstallInfo.xml" <<'EOF'
<root><HKEY_CURRENT_USER><Software><InstallInfo>
  <PrivateDataDir>%QMX_CHECK_INSTALL%/Users</PrivateDataDir>
</InstallInfo></Software></HKEY_CURRENT_USER></root>
EOF
/usr/bin/python3 -I -S - "$root/sample/run/backtest.json" "$inst" >"$work/backtest.json" <<'EOF'
import json, sys
text = json.load(open(sys.argv[1]))
text.update(install_path=sys.argv[2], end_time="2024-01-12 15:00:00", log_out_console=0)
print(json.dumps(text))
EOF
trace="$work/trace.txt"
status=0
env -u LD_PRELOAD QMX_CHECK_INSTALL="$inst" QMX_GETENV_TRACE="$trace" LD_AUDIT="$tracer" \
  LD_PRELOAD="$tracer${extra:+:$extra}" PYTHONPATH="$build/lib" PYTHONDONTWRITEBYTECODE=1 \
  timeout 300 /usr/bin/python3 "$root/sample/strategies/ma_cross.py" "$inst" "$root/sample/run/strategy.json" \
  "$work/backtest.json" >"$work/run.out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the traced run failed (exit $status):"
  tail -20 "$work/run.out"
  exit 1
fi
grep -q '^load ' "$trace" || { echo "the tracer saw no object loaded (LD_AUDIT not honoured?)"; exit 1; }

# Ours: a file under the build or the installation (links resolved).
ours() {
  local p
  p=$(realpath -e "$1" 2>/dev/null) || return 1
  case "$p" in "$build"/* | "$inst"/*) return 0 ;; esac
  return 1
}
declare -A libs=()
while read -r _ path _; do
  ours "$path" && [ "$(realpath "$path")" != "$tracer" ] && libs[$(realpath "$path")]=1
done < <(grep '^load ' "$trace" | sort -u)
while IFS= read -r path; do libs[$(realpath "$path")]=1; done < <(find -L "$inst" -name '*.so' -type f)
# What make-install.sh links, and the deliverables other hosts load (Java, outside market-rule hosts).
for l in qmxsdk qmxclient Fillworks qmxecho qmxAuxd qmxsvcdemo qmxdatacenter qmxproto ruledesk qmxjnisdk; do
  [ -f "$build/lib/lib$l.so" ] && libs[$(realpath "$build/lib/lib$l.so")]=1
done
found=0
for lib in "${!libs[@]}"; do
  check_lib "$lib" || found=1
done

allowed=(PATH XDG_RUNTIME_DIR)
mapfile -t -O 2 allowed < <(grep -o '%[A-Za-z0-9_]*%' "$inst/InstallInfo.xml" | tr -d % | sort -u)
declare -A read=()
while read -r _ name object; do
  ours "$object" || continue
  read["$name $(basename "$object")"]=1
done < <(grep '^getenv ' "$trace" | sort -u)
for key in "${!read[@]}"; do
  name=${key%% *}
  ok=0
  for a in "${allowed[@]}"; do [ "$name" = "$a" ] && ok=1; done
  if [ "$ok" = 0 ]; then
    echo "${key#* } reads the variable \"$name\" (documented: ${allowed[*]})"
    found=1
  fi
done
echo "traced run: ${#libs[@]} libraries checked; variables read by them: $(printf '%s\n' "${!read[@]}" | sort | tr '\n' ';')"

# The sources of the shipped code: every getenv call names a documented variable.
while IFS= read -r hit; do
  file=${hit%%:*}
  rel=${file#"$root"/}
  name=$(grep -oE '(getenv|GetEnv|GetEnvOr)\("[^"]*"' <<<"$hit" | head -1 | sed -E 's/.*\("//; s/"$//' || true)
  case "$rel" in include/platform/env.h | include/platform/env.cpp | sdk/host/InstallDirs.cpp) continue ;; esac
  if [ "$name" != PATH ] && [ "$name" != XDG_RUNTIME_DIR ]; then
    echo "$rel reads the environment outside the documented variables: ${hit#*:}"
    found=1
  fi
done < <(grep -rnE '(^|[^>.A-Za-z0-9_])((std::)?(secure_)?getenv|(plat::)?GetEnv(Or)?)\(' \
  "$root/include" "$root/sdk" "$root/marketrule" "$root/python/src" "$root/java" "$root/standins" \
  --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' | grep -v '/tests/' || true)
[ "$found" = 0 ] || exit 1
echo "installation: no test hooks"

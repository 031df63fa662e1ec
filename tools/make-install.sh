#!/usr/bin/env bash
# make-install.sh [--build BUILD_DIR] TARGET_DIR [BAR_STORE]
#
# Makes the installation a run uses: a copy of the sample installation (sample/install: market
# rules, "qmxhost.json", the data and module configurations, the result schema) in TARGET_DIR,
# with the built service modules linked into its module directory, the user and temporary
# directories made, and a bar store linked where the data configuration points
# (Public/quantdata/hqdata/bars.db). BAR_STORE defaults to the sample store the build generates
# (BUILD_DIR/sample/hqdata/bars.db); give your own store (sample/README.md, "Bar store") instead.
# BUILD_DIR defaults to build/ of this checkout. TARGET_DIR must not exist or be empty.
#
# A run over it: "install_path" of the backtest text is TARGET_DIR, PYTHONPATH is BUILD_DIR/lib.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
usage() {
  echo "usage: tools/make-install.sh [--build BUILD_DIR] TARGET_DIR [BAR_STORE]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --build)
      [ $# -ge 2 ] || usage
      build=$2
      shift 2
      ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "make-install: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] && [ $# -le 2 ] && [ -n "$1" ] || usage
target=$1
bars=${2:-}
if [ ! -d "$build/lib" ]; then
  echo "make-install: $build/lib does not exist: build first (make demo or make build)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
modules=(qmxecho qmxAuxd qmxsvcdemo qmxdatacenter)
for lib in qmxsdk qmxclient Fillworks "${modules[@]}"; do
  if [ ! -f "$build/lib/lib$lib.so" ]; then
    echo "make-install: $build/lib/lib$lib.so is not built (make demo or make build)" >&2
    exit 1
  fi
done
if [ -z "$bars" ]; then
  bars="$build/sample/hqdata/bars.db"
  if [ ! -f "$bars" ]; then
    echo "make-install: the sample bar store $bars is not built (make demo or make build)" >&2
    exit 1
  fi
fi
if [ ! -f "$bars" ]; then
  echo "make-install: the bar store $bars is not a file" >&2
  exit 1
fi
bars=$(cd "$(dirname "$bars")" && pwd)/$(basename "$bars")
if [ -e "$target" ] || [ -L "$target" ]; then
  if [ ! -d "$target" ] || [ -n "$(ls -A "$target")" ]; then
    echo "make-install: $target exists and is not an empty directory; give a new one" >&2
    exit 1
  fi
fi
mkdir -p "$target"
target=$(cd "$target" && pwd)
cp -R "$root/sample/install/." "$target/"
moudles="$target/Python/Lib/site-packages/qmxsdk/moudles"
mkdir -p "$moudles"
for m in "${modules[@]}"; do
  ln -s "$build/lib/lib$m.so" "$moudles/lib$m.so"
done
mkdir -p "$target/Users" "$target/Temporary" "$target/Public/quantdata/hqdata"
ln -s "$bars" "$target/Public/quantdata/hqdata/bars.db"
echo "installation: $target"
echo "  bar store: $bars"
echo "  modules: ${modules[*]} from $build/lib"
echo "  run with: PYTHONPATH=$build/lib /usr/bin/python3 YOUR_STRATEGY.py, \"install_path\": \"$target\""

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and quick when
# everything is present already.
set -euo pipefail

PKGS=(
  build-essential cmake make ninja-build pkg-config git tzdata binutils
  libgtest-dev libgmock-dev libbenchmark-dev googletest  # googletest: the sources the sanitizer build compiles
  libprotobuf-dev protobuf-compiler
  libsqlite3-dev sqlite3
  libspdlog-dev libfmt-dev
  libuv1-dev
  rapidjson-dev librapidxml-dev libpugixml-dev
  python3 python3-dev python3-numpy python3-pytest pybind11-dev
  python3-pandas  # only for the test that runs the README's pandas example
  openjdk-17-jdk-headless junit4
  clang-14 libclang-rt-14-dev llvm-14 llvm
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

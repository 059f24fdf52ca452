#!/usr/bin/env bash
# Installs (idempotently) everything the build and the tests need on a fresh
# Debian machine, then builds and installs the tarnwick package.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config zlib1g-dev libroaring-dev
              libutf8proc-dev libsimdjson-dev libabsl-dev libgtest-dev libbenchmark-dev
              clang-format)
# Fuzzing, ThreadSanitizer and the thread-safety analysis (scripts/ci_hardening.sh).
DEB_PACKAGES+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --upgrade "scikit-build-core>=0.9" "cmake>=3.26" ninja pytest hypothesis numpy
python3 -m pip install -q .

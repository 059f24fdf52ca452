#!/usr/bin/env bash
# Installs (idempotently) everything the build, the tests and the demo need on
# a fresh Debian machine: system packages through apt, and every Python package
# into the project's virtual environment .venv (Debian's python3 refuses pip
# installs outside one). Then builds and installs the tarnwick package there.
#
# PYTHON=/path/to/python3 picks the interpreter the environment is made from
# (default: python3 on the PATH, e.g. Debian's /usr/bin/python3).
set -euo pipefail
cd "$(dirname "$0")/.."

# Build tools and libraries; python3-dev/-venv for Debian's interpreter;
# patchelf for auditwheel (scripts/check_wheel.sh); wordnet-base is the text
# the demo indexes; ccache makes the several build trees cheap.
DEB_PACKAGES=(build-essential cmake ninja-build pkg-config ccache zlib1g-dev libroaring-dev
              libutf8proc-dev libstemmer-dev libsimdjson-dev libabsl-dev libgtest-dev libbenchmark-dev
              clang-format python3 python3-dev python3-venv patchelf wordnet-base)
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

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
VPY=.venv/bin/python
"$VPY" -m pip install -q --upgrade pip
# Build (scikit-build-core, cmake >= 3.26: Debian 12 ships 3.25), tests
# (pytest, hypothesis, numpy, mypy), the tool's runtime (click, tqdm), Ray for
# the sharded collection's tests (tarnwick_cluster) and the
# wheel repair (auditwheel: releases from 6.2 on refuse Debian 12's patchelf
# 0.14.3).
"$VPY" -m pip install -q --upgrade "scikit-build-core>=0.9" "cmake>=3.26" ninja pytest hypothesis \
  numpy mypy click tqdm "ray>=2.9" "auditwheel>=6.0,<6.2"
# The build tools are already in .venv: build without an isolated download.
PATH="$PWD/.venv/bin:$PATH" "$VPY" -m pip install -q --no-build-isolation .

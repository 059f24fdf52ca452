#!/usr/bin/env bash
# Tries the manylinux2014 wheels of scripts/build_wheels_zig.sh:
#
#   scripts/check_manylinux.sh [x86_64] [aarch64]     (default: both)
#
# - x86_64: installed into a fresh virtual environment of every CPython 3.9+
#   found (pyenv's under /root/.pyenv/versions, Debian's /usr/bin/python3),
#   where `ldd` must show only the C runtime and the Python tests
#   (TARNWICK_WHEEL_TESTS, as in check_wheel.sh) run against it;
# - aarch64 (as root): the module's NEEDED entries must name only the C
#   runtime, then Debian's arm64 python3 from a `debootstrap --foreign` root
#   (TARNWICK_ARM64_ROOT, made on the first run, reused) runs the same tests
#   (TARNWICK_ARM64_TESTS to change them) under qemu-aarch64-static with the
#   root as its library prefix; the wheel and the test tools are unpacked for
#   it by the host's pip.
# The default selection is check_wheel.sh's plus the analyzers' tests, whose
# Snowball stemmers are compiled by the cross compiler too.
# Output: one line per interpreter, added to build/wheelhouse/manylinux/check.txt;
# each interpreter's pytest output in pytest-<arch>[-<version>].log there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/wheelhouse/manylinux
tests=${TARNWICK_WHEEL_TESTS:-test_module.py test_writes.py test_search_bm25.py test_search_query.py test_cli.py test_snapshot.py test_analyzers.py}
[ "$tests" = all ] && tests=.
arches=" ${*:-x86_64 aarch64} "
summary=$dir/check.txt
touch "$summary"
# A Python with pip for the host's side of the work: build_wheels_zig.sh's.
py_tools=$root/build/zig-venv/bin/python
[ -x "$py_tools" ] || py_tools=python3
work=$(mktemp -d /tmp/tarnwick-manylinux.XXXXXX)
trap 'rm -rf "$work"' EXIT

x86=""
[[ "$arches" != *" x86_64 "* ]] ||
  x86=$(ls "$dir"/tarnwick-*manylinux2014_x86_64*.whl 2> /dev/null | head -1 || true)
if [ -n "$x86" ]; then
  pythons=()
  for p in /root/.pyenv/versions/3.*/bin/python3 /usr/bin/python3; do
    [ -x "$p" ] && "$p" -c 'import sys; sys.exit(sys.version_info < (3, 9))' && pythons+=("$p")
  done
  for p in "${pythons[@]}"; do
    v=$("$p" -c 'import platform; print(platform.python_version())')
    env_dir=$work/venv-$v
    "$p" -m venv "$env_dir"
    "$env_dir/bin/python" -m pip install -q "$x86" pytest hypothesis numpy
    module=$(cd "$work" && "$env_dir/bin/python" -c 'import tarnwick; print(tarnwick.__file__)')
    case "$module" in
      "$env_dir/"*) ;;
      *) echo "check_manylinux: FAILED: tarnwick imported from $module" >&2; exit 1 ;;
    esac
    if ldd "$module" | grep -v -E '^\s*(linux-vdso|/lib64/ld-linux)|lib(c|m|pthread|dl|rt)\.so' | grep -q .; then
      echo "check_manylinux: FAILED: $module needs more than the C runtime:" >&2
      ldd "$module" >&2
      exit 1
    fi
    log=$dir/pytest-x86_64-$v.log
    (cd "$root/tests/python" && "$env_dir/bin/python" -m pytest -q -p no:cacheprovider $tests) > "$log" 2>&1 || true
    result=$(tail -1 "$log")
    echo "x86_64 CPython $v ($p): $result" | tee -a "$summary"
    case "$result" in *failed* | *error* | "") exit 1 ;; esac
  done
fi

arm=""
[[ "$arches" != *" aarch64 "* ]] ||
  arm=$(ls "$dir"/tarnwick-*manylinux2014_aarch64*.whl 2> /dev/null | head -1 || true)
if [ -n "$arm" ] && [ "$(id -u)" = 0 ]; then
  command -v qemu-aarch64-static > /dev/null || apt-get install -y -q qemu-user-static
  aroot=${TARNWICK_ARM64_ROOT:-$root/build/arm64-root}
  if [ ! -e "$aroot/usr/bin/python3" ]; then
    command -v debootstrap > /dev/null || apt-get install -y -q debootstrap
    # --foreign only unpacks the packages: enough to run python3 under qemu
    # with the root as its library prefix, without registering binfmt.
    [ -d "$aroot/debootstrap" ] || debootstrap --foreign --arch=arm64 --variant=minbase \
      --include=python3 bookworm "$aroot" http://deb.debian.org/debian
    # The first stage unpacks only the base system; python3 and its
    # libraries wait, downloaded, for a second stage that would need binfmt.
    for deb in "$aroot"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$aroot"; done
  fi
  # The module may need only the C runtime: its NEEDED entries, read from
  # the file since the host's ldd cannot load an aarch64 object.
  "$py_tools" -m zipfile -e "$arm" "$work/arm64-wheel"
  needed=$(readelf -d "$work"/arm64-wheel/tarnwick.abi3.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if echo "$needed" | grep -v -E '^(lib(c|m|pthread|dl|rt)\.so\.[0-9]+|ld-linux-aarch64\.so\.1)$' | grep -q .; then
    echo "check_manylinux: FAILED: the aarch64 module needs more than the C runtime:" $needed >&2
    exit 1
  fi
  site=$work/arm64-site
  # The wheel and the test tools (numpy's aarch64 wheel among them),
  # unpacked for the arm64 python by the host's pip.
  "$py_tools" -m pip install -q --no-compile --target "$site" --platform manylinux2014_aarch64 \
    --python-version 3.11 --only-binary :all: "$arm" pytest hypothesis numpy
  # Without binfmt the host cannot exec an aarch64 program, so tests that
  # start `sys.executable` as a child would fail: the interpreter runs under
  # the name of a host script that starts it under qemu again, and that
  # script becomes sys.executable.
  py=$(readlink -f "$aroot/usr/bin/python3")
  arm_py=$work/python3-aarch64
  printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" -0 "$0" "%s" "$@"\n' "$aroot" "$py" > "$arm_py"
  chmod +x "$arm_py"
  v=$("$arm_py" -c 'import platform; print(platform.python_version(), platform.machine(), "glibc", platform.libc_ver()[1])')
  module=$(cd "$work" && PYTHONPATH=$site "$arm_py" -c 'import tarnwick; print(tarnwick.__file__)')
  case "$module" in
    "$site/"*) ;;
    *) echo "check_manylinux: FAILED: tarnwick imported from $module" >&2; exit 1 ;;
  esac
  log=$dir/pytest-aarch64.log
  (cd "$root/tests/python" && PYTHONPATH=$site \
    "$arm_py" -m pytest -q -p no:cacheprovider ${TARNWICK_ARM64_TESTS:-$tests}) > "$log" 2>&1 || true
  result=$(tail -1 "$log")
  echo "aarch64 CPython $v under qemu-aarch64-static: $result" | tee -a "$summary"
  case "$result" in *failed* | *error* | "") exit 1 ;; esac
fi
echo "check_manylinux: passed"

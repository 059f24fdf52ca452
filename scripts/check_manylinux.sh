#!/usr/bin/env bash
# Tries the manylinux2014 wheels of scripts/build_wheels_zig.sh:
# - x86_64: installed into a fresh virtual environment of every CPython 3.9+
#   found (pyenv's under /root/.pyenv/versions, Debian's /usr/bin/python3),
#   where `ldd` must show only the C runtime and the Python tests
#   (TARNWICK_WHEEL_TESTS, as in check_wheel.sh) run against it;
# - aarch64 (as root, when `qemu-aarch64-static` is installed): Debian's arm64
#   python3 from a `debootstrap --foreign` root (TARNWICK_ARM64_ROOT, made on
#   the first run, reused), run under qemu-user with the root as its library
#   prefix; pure-Python test dependencies are installed next to the wheel.
# Output: one line per interpreter, saved in build/wheelhouse/manylinux/check.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/wheelhouse/manylinux
tests=${TARNWICK_WHEEL_TESTS:-test_module.py test_writes.py test_search_bm25.py test_search_query.py test_cli.py test_snapshot.py}
[ "$tests" = all ] && tests=.
summary=$dir/check.txt
: > "$summary"
work=$(mktemp -d /tmp/tarnwick-manylinux.XXXXXX)
trap 'rm -rf "$work"' EXIT

x86=$(ls "$dir"/tarnwick-*manylinux2014_x86_64.whl 2> /dev/null | head -1 || true)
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
    if ldd "$module" | grep -v -E '^\s*(linux-vdso|/lib64/ld-linux)|lib(c|m|pthread|dl|rt)\.so' | grep -q .; then
      echo "check_manylinux: FAILED: $module needs more than the C runtime:" >&2
      ldd "$module" >&2
      exit 1
    fi
    result=$(cd "$root/tests/python" && "$env_dir/bin/python" -m pytest -q -p no:cacheprovider $tests | tail -1)
    echo "x86_64 CPython $v ($p): $result" | tee -a "$summary"
    case "$result" in *failed* | *error*) exit 1 ;; esac
  done
fi

arm=$(ls "$dir"/tarnwick-*manylinux2014_aarch64.whl 2> /dev/null | head -1 || true)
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
  site=$work/arm64-site
  # The wheel and the pure-Python test tools, unpacked for the arm64 python.
  python3 -m pip install -q --no-compile --target "$site" --platform manylinux2014_aarch64 \
    --python-version 3.11 --only-binary :all: "$arm" pytest hypothesis numpy
  py=$(readlink -f "$aroot/usr/bin/python3")
  v=$(qemu-aarch64-static -L "$aroot" "$py" -c 'import platform; print(platform.python_version(), platform.machine())')
  # Tests that start child processes need binfmt; run those that do not.
  result=$(cd "$root/tests/python" && PYTHONPATH=$site \
    qemu-aarch64-static -L "$aroot" "$py" -m pytest -q -p no:cacheprovider \
    ${TARNWICK_ARM64_TESTS:-test_module.py test_search_bm25.py test_search_query.py test_snapshot.py} | tail -1)
  echo "aarch64 CPython $v under qemu-aarch64-static: $result" | tee -a "$summary"
  case "$result" in *failed* | *error*) exit 1 ;; esac
fi
echo "check_manylinux: passed"

#!/usr/bin/env bash
# Builds the source distribution and, from it, the self-contained wheel, and
# proves both stand alone: the sdist is built into a wheel with every C/C++
# library taken from its third_party/ copy (TARNWICK_USE_SYSTEM_LIBS=OFF, as
# on a machine without the -dev packages), auditwheel names and sets the
# manylinux tag, the wheel is installed into a brand-new virtual environment,
# `ldd` of the installed module must show nothing but the C and C++ runtimes,
# the licence files must be installed, the demo and the command-line tool run
# from there and the Python tests (TARNWICK_WHEEL_TESTS, default a quick
# selection; "all" for every file) run against the installed package.
# Run after scripts/setup.sh. Output: build/sdist/tarnwick-*.tar.gz and
# build/wheelhouse/repaired/*.whl.
#
# The slow proofs are opt-in (each needs root or downloads from PyPI/Debian):
#   TARNWICK_CHECK_CLEAN_ROOT=1  scripts/check_clean_root.sh: the sdist in a
#                                debootstrap root without any -dev library
#   TARNWICK_CHECK_MANYLINUX=1   scripts/build_wheels_zig.sh and
#                                scripts/check_manylinux.sh: manylinux2014
#                                x86_64 and aarch64 wheels by zig, the x86_64
#                                one tested under every Python found
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
VPY=$root/.venv/bin/python
[ -x "$VPY" ] || { echo "check_wheel: run scripts/setup.sh first (no .venv)" >&2; exit 2; }
export PATH="$root/.venv/bin:$PATH"

sdist_dir=$root/build/sdist
rm -rf "$sdist_dir"
mkdir -p "$sdist_dir"
# The PEP 517 hook itself: no extra tool is needed to make the sdist.
"$VPY" -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' "$sdist_dir" > /dev/null
sdist=$(ls "$sdist_dir"/tarnwick-*.tar.gz)
for f in LICENSE third_party/abseil/abseil-cpp/LICENSE third_party/croaring/LICENSE \
  third_party/simdjson/LICENSE third_party/utf8proc/LICENSE.md third_party/zlib/LICENSE \
  third_party/libstemmer_c/COPYING; do
  tar -tzf "$sdist" "$(basename "${sdist%.tar.gz}")/$f" > /dev/null || {
    echo "check_wheel: FAILED: $f missing from the sdist" >&2; exit 1; }
done
echo "check_wheel: sdist $(basename "$sdist") $(stat -c %s "$sdist") bytes"

out=$root/build/wheelhouse
rm -rf "$out"
mkdir -p "$out/raw" "$out/repaired"
TARNWICK_USE_SYSTEM_LIBS=OFF "$VPY" -m pip wheel -q --no-deps --no-build-isolation -w "$out/raw" "$sdist"
raw=$(ls "$out/raw"/tarnwick-*.whl)
# The newest glibc symbol the module and its libraries use decides the
# manylinux tag; `auditwheel show` names it.
plat=$("$VPY" -m auditwheel show "$raw" 2>/dev/null | "$VPY" -c '
import re, sys
m = re.search(r"constrains the platform tag to\s+\"([^\"]+)\"", sys.stdin.read())
print(m.group(1) if m else "")')
[ -n "$plat" ] || { echo "check_wheel: FAILED: auditwheel show names no platform tag" >&2; exit 1; }
"$VPY" -m auditwheel repair --plat "$plat" -w "$out/repaired" "$raw"
wheel=$(ls "$out/repaired"/tarnwick-*.whl)
echo "check_wheel: repaired wheel $(basename "$wheel") $(stat -c %s "$wheel") bytes"
"$VPY" -m auditwheel show "$wheel"

work=$(mktemp -d /tmp/tarnwick-wheel-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A fresh environment from the same base interpreter, without the project's
# packages; the wheel's dependencies come from the package index.
base=$("$VPY" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel" pytest hypothesis numpy

cd "$work"  # nothing of the source tree on sys.path
module=$("$work/venv/bin/python" -c 'import tarnwick; print(tarnwick.__file__)')
case "$module" in
  "$work/venv/"*) ;;
  *) echo "check_wheel: FAILED: tarnwick imported from $module, not the fresh venv" >&2; exit 1 ;;
esac
stub=$(dirname "$module")/tarnwick.pyi
[ -f "$stub" ] || { echo "check_wheel: FAILED: no tarnwick.pyi next to the module" >&2; exit 1; }
[ -f "$(dirname "$module")/tarnwick_cli/py.typed" ] || {
  echo "check_wheel: FAILED: no py.typed in tarnwick_cli" >&2; exit 1; }
[ -f "$(dirname "$module")/tarnwick_cluster/py.typed" ] || {
  echo "check_wheel: FAILED: no tarnwick_cluster package in the wheel" >&2; exit 1; }
[ -f "$(dirname "$module")/tarnwick-stubs/__init__.pyi" ] || {
  echo "check_wheel: FAILED: no tarnwick-stubs package" >&2; exit 1; }
# mypy must find the stubs in an environment holding only the wheel: mypy
# runs from the project's environment against that interpreter.
"$base" -m venv "$work/typed"
"$work/typed/bin/python" -m pip install -q --no-deps "$wheel"
"$VPY" -m mypy --strict --no-error-summary --cache-dir "$work/mypy-cache" \
  --python-executable "$work/typed/bin/python" "$root/tests/typing/usage.py" || {
  echo "check_wheel: FAILED: mypy against the installed wheel" >&2; exit 1; }
licenses=$(ls -d "$(dirname "$module")"/tarnwick-*.dist-info)/licenses
for f in LICENSE third_party/abseil/abseil-cpp/LICENSE third_party/croaring/LICENSE \
  third_party/simdjson/LICENSE third_party/utf8proc/LICENSE.md third_party/zlib/LICENSE \
  third_party/libstemmer_c/COPYING; do
  [ -f "$licenses/$f" ] || { echo "check_wheel: FAILED: $f not installed" >&2; exit 1; }
done

# Every library must resolve inside the installed wheel, except the C library
# family and the C++ runtime (libstdc++, libgcc_s): the module uses the
# system's shared C++ runtime rather than carrying a static copy of it.
echo "check_wheel: ldd $module"
ldd "$module" | tee "$work/ldd.txt"
bad=$(awk -v venv="$work/venv/" '
  /not found/ { print; next }
  /=>/ {
    name = $1; path = $3
    if (index(path, venv) == 1) next
    if (name ~ /^(libc|libm|libpthread|libdl|librt|libstdc\+\+|libgcc_s)\.so/) next
    print; next
  }
  { if ($1 !~ /^(linux-vdso\.so|\/lib64\/ld-linux|\/lib\/ld-linux)/) print }' "$work/ldd.txt")
if [ -n "$bad" ]; then
  echo "check_wheel: FAILED: libraries from outside the wheel:" >&2
  echo "$bad" >&2
  exit 1
fi

LD_LIBRARY_PATH= "$work/venv/bin/python" "$root/examples/demo.py" "$work/store"
"$work/venv/bin/tarnwick" search "$work/store" "light wave" --limit 3
"$work/venv/bin/tarnwick" stats "$work/store"

# The tests of the source tree against the installed package (the tree's
# python/ is not on sys.path: the module and tarnwick_cli come from the venv).
tests=${TARNWICK_WHEEL_TESTS:-test_module.py test_writes.py test_search_bm25.py test_search_query.py test_cli.py test_snapshot.py}
[ "$tests" = all ] && tests=.
(cd "$root/tests/python" && "$work/venv/bin/python" -m pytest -q -p no:cacheprovider $tests)
echo "check_wheel: passed"

if [ "${TARNWICK_CHECK_CLEAN_ROOT:-0}" = 1 ]; then
  "$root/scripts/check_clean_root.sh" "$sdist"
fi
if [ "${TARNWICK_CHECK_MANYLINUX:-0}" = 1 ]; then
  "$root/scripts/build_wheels_zig.sh" x86_64 aarch64
  "$root/scripts/check_manylinux.sh"
fi

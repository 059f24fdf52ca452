#!/usr/bin/env bash
# Builds the self-contained wheel and proves it stands alone: auditwheel
# copies the shared libraries the module needs into the wheel (zlib and
# utf8proc and libstemmer are linked in statically), the repaired wheel is installed into a
# brand-new virtual environment, `ldd` of the installed module must resolve
# every library inside the wheel except the C and C++ runtimes, and the demo
# and the command-line tool run from there.
# Run after scripts/setup.sh. Output: build/wheelhouse/repaired/*.whl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
VPY=$root/.venv/bin/python
[ -x "$VPY" ] || { echo "check_wheel: run scripts/setup.sh first (no .venv)" >&2; exit 2; }
export PATH="$root/.venv/bin:$PATH"

out=$root/build/wheelhouse
rm -rf "$out"
mkdir -p "$out/raw" "$out/repaired"
"$VPY" -m pip wheel -q --no-deps --no-build-isolation -w "$out/raw" .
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
echo "check_wheel: repaired wheel $(basename "$wheel")"

work=$(mktemp -d /tmp/tarnwick-wheel-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A fresh environment from the same base interpreter, without the project's
# packages; the wheel's dependencies come from the package index.
base=$("$VPY" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')
"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"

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

# Every library must resolve inside the installed wheel, except the C library
# family and the C++ runtime (libstdc++, libgcc_s): the bundled abseil and
# simdjson libraries need the shared C++ runtime, so the module uses it too
# rather than carrying a second, static copy of it.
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
echo "check_wheel: passed"

#!/usr/bin/env bash
# Proves the source distribution builds and passes the tests on a machine
# with none of the libraries' development packages: a minimal Debian root
# made by debootstrap with build-essential, python3, Python's headers
# (python3-dev) and venv only, entered with chroot. The sdist is installed
# there with pip (scikit-build-core, CMake and Ninja come from PyPI) and the
# Python tests run against the installed package.
#
#   scripts/check_clean_root.sh [SDIST]     (as root; default: build/sdist/tarnwick-*.tar.gz)
#
# TARNWICK_CLEAN_ROOT (default build/clean-root) is the root; it is made on
# the first run (a few minutes; needs Debian's `debootstrap` and the Debian
# mirror) and reused. The log is build/clean-root.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
croot=${TARNWICK_CLEAN_ROOT:-$root/build/clean-root}
sdist=${1:-$(ls "$root"/build/sdist/tarnwick-*.tar.gz 2> /dev/null | head -1)}
[ -f "$sdist" ] || { echo "check_clean_root: no sdist (build one: scripts/check_wheel.sh)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "check_clean_root: needs root (debootstrap, chroot)" >&2; exit 2; }

if [ ! -x "$croot/usr/bin/python3" ]; then
  command -v debootstrap > /dev/null || apt-get install -y -q debootstrap
  debootstrap --variant=minbase \
    --include=build-essential,python3,python3-dev,python3-venv,ca-certificates \
    bookworm "$croot" http://deb.debian.org/debian
fi
# Python's headers pull in zlib's development package; take it out so that
# nothing of the engine's libraries is on the machine.
chroot "$croot" dpkg --force-depends --purge zlib1g-dev > /dev/null 2>&1 || true
present=$(chroot "$croot" dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' \
  'zlib1g-dev' 'libabsl-dev' 'libroaring-dev' 'libsimdjson-dev' 'libutf8proc-dev' 2> /dev/null |
  awk '$1 == "ii" { print $2 }' || true)
[ -z "$present" ] || { echo "check_clean_root: FAILED: the root has $present" >&2; exit 1; }

work=/tmp/tarnwick-clean-check
rm -rf "$croot$work" && mkdir -p "$croot$work"
cp "$sdist" "$croot$work/"
tar -xzf "$sdist" -C "$croot$work" # the tests, run against the installed package
cp /etc/resolv.conf "$croot/etc/resolv.conf"
# pip inside trusts what pip outside trusts.
cp "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$croot$work/ca.crt"

# PYTHONUNBUFFERED as on the developers' machines and CI: some tests read
# what a child printed just before it ends with os._exit.
# CMAKE_BUILD_PARALLEL_LEVEL (default 2) caps the compile jobs of the build.
mounted=()
cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" || true; done
}
trap cleanup EXIT
for m in proc dev dev/pts; do
  if ! mountpoint -q "$croot/$m"; then
    case "$m" in
      proc) mount -t proc proc "$croot/proc" ;;
      *) mount --bind "/$m" "$croot/$m" ;;
    esac
    mounted+=("$croot/$m")
  fi
done

log=$root/build/clean-root.log
name=$(basename "$sdist")
chroot "$croot" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
  PIP_CERT="$work/ca.crt" PIP_DISABLE_PIP_VERSION_CHECK=1 \
  PYTHONUNBUFFERED=1 CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  /bin/bash -euo pipefail -c "
    cd $work
    echo \"machine: \$(uname -m), \$(. /etc/os-release; echo \$PRETTY_NAME), \$(ldd --version | head -1)\"
    echo \"compiler: \$(g++ --version | head -1)\"
    python3 -m venv venv
    venv/bin/python --version
    venv/bin/pip install -q pytest hypothesis numpy
    time venv/bin/pip install -v $name > pip-install.log 2>&1 || { tail -40 pip-install.log; exit 1; }
    grep -E 'tarnwick: |Successfully' pip-install.log
    cd ${name%.tar.gz}
    ../venv/bin/python -c 'import tarnwick, sys; print(\"installed:\", tarnwick.__file__)'
    ../venv/bin/python -m pytest -q -p no:cacheprovider tests/python
  " 2>&1 | tee "$log"
echo "check_clean_root: passed (log: $log)"

#!/usr/bin/env bash
# Builds the snapshot-loader fuzz target with Debian's clang and libFuzzer
# under ASan + UBSan, and runs it on the seed corpus.
#   fuzz/run_snapshot_fuzz.sh [seconds]   (default 600)
# Installs clang-14 and libfuzzer-14-dev when missing (the test suite does
# not need them). Findings (crash-*, leak-*, oom-*) land in fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"

if ! command -v clang++-14 >/dev/null || ! dpkg-query -W -f='${Status}' libfuzzer-14-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-14 libfuzzer-14-dev
fi

out=build-fuzz
mkdir -p "$out" fuzz/findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
srcs=(fuzz/snapshot_loader_fuzz.cc src/durability/snapshot_format.cc src/durability/snapshot_index.cc
      src/index/*.cc src/sys/*.cc src/text/*.cc)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc)
# One object per source, compiled in parallel.
mkdir -p "$out/obj"
printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'clang++-14 "$@" -c "{}" -o "'"$out"'/obj/$(echo "{}" | tr / _).o"' _ "${flags[@]}"
clang++-14 "${flags[@]}" "$out"/obj/*.o -o "$out/snapshot_loader_fuzz" \
  -lroaring -lsimdjson -lutf8proc -lz -lpthread \
  $(pkg-config --libs absl_flat_hash_map absl_flat_hash_set)

# A copy of the seed corpus takes the new inputs; the committed seeds stay
# as they are.
cp -r fuzz/corpus/snapshot_loader "$work/corpus"
"$out/snapshot_loader_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -malloc_limit_mb=1024 -artifact_prefix=fuzz/findings/ "$work/corpus"

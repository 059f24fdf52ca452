#!/usr/bin/env bash
# Builds and runs one libFuzzer target: fuzz/run.sh TARGET SECONDS [libFuzzer flags...]
#
# TARGET is the name of fuzz/TARGET_fuzz.cc (for example query_parser). The
# target is built with clang 14, libFuzzer, ASan and UBSan in build-fuzz/ and
# run for SECONDS over a working corpus in build-fuzz/corpus/TARGET/, seeded
# from fuzz/corpus/TARGET/ (the committed seeds are only read). The dictionary
# is fuzz/dict/TARGET.dict, or else fuzz/dict/PREFIX.dict for the part of
# TARGET before its first underscore, when one exists. Crashes and leaks are
# written to build-fuzz/artifacts/TARGET/; the exit status is libFuzzer's
# (0 when the run found nothing).
#
# clang-14 and libfuzzer-14-dev are installed from Debian's packages when
# missing (they are only needed here, not by the build or the tests).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
cd "$(dirname "$0")/.."

if [ ! -f "fuzz/${target}_fuzz.cc" ]; then
  echo "no fuzz target fuzz/${target}_fuzz.cc" >&2
  exit 2
fi

if ! command -v clang++-14 >/dev/null || [ ! -f /usr/lib/llvm-14/lib/libFuzzer.a ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libfuzzer-14-dev >/dev/null
fi

build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j2 --target "${target}_fuzz"

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
seeds=()
[ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")

dict_args=()
for dict in "fuzz/dict/$target.dict" "fuzz/dict/${target%%_*}.dict"; do
  if [ -f "$dict" ]; then
    dict_args=("-dict=$dict")
    break
  fi
done

exec "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "${dict_args[@]}" "$@" "$corpus" "${seeds[@]}"

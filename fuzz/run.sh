#!/usr/bin/env bash
# Builds and runs libFuzzer targets under ASan + UBSan.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer flags...]   one target
#   fuzz/run.sh all SECONDS [libFuzzer flags...]      every target, SECONDS each
#
# TARGET is the name of fuzz/TARGET_fuzz.cc (for example query_parser). The
# targets are built with clang 14 and libFuzzer in build-fuzz/ and each runs
# for SECONDS over a working corpus in build-fuzz/corpus/TARGET/, seeded from
# fuzz/corpus/TARGET/ (the committed seeds are only read). The dictionary is
# fuzz/dict/TARGET.dict, or else fuzz/dict/PREFIX.dict for the part of TARGET
# before its first underscore, when one exists. Crashes, leaks and
# out-of-memory inputs are written to build-fuzz/artifacts/TARGET/.
#
# Each run prints its libFuzzer final stats and one summary line
#   FUZZ TARGET cpu_s=... execs=... cov=... ft=... findings=N rc=...
# and the script exits non-zero when any target found something.
# FUZZ_NICE (default 10) lowers the runs' priority on a shared machine.
#
# clang-14 and libfuzzer-14-dev are installed from Debian's packages when
# missing (only fuzzing needs them).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
which_target=$1
seconds=$2
shift 2
cd "$(dirname "$0")/.."

if [ "$which_target" = all ]; then
  targets=()
  for src in fuzz/*_fuzz.cc; do
    name=$(basename "$src" _fuzz.cc)
    targets+=("$name")
  done
else
  if [ ! -f "fuzz/${which_target}_fuzz.cc" ]; then
    echo "no fuzz target fuzz/${which_target}_fuzz.cc" >&2
    exit 2
  fi
  targets=("$which_target")
fi

if ! command -v clang++-14 >/dev/null || [ ! -f /usr/lib/llvm-14/lib/libFuzzer.a ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-14 libfuzzer-14-dev \
    libclang-rt-14-dev >/dev/null
fi

build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
nice -n "${FUZZ_NICE:-10}" cmake --build "$build" -j2 --target "${build_targets[@]}"

failed=0
for target in "${targets[@]}"; do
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
  log="$build/$target.log"
  before=$(find "$artifacts" -type f | wc -l)
  # Bash's time keyword reports the CPU time of the run (user + system).
  TIMEFORMAT='%U %S'
  set +e
  { time nice -n "${FUZZ_NICE:-10}" "$build/${target}_fuzz" -max_total_time="$seconds" \
      -print_final_stats=1 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=262144 \
      -artifact_prefix="$artifacts/" "${dict_args[@]}" "$@" "$corpus" "${seeds[@]}" \
      >"$log" 2>&1 ; } 2>"$build/$target.time"
  rc=$?
  set -e
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$build/$target.time")
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov:' | tail -1 || true)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
  found=$(( $(find "$artifacts" -type f | wc -l) - before ))
  grep -E 'ERROR|SUMMARY|deadly signal|Test unit written' "$log" | head -20 || true
  echo "FUZZ $target cpu_s=$cpu execs=${execs:-?} cov=${cov:-?} ft=${ft:-?} findings=$found rc=$rc"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then failed=1; fi
done
exit $failed

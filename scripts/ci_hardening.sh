#!/usr/bin/env bash
# The hardening half of CI, run after the normal test suite:
#   1. the whole suite again under ASan + UBSan (scripts/test.sh with
#      TARNWICK_SANITIZE=1; the soak in it runs its short CI duration);
#   2. every fuzz target for CI_FUZZ_SECONDS each (default 30) from its seeds;
#   3. the concurrency soak for CI_SOAK_SECONDS (default 60) on the normal build;
#   4. ThreadSanitizer over the C++ tests of the concurrent units (a TSan
#      build of those tests only, in build-tsan/);
#   5. clang's thread-safety analysis over every engine and binding source
#      (-fsyntax-only -Wthread-safety -Werror).
# Every step runs even when an earlier one failed; the closing line names
# each step's outcome and the exit status is non-zero when any failed.
# Step timings are printed so the CI budget can be checked.
set -uo pipefail
cd "$(dirname "$0")/.."

# The project's virtual environment (scripts/setup.sh makes it) provides
# python3 with pytest; without one the tools on the PATH are used.
if [ -x .venv/bin/python ]; then
  export PATH="$PWD/.venv/bin:$PATH" VIRTUAL_ENV="$PWD/.venv"
fi

declare -a results=()
failed=0
step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== hardening: $name"
  "$@"
  local rc=$?
  local took=$((SECONDS - start))
  echo "=== hardening: $name rc=$rc (${took}s)"
  results+=("$name:$([ $rc -eq 0 ] && echo ok || echo FAILED)(${took}s)")
  [ $rc -eq 0 ] || failed=1
}

asan_suite() { TARNWICK_SANITIZE=1 ./scripts/test.sh; }

fuzz_all() { FUZZ_NICE=0 ./fuzz/run.sh all "${CI_FUZZ_SECONDS:-30}"; }

soak() {
  TARNWICK_SOAK_SECONDS="${CI_SOAK_SECONDS:-60}" PYTHONPATH="$PWD/build/python" \
    python3 -m pytest -q -s tests/python/test_soak.py 2>&1 | grep -E '^SOAK|passed|failed|Error'
  return "${PIPESTATUS[0]}"
}

# The C++ tests of units that run threads or share state between them.
TSAN_TESTS=(mvcc_read_txn_test mvcc_snapshot_test sys_process_lock_test durability_wal_flusher_test
            durability_wal_writer_test index_doc_files_sharing_test index_cow_bitmap_test
            handle_proc_guard_test handle_read_while_write_test index_core_index_test)
tsan_tests() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON \
    -DTARNWICK_BUILD_MODULE=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null || return 1
  cmake --build build-tsan -j"$(nproc)" --target "${TSAN_TESTS[@]}" || return 1
  local regex
  regex=$(printf '%s|' "${TSAN_TESTS[@]}" | sed -E 's/\|$//; s/([a-z]+)_([a-z_]+_test)/\1\/\2/g')
  # halt_on_error: a reported race fails its test. die_after_fork=0: the
  # fork tests start threads in the child, which TSan would refuse outright.
  local opts="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0"
  opts+=" suppressions=$PWD/scripts/tsan_suppressions.txt"
  (cd build-tsan && TSAN_OPTIONS="$opts" ctest --output-on-failure -j"$(nproc)" -R "^($regex)\$")
}

thread_safety() {
  local py_inc
  py_inc=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  # The check must be able to fail: a guarded field written without its
  # lock (or under a shared hold) has to be refused for each annotated lock.
  local bad
  for bad in "" "tarnwick::ReaderMutexLock l(s.rw);"; do
    local snippet="#include \"sys/thread_annotations.h\"
struct S {
  tarnwick::Mutex mu; tarnwick::SharedMutex rw;
  int n TW_GUARDED_BY(mu) = 0; int m TW_GUARDED_BY(rw) = 0;
};
void ok(S& s) { { tarnwick::MutexLock l(s.mu); s.n = 1; } tarnwick::WriterMutexLock w(s.rw); s.m = 1; }
void bad(S& s) { ${bad} s.m = 2; }"
    if echo "$snippet" | clang++-14 -std=c++20 -fsyntax-only -Wthread-safety -Werror -Isrc \
        -x c++ - 2>/dev/null; then
      echo "thread-safety analysis accepted an unguarded write (${bad:-no lock})" >&2
      return 1
    fi
    # The same without the bad write must pass, or the refusal proved nothing.
    if ! echo "${snippet/s.m = 2;/}" | clang++-14 -std=c++20 -fsyntax-only -Wthread-safety \
        -Werror -Isrc -x c++ -; then
      echo "thread-safety self-check snippet does not compile" >&2
      return 1
    fi
  done
  # -fsyntax-only: the analysis runs in the front end; nothing is built.
  find src -name '*.cc' -print0 | sort -z | xargs -0 -P"$(nproc)" -n 4 \
    clang++-14 -std=c++20 -fsyntax-only -Wthread-safety -Werror -Isrc -I"$py_inc" \
    -DPy_LIMITED_API=0x03090000
}

step asan-suite asan_suite
step fuzz fuzz_all
step soak soak
step tsan tsan_tests
step thread-safety thread_safety

echo "HARDENING: ${results[*]}"
exit $failed

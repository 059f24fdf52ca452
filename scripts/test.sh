#!/usr/bin/env bash
# Builds the engine, the C++ unit tests and the extension module in one CMake
# tree, runs the C++ tests through ctest and the Python tests through pytest
# against that freshly built module, and prints one summary.
# TARNWICK_SANITIZE=1 builds everything with ASan + UBSan in build-asan/.
set -uo pipefail
cd "$(dirname "$0")/.."

# The project's virtual environment (scripts/setup.sh makes it) provides
# python3, cmake, pytest and mypy; without one the tools on the PATH are used.
if [ -x .venv/bin/python ]; then
  export PATH="$PWD/.venv/bin:$PATH" VIRTUAL_ENV="$PWD/.venv"
fi
python=$(command -v python3)

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_MODULE=ON
            -DPython_EXECUTABLE="$python")
if [ "${TARNWICK_SANITIZE:-0}" = "1" ]; then
  build_dir=build-asan
  cmake_args+=(-DTARNWICK_SANITIZE=ON)
fi

if ! cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null || ! cmake --build "$build_dir" -j"$(nproc)"; then
  echo "SUMMARY: build FAILED"
  exit 1
fi

(cd "$build_dir" && ctest --output-on-failure -j"$(nproc)")
cpp_rc=$?

# The freshly built module, and the command-line tool and stub from python/.
py_env=(env PYTHONPATH="$PWD/$build_dir/python:$PWD/python${PYTHONPATH:+:$PYTHONPATH}")
if [ "${TARNWICK_SANITIZE:-0}" = "1" ]; then
  asan_rt=$(g++ -print-file-name=libasan.so)
  # The interpreter is not a C++ program: libstdc++ is preloaded behind the
  # sanitizer runtime so that its exception interceptors find the real
  # __cxa_throw (the module turns thrown allocation failures into MemoryError).
  stdcxx=$(g++ -print-file-name=libstdc++.so)
  py_env+=(LD_PRELOAD="$asan_rt $stdcxx" ASAN_OPTIONS=detect_leaks=0)
fi
"${py_env[@]}" "$python" -m pytest -q tests/python "$@"
py_rc=$?

echo "SUMMARY: C++ tests $([ $cpp_rc -eq 0 ] && echo passed || echo FAILED), Python tests $([ $py_rc -eq 0 ] && echo passed || echo FAILED)"
[ $cpp_rc -eq 0 ] && [ $py_rc -eq 0 ]

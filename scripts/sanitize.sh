#!/usr/bin/env bash
# The C++ test programs built with AddressSanitizer and UndefinedBehavior-
# Sanitizer and run under CTest (the programs labelled "cxx"; the pytest
# suites run the installed package, which is built without them). Needs
# scripts/setup.sh first (the .venv with ROOT).
#
#   scripts/sanitize.sh [BUILD_DIR]     (default: build-sanitize)
#
# Any report of either sanitizer fails the program that made it, and so the
# run. Leaks are left to scripts/leak-check.sh (valgrind, with suppressions
# for what the embedded interpreter and ROOT keep until exit).
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT_DIR/build-sanitize}")"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
SANITIZERS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$SANITIZERS" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZERS" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZERS" \
  -DPython3_EXECUTABLE="$ROOT_DIR/.venv/bin/python" >/dev/null
cmake --build "$BUILD_DIR" -j"$JOBS" >/dev/null

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# AddressSanitizer's interceptor of backtrace() is one more frame at the top
# of every stack trace, so the test of where a trace starts cannot hold in
# this build; it runs in every other one.
export GTEST_FILTER="-ExceptionTest.StackTraceStartsAtTheRaisingFunction"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" -L cxx

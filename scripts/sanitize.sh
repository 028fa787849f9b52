#!/usr/bin/env bash
# The project built with AddressSanitizer and UndefinedBehaviorSanitizer in
# BUILD_DIR, then tested there: the C++ test programs (labelled "cxx") under
# CTest, and the pytest suites (but the soak runs) over the package of that
# build tree, in the project's .venv Python with the sanitizers' runtimes
# preloaded, so that the extension modules run under them as the tests
# drive them. Needs scripts/setup.sh first (the .venv with ROOT).
#
#   scripts/sanitize.sh [BUILD_DIR]     (default: build-sanitize)
#
# Any report of either sanitizer fails the program that made it, and so the
# run. Leaks are left to scripts/leak-check.sh: ROOT's libraries keep no
# frame pointers, so LeakSanitizer's stacks end at the first ROOT frame
# (ours above it unseen) and a leak inside ROOT cannot be told from one of
# ours; valgrind unwinds through them and its suppressions name ROOT's
# frames.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT_DIR/build-sanitize}")"
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
SANITIZERS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# Warnings stay warnings here: GCC's flow analysis of instrumented code sees
# uninitialised values that are not (std::regex's std::function members);
# every other build makes them errors.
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
unset GTEST_FILTER

# Python is no sanitized program: the runtimes come first by LD_PRELOAD, and
# Python's own allocator is set aside so that ASan sees every block. The
# build tree's package comes before the installed one; the tool's runs that
# the tests start inherit all of it. The suites run in JOBS workers, not
# one a core: a worker under ASan, with the runs it starts, takes a few GB,
# and one a core filled the machine's memory. The packaging tests are left out: they
# run CMake and the compiler, whose own test programs the preloaded runtime
# breaks, and build a package of their own, not this build's; so are the
# tool's end-to-end runs, whose runs of thousands of spills under ASan take
# the stage past the others by minutes for little more of the modules; and
# so are the tests that fork workers from their own process: this GCC's
# AddressSanitizer takes no lock of its allocator around a fork, so a child
# may inherit it held by another thread of the xdist worker and wait on it
# for good (seen once: a validation worker in a futex of the allocator).
cd "$ROOT_DIR"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
PYTHONMALLOC=malloc PYTHONPATH="$BUILD_DIR/site" \
  "$ROOT_DIR/.venv/bin/python" -m pytest -q -p no:cacheprovider -n "$JOBS" --dist loadgroup -m "not soak and not long and not forks" \
  --basetemp="$BUILD_DIR/pytest-temp" \
  --ignore="$ROOT_DIR/tests/packaging" --ignore="$ROOT_DIR/tests/tool" "$ROOT_DIR/tests"

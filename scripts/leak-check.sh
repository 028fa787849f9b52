#!/usr/bin/env bash
# Runs every GoogleTest program of the build under valgrind's leak checker
# and says, per program, how much memory was lost. The last stage of CI
# (.ci/run); one run takes minutes, and valgrind is installed if missing.
#
#   scripts/leak-check.sh [BUILD_DIR]     (default: build-leakcheck)
#
# Configures and builds BUILD_DIR (Debug, for file:line in the stacks) with
# the project's .venv Python, then writes one log per program to
# BUILD_DIR/leak-check/<program>.log. Exits non-zero if a program fails its
# tests or loses memory ("definitely" or "indirectly" lost) that the
# suppressions in tests/support/valgrind.supp do not cover.
#
# "Possibly lost" blocks are reported but do not fail the run: Python is not
# finalised at exit, and every live object that carries a GC header is
# pointed to only past the start of its block, which is how memcheck
# classifies them; Cling's allocators keep interior pointers too.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT_DIR/build-leakcheck}")"
LOG_DIR="$BUILD_DIR/leak-check"
SUPPRESSIONS="$ROOT_DIR/tests/support/valgrind.supp"
VALGRIND_FAILURE=99

"$ROOT_DIR/scripts/debian-packages.sh" valgrind >/dev/null || { echo "cannot install valgrind" >&2; exit 2; }

cmake -S "$ROOT_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DKELM_WARNINGS_AS_ERRORS=ON \
  -DPython3_EXECUTABLE="$ROOT_DIR/.venv/bin/python" >/dev/null
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null

mapfile -t programs < <(find "$BUILD_DIR/tests" -path '*/CMakeFiles' -prune -o \
                          -type f -executable -name '*_test*' -print | sort)
((${#programs[@]})) || { echo "no test programs under $BUILD_DIR/tests" >&2; exit 2; }

mkdir -p "$LOG_DIR"
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  # PYTHONMALLOC=malloc: Python's own allocator would hide its blocks from
  # memcheck, so an object we fail to release could not be seen.
  ( rc=0
    PYTHONMALLOC=malloc valgrind --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --undef-value-errors=no --num-callers=40 \
      --suppressions="$SUPPRESSIONS" --error-exitcode=$VALGRIND_FAILURE \
      --log-file="$LOG_DIR/$name.log" "$program" >"$LOG_DIR/$name.out" 2>&1 || rc=$?
    echo $rc >"$LOG_DIR/$name.rc" ) &
done
wait

status=0
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  rc="$(cat "$LOG_DIR/$name.rc")"
  summary="$(sed -n 's/^==[0-9]*==  *\(definitely\|indirectly\|possibly\) lost: \(.*\) in .*/\1 \2/p' \
               "$LOG_DIR/$name.log" | paste -sd, -)"
  # A program that leaves through _exit (ROOT's tear-down may) can end with
  # status 0 although memcheck counted errors; its log's summary tells.
  if [ "$rc" = 0 ] && grep -q '^==[0-9]*== ERROR SUMMARY: [1-9]' "$LOG_DIR/$name.log"; then
    rc=$VALGRIND_FAILURE
  fi
  case "$rc" in
    0) verdict="ok" ;;
    "$VALGRIND_FAILURE") verdict="LOST MEMORY OR BAD ACCESS (see $LOG_DIR/$name.log)"; status=1 ;;
    *) verdict="TESTS FAILED, exit $rc (see $LOG_DIR/$name.out)"; status=1 ;;
  esac
  # valgrind's own exit code hides the program's when both fail.
  if [ "$rc" = "$VALGRIND_FAILURE" ] && grep -q '^\[  FAILED  \]' "$LOG_DIR/$name.out"; then
    verdict="$verdict; TESTS FAILED too (see $LOG_DIR/$name.out)"
  fi
  printf '%-32s %s; %s\n' "$name" "${summary:-no leak summary}" "$verdict"
done
exit $status

#!/usr/bin/env bash
# The lint stage of CI, over the whole tree: ruff check, ruff format --check,
# clang-format --dry-run -Werror, clang-tidy (.clang-tidy, with the build's
# compile_commands.json), mypy ([tool.mypy] in pyproject.toml, and --strict
# over the package) and the wording check of the pre-commit hooks. Needs scripts/setup.sh first (the
# .venv and build/); installs clang-format and clang-tidy if they are
# missing. Exits non-zero on any finding, after running every check.
#
#   scripts/lint.sh [BUILD_DIR]     (default: build)
set -uo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(realpath -m "${1:-$ROOT_DIR/build}")"
cd "$ROOT_DIR"

"$ROOT_DIR/scripts/debian-packages.sh" clang-format-14 clang-tidy-14 >/dev/null || exit 1
[ -f "$BUILD_DIR/compile_commands.json" ] || { echo "no $BUILD_DIR/compile_commands.json: run scripts/setup.sh" >&2; exit 2; }

failed=()
check() {
  local name="$1"
  shift
  local start=$SECONDS
  printf '\n==> %s\n' "$name"
  if "$@"; then
    printf -- '--- %s: ok (%d s)\n' "$name" $((SECONDS - start))
  else
    printf -- '--- %s: FAILED (%d s)\n' "$name" $((SECONDS - start))
    failed+=("$name")
  fi
}

mapfile -t cxx_files < <(git ls-files '*.cc' '*.hh')

check "ruff check" .venv/bin/ruff check .
check "ruff format --check" .venv/bin/ruff format --check .
check "clang-format" clang-format-14 --dry-run -Werror "${cxx_files[@]}"
check "wording" scripts/check-wording.sh
check "mypy" .venv/bin/mypy
# The whole package is typed throughout and checked strictly.
check "mypy --strict" .venv/bin/mypy --strict src/KELM
# Every source of ours in the build: not the generated dictionaries, nor
# the test that a pair without converter does not compile.
check "clang-tidy" run-clang-tidy-14 -quiet -p "$BUILD_DIR" -clang-tidy-binary clang-tidy-14 \
  -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "^$ROOT_DIR/(src|bench|tests/(?!conversion/UnofferedPair\.cc$))"

if ((${#failed[@]})); then
  printf '\nlint failed: %s\n' "$(IFS=,; echo "${failed[*]}")" >&2
  exit 1
fi
printf '\nlint: all checks passed\n'

#!/usr/bin/env bash
# Brings a Debian 12 machine (as root, or with sudo) from a fresh clone to a
# built tree: Debian packages, the .venv with the pinned Python packages, and
# the project built once in build/, with its tests and benchmarks, and
# installed from there into .venv (pip). Safe to run again; a step with
# nothing to do since its last run (same requirements, no source newer than
# the installed package) is skipped, and the build only builds what changed.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT_DIR"

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nsetup failed: %s\n' "$*" >&2; exit 1; }

DEBIAN_PACKAGES=(g++ cmake make pkg-config python3 python3-dev python3-venv
                 libjsoncpp-dev libsimdjson-dev libfmt-dev libgtest-dev libgmock-dev googletest libbenchmark-dev)

step "Debian packages"
scripts/debian-packages.sh "${DEBIAN_PACKAGES[@]}" || fail "Debian packages"

# Stamps in .venv record what the last successful step installed.
REQUIREMENTS_STAMP=.venv/.kelm-requirements
INSTALL_STAMP=.venv/.kelm-installed

step "Python environment .venv"
PYTHON="${KELM_PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv || fail "cannot make a virtual environment with $PYTHON"
fi
if cmp -s requirements.txt "$REQUIREMENTS_STAMP"; then
  echo "requirements.txt unchanged since the last install"
else
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt \
    || fail "pip install -r requirements.txt (ROOT is pinned to an exact pre-release)"
  cp requirements.txt "$REQUIREMENTS_STAMP"
  rm -f "$INSTALL_STAMP"
fi

# One CMake build tree, build/, serves the package and the tests: pip builds
# the package in it (scikit-build-core's build-dir) with the tests and
# benchmarks switched on, and installs the package from it; the tests run
# over the installed package and link the libraries built there.
BUILD_DIR=build
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# A tree keeps the generator it was made with.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  CMAKE_GENERATOR="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$BUILD_DIR/CMakeCache.txt")"
  export CMAKE_GENERATOR
fi

step "KELM built in $BUILD_DIR/ and installed into .venv (pip install .)"
# What goes into the installed package.
PACKAGE_SOURCES=(src cmake CMakeLists.txt pyproject.toml README.md LICENSE examples/sample_spills.jsonl)
if [ -f "$INSTALL_STAMP" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ] \
   && [ -z "$(find "${PACKAGE_SOURCES[@]}" -newer "$INSTALL_STAMP" -print -quit)" ]; then
  echo "no source changed since the last install"
else
  rm -f "$INSTALL_STAMP"
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=build-dir="$BUILD_DIR" \
    --config-settings=cmake.define.KELM_BUILD_TESTS=ON \
    --config-settings=cmake.define.KELM_BUILD_BENCHMARKS=ON \
    --config-settings=cmake.define.KELM_WARNINGS_AS_ERRORS=ON . \
    || fail "pip install . (see the CMake output above)"
  touch "$INSTALL_STAMP"
fi

step "Tests and benchmarks ($BUILD_DIR/, what changed since the install)"
cmake --build "$BUILD_DIR" || fail "cmake build"

echo
echo "setup done: .venv has KELM; tests built in $BUILD_DIR/"

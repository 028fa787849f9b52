#!/usr/bin/env bash
# Brings a Debian 12 machine (as root, or with sudo) from a fresh clone to a
# built tree: Debian packages, the .venv with the pinned Python packages, the
# project installed into .venv (pip), and the CMake build of the tests and
# benchmarks in build/. Safe to run again; a step with nothing to do since
# its last run (same requirements, no source newer than the installed
# package) is skipped.
set -euo pipefail

ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT_DIR"

step() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nsetup failed: %s\n' "$*" >&2; exit 1; }

DEBIAN_PACKAGES=(g++ cmake make pkg-config python3 python3-dev python3-venv
                 libjsoncpp-dev libsimdjson-dev libgtest-dev libgmock-dev googletest libbenchmark-dev)

step "Debian packages"
missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq || fail "apt-get update"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" || fail "apt-get install ${missing[*]}"
else
  echo "all present"
fi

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

step "KELM into .venv (pip install .)"
# What goes into the installed package.
PACKAGE_SOURCES=(src cmake CMakeLists.txt pyproject.toml README.md examples/sample_spills.jsonl)
if [ -f "$INSTALL_STAMP" ] && [ -z "$(find "${PACKAGE_SOURCES[@]}" -newer "$INSTALL_STAMP" -print -quit)" ]; then
  echo "no source changed since the last install"
else
  rm -f "$INSTALL_STAMP"
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
    || fail "pip install . (see the CMake output above)"
  touch "$INSTALL_STAMP"
fi

step "Tests and benchmarks (CMake build in build/)"
cmake -S . -B build -DPython3_EXECUTABLE="$ROOT_DIR/.venv/bin/python" >/dev/null \
  || fail "cmake configure"
cmake --build build -j"$(nproc)" || fail "cmake build"

echo
echo "setup done: .venv has KELM; tests built in build/"

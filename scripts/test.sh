#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs every test: the GoogleTest
# programs and the pytest suite, through CTest. Exits non-zero on any failure.
set -euo pipefail
ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT_DIR/scripts/setup.sh"
cd "$ROOT_DIR/build"
ctest --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs every test: the GoogleTest
# programs and the pytest suites, through CTest. Exits non-zero on any failure.
# Arguments go to ctest: scripts/test.sh -L quick leaves out the end-to-end
# runs of kelm-seed and the soak and fuzz runs.
set -euo pipefail
ROOT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT_DIR/scripts/setup.sh"
cd "$ROOT_DIR/build"
ctest --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# The test command: set-up, then the Python tests and the C++ tests. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pytest "$@"
tests/cpp/run.sh

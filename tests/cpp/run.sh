#!/usr/bin/env bash
# Builds and runs the C++ tests of csrc/math/se3.h. Run from anywhere; builds under build/cpp-tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${root}/build/cpp-tests"
cmake -S "${root}/tests/cpp" -B "${build}"
cmake --build "${build}" -j2
ctest --test-dir "${build}" --output-on-failure

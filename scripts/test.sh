#!/usr/bin/env bash
# The test command: set-up, then the Python tests and the C++ tests. Every stage runs even when an
# earlier one fails; the output ends with one line per stage, and the exit status is non-zero when
# any stage failed. Extra arguments go to pytest.
set -uo pipefail
cd "$(dirname "$0")/.."

summary=()
failed=0
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    summary+=("passed  $name ($((SECONDS - start)) s)")
  else
    summary+=("FAILED  $name (exit status $status, $((SECONDS - start)) s)")
    failed=1
  fi
}

stage "set-up: scripts/setup.sh" scripts/setup.sh
stage "Python tests: pytest $*" .venv/bin/python -m pytest "$@"
stage "C++ tests: tests/cpp/run.sh" tests/cpp/run.sh

echo
echo "test stages:"
printf '  %s\n' "${summary[@]}"
exit "$failed"

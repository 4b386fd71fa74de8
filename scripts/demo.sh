#!/usr/bin/env bash
# The demo command: set-up, then the sliding-window demo. Arguments go to the demo (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m examples.demo "$@"

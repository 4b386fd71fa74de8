#!/usr/bin/env bash
# Set-up on a fresh machine: system packages, a virtual environment with the pinned Python
# packages, and tessvar built and installed into it. Safe to run again: it rebuilds tessvar only
# when its sources or the build setting changed.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ cmake libgtest-dev; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${need[@]}"
fi

[ -x .venv/bin/python ] || python3.11 -m venv .venv
.venv/bin/pip install -q -r requirements.txt

stamp=.venv/tessvar-build.stamp
state=$( (echo "${TESSVAR_BUILD:-auto} ${TORCH_CUDA_ARCH_LIST:-}"; cat setup.py pyproject.toml;
          find csrc tessvar-stubs -type f | sort | xargs cat) | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$state" ]; then
  MAX_JOBS=${MAX_JOBS:-$(nproc)} .venv/bin/pip install -q --no-build-isolation .
  echo "$state" > "$stamp"
fi

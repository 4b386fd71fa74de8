#!/usr/bin/env bash
# Set-up on a fresh machine: system packages, a virtual environment with the pinned Python
# packages, and tessvar built and installed into it. Safe to run again: it rebuilds tessvar only
# when its sources or the build setting changed. Says what it does at each step; the times are
# those of a cold set-up measured on a 15-core machine (README, "Set-up times").
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "setup: $*"; }
jobs=${MAX_JOBS:-$(nproc)}

need=()
# clang and llvm (llvm-dis) build the check of the device sine and cosine against libdevice.
for pkg in g++ cmake libgtest-dev clang llvm; do dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg"); done
if [ ${#need[@]} -gt 0 ]; then
  step "[1/3] system packages: installing ${need[*]} (about 1 min)"
  apt-get update -qq && apt-get install -y -qq "${need[@]}"
else
  step "[1/3] system packages: present"
fi

[ -x .venv/bin/python ] || python3.11 -m venv .venv
pinned=.venv/requirements.stamp
if [ "$(cat "$pinned" 2>/dev/null)" != "$(sha256sum < requirements.txt)" ]; then
  step "[2/3] Python packages: installing the pinned set of requirements.txt into .venv (about" \
       "3 min on a first run, most of it torch and its CUDA libraries, about 3 GB to download)"
  .venv/bin/pip install --progress-bar off -r requirements.txt | sed -u "/^Requirement already/d"
  sha256sum < requirements.txt > "$pinned"
else
  step "[2/3] Python packages: the pinned set is installed"
fi

stamp=.venv/tessvar-build.stamp
state=$( (echo "${TESSVAR_BUILD:-auto} ${TORCH_CUDA_ARCH_LIST:-}"; cat setup.py pyproject.toml;
          find csrc cmake tessvar tessvar-stubs -type f ! -name build.json ! -name '*.so' | sort | xargs cat) |
        sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" = "$state" ]; then
  step "[3/3] tessvar: built and installed, sources unchanged"
  exit 0
fi
built=$SECONDS
case "${TESSVAR_BUILD:-auto}" in
  cpu) estimate="the CPU-only module: about 1 min with 3 jobs" ;;
  *) estimate="CUDA for 7 GPU architectures when a toolkit is found: about 1.5 min with 3 jobs, else CPU-only: about 1 min" ;;
esac
step "[3/3] tessvar: building and installing with $jobs jobs ($estimate; full log in build/setup.log)"
mkdir -p build
# pip -v passes the build's own lines on; of those, show the variant, each unit as it is
# compiled (ninja's [done/all] count) and the link.
if ! MAX_JOBS=$jobs .venv/bin/pip install -v --no-build-isolation . 2>&1 < /dev/null |
     tee build/setup.log | sed -un \
       -e 's/^ *\(tessvar: .*\)/  \1/p' \
       -e 's/^ *\(\[[0-9]*\/[0-9]*\]\) .* -c [^ ]*\(csrc\/[^ ]*\) .*/  \1 compiled \2/p' \
       -e 's/^ *[^ ]*g++ .* -shared .*/  linking the module/p' \
       -e 's/^ *\(Successfully installed .*\)/  \1/p' | awk '!seen[$0]++ { print; fflush() }'; then
  tail -n 40 build/setup.log
  echo "setup: the build failed; full log in build/setup.log" >&2
  exit 1
fi
echo "$state" > "$stamp"
step "done: tessvar built and installed in $(( SECONDS - built )) s, set-up $SECONDS s in all"

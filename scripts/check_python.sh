#!/usr/bin/env bash
# tessvar under another CPython, as its users build it: scripts/check_python.sh PYTHON (for example
# ~/.pyenv/versions/3.13.0/bin/python3.13). In a fresh virtual environment of PYTHON with the pinned
# torch, builds and installs the CPU-only variant from a copy of the sources (`pip install
# --no-build-isolation .`); runs the README quick start there, from another folder, and compares
# what it prints with what the set-up's .venv prints; runs the module tests there; and checks that
# the set-up's interpreter refuses that module with the version mismatch naming PYTHON's version.
# Packages come from pip's sources as configured (in CI, build/wheelhouse alone). The environment,
# the size of a torch install, is removed at the end, passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${1:?usage: scripts/check_python.sh PYTHON}
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
out=$root/build/python$version
say() { echo "check_python $version: $*"; }
fail() { echo "check_python $version: FAILED: $*" >&2; exit 1; }
# What building, running and testing the module needs, pinned as for the set-up.
needs=$(grep -E '^(torch|numpy|ninja|setuptools|pytest|hypothesis)\b' requirements.txt | tr '\n' ' ')
quick_start() { (cd "$out/run" && "$1" -P "$root/scripts/readme_quick_start.py" "$root/README.md"); }

rm -rf "$out"
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/run"
scripts/copy_sources.sh "$out/src"

say "fresh environment of $python with $needs"
"$python" -m venv "$out/venv"
"$out/venv/bin/pip" install -q --progress-bar off $needs

say "building the CPU-only variant: pip install --no-build-isolation ."
(cd "$out/src" && TESSVAR_BUILD=cpu MAX_JOBS=${MAX_JOBS:-$(nproc)} \
   "$out/venv/bin/pip" install -v --no-build-isolation --no-deps .) > "$out/build.log" 2>&1 ||
  { tail -30 "$out/build.log"; fail "the CPU-only variant does not build"; }
site=$("$out/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
module=$(cd "$site/tessvar" && ls tessvar.*.so)
say "built $module"

setup_version=$("$root/.venv/bin/python" -c 'import sys; print(sys.version)')
ours=$(quick_start "$out/venv/bin/python") || fail "the quick start does not run"
setup=$(quick_start "$root/.venv/bin/python")
say "quick start prints $ours, under the set-up's .venv (${setup_version%% *}) $setup"
[ "$ours" = "$setup" ] || fail "the quick start prints another result than under the set-up's"

say "module tests"
"$out/venv/bin/python" -m pytest -p no:cacheprovider tests/test_module.py tests/test_library.py \
  tests/test_torch_pairing.py || fail "module tests"

# -S: the loader refuses the module before anything else, torch included, is imported.
refusal=$( (cd "$out/run" && PYTHONPATH="$site" "$root/.venv/bin/python" -P -S -c "import tessvar") 2>&1 |
          tail -1 || true)
expected="ImportError: Python version mismatch: module was compiled for Python $version, but the"
expected+=" interpreter version is incompatible: $setup_version."
[ "$refusal" = "$expected" ] || fail "the set-up's interpreter says \"$refusal\", not \"$expected\""
say "the set-up's interpreter refuses it: ${refusal:0:100}..."
say "passed"

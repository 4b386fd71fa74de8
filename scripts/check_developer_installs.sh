#!/usr/bin/env bash
# The CPU-only variant built as a developer builds it, each in a fresh copy of the sources, each
# followed by `import tessvar` from that tree and a call: `python setup.py build_ext --inplace`
# (the set-up's .venv, importing from the tree itself), `pip install --no-build-isolation -e .`
# and `pip install -e .` (pip's isolated build environment, with its own torch), the last two in
# an environment holding the set-up's packages but not its tessvar, imported from another folder.
# MAX_JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/developer-installs
export TESSVAR_BUILD=cpu MAX_JOBS=${MAX_JOBS:-$(nproc)}
say() { echo "check_developer_installs: $*"; }
fail() { echo "check_developer_installs: FAILED: $*" >&2; exit 1; }

# In folder $1, `import tessvar` by the command $3... gives the CPU-only build of the tree $2, and
# it runs.
imports_from() {
  (cd "$1" && "${@:3}" - "$2") <<'PY' || fail "import tessvar does not give the build of $2"
import json, pathlib, sys, torch, tessvar
tree, folder = pathlib.Path(sys.argv[1]), pathlib.Path(tessvar.__file__).parent
assert folder == tree / "tessvar", f"tessvar imported from {folder}, not from {tree}"
assert json.loads((folder / "build.json").read_text())["variant"] == "cpu"
poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0], [0.5, 0, 0, 0, 0, 0, 1]])
patches = torch.zeros(1, 3, 3, 3); patches[0, 0], patches[0, 1], patches[0, 2] = 100, 80, 0.4
e = torch.tensor([0]), torch.tensor([1]), torch.tensor([0])
coords = tessvar.reproject(poses, patches, torch.tensor([[200.0, 190, 100, 80]]), *e)
assert coords[0, 0, :, 1, 1].tolist() == [140.0, 80.0], coords
print(f"  import tessvar: {tessvar.__file__}")
PY
}

# A virtual environment with the packages of the set-up's .venv, linked entry by entry, but not its
# tessvar. pip must change none of them: the installs take --no-deps (torch is there).
linked_venv() {
  "$root/.venv/bin/python" -m venv --without-pip "$1"
  local site
  site=$("$1/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  "$root/.venv/bin/python" -c 'import site, sys; print("\n".join(p for p in sys.path if p.endswith("site-packages")))' |
    while read -r folder; do
      for entry in "$folder"/*; do
        case ${entry##*/} in tessvar*|__editable__*|*.pth) continue ;; esac
        [ -e "$site/${entry##*/}" ] || ln -s "$entry" "$site/${entry##*/}"
      done
    done
}

rm -rf "$out" && mkdir -p "$out/run"

say "python setup.py build_ext --inplace"
scripts/copy_sources.sh "$out/inplace"
(cd "$out/inplace" && "$root/.venv/bin/python" setup.py -q build_ext --inplace) > "$out/inplace.log" 2>&1 ||
  { tail -20 "$out/inplace.log"; fail "build_ext --inplace"; }
# Run in the tree, the interpreter finds the tree's tessvar first.
imports_from "$out/inplace" "$out/inplace" "$root/.venv/bin/python"

linked_venv "$out/venv"
editable() {  # name, then pip's options
  local tree=$out/$1
  say "pip install ${*:2} ."
  scripts/copy_sources.sh "$tree"
  (cd "$tree" && "$out/venv/bin/python" -m pip install --no-deps "${@:2}" .) > "$tree.log" 2>&1 ||
    { tail -20 "$tree.log"; fail "pip install ${*:2} ."; }
  imports_from "$out/run" "$tree" "$out/venv/bin/python" -P
  "$out/venv/bin/python" -m pip uninstall -q -y tessvar
}
editable editable-without-isolation --no-build-isolation -e
editable editable-isolated -e
rm -rf "$out"
say "passed"

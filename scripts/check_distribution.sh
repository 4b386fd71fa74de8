#!/usr/bin/env bash
# The distribution, installed as users install it. Builds the sdist and, from it, a wheel in pip's
# isolated build environment (gone once the wheel is made), and repairs the wheel to a manylinux
# tag with auditwheel, leaving torch's and CUDA's libraries to the torch installed beside it;
# installs the wheel into a fresh virtual environment with the pinned torch and runs the README
# quick start there, from another folder, importing tessvar before torch, and with the wheel's
# demo extra the demo. Then, in a fresh environment with another torch release (OTHER_TORCH): pip
# would replace that torch with the pinned release to install the wheel with its dependencies,
# the wheel installed without them is refused at import with a plain message, an isolated build
# stops before installing, and a build against that torch installs without touching it and runs.
# build/dist/venv keeps the wheel installed, for checks of the installed package that follow; the
# other environment, the size of a torch install, is removed once checked, since CI shares the
# disk with whatever else the machine holds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/dist
other=${OTHER_TORCH:-2.15.0}
pinned=$(grep -E '^torch==' requirements.txt)
# Device code for one architecture: the set-up's build covers them all, this checks the package.
export TORCH_CUDA_ARCH_LIST=${TORCH_CUDA_ARCH_LIST:-8.0+PTX}
export MAX_JOBS=${MAX_JOBS:-$(nproc)}
say() { echo "check_distribution: $*"; }
fail() { echo "check_distribution: FAILED: $*" >&2; exit 1; }
torch_of() { "$1/bin/python" -c 'import importlib.metadata as m; print(m.version("torch"))'; }
fresh_venv() { rm -rf "$1"; python3.11 -m venv "$1"; "$1/bin/pip" install -q "${@:2}"; }
quick_start() {  # runs the README quick start in venv $1, from a folder outside the clone
  (cd "$out/run" && "$1/bin/python" -P - "$root/README.md") <<'PY'
import re, sys
# Before torch: the shared object finds torch's libraries through its own RUNPATH (once loaded,
# the module imports torch itself, to register the fake kernel of one of its operators).
import tessvar
readme = open(sys.argv[1]).read().split("## Python quick start", 1)[1]
scope = {}
exec(re.search(r"```python\n(.*?)```", readme, re.S).group(1), scope)
error = max((scope["poses"] - scope["true_poses"]).abs().max().item(),
            (scope["patches"] - scope["true_patches"]).abs().max().item())
assert error < 1e-5, error
print(f"  quick start from {tessvar.__file__}: largest error {error:.1e}")
PY
}
rm -rf "$out" && mkdir -p "$out/run"

say "sdist"
.venv/bin/python -m build --sdist --no-isolation --outdir "$out" . > "$out/sdist.log" 2>&1 ||
  { tail -20 "$out/sdist.log"; fail "the sdist does not build"; }
sdist=$(ls "$out"/tessvar-*.tar.gz)
tracked=$(git ls-files csrc cmake tessvar tessvar-stubs tests sim examples scripts | sort)
missing=$(comm -23 <(echo "$tracked") \
                   <(tar -tzf "$sdist" | sed 's,^[^/]*/,,' | sort))
[ -z "$missing" ] || fail "the sdist lacks $missing"

say "wheel from the sdist, in pip's isolated build environment ($TORCH_CUDA_ARCH_LIST)"
.venv/bin/pip wheel -q --no-deps -w "$out" "$sdist" > "$out/wheel.log" 2>&1 ||
  { tail -20 "$out/wheel.log"; fail "the wheel does not build from the sdist"; }
built=$(ls "$out"/tessvar-*.whl)

# The libraries of torch and of its CUDA runtime come with the torch installed beside tessvar,
# whose release the wheel requires: they are left out, not copied into the wheel.
excluded=("libc10*.so" "libtorch*.so" "libcudart.so.*")
say "repairing $(basename "$built") with auditwheel, leaving out ${excluded[*]}"
PATH=$root/.venv/bin:$PATH .venv/bin/auditwheel repair -w "$out/repaired" \
  "${excluded[@]/#/--exclude=}" "$built" > "$out/repair.log" 2>&1 ||
  { tail -20 "$out/repair.log"; fail "auditwheel does not repair the wheel"; }
wheel=$(ls "$out"/repaired/tessvar-*.whl)
# auditwheel show counts the left-out libraries as outside every manylinux policy (its overall
# tag); the tag of the symbols the wheel uses is what the repair gave it.
PATH=$root/.venv/bin:$PATH .venv/bin/auditwheel show --json "$wheel" > "$out/show.json"
.venv/bin/python - "$wheel" "$out/show.json" "${excluded[@]}" <<'PY' || fail "auditwheel show: $(cat "$out/show.json")"
import fnmatch, json, sys
from pathlib import Path
wheel, show, excluded = Path(sys.argv[1]), json.loads(Path(sys.argv[2]).read_text()), sys.argv[3:]
tag = wheel.stem.split("-")[-1]
assert tag.startswith("manylinux_") and show["sym_tag"] == tag, (tag, show["sym_tag"])
others = [lib for lib in show["external_libs"] if not any(fnmatch.fnmatch(lib, p) for p in excluded)]
assert not others, f"libraries outside the manylinux policy besides torch's: {others}"
print(f"  auditwheel show: {wheel.name}, symbols within {show['sym_tag']}, outside the policy "
      f"only torch's and CUDA's {sorted(show['external_libs'])}")
PY

say "fresh environment with $pinned: install the wheel, run the quick start"
fresh_venv "$out/venv" "$pinned"
"$out/venv/bin/pip" install -q "$wheel"
[ "$(torch_of "$out/venv")" = "${pinned#torch==}" ] || fail "installing the wheel replaced torch"
module=$(ls "$out"/venv/lib/python3.11/site-packages/tessvar/tessvar.*.so)
runpath=$(readelf -d "$module" | sed -n 's/.*RUNPATH.*\[\(.*\)\]/\1/p')
[[ "$runpath" == \$ORIGIN* && "$runpath" != *:/* ]] || fail "RUNPATH $runpath is not relative"
quick_start "$out/venv"

say "the demo extra: the demo runs with what it declares, from the clone's examples/ and sim/"
"$out/venv/bin/pip" install -q "$wheel[demo]"
mkdir "$out/demo" && ln -s "$root/examples" "$root/sim" "$out/demo/"
(cd "$out/run" && PYTHONPATH="$out/demo" "$out/venv/bin/python" -P -m examples.demo --frames 8 \
   --device cpu --out "$out/run/demo") > "$out/demo.log" 2>&1 ||
  { tail -20 "$out/demo.log"; fail "the demo does not run with tessvar[demo]"; }
echo "  $(grep "^ATE" "$out/demo.log")"

say "fresh environment with torch $other"
fresh_venv "$out/venv-other" "torch==$other" setuptools ninja
# With its dependencies, pip makes room for the wheel by replacing the torch of the environment.
"$out/venv-other/bin/pip" install -q --dry-run --report "$out/plan.json" "$wheel"
plan=$(.venv/bin/python - "$out/plan.json" <<'PY'
import json, sys
print(" ".join(f"{p['metadata']['name']}=={p['metadata']['version']}"
               for p in json.load(open(sys.argv[1]))["install"]))
PY
)
[[ " $plan " == *" $pinned "* ]] || fail "installing the wheel would install $plan, not $pinned"
echo "  pip install of the wheel would install: $plan (replacing torch $other)"
"$out/venv-other/bin/pip" install -q --no-deps "$wheel"
refusal=$( (cd "$out/run" && "$out/venv-other/bin/python" -P -c "import tessvar") 2>&1 || true)
release=$(echo "${pinned#torch==}" | cut -d. -f1,2)
echo "$refusal" | grep -q "^ImportError: tessvar was built against torch $release, found" ||
  fail "the wheel built against torch $release imports under torch $other: $refusal"
echo "  $(echo "$refusal" | tail -1 | cut -c1-100)..."
"$out/venv-other/bin/pip" uninstall -q -y tessvar

if "$out/venv-other/bin/pip" install -q "$sdist" > "$out/isolated.log" 2>&1; then
  fail "an isolated build installed over torch $other"
fi
grep -q "installing would replace yours" "$out/isolated.log" || { cat "$out/isolated.log"; fail "no reason given"; }
echo "  isolated build stops: $(grep -o "this environment has torch [^,]*" "$out/isolated.log")"

TESSVAR_BUILD=cpu "$out/venv-other/bin/pip" install -q --no-build-isolation "$sdist" \
  > "$out/other.log" 2>&1 || { tail -20 "$out/other.log"; fail "no build against torch $other"; }
[ "$(torch_of "$out/venv-other")" = "$other" ] || fail "installing replaced torch $other"
quick_start "$out/venv-other"
rm -rf "$out/venv-other"
say "passed"

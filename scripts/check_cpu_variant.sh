#!/usr/bin/env bash
# Builds the CPU-only variant beside the installed one and checks that it imports and runs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/cpu-variant
echo "check_cpu_variant: building the CPU-only module into $out"
TESSVAR_BUILD=cpu MAX_JOBS=${MAX_JOBS:-$(nproc)} .venv/bin/python setup.py -q build_ext \
  --build-lib "$out/lib" --build-temp "$out/temp"
# -P: the clone's own tessvar/ folder must not shadow the one under test.
PYTHONPATH="$out/lib" .venv/bin/python -P - <<'PY'
import json, pathlib, torch, tessvar
assert json.loads(pathlib.Path(tessvar.__file__).with_name("build.json").read_text())["variant"] == "cpu"
poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0], [0.5, 0, 0, 0, 0, 0, 1]])
patches = torch.zeros(1, 3, 3, 3); patches[0, 0], patches[0, 1], patches[0, 2] = 100, 80, 0.4
e = torch.tensor([0]), torch.tensor([1]), torch.tensor([0])
coords = tessvar.reproject(poses, patches, torch.tensor([[200.0, 190, 100, 80]]), *e)
assert coords[0, 0, :, 1, 1].tolist() == [140.0, 80.0], coords
print("CPU-only variant builds and runs:", tessvar.__file__)
PY

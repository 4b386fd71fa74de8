"""Peak extra resident memory of one forward call, in a fresh process (Linux).

    python bench/peak_memory.py SIZE IMPLEMENTATION ITERATIONS   (IMPLEMENTATION: tessvar | torch)

Prints one JSON line: the growth of the peak resident set over the resident set just before the
call, in bytes, and the call's wall seconds. The peak is reset first by writing 5 to
/proc/self/clear_refs.
"""

import json
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import tessvar  # noqa: E402
from bench import torch_peer  # noqa: E402
from bench.problems import problem  # noqa: E402


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def main():
    size, implementation, iterations = sys.argv[1], sys.argv[2], int(sys.argv[3])
    forward = {"tessvar": tessvar.forward, "torch": torch_peer.forward}[implementation]
    scene = problem(size)
    args = scene.forward_args(frame_begin=2, iterations=iterations)
    forward(*scene.clone().forward_args(frame_begin=2, iterations=1))  # libraries' own set-up
    Path("/proc/self/clear_refs").write_text("5")
    before = status_kib("VmRSS")
    start = time.perf_counter()
    forward(*args)
    seconds = time.perf_counter() - start
    print(json.dumps({"size": size, "implementation": implementation, "edges": scene.num_edges,
                      "frames": scene.num_frames, "seconds": seconds,
                      "peak_extra_bytes": (status_kib("VmHWM") - before) * 1024}))


if __name__ == "__main__":
    main()

"""Every float: python -m tests.device_trig [THREADS] builds under build/device-trig and compares
the device sine and cosine with the CUDA library's on all 2^32 inputs."""

import subprocess
import sys

from . import HERE, build, missing

if __name__ == "__main__":
    if missing():
        sys.exit(missing())
    folder = HERE.parents[1] / "build" / "device-trig"
    folder.mkdir(parents=True, exist_ok=True)
    threads = sys.argv[1] if len(sys.argv) > 1 else "4"
    sys.exit(subprocess.run([str(build(folder)), threads, "all"]).returncode)

#!/usr/bin/env bash
# Builds the CPU-only variant with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs the Python tests, fuzz suite included, against it. Extra arguments go to
# pytest. Fails on any sanitizer report; reports are kept in build/sanitize/reports.
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded. Leak detection is
# off: CPython and torch keep allocations alive until exit by design; tests/test_leaks.py measures
# growth over repeated calls instead, and is left out here because ASan's quarantine of freed
# memory grows the resident set on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/sanitize
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

TESSVAR_BUILD=cpu CFLAGS="$flags" LDFLAGS="$flags" MAX_JOBS=${MAX_JOBS:-$(nproc)} \
  .venv/bin/python setup.py -q build_ext --build-lib "$out/lib" --build-temp "$out/temp"

reports="$PWD/$out/reports"
rm -rf "$reports" && mkdir -p "$reports"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

# The tests must import the instrumented module, not the one in the repository root.
PYTHONPATH="$out/lib" .venv/bin/python -P -c "
import sys, tessvar
sys.exit(None if '/$out/' in tessvar.__file__ else f'imported {tessvar.__file__}')"

status=0
.venv/bin/python -m pytest -o pythonpath="$out/lib ." -p no:cacheprovider \
  --ignore=tests/test_leaks.py "$@" || status=$?

# The logs also hold the runtimes' warnings; a report is an error or a runtime error.
found=$(cat "$reports"/* 2>/dev/null | grep -cE "ERROR: AddressSanitizer|runtime error:" || true)
echo "sanitizer reports: $found (logs in $reports)"
[ "$found" -eq 0 ] || { cat "$reports"/*; exit 1; }
exit "$status"

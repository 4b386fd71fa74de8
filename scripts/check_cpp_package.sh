#!/usr/bin/env bash
# The C++ package, used as a C++ program uses it. Against the tessvar installed in the
# environment of PYTHON (default .venv/bin/python): checks that the operator library links
# neither libtorch_python nor libpython, builds the C++ quick start (examples/cpp) with CMake from
# a clean build folder (find_package(tessvar) with CMAKE_PREFIX_PATH naming the installed package
# and Torch_DIR the installed torch's), checks that the program needs no Python library, runs it
# in an empty environment, and compares what it prints with what the README's Python quick start
# prints in the same environment. MAX_JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-.venv/bin/python}
[[ "$python" = /* ]] || python=$root/$python
out=$root/build/cpp-package
say() { echo "check_cpp_package: $*"; }
fail() { echo "check_cpp_package: FAILED: $*" >&2; exit 1; }
rm -rf "$out" && mkdir -p "$out/run"
# -P and another folder: the clone's own tessvar/ must not stand in for the installed package.
in_env() { (cd "$out/run" && "$python" -P "$@"); }

package=$(in_env -c 'import importlib.util as u; print(u.find_spec("tessvar").submodule_search_locations[0])')
torch_dir=$(in_env -c 'import importlib.util as u, pathlib; print(pathlib.Path(u.find_spec("torch").origin).parent / "share/cmake/Torch")')
library=$package/lib/libtessvar.so
say "package $package"
[ -f "$library" ] || fail "no library at $library"

python_libraries() { grep -E 'lib(torch_)?python' || true; }
found=$(readelf -d "$library" | grep NEEDED | python_libraries)
[ -z "$found" ] || fail "the library needs $found"
found=$(nm -D --undefined-only "$library" | awk '$NF ~ /^_?Py/ { print $NF }' | head -5)
[ -z "$found" ] || fail "the library asks for Python symbols: $found"
say "the library links libtorch only: $(readelf -d "$library" | sed -n 's/.*NEEDED.*\[\(lib\(c10\|torch\)[^]]*\)\]/\1/p' | tr '\n' ' ')"

say "building examples/cpp"
cmake -S examples/cpp -B "$out/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$package" -DTorch_DIR="$torch_dir" > "$out/configure.log" 2>&1 ||
  { tail -30 "$out/configure.log"; fail "cmake does not configure examples/cpp"; }
cmake --build "$out/build" -j "${MAX_JOBS:-$(nproc)}" > "$out/build.log" 2>&1 ||
  { tail -30 "$out/build.log"; fail "examples/cpp does not build"; }
program=$out/build/quick_start
found=$(ldd "$program" | python_libraries)
[ -z "$found" ] || fail "the program loads $found"

cpp=$(cd "$out/run" && env -i PATH=/usr/bin:/bin "$program") || fail "the program exits with $?"
python_output=$(in_env - "$root/README.md" <<'PY'
import re, sys
text = open(sys.argv[1]).read().split("## Python quick start", 1)[1]
exec(re.search(r"```python\n(.*?)```", text, re.S).group(1), {})
PY
)
say "C++:    $cpp"
say "Python: $python_output"
[ "$cpp" = "$python_output" ] || fail "the C++ quick start prints another result than the Python one"
say "passed"

#!/usr/bin/env bash
# The C++ package, used as a C++ program uses it. Against the tessvar installed in the
# environment of PYTHON (default .venv/bin/python): checks that the operator library links
# neither libtorch_python nor libpython, builds the C++ quick start (examples/cpp) with CMake from
# a clean build folder (find_package(tessvar) with CMAKE_PREFIX_PATH naming the installed package
# and Torch_DIR the installed torch's), checks that the program needs no Python library, runs it
# in an empty environment (nothing on LD_LIBRARY_PATH), and compares what it prints with what the
# README's Python quick start prints in the same environment. Then the same against the package
# installed apart from torch, with `pip install --no-deps --target` of the wheel WHEEL (without
# WHEEL, a copy of the installed package's folder stands in: the files such an install holds),
# and the environment's torch. MAX_JOBS sets the build's parallel jobs.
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

# Builds examples/cpp in folder $2 against the package in folder $1, runs it in an empty
# environment and compares what it prints with the Python quick start's output.
build_and_run() {
  cmake -S examples/cpp -B "$2" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$1" -DTorch_DIR="$torch_dir" > "$2.configure.log" 2>&1 ||
    { tail -30 "$2.configure.log"; fail "cmake does not configure examples/cpp"; }
  cmake --build "$2" -j "${MAX_JOBS:-$(nproc)}" > "$2.build.log" 2>&1 ||
    { tail -30 "$2.build.log"; fail "examples/cpp does not build"; }
  local program=$2/quick_start cpp
  found=$(ldd "$program" | python_libraries)
  [ -z "$found" ] || fail "the program loads $found"
  cpp=$(cd "$out/run" && env -i PATH=/usr/bin:/bin "$program") || fail "the program exits with $?"
  say "C++:    $cpp"
  [ "$cpp" = "$python_output" ] || fail "the C++ quick start prints another result than the Python one"
}

python_output=$(in_env "$root/scripts/readme_quick_start.py" "$root/README.md")
say "Python: $python_output"
say "building examples/cpp against $package"
build_and_run "$package" "$out/build"

apart=$out/apart-from-torch
wheel=${WHEEL:-}
if [ -n "$wheel" ]; then
  [[ "$wheel" = /* ]] || wheel=$root/$wheel
  in_env -m pip install -q --no-deps --target "$apart" "$wheel"
else
  mkdir -p "$apart" && cp -r "$package" "$apart/"
fi
say "building examples/cpp against $apart/tessvar, installed apart from torch"
build_and_run "$apart/tessvar" "$out/build-apart"
say "passed"

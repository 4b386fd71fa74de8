#!/usr/bin/env bash
# Builds the Ceres peer into build/ceres under the repository root.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

if ! dpkg-query -W -f='${Status}' libceres-dev 2>/dev/null | grep -q "install ok installed"; then
  apt-get update
  apt-get install -y libceres-dev
fi

cmake -S "$here" -B "$root/build/ceres" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/ceres" --parallel

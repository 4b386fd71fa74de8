#!/usr/bin/env bash
# Copies the sources into the folder DEST as a clone of this tree would have them once its changes
# are committed: the tracked files and the new ones git does not ignore, nothing built.
#   scripts/copy_sources.sh DEST
set -euo pipefail
dest=${1:?usage: scripts/copy_sources.sh DEST}
mkdir -p "$dest"
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard | tar -c --null -T - | tar -x -C "$dest"

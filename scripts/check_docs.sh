#!/usr/bin/env bash
# Builds the documentation (mkdocs.yml, docs/) into build/site with MkDocs in strict mode, so a
# warning fails the build: a link to a missing page or heading, a page left out of the navigation.
# The pages' code blocks and the README's links are checked by tests/test_readme.py.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m mkdocs build --strict --quiet
echo "check_docs: passed, the site is in build/site"

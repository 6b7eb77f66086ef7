#!/usr/bin/env bash
# Installs Velkoro into this machine's Python and runs a first program with it: a sharded
# database in a temporary directory, a table, rows per tenant, a logical query, a checkpoint and a
# close. Exits non-zero when the installation or the program fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh

echo "building and installing velkoro ..."
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .

# Run from outside the tree so that the installed package is the one imported.
program="$PWD/python/examples/quickstart.py"
(cd /tmp && "$PY" "$program")

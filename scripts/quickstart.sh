#!/usr/bin/env bash
# Installs Velkoro into this machine's Python and runs a first program with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh

echo "building and installing velkoro ..."
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation .

"$PY" - <<'PYEOF'
import velkoro

print("velkoro", velkoro.__version__)
print("exception classes:")
for name in velkoro.__all__:
    cls = getattr(velkoro, name)
    if isinstance(cls, type) and issubclass(cls, BaseException):
        base = cls.__bases__[0].__name__
        print(f"  {name:26} base={base:26} code={cls.code:22} retryable={cls.retryable}")
PYEOF

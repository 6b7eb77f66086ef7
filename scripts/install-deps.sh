#!/usr/bin/env bash
# Installs what building and testing Velkoro needs on a Debian machine. Idempotent and quiet:
# it does nothing when everything is already there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/python-env.sh"

APT_PACKAGES=(build-essential g++ pkg-config git ccache libsqlite3-dev libgtest-dev
              libbenchmark-dev clang-19 libclang-rt-19-dev python3-dev python3-venv)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Python tools: the build backend, the build tools it drives, the test runner, the BLAKE3
# reference used by differential tests and the stable-ABI checker of the built extension.
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as m, sys
need = {"pytest": None, "scikit-build-core": (0, 10), "ninja": None, "cmake": (3, 24), "blake3": None,
        "abi3audit": None}
for name, minimum in need.items():
    version = m.version(name)
    if minimum and tuple(int(p) for p in version.split(".")[:2]) < minimum:
        sys.exit(1)
PYEOF
then
  echo "installing Python tools"
  "$PY" -m pip install -q --disable-pip-version-check \
    pytest "scikit-build-core>=0.10" ninja "cmake>=3.24" blake3 abi3audit
fi

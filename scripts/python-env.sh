# Sourced by the other scripts: picks the Python interpreter the project installs into.
# An interpreter whose packages the system manages (PEP 668) gets a virtual environment in
# .venv instead, so that pip never fights the system's package manager.
VELKORO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
velkoro_python() {
  local base="${PYTHON:-python3}"
  local stdlib
  stdlib="$("$base" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')"
  if [[ -f "$stdlib/EXTERNALLY-MANAGED" && -z "${VIRTUAL_ENV:-}" ]]; then
    if [[ ! -x "$VELKORO_ROOT/.venv/bin/python" ]]; then
      "$base" -m venv "$VELKORO_ROOT/.venv" >/dev/null
    fi
    echo "$VELKORO_ROOT/.venv/bin/python"
  else
    command -v "$base"
  fi
}
PY="$(velkoro_python)"
# Build caches are shared between build directories and clones of the tree.
export CCACHE_BASEDIR="$VELKORO_ROOT"
export CCACHE_NOHASHDIR=true
# Tools that pip installs (cmake, ninja) come first on the path.
PATH="$(dirname "$PY"):$PATH"
export PATH

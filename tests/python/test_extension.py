"""The built extension: what it exports, and which interpreters may import it."""

import importlib.util
import shutil
import subprocess
import sys
import textwrap

import pytest

from velkoro import _velkoro


def test_only_the_module_initialiser_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _velkoro.__file__],
                             capture_output=True, text=True, check=True).stdout
    symbols = sorted(line.split()[-1] for line in listing.splitlines() if line.strip())
    assert symbols == ["PyInit__velkoro"]


def test_a_fresh_import_reuses_the_classes():
    spec = importlib.util.find_spec("velkoro._velkoro")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _velkoro
    for name in ("Config", "CancellationToken", "Cursor", "BusyError", "VelkoroError"):
        assert getattr(again, name) is getattr(_velkoro, name), name
    assert again.__all__ == _velkoro.__all__


def test_sub_interpreters_are_refused():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import velkoro
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import velkoro")
        except interpreters.RunFailedError as failure:
            print(failure)
        else:
            print("imported")
        finally:
            interpreters.destroy(interpreter)
        # The first interpreter keeps its module.
        print(velkoro.Config().shards)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    refusal, shards = done.stdout.splitlines()
    # The failure crosses back as text naming the class and its message.
    assert "ImportError" in refusal
    assert refusal.endswith(": velkoro._velkoro does not support sub-interpreters")
    assert shards == "4"

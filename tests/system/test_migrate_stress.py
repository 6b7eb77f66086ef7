"""A short run of migrate_stress.py: migrations cancelled and timed out at random moments while
other threads run interrupted statements, then a few child processes killed in the middle of
the same work. No database may end up degraded, no reopen may fail and no acknowledged write may
be lost (the script's longer runs are made by hand)."""

import os
import random
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "migrate_stress.py")


@pytest.mark.slow
def test_interrupted_migrations_never_degrade_the_database(tmp_path):
    seed = int(os.environ.get("VELKORO_SYSTEM_SEED", "0")) or random.randrange(1, 1 << 30)
    done = subprocess.run([sys.executable, SCRIPT, "--duration", "15", "--rounds", "8", "--rows", "24000",
                           "--kill-max", "1.0", "--seed", str(seed), "--directory", str(tmp_path / "db")],
                          capture_output=True, text=True, timeout=600)
    print(done.stdout)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert done.stdout.strip().endswith(f"passed: seed {seed}")

"""A process that exits while the engine is busy exits cleanly.

The database runtime runs on native threads that go on working (a schema migration, the open of
a database) while the interpreter finalizes and the process's exit handlers destroy static
objects. Nothing those threads read may be destroyed then. Each run ends a process at another
moment of the work that daemon threads keep going, and requires a plain exit with nothing on
stderr.

The runs of a kind of work share its data directories: the catalogs grow with every migration,
and so does the validation work an open or a migration does on the runtime's threads.
"""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

# The step each of THREADS daemon threads repeats until the process exits: a migration of a
# database of its own (the migrations of one database exclude each other), or an open and close of
# the kind's one directory. The migrated databases stay referenced: a dropped database stops
# admitting work.
LOOPS = {
    "migrate": """
        databases = [velkoro.open(os.path.join(path, str(thread)), shards=2) for thread in range(THREADS)]
        sessions = [database.session(routing_key="k") for database in databases]
        def step(thread, n):
            sessions[thread].migrate(f"CREATE TABLE t{run}_{n} (x)")
    """,
    "open": """
        def step(thread, n):
            velkoro.open(path, shards=2).close()
    """,
}

SCRIPT = """
    import ctypes, os, sys, threading, time
    # Exit handlers run in the reverse order of their registration, so this one, registered
    # before the module is loaded, runs after the module's static destructors: usleep(300000)
    # keeps the process alive long enough for a runtime thread to trip over a destroyed static,
    # instead of the process ending first.
    libc = ctypes.CDLL(None)
    libc.__cxa_atexit(ctypes.cast(libc.usleep, ctypes.c_void_p), ctypes.c_void_p(300000), None)
    import velkoro
    path, run, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    THREADS = 4
    {loop}
    stepped = threading.Event()
    failures = []

    def loop(thread):
        n = 0
        try:
            while True:
                step(thread, n)
                n += 1
                stepped.set()
        except BaseException as failure:
            failures.append(failure)
            stepped.set()
            raise

    for thread in range(THREADS):
        threading.Thread(target=loop, args=(thread,), daemon=True).start()
    if not stepped.wait(300):
        sys.exit("no step completed")
    if failures:
        sys.exit(f"a step failed: {{failures}}")
    # The process exits this long into the loop: the delays of the runs spread the exit over the
    # phases of the work.
    time.sleep(delay)
"""

# Freed memory is overwritten at once (no per-thread cache keeps it intact), so that reading a
# destroyed static fails loudly.
ENV = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.perturb=165:glibc.malloc.tcache_count=0")

DELAYS = [0.05, 0.15, 0.25, 0.4, 0.55, 0.7, 0.9]


def run_exits(kind, path):
    """Runs the script of `kind` once per delay, one after the other (they share `path`), and
    returns the outcome of each run that failed."""
    script = textwrap.dedent(SCRIPT).format(loop=textwrap.dedent(LOOPS[kind]).strip())
    failures = []
    for run, delay in enumerate(DELAYS):
        try:
            done = subprocess.run([sys.executable, "-X", "dev", "-X", "faulthandler", "-c", script, path, str(run),
                                   str(delay)], capture_output=True, text=True, timeout=600, env=ENV)
        except subprocess.TimeoutExpired as expired:
            failures.append((kind, delay, "timed out", expired.stderr))
            continue
        if done.returncode != 0 or done.stderr:
            failures.append((kind, delay, done.returncode, done.stderr[-3000:]))
    return failures


def test_processes_exit_cleanly_while_runtime_threads_migrate_and_open(tmp_path):
    # Both kinds run at once; within a kind, the runs take turns on its directory.
    with ThreadPoolExecutor(len(LOOPS)) as pool:
        outcomes = list(pool.map(lambda kind: run_exits(kind, str(tmp_path / kind)), LOOPS))
    failures = [failure for outcome in outcomes for failure in outcome]
    assert not failures, failures

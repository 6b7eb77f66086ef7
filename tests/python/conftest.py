"""Shared helpers of the Python tests that open databases."""

import os
import sqlite3
import time

import pytest

import velkoro

# Runs forever unless interrupted: one row at the end, so no result limit stops it first.
ENDLESS_QUERY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
# About a third of a second of SQLite work for n = 2,000,000.
COUNTING_QUERY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT count(*) FROM c"


def _runtime_tasks():
    """The thread ids of this process's threads named "velkoro-python"."""
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == "velkoro-python":
                    yield task
        except FileNotFoundError:
            pass  # the thread ended while we looked


def runtime_threads():
    """The number of threads of this process named "velkoro-python"."""
    return sum(1 for _ in _runtime_tasks())


def runtime_threads_once_joined(limit=2.0):
    """runtime_threads() once the threads already joined have left /proc, where a joined thread
    stays listed for a moment while the kernel finishes its exit (longer on a loaded machine).
    A thread nobody joined stays for its ten-second keep-alive, so `limit` still tells them
    apart."""
    end = time.monotonic() + limit
    while (count := runtime_threads()) and time.monotonic() < end:
        time.sleep(0.001)
    return count


def _runtime_cpu_seconds():
    """The CPU time each "velkoro-python" thread has used, by thread id."""
    tick = 1 / os.sysconf("SC_CLK_TCK")
    used = {}
    for task in _runtime_tasks():
        try:
            with open(f"/proc/self/task/{task}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended while we looked
        used[task] = (int(fields[11]) + int(fields[12])) * tick  # utime and stime
    return used


def runtime_work_running(limit=60.0):
    """True once some runtime thread has done more than 30 ms of CPU work since this call began
    (False after `limit` seconds without). The statement work of a call runs on the runtime's
    threads, so this shows a long CPU-bound statement running; nothing else spends that long on
    them, since their waits and hand-off spins are short."""
    before = _runtime_cpu_seconds()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if any(used - before.get(task, 0.0) > 0.03 for task, used in _runtime_cpu_seconds().items()):
            return True
        time.sleep(0.001)
    return False


def shard_file(data_dir, shard):
    return os.path.join(data_dir, "shards", f"{shard:04d}.sqlite")


def read_shard(data_dir, shard, sql, params=()):
    """Rows of `sql` read straight from one shard file with the standard library."""
    connection = sqlite3.connect(f"file:{shard_file(data_dir, shard)}?mode=ro", uri=True)
    try:
        return connection.execute(sql, params).fetchall()
    finally:
        connection.close()


def wait_until_session_lock_held(session, failure="no call ever held the session lock"):
    """Returns once a call of `session` holds its lock. A statement call holds the session lock
    from before its SQLite work starts until after it ends, so the lock is held once that work is
    seen running (runtime_work_running): the call must be a long CPU-bound statement and the
    only work running meanwhile."""
    if not runtime_work_running():
        pytest.fail(failure)


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def db(data_dir):
    # No engine-wide request timeout: on a machine loaded enough, the tests' long statements take
    # longer than the default 30 s, and a test that wants a deadline passes its own timeout_ms.
    database = velkoro.open(data_dir, config=velkoro.Config(shards=4, request_timeout_ms=0))
    yield database
    database.close()

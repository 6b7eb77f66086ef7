"""Shared helpers of the Python tests that open databases."""

import os
import sqlite3
import threading

import pytest

import velkoro

# Runs forever unless interrupted: one row at the end, so no result limit stops it first.
ENDLESS_QUERY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
# About a third of a second of SQLite work for n = 2,000,000.
COUNTING_QUERY = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT count(*) FROM c"


def runtime_threads():
    """The number of threads of this process named "velkoro-python"."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == "velkoro-python":
                    count += 1
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return count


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
    """Returns once a call of `session` holds its lock: a state read then cannot finish."""
    for _ in range(500):
        probe = threading.Thread(target=lambda: session.state)
        probe.start()
        probe.join(0.05)
        if probe.is_alive():
            return
    pytest.fail(failure)


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def db(data_dir):
    database = velkoro.open(data_dir, shards=4)
    yield database
    database.close()

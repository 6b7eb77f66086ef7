"""32 threads over 8 shards for a while: writes, reads, logical reads, cursors, cancellations and
deadlines at once, then a close while they still run. Nothing hangs, no thread of the database
outlives it, and the rows on disk are exactly the acknowledged inserts."""

import gc
import itertools
import os
import random
import threading
import time

import pytest

import velkoro
from system_support import USERS_DDL, connect_readonly, register_users_table, shard_of_key, shard_path

SHARDS = 8
THREADS = 32
SECONDS = float(os.environ.get("VELKORO_LOAD_SECONDS", "30"))


def runtime_threads():
    """The thread ids of this process whose name starts with "velkoro"."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as handle:
                if handle.read().startswith("velkoro"):
                    found.add(int(task))
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return found


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.acknowledged = {}  # id -> key
        self.outcomes = {}

    def count(self, what):
        with self.lock:
            self.outcomes[what] = self.outcomes.get(what, 0) + 1


@pytest.mark.slow
def test_mixed_load_then_close(tmp_path):
    gc.collect()
    earlier = runtime_threads()  # of databases that earlier tests left to the collector
    directory = tmp_path / "db"
    # A table in the catalog, so that logical reads scatter over every shard.
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate(USERS_DDL)
    register_users_table(directory)
    database = velkoro.open(directory, shards=SHARDS)

    ledger = Ledger()
    ids = itertools.count(1)
    stop = threading.Event()
    shared_session = database.session()
    # The query road needs a routing key before it reads the text; with the table in the catalog
    # the statement's own key chooses the shard, so any key serves and none is ever changed.
    shared_session.set_routing_key("shared")
    unexpected = []

    def report(text):
        with ledger.lock:
            unexpected.append(text)

    def interruptible(what, call):
        """A call that may finish or be interrupted, and nothing else."""
        try:
            call()
            ledger.count(f"{what} finished first")
        except (velkoro.CancelledError, velkoro.DeadlineExceededError) as error:
            ledger.count(type(error).__name__)

    def known_id(rng):
        with ledger.lock:
            return rng.choice(list(ledger.acknowledged)[-500:]) if ledger.acknowledged else 1

    def worker(number):
        rng = random.Random(number)
        own = database.session()
        own.set_routing_key(f"worker-{number}")
        while not stop.is_set():
            session = shared_session if rng.random() < 0.2 else own
            action = rng.random()
            try:
                if action < 0.4:
                    row_id = next(ids)
                    options = {}
                    if rng.random() < 0.1:
                        options["timeout_ms"] = rng.randrange(1, 3)
                    if rng.random() < 0.05:
                        token = velkoro.CancellationToken()
                        threading.Timer(rng.uniform(0, 0.002), token.cancel).start()
                        options["cancellation"] = token
                    try:
                        result = own.execute("INSERT INTO users (id, name) VALUES (?, ?)",
                                             [row_id, "name-%d" % row_id], **options)
                    except (velkoro.CancelledError, velkoro.DeadlineExceededError) as error:
                        ledger.count(f"insert {type(error).__name__}")
                        continue
                    if result["rows_affected"] != 1 or result["shard"] != shard_of_key(str(row_id), SHARDS):
                        report(f"insert {row_id}: {result}")
                    with ledger.lock:
                        ledger.acknowledged[row_id] = result["shard"]
                    ledger.count("insert")
                elif action < 0.55:
                    row_id = known_id(rng)
                    result = session.query("SELECT id, name FROM users WHERE id = ?", [row_id])
                    if result["shards"] != [shard_of_key(str(row_id), SHARDS)]:
                        report(f"query {row_id}: {result['shards']}")
                    ledger.count("query")
                elif action < 0.7:
                    low = known_id(rng)
                    session.query_logical("SELECT id, name FROM users WHERE id BETWEEN ? AND ?", [low, low + 50])
                    ledger.count("query_logical")
                elif action < 0.78:
                    row_id = known_id(rng)
                    with own.cursor("SELECT id, name FROM users WHERE id = ?", [row_id],
                                    batch_size=rng.randrange(1, 5)) as cursor:
                        for _ in cursor:
                            pass
                    ledger.count("cursor")
                elif action < 0.86:
                    low = known_id(rng)
                    cursor = session.logical_cursor("SELECT id FROM users WHERE id BETWEEN ? AND ?",
                                                    [low, low + 200], batch_size=rng.randrange(1, 64))
                    while cursor.fetchmany():
                        pass
                    cursor.close()
                    ledger.count("logical_cursor")
                elif action < 0.92:
                    interruptible("deadline", lambda: session.query_logical(
                        "SELECT id FROM users WHERE name LIKE '%zz%'", timeout_ms=rng.randrange(1, 3)))
                elif action < 0.97:
                    token = velkoro.CancellationToken()
                    threading.Timer(rng.uniform(0, 0.003), token.cancel).start()
                    interruptible("cancel", lambda: session.query_logical(
                        "SELECT id FROM users WHERE name LIKE '%zz%'", cancellation=token))
                else:
                    token = velkoro.CancellationToken()
                    token.cancel()
                    try:
                        own.execute("INSERT INTO users (id, name) VALUES (-1, 'never')", cancellation=token)
                        report("a call with a cancelled token ran")
                    except velkoro.CancelledError:
                        ledger.count("cancelled before start")
            except velkoro.BusyError:
                ledger.count("busy")
            except velkoro.ShuttingDownError:
                ledger.count("shutting down")
                return
            except Exception as error:  # noqa: BLE001 - reported below, the thread goes on
                report(f"{type(error).__name__}: {error}")
                if stop.is_set():
                    return

    threads = [threading.Thread(target=worker, args=(n,), name=f"load-{n}") for n in range(THREADS)]
    for thread in threads:
        thread.start()
    time.sleep(SECONDS)
    stop.set()
    closed_at = time.monotonic()
    outcome = database.close()  # while the workers finish their last calls
    close_seconds = time.monotonic() - closed_at
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "a worker hung after close"
    assert outcome["already_closed"] is False
    assert close_seconds < 60  # two shutdown graces at most
    assert not unexpected, "\n".join(unexpected[:20])
    print(sorted(ledger.outcomes.items()))
    for what in ("insert", "query", "query_logical", "cursor", "logical_cursor", "cancelled before start",
                 "CancelledError", "DeadlineExceededError"):
        assert ledger.outcomes.get(what, 0) > 0, f"no {what}: {ledger.outcomes}"

    # Once the database and its sessions are gone, so are its runtime's threads.
    del database, shared_session, threads
    gc.collect()
    deadline = time.monotonic() + 20
    while runtime_threads() - earlier and time.monotonic() < deadline:
        time.sleep(0.05)
        gc.collect()
    assert not runtime_threads() - earlier, f"threads left behind: {sorted(runtime_threads() - earlier)}"

    found = {}
    for shard in range(SHARDS):
        with connect_readonly(shard_path(directory, shard)) as connection:
            for (row_id,) in connection.execute("SELECT id FROM users"):
                assert row_id not in found, f"row {row_id} is on shards {found[row_id]} and {shard}"
                found[row_id] = shard
    assert found == ledger.acknowledged, (
        f"lost {sorted(set(ledger.acknowledged) - set(found))[:10]}, "
        f"unacknowledged {sorted(set(found) - set(ledger.acknowledged))[:10]}")

"""The Session class: every member, its argument rules, close, and calls from several threads
with cancellation, deadlines and the interpreter lock released."""

import collections.abc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velkoro
from conftest import COUNTING_QUERY, ENDLESS_QUERY, read_shard, runtime_work_running, wait_until_session_lock_held

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from system_support import USERS_DDL, register_users_table, shard_of_key  # noqa: E402

DEDICATED = "^schema and session statements require a dedicated engine operation$"


@pytest.fixture
def session(db):
    created = db.session(routing_key="tenant")
    created.migrate("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)")
    return created


# Calls refused before they reach the engine: the error, the text it must match (or None) and the
# note naming the argument (or None where none is checked).
REFUSED_CALLS = [
    pytest.param(lambda s: velkoro.Session(), TypeError, r"^cannot create 'velkoro._velkoro.Session' instances$",
                 None, id="created"),
    pytest.param(lambda s: type("Sub", (velkoro.Session,), {}), TypeError, None, None, id="subclassed"),
    # A str is refused as params (a str inside a list is one parameter).
    pytest.param(lambda s: s.execute("INSERT INTO items(name) VALUES (?)", "abc"), TypeError, None,
                 ["while processing 'params'"], id="params-str"),
    pytest.param(lambda s: s.query("SELECT ?", 5), TypeError, None, None, id="params-int"),
    pytest.param(lambda s: s.query(b"SELECT 1"), TypeError, None, ["while processing 'sql'"], id="sql-bytes"),
    pytest.param(lambda s: s.query("SELECT 1", timeout_ms=1.5), TypeError, None,
                 ["while processing 'timeout_ms'"], id="timeout-float"),
    pytest.param(lambda s: s.query("SELECT 1", timeout_ms=-1), OverflowError, None,
                 ["while processing 'timeout_ms'"], id="timeout-negative"),
    pytest.param(lambda s: s.query("SELECT 1", cancellation=object()), TypeError, None,
                 ["while processing 'cancellation'"], id="cancellation-object"),
    pytest.param(lambda s: s.query("SELECT 1", None, 5), TypeError, None, None, id="timeout-positional"),
    pytest.param(lambda s: s.cursor("SELECT name FROM items", batch_size=None), TypeError, None,
                 ["while processing 'batch_size'"], id="batch-size-none"),
    pytest.param(lambda s: s.set_routing_key(None), TypeError, None, ["while processing 'routing_key'"],
                 id="routing-key-none"),
]


@pytest.fixture(scope="module")
def refusing_session(tmp_path_factory):
    """One session for every refused call: none of them may change it."""
    database = velkoro.open(str(tmp_path_factory.mktemp("refused") / "data"), shards=4)
    created = database.session(routing_key="tenant")
    created.migrate("CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)")
    yield created
    database.close()


@pytest.mark.parametrize("call, error, match, notes", REFUSED_CALLS)
def test_refused_calls(refusing_session, call, error, match, notes):
    with pytest.raises(error, match=match) as raised:
        call(refusing_session)
    if notes is not None:
        assert raised.value.__notes__ == notes
    # Nothing was written and the session still works with its routing key.
    assert refusing_session.query("SELECT count(*) FROM items")["rows"] == [(0,)]


def test_statement_members(db, session):
    assert session.migrate("CREATE TABLE extra(x)", timeout_ms=600000) == [0, 1, 2, 3]
    written = session.execute("INSERT INTO items(name, qty) VALUES (?, ?)", ["bolt", 3])
    assert list(written) == ["shard", "rows_affected", "generated_key"]
    assert written["rows_affected"] == 1 and written["generated_key"] is None
    shard = written["shard"]
    session.execute("INSERT INTO items(name, qty) VALUES (?, ?)", params=("nut", 5), timeout_ms=None,
                    cancellation=None)
    read = session.query("SELECT name, qty FROM items ORDER BY id")
    assert read["shards"] == [shard] and read["rows"] == [("bolt", 3), ("nut", 5)]
    assert [column["name"] for column in read["columns"]] == ["name", "qty"]
    logical = session.query_logical("SELECT sum(qty) FROM items")
    assert logical["shards"] == [shard] and logical["rows"] == [(8,)]
    cursor = session.cursor("SELECT name FROM items ORDER BY id", batch_size=1)
    assert (cursor.shards, cursor.fetchmany(), cursor.fetchall()) == ([shard], [("bolt",)], [("nut",)])
    cursor = session.logical_cursor("SELECT name FROM items ORDER BY id")
    assert cursor.shards == [shard] and cursor.fetchmany() == [("bolt",), ("nut",)]
    with pytest.raises(velkoro.InvalidQueryError):
        session.query("DELETE FROM items")


def test_params_rules(session):
    # Without params and with None: no parameters.
    assert session.query("SELECT 1")["rows"] == [(1,)]
    assert session.query("SELECT 1", None)["rows"] == [(1,)]
    # A str inside a list is one parameter (a bare str is refused: REFUSED_CALLS).
    session.execute("INSERT INTO items(name) VALUES (?)", ["abc"])
    assert session.query("SELECT name FROM items")["rows"] == [("abc",)]


class LengthClaim(collections.abc.Sequence):
    """The parameters 1 and 2, whose __len__ returns `length`, or raises it when it is an exception."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return index + 1


@pytest.mark.parametrize("length, outcome", [
    (2, None), (10**12, None), (2**62, None), (sys.maxsize, None),
    # An ordinary failure to tell the length is no reason to refuse the parameters.
    (ValueError("no length"), None), (TypeError("no length"), None),
    # An interrupt, an exit or a memory failure goes on to the caller.
    (KeyboardInterrupt(), KeyboardInterrupt), (SystemExit(3), SystemExit), (MemoryError(), MemoryError),
])
def test_params_whose_length_claims_anything(session, length, outcome):
    # The length is a hint: the parameters are the items that iteration yields.
    if outcome is None:
        assert session.query("SELECT ?, ?", LengthClaim(length))["rows"] == [(1, 2)]
    else:
        with pytest.raises(outcome):
            session.query("SELECT ?, ?", LengthClaim(length))


def test_transaction_statements_are_refused_before_anything_runs(data_dir, session):
    shard = session.execute("INSERT INTO items(name) VALUES ('first')")["shard"]
    for statement in ["BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK", "SAVEPOINT x", "RELEASE x",
                      "ROLLBACK TO x"]:
        for call in (session.execute, session.query, session.query_logical, session.cursor):
            with pytest.raises(velkoro.UnsupportedError, match=DEDICATED):
                call(statement)
    # Writes wrapped in BEGIN ... ROLLBACK: told at the first statement, and each write commits on
    # its own, as it is seen in the shard file at once.
    with pytest.raises(velkoro.UnsupportedError, match=DEDICATED):
        session.execute("BEGIN")
    session.execute("INSERT INTO items(name) VALUES ('second')")
    assert read_shard(data_dir, shard, "SELECT name FROM items ORDER BY id") == [("first",), ("second",)]
    with pytest.raises(velkoro.UnsupportedError, match=DEDICATED):
        session.execute("ROLLBACK")
    assert session.query("SELECT count(*) FROM items")["rows"] == [(2,)]


def test_named_placeholders_are_refused(session):
    named = "^statement 1 placeholder 1 uses a named SQLite parameter; only positional parameters are supported$"
    for sql in ["INSERT INTO items(qty) VALUES (:b + :a)", "INSERT INTO items(qty) VALUES (@b + @a)",
                "INSERT INTO items(qty) VALUES ($b + $a)"]:
        with pytest.raises(velkoro.UnsupportedError, match=named):
            session.execute(sql, [2, 3])
    with pytest.raises(velkoro.UnsupportedError, match=named):
        session.query("SELECT :b - :a", [2, 3])
    assert session.query("SELECT count(*) FROM items")["rows"] == [(0,)]
    session.execute("INSERT INTO items(qty) VALUES (?2 * 10 + ?1)", [2, 3])
    session.execute("INSERT INTO items(qty) VALUES (?)", [7])
    assert session.query("SELECT qty FROM items ORDER BY id")["rows"] == [(32,), (7,)]


def test_with_tables_in_the_catalog_the_session_key_does_not_route(data_dir):
    with velkoro.open(data_dir, shards=4) as database:
        database.session().migrate(USERS_DDL)
    register_users_table(data_dir)
    with velkoro.open(data_dir, shards=4) as database:
        writer = database.session()
        home = writer.execute("INSERT INTO users (id, name) VALUES (1, 'a')")["shard"]
        elsewhere = next(key for key in (f"k{i}" for i in range(1000)) if shard_of_key(key, 4) != home)
        session = database.session(routing_key=elsewhere)
        updated = session.execute("UPDATE users SET name = 'b' WHERE id = 1")
        assert (updated["shard"], updated["rows_affected"]) == (home, 1)
        read = session.query("SELECT name FROM users WHERE id = 1")
        assert (read["shards"], read["rows"]) == ([home], [("b",)])
        with pytest.raises(velkoro.InvalidQueryError,
                           match="^raw statement behavior does not match the requested operation$"):
            session.query("DELETE FROM users WHERE id = 1")
        assert session.query("SELECT count(*) FROM users WHERE id = 1")["rows"] == [(1,)]


def test_batch_size_rules(session):
    session.execute("INSERT INTO items(name) VALUES ('a')")
    assert len(session.cursor("SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                              "WHERE x < 1500) SELECT x FROM c)").fetchmany()) == 1000
    for method in (session.cursor, session.logical_cursor):
        with pytest.raises(velkoro.InvalidArgumentError, match="^cursor batch_size must be at least 1$"):
            method("SELECT name FROM items", batch_size=0)
        # The query runs before the size is checked: its own failure comes first.
        with pytest.raises(velkoro.InvalidQueryError):
            method("SELECT * FROM missing_table", batch_size=0)


def test_status(data_dir):
    with velkoro.open(data_dir, config=velkoro.Config(shards=2, connections_per_shard=3,
                                                      request_timeout_ms=0, shutdown_grace_ms=1500)) as database:
        status = database.session().status()
        assert status == {"shards": 2, "max_blocking_workers": 6, "connections_per_shard": 3,
                          "queue_capacity_per_shard": 32, "max_result_rows": 10000, "max_result_bytes": 16777216,
                          "request_timeout_ms": None, "shutdown_grace_ms": 1500}
        assert list(status) == list(status.keys())
    with velkoro.open(data_dir + "-default") as database:
        assert database.session().status()["request_timeout_ms"] == 30000


def test_routing_key_members(db):
    session = db.session()
    with pytest.raises(velkoro.InvalidArgumentError, match="^the session has no routing key$"):
        session.query("SELECT 1")
    assert session.set_routing_key("a") is None
    assert session.routing_key == "a"
    session.set_routing_key(routing_key="b")
    assert session.routing_key == "b"
    assert session.clear_routing_key() is None
    assert session.routing_key is None


def test_close_is_idempotent_and_final(db):
    session = db.session(routing_key="k")
    assert (session.closed, session.state, repr(session)) == (False, "ready", "Session(state=ready)")
    assert session.close() is None
    assert session.close() is None
    assert (session.closed, session.state, repr(session)) == (True, "closed", "Session(state=closed)")
    calls = [
        lambda: session.execute("SELECT 1"),
        lambda: session.query("SELECT 1"),
        lambda: session.query_logical("SELECT 1"),
        lambda: session.cursor("SELECT 1"),
        lambda: session.logical_cursor("SELECT 1"),
        lambda: session.migrate("CREATE TABLE t(x)"),
        session.status,
        lambda: session.set_routing_key("x"),
        session.clear_routing_key,
        lambda: session.routing_key,
        lambda: session.database_state,
    ]
    for call in calls:
        with pytest.raises(velkoro.FailedPreconditionError, match="^Velkoro session is closed$"):
            call()
    with session as same:
        assert same is session


def test_with_block_closes_the_session(db):
    with pytest.raises(ZeroDivisionError):
        with db.session(routing_key="k") as session:
            assert session.state == "ready"
            1 / 0
    assert session.closed


def test_a_session_of_a_closed_database(data_dir):
    database = velkoro.open(data_dir, shards=2)
    session = database.session(routing_key="k")
    assert database.close() == {"already_closed": False, "forced": False}
    with pytest.raises(velkoro.ShuttingDownError):
        session.execute("SELECT 1")
    assert (session.state, session.database_state, repr(session)) == ("ready", "stopped", "Session(state=ready)")
    session.close()


def test_two_threads_on_one_session_run_one_after_the_other(session):
    # SQLite's clock in milliseconds, read when the statement produces its row: at the end of the
    # counting read, at the time of the write.
    now_ms = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)"
    read = {}

    def slow_read():
        read["ended"] = session.query(f"SELECT count(*), {now_ms} FROM (" + COUNTING_QUERY + ")", [2000000])

    reader = threading.Thread(target=slow_read)
    reader.start()
    wait_until_session_lock_held(session)
    writer = threading.Thread(target=session.execute, args=(f"INSERT INTO items(name, qty) VALUES ('late', {now_ms})",))
    writer.start()
    # A generous limit: on a starved machine the two-million-row read alone can take minutes.
    for thread in (reader, writer):
        thread.join(600)
        assert not thread.is_alive()
    (count, read_ended), = read["ended"]["rows"]
    assert count == 1
    (written_at,), = session.query("SELECT qty FROM items WHERE name = 'late'")["rows"]
    # The write waited for the session lock that the read held until its end.
    assert written_at >= read_ended


def test_cancelled_from_another_thread(session):
    token = velkoro.CancellationToken()
    started = time.monotonic()

    def cancel_once_running():
        # The token is cancelled while the query runs, not before it starts.
        running.append(runtime_work_running())
        token.cancel()

    running = []
    canceller = threading.Thread(target=cancel_once_running)
    canceller.start()
    with pytest.raises(velkoro.CancelledError):
        session.query(ENDLESS_QUERY, cancellation=token)
    canceller.join()
    assert running == [True]
    assert time.monotonic() - started < 20
    # The session is usable afterwards.
    assert session.query("SELECT 2")["rows"] == [(2,)]


def test_timeout_gives_deadline_exceeded(session):
    with pytest.raises(velkoro.DeadlineExceededError):
        session.query(ENDLESS_QUERY, timeout_ms=100)
    with pytest.raises(velkoro.DeadlineExceededError):
        session.execute("INSERT INTO items(qty) " + ENDLESS_QUERY, timeout_ms=100)
    assert session.query("SELECT count(*) FROM items")["rows"] == [(0,)]


def test_the_interpreter_lock_is_released_during_calls(session):
    ticks = 0
    stop = threading.Event()
    counting = threading.Event()

    def count():
        nonlocal ticks
        counting.set()
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        assert counting.wait(60)
        before = ticks
        session.query(COUNTING_QUERY, [2000000])
        during = ticks - before
    finally:
        stop.set()
        counter.join()
    assert during > 1000, during


def test_stress_with_cancels_and_timeouts_then_close():
    script = textwrap.dedent("""
        import faulthandler, os, random, sys, tempfile, threading
        sys.path.insert(0, sys.argv[1])
        faulthandler.dump_traceback_later(90, exit=True)  # the watchdog
        import velkoro
        from conftest import ENDLESS_QUERY, COUNTING_QUERY, runtime_threads_once_joined
        database = velkoro.open(os.path.join(tempfile.mkdtemp(), "db"), shards=4)
        setup = database.session(routing_key="setup")
        setup.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, n INTEGER)")
        errors = []
        expected = (velkoro.CancelledError, velkoro.DeadlineExceededError, velkoro.BusyError,
                    velkoro.ShuttingDownError, velkoro.FailedPreconditionError)

        def worker(n):
            rng = random.Random(n)
            session = database.session(routing_key=f"k{n % 6}")
            for i in range(12):
                token = velkoro.CancellationToken()
                if rng.random() < 0.3:
                    threading.Timer(rng.random() * 0.02, token.cancel).start()
                timeout = rng.choice([None, 1, 5, 50])
                try:
                    choice = rng.randrange(4)
                    if choice == 0:
                        session.query(ENDLESS_QUERY, cancellation=token, timeout_ms=timeout or 30)
                    elif choice == 1:
                        session.execute("INSERT INTO t(k, n) VALUES (?, ?)", [f"k{n}", i],
                                        cancellation=token, timeout_ms=timeout)
                    elif choice == 2:
                        session.query_logical("SELECT count(*) FROM t", cancellation=token, timeout_ms=timeout)
                    else:
                        session.query(COUNTING_QUERY, [20000], cancellation=token, timeout_ms=timeout)
                except expected:
                    pass
                except Exception as error:
                    errors.append(repr(error))
            session.close()

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors, errors
        outcome = database.close()
        assert outcome["already_closed"] is False, outcome
        del database, setup
        import gc
        gc.collect()
        assert (remaining := runtime_threads_once_joined()) == 0, remaining
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-X", "dev", "-X", "faulthandler", "-c", script,
                           os.path.dirname(__file__)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == "ok"

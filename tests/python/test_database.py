"""The Database class and open: opening, reopening, properties, checkpoint, close and its races,
and where a session's rows end up on disk."""

import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import velkoro
from conftest import COUNTING_QUERY, read_shard, wait_until_session_lock_held


def test_open_and_database_alike_with_their_signatures(data_dir):
    assert velkoro.Database.__text_signature__ == "(path, *, shards=None, config=None)"
    assert velkoro.open.__text_signature__ == "(path, *, shards=None, config=None)"
    assert not hasattr(velkoro.Database, "open")
    for opener in (velkoro.open, velkoro.Database):
        database = opener(data_dir, shards=None, config=None)
        assert type(database) is velkoro.Database
        assert (database.closed, database.state, database.shard_count) == (False, "running", 4)
        assert database.close() == {"already_closed": False, "forced": False}
    with pytest.raises(TypeError):
        velkoro.open(data_dir, 4)  # shards is keyword-only
    with pytest.raises(TypeError):
        type("Sub", (velkoro.Database,), {})


def test_path_forms(tmp_path):
    target = tmp_path / "by-path"
    with velkoro.open(target) as database:
        assert database.path == target
        assert isinstance(database.path, pathlib.Path)
        assert repr(database) == f'Database(path="{target}", shards=4, state=running)'
    # The equal str opens the same directory, which is now an existing database.
    with velkoro.open(str(target)) as database:
        assert database.path == target
    with pytest.raises(TypeError) as raised:
        velkoro.open(os.fsencode(str(tmp_path / "bytes")))
    assert raised.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(TypeError) as raised:
        velkoro.open(42)
    assert raised.value.__notes__ == ["while processing 'path'"]
    assert sorted(os.listdir(tmp_path)) == ["by-path"]


def test_repr_quotes_the_path(tmp_path):
    target = tmp_path / 'we"ird\\name\tx'
    with velkoro.open(target, shards=2) as database:
        assert repr(database) == f'Database(path="{tmp_path}/we\\"ird\\\\name\\tx", shards=2, state=running)'
    assert repr(database) == f'Database(path="{tmp_path}/we\\"ird\\\\name\\tx", shards=2, state=stopped)'


@pytest.mark.parametrize(
    "kwargs, exception, message, note",
    [
        ({"shards": 4, "config": velkoro.Config()}, velkoro.InvalidArgumentError,
         "pass either shards or config to open a database, not both", None),
        ({"shards": 1}, velkoro.InvalidArgumentError, None, None),
        ({"shards": 70000}, OverflowError, None, "while processing 'shards'"),
        ({"shards": "4"}, TypeError, None, "while processing 'shards'"),
        ({"config": {"shards": 4}}, TypeError, None, "while processing 'config'"),
    ],
)
def test_refused_arguments_create_nothing(data_dir, kwargs, exception, message, note):
    with pytest.raises(exception) as raised:
        velkoro.open(data_dir, **kwargs)
    if message is not None:
        assert str(raised.value) == message
    if note is not None:
        assert raised.value.__notes__ == [note]
    assert not os.path.exists(data_dir)


def test_a_path_with_a_nul_character_is_refused_whole(tmp_path):
    path = str(tmp_path / "first") + "\0second"
    with pytest.raises(velkoro.FailedPreconditionError) as raised:
        velkoro.open(path)
    assert str(raised.value) == f"failed to create {path}"
    assert os.listdir(tmp_path) == []


def test_configuration_and_properties_after_close(data_dir):
    config = velkoro.Config(shards=8, connections_per_shard=2, request_timeout_ms=0)
    database = velkoro.open(data_dir, config=config)
    database.close()
    assert (database.closed, database.state, database.shard_count) == (True, "stopped", 8)
    read = database.config
    assert read is not database.config  # a new object on every read
    assert (read.shards, read.connections_per_shard, read.request_timeout_ms) == (8, 2, 0)
    assert read.queue_capacity_per_shard == velkoro.Config().queue_capacity_per_shard
    assert repr(database).endswith(", shards=8, state=stopped)")
    for call in (database.session, database.checkpoint):
        with pytest.raises(velkoro.FailedPreconditionError, match="^Velkoro database is closed$"):
            call()


def test_defaults(data_dir):
    with velkoro.open(data_dir) as database:
        config = database.config
        defaults = velkoro.Config()
        for name in ("shards", "connections_per_shard", "queue_capacity_per_shard", "max_result_rows",
                     "max_result_bytes", "request_timeout_ms", "shutdown_grace_ms"):
            assert getattr(config, name) == getattr(defaults, name), name
        assert config.shards == 4


def test_with_block_closes_and_lets_the_exception_through(data_dir):
    with pytest.raises(KeyError):
        with velkoro.open(data_dir) as database:
            assert database.state == "running"
            raise KeyError("inside")
    assert (database.closed, database.state) == (True, "stopped")
    assert database.close() == {"already_closed": True, "forced": False}


def test_sessions_and_routing_keys(db):
    for key in ("tenant-1", ""):
        session = db.session(routing_key=key)
        assert session.routing_key == key
    plain = db.session()
    assert (plain.routing_key, plain.state) == (None, "ready")
    with pytest.raises(TypeError) as raised:
        db.session(routing_key=7)
    assert raised.value.__notes__ == ["while processing 'routing_key'"]


def test_checkpoint_reports_every_shard_in_order(db):
    session = db.session(routing_key="k")
    session.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
    session.execute("INSERT INTO t(v) VALUES (?)", ["x"])
    report = db.checkpoint(timeout_ms=600000, cancellation=velkoro.CancellationToken())
    assert list(report) == ["busy", "complete", "shards"]
    assert [entry["shard"] for entry in report["shards"]] == [0, 1, 2, 3]
    assert report["busy"] is False and report["complete"] is True
    for entry in report["shards"]:
        assert list(entry) == ["shard", "busy", "counts_available", "wal_frames", "checkpointed_frames", "complete"]
    token = velkoro.CancellationToken()
    token.cancel()
    with pytest.raises(velkoro.CancelledError):
        db.checkpoint(cancellation=token)
    with pytest.raises(TypeError) as raised:
        db.checkpoint(timeout_ms="1")
    assert raised.value.__notes__ == ["while processing 'timeout_ms'"]


def test_checkpoint_right_after_writes_moves_their_frames(db, data_dir):
    db.session(routing_key="k").migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
    # A new session for each write: the second one's connection replaces the first one's, and
    # neither close may checkpoint the log behind the operation's back.
    for n in range(2):
        with db.session(routing_key="k") as session:
            session.execute("INSERT INTO t(v) VALUES (?)", [f"row {n}"])
    report = db.checkpoint()
    assert report["busy"] is False and report["complete"] is True
    written = [shard for shard in range(4) if read_shard(data_dir, shard, "SELECT count(*) FROM t") == [(2,)]]
    assert len(written) == 1
    entry = report["shards"][written[0]]
    assert entry["wal_frames"] > 0 and entry["checkpointed_frames"] == entry["wal_frames"], entry
    assert entry["complete"] is True


def test_rows_land_on_the_routing_shard_of_their_key_and_nowhere_else(data_dir):
    keys = [f"tenant-{n}" for n in range(12)]
    placed = {}
    with velkoro.open(data_dir, shards=4) as database:
        database.session(routing_key="setup").migrate(
            "CREATE TABLE notes(id INTEGER PRIMARY KEY, tenant TEXT NOT NULL, body TEXT)")
        for key in keys:
            session = database.session(routing_key=key)
            shards = {session.execute("INSERT INTO notes(tenant, body) VALUES (?, ?)", [key, f"n{i}"])["shard"]
                      for i in range(5)}
            assert len(shards) == 1, shards
            placed[key] = shards.pop()
            assert session.query("SELECT count(*) FROM notes WHERE tenant = ?", [key])["shards"] == [placed[key]]
    assert len(set(placed.values())) > 1, "twelve keys all routed to one shard"
    for shard in range(4):
        on_disk = dict(read_shard(data_dir, shard, "SELECT tenant, count(*) FROM notes GROUP BY tenant"))
        assert on_disk == {key: 5 for key, home in placed.items() if home == shard}


def test_reopen_keeps_rows_and_layout(data_dir):
    with velkoro.open(data_dir, shards=2) as database:
        session = database.session(routing_key="k")
        session.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
        session.execute("INSERT INTO t(v) VALUES ('kept')")
    with velkoro.open(data_dir, shards=2) as database:
        assert database.session(routing_key="k").query("SELECT v FROM t")["rows"] == [("kept",)]
    with pytest.raises(velkoro.VelkoroError):
        velkoro.open(data_dir, shards=3)


def test_concurrent_and_repeated_close(data_dir):
    # No request timeout and a long grace: the query must end on its own however slow the machine.
    database = velkoro.open(data_dir, config=velkoro.Config(shards=2, request_timeout_ms=0, shutdown_grace_ms=600000))
    sessions = [database.session(routing_key=f"k{n}") for n in range(4)]
    # A query of about a second holds the engine's close in its drain, so the closes overlap.
    query = []
    worker = threading.Thread(target=lambda: query.append(sessions[0].query(COUNTING_QUERY, [6_000_000])))
    worker.start()
    wait_until_session_lock_held(sessions[0])
    barrier = threading.Barrier(8)
    outcomes = []

    def close():
        barrier.wait()
        outcomes.append(database.close())

    threads = [threading.Thread(target=close) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(600)
        assert not thread.is_alive(), "close did not return"
    worker.join(600)
    assert query[0]["rows"] == [(6_000_000,)]
    # One close stopped the engine, gracefully; every other one either waited for it or came once
    # the engine had stopped, and closed nothing itself.
    assert sorted(outcomes, key=lambda outcome: outcome["already_closed"]) == (
        [{"already_closed": False, "forced": False}] + [{"already_closed": True, "forced": False}] * 7)
    assert (database.closed, database.state) == (True, "stopped")
    assert database.close() == {"already_closed": True, "forced": False}
    for session in sessions:
        assert session.database_state == "stopped"


def test_dropping_the_database_leaves_its_sessions_a_draining_engine(data_dir):
    database = velkoro.open(data_dir, shards=2)
    session = database.session(routing_key="k")
    session.migrate("CREATE TABLE t(x)")
    del database
    gc.collect()
    assert session.database_state == "draining"
    assert session.state == "ready"
    with pytest.raises(velkoro.ShuttingDownError, match="^the engine is draining and no longer accepts operations$"):
        session.execute("INSERT INTO t VALUES (1)")
    # Members without a lifecycle lease still answer.
    session.set_routing_key("other")
    assert session.routing_key == "other"
    session.close()


def test_runtime_threads_come_and_go_with_the_handles():
    script = textwrap.dedent("""
        import gc, os, sys, tempfile
        sys.path.insert(0, sys.argv[1])
        import velkoro
        from conftest import runtime_threads, runtime_threads_once_joined
        root = tempfile.mkdtemp()
        open(os.path.join(root, "file"), "w").close()
        for refused in (os.path.join(root, "file"), os.path.join(root, "x\\0y")):
            try:
                velkoro.open(refused)
            except velkoro.VelkoroError:
                pass
            else:
                raise AssertionError("opened " + refused)
            assert (remaining := runtime_threads_once_joined()) == 0, remaining
        database = velkoro.open(os.path.join(root, "db"), shards=2)
        session = database.session(routing_key="k")
        session.query("SELECT 1")
        assert runtime_threads() > 0
        database.close()
        del database
        gc.collect()
        assert runtime_threads() > 0  # the session still holds the runtime
        del session
        gc.collect()
        assert (remaining := runtime_threads_once_joined()) == 0, remaining
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-X", "dev", "-X", "faulthandler", "-c", script,
                           os.path.dirname(__file__)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("handles", ["kept", "dropped"])
def test_a_daemon_thread_inside_a_query_at_interpreter_exit(handles):
    # The main thread returns while a daemon thread is inside a query. The interpreter ends the
    # daemon thread when it comes back for the interpreter lock during finalization; the process
    # must exit normally instead of aborting. With the handles dropped first, the daemon thread's
    # own references are the last ones to the runtime, which it then stops on its way out.
    script = textwrap.dedent("""
        import gc, os, sys, tempfile, threading, time
        sys.path.insert(0, sys.argv[1])
        import velkoro
        from conftest import ENDLESS_QUERY, runtime_work_running
        database = velkoro.open(os.path.join(tempfile.mkdtemp(), "db"), shards=2)
        session = database.session(routing_key="k")
        running = threading.Event()
        native_ids = []
        # Cancelled once finalization has begun, so the query comes back during it however slowly
        # the main thread gets there.
        token = velkoro.CancellationToken()

        def query():
            native_ids.append(threading.get_native_id())
            running.set()
            try:
                session.query(ENDLESS_QUERY, cancellation=token)
            finally:
                print("returned into Python", flush=True)

        threading.Thread(target=query, daemon=True).start()
        running.wait()
        # The handles go only once the query runs inside the engine (before that, the dropped
        # database would refuse it).
        if not runtime_work_running():
            sys.exit("the query never started")
        if sys.argv[2] == "dropped":
            del session, database
            gc.collect()

        def hold_finalization(phase, info, task=f"/proc/self/task/{native_ids[0]}", exists=os.path.exists,
                              finalizing=sys.is_finalizing, sleep=time.sleep, print=print, token=token):
            # The collection of the finalization runs after daemon threads were told to end:
            # keeping it busy lets the query's thread come back and be ended meanwhile.
            if phase != "start" or not finalizing() or not exists(task):
                return
            token.cancel()
            for _ in range(6000):
                sleep(0.1)
                if not exists(task):
                    print("query thread ended", flush=True)
                    return

        gc.callbacks.append(hold_finalization)
        print("main returns", flush=True)
    """)
    done = subprocess.run([sys.executable, "-X", "dev", "-X", "faulthandler", "-c", script,
                           os.path.dirname(__file__), handles], capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stdout.split("\n")) == (0, ["main returns", "query thread ended", ""]), done.stderr


def test_a_close_that_timed_out_is_finished_by_a_later_close(data_dir):
    database = velkoro.open(data_dir, config=velkoro.Config(shards=2, shutdown_grace_ms=1, request_timeout_ms=0))
    session = database.session(routing_key="k")
    outcome = []

    def slow_query():
        # One step of SQLite work lasting about a second, which an interruption cannot cut short.
        try:
            outcome.append(session.query("SELECT length(randomblob(900000000))"))
        except velkoro.VelkoroError as error:
            outcome.append(error)

    worker = threading.Thread(target=slow_query)
    worker.start()
    # The query holds the session lock while it runs: a state read that cannot finish shows it.
    wait_until_session_lock_held(session, "the query never held the session lock")
    with pytest.raises(velkoro.DeadlineExceededError,
                       match="^engine shutdown timed out while cancelled operations were cleaning up$"):
        database.close()
    # New work sees a closed database, but the engine is still draining its running query.
    assert (database.closed, database.state, session.database_state) == (True, "draining", "draining")
    assert repr(database).endswith("state=draining)")
    with pytest.raises(velkoro.FailedPreconditionError, match="^Velkoro database is closed$"):
        database.session()
    worker.join(300)
    assert not worker.is_alive()
    assert isinstance(outcome[0], velkoro.CancelledError), outcome
    # The next close reaches the same engine, which has no operation left, and stops it.
    assert database.close() == {"already_closed": False, "forced": True}
    assert (database.state, session.database_state) == ("stopped", "stopped")
    assert database.close() == {"already_closed": True, "forced": False}

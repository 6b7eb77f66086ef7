"""Databases, sessions and cursors in a forked child: every use of one made before the fork fails
at once, except what was fixed at open (the path, shard count and config, a cursor's columns and
shards), repr, which says that the object belongs to another process, and entering a with block;
leaving a with block of one, like dropping it, touches nothing of the parent's; and the child can
open a directory that its parent did not have open at the fork, even when the parent's threads were
running SQL as it forked. Every wait for a forked process has a limit (a subprocess's timeout, the
pool result's, the storm's per-child and no-progress limits), so a hang fails the test instead of
stalling the run, and the storm's failure shows the stacks of the process that hung."""

import json
import multiprocessing
import os
import queue
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velkoro

FOREIGN = ("FailedPreconditionError",
           "this Velkoro database was opened in another process (before a fork); open it again in this process")


def run_script(script, *args):
    done = subprocess.run([sys.executable, "-X", "dev", "-X", "faulthandler", "-c", textwrap.dedent(script),
                           *args], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# Every member of the three classes, as the child evaluates it, and what it gives there: `db`, `s`
# and `c` were made by the parent, `cancelled` is a cancelled token. What was fixed at open answers
# as in the parent (the path, shard count and config, a cursor's columns and shards); repr answers
# from it too and names the owner; entering a with block and iter return the object; leaving a
# with block does what a drop does and lets the block's exception through; everything else (every
# call that runs SQL or closes, every read of live state) fails before it touches anything. The
# README's fork lines list the same members. `{path}` is the database's path.
INHERITED = "state=inherited from another process"
LEFT = ("returned", False)
INHERITED_CALLS = [
    ("s.query('SELECT count(*) FROM t', timeout_ms=500)", FOREIGN),
    ("s.query('SELECT count(*) FROM t', cancellation=cancelled)", FOREIGN),
    ("s.query_logical('SELECT count(*) FROM t')", FOREIGN),
    ("s.execute('INSERT INTO t(id) VALUES (?)', [9])", FOREIGN),
    ("s.migrate('CREATE TABLE u(id INTEGER PRIMARY KEY)')", FOREIGN),
    ("s.cursor('SELECT id FROM t')", FOREIGN),
    ("s.logical_cursor('SELECT id FROM t')", FOREIGN),
    ("s.status()", FOREIGN),
    ("s.set_routing_key('b')", FOREIGN),
    ("s.clear_routing_key()", FOREIGN),
    ("s.routing_key", FOREIGN),
    ("s.state", FOREIGN),
    ("s.database_state", FOREIGN),
    ("s.closed", FOREIGN),
    ("repr(s)", ("returned", f"Session({INHERITED})")),
    ("s.__enter__() is s", ("returned", True)),
    ("s.__exit__(None, None, None)", LEFT),
    ("s.close()", FOREIGN),
    ("db.session()", FOREIGN),
    ("db.checkpoint()", FOREIGN),
    ("db.state", FOREIGN),
    ("db.closed", FOREIGN),
    ("str(db.path)", ("returned", "{path}")),
    ("db.shard_count", ("returned", 2)),
    ("repr(db.config)", ("returned", "Config(shards=2, connections_per_shard=4, queue_capacity_per_shard=32)")),
    ("repr(db)", ("returned", f'Database(path="{{path}}", shards=2, {INHERITED})')),
    ("db.__enter__() is db", ("returned", True)),
    ("db.__exit__(None, None, None)", LEFT),
    ("db.close()", FOREIGN),
    ("c.fetchone()", FOREIGN),
    ("c.fetchmany(2)", FOREIGN),
    ("c.fetchall()", FOREIGN),
    ("next(c)", FOREIGN),
    ("c.remaining", FOREIGN),
    ("c.closed", FOREIGN),
    ("c.columns", ("returned", [{"name": "id", "type": "unknown"}])),
    ("c.shards", ("returned", [1])),  # the shard that routing key "a" maps to
    ("repr(c)", ("returned", f"Cursor(columns=1, {INHERITED})")),
    ("c.__enter__() is c", ("returned", True)),
    ("iter(c) is c", ("returned", True)),
    ("c.__exit__(None, None, None)", LEFT),
    ("c.close()", FOREIGN),
]


def test_every_call_on_inherited_objects_answers_or_fails_at_once(tmp_path):
    data = str(tmp_path / "data")
    out = run_script("""
        import faulthandler, json, os, sys, time
        import velkoro
        calls = json.loads(sys.argv[1])
        db = velkoro.open(sys.argv[2], shards=2)
        s = db.session(routing_key="a")
        s.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY)")
        s.execute("INSERT INTO t(id) VALUES (1), (2), (3)")
        c = s.cursor("SELECT id FROM t ORDER BY id")
        cancelled = velkoro.CancellationToken()
        cancelled.cancel()
        pid = os.fork()
        if pid == 0:
            outcomes = {}
            for call in calls:
                print(call, file=sys.stderr, flush=True)  # names the call when one hangs
                faulthandler.dump_traceback_later(60, exit=True)
                start = time.monotonic()
                try:
                    outcome = ["returned", eval(call)]
                except Exception as error:
                    outcome = [type(error).__name__, str(error)]
                faulthandler.cancel_dump_traceback_later()
                outcomes[call] = outcome + [time.monotonic() - start]
            print(json.dumps(outcomes, default=repr), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        # The parent's objects are as they were: the child's fetches, closes and exits took nothing.
        assert repr(db) == f'Database(path="{sys.argv[2]}", shards=2, state=running)', repr(db)
        assert c.fetchall() == [(1,), (2,), (3,)]
        s.execute("INSERT INTO t(id) VALUES (4)")
        assert s.query("SELECT count(*) FROM t")["rows"] == [(4,)]
        assert db.close() == {"already_closed": False, "forced": False}
    """, json.dumps([call for call, _ in INHERITED_CALLS]), data)
    outcomes = json.loads(out)
    for call, expected in INHERITED_CALLS:
        kind, detail, seconds = outcomes[call]
        expected = tuple(part.replace("{path}", data) if isinstance(part, str) else part for part in expected)
        assert (kind, detail) == expected, call
        assert seconds < 1.0, call


def test_with_blocks_of_inherited_objects_end_in_a_child_as_a_drop_does(tmp_path):
    # Leaving the block neither closes the parent's object nor raises: the block's own exception
    # comes out as it was raised, with nothing chained onto it, and a block that raised nothing
    # leaves quietly. The child's descriptors of the parent's files stay open throughout.
    out = run_script("""
        import json, os, sys
        import velkoro
        data = sys.argv[1]
        db = velkoro.open(data, shards=2)
        s = db.session(routing_key="a")
        s.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY)")
        s.execute("INSERT INTO t(id) VALUES (1), (2), (3)")
        c = s.cursor("SELECT id FROM t ORDER BY id")

        def open_files():
            found = {}
            for fd in os.listdir("/proc/self/fd"):
                try:
                    found[fd] = os.readlink(f"/proc/self/fd/{fd}")
                except FileNotFoundError:
                    pass  # the listing's own descriptor
            return {fd: target for fd, target in found.items() if target.startswith(os.path.realpath(data))}

        def leave(inherited, error):
            try:
                with inherited:
                    if error is not None:
                        raise error
            except BaseException as raised:
                return [type(raised).__name__, str(raised), raised.__context__ is None, raised.__cause__ is None]
            return ["left quietly"]

        pid = os.fork()
        if pid == 0:
            before = open_files()
            outcomes = {}
            for name, inherited in (("c", c), ("s", s), ("db", db)):
                outcomes[name] = [leave(inherited, KeyError(name)), leave(inherited, None)]
            outcomes["files kept"] = bool(before) and open_files() == before
            print(json.dumps(outcomes), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        assert c.fetchall() == [(1,), (2,), (3,)]
        s.execute("INSERT INTO t(id) VALUES (4)")
        assert s.query("SELECT count(*) FROM t")["rows"] == [(4,)]
        assert db.close() == {"already_closed": False, "forced": False}
    """, str(tmp_path / "data"))
    outcomes = json.loads(out)
    for name in ("c", "s", "db"):
        assert outcomes[name] == [["KeyError", repr(name), True, True], ["left quietly"]], name
    assert outcomes["files kept"] is True


# The inherited session of a pool worker; set by the parent before the pool forks.
_inherited_session = None


def _query_in_worker(sql):
    try:
        return "returned", _inherited_session.query(sql, timeout_ms=500)
    except velkoro.VelkoroError as error:
        return type(error).__name__, str(error)


def test_a_fork_pool_worker_using_the_parents_session_gets_the_error(tmp_path):
    global _inherited_session
    db = velkoro.open(str(tmp_path / "data"), shards=2)
    try:
        _inherited_session = db.session(routing_key="a")
        _inherited_session.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY)")
        with multiprocessing.get_context("fork").Pool(1) as pool:
            outcome = pool.apply_async(_query_in_worker, ("SELECT count(*) FROM t",)).get(timeout=120)
        assert outcome == FOREIGN
        assert _inherited_session.query("SELECT count(*) FROM t")["rows"] == [(0,)]
    finally:
        _inherited_session = None
        db.close()


def test_a_child_dropping_inherited_objects_leaves_the_parent_alone(tmp_path):
    # The child's drops may neither block nor close, checkpoint or unlock anything of the parent's:
    # the descriptors of the parent's files stay open in the child after a collection, the
    # parent's WALs are still there after the child has gone, and every row is kept. One
    # database's objects go in a collection, the other's when the child's interpreter exits.
    run_script("""
        import gc, os, sys
        import velkoro
        root = sys.argv[1]
        collected, at_exit = os.path.join(root, "collected"), os.path.join(root, "at_exit")

        def open_with_rows(data):
            db = velkoro.open(data, shards=2)
            s = db.session(routing_key="a")
            s.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY)")
            for n in range(100):
                s.execute("INSERT INTO t(id) VALUES (?)", [n])
            shard = s.query("SELECT 1")["shards"][0]
            wal = os.path.join(data, "shards", f"{shard:04d}.sqlite-wal")
            assert os.path.exists(wal)
            return db, s, s.cursor("SELECT id FROM t"), wal

        def files_under(data):
            found = set()
            for fd in os.listdir("/proc/self/fd"):
                try:
                    target = os.readlink(f"/proc/self/fd/{fd}")
                except FileNotFoundError:
                    continue  # the listing's own descriptor
                if target.startswith(os.path.realpath(data) + os.sep):
                    found.add((fd, target))
            return found

        db, s, c, wal = open_with_rows(collected)
        other_db, other_s, other_c, other_wal = open_with_rows(at_exit)
        pid = os.fork()
        if pid == 0:
            inherited = files_under(collected)
            assert any(target.endswith(".sqlite") for _, target in inherited), inherited
            del db, s, c
            gc.collect()
            assert files_under(collected) == inherited, "the child closed files of the parent's"
            sys.exit(0)  # a normal interpreter exit, which drops other_db, other_s and other_c
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        for db, s, c, wal in ((db, s, c, wal), (other_db, other_s, other_c, other_wal)):
            assert os.path.exists(wal), "the child removed the parent's WAL"
            for n in range(100, 200):
                s.execute("INSERT INTO t(id) VALUES (?)", [n])
            assert s.query("SELECT count(*), sum(id) FROM t")["rows"] == [(200, sum(range(200)))]
            assert len(c.fetchall()) == 100
            assert db.close() == {"already_closed": False, "forced": False}
        for data in (collected, at_exit):
            db = velkoro.open(data, shards=2)
            assert db.session(routing_key="a").query("SELECT count(*) FROM t")["rows"] == [(200,)]
            db.close()
    """, str(tmp_path))


def test_a_child_opens_only_directories_its_parent_did_not_have_open(tmp_path):
    # A directory the parent had open at the fork is refused in the child: the child's connections
    # to its files would rely on lock records inherited from the parent's connections, without the
    # locks. One the parent had closed before the fork opens as in any other process, and what the
    # child writes there is the parent's to read.
    out = run_script("""
        import gc, json, os, sys
        import velkoro
        kept, closed = sys.argv[1], sys.argv[2]
        db = velkoro.open(kept, shards=2)
        s = db.session(routing_key="a")
        s.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT NOT NULL)")
        s.execute("INSERT INTO t(id, who) VALUES (1, 'parent')")
        before = velkoro.open(closed, shards=2)
        b = before.session(routing_key="a")
        b.migrate("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT NOT NULL)")
        b.execute("INSERT INTO t(id, who) VALUES (1, 'parent')")
        before.close()
        del b, before
        gc.collect()
        pid = os.fork()
        if pid == 0:
            outcome = {}
            try:
                velkoro.open(db.path, config=db.config)  # what the open fixed is still readable
                outcome["kept"] = "opened"
            except velkoro.VelkoroError as error:
                outcome["kept"] = [type(error).__name__, str(error)]
            again = velkoro.open(closed, shards=2)
            mine = again.session(routing_key="a")
            outcome["read"] = mine.query("SELECT id, who FROM t ORDER BY id")["rows"]
            mine.execute("INSERT INTO t(id, who) VALUES (2, 'child')")
            mine.migrate("CREATE TABLE u(id INTEGER PRIMARY KEY)")
            outcome["close"] = again.close()
            print(json.dumps(outcome), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        s.execute("INSERT INTO t(id, who) VALUES (2, 'parent')")
        assert s.query("SELECT count(*) FROM t")["rows"] == [(2,)]
        assert db.close() == {"already_closed": False, "forced": False}
        after = velkoro.open(closed, shards=2)
        rows = after.session(routing_key="a").query("SELECT id, who FROM t ORDER BY id")["rows"]
        assert rows == [(1, "parent"), (2, "child")], rows
        after.close()
    """, str(tmp_path / "kept"), str(tmp_path / "closed"))
    outcome = json.loads(out)
    assert outcome["kept"] == [
        "FailedPreconditionError",
        f"data directory {os.path.realpath(tmp_path / 'kept')} was open in the process this one was forked from; "
        "open it in a process that was not forked while it was open"]
    assert outcome["read"] == [[1, "parent"]]
    assert outcome["close"] == {"already_closed": False, "forced": False}



# A parent whose threads keep SQL running in every way (statements, cursors, migrations,
# checkpoints, opens and closes, Python's own sqlite3) forks again and again. Each child opens a
# directory of its own and uses it. A thread inside SQLite at the fork holds one of SQLite's
# process-wide mutexes (the allocator's, the file table's, ...): the fork must wait for it to be
# left, or the child inherits it locked and hangs at its first SQLite call. The import order
# matters to which mutexes are busy (SQLite's allocation statistics are on when sqlite3 starts
# SQLite first), so each order runs in a process of its own.
#
# A hang must show where it is. The parent reports its progress on stdout ("at: ..."), a line per
# fork and per child, and its figures as the last line. SIGUSR1 makes faulthandler dump every
# thread's Python stack, in the parent and, inherited, in each child: a handler registered for a
# signal has no thread of its own, unlike a dump_traceback_later timer, whose watchdog a child
# would inherit mid-wait and hang on. A child still running after the per-child limit gets the
# signal from the parent, which brackets its dump on stderr with "===" lines, kills it and stops
# the storm; a parent that reports nothing for a while gets it from the test, which then kills it.
FORK_STORM = """
    import sys
    if sys.argv[1] == "sqlite3":
        import sqlite3
        import velkoro
    else:
        import velkoro
        import sqlite3
    import faulthandler, json, os, signal, threading, time

    faulthandler.register(signal.SIGUSR1, all_threads=True)
    root, forks, child_limit = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

    def at(where):
        print(f"at: {where}", flush=True)

    db = velkoro.open(os.path.join(root, "parent"), shards=2)
    db.session(routing_key="a").migrate("CREATE TABLE t(id INTEGER PRIMARY KEY)")
    writer, reader, iterator, migrator = (db.session(routing_key="a") for _ in range(4))
    plain = sqlite3.connect(os.path.join(root, "plain.sqlite"), check_same_thread=False)
    plain.execute("PRAGMA journal_mode=WAL")
    plain.execute("CREATE TABLE p(id INTEGER PRIMARY KEY)")
    acknowledged = []

    def execute(n):
        writer.execute("INSERT INTO t(id) VALUES (?)", [n])
        acknowledged.append(n)

    def query(n):
        reader.query("SELECT count(*) FROM t")

    def cursor(n):
        for _ in iterator.cursor("SELECT id FROM t LIMIT 50"):
            pass

    def migrate(n):
        migrator.migrate("CREATE TABLE IF NOT EXISTS u(id INTEGER PRIMARY KEY)")
        time.sleep(0.001)  # the other calls fail with BusyError while a migration runs

    def checkpoint(n):
        db.checkpoint()

    def open_close(n):
        velkoro.open(os.path.join(root, f"other{n % 3}"), shards=2).close()

    def sqlite3_write(n):
        plain.execute("INSERT INTO p(id) VALUES (?)", [n])
        plain.commit()

    stop = threading.Event()
    steps, errors = {}, []

    def loop(step):
        steps[step.__name__] = 0
        n = 0
        while not stop.is_set():
            try:
                step(n)
                steps[step.__name__] += 1
            except velkoro.BusyError:
                pass  # a migration held the database
            except Exception as error:
                errors.append(f"{step.__name__}: {type(error).__name__}: {error}")
                return
            n += 1

    threads = [threading.Thread(target=loop, args=(step,), daemon=True)
               for step in (execute, query, cursor, migrate, checkpoint, open_close, sqlite3_write)]
    # The forks begin at once, so the first ones come while the threads make their first calls
    # (their first open, migration, cursor), which build what the process builds only once.
    for thread in threads:
        thread.start()

    def child(i):
        mine = velkoro.open(os.path.join(root, f"child{i}"), shards=2)
        s = mine.session(routing_key="c")
        s.migrate("CREATE TABLE c(id INTEGER PRIMARY KEY)")
        s.execute("INSERT INTO c(id) VALUES (?)", [i])
        assert s.query("SELECT id FROM c")["rows"] == [(i,)]
        assert mine.close() == {"already_closed": False, "forced": False}

    figures = {"forks": 0, "hung": 0, "failed": 0, "longest_fork": 0.0, "longest_child": 0.0}
    for i in range(forks):
        at(f"forking child {i}")
        start = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                child(i)
            except BaseException as error:
                print(f"child {i}: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
                os._exit(1)
            os._exit(0)
        forked = time.monotonic()
        at(f"forked child {i} in {forked - start:.3f} s")
        figures["forks"] += 1
        figures["longest_fork"] = max(figures["longest_fork"], forked - start)
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() - forked < child_limit:
            time.sleep(0.005)
        if not done[0]:
            waited = time.monotonic() - forked
            print(f"=== child {i} had not exited {waited:.1f} s after its fork; its stacks:",
                  file=sys.stderr, flush=True)
            os.kill(pid, signal.SIGUSR1)
            time.sleep(1)  # the dump takes a few milliseconds
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(f"=== end of child {i}'s stacks", file=sys.stderr, flush=True)
            figures["hung"] += 1
            figures["hung_child"] = {"index": i, "seconds": round(waited, 1)}
            break  # one hang settles it
        figures["failed"] += done[1] != 0
        figures["longest_child"] = max(figures["longest_child"], time.monotonic() - forked)

    at("stopping the threads")
    stop.set()
    deadline = time.monotonic() + 30
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    figures["errors"] = errors
    figures["threads_left"] = sum(thread.is_alive() for thread in threads)
    if figures["threads_left"]:
        print("=== threads still running 30 s after the stop; the parent's stacks:", file=sys.stderr, flush=True)
        faulthandler.dump_traceback(all_threads=True)
        print("=== end of the parent's stacks", file=sys.stderr, flush=True)
    figures["idle_steps"] = [name for name, count in steps.items() if not count]
    at("reading the rows back")
    ids, reading = set(), db.session(routing_key="a")
    while rows := reading.query("SELECT id FROM t WHERE id > ? ORDER BY id LIMIT 1000", [max(ids, default=-1)])["rows"]:
        ids.update(row[0] for row in rows)
    figures["acknowledged"] = len(acknowledged)
    figures["lost"] = len(set(acknowledged) - ids)
    at("closing and reopening")
    figures["close"] = db.close()
    again = velkoro.open(os.path.join(root, "parent"), shards=2)
    figures["state_after_reopen"] = again.state
    again.close()
    print(json.dumps(figures), flush=True)
"""

# The storm's bounds: how long a child may run, and how long its parent may go without reporting
# progress (a child's run at most, its dump and kill, or a phase such as stopping the threads)
# before it counts as stuck. The whole storm normally takes about 15 s.
STORM_CHILD_LIMIT = 20
STORM_STALL_LIMIT = 60


def fail_storm(first_import, headline, script, figures=None):
    """Fails the test with the storm's failure, whole: what went wrong, the figures uncut, and the
    stacks and other output on the script's stderr, each frame of the script followed by its source
    line."""
    source = script.read_text().splitlines()
    annotated = []
    for line in script.with_suffix(".stderr").read_text().splitlines():
        annotated.append(line)
        frame = re.match(rf'\s*File "{re.escape(str(script))}", line (\d+)', line)
        if frame and 0 < (number := int(frame[1])) <= len(source):
            annotated.append(f"      {source[number - 1].strip()}")
    parts = [f"fork storm, {first_import} imported first: {headline}"]
    if figures is not None:
        parts.append("figures: " + json.dumps(figures, sort_keys=True))
    parts.append("the storm's stderr:\n" + ("\n".join(annotated) or "(empty)"))
    pytest.fail("\n".join(parts), pytrace=False)


def run_storm(tmp_path, first_import, forks):
    """Runs the storm in a process of its own and returns its figures and its script. A parent that
    reports no progress for the stall limit is made to dump its threads' stacks and killed, and the
    test fails with the dump, well before the run's own time limit."""
    script = tmp_path / "storm.py"
    script.write_text(textwrap.dedent(FORK_STORM))
    lines = queue.Queue()
    with open(script.with_suffix(".stderr"), "w") as stderr:
        storm = subprocess.Popen(
            [sys.executable, "-X", "dev", "-X", "faulthandler", str(script), first_import, str(tmp_path), str(forks),
             str(STORM_CHILD_LIMIT)],
            stdout=subprocess.PIPE, stderr=stderr, text=True, start_new_session=True)
    reader = threading.Thread(target=lambda: [*map(lines.put, storm.stdout), lines.put(None)], daemon=True)
    reader.start()
    started, last, result, stalled = time.monotonic(), "started", None, None
    try:
        while (line := lines.get(timeout=STORM_STALL_LIMIT)) is not None:
            if line.startswith("at: "):
                last = line[4:].rstrip("\n")
            else:
                result = line
        storm.wait(timeout=STORM_STALL_LIMIT)
    except (queue.Empty, subprocess.TimeoutExpired):
        stalled = time.monotonic() - started
        os.kill(storm.pid, signal.SIGUSR1)
        time.sleep(2)  # the dump of every thread takes a few milliseconds
    finally:
        if storm.poll() is None:
            os.killpg(storm.pid, signal.SIGKILL)
            storm.wait()
        reader.join(10)  # the pipe ends with the process
        storm.stdout.close()
    if stalled is not None:
        fail_storm(first_import, f"the parent reported no progress for {STORM_STALL_LIMIT} s since \"{last}\" "
                   f"({stalled:.0f} s into the run); it was killed after dumping its threads' stacks", script)
    if storm.returncode != 0 or not (result or "").startswith("{"):
        fail_storm(first_import, f"the parent exited with status {storm.returncode} after \"{last}\"", script)
    return json.loads(result), script


@pytest.mark.parametrize("first_import", ["velkoro", "sqlite3"])
def test_children_forked_while_sql_runs_open_their_own_databases(tmp_path, first_import):
    figures, script = run_storm(tmp_path, first_import, 100)
    hung = figures.get("hung_child", {})
    problems = [problem for failed, problem in (
        (figures["hung"] != 0,
         f"child {hung.get('index')} hung: it had not exited {hung.get('seconds')} s after its fork"),
        (figures["failed"] != 0, f"{figures['failed']} children exited with an error"),
        (figures["forks"] != 100, f"{figures['forks']} of 100 forks were made"),
        (figures["longest_fork"] >= 1.0, f"a fork took {figures['longest_fork']:.3f} s"),
        (figures["errors"] != [], "the parent's work raised errors"),
        (figures["threads_left"] != 0, f"{figures['threads_left']} of the parent's threads did not stop"),
        (figures["idle_steps"] != [], "some of the parent's work never completed"),
        (figures["acknowledged"] == 0, "no row was acknowledged"),
        (figures["lost"] != 0, f"{figures['lost']} acknowledged rows were lost"),
        (figures["close"] != {"already_closed": False, "forced": False}, "the parent's close was not clean"),
        (figures["state_after_reopen"] != "running", "the reopened database is not running"),
    ) if failed]
    if problems:
        fail_storm(first_import, "; ".join(problems), script, figures)

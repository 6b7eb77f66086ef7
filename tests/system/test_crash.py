"""A process killed with SIGKILL loses nothing it acknowledged.

A child writes rows through Session.execute and reports each row on a pipe only after execute
returned; the parent kills it at random moments, reopens the directory, and finds every reported
row exactly once, on its key's shard, with every file passing SQLite's integrity check; the same
holds for a child that writes each row through a session of its own, killed while the sessions
replace each other's connections or right after, with the rows in the shard's log alone. A third
child is killed while it migrates eight shards; the next open or the next migrate of the same SQL
finishes the migration, and no shard is migrated twice."""

import os
import random
import textwrap
import time

import pytest

import velkoro
from system_support import Child, all_database_files, connect_readonly, integrity_check, shard_of_key, shard_path

SHARDS = 8
MIN_KILLS = 20
CHILD_START_LIMIT = 30.0  # seconds for a child to open the database and make its first report

WRITER = textwrap.dedent("""
    import os, random, sys
    import velkoro
    directory, first_seq, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    database = velkoro.open(directory, shards=%d)
    session = database.session()
    os.write(1, b"open\\n")
    seq = first_seq
    while True:
        key = "key-%%d" %% rng.randrange(200)
        session.set_routing_key(key)
        session.execute("INSERT INTO kv (seq, k, v) VALUES (?, ?, ?)", [seq, key, "x" * rng.randrange(200)])
        # Reported only once execute has returned: one write, so a kill never tears a line.
        os.write(1, ("%%d %%s\\n" %% (seq, key)).encode())
        seq += 1
""" % SHARDS)

# One short session per write, as a request-per-session application writes: each write's
# connection replaces the one the previous session wrote through. After `count` rows the child
# waits to be killed, between the last replacement and any next open.
SESSION_WRITER = textwrap.dedent("""
    import os, sys, time
    import velkoro
    directory, first_seq, count, key = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    database = velkoro.open(directory, shards=%d)
    os.write(1, b"open\\n")
    for seq in range(first_seq, first_seq + count):
        with database.session(routing_key=key) as session:
            session.execute("INSERT INTO kv (seq, k, v) VALUES (?, ?, ?)", [seq, key, "x" * 100])
        os.write(1, ("%%d\\n" %% seq).encode())
    os.write(1, b"idle\\n")
    time.sleep(3600)
""" % SHARDS)

MIGRATOR = textwrap.dedent("""
    import os, sys
    import velkoro
    directory, sql = sys.argv[1], sys.argv[2]
    database = velkoro.open(directory, shards=%d)
    session = database.session()
    os.write(1, b"migrating\\n")
    session.migrate(sql)
    os.write(1, b"done\\n")
    database.close()
""" % SHARDS)


def create_database(directory, ddl):
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate(ddl)


def check_files(directory):
    for path in all_database_files(directory, SHARDS):
        assert integrity_check(path) == "ok", path


def read_each_shard(directory, read):
    """{shard: read(connection)} over a read-only connection to every shard file."""
    result = {}
    for shard in range(SHARDS):
        with connect_readonly(shard_path(directory, shard)) as connection:
            result[shard] = read(connection)
    return result


def rows_by_shard(directory, sql):
    return read_each_shard(directory, lambda connection: connection.execute(sql).fetchall())


def new_kv_database(tmp_path):
    """A fresh directory with the kv table, and the run's random source (VELKORO_SYSTEM_SEED, or
    a fresh seed when unset or 0)."""
    directory = tmp_path / "db"
    create_database(directory, "CREATE TABLE kv (seq INTEGER PRIMARY KEY, k TEXT NOT NULL, v TEXT)")
    return directory, random.Random(int(os.environ.get("VELKORO_SYSTEM_SEED", "0")) or None)


@pytest.mark.slow
def test_acknowledged_rows_survive_sigkill(tmp_path):
    directory, rng = new_kv_database(tmp_path)
    acknowledged = {}  # seq -> key
    next_seq = 1
    kills = 0
    started = time.monotonic()
    while kills < MIN_KILLS or (kills < 40 and time.monotonic() - started < 40):
        child = Child(WRITER, directory, next_seq, rng.randrange(1 << 30))
        try:
            assert child.read_until(lambda lines: lines, time.monotonic() + CHILD_START_LIMIT), \
                "the writer did not open the database"
            if rng.random() < 0.25:
                # A kill right after the open, while the first statements run.
                time.sleep(rng.uniform(0, 0.02))
            else:
                wanted = rng.randrange(1, 400)
                child.read_until(lambda lines: len(lines) > wanted, time.monotonic() + 10)
        finally:
            stderr = child.kill()
        kills += 1
        reports = child.lines[1:]
        assert child.lines[0] == "open", stderr
        for line in reports:
            seq, key = line.split(" ", 1)
            acknowledged[int(seq)] = key
        next_seq += len(reports) + 1000  # past anything the child may have written unreported

        # The directory reopens after every kill, and what was acknowledged is there.
        with velkoro.open(directory, shards=SHARDS) as database:
            session = database.session()
            for seq, key in list(acknowledged.items())[-5:]:
                session.set_routing_key(key)
                found = session.query("SELECT k FROM kv WHERE seq = ?", [seq])
                assert found["rows"] == [[key]] or found["rows"] == [(key,)], (seq, key, found)
        check_files(directory)
        located = {}
        for shard, rows in rows_by_shard(directory, "SELECT seq, k FROM kv").items():
            for seq, key in rows:
                assert seq not in located, f"row {seq} is on shards {located[seq]} and {shard}"
                located[seq] = shard
                assert shard == shard_of_key(key, SHARDS), f"row {seq} of {key!r} is on shard {shard}"
        missing = [seq for seq in acknowledged if seq not in located]
        assert not missing, f"acknowledged rows lost after kill {kills}: {missing[:10]}"
    assert kills >= MIN_KILLS
    assert len(acknowledged) > 100, "too few acknowledged rows to prove anything"


@pytest.mark.slow
def test_rows_written_by_short_sessions_survive_sigkill(tmp_path):
    directory, rng = new_kv_database(tmp_path)
    key = "tenant"
    log = shard_path(directory, shard_of_key(key, SHARDS)) + "-wal"
    acknowledged = set()
    next_seq = 1
    for kill in range(12):
        count = rng.randrange(5, 60)
        child = Child(SESSION_WRITER, directory, next_seq, count, key)
        try:
            assert child.read_until(lambda lines: lines, time.monotonic() + CHILD_START_LIMIT), \
                "the writer did not open the database"
            if kill % 2:
                # Killed while the sessions replace each other's connections.
                child.read_until(lambda lines: len(lines) > rng.randrange(1, count), time.monotonic() + 10)
            else:
                # Killed between the last replacement and the next open: the replaced connections
                # were closed without checkpointing, so the acknowledged rows are in the log alone.
                assert child.read_until(lambda lines: "idle" in lines, time.monotonic() + 30)
                with open(shard_path(directory, shard_of_key(key, SHARDS)), "rb") as shard_file:
                    page_size = int.from_bytes(shard_file.read(18)[16:18], "big")
                frames = (os.path.getsize(log) - 32) // (24 + page_size)
                assert frames >= count, f"the log holds {frames} frames, fewer than the {count} commits"
        finally:
            stderr = child.kill()
        assert child.lines[0] == "open", stderr
        acknowledged.update(int(line) for line in child.lines[1:] if line != "idle")
        next_seq += count

        with velkoro.open(directory, shards=SHARDS) as database:
            session = database.session(routing_key=key)
            stored = {row[0] for row in session.query("SELECT seq FROM kv")["rows"]}
        missing = sorted(acknowledged - stored)
        assert not missing, f"acknowledged rows lost after kill {kill}: {missing[:10]}"
        assert not os.path.exists(log), "the close checkpointed the shard and removed its log"
        check_files(directory)
    assert len(acknowledged) > 50


def shard_schemas(directory):
    def schema(connection):
        generation = connection.execute("PRAGMA user_version").fetchone()[0]
        tables = tuple(row[0] for row in connection.execute(
            "SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE 'm%' ORDER BY name"))
        return generation, tables

    return read_each_shard(directory, schema)


@pytest.mark.slow
def test_migration_killed_midway_is_finished_once(tmp_path):
    directory, rng = new_kv_database(tmp_path)

    # How long one migration of eight shards takes here, to spread the kills over it.
    child = Child(MIGRATOR, directory, "CREATE TABLE m000 (id INTEGER PRIMARY KEY, note TEXT)")
    assert child.read_until(lambda lines: "migrating" in lines, time.monotonic() + CHILD_START_LIMIT)
    began = time.monotonic()
    finished = child.read_until(lambda lines: "done" in lines, time.monotonic() + 60)
    duration = time.monotonic() - began
    stderr = child.kill()
    assert finished, stderr
    expected = ["m000"]
    base_generation = shard_schemas(directory)[0][0]

    kills = resumed_at_open = finished_by_migrate = 0
    started = time.monotonic()
    for round_number in range(1, 41):
        if kills >= MIN_KILLS and time.monotonic() - started > 30:
            break
        table = f"m{round_number:03d}"
        sql = f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, note TEXT)"
        child = Child(MIGRATOR, directory, sql)
        try:
            assert child.read_until(lambda lines: "migrating" in lines, time.monotonic() + CHILD_START_LIMIT)
            # Weighted towards the start, where the preflight and the journal entry are.
            time.sleep(duration * 1.2 * rng.random() ** 3)
        finally:
            child.kill()
        kills += 1
        completed = "done" in child.lines

        with velkoro.open(directory, shards=SHARDS) as database:
            after_open = shard_schemas(directory)
            present = [shard for shard, (_, tables) in after_open.items() if table in tables]
            # An open finishes a journaled migration; it never leaves shards apart.
            assert present in ([], list(range(SHARDS))), f"after the open {table} is only on {present}"
            if present:
                resumed_at_open += not completed
            else:
                assert database.session().migrate(sql) == list(range(SHARDS))
                finished_by_migrate += 1
        expected.append(table)
        schemas = shard_schemas(directory)
        for shard, (generation, tables) in schemas.items():
            assert list(tables) == expected, f"shard {shard}"
            assert generation == base_generation + round_number, \
                f"shard {shard} is at generation {generation} after {round_number} more migrations"
        check_files(directory)
    assert kills >= MIN_KILLS
    # Both roads were taken over the run (the kill moments are spread over the migration).
    print(f"migration {duration * 1e3:.1f} ms, kills {kills}: resumed at open {resumed_at_open}, "
          f"finished by migrate {finished_by_migrate}")

"""Damaged data directories: every open reports a typed error naming the damage and never
crashes; a database once recorded Degraded stays refused even after its files look whole again."""

import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import velkoro
from system_support import connect_readonly, manifest_path, shard_of_key, shard_path

SHARDS = 4
DEGRADED = "database is persistently degraded and requires a complete known-good restore"
DEGRADED_STATE = 4


def open_in_fresh_process(directory):
    """The outcome of an open in a new process: "opened", or the exception's class and message.
    A new process sees only what is on disk, not this process's in-memory state."""
    script = textwrap.dedent("""
        import sys, velkoro
        try:
            velkoro.open(sys.argv[1], shards=int(sys.argv[2])).close()
            print("opened")
        except velkoro.VelkoroError as error:
            print(type(error).__name__, error, sep=": ")
    """)
    done = subprocess.run([sys.executable, "-c", script, str(directory), str(SHARDS)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def recorded_state(directory):
    with connect_readonly(manifest_path(directory)) as connection:
        return connection.execute("SELECT database_state FROM velkoro_integrity").fetchone()[0]


def assert_degraded(directory):
    assert recorded_state(directory) == DEGRADED_STATE
    assert open_in_fresh_process(directory) == f"DataCorruptionError: {DEGRADED}"
    # In this process the directory's coordination may still remember the failure itself.
    with pytest.raises(velkoro.DataCorruptionError):
        velkoro.open(directory, shards=SHARDS)


def keys_by_shard():
    keys = {}
    i = 0
    while len(keys) < SHARDS:
        keys.setdefault(shard_of_key(f"user-{i}", SHARDS), f"user-{i}")
        i += 1
    return keys


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """A closed database with a table and rows on every shard, and a second, unrelated one."""
    root = tmp_path_factory.mktemp("pristine")
    for name in ("db", "other"):
        with velkoro.open(root / name, shards=SHARDS) as database:
            session = database.session()
            session.migrate("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")
            for shard, key in keys_by_shard().items():
                session.set_routing_key(key)
                for n in range(200):
                    session.execute("INSERT INTO kv (k, v) VALUES (?, ?)", [f"{key}/{n}", "v" * 300])
            database.checkpoint()
    return root


@pytest.fixture
def damaged(pristine, tmp_path):
    shutil.copytree(pristine / "db", tmp_path / "db", symlinks=True)
    return tmp_path / "db"


def flip_bytes(path, offset, count=64):
    with open(path, "r+b") as handle:
        handle.seek(offset)
        data = handle.read(count)
        handle.seek(offset)
        handle.write(bytes(b ^ 0xA5 for b in data))


def page_of(path, table):
    with connect_readonly(path) as connection:
        page_size = connection.execute("PRAGMA page_size").fetchone()[0]
        root = connection.execute("SELECT rootpage FROM sqlite_schema WHERE name = ?", (table,)).fetchone()[0]
    return page_size, root


def flip_schema_page(directory, pristine):
    # Page 1 past the 100-byte file header: SQLite's own schema table.
    flip_bytes(shard_path(directory, 1), 100, 200)


def truncate_shard(directory, pristine):
    path = shard_path(directory, 2)
    os.truncate(path, os.path.getsize(path) // 3)


def truncate_shard_to_nothing(directory, pristine):
    os.truncate(shard_path(directory, 2), 0)


def replace_with_plain_database(directory, pristine):
    path = shard_path(directory, 3)
    os.remove(path)
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA journal_mode = WAL")
        connection.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")
    connection.close()


def replace_with_other_layout(directory, pristine):
    shutil.copyfile(shard_path(pristine / "other", 1), shard_path(directory, 1))


def replace_with_sibling_shard(directory, pristine):
    shutil.copyfile(shard_path(directory, 0), shard_path(directory, 2))


def remove_shard(directory, pristine):
    os.remove(shard_path(directory, 3))


def symlink_shard(directory, pristine):
    path = shard_path(directory, 1)
    moved = str(directory.parent / "0001.sqlite")
    shutil.move(path, moved)
    os.symlink(moved, path)


def stray_shard(directory, pristine):
    shutil.copyfile(shard_path(directory, 0), shard_path(directory, SHARDS))


def change_manifest_value(directory, pristine):
    with sqlite3.connect(manifest_path(directory)) as connection:
        changed = connection.execute(
            "UPDATE velkoro_logical_databases SET database_name = database_name || '_x'").rowcount
    connection.close()
    assert changed == 1


def change_manifest_routing(directory, pristine):
    with sqlite3.connect(manifest_path(directory)) as connection:
        connection.execute("UPDATE velkoro_virtual_buckets SET physical_shard_id = 0 WHERE bucket_id = 4095")
    connection.close()


# (damage, expected exception, part of the message, recorded Degraded)
CASES = [
    (flip_schema_page, velkoro.DataCorruptionError, None, True),
    (truncate_shard, velkoro.DataCorruptionError, None, True),
    (truncate_shard_to_nothing, velkoro.DataCorruptionError, None, True),
    (replace_with_plain_database, velkoro.DataCorruptionError, "ready shard 3 is missing its Velkoro identity", True),
    (replace_with_other_layout, velkoro.DataCorruptionError, "different Velkoro layout", True),
    (replace_with_sibling_shard, velkoro.DataCorruptionError, "identifies physical shard 0, expected 2", True),
    (remove_shard, velkoro.DataCorruptionError, "is missing", True),
    (symlink_shard, velkoro.FailedPreconditionError, "symbolic link", False),
    (stray_shard, velkoro.FailedPreconditionError, "unexpected database file", False),
    (change_manifest_value, velkoro.DataCorruptionError, "checksum does not match", False),
    (change_manifest_routing, velkoro.DataCorruptionError, None, False),
]


@pytest.mark.parametrize("damage, expected, message, degraded", CASES, ids=[c[0].__name__ for c in CASES])
def test_damaged_directory_is_refused(damaged, pristine, damage, expected, message, degraded):
    damage(damaged, pristine)
    with pytest.raises(velkoro.VelkoroError) as raised:
        velkoro.open(damaged, shards=SHARDS)
    assert isinstance(raised.value, expected), f"{type(raised.value).__name__}: {raised.value}"
    if message is not None:
        assert message in str(raised.value)
    # Asking again gives the same kind of refusal: nothing half-opened stays behind.
    with pytest.raises(expected):
        velkoro.open(damaged, shards=SHARDS)
    if not degraded:
        assert recorded_state(damaged) != DEGRADED_STATE

    # Put every file back as it was, except the manifest's recorded state.
    manifest = manifest_path(damaged)
    for name in os.listdir(damaged / "shards"):
        os.remove(damaged / "shards" / name)
    for name in os.listdir(pristine / "db" / "shards"):
        shutil.copyfile(pristine / "db" / "shards" / name, damaged / "shards" / name)
    if not degraded:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(manifest + suffix):
                os.remove(manifest + suffix)
            if os.path.exists(str(pristine / "db" / "manifest.sqlite") + suffix):
                shutil.copyfile(str(pristine / "db" / "manifest.sqlite") + suffix, manifest + suffix)
    if degraded:
        assert_degraded(damaged)
    else:
        with velkoro.open(damaged, shards=SHARDS) as database:
            session = database.session(routing_key="user-0")
            assert session.query("SELECT count(*) FROM kv")["rows"][0][0] == 200


def test_corrupt_table_page_found_by_a_read_degrades_the_database(damaged):
    keys = keys_by_shard()
    path = shard_path(damaged, 1)
    page_size, root = page_of(path, "kv")
    # The b-tree page header of the table's root page: the open's checks do not read it.
    flip_bytes(path, (root - 1) * page_size, 16)
    try:
        database = velkoro.open(damaged, shards=SHARDS)
    except velkoro.DataCorruptionError:
        pass  # found at open already
    else:
        with database:
            session = database.session(routing_key=keys[1])
            with pytest.raises(velkoro.DataCorruptionError):
                session.query("SELECT count(*), max(length(v)) FROM kv")
            # From then on the whole database refuses schema-bound work, on every shard.
            session.set_routing_key(keys[0])
            with pytest.raises(velkoro.DataCorruptionError, match="database integrity verification failed"):
                session.query("SELECT count(*) FROM kv")
    assert_degraded(damaged)

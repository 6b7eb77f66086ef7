"""Hostile or malformed input through the Python API: each call is refused with a clear typed
error (or, for a connection-state statement, runs on a connection of its own that is closed
afterwards), and the data directory is byte-for-byte what it was before."""

import os
import sqlite3

import pytest

import velkoro
from system_support import USERS_DDL, register_users_table, snapshot

SHARDS = 4
KEY = "tenant-1"
SURROGATE = (UnicodeEncodeError,)  # the interpreter's own refusal of a str with no UTF-8 form
# A pooled connection cannot create files, so SQLite cannot open a new ATTACH target; a build that
# refuses ATTACH outright is as good.
ATTACH_REFUSED = (velkoro.StorageUnavailableError, velkoro.PermissionDeniedError, velkoro.InvalidQueryError)

# Tables without a catalog entry: statements run unparsed on the routing key's shard, guarded by
# SQLite's authorizer. (case, method, sql, params, expected exception, part of the message or None)
RAW_CASES = [
    ("NUL in the SQL text", "execute",
     "INSERT INTO kv (seq, k) VALUES (100, 'a')\x00; DELETE FROM kv", None, velkoro.InvalidQueryError, "NUL byte"),
    ("NUL in a query", "query", "SELECT * FROM kv\x00 WHERE 0", None, velkoro.InvalidQueryError, "NUL byte"),
    ("NUL in a parameter's text is data, in a refused statement", "execute",
     "INSERT INTO kv (seq, k) VALUES (101, ?) RETURNING seq", ["a\x00b"], velkoro.InvalidQueryError, None),
    ("lone surrogate in a parameter", "execute",
     "INSERT INTO kv (seq, k) VALUES (102, ?)", ["bad \ud800 text"], SURROGATE, None),
    ("lone surrogate in the SQL text", "execute", "INSERT INTO kv (seq, k) VALUES (103, '\udcff')", None,
     SURROGATE, None),
    ("integer above 64 bits", "execute", "INSERT INTO kv (seq, k) VALUES (104, ?)", [2 ** 64],
     velkoro.NumericOutOfRangeError, None),
    ("unsigned integer above the signed range", "execute", "INSERT INTO kv (seq, k) VALUES (?, 'a')", [2 ** 63],
     velkoro.NumericOutOfRangeError, None),
    ("integer below the signed range", "execute", "INSERT INTO kv (seq, k) VALUES (?, 'a')", [-(2 ** 63) - 1],
     velkoro.NumericOutOfRangeError, None),
    ("too few parameters", "execute", "INSERT INTO kv (seq, k) VALUES (?, ?)", [1],
     velkoro.InvalidArgumentError, "Wrong number of parameters"),
    ("ATTACH of a file that does not exist", "execute", "ATTACH DATABASE 'attached.sqlite' AS other", None,
     ATTACH_REFUSED, None),
    ("DETACH of main", "execute", "DETACH DATABASE main", None, velkoro.InvalidQueryError, None),
    ("PRAGMA journal_mode write", "execute", "PRAGMA journal_mode = DELETE", None, velkoro.PermissionDeniedError, None),
    ("PRAGMA user_version write", "execute", "PRAGMA user_version = 99", None, velkoro.PermissionDeniedError, None),
    ("PRAGMA application_id write", "execute", "PRAGMA application_id = 7", None,
     velkoro.PermissionDeniedError, None),
    ("PRAGMA writable_schema write", "execute", "PRAGMA writable_schema = 1", None,
     velkoro.PermissionDeniedError, None),
    ("UPDATE of the shard metadata", "execute", "UPDATE velkoro_shard_metadata SET shard_id = 3", None,
     velkoro.PermissionDeniedError, None),
    ("DELETE of the shard metadata", "execute", "DELETE FROM velkoro_shard_metadata", None,
     velkoro.PermissionDeniedError, None),
    ("INSERT into the shard metadata in mixed case", "execute",
     "INSERT OR REPLACE INTO Velkoro_Shard_Metadata VALUES (1, zeroblob(16), 0)", None,
     velkoro.PermissionDeniedError, None),
    ("DROP of the shard metadata", "execute", "DROP TABLE velkoro_shard_metadata", None,
     velkoro.PermissionDeniedError, None),
    ("read of the shard metadata", "query", "SELECT * FROM velkoro_shard_metadata", None,
     velkoro.PermissionDeniedError, None),
    ("UPDATE of sqlite_sequence", "execute", "UPDATE sqlite_sequence SET seq = 0", None,
     velkoro.PermissionDeniedError, None),
    ("DELETE of sqlite_sequence", "execute", "DELETE FROM sqlite_sequence", None, velkoro.PermissionDeniedError, None),
    ("two statements", "execute",
     "INSERT INTO kv (seq, k) VALUES (105, 'a'); INSERT INTO kv (seq, k) VALUES (106, 'b')", None,
     velkoro.InvalidQueryError, "Multiple statements"),
    ("two statements in a query", "query", "SELECT 1; DELETE FROM kv", None, velkoro.InvalidQueryError,
     "Multiple statements"),
    ("RETURNING through execute", "execute", "INSERT INTO kv (seq, k) VALUES (107, 'a') RETURNING seq", None,
     velkoro.InvalidQueryError, None),
    ("DELETE RETURNING through query", "query", "DELETE FROM kv RETURNING *", None, velkoro.InvalidQueryError,
     "read-only"),
    ("a write through query", "query", "DELETE FROM kv", None, velkoro.InvalidQueryError, "read-only"),
    ("DROP through execute", "execute", "DROP TABLE kv", None, velkoro.PermissionDeniedError, None),
    ("CREATE through execute", "execute", "CREATE TABLE sneaky (a)", None, velkoro.PermissionDeniedError, None),
    ("ALTER through execute", "execute", "ALTER TABLE kv ADD COLUMN z", None, velkoro.PermissionDeniedError, None),
    ("VACUUM", "execute", "VACUUM", None, velkoro.PermissionDeniedError, None),
    ("load_extension", "query", "SELECT load_extension('libm.so')", None, velkoro.InvalidQueryError, None),
]

# The same through a table in the catalog: the front end parses and plans every statement.
CATALOG_CASES = [
    ("NUL in the SQL text", "execute", "INSERT INTO users (id, name) VALUES (6, 'a')\x00; DELETE FROM users", None,
     velkoro.InvalidQueryError, "NUL byte"),
    ("32,767 parameters", "execute",
     "UPDATE users SET name = 'x' WHERE id = 5 AND id IN (" + ",".join("?" * 32767) + ")", [5] * 32767,
     velkoro.LimitExceededError, None),
    ("integer above 64 bits", "execute", "INSERT INTO users (id, name) VALUES (8, ?)", [2 ** 64],
     velkoro.NumericOutOfRangeError, None),
    ("shard key above the signed range", "execute", "INSERT INTO users (id, name) VALUES (?, 'a')", [2 ** 63],
     velkoro.NumericOutOfRangeError, None),
    ("lone surrogate in the SQL text", "execute", "INSERT INTO users (id, name) VALUES (9, '\udcff')", None,
     SURROGATE, None),
    ("ATTACH", "execute", "ATTACH DATABASE 'attached.sqlite' AS x", None, velkoro.UnsupportedError, None),
    ("PRAGMA write", "execute", "PRAGMA user_version = 3", None, velkoro.UnsupportedError, None),
    ("PRAGMA write through a logical query", "query_logical", "PRAGMA synchronous = OFF", None,
     velkoro.UnsupportedError, None),
    ("write to the shard metadata", "execute", "UPDATE velkoro_shard_metadata SET shard_id = 3", None,
     velkoro.InvalidQueryError, None),
    ("write to sqlite_sequence", "execute", "DELETE FROM sqlite_sequence", None, velkoro.InvalidQueryError, None),
    ("two statements", "execute",
     "INSERT INTO users (id, name) VALUES (10, 'a'); INSERT INTO users (id, name) VALUES (11, 'b')", None,
     velkoro.InvalidArgumentError, "exactly one top-level statement"),
    ("two statements in a logical query", "query_logical", "SELECT 1; DELETE FROM users", None,
     velkoro.InvalidArgumentError, "exactly one top-level statement"),
    ("RETURNING", "execute", "INSERT INTO users (id, name) VALUES (12, 'a') RETURNING id", None,
     velkoro.UnsupportedError, None),
    ("a write through a logical query", "query_logical", "DELETE FROM users WHERE id = 5", None,
     velkoro.InvalidQueryError, "read-only"),
    ("DROP", "execute", "DROP TABLE users", None, velkoro.UnsupportedError, None),
    ("VACUUM INTO", "execute", "VACUUM INTO 'copy.sqlite'", None, velkoro.UnsupportedError, None),
    ("load_extension", "query_logical", "SELECT load_extension('libm.so')", None, velkoro.UnsupportedError, None),
]


class ClosedDatabase:
    """A database made and closed by a fixture. Closing checkpoints every file, so the bytes of a
    closed directory are stable: they are compared between two closed states."""

    def __init__(self, directory, routing_key):
        self.directory = directory
        self.routing_key = routing_key
        self.before = snapshot(directory)

    def __enter__(self):
        self.database = velkoro.open(self.directory, shards=SHARDS)
        return self.database.session(routing_key=self.routing_key)

    def __exit__(self, *exception):
        self.database.close()
        del self.database  # its runtime's threads end with the object
        return False

    def assert_unchanged(self):
        assert snapshot(self.directory) == self.before


@pytest.fixture
def raw_database(tmp_path):
    directory = tmp_path / "db"
    with velkoro.open(directory, shards=SHARDS) as database:
        session = database.session(routing_key=KEY)
        session.migrate("CREATE TABLE kv (seq INTEGER PRIMARY KEY, k TEXT, v TEXT)")
        session.migrate("CREATE TABLE counters (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER)")
        session.execute("INSERT INTO kv (seq, k, v) VALUES (1, 'a', 'first')")
        session.execute("INSERT INTO counters (n) VALUES (1)")
    return ClosedDatabase(directory, KEY)


@pytest.fixture
def catalog_database(tmp_path):
    directory = tmp_path / "db"
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate(USERS_DDL)
    register_users_table(directory)
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session(routing_key="5").execute("INSERT INTO users (id, name) VALUES (5, 'five')")
    return ClosedDatabase(directory, "5")


def refusals(session, cases):
    """The cases whose call was not refused as the table says."""
    failures = []
    for case, method, sql, params, expected, message in cases:
        try:
            getattr(session, method)(sql, params)
        except Exception as error:  # noqa: BLE001 - every class is checked against the table
            if not isinstance(error, expected) or isinstance(error, velkoro.InternalError) or not str(error):
                failures.append(f"{case}: {type(error).__name__}: {error}")
            elif message is not None and message not in str(error):
                failures.append(f"{case}: message {str(error)!r}")
        else:
            failures.append(f"{case}: accepted")
    return failures


@pytest.mark.parametrize("road, cases", [("raw", RAW_CASES), ("catalog", CATALOG_CASES)])
def test_refused_statements_change_nothing(request, tmp_path, monkeypatch, road, cases):
    closed = request.getfixturevalue(f"{road}_database")
    monkeypatch.chdir(tmp_path)  # a relative ATTACH or VACUUM INTO target would land here
    with closed as session:
        failures = refusals(session, cases)
        table = "kv" if road == "raw" else "users"
        assert len(session.query_logical(f"SELECT * FROM {table}")["rows"]) == 1
    assert not failures, "\n".join(failures)
    closed.assert_unchanged()
    assert sorted(os.listdir(tmp_path)) == ["db"], "a refused statement made a file"


def test_connection_state_statements_stay_on_their_own_connection(raw_database, tmp_path):
    """ATTACH of an existing file and PRAGMA settings run on a connection that is closed
    afterwards, and a transaction statement is refused before it runs: nothing of them reaches the
    next statement."""
    outside = tmp_path / "outside.sqlite"
    with sqlite3.connect(outside) as connection:
        connection.execute("CREATE TABLE secret (x)")
    connection.close()
    with raw_database as session:
        run_connection_state_statements(session, outside)
    raw_database.assert_unchanged()


def run_connection_state_statements(session, outside):
    try:
        session.execute(f"ATTACH DATABASE '{outside}' AS outside")
    except ATTACH_REFUSED:
        pass  # refused outright: as good
    with pytest.raises(velkoro.InvalidQueryError, match="no such table"):
        session.query("SELECT * FROM outside.secret")
    session.execute("PRAGMA synchronous = OFF")
    session.query("PRAGMA foreign_keys = OFF")
    session.execute("PRAGMA query_only = ON")
    with pytest.raises(velkoro.UnsupportedError,
                       match="^schema and session statements require a dedicated engine operation$"):
        session.execute("BEGIN")
    for _ in range(8):  # whichever pooled connection comes next
        assert session.query("PRAGMA synchronous")["rows"][0][0] == 2
        assert session.query("PRAGMA foreign_keys")["rows"][0][0] == 1
    # Nothing is left in a transaction: a write through the next connection is refused as usual.
    with pytest.raises(velkoro.InvalidArgumentError):
        session.execute("INSERT INTO kv (seq, k) VALUES (?, 'b')", [])
    assert len(session.query("SELECT * FROM kv")["rows"]) == 1


def test_parameters_at_the_limit_bind_exactly(raw_database):
    with raw_database as session:
        bind_many_parameters(session)


def bind_many_parameters(session):
    values = list(range(32767))
    sql = "INSERT INTO kv (seq, k, v) SELECT 200, 'many', ? WHERE 32766 IN (" + ",".join("?" * 32766) + ")"
    assert session.execute(sql, ["last"] + values[1:])["rows_affected"] == 1
    assert [tuple(r) for r in session.query("SELECT v FROM kv WHERE seq = 200")["rows"]] == [("last",)]
    for value in (2 ** 63 - 1, -(2 ** 63), 0, -1):
        session.execute("INSERT INTO kv (seq, k) VALUES (?, 'edge')", [value])
        assert session.query("SELECT seq FROM kv WHERE seq = ?", [value])["rows"][0][0] == value


def test_refused_vacuum_into_creates_no_file(raw_database):
    target = raw_database.directory / "shards" / f"{SHARDS + 3:04d}.sqlite"
    with raw_database as session:
        with pytest.raises(velkoro.PermissionDeniedError):
            session.execute(f"VACUUM INTO '{target}'")
    assert not target.exists()
    velkoro.open(raw_database.directory, shards=SHARDS).close()


def test_bad_arguments_change_nothing(raw_database):
    with raw_database as session:
        failures = bad_argument_failures(session)
        with pytest.raises(UnicodeEncodeError):
            session.set_routing_key("\ud800")
        assert session.routing_key == KEY
    assert not failures, "\n".join(failures)
    raw_database.assert_unchanged()


def bad_argument_failures(session):
    cases = [
        ("params as a str", lambda: session.execute("INSERT INTO kv (seq) VALUES (?)", "1"), TypeError),
        ("an unconvertible parameter", lambda: session.execute("INSERT INTO kv (seq) VALUES (?)", [object()]),
         (TypeError, velkoro.VelkoroError)),
        ("a negative timeout", lambda: session.execute("SELECT 1", timeout_ms=-1), OverflowError),
        ("a zero timeout", lambda: session.execute("SELECT 1", timeout_ms=0), velkoro.InvalidArgumentError),
        ("SQL that is not a str", lambda: session.execute(b"SELECT 1"), TypeError),
        ("a NUL in the migrate SQL", lambda: session.migrate("CREATE TABLE x (a)\x00"), velkoro.VelkoroError),
        ("a surrogate in the migrate SQL", lambda: session.migrate("CREATE TABLE x (\udcff)"), UnicodeEncodeError),
        ("ATTACH in a migrate", lambda: session.migrate("ATTACH DATABASE 'm.sqlite' AS m"), velkoro.VelkoroError),
        ("a PRAGMA in a migrate", lambda: session.migrate("PRAGMA user_version = 77"), velkoro.VelkoroError),
        ("the shard metadata in a migrate", lambda: session.migrate("DROP TABLE velkoro_shard_metadata"),
         velkoro.VelkoroError),
        ("a reserved name in a migrate", lambda: session.migrate("CREATE TABLE velkoro_mine (a)"),
         velkoro.VelkoroError),
        ("an index on the shard metadata in a migrate", lambda: session.migrate(
            "CREATE INDEX peek ON velkoro_shard_metadata (layout_id)"), velkoro.VelkoroError),
        ("a temporary table in a migrate", lambda: session.migrate("CREATE TEMP TABLE t (a)"),
         velkoro.VelkoroError),
    ]
    failures = []
    for case, call, expected in cases:
        try:
            call()
        except expected as error:
            if isinstance(error, velkoro.InternalError):
                failures.append(f"{case}: InternalError {error}")
        except Exception as error:  # noqa: BLE001 - any other class is the failure being reported
            failures.append(f"{case}: {type(error).__name__}: {error}")
        else:
            failures.append(f"{case}: accepted")
    return failures


@pytest.mark.parametrize("name", ["with\x00nul", "surrogate\udcff\x00"])
def test_nul_in_a_path_creates_nothing(tmp_path, name):
    with pytest.raises((ValueError, velkoro.VelkoroError)) as raised:
        velkoro.open(tmp_path / name, shards=SHARDS)
    assert not isinstance(raised.value, velkoro.InternalError)
    assert os.listdir(tmp_path) == []

"""Helpers for the whole-system tests and the Python benchmark: where a key's rows live, the
shard files of a data directory, byte-exact snapshots of a directory, and child processes that
are read line by line and killed."""

import hashlib
import os
import selectors
import signal
import sqlite3
import struct
import subprocess
import sys
import time

import blake3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import manifest_digest_reference  # noqa: E402  (the independent digest of the manifest)

VIRTUAL_BUCKETS = 4096
# A table sharded on its generated id once register_users_table has put it in the catalog.
USERS_DDL = "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)"


def shard_of_key(key: str, shard_count: int) -> int:
    """The physical shard of a session routing key under the first bucket map.

    The first 8 bytes of the key's BLAKE3 digest, little-endian, pick the shard ordinal (h mod n);
    the quotient spreads the key over that shard's contiguous bucket range, and the first bucket
    map gives each shard exactly its own range, so the ordinal is the shard.
    """
    h = struct.unpack("<Q", blake3.blake3(key.encode("utf-8")).digest()[:8])[0]
    per, rem = divmod(VIRTUAL_BUCKETS, shard_count)
    q, s = divmod(h, shard_count)
    size = per + 1 if s < rem else per
    bucket = s * per + min(s, rem) + (q % size)
    return bucket_owner(bucket, shard_count)


def bucket_owner(bucket: int, shard_count: int) -> int:
    """The shard that owns a virtual bucket under the first bucket map."""
    per, rem = divmod(VIRTUAL_BUCKETS, shard_count)
    if bucket < rem * (per + 1):
        return bucket // (per + 1)
    return rem + (bucket - rem * (per + 1)) // per


def shard_path(directory, shard: int) -> str:
    return os.path.join(str(directory), "shards", f"{shard:04d}.sqlite")


def manifest_path(directory) -> str:
    return os.path.join(str(directory), "manifest.sqlite")


class ClosingConnection(sqlite3.Connection):
    """A connection that a `with` block also closes."""

    def __exit__(self, *exception):
        super().__exit__(*exception)
        self.close()
        return False


def connect_readonly(path: str) -> sqlite3.Connection:
    """A read-only connection that never creates the file; closed at the end of a `with` block."""
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10, factory=ClosingConnection,
                           check_same_thread=False)


def integrity_check(path: str) -> str:
    with connect_readonly(path) as connection:
        return ";".join(row[0] for row in connection.execute("PRAGMA integrity_check"))


def all_database_files(directory, shard_count: int):
    return [manifest_path(directory)] + [shard_path(directory, s) for s in range(shard_count)]


def snapshot(directory) -> dict:
    """Every file below the directory with the SHA-256 of its bytes (links recorded as links)."""
    files = {}
    for root, dirs, names in os.walk(str(directory)):
        for name in sorted(names + [d for d in dirs if os.path.islink(os.path.join(root, d))]):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, str(directory))
            if os.path.islink(path):
                files[relative] = "link:" + os.readlink(path)
            else:
                with open(path, "rb") as handle:
                    files[relative] = hashlib.sha256(handle.read()).hexdigest()
    return files


def register_users_table(directory):
    """Registers `users` (sharded on its generated id) in the catalog of a closed database: a
    retained generated-table bridge for the migrated DDL, which the next open completes."""
    logical_id = blake3.blake3(
        b"velkoro.generated-table-ddl.v1\0" + struct.pack("<I", 1) + struct.pack("<Q", 1) +
        struct.pack("<I", 1) + struct.pack("<Q", len(USERS_DDL)) + USERS_DDL.encode()).digest()
    physical_id = blake3.blake3(USERS_DDL.encode()).digest()
    path = manifest_path(directory)
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("BEGIN IMMEDIATE")
    connection.execute(
        "INSERT INTO velkoro_generated_table_ddl (singleton, logical_id, logical_digest_version, source_dialect, "
        "translation_version, source_sql, physical_migration_id, physical_sql, database_id, table_name, "
        "generated_column, generated_policy, generated_encoding_version, lifecycle_state, provisioning_id, "
        "provisioning_schema_digest, table_id) VALUES (1, ?1, 1, 1, 1, ?2, ?3, ?2, 1, 'users', 'id', 1, 1, 1, "
        "NULL, NULL, NULL)", (logical_id, USERS_DDL, physical_id))
    connection.execute("COMMIT")
    version = connection.execute("SELECT manifest_digest_version FROM velkoro_integrity").fetchone()[0]
    digest = blake3.blake3(manifest_digest_reference.digest_stream(path, version)).digest()
    connection.execute("UPDATE velkoro_integrity SET manifest_digest = ?", (digest,))
    connection.close()


class Child:
    """A Python child whose stdout lines are read with a deadline; killed on exit."""

    def __init__(self, script, *args, argv=None):
        """Runs `script` with `args` in a new interpreter, or the command `argv` with `args`."""
        command = list(argv) if argv is not None else [sys.executable, "-c", script]
        self.process = subprocess.Popen([*command, *map(str, args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.buffer = b""
        self.lines = []

    def read_until(self, predicate, deadline):
        """Collects lines until predicate(lines) holds, the deadline passes or the pipe ends."""
        while not predicate(self.lines) and time.monotonic() < deadline:
            if not self.selector.select(timeout=max(0.0, min(0.05, deadline - time.monotonic()))):
                continue
            data = os.read(self.process.stdout.fileno(), 65536)
            if not data:
                return False
            self._take(data)
        return predicate(self.lines)

    def kill(self):
        """SIGKILL, then everything the child wrote before it died."""
        self.process.send_signal(signal.SIGKILL)
        while data := os.read(self.process.stdout.fileno(), 65536):
            self._take(data)
        stderr = self.process.stderr.read().decode(errors="replace")
        self.process.wait(timeout=30)
        self.selector.close()
        self.process.stdout.close()
        self.process.stderr.close()
        return stderr

    def _take(self, data):
        self.buffer += data
        *complete, self.buffer = self.buffer.split(b"\n")
        self.lines.extend(line.decode() for line in complete)

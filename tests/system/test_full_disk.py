"""A full disk is reported as StorageFullError, also where SQLite itself only says "disk I/O error"
(it cannot create or grow the shared-memory file of a WAL database); once there is room again the
database opens and migrates as before. Each test gets a small tmpfs of its own, so it needs root
and a mount it may make; it is skipped otherwise."""

import errno
import os
import subprocess

import pytest

import velkoro

SHARDS = 2
DISK_SIZE = "4m"


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        # Lazily: the process may still hold the directory's lock file open.
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def fill(disk):
    """Takes every free byte of the disk with one file, and returns its path."""
    path = disk / "filler"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 1 << 16, 1 << 12, 1 << 9, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError as error:
                assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return path


def create_database(directory):
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)")


def test_an_open_on_a_full_disk_is_storage_full(small_disk):
    directory = small_disk / "db"
    create_database(directory)
    filler = fill(small_disk)
    with pytest.raises(velkoro.StorageFullError):
        with velkoro.open(directory, shards=SHARDS):
            pass
    os.remove(filler)
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate("CREATE TABLE other (k TEXT PRIMARY KEY)")


def test_a_migrate_on_a_full_disk_is_storage_full(small_disk):
    directory = small_disk / "db"
    create_database(directory)
    with velkoro.open(directory, shards=SHARDS) as database:
        session = database.session()
        filler = fill(small_disk)
        with pytest.raises(velkoro.StorageFullError):
            session.migrate("CREATE TABLE other (k TEXT PRIMARY KEY)")
        os.remove(filler)
    with velkoro.open(directory, shards=SHARDS) as database:
        database.session().migrate("CREATE TABLE other (k TEXT PRIMARY KEY)")

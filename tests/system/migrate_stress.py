#!/usr/bin/env python3
"""Interrupted migrations under load never mark a sound database degraded.

Two workloads, both on an 8-shard database with a large table `big`:

- threads (--duration seconds): one thread migrates in a loop (mostly CREATE INDEX IF NOT EXISTS
  on big(b, a), some ALTER TABLE ADD/DROP COLUMN), most calls cancelled by a token after a random
  delay or bounded by a random timeout_ms; after "already active" it retries the interrupted SQL.
  Six threads run execute, query, query_logical and checkpoint with tokens cancelled within a few
  milliseconds or tiny timeouts. No call may fail with anything but an interruption, Busy or the
  resume precondition; at the end the database must close, reopen and keep every write that was
  acknowledged.
- kill (--rounds rounds): a child process runs the same workload and is killed with SIGKILL at a
  random moment; the directory is reopened after every kill. No reopen may fail, no database may
  be marked degraded and no acknowledged write may be lost.

Run by hand, for example:
    python3 tests/system/migrate_stress.py --duration 600 --seed 7
    python3 tests/system/migrate_stress.py --duration 0 --rounds 500 --rows 24000 --seed 8
The exit status is 0 when nothing went wrong; the last line sums the run up."""

import argparse
import heapq
import os
import random
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import velkoro  # noqa: E402
from system_support import (Child, all_database_files, connect_readonly, integrity_check, manifest_path,  # noqa: E402
                            shard_of_key, shard_path)

DEGRADED = 4  # velkoro_integrity.database_state of a degraded database
BIG_DDL = "CREATE TABLE big (a INTEGER PRIMARY KEY, b INTEGER NOT NULL, c TEXT)"
ACK_DDL = "CREATE TABLE ack (seq INTEGER PRIMARY KEY, k TEXT NOT NULL)"
ALREADY_ACTIVE = "a different schema migration is already active"
INTERRUPTED = (velkoro.CancelledError, velkoro.DeadlineExceededError)
# What a call may fail with while migrations come and go and everything is interrupted.
EXPECTED = INTERRUPTED + (velkoro.BusyError, velkoro.FailedPreconditionError)


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=60.0, help="seconds of the threads workload (0: none)")
    parser.add_argument("--rounds", type=int, default=0, help="kill-and-reopen rounds (0: none)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (0: a fresh one, printed)")
    parser.add_argument("--rows", type=int, default=240000, help="rows of the table big, spread over the shards")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--workers", type=int, default=6, help="threads running the other operations")
    parser.add_argument("--migrate-cancel-max", type=float, default=1.0,
                        help="a cancelled migrate is cancelled after 0 to this many seconds")
    parser.add_argument("--migrate-timeout-max", type=int, default=1000,
                        help="a bounded migrate gets a timeout_ms of 1 to this")
    parser.add_argument("--migrate-pause", type=float, default=0.05,
                        help="the migrating thread waits 0 to this many seconds between migrations")
    parser.add_argument("--op-cancel-max", type=float, default=0.004,
                        help="a cancelled operation is cancelled after 0 to this many seconds")
    parser.add_argument("--op-timeout-max", type=int, default=15,
                        help="a bounded operation gets a timeout_ms of 1 to this")
    parser.add_argument("--kill-max", type=float, default=2.0, help="a child is killed 0 to this many seconds in")
    parser.add_argument("--integrity-every", type=int, default=25,
                        help="SQLite's integrity check of every file after this many rounds")
    parser.add_argument("--directory", help="data directory (default: a fresh temporary one, removed after)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--first-seq", type=int, default=1, help=argparse.SUPPRESS)
    return parser.parse_args(argv)


class Canceller:
    """One thread that cancels tokens at their due times (cheaper than a timer thread each)."""

    def __init__(self):
        self.heap = []
        self.order = 0
        self.condition = threading.Condition()
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def token_after(self, seconds):
        token = velkoro.CancellationToken()
        with self.condition:
            self.order += 1
            heapq.heappush(self.heap, (time.monotonic() + seconds, self.order, token))
            self.condition.notify()
        return token

    def stop(self):
        with self.condition:
            self.stopped = True
            self.condition.notify()
        self.thread.join()

    def _run(self):
        with self.condition:
            while not self.stopped:
                now = time.monotonic()
                while self.heap and self.heap[0][0] <= now:
                    heapq.heappop(self.heap)[2].cancel()
                self.condition.wait(timeout=(self.heap[0][0] - now) if self.heap else None)


def routing_keys(shards):
    """One routing key per shard, and a pool of keys for the writers."""
    per_shard = {}
    n = 0
    while len(per_shard) < shards:
        per_shard.setdefault(shard_of_key(f"k{n}", shards), f"k{n}")
        n += 1
    return [per_shard[s] for s in range(shards)], [f"w{i}" for i in range(64)]


def create_database(directory, rows, shards):
    with velkoro.open(directory, shards=shards) as database:
        session = database.session(routing_key="setup")
        session.migrate(BIG_DDL)
        session.migrate(ACK_DDL)
        keys, _ = routing_keys(shards)
        per_shard = max(1, rows // shards)
        for shard, key in enumerate(keys):
            session.set_routing_key(key)
            session.execute(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
                "INSERT INTO big (a, b, c) SELECT x + ?2, abs(random()) % 1000, hex(randomblob(8)) FROM c",
                [per_shard, shard * 100_000_000])


class Migrations:
    """The migration SQL of the run: new index names, old indexes dropped, now and then a column."""

    def __init__(self, rng):
        self.rng = rng
        self.index = 0
        self.column = 0
        self.tag = rng.randrange(1 << 30)  # names of this run's own, apart from an earlier run's

    def next_sql(self):
        if self.rng.random() < 0.1:
            self.column += 1
            return f"ALTER TABLE big ADD COLUMN d{self.tag}_{self.column} INTEGER"
        self.index += 1
        # Old indexes go again, so the table never carries more than a few.
        if self.index > 4 and self.rng.random() < 0.3:
            return f"DROP INDEX IF EXISTS ix_{self.tag}_{self.index - 4}"
        return f"CREATE INDEX IF NOT EXISTS ix_{self.tag}_{self.index} ON big(b, a)"


class Workload:
    """The threads workload on one open database; failures are collected, not raised."""

    def __init__(self, database, args, rng, report=None, first_seq=1):
        self.database = database
        self.args = args
        self.rng = rng
        self.report = report  # called with (seq, key) after an acknowledged write
        self.stop = threading.Event()
        self.failures = []
        self.lock = threading.Lock()
        self.acknowledged = {}
        self.next_seq = first_seq
        self.counts = {"migrate_ok": 0, "migrate_interrupted": 0, "migrate_journaled": 0, "migrate_not_journaled": 0,
                       "already_active": 0, "migrate_busy": 0, "ops_ok": 0, "ops_refused": 0}
        self.canceller = Canceller()
        _, self.writer_keys = routing_keys(args.shards)

    def fail(self, what, error):
        with self.lock:
            self.failures.append(f"{what}: {type(error).__name__}: {error}")
        self.stop.set()

    def interruption(self, rng, cancel_share, cancel_max, timeout_max):
        """The keyword arguments of one call: a token cancelled within `cancel_max` seconds for a
        `cancel_share` of the calls, a `timeout_ms` of at most `timeout_max` for those up to 90%,
        nothing for the rest."""
        roll = rng.random()
        if roll < cancel_share:
            return {"cancellation": self.canceller.token_after(rng.uniform(0, cancel_max))}
        if roll < 0.9:
            return {"timeout_ms": rng.randint(1, timeout_max)}
        return {}

    def count(self, name):
        with self.lock:
            self.counts[name] += 1

    def take_seq(self):
        with self.lock:
            seq = self.next_seq
            self.next_seq += 1
            return seq

    def migrate_loop(self):
        rng = random.Random(self.rng.randrange(1 << 30))
        migrations = Migrations(rng)
        session = self.database.session(routing_key="migrator")
        # The SQL of the calls interrupted since the last success, latest last: one of them may be
        # journaled, and a new migration then finds it "already active".
        interrupted = []
        retry = None
        while not self.stop.is_set():
            sql = retry or migrations.next_sql()
            retry = None
            kwargs = self.interruption(rng, 0.7, self.args.migrate_cancel_max, self.args.migrate_timeout_max)
            try:
                result = session.migrate(sql, **kwargs)
                if result != list(range(self.args.shards)):
                    self.fail(f"migrate {sql!r}", AssertionError(f"returned {result}"))
                self.count("migrate_ok")
                interrupted.clear()
            except INTERRUPTED as error:
                self.count("migrate_interrupted")
                text = str(error)
                if "no schema migration is journaled" in text:
                    self.count("migrate_not_journaled")
                elif "a schema migration is journaled" in text:
                    self.count("migrate_journaled")
                if sql in interrupted:
                    interrupted.remove(sql)
                interrupted.append(sql)
            except velkoro.FailedPreconditionError as error:
                if ALREADY_ACTIVE not in str(error):
                    self.fail(f"migrate {sql!r}", error)
                    return
                self.count("already_active")
                if sql in interrupted:
                    interrupted.remove(sql)  # not the journaled one
                if not interrupted:
                    self.fail(f"migrate {sql!r}", AssertionError("no interrupted migration is pending"))
                    return
                retry = interrupted[-1]
            except velkoro.BusyError:
                self.count("migrate_busy")
                retry = sql
            except Exception as error:  # DataCorruptionError above all
                self.fail(f"migrate {sql!r}", error)
                return
            if not retry:
                self.stop.wait(rng.uniform(0, self.args.migrate_pause))

    def operation_loop(self, worker):
        rng = random.Random(self.rng.randrange(1 << 30))
        session = self.database.session(routing_key=self.writer_keys[worker])
        while not self.stop.is_set():
            kwargs = self.interruption(rng, 0.45, self.args.op_cancel_max, self.args.op_timeout_max)
            choice = rng.randrange(5)
            seq = None
            try:
                if choice == 0:
                    key = rng.choice(self.writer_keys)
                    session.set_routing_key(key)
                    seq = self.take_seq()
                    session.execute("INSERT INTO ack (seq, k) VALUES (?, ?)", [seq, key], **kwargs)
                    with self.lock:
                        self.acknowledged[seq] = key
                    if self.report:
                        self.report(seq, key)
                elif choice == 1:
                    session.execute("UPDATE big SET c = hex(randomblob(4)) WHERE a = ?",
                                    [rng.randrange(self.args.rows)], **kwargs)
                elif choice == 2:
                    session.query("SELECT count(*) FROM big WHERE b = ?", [rng.randrange(1000)], **kwargs)
                elif choice == 3:
                    session.query_logical("SELECT count(*) FROM ack", **kwargs)
                else:
                    self.database.checkpoint(**kwargs)
                self.count("ops_ok")
            except INTERRUPTED:
                self.count("ops_refused")
            except EXPECTED:
                # Refused by the closed gate: a short pause instead of spinning on the refusal.
                self.count("ops_refused")
                time.sleep(0.001)
            except Exception as error:
                self.fail(f"operation {choice}", error)
                return

    def run(self, seconds=None):
        threads = [threading.Thread(target=self.migrate_loop)]
        threads += [threading.Thread(target=self.operation_loop, args=(w,)) for w in range(self.args.workers)]
        for thread in threads:
            thread.start()
        try:
            self.stop.wait(timeout=seconds)
        finally:
            self.stop.set()
            for thread in threads:
                thread.join()
            self.canceller.stop()


def database_state(directory):
    with connect_readonly(manifest_path(directory)) as connection:
        return connection.execute("SELECT database_state FROM velkoro_integrity").fetchone()[0]


def located_acks(directory, shards):
    """{seq: shard} of every ack row in the shard files."""
    located = {}
    for shard in range(shards):
        with connect_readonly(shard_path(directory, shard)) as connection:
            for (seq,) in connection.execute("SELECT seq FROM ack"):
                located[seq] = shard
    return located


def check_reopen(directory, args, acknowledged, integrity):
    """Reopens the directory (finishing a journaled migration) and checks what it holds; returns
    the problems found."""
    problems = []
    try:
        with velkoro.open(directory, shards=args.shards) as database:
            database.session(routing_key="check").query("SELECT count(*) FROM big")
    except Exception as error:
        problems.append(f"reopen failed: {type(error).__name__}: {error}")
    if database_state(directory) == DEGRADED:
        problems.append("the manifest marks the database degraded")
    located = located_acks(directory, args.shards)
    missing = [seq for seq in acknowledged if seq not in located]
    if missing:
        problems.append(f"{len(missing)} acknowledged writes lost, e.g. {sorted(missing)[:10]}")
    misplaced = [seq for seq, key in acknowledged.items()
                 if seq in located and located[seq] != shard_of_key(key, args.shards)]
    if misplaced:
        problems.append(f"acknowledged writes on the wrong shard: {misplaced[:10]}")
    if integrity:
        for path in all_database_files(directory, args.shards):
            verdict = integrity_check(path)
            if verdict != "ok":
                problems.append(f"{path}: {verdict}")
    return problems


def run_threads(directory, args, rng):
    started = time.monotonic()
    with velkoro.open(directory, shards=args.shards) as database:
        workload = Workload(database, args, rng)
        workload.run(args.duration)
    problems = workload.failures + check_reopen(directory, args, workload.acknowledged, True)
    counts = " ".join(f"{name}={value}" for name, value in workload.counts.items())
    print(f"threads: {time.monotonic() - started:.0f} s, {counts}, acknowledged={len(workload.acknowledged)}",
          flush=True)
    return problems


def run_child(args):
    """The killed child: the threads workload without end, each acknowledged write on stdout."""
    database = velkoro.open(args.directory, shards=args.shards)
    os.write(1, b"open\n")

    def report(seq, key):
        os.write(1, f"ack {seq} {key}\n".encode())

    workload = Workload(database, args, random.Random(args.seed), report=report, first_seq=args.first_seq)
    workload.run()
    for failure in workload.failures:
        os.write(1, f"failure {failure}\n".replace("\n", " ").encode() + b"\n")
    os._exit(1)  # a workload only stops on a failure


def run_kills(directory, args, rng):
    started = time.monotonic()
    acknowledged = {}
    # Past every row already in the files (the threads phase may have written to the same table).
    next_seq = max(located_acks(directory, args.shards), default=0) + 100_000
    opened_late = 0
    problems = []
    script = os.path.abspath(__file__)
    for round_number in range(1, args.rounds + 1):
        child_args = ["--child", "--directory", directory, "--seed", rng.randrange(1 << 30), "--first-seq", next_seq,
                      "--shards", args.shards, "--rows", args.rows, "--workers", args.workers,
                      "--migrate-cancel-max", args.migrate_cancel_max, "--migrate-timeout-max", args.migrate_timeout_max,
                      "--migrate-pause", args.migrate_pause,
                      "--op-cancel-max", args.op_cancel_max, "--op-timeout-max", args.op_timeout_max]
        child = Child(None, *child_args, argv=[sys.executable, script])
        try:
            if not child.read_until(lambda lines: lines, time.monotonic() + 60):
                opened_late += 1
            time.sleep(args.kill_max * rng.random())
        finally:
            stderr = child.kill()
        if not child.lines or child.lines[0] != "open":
            problems.append(f"round {round_number}: the child did not open the database: {stderr[-2000:]}")
        for line in child.lines[1:]:
            if line.startswith("ack "):
                _, seq, key = line.split(" ", 2)
                acknowledged[int(seq)] = key
            elif line.startswith("failure "):
                problems.append(f"round {round_number}: {line}")
        next_seq += len(child.lines) + 100_000  # past anything the child may have written unreported
        integrity = round_number % args.integrity_every == 0 or round_number == args.rounds
        problems += [f"round {round_number}: {p}" for p in check_reopen(directory, args, acknowledged, integrity)]
        if problems:
            break
        if round_number % 50 == 0:
            print(f"kills: {round_number} rounds in {time.monotonic() - started:.0f} s", flush=True)
    print(f"kills: {round_number} rounds in {time.monotonic() - started:.0f} s, acknowledged={len(acknowledged)}",
          flush=True)
    return problems


def main(argv=None):
    args = parse_arguments(argv)
    if args.child:
        run_child(args)
        return 1
    seed = args.seed or random.randrange(1, 1 << 30)
    rng = random.Random(seed)
    print(f"seed {seed}", flush=True)
    owned = args.directory is None
    root = tempfile.mkdtemp(prefix="velkoro-migrate-stress-") if owned else None
    directory = os.path.join(root, "db") if owned else args.directory
    problems = []
    try:
        create_database(directory, args.rows, args.shards)
        if args.duration > 0:
            problems += run_threads(directory, args, rng)
        if args.rounds > 0 and not problems:
            problems += run_kills(directory, args, rng)
    finally:
        if owned and not problems:
            shutil.rmtree(root, ignore_errors=True)
    for problem in problems:
        print("FAIL", problem, flush=True)
    print(f"{'FAILED' if problems else 'passed'}: seed {seed}" + (f", directory {directory}" if problems else ""),
          flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

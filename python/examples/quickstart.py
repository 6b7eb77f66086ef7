"""A first Velkoro program: a sharded database in a temporary directory, a table created on every
shard, rows written and read back per tenant, a logical query, a checkpoint and a clean close.
Exits non-zero when anything does not come out as expected."""

import os
import sqlite3
import sys
import tempfile

import velkoro

# The hash of a tenant's routing key picks its shard, so a handful of tenants may well share one;
# these eight land two on each of the four shards.
TENANTS = ["acme", "globex", "initech", "aperture", "tyrell", "sirius", "vandelay", "monarch"]
ORDERS_PER_TENANT = 60


def check(condition, message):
    if not condition:
        print(f"quickstart FAILED: {message}", file=sys.stderr)
        sys.exit(1)


def main():
    print("velkoro", velkoro.__version__)
    with tempfile.TemporaryDirectory(prefix="velkoro-quickstart-") as root:
        path = os.path.join(root, "data")
        with velkoro.open(path, shards=4) as database:
            print(repr(database))

            # The table goes onto every shard; each tenant's rows then live on its own shard.
            admin = database.session(routing_key="admin")
            shards = admin.migrate(
                "CREATE TABLE orders ("
                " id INTEGER PRIMARY KEY,"
                " tenant TEXT NOT NULL,"
                " item TEXT NOT NULL,"
                " amount INTEGER NOT NULL)"
            )
            check(shards == [0, 1, 2, 3], f"migrate returned {shards}")
            print(f"created table orders on shards {shards}")

            home = {}
            for tenant in TENANTS:
                with database.session(routing_key=tenant) as session:
                    for n in range(ORDERS_PER_TENANT):
                        result = session.execute(
                            "INSERT INTO orders(tenant, item, amount) VALUES (?, ?, ?)",
                            [tenant, f"item-{n % 7}", n + 1],
                        )
                        check(result["rows_affected"] == 1, f"insert for {tenant}: {result}")
                        home.setdefault(tenant, result["shard"])
                        check(result["shard"] == home[tenant], f"{tenant} written to two shards")

                    read = session.query("SELECT count(*), sum(amount) FROM orders WHERE tenant = ?", [tenant])
                    expected = (ORDERS_PER_TENANT, ORDERS_PER_TENANT * (ORDERS_PER_TENANT + 1) // 2)
                    check(read["rows"] == [expected], f"{tenant} read back {read['rows']}")

                    top = session.query_logical(
                        "SELECT item, sum(amount) AS total FROM orders WHERE tenant = ?"
                        " GROUP BY item ORDER BY total DESC LIMIT 1",
                        [tenant],
                    )
                    check(len(top["rows"]) == 1, f"{tenant} logical query returned {top}")
                    print(f"  {tenant:9} -> shard {home[tenant]}  {ORDERS_PER_TENANT} orders,"
                          f" best item {top['rows'][0][0]} (logical query on shards {top['shards']})")

            total = sum(1 for _ in TENANTS) * ORDERS_PER_TENANT
            spread = sorted(set(home.values()))
            check(spread == [0, 1, 2, 3], f"the tenants landed on shards {spread} only")
            print(f"wrote {total} rows for {len(TENANTS)} tenants across shards {spread}")

            report = database.checkpoint()
            check(len(report["shards"]) == 4, f"checkpoint reported {report}")
            print(f"checkpoint: busy={report['busy']} complete={report['complete']}")
            for entry in report["shards"]:
                print(f"  shard {entry['shard']}: {entry['checkpointed_frames']}/{entry['wal_frames']} frames")

        check(database.closed and database.state == "stopped", f"after close: {database!r}")
        print(repr(database))

        # The shard files are plain SQLite files: each tenant's rows are on its shard only.
        for shard in range(4):
            name = os.path.join(path, "shards", f"{shard:04d}.sqlite")
            connection = sqlite3.connect(f"file:{name}?mode=ro", uri=True)
            try:
                found = dict(connection.execute("SELECT tenant, count(*) FROM orders GROUP BY tenant"))
            finally:
                connection.close()
            wanted = {tenant: ORDERS_PER_TENANT for tenant, at in home.items() if at == shard}
            check(found == wanted, f"shard {shard} holds {found}, expected {wanted}")
    print("quickstart OK")


if __name__ == "__main__":
    main()

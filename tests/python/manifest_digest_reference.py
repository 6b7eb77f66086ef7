"""An independent computation of the manifest digest, used as the oracle of the C++ tests.

Reads a manifest with Python's sqlite3 module and hashes the digest stream with the `blake3`
package. Usage: manifest_digest_reference.py MANIFEST DIGEST_VERSION [MANIFEST DIGEST_VERSION ...]
Prints the 32-byte digest of each manifest in lower-case hex, one line each; with a single
manifest followed by --stream, prints the whole stream in hex.
"""

import sqlite3
import struct
import sys

import blake3

MANIFEST = ("velkoro_manifest", ["singleton", "shard_count"], "singleton")
METADATA = ("velkoro_metadata", ["requires_manifest_version"], "rowid")
ROUTING = ("velkoro_routing", ["singleton", "hash_version", "key_encoding_version",
                               "bucket_algorithm_version", "virtual_bucket_count", "map_generation"],
           "singleton")
PHYSICAL_SHARDS = ("velkoro_physical_shards", ["shard_id", "lifecycle_state"], "shard_id")
VIRTUAL_BUCKETS = ("velkoro_virtual_buckets", ["bucket_id", "physical_shard_id"], "bucket_id")
LOGICAL_DATABASES = ("velkoro_logical_databases", ["database_id", "database_name"], "database_id")
SCHEMA_CATALOG = ("velkoro_schema_catalog", ["singleton", "identifier_encoding_version",
                                             "schema_generation", "default_database_id"], "singleton")
TABLES = ("velkoro_tables", ["table_id", "database_id", "table_name", "placement", "shard_key_column",
                             "shard_key_type"], "table_id")
SHARD_LAYOUT = ("velkoro_shard_layout", ["singleton", "layout_id", "shard_application_id",
                                         "shard_metadata_version", "layout_state"], "singleton")
SCHEMA_MIGRATIONS = ("velkoro_schema_migrations", ["target_generation", "source_generation",
                                                   "migration_id", "digest_version", "sql_text",
                                                   "shard_count", "migration_state", "next_shard"],
                     "target_generation")
INTEGRITY = ("velkoro_integrity", ["singleton", "manifest_digest_version", "schema_digest_version",
                                   "database_state", "committed_schema_digest",
                                   "target_schema_digest"], "singleton")
OWNERS_2 = ("velkoro_allocation_owners", ["owner_slot", "physical_shard_id"], "owner_slot")
OWNERS_3 = ("velkoro_allocation_owners", ["owner_slot", "physical_shard_id", "owner_state"],
            "owner_slot")
GENERATED_IDS_4 = ("velkoro_generated_ids", ["table_id", "policy", "generated_column",
                                             "encoding_version"], "table_id")
GENERATED_IDS_5 = ("velkoro_generated_ids", ["table_id", "policy", "generated_column",
                                             "encoding_version", "activation_state"], "table_id")
TABLE_PROVISIONING = ("velkoro_table_provisioning", ["singleton", "provisioning_id", "digest_version",
                                                     "schema_digest_version", "committed_schema_digest",
                                                     "shard_count", "declaration_count", "next_shard"],
                      "singleton")
PROVISIONING_DECLARATIONS = ("velkoro_table_provisioning_declarations",
                             ["provisioning_singleton", "ordinal", "database_id", "table_name",
                              "placement", "shard_key_column", "shard_key_type", "generated_policy",
                              "generated_column", "generated_encoding_version"],
                             "provisioning_singleton, ordinal")
HILO_LEASES = ("velkoro_hilo_leases", ["table_id", "block_size", "next_sequence", "fence_token",
                                       "last_owner_id", "last_first_sequence", "last_last_sequence"],
               "table_id")
GENERATED_TABLE_DDL = ("velkoro_generated_table_ddl",
                       ["singleton", "logical_id", "logical_digest_version", "source_dialect",
                        "translation_version", "source_sql", "physical_migration_id", "physical_sql",
                        "database_id", "table_name", "generated_column", "generated_policy",
                        "generated_encoding_version", "lifecycle_state", "provisioning_id",
                        "provisioning_schema_digest", "table_id"], "singleton")

TABLE_LISTS = {
    1: [MANIFEST, METADATA, ROUTING, PHYSICAL_SHARDS, VIRTUAL_BUCKETS, LOGICAL_DATABASES,
        SCHEMA_CATALOG, TABLES, SHARD_LAYOUT, SCHEMA_MIGRATIONS, INTEGRITY],
    2: [MANIFEST, METADATA, ROUTING, PHYSICAL_SHARDS, OWNERS_2, VIRTUAL_BUCKETS, LOGICAL_DATABASES,
        SCHEMA_CATALOG, TABLES, GENERATED_IDS_4, SHARD_LAYOUT, SCHEMA_MIGRATIONS, INTEGRITY],
    3: [MANIFEST, METADATA, ROUTING, PHYSICAL_SHARDS, OWNERS_3, VIRTUAL_BUCKETS, LOGICAL_DATABASES,
        SCHEMA_CATALOG, TABLES, GENERATED_IDS_5, TABLE_PROVISIONING, PROVISIONING_DECLARATIONS,
        SHARD_LAYOUT, SCHEMA_MIGRATIONS, INTEGRITY],
    4: [MANIFEST, METADATA, ROUTING, PHYSICAL_SHARDS, OWNERS_3, VIRTUAL_BUCKETS, LOGICAL_DATABASES,
        SCHEMA_CATALOG, TABLES, GENERATED_IDS_5, HILO_LEASES, TABLE_PROVISIONING,
        PROVISIONING_DECLARATIONS, SHARD_LAYOUT, SCHEMA_MIGRATIONS, INTEGRITY],
    5: [MANIFEST, METADATA, ROUTING, PHYSICAL_SHARDS, OWNERS_3, VIRTUAL_BUCKETS, LOGICAL_DATABASES,
        SCHEMA_CATALOG, TABLES, GENERATED_IDS_5, GENERATED_TABLE_DDL, HILO_LEASES,
        TABLE_PROVISIONING, PROVISIONING_DECLARATIONS, SHARD_LAYOUT, SCHEMA_MIGRATIONS, INTEGRITY],
}


def length(n):
    return struct.pack("<Q", n)


def value(v):
    if v is None:
        return b"\x00"
    if isinstance(v, int):
        return b"\x01" + struct.pack("<q", v)
    if isinstance(v, str):
        data = v.encode("utf-8")
        return b"\x02" + length(len(data)) + data
    if isinstance(v, bytes):
        return b"\x03" + length(len(v)) + v
    raise ValueError("unsupported value type")


def digest_stream(path, version):
    db = sqlite3.connect(path)
    try:
        out = bytearray()
        out += f"velkoro.manifest.semantic-root.v{version}".encode() + b"\x00"
        application_id = db.execute("PRAGMA application_id").fetchone()[0]
        user_version = db.execute("PRAGMA user_version").fetchone()[0]
        out += length(14) + b"application_id" + value(application_id)
        out += length(12) + b"user_version" + value(user_version)
        for table, columns, order in TABLE_LISTS[version]:
            out += b"\x10" + length(len(table)) + table.encode()
            out += length(len(columns))
            for column in columns:
                out += length(len(column)) + column.encode()
            for row in db.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY {order}"):
                out += b"\x11"
                for v in row:
                    out += value(v)
            out += b"\x12"
        out += b"\xff"
        return bytes(out)
    finally:
        db.close()


def main(argv):
    if len(argv) == 4 and argv[3] == "--stream":
        print(digest_stream(argv[1], int(argv[2])).hex())
        return
    for path, version in zip(argv[1::2], argv[2::2]):
        print(blake3.blake3(digest_stream(path, int(version))).hexdigest())


if __name__ == "__main__":
    main(sys.argv)

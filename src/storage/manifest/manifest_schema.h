// The file format of manifest.sqlite: the exact statements that create every manifest table and
// index (current and older forms), the column rows SQLite derives from them, the downgrade fence
// and the expected object set of each schema version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkoro::storage {

// The manifest schema version this build writes.
inline constexpr std::uint32_t kCurrentManifestVersion = 12;
// PRAGMA application_id of a versioned manifest ("VLKM").
inline constexpr std::int64_t kManifestApplicationId = 0x564C4B4D;
// The application identifier stamped into every shard file ("VLKH").
inline constexpr std::int64_t kShardApplicationId = 0x564C4B48;

// Table and index names.
inline constexpr std::string_view kManifestTable = "velkoro_manifest";
// Both the current fence table and the legacy key/value table (kCreateLegacyMetadataTable) are
// created under this name. The form present is told apart by its columns and SQL, not by its name.
inline constexpr std::string_view kMetadataTable = "velkoro_metadata";
inline constexpr std::string_view kRoutingTable = "velkoro_routing";
inline constexpr std::string_view kPhysicalShardsTable = "velkoro_physical_shards";
inline constexpr std::string_view kVirtualBucketsTable = "velkoro_virtual_buckets";
inline constexpr std::string_view kLogicalDatabasesTable = "velkoro_logical_databases";
inline constexpr std::string_view kSchemaCatalogTable = "velkoro_schema_catalog";
inline constexpr std::string_view kTablesTable = "velkoro_tables";
inline constexpr std::string_view kShardLayoutTable = "velkoro_shard_layout";
inline constexpr std::string_view kSchemaMigrationsTable = "velkoro_schema_migrations";
inline constexpr std::string_view kIntegrityTable = "velkoro_integrity";
inline constexpr std::string_view kAllocationOwnersTable = "velkoro_allocation_owners";
inline constexpr std::string_view kGeneratedIdsTable = "velkoro_generated_ids";
inline constexpr std::string_view kTableProvisioningTable = "velkoro_table_provisioning";
inline constexpr std::string_view kProvisioningDeclarationsTable =
    "velkoro_table_provisioning_declarations";
inline constexpr std::string_view kHiloLeasesTable = "velkoro_hilo_leases";
inline constexpr std::string_view kGeneratedTableDdlTable = "velkoro_generated_table_ddl";
// The only index name here; expected_objects_v10 lists it with type "index" from version 10 on.
inline constexpr std::string_view kActiveOwnerIndex = "velkoro_one_active_owner_per_shard";

// The statements that create the manifest's objects. SQLite keeps these texts as written and
// validation compares them (whitespace-collapsed) with the stored ones, so they are executed
// exactly as they stand here: four-space indentation, line feeds, no trailing semicolon.
// The names without a version suffix are the current (version 12) forms.

inline constexpr std::string_view kCreateManifestTable = R"sql(CREATE TABLE velkoro_manifest (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64)
) STRICT)sql";

// downgrade_fence_sql searches this text for the exact substring ">= 12)" and puts the requested
// version in its place. That spacing and parenthesis must stay as written.
inline constexpr std::string_view kCreateMetadataFenceV12 = R"sql(CREATE TABLE velkoro_metadata (
    requires_manifest_version INTEGER NOT NULL
        CHECK (requires_manifest_version >= 12)
) STRICT)sql";

// Each CHECK pins a field to the same value read_routing_config demands (1, 1, 1, 4096 and 1). A
// row accepted by SQLite therefore also passes the reader, and changing one side without the other
// makes stored rows fail validation.
inline constexpr std::string_view kCreateRoutingTable = R"sql(CREATE TABLE velkoro_routing (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    hash_version INTEGER NOT NULL CHECK (hash_version = 1),
    key_encoding_version INTEGER NOT NULL CHECK (key_encoding_version = 1),
    bucket_algorithm_version INTEGER NOT NULL CHECK (bucket_algorithm_version = 1),
    virtual_bucket_count INTEGER NOT NULL CHECK (virtual_bucket_count = 4096),
    map_generation INTEGER NOT NULL CHECK (map_generation = 1)
) STRICT)sql";

// shard_id 0 to 63 allows at most 64 rows, which read_physical_shards reads with LIMIT 65.
// 'active' is the only lifecycle state accepted, both here and in that reader.
inline constexpr std::string_view kCreatePhysicalShardsTable = R"sql(CREATE TABLE velkoro_physical_shards (
    shard_id INTEGER PRIMARY KEY CHECK (shard_id BETWEEN 0 AND 63),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state = 'active')
) STRICT)sql";

// physical_shard_id has no range CHECK of its own. Its bounds come from the foreign key, which
// SQLite enforces only when foreign-key enforcement is on for the connection, and from
// read_virtual_bucket_map's checks against shard_count.
inline constexpr std::string_view kCreateVirtualBucketsTable = R"sql(CREATE TABLE velkoro_virtual_buckets (
    bucket_id INTEGER PRIMARY KEY CHECK (bucket_id BETWEEN 0 AND 4095),
    physical_shard_id INTEGER NOT NULL,
    FOREIGN KEY (physical_shard_id) REFERENCES velkoro_physical_shards (shard_id)
) STRICT)sql";

// The name CHECK allows 1 to 63 characters with no NUL. The NOT GLOB of a negated class rejects
// any character other than a-z, 0-9 and underscore. The first character must be a letter or
// underscore, and the name may not be 'velkoro' or begin with 'velkoro_' or 'sqlite_'. In GLOB '_'
// is literal, so 'velkorox' passes while 'velkoro_x' fails. For example, 'sales_2' passes,
// '2sales' fails the first-character test and 'Sales' fails the class test.
inline constexpr std::string_view kCreateLogicalDatabasesTable = R"sql(CREATE TABLE velkoro_logical_databases (
    database_id INTEGER PRIMARY KEY CHECK (database_id > 0),
    database_name TEXT NOT NULL COLLATE BINARY UNIQUE
        CHECK (
            length(database_name) BETWEEN 1 AND 63
            AND instr(database_name, char(0)) = 0
            AND database_name NOT GLOB '*[^a-z0-9_]*'
            AND substr(database_name, 1, 1) GLOB '[a-z_]'
            AND database_name <> 'velkoro'
            AND database_name NOT GLOB 'velkoro_*'
            AND database_name NOT GLOB 'sqlite_*'
        )
) STRICT)sql";

// schema_generation may be 0 to 2147483647, the largest signed 32-bit value, where the V4 form
// pinned it at 0. default_database_id must be 1 and, through the foreign key, name an existing
// logical database.
inline constexpr std::string_view kCreateSchemaCatalogTable = R"sql(CREATE TABLE velkoro_schema_catalog (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    identifier_encoding_version INTEGER NOT NULL CHECK (identifier_encoding_version = 1),
    schema_generation INTEGER NOT NULL
        CHECK (schema_generation BETWEEN 0 AND 2147483647),
    default_database_id INTEGER NOT NULL CHECK (default_database_id = 1),
    FOREIGN KEY (default_database_id)
        REFERENCES velkoro_logical_databases (database_id)
) STRICT)sql";

// The table-level CHECK ties the shard key to placement. Placement 1 needs both shard_key_column
// and shard_key_type, and placements 2 and 3 need both NULL, so placement 2 with a key column
// fails. UNIQUE (database_id, table_name) lets the same name appear once in each database.
inline constexpr std::string_view kCreateTablesTable = R"sql(CREATE TABLE velkoro_tables (
    table_id INTEGER PRIMARY KEY CHECK (table_id > 0),
    database_id INTEGER NOT NULL,
    table_name TEXT NOT NULL COLLATE BINARY
        CHECK (
            length(table_name) BETWEEN 1 AND 63
            AND instr(table_name, char(0)) = 0
            AND table_name NOT GLOB '*[^a-z0-9_]*'
            AND substr(table_name, 1, 1) GLOB '[a-z_]'
            AND table_name <> 'velkoro'
            AND table_name NOT GLOB 'velkoro_*'
            AND table_name NOT GLOB 'sqlite_*'
        ),
    placement INTEGER NOT NULL CHECK (placement IN (1, 2, 3)),
    shard_key_column TEXT COLLATE BINARY
        CHECK (
            shard_key_column IS NULL OR (
                length(shard_key_column) BETWEEN 1 AND 63
                AND instr(shard_key_column, char(0)) = 0
                AND shard_key_column NOT GLOB '*[^a-z0-9_]*'
                AND substr(shard_key_column, 1, 1) GLOB '[a-z_]'
                AND shard_key_column <> 'velkoro'
                AND shard_key_column NOT GLOB 'velkoro_*'
                AND shard_key_column NOT GLOB 'sqlite_*'
            )
        ),
    shard_key_type INTEGER
        CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3)),
    UNIQUE (database_id, table_name),
    FOREIGN KEY (database_id)
        REFERENCES velkoro_logical_databases (database_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            placement = 1
            AND shard_key_column IS NOT NULL
            AND shard_key_type IS NOT NULL
        )
        OR
        (
            placement IN (2, 3)
            AND shard_key_column IS NULL
            AND shard_key_type IS NULL
        )
    )
) STRICT)sql";

// 1447840584 is kShardApplicationId (0x564C4B48) written in decimal, so the two must change
// together. layout_id must be exactly 16 bytes.
inline constexpr std::string_view kCreateShardLayoutTable = R"sql(CREATE TABLE velkoro_shard_layout (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    layout_id BLOB NOT NULL
        CHECK (typeof(layout_id) = 'blob' AND length(layout_id) = 16),
    shard_application_id INTEGER NOT NULL CHECK (shard_application_id = 1447840584),
    shard_metadata_version INTEGER NOT NULL CHECK (shard_metadata_version = 1),
    layout_state INTEGER NOT NULL CHECK (layout_state IN (1, 2, 3))
) STRICT)sql";

// Each migration steps one generation: source_generation must be target_generation - 1, so target
// 5 needs source 4. next_shard runs from 0 to shard_count, and state 2 is allowed only once it
// equals shard_count. With 4 shards, state 1 with next_shard 3 passes and state 2 with next_shard
// 3 fails. sql_text is measured after CAST to BLOB, so the 65536 cap counts bytes, not characters.
inline constexpr std::string_view kCreateSchemaMigrationsTable = R"sql(CREATE TABLE velkoro_schema_migrations (
    target_generation INTEGER PRIMARY KEY
        CHECK (target_generation BETWEEN 1 AND 2147483647),
    source_generation INTEGER NOT NULL
        CHECK (source_generation = target_generation - 1),
    migration_id BLOB NOT NULL UNIQUE
        CHECK (typeof(migration_id) = 'blob' AND length(migration_id) = 32),
    digest_version INTEGER NOT NULL CHECK (digest_version = 1),
    sql_text TEXT NOT NULL
        CHECK (
            typeof(sql_text) = 'text'
            AND length(CAST(sql_text AS BLOB)) BETWEEN 1 AND 65536
            AND instr(sql_text, char(0)) = 0
        ),
    shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64),
    migration_state INTEGER NOT NULL CHECK (migration_state IN (1, 2)),
    next_shard INTEGER NOT NULL CHECK (next_shard BETWEEN 0 AND shard_count),
    CHECK (migration_state = 1 OR next_shard = shard_count)
) STRICT)sql";

// The last CHECK ties the digests to database_state. State 1 needs a NULL target digest, and the
// committed digest may be either. State 2 needs a committed digest and a NULL target. State 3
// needs both. State 4 places no condition on them. Any digest present is a 32-byte blob.
inline constexpr std::string_view kCreateIntegrityTable = R"sql(CREATE TABLE velkoro_integrity (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    manifest_digest_version INTEGER NOT NULL CHECK (manifest_digest_version > 0),
    manifest_digest BLOB NOT NULL
        CHECK (typeof(manifest_digest) = 'blob' AND length(manifest_digest) = 32),
    schema_digest_version INTEGER NOT NULL CHECK (schema_digest_version > 0),
    database_state INTEGER NOT NULL CHECK (database_state IN (1, 2, 3, 4)),
    committed_schema_digest BLOB
        CHECK (
            committed_schema_digest IS NULL
            OR (
                typeof(committed_schema_digest) = 'blob'
                AND length(committed_schema_digest) = 32
            )
        ),
    target_schema_digest BLOB
        CHECK (
            target_schema_digest IS NULL
            OR (
                typeof(target_schema_digest) = 'blob'
                AND length(target_schema_digest) = 32
            )
        ),
    CHECK (
        (database_state = 1 AND target_schema_digest IS NULL)
        OR (
            database_state = 2
            AND committed_schema_digest IS NOT NULL
            AND target_schema_digest IS NULL
        )
        OR (
            database_state = 3
            AND committed_schema_digest IS NOT NULL
            AND target_schema_digest IS NOT NULL
        )
        OR database_state = 4
    )
) STRICT)sql";

// owner_slot is 0 to 1023 and owner_state is 1 or 2. physical_shard_id is not unique here: the
// partial index allows at most one state-1 owner per shard, while any number of state-2 rows may
// share a shard.
inline constexpr std::string_view kCreateAllocationOwnersTable = R"sql(CREATE TABLE velkoro_allocation_owners (
    owner_slot INTEGER PRIMARY KEY CHECK (owner_slot BETWEEN 0 AND 1023),
    physical_shard_id INTEGER NOT NULL
        CHECK (physical_shard_id BETWEEN 0 AND 63),
    owner_state INTEGER NOT NULL CHECK (owner_state IN (1, 2)),
    FOREIGN KEY (physical_shard_id)
        REFERENCES velkoro_physical_shards (shard_id)
        ON DELETE RESTRICT
) STRICT)sql";

// Executed with ON and WHERE unindented, while kExpectedActiveOwnerIndex indents them. The stored
// text and the expected text match only because the comparison collapses whitespace.
inline constexpr std::string_view kCreateActiveOwnerIndex = R"sql(CREATE UNIQUE INDEX velkoro_one_active_owner_per_shard
ON velkoro_allocation_owners (physical_shard_id)
WHERE owner_state = 1)sql";

// Policy 0 forces a NULL column, a NULL encoding and activation_state 0, so (0, NULL, NULL, 1)
// fails. Any positive policy needs both the column and the encoding, and activation_state may then
// be 0 or 1.
inline constexpr std::string_view kCreateGeneratedIdsTable = R"sql(CREATE TABLE velkoro_generated_ids (
    table_id INTEGER PRIMARY KEY CHECK (table_id > 0),
    policy INTEGER NOT NULL CHECK (policy >= 0),
    generated_column TEXT COLLATE BINARY
        CHECK (
            generated_column IS NULL OR (
                length(generated_column) BETWEEN 1 AND 63
                AND instr(generated_column, char(0)) = 0
                AND generated_column NOT GLOB '*[^a-z0-9_]*'
                AND substr(generated_column, 1, 1) GLOB '[a-z_]'
                AND generated_column <> 'velkoro'
                AND generated_column NOT GLOB 'velkoro_*'
                AND generated_column NOT GLOB 'sqlite_*'
            )
        ),
    encoding_version INTEGER
        CHECK (encoding_version IS NULL OR encoding_version > 0),
    activation_state INTEGER NOT NULL CHECK (activation_state IN (0, 1)),
    FOREIGN KEY (table_id)
        REFERENCES velkoro_tables (table_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            policy = 0
            AND generated_column IS NULL
            AND encoding_version IS NULL
            AND activation_state = 0
        )
        OR
        (
            policy > 0
            AND generated_column IS NOT NULL
            AND encoding_version IS NOT NULL
        )
    )
) STRICT)sql";

// A single row. declaration_count of 1 to 4096 matches the 4096 ordinals the declarations table
// can hold, and next_shard may not pass shard_count.
inline constexpr std::string_view kCreateTableProvisioningTable = R"sql(CREATE TABLE velkoro_table_provisioning (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    provisioning_id BLOB NOT NULL
        CHECK (typeof(provisioning_id) = 'blob' AND length(provisioning_id) = 32),
    digest_version INTEGER NOT NULL CHECK (digest_version = 1),
    schema_digest_version INTEGER NOT NULL CHECK (schema_digest_version = 1),
    committed_schema_digest BLOB NOT NULL
        CHECK (typeof(committed_schema_digest) = 'blob' AND length(committed_schema_digest) = 32),
    shard_count INTEGER NOT NULL CHECK (shard_count BETWEEN 2 AND 64),
    declaration_count INTEGER NOT NULL CHECK (declaration_count BETWEEN 1 AND 4096),
    next_shard INTEGER NOT NULL CHECK (next_shard BETWEEN 0 AND shard_count)
) STRICT)sql";

// The primary key pairs the fixed provisioning_singleton with ordinal 0 to 4095, so the table
// holds at most 4096 declarations. ON DELETE CASCADE removes all of them with the provisioning row
// when foreign-key enforcement is on. The two table-level CHECKs apply the placement and
// generated-policy pairings that velkoro_tables and velkoro_generated_ids keep.
inline constexpr std::string_view kCreateProvisioningDeclarationsTable = R"sql(CREATE TABLE velkoro_table_provisioning_declarations (
    provisioning_singleton INTEGER NOT NULL CHECK (provisioning_singleton = 1),
    ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 0 AND 4095),
    database_id INTEGER NOT NULL CHECK (database_id > 0),
    table_name TEXT NOT NULL COLLATE BINARY
        CHECK (
            length(table_name) BETWEEN 1 AND 63
            AND instr(table_name, char(0)) = 0
            AND table_name NOT GLOB '*[^a-z0-9_]*'
            AND substr(table_name, 1, 1) GLOB '[a-z_]'
            AND table_name <> 'velkoro'
            AND table_name NOT GLOB 'velkoro_*'
            AND table_name NOT GLOB 'sqlite_*'
        ),
    placement INTEGER NOT NULL CHECK (placement IN (1, 2, 3)),
    shard_key_column TEXT COLLATE BINARY
        CHECK (
            shard_key_column IS NULL OR (
                length(shard_key_column) BETWEEN 1 AND 63
                AND instr(shard_key_column, char(0)) = 0
                AND shard_key_column NOT GLOB '*[^a-z0-9_]*'
                AND substr(shard_key_column, 1, 1) GLOB '[a-z_]'
                AND shard_key_column <> 'velkoro'
                AND shard_key_column NOT GLOB 'velkoro_*'
                AND shard_key_column NOT GLOB 'sqlite_*'
            )
        ),
    shard_key_type INTEGER
        CHECK (shard_key_type IS NULL OR shard_key_type IN (1, 2, 3)),
    generated_policy INTEGER NOT NULL CHECK (generated_policy >= 0),
    generated_column TEXT COLLATE BINARY,
    generated_encoding_version INTEGER
        CHECK (generated_encoding_version IS NULL OR generated_encoding_version > 0),
    PRIMARY KEY (provisioning_singleton, ordinal),
    UNIQUE (provisioning_singleton, database_id, table_name),
    FOREIGN KEY (provisioning_singleton)
        REFERENCES velkoro_table_provisioning (singleton)
        ON DELETE CASCADE,
    FOREIGN KEY (database_id)
        REFERENCES velkoro_logical_databases (database_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            placement = 1
            AND shard_key_column IS NOT NULL
            AND shard_key_type IS NOT NULL
        )
        OR
        (
            placement IN (2, 3)
            AND shard_key_column IS NULL
            AND shard_key_type IS NULL
        )
    ),
    CHECK (
        (
            generated_policy = 0
            AND generated_column IS NULL
            AND generated_encoding_version IS NULL
        )
        OR
        (
            generated_policy > 0
            AND generated_column IS NOT NULL
            AND generated_encoding_version IS NOT NULL
        )
    )
) STRICT)sql";

// fence_token 0 marks the initial row: next_sequence is 1 and the three last_* fields are NULL. A
// positive token needs the last range filled, ending at next_sequence - 1 and spanning 1 to
// block_size values. With block_size 4096, first 1, last 4096 and next 4097 passes, while first 1,
// last 4097 and next 4098 fails the span bound. The last_* upper bounds are one below
// next_sequence's, so last = next - 1 can hold at the top too.
inline constexpr std::string_view kCreateHiloLeasesTable = R"sql(CREATE TABLE velkoro_hilo_leases (
    table_id INTEGER PRIMARY KEY CHECK (table_id > 0),
    block_size INTEGER NOT NULL CHECK (block_size = 4096),
    next_sequence INTEGER NOT NULL
        CHECK (next_sequence BETWEEN 1 AND 2305843009213693952),
    fence_token INTEGER NOT NULL CHECK (fence_token >= 0),
    last_owner_id BLOB
        CHECK (
            last_owner_id IS NULL
            OR (typeof(last_owner_id) = 'blob' AND length(last_owner_id) = 32)
        ),
    last_first_sequence INTEGER
        CHECK (
            last_first_sequence IS NULL
            OR last_first_sequence BETWEEN 1 AND 2305843009213693951
        ),
    last_last_sequence INTEGER
        CHECK (
            last_last_sequence IS NULL
            OR last_last_sequence BETWEEN 1 AND 2305843009213693951
        ),
    FOREIGN KEY (table_id)
        REFERENCES velkoro_generated_ids (table_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            fence_token = 0
            AND next_sequence = 1
            AND last_owner_id IS NULL
            AND last_first_sequence IS NULL
            AND last_last_sequence IS NULL
        )
        OR
        (
            fence_token > 0
            AND last_owner_id IS NOT NULL
            AND last_first_sequence IS NOT NULL
            AND last_last_sequence IS NOT NULL
            AND last_first_sequence <= last_last_sequence
            AND last_last_sequence < next_sequence
            AND last_last_sequence = next_sequence - 1
            AND last_last_sequence - last_first_sequence + 1 BETWEEN 1 AND block_size
        )
    )
) STRICT)sql";

// A single row whose lifecycle_state decides which fields are set. State 1 has no provisioning_id,
// provisioning digest or table_id. State 2 sets both provisioning fields. State 3 also sets
// table_id. physical_migration_id refers to migration_id, which the migrations table declares
// UNIQUE.
inline constexpr std::string_view kCreateGeneratedTableDdlTable = R"sql(CREATE TABLE velkoro_generated_table_ddl (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    logical_id BLOB NOT NULL UNIQUE
        CHECK (typeof(logical_id) = 'blob' AND length(logical_id) = 32),
    logical_digest_version INTEGER NOT NULL CHECK (logical_digest_version = 1),
    source_dialect INTEGER NOT NULL CHECK (source_dialect IN (1, 2, 3)),
    translation_version INTEGER NOT NULL CHECK (translation_version = 1),
    source_sql TEXT NOT NULL
        CHECK (
            typeof(source_sql) = 'text'
            AND length(CAST(source_sql AS BLOB)) BETWEEN 1 AND 65536
            AND instr(source_sql, char(0)) = 0
        ),
    physical_migration_id BLOB NOT NULL UNIQUE
        CHECK (typeof(physical_migration_id) = 'blob' AND length(physical_migration_id) = 32),
    physical_sql TEXT NOT NULL
        CHECK (
            typeof(physical_sql) = 'text'
            AND length(CAST(physical_sql AS BLOB)) BETWEEN 1 AND 65536
            AND instr(physical_sql, char(0)) = 0
        ),
    database_id INTEGER NOT NULL CHECK (database_id > 0),
    table_name TEXT NOT NULL COLLATE BINARY
        CHECK (
            length(table_name) BETWEEN 1 AND 63
            AND instr(table_name, char(0)) = 0
            AND table_name NOT GLOB '*[^a-z0-9_]*'
            AND substr(table_name, 1, 1) GLOB '[a-z_]'
            AND table_name <> 'velkoro'
            AND table_name NOT GLOB 'velkoro_*'
            AND table_name NOT GLOB 'sqlite_*'
        ),
    generated_column TEXT NOT NULL COLLATE BINARY
        CHECK (
            length(generated_column) BETWEEN 1 AND 63
            AND instr(generated_column, char(0)) = 0
            AND generated_column NOT GLOB '*[^a-z0-9_]*'
            AND substr(generated_column, 1, 1) GLOB '[a-z_]'
            AND generated_column <> 'velkoro'
            AND generated_column NOT GLOB 'velkoro_*'
            AND generated_column NOT GLOB 'sqlite_*'
        ),
    generated_policy INTEGER NOT NULL CHECK (generated_policy = 1),
    generated_encoding_version INTEGER NOT NULL CHECK (generated_encoding_version = 1),
    lifecycle_state INTEGER NOT NULL CHECK (lifecycle_state IN (1, 2, 3)),
    provisioning_id BLOB
        CHECK (
            provisioning_id IS NULL
            OR (typeof(provisioning_id) = 'blob' AND length(provisioning_id) = 32)
        ),
    provisioning_schema_digest BLOB
        CHECK (
            provisioning_schema_digest IS NULL
            OR (
                typeof(provisioning_schema_digest) = 'blob'
                AND length(provisioning_schema_digest) = 32
            )
        ),
    table_id INTEGER CHECK (table_id IS NULL OR table_id > 0),
    FOREIGN KEY (physical_migration_id)
        REFERENCES velkoro_schema_migrations (migration_id)
        ON DELETE RESTRICT,
    FOREIGN KEY (database_id)
        REFERENCES velkoro_logical_databases (database_id)
        ON DELETE RESTRICT,
    FOREIGN KEY (table_id)
        REFERENCES velkoro_tables (table_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            lifecycle_state = 1
            AND provisioning_id IS NULL
            AND provisioning_schema_digest IS NULL
            AND table_id IS NULL
        )
        OR (
            lifecycle_state = 2
            AND provisioning_id IS NOT NULL
            AND provisioning_schema_digest IS NOT NULL
            AND table_id IS NULL
        )
        OR (
            lifecycle_state = 3
            AND provisioning_id IS NOT NULL
            AND provisioning_schema_digest IS NOT NULL
            AND table_id IS NOT NULL
        )
    )
) STRICT)sql";

// The older key/value form of velkoro_metadata, neither STRICT nor constrained by any CHECK;
// legacy_metadata_columns describes its columns.
inline constexpr std::string_view kCreateLegacyMetadataTable = R"sql(CREATE TABLE velkoro_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql";

// The version 4 form, in which schema_generation can only be 0.
inline constexpr std::string_view kCreateSchemaCatalogTableV4 = R"sql(CREATE TABLE velkoro_schema_catalog (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    identifier_encoding_version INTEGER NOT NULL CHECK (identifier_encoding_version = 1),
    schema_generation INTEGER NOT NULL CHECK (schema_generation = 0),
    default_database_id INTEGER NOT NULL CHECK (default_database_id = 1),
    FOREIGN KEY (default_database_id)
        REFERENCES velkoro_logical_databases (database_id)
) STRICT)sql";

// The version 9 form declares physical_shard_id UNIQUE and has no owner_state, so each shard has
// at most one owner row. The current form moves that rule into the partial index on active owners.
inline constexpr std::string_view kCreateAllocationOwnersTableV9 = R"sql(CREATE TABLE velkoro_allocation_owners (
    owner_slot INTEGER PRIMARY KEY CHECK (owner_slot BETWEEN 0 AND 1023),
    physical_shard_id INTEGER NOT NULL UNIQUE
        CHECK (physical_shard_id BETWEEN 0 AND 63),
    FOREIGN KEY (physical_shard_id)
        REFERENCES velkoro_physical_shards (shard_id)
        ON DELETE RESTRICT
) STRICT)sql";

// The version 9 form lacks activation_state, and so lacks its condition in the policy-0 branch.
inline constexpr std::string_view kCreateGeneratedIdsTableV9 = R"sql(CREATE TABLE velkoro_generated_ids (
    table_id INTEGER PRIMARY KEY CHECK (table_id > 0),
    policy INTEGER NOT NULL CHECK (policy >= 0),
    generated_column TEXT COLLATE BINARY
        CHECK (
            generated_column IS NULL OR (
                length(generated_column) BETWEEN 1 AND 63
                AND instr(generated_column, char(0)) = 0
                AND generated_column NOT GLOB '*[^a-z0-9_]*'
                AND substr(generated_column, 1, 1) GLOB '[a-z_]'
                AND generated_column <> 'velkoro'
                AND generated_column NOT GLOB 'velkoro_*'
                AND generated_column NOT GLOB 'sqlite_*'
            )
        ),
    encoding_version INTEGER
        CHECK (encoding_version IS NULL OR encoding_version > 0),
    FOREIGN KEY (table_id)
        REFERENCES velkoro_tables (table_id)
        ON DELETE RESTRICT,
    CHECK (
        (
            policy = 0
            AND generated_column IS NULL
            AND encoding_version IS NULL
        )
        OR
        (
            policy > 0
            AND generated_column IS NOT NULL
            AND encoding_version IS NOT NULL
        )
    )
) STRICT)sql";

// The downgrade fence text of schema version `version` (2 to 12): the current fence with the
// version in place of 12. 134 bytes for versions 2 to 9, 135 for 10 to 12.
std::string downgrade_fence_sql(std::uint32_t version);

// The active-owner index text that stored index SQL is compared with (whitespace-collapsed).
inline constexpr std::string_view kExpectedActiveOwnerIndex =
    "CREATE UNIQUE INDEX velkoro_one_active_owner_per_shard\n"
    "    ON velkoro_allocation_owners (physical_shard_id)\n"
    "    WHERE owner_state = 1";

// One expected row of pragma_table_xinfo. The texts are views of constants, so that the tables of
// expected columns below are constexpr: they are read by the runtime's threads until the process
// ends, and a table with a destructor would be freed under them at exit (common/never_freed.h).
struct ColumnSpec {
  // Zero-based position of the column in declaration order.
  std::int64_t cid = 0;
  std::string_view name;
  // The declared type as SQLite reports it; here it is always INTEGER, TEXT or BLOB.
  std::string_view type;
  // True only for columns declared NOT NULL; a bare INTEGER PRIMARY KEY reports false.
  bool notnull = false;
  // nullopt stands for no DEFAULT clause; none of the CREATE texts here declares one.
  std::optional<std::string_view> dflt_value;
  // 0 for a column outside the primary key, otherwise its 1-based position in the key.
  std::int64_t pk = 0;
  std::int64_t hidden = 0;
  bool operator==(const ColumnSpec&) const = default;
};

// A column spec without a default and with hidden 0.
constexpr ColumnSpec column_spec(std::int64_t cid, std::string_view name, std::string_view type, bool notnull,
                                 std::int64_t pk) {
  // Every spec table is built through this, so no expected column has a default or is hidden.
  return ColumnSpec{cid, name, type, notnull, std::nullopt, pk, 0};
}

// The expected columns of each table (current forms unless suffixed), in cid order.
std::span<const ColumnSpec> manifest_columns();
std::span<const ColumnSpec> metadata_fence_columns();
// The columns of kCreateLegacyMetadataTable.
std::span<const ColumnSpec> legacy_metadata_columns();
std::span<const ColumnSpec> routing_columns();
std::span<const ColumnSpec> physical_shards_columns();
std::span<const ColumnSpec> virtual_buckets_columns();
std::span<const ColumnSpec> logical_databases_columns();
std::span<const ColumnSpec> schema_catalog_columns();
std::span<const ColumnSpec> tables_columns();
std::span<const ColumnSpec> shard_layout_columns();
std::span<const ColumnSpec> schema_migrations_columns();
std::span<const ColumnSpec> integrity_columns();
std::span<const ColumnSpec> allocation_owners_columns();
// The column rows of kCreateAllocationOwnersTableV9 and, below, of kCreateGeneratedIdsTableV9.
std::span<const ColumnSpec> allocation_owners_columns_v9();
std::span<const ColumnSpec> generated_ids_columns();
std::span<const ColumnSpec> generated_ids_columns_v9();
std::span<const ColumnSpec> table_provisioning_columns();
std::span<const ColumnSpec> provisioning_declarations_columns();
std::span<const ColumnSpec> hilo_leases_columns();
std::span<const ColumnSpec> generated_table_ddl_columns();

// One schema object as sqlite_schema names it.
struct ManifestObject {
  // The type column of sqlite_schema ("table" or "index" in these sets); sorting compares it
  // before name.
  std::string type;
  std::string name;
  bool operator==(const ManifestObject&) const = default;
};

// Sorts objects by type, then name, comparing bytes (the order of the object listing).
void sort_manifest_objects(std::vector<ManifestObject>& objects);

// The expected object sets of the schema versions, sorted as the listing returns them.
std::vector<ManifestObject> expected_objects_v2();
std::vector<ManifestObject> expected_objects_v3();
std::vector<ManifestObject> expected_objects_v4();
std::vector<ManifestObject> expected_objects_v5();
std::vector<ManifestObject> expected_objects_v6();
std::vector<ManifestObject> expected_objects_v7();
// Version 8 has no set of its own: expected_objects_for_version gives it the version 7 set.
std::vector<ManifestObject> expected_objects_v9();
std::vector<ManifestObject> expected_objects_v10();
std::vector<ManifestObject> expected_objects_v11();
std::vector<ManifestObject> expected_objects_v12();

// The expected object set of any schema version 2 to 12 (empty for other versions).
std::vector<ManifestObject> expected_objects_for_version(std::uint32_t version);

}  // namespace velkoro::storage

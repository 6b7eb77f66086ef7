/*
 * Computes a hashed digest over a fixed byte stream built from the manifest's SQLite tables, and
 * reads, checks and stores that digest in the integrity singleton row. A digest version picks
 * which table descriptors are read and in what order. Each table is written as a framed,
 * length-prefixed run of column names and rows, with every value tagged by its storage class. The
 * stream passes through DigestSink, which feeds a hasher, a byte buffer or both. Reads run inside
 * with_manifest_snapshot, and the check functions compare the stored version and digest with a
 * fresh computation and test the integrity state against layout and migration state.
 */
#include "storage/manifest/manifest_digest.h"

#include <span>
#include <vector>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

namespace {

// One digested table: its name, its digested columns in order, and the statement that reads
// them ("SELECT <columns> FROM <table> ORDER BY <key>"). Constants all through, with nothing to
// destroy at exit: the runtime's threads digest manifests until the process ends.
struct TableDescriptor {
  // Used both as a hashed name and spliced unquoted into the SELECT, so it must be a plain SQL
  // identifier.
  std::string_view table;
  // The order here is both the SELECT list order and the order values enter the stream; reordering
  // changes every digest.
  std::span<const std::string_view> columns;
  // An SQL fragment inserted verbatim after ORDER BY, giving rows a fixed order; it may name
  // several keys, as the provisioning declarations do with "provisioning_singleton, ordinal".
  std::string_view order_by;
};

constexpr std::string_view kManifestColumns[] = {"singleton", "shard_count"};
constexpr TableDescriptor kManifest{kManifestTable, kManifestColumns, "singleton"};
constexpr std::string_view kMetadataColumns[] = {"requires_manifest_version"};
// The metadata table has no declared key here, so rows are ordered by SQLite's rowid.
constexpr TableDescriptor kMetadata{kMetadataTable, kMetadataColumns, "rowid"};
constexpr std::string_view kRoutingColumns[] = {
    "singleton", "hash_version", "key_encoding_version", "bucket_algorithm_version", "virtual_bucket_count",
    "map_generation"
};
constexpr TableDescriptor kRouting{kRoutingTable, kRoutingColumns, "singleton"};
constexpr std::string_view kPhysicalShardsColumns[] = {"shard_id", "lifecycle_state"};
constexpr TableDescriptor kPhysicalShards{kPhysicalShardsTable, kPhysicalShardsColumns, "shard_id"};
constexpr std::string_view kVirtualBucketsColumns[] = {"bucket_id", "physical_shard_id"};
constexpr TableDescriptor kVirtualBuckets{kVirtualBucketsTable, kVirtualBucketsColumns, "bucket_id"};
constexpr std::string_view kLogicalDatabasesColumns[] = {"database_id", "database_name"};
constexpr TableDescriptor kLogicalDatabases{kLogicalDatabasesTable, kLogicalDatabasesColumns, "database_id"};
constexpr std::string_view kSchemaCatalogColumns[] = {
    "singleton", "identifier_encoding_version", "schema_generation", "default_database_id"
};
constexpr TableDescriptor kSchemaCatalog{kSchemaCatalogTable, kSchemaCatalogColumns, "singleton"};
constexpr std::string_view kTablesColumns[] = {
    "table_id", "database_id", "table_name", "placement", "shard_key_column", "shard_key_type"
};
constexpr TableDescriptor kTables{kTablesTable, kTablesColumns, "table_id"};
constexpr std::string_view kShardLayoutColumns[] = {
    "singleton", "layout_id", "shard_application_id", "shard_metadata_version", "layout_state"
};
constexpr TableDescriptor kShardLayout{kShardLayoutTable, kShardLayoutColumns, "singleton"};
constexpr std::string_view kSchemaMigrationsColumns[] = {
    "target_generation", "source_generation", "migration_id", "digest_version", "sql_text", "shard_count",
    "migration_state", "next_shard"
};
constexpr TableDescriptor kSchemaMigrations{
    kSchemaMigrationsTable, kSchemaMigrationsColumns, "target_generation"};
// The digest never covers its own storage: manifest_digest is left out.
constexpr std::string_view kIntegrityColumns[] = {
    "singleton", "manifest_digest_version", "schema_digest_version", "database_state",
    "committed_schema_digest", "target_schema_digest"
};
constexpr TableDescriptor kIntegrity{kIntegrityTable, kIntegrityColumns, "singleton"};
// Used only for digest version 2; kOwners3 reads the same table with owner_state added and serves
// versions 3 and up.
constexpr std::string_view kOwners2Columns[] = {"owner_slot", "physical_shard_id"};
constexpr TableDescriptor kOwners2{kAllocationOwnersTable, kOwners2Columns, "owner_slot"};
constexpr std::string_view kGeneratedIds4Columns[] = {
    "table_id", "policy", "generated_column", "encoding_version"
};
// Used only for version 2; versions 3 and up use kGeneratedIds5, which adds activation_state.
constexpr TableDescriptor kGeneratedIds4{kGeneratedIdsTable, kGeneratedIds4Columns, "table_id"};
constexpr std::string_view kOwners3Columns[] = {"owner_slot", "physical_shard_id", "owner_state"};
constexpr TableDescriptor kOwners3{kAllocationOwnersTable, kOwners3Columns, "owner_slot"};
constexpr std::string_view kGeneratedIds5Columns[] = {
    "table_id", "policy", "generated_column", "encoding_version", "activation_state"
};
constexpr TableDescriptor kGeneratedIds5{kGeneratedIdsTable, kGeneratedIds5Columns, "table_id"};
constexpr std::string_view kTableProvisioningColumns[] = {
    "singleton", "provisioning_id", "digest_version", "schema_digest_version", "committed_schema_digest",
    "shard_count", "declaration_count", "next_shard"
};
constexpr TableDescriptor kTableProvisioning{kTableProvisioningTable, kTableProvisioningColumns, "singleton"};
constexpr std::string_view kProvisioningDeclarationsColumns[] = {
    "provisioning_singleton", "ordinal", "database_id", "table_name", "placement", "shard_key_column",
    "shard_key_type", "generated_policy", "generated_column", "generated_encoding_version"
};
constexpr TableDescriptor kProvisioningDeclarations{
    kProvisioningDeclarationsTable, kProvisioningDeclarationsColumns, "provisioning_singleton, ordinal"};
constexpr std::string_view kHiloLeasesColumns[] = {
    "table_id", "block_size", "next_sequence", "fence_token", "last_owner_id", "last_first_sequence",
    "last_last_sequence"
};
constexpr TableDescriptor kHiloLeases{kHiloLeasesTable, kHiloLeasesColumns, "table_id"};
constexpr std::string_view kGeneratedTableDdlColumns[] = {
    "singleton", "logical_id", "logical_digest_version", "source_dialect", "translation_version",
    "source_sql", "physical_migration_id", "physical_sql", "database_id", "table_name", "generated_column",
    "generated_policy", "generated_encoding_version", "lifecycle_state", "provisioning_id",
    "provisioning_schema_digest", "table_id"
};
constexpr TableDescriptor kGeneratedTableDdl{kGeneratedTableDdlTable, kGeneratedTableDdlColumns, "singleton"};

// The tables of a digest version in stream order: the base list, with the later versions'
// descriptors inserted right after physical shards and right after tables.
std::vector<const TableDescriptor*> table_list(std::uint32_t version) {
  // Version 1 yields 11 tables: these four, the four added below, then shard layout, schema
  // migrations and integrity. Version 2 yields 13, version 3 yields 15, version 4 yields 16 and
  // version 5 yields 17. Version 0 or an unsupported version is not rejected here;
  // check_digest_version guards callers first.
  std::vector<const TableDescriptor*> list = {&kManifest, &kMetadata, &kRouting, &kPhysicalShards};
  if (version >= 3) {
    list.push_back(&kOwners3);
  } else if (version == 2) {
    list.push_back(&kOwners2);
  }
  // Version 1 adds no owners table, so virtual buckets follow physical shards directly.
  list.insert(list.end(), {&kVirtualBuckets, &kLogicalDatabases, &kSchemaCatalog, &kTables});
  if (version == 2) list.push_back(&kGeneratedIds4);
  if (version >= 3) list.push_back(&kGeneratedIds5);
  // The generated table DDL entry comes before hilo leases even though it belongs to a later
  // version; the stream order is fixed, and swapping these lines would change every version 5
  // digest.
  if (version >= 5) list.push_back(&kGeneratedTableDdl);
  if (version >= 4) list.push_back(&kHiloLeases);
  if (version >= 3) list.insert(list.end(), {&kTableProvisioning, &kProvisioningDeclarations});
  list.insert(list.end(), {&kShardLayout, &kSchemaMigrations, &kIntegrity});
  return list;
}

// The digest stream goes to a sink: the hasher, or a byte buffer when the stream itself is asked
// for.
class DigestSink {
 public:
  // Either pointer may be null. With both set, the same bytes go to the hasher and the buffer.
  // With both null, updates are dropped.
  explicit DigestSink(platform::Blake3Hasher* hasher, Bytes* bytes = nullptr) : hasher_(hasher), bytes_(bytes) {}
  void update(std::span<const std::uint8_t> data) {
    if (hasher_ != nullptr) hasher_->update(data);
    if (bytes_ != nullptr) bytes_->insert(bytes_->end(), data.begin(), data.end());
  }
  // Text is written as raw bytes with no length or terminator; callers that need framing prefix
  // the length themselves, as feed_name does.
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  platform::Blake3Hasher* hasher_;
  Bytes* bytes_;
};

// Always little-endian, whatever the host order. For example, 0x0102 becomes 02 01 00 00 00 00 00
// 00.
void feed_u64(DigestSink& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void feed_byte(DigestSink& hasher, std::uint8_t byte) {
  hasher.update(std::span<const std::uint8_t>(&byte, 1));
}

// The length prefix keeps neighbouring fields apart, so "ab" followed by "c" hashes differently
// from "a" followed by "bc".
void feed_bytes(DigestSink& hasher, std::span<const std::uint8_t> bytes) {
  feed_u64(hasher, bytes.size());
  hasher.update(bytes);
}

void feed_name(DigestSink& hasher, std::string_view name) {
  feed_u64(hasher, name.size());
  hasher.update(name);
}

// Tag 0x01, then the two's complement bits. For example, -1 becomes 0x01 followed by eight 0xFF
// bytes.
void feed_integer(DigestSink& hasher, std::int64_t value) {
  feed_byte(hasher, 0x01);
  feed_u64(hasher, static_cast<std::uint64_t>(value));
}

// Reads the current row's column at index. NULL is tag 0x00, integer 0x01, text 0x02 and blob
// 0x03, with text and blobs length-prefixed. A REAL value falls out of the switch and is reported
// as corruption, so any floating value in a digested column fails the digest.
Result<void> feed_value(DigestSink& hasher, const platform::Statement& statement, int index) {
  switch (statement.column_storage(index)) {
    case platform::StorageClass::Null:
      feed_byte(hasher, 0x00);
      return {};
    case platform::StorageClass::Integer:
      feed_integer(hasher, statement.column_int64(index));
      return {};
    case platform::StorageClass::Text: {
      feed_byte(hasher, 0x02);
      std::string_view text = statement.column_text(index);
      feed_bytes(hasher, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      return {};
    }
    case platform::StorageClass::Blob:
      feed_byte(hasher, 0x03);
      feed_bytes(hasher, statement.column_blob(index));
      return {};
    case platform::StorageClass::Real:
      break;
  }
  return std::unexpected(manifest_corruption("manifest semantic checksum encountered an unsupported value type"));
}

// Zero is treated as corruption. A version above kMaxManifestDigestVersion is a FailedPrecondition
// instead, since the data may be valid for a newer build.
Result<void> check_digest_version(std::uint32_t version) {
  if (version == 0) return std::unexpected(manifest_corruption("manifest checksum version must be positive"));
  if (version > kMaxManifestDigestVersion) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("manifest checksum version {} is newer than this Velkoro build supports", version));
  }
  return {};
}

// Frames one table as 0x10, the length-prefixed table name, the column count and each column name,
// then 0x11 plus the tagged values for each row, then 0x12. An empty table still contributes its
// header and the closing 0x12, so it hashes differently from an absent table.
Result<void> feed_table(DigestSink& hasher, platform::Connection& connection,
                        const TableDescriptor& descriptor) {
  feed_byte(hasher, 0x10);
  feed_name(hasher, descriptor.table);
  feed_u64(hasher, descriptor.columns.size());
  std::string columns;
  for (std::string_view column : descriptor.columns) {
    feed_name(hasher, column);
    if (!columns.empty()) columns.append(", ");
    columns.append(column);
  }
  // Every name here comes from the constant descriptors, so the statement text never carries
  // stored data.
  std::string sql = strformat("SELECT {} FROM {} ORDER BY {}", columns, descriptor.table, descriptor.order_by);
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) {
    return std::unexpected(
        map_manifest_error_kind(std::move(statement.error()), "failed to prepare manifest semantic checksum"));
  }
  auto width = static_cast<int>(descriptor.columns.size());
  for (;;) {
    auto more = statement->step();
    if (!more) {
      return std::unexpected(
          map_manifest_error_kind(std::move(more.error()), "failed to read manifest semantic checksum"));
    }
    // A false step result means no more rows; errors arrive on the unexpected side instead.
    if (!*more) break;
    // Guards the index loop below. feed_value reads columns 0 through width-1, so a result with
    // fewer columns is reported as a decode failure before any row bytes are written.
    if (statement->column_count() < width) {
      return std::unexpected(map_manifest_error_kind(
          platform::SqliteFailure::invalid_column_index(static_cast<std::size_t>(statement->column_count())),
          "failed to decode manifest semantic checksum"));
    }
    feed_byte(hasher, 0x11);
    for (int i = 0; i < width; ++i) {
      if (auto ok = feed_value(hasher, *statement, i); !ok) return ok;
    }
  }
  feed_byte(hasher, 0x12);
  return {};
}

}  // namespace

// Maps a manifest schema (user_version) to its digest version; 7 and 8 share version 1. Anything
// outside 7 to 12 gives nullopt, the same range refresh_manifest_digest_if_versioned accepts.
std::optional<std::uint32_t> digest_version_for_schema(std::uint32_t schema_version) noexcept {
  switch (schema_version) {
    case 7:
    case 8: return 1;
    case 9: return 2;
    case 10: return 3;
    case 11: return 4;
    case 12: return 5;
    default: return std::nullopt;
  }
}

// Lets other code hash a single column value with the same tagged encoding, straight into a hasher
// with no buffer.
Result<void> feed_checksum_value(platform::Blake3Hasher& hasher, const platform::Statement& statement, int index) {
  DigestSink sink(&hasher);
  return feed_value(sink, statement, index);
}

namespace {

// The stream is the versioned domain string with its zero byte, the named header integers
// application_id and user_version, every table of the version in order, then 0xFF. The version is
// validated and the header read before the first byte is written, so a failure at that point
// leaves the sink untouched. A failure inside a table can leave a partial stream.
Result<void> write_digest_stream(platform::Connection& connection, std::uint32_t digest_version, DigestSink& hasher) {
  if (auto ok = check_digest_version(digest_version); !ok) return ok;
  std::vector<const TableDescriptor*> tables = table_list(digest_version);
  auto header = VK_TRY(read_manifest_header(connection));

  // The domain string with its terminating zero byte.
  std::string domain = strformat("velkoro.manifest.semantic-root.v{}", digest_version);
  // The extra byte is the zero that std::string always keeps at data()[size()].
  hasher.update(std::string_view(domain.data(), domain.size() + 1));
  feed_name(hasher, "application_id");
  feed_integer(hasher, header.application_id);
  feed_name(hasher, "user_version");
  feed_integer(hasher, header.user_version);
  for (const TableDescriptor* descriptor : tables) {
    if (auto ok = feed_table(hasher, connection, *descriptor); !ok) return ok;
  }
  feed_byte(hasher, 0xFF);
  return {};
}

}  // namespace

Result<ManifestDigest> compute_manifest_digest(platform::Connection& connection, std::uint32_t digest_version) {
  // Outside a transaction the header and the tables are read from one snapshot.
  return with_manifest_snapshot(connection, [&]() -> Result<ManifestDigest> {
    // The hasher lives inside the snapshot callback, so each call hashes from a fresh state.
    platform::Blake3Hasher hasher;
    DigestSink sink(&hasher);
    VK_TRY(write_digest_stream(connection, digest_version, sink));
    return hasher.finalize();
  });
}

// Returns the bytes that would be hashed for this version rather than their digest; the sink has
// no hasher, so nothing is hashed.
Result<Bytes> manifest_digest_stream(platform::Connection& connection, std::uint32_t digest_version) {
  Bytes bytes;
  DigestSink sink(nullptr, &bytes);
  VK_TRY(write_digest_stream(connection, digest_version, sink));
  return bytes;
}

// Recomputes the digest with the version already stored in the integrity row and writes it back.
// manifest_digest is not among the digested integrity columns, so this write does not change the
// value it stores.
Result<void> refresh_manifest_digest(platform::Connection& connection) {
  auto statement =
      platform::Statement::prepare(connection, "SELECT manifest_digest_version FROM velkoro_integrity WHERE singleton = 1");
  if (!statement) {
    return std::unexpected(
        map_manifest_error_kind(std::move(statement.error()), "failed to read manifest checksum version"));
  }
  auto stored = platform::query_integer_value(*statement);
  if (!stored) {
    return std::unexpected(
        map_manifest_error_kind(std::move(stored.error()), "failed to read manifest checksum version"));
  }
  // Range-checks before narrowing to 32 bits; a value such as 4294967296 is rejected here. Zero
  // passes this check but is then reported as corruption by check_digest_version.
  if (*stored < 0 || *stored > 0xFFFFFFFFLL) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "manifest checksum version is outside the supported numeric range"));
  }
  auto digest = VK_TRY(compute_manifest_digest(connection, static_cast<std::uint32_t>(*stored)));

  auto update =
      platform::Statement::prepare(connection, "UPDATE velkoro_integrity SET manifest_digest = ?1 WHERE singleton = 1");
  if (!update) return std::unexpected(platform::map_internal_sqlite_error(std::move(update.error())));
  // The digest is bound as a blob, the same form read_checksum_blob expects when it is read back.
  if (auto bound = update->bind_blob(1, digest); !bound) {
    return std::unexpected(platform::map_internal_sqlite_error(std::move(bound.error())));
  }
  auto stepped = update->step();
  if (!stepped) return std::unexpected(platform::map_internal_sqlite_error(std::move(stepped.error())));
  // Counts the rows changed by the latest statement on this connection. Zero means the singleton
  // row is missing, and the UPDATE itself has still succeeded.
  if (sqlite3_changes64(connection.handle()) != 1) {
    return std::unexpected(manifest_corruption("manifest integrity metadata is missing its singleton row"));
  }
  return {};
}

// Only a database carrying the manifest application id and a user_version from 7 to 12 is
// refreshed. Any other database is left as is and reported as success.
Result<void> refresh_manifest_digest_if_versioned(platform::Connection& connection) {
  auto header = VK_TRY(read_manifest_header(connection));
  if (header.application_id == kManifestApplicationId && header.user_version >= 7 &&
      header.user_version <= 12) {
    return refresh_manifest_digest(connection);
  }
  return {};
}

// Any length other than 32, including empty, is corruption; label only names the field in the
// message.
Result<std::array<std::uint8_t, 32>> read_checksum_blob(std::span<const std::uint8_t> stored,
                                                        std::string_view label) {
  if (stored.size() != 32) return std::unexpected(manifest_corruption(strformat("{} is not exactly 32 bytes", label)));
  std::array<std::uint8_t, 32> digest{};
  std::copy(stored.begin(), stored.end(), digest.begin());
  return digest;
}

// Only codes 1 to 4 are defined; 0, negatives and larger codes are corruption.
Result<DatabaseState> decode_database_state(std::int64_t stored) {
  switch (stored) {
    case 1: return DatabaseState::Unverified;
    case 2: return DatabaseState::Ready;
    case 3: return DatabaseState::Migrating;
    case 4: return DatabaseState::Degraded;
    default: return std::unexpected(manifest_corruption("manifest contains an unsupported database integrity state"));
  }
}

namespace {

// Checks run in order: below 1 is corruption, above the build's maximum is FailedPrecondition, and
// any other mismatch with the schema's version is corruption. For example, a stored 3 with 4
// required is corruption.
Result<void> check_stored_digest_version(std::int64_t stored, std::uint32_t required) {
  if (stored < 1) return std::unexpected(manifest_corruption("manifest checksum version must be positive"));
  if (stored > kMaxManifestDigestVersion) {
    return fail(ErrorKind::FailedPrecondition, "manifest checksum version is newer than this Velkoro build supports");
  }
  if (stored != static_cast<std::int64_t>(required)) {
    return std::unexpected(manifest_corruption("manifest checksum version does not match its schema version"));
  }
  return {};
}

// The recomputation uses the required version, not the stored one. The two are already equal when
// this runs after check_stored_digest_version.
Result<void> check_digest_matches(platform::Connection& connection, std::uint32_t required,
                                  const std::array<std::uint8_t, 32>& stored) {
  auto computed = VK_TRY(compute_manifest_digest(connection, required));
  if (computed != stored) {
    return std::unexpected(manifest_corruption("manifest semantic checksum does not match its authoritative contents"));
  }
  return {};
}

}  // namespace

Result<void> check_manifest_digest_authority(platform::Connection& connection, std::uint32_t required_version) {
  return with_manifest_snapshot(connection, [&]() -> Result<void> {
    struct Row {
      std::int64_t singleton = 0;
      std::int64_t version = 0;
      Bytes digest;
    };
    // LIMIT 3 reads enough to see that more than one row exists without scanning a damaged table
    // in full.
    auto rows = collect_manifest_rows<Row>(
        connection,
        "SELECT singleton, manifest_digest_version, manifest_digest\n"
        "    FROM velkoro_integrity\n"
        "    ORDER BY singleton\n"
        "    LIMIT 3",
        "failed to read manifest checksum authority", decode_row<Row, std::int64_t, std::int64_t, Bytes>);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A single row whose key is not 1 fails just as zero rows or several rows do.
    if (rows->size() != 1 || (*rows)[0].singleton != 1) {
      return std::unexpected(manifest_corruption("manifest integrity metadata must contain exactly its singleton row"));
    }
    if (auto ok = check_stored_digest_version((*rows)[0].version, required_version); !ok) return ok;
    // The blob length is checked before the costly recomputation, so a malformed digest fails
    // first.
    auto stored = VK_TRY(read_checksum_blob((*rows)[0].digest, "manifest semantic checksum"));
    return check_digest_matches(connection, required_version, stored);
  });
}

namespace {

// The integrity row read, checked and decoded; `recompute_digest` is false only for a caller that
// has just run the digest authority check on the same snapshot.
Result<IntegrityMetadata> read_integrity_row(platform::Connection& connection, std::int64_t layout_state_code,
                                             const std::optional<SchemaMigrationRow>& active_migration,
                                             std::uint32_t required_version, bool recompute_digest) {
  // Runs the same row checks as check_manifest_digest_authority, plus the schema digest version,
  // the two application-schema digests and the database state.
  return with_manifest_snapshot(connection, [&]() -> Result<IntegrityMetadata> {
    struct Row {
      std::int64_t singleton = 0;
      std::int64_t digest_version = 0;
      Bytes digest;
      std::int64_t schema_digest_version = 0;
      std::int64_t database_state = 0;
      // Optional because these columns may be NULL; a NULL value leaves the matching metadata
      // field empty rather than failing.
      std::optional<Bytes> committed;
      std::optional<Bytes> target;
    };
    auto rows = collect_manifest_rows<Row>(
        connection,
        "SELECT singleton,\n"
        "    manifest_digest_version,\n"
        "    manifest_digest,\n"
        "    schema_digest_version,\n"
        "    database_state,\n"
        "    committed_schema_digest,\n"
        "    target_schema_digest\n"
        "    FROM velkoro_integrity\n"
        "    ORDER BY singleton\n"
        "    LIMIT 3",
        "failed to read manifest integrity metadata",
        decode_row<Row, std::int64_t, std::int64_t, Bytes, std::int64_t, std::int64_t, std::optional<Bytes>,
                   std::optional<Bytes>>);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->size() != 1 || (*rows)[0].singleton != 1) {
      return std::unexpected(manifest_corruption("manifest integrity metadata must contain exactly its singleton row"));
    }
    Row& row = (*rows)[0];
    VK_TRY(check_stored_digest_version(row.digest_version, required_version));
    if (row.schema_digest_version < 1) {
      return std::unexpected(manifest_corruption("application-schema checksum version must be positive"));
    }
    // Only application-schema digest version 1 is understood. Below 1 is corruption, and above 1
    // is a FailedPrecondition for a newer build.
    if (row.schema_digest_version != 1) {
      return fail(ErrorKind::FailedPrecondition,
                  "application-schema checksum version is newer than this Velkoro build supports");
    }
    IntegrityMetadata metadata;
    metadata.manifest_digest_version = required_version;
    metadata.schema_digest_version = 1;
    auto digest = VK_TRY(read_checksum_blob(row.digest, "manifest semantic checksum"));
    metadata.manifest_digest = digest;
    if (row.committed) {
      auto committed = VK_TRY(read_checksum_blob(*row.committed, "committed application-schema checksum"));
      metadata.committed_schema_digest = committed;
    }
    if (row.target) {
      auto target = VK_TRY(read_checksum_blob(*row.target, "target application-schema checksum"));
      metadata.target_schema_digest = target;
    }
    // Runs after every blob length check, so a malformed blob is reported before any digest
    // mismatch.
    if (recompute_digest) {
      VK_TRY(check_digest_matches(connection, required_version, metadata.manifest_digest));
    }
    auto state = VK_TRY(decode_database_state(row.database_state));
    metadata.database_state = state;

    bool migration = active_migration.has_value();
    bool committed = metadata.committed_schema_digest.has_value();
    bool target = metadata.target_schema_digest.has_value();
    // The layout state is compared by its stored integer code, as passed in by the caller.
    bool layout_ready = layout_state_code == stored_code(ShardLayoutState::Ready);
    bool consistent = false;
    // Unverified allows no migration and no target digest. Ready needs a ready layout, no
    // migration, a committed digest and no target. Migrating needs a ready layout, a migration and
    // both digests. Degraded needs both digests when a migration exists, otherwise only the
    // absence of a target. For example, Ready with a target digest set is corruption.
    switch (state) {
      case DatabaseState::Unverified: consistent = !migration && !target; break;
      case DatabaseState::Ready: consistent = layout_ready && !migration && committed && !target; break;
      case DatabaseState::Migrating: consistent = layout_ready && migration && committed && target; break;
      case DatabaseState::Degraded: consistent = migration ? (committed && target) : !target; break;
    }
    if (!consistent) {
      return std::unexpected(manifest_corruption("manifest integrity state is inconsistent with durable database metadata"));
    }
    return metadata;
  });
}

}  // namespace

// The full check: reads and validates the row and also recomputes the manifest digest against its
// stored value.
Result<IntegrityMetadata> read_integrity_metadata(platform::Connection& connection, std::int64_t layout_state_code,
                                                  const std::optional<SchemaMigrationRow>& active_migration,
                                                  std::uint32_t required_version) {
  return read_integrity_row(connection, layout_state_code, active_migration, required_version, true);
}

// Performs the same row and state checks but skips the recomputation that read_integrity_metadata
// performs.
Result<IntegrityMetadata> read_integrity_metadata_after_authority_check(
    platform::Connection& connection, std::int64_t layout_state_code, const std::optional<SchemaMigrationRow>& active_migration,
    std::uint32_t required_version) {
  return read_integrity_row(connection, layout_state_code, active_migration, required_version, false);
}

}  // namespace velkoro::storage

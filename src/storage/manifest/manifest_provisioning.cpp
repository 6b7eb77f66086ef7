/*
 * Reads and validates the table-provisioning journal, which is one singleton row plus a table of
 * declaration rows, and recomputes its BLAKE3 identity to confirm that the stored identifier still
 * matches. read_table_provisioning first checks the shape of both tables, then loads the singleton
 * row. It cross-checks that row against the integrity metadata, any active migration, the caller's
 * shard count and the catalog. It passes the decoding of the declaration rows to
 * read_provisioning_declarations, which rebuilds each declaration and requires canonical order.
 * The hashing helpers write length-prefixed, little-endian fields, so every input produces one
 * unambiguous byte stream for provisioning_id_of.
 */
#include "storage/manifest/manifest_provisioning.h"

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "platform/os/blake3.h"
#include "storage/manifest/manifest_catalog.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

namespace {

// Writes the value as 8 little-endian bytes using shifts, so the stream does not depend on host
// byte order. For example, 0x0102 becomes 02 01 00 00 00 00 00 00.
void put_u64(platform::Blake3Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void put_byte(platform::Blake3Hasher& hasher, std::uint8_t byte) {
  hasher.update(std::span<const std::uint8_t>(&byte, 1));
}

// The length prefix keeps adjacent strings apart in the hash: "ab" then "c" hashes differently
// from "a" then "bc".
void put_text(platform::Blake3Hasher& hasher, std::string_view text) {
  put_u64(hasher, text.size());
  hasher.update(text);
}

// Canonical order: database id, then the table name as bytes (a prefix first).
bool canonical_less(const core::TableDeclaration& a, const core::TableDeclaration& b) {
  if (a.database_id != b.database_id) return a.database_id < b.database_id;
  // Names compare as unsigned bytes, so bytes at 0x80 and above sort after ASCII whatever the
  // signedness of char. The comparison is strict, so two declarations with the same database and
  // name are never "less" than each other, and the order check in read_provisioning_declarations
  // rejects them.
  return std::lexicographical_compare(a.table_name.begin(), a.table_name.end(), b.table_name.begin(),
                                      b.table_name.end(), [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

// Compares only the fields the journal stores: identity, placement kind, shard key when sharded,
// policy code, and the generated column when a policy is set.
bool same_declaration(const core::TableDeclaration& declaration, const core::CatalogTable& table) {
  if (declaration.database_id != table.database_id || declaration.table_name != table.table_name) return false;
  if (declaration.placement.kind() != table.placement.kind()) return false;
  // Placement kinds are already equal here, so the catalog table is sharded too and both shard
  // keys are dereferenced.
  if (declaration.placement.is_sharded() && !(*declaration.placement.shard_key() == *table.placement.shard_key())) {
    return false;
  }
  if (declaration.generated_policy.policy != table.generated_policy.policy) return false;
  return declaration.generated_policy.is_none() ||
         declaration.generated_policy.generated_column == table.generated_policy.generated_column;
}

}  // namespace

// Placements without a shard key leave both optionals empty. That is the NULL pairing
// read_provisioning_declarations accepts for unsharded rows.
ShardKeyParams shard_key_params(const core::TablePlacement& placement) {
  ShardKeyParams params;
  params.placement = static_cast<std::int64_t>(placement.kind());
  if (const core::ShardKey* key = placement.shard_key()) {
    params.shard_key_column = key->column;
    params.shard_key_type = core::shard_key_type_code(key->type);
  }
  return params;
}

std::array<std::uint8_t, 32> provisioning_id_of(const std::vector<core::TableDeclaration>& declarations,
                                                std::uint16_t shard_count,
                                                const std::array<std::uint8_t, 32>& committed_schema_digest) {
  platform::Blake3Hasher hasher;
  static constexpr std::string_view kDomain = "velkoro.table-provisioning.v1";
  // Adding 1 to the size hashes the literal's terminating NUL, which separates the domain tag from
  // the fields after it.
  hasher.update(std::string_view(kDomain.data(), kDomain.size() + 1));
  const std::uint8_t version[4] = {1, 0, 0, 0};
  hasher.update(version);
  // The shard count is two little-endian bytes; for example, 300 becomes {0x2C, 0x01}.
  const std::uint8_t shards[2] = {static_cast<std::uint8_t>(shard_count),
                                  static_cast<std::uint8_t>(shard_count >> 8)};
  hasher.update(shards);
  hasher.update(committed_schema_digest);
  // The declaration count is hashed before the entries, so lists of different lengths cannot
  // produce the same stream.
  put_u64(hasher, declarations.size());
  for (const core::TableDeclaration& declaration : declarations) {
    put_u64(hasher, declaration.database_id);
    put_text(hasher, declaration.table_name);
    put_u64(hasher, static_cast<std::uint64_t>(declaration.placement.kind()));
    // Each optional field gets a 0x01 or 0x00 presence byte, so an absent shard key cannot hash
    // like a present one with empty values.
    if (const core::ShardKey* key = declaration.placement.shard_key()) {
      put_byte(hasher, 0x01);
      put_text(hasher, key->column);
      put_byte(hasher, 0x01);
      put_u64(hasher, static_cast<std::uint64_t>(core::shard_key_type_code(key->type)));
    } else {
      put_byte(hasher, 0x00);
      put_byte(hasher, 0x00);
    }
    put_u64(hasher, static_cast<std::uint64_t>(declaration.generated_policy.policy));
    if (declaration.generated_policy.is_none()) {
      put_byte(hasher, 0x00);
      put_byte(hasher, 0x00);
    } else {
      // In the policy branch, the second marker is followed by the constant 1. The hash therefore
      // depends only on the policy code and the generated column.
      put_byte(hasher, 0x01);
      put_text(hasher, declaration.generated_policy.generated_column);
      put_byte(hasher, 0x01);
      put_u64(hasher, 1);
    }
  }
  return hasher.finalize();
}

// The comparison is by position, so the same tables in a different order are not equal.
bool declarations_equal(const std::vector<core::TableDeclaration>& declarations,
                        const core::LogicalCatalog& catalog) {
  if (declarations.size() != catalog.tables.size()) return false;
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    if (!same_declaration(declarations[i], catalog.tables[i])) return false;
  }
  return true;
}

// EXISTS always yields one row; the caller uses it to spot declaration rows left without a
// journal.
platform::SqliteResult<bool> exists_table_provisioning_declarations(platform::Connection& connection) {
  auto statement =
      platform::Statement::prepare(connection, "SELECT EXISTS(SELECT 1 FROM velkoro_table_provisioning_declarations)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return platform::query_exists(*statement);
}

Result<std::optional<TableProvisioning>> read_table_provisioning(
    platform::Connection& connection, std::uint32_t schema_version, std::uint16_t shard_count,
    const core::LogicalCatalog* catalog, const std::optional<SchemaMigrationRow>& active_migration,
    const std::optional<IntegrityMetadata>& integrity) {
  using Result = velkoro::Result<std::optional<TableProvisioning>>;
  // Both tables' columns and CREATE statements are checked before any row is read, so a changed
  // layout surfaces as that error rather than as a decode failure.
  VK_TRY(check_table_columns(connection, kTableProvisioningTable, table_provisioning_columns(), true));
  VK_TRY(check_table_sql(connection, kTableProvisioningTable, kCreateTableProvisioningTable));
  if (auto ok = check_table_columns(connection, kProvisioningDeclarationsTable,
                                    provisioning_declarations_columns(), true);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_table_sql(connection, kProvisioningDeclarationsTable, kCreateProvisioningDeclarationsTable);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  struct Row {
    std::int64_t singleton = 0;
    Bytes provisioning_id;
    std::int64_t digest_version = 0;
    std::int64_t schema_digest_version = 0;
    Bytes committed_schema_digest;
    std::int64_t shard_count = 0;
    std::int64_t declaration_count = 0;
    std::int64_t next_shard = 0;
  };
  // Fetching more than one row lets a second row be reported as corruption below.
  auto rows = collect_manifest_rows<Row>(
      connection,
      "SELECT singleton, provisioning_id, digest_version, schema_digest_version, committed_schema_digest, "
      "shard_count, declaration_count, next_shard FROM velkoro_table_provisioning ORDER BY singleton LIMIT 3",
      "failed to read table-provisioning journal",
      decode_row<Row, std::int64_t, Bytes, std::int64_t, std::int64_t, Bytes, std::int64_t, std::int64_t,
                 std::int64_t>);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Without a journal row, declaration rows are orphans and count as corruption; with neither, the
  // result is nullopt, meaning no provisioning is recorded.
  if (rows->empty()) {
    auto exists = exists_table_provisioning_declarations(connection);
    if (!exists) {
      return std::unexpected(
          map_manifest_error_kind(std::move(exists.error()), "failed to inspect table-provisioning declarations"));
    }
    if (*exists) return std::unexpected(manifest_corruption("table-provisioning declarations exist without their journal"));
    return std::optional<TableProvisioning>();
  }
  // The journal must be exactly one row whose singleton key is 1.
  if (rows->size() != 1 || (*rows)[0].singleton != 1) {
    return std::unexpected(manifest_corruption("table provisioning must contain exactly its singleton journal"));
  }
  const Row& row = (*rows)[0];
  // A provisioning journal and an active application-schema migration must never coexist.
  if (active_migration) {
    return std::unexpected(manifest_corruption("table provisioning cannot overlap an application-schema migration"));
  }
  if (row.digest_version != 1 || row.schema_digest_version != 1) {
    return std::unexpected(manifest_corruption("table-provisioning journal has unsupported digest metadata"));
  }
  auto provisioning_id = VK_TRY(read_checksum_blob(row.provisioning_id, "table-provisioning identifier"));
  auto committed = VK_TRY(read_checksum_blob(row.committed_schema_digest, "table-provisioning schema digest"));
  // The journal is valid only if integrity metadata exists, holds a committed digest equal to the
  // journal's, and reports Ready or Degraded. Missing metadata or any other state is corruption.
  bool matches_schema = integrity && integrity->committed_schema_digest &&
                        *integrity->committed_schema_digest == committed &&
                        (integrity->database_state == DatabaseState::Ready ||
                         integrity->database_state == DatabaseState::Degraded);
  if (!matches_schema) {
    return std::unexpected(manifest_corruption("table provisioning does not match a valid committed schema"));
  }
  // These range checks come before the narrowing casts to uint16_t when the journal is built;
  // 65535 is the largest uint16_t.
  if (row.shard_count < 0 || row.shard_count > 65535) {
    return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                    "table-provisioning shard count is outside the supported range"));
  }
  if (row.next_shard < 0 || row.next_shard > 65535) {
    return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                    "table-provisioning progress is outside the supported range"));
  }
  // next_shard may run from 0 to shard_count inclusive, where equality means no shard is pending.
  // For example, with 4 shards a next_shard of 4 passes and 5 is rejected.
  if (row.shard_count != shard_count || row.next_shard > row.shard_count) {
    return std::unexpected(manifest_corruption("table provisioning has inconsistent shard progress"));
  }
  // Only negative counts are caught here; read_provisioning_declarations enforces the exact count
  // and the 1..4096 bounds.
  if (row.declaration_count < 0) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "table-provisioning declaration count is outside the supported range"));
  }
  // The identity is recomputed from the decoded declarations. The caller's shard count equals the
  // stored one by now, so any change to a hashed field makes the identifiers differ.
  auto declarations = VK_TRY(read_provisioning_declarations(connection, schema_version, row.declaration_count));
  if (provisioning_id_of(declarations, shard_count, committed) != provisioning_id) {
    return std::unexpected(manifest_corruption("table-provisioning identifier does not match its declarations"));
  }
  bool any_policy = std::any_of(declarations.begin(), declarations.end(),
                                [](const core::TableDeclaration& d) { return !d.generated_policy.is_none(); });
  if (!any_policy) return std::unexpected(manifest_corruption("table provisioning does not contain a generated-ID policy"));
  // Only NativeRangeV1 declarations can leave per-shard work, so without one the journal must show
  // next_shard == shard_count.
  bool any_native = std::any_of(declarations.begin(), declarations.end(), [](const core::TableDeclaration& d) {
    return d.generated_policy.policy == GeneratedIdPolicy::NativeRangeV1;
  });
  if (!any_native && row.next_shard != row.shard_count) {
    return std::unexpected(manifest_corruption("hi/lo-only table provisioning must not claim pending shard-local work"));
  }
  // The catalog check is skipped when no catalog is given or it has no tables; otherwise the match
  // must be exact and positional.
  if (catalog != nullptr && !catalog->tables.empty() && !declarations_equal(declarations, *catalog)) {
    return std::unexpected(manifest_corruption("table provisioning declarations conflict with the authoritative catalog"));
  }
  TableProvisioning journal;
  journal.declarations = std::move(declarations);
  journal.provisioning_id = provisioning_id;
  journal.committed_schema_digest = committed;
  journal.shard_count = static_cast<std::uint16_t>(row.shard_count);
  journal.next_shard = static_cast<std::uint16_t>(row.next_shard);
  // std::in_place builds the optional already holding the journal.
  return Result(std::in_place, std::move(journal));
}

Result<std::vector<core::TableDeclaration>> read_provisioning_declarations(platform::Connection& connection,
                                                                           std::uint32_t schema_version,
                                                                           std::int64_t declaration_count) {
  struct Row {
    std::int64_t ordinal = 0;
    std::int64_t database_id = 0;
    std::string table_name;
    std::int64_t placement = 0;
    std::optional<std::string> shard_key_column;
    std::optional<std::int64_t> shard_key_type;
    std::int64_t generated_policy = 0;
    std::optional<std::string> generated_column;
    std::optional<std::int64_t> generated_encoding_version;
  };
  // The limit of 4097 is one past kMaxProvisioningDeclarations. An overfull table therefore
  // returns more rows than the maximum and fails the count check instead of being cut off
  // silently.
  auto rows = collect_manifest_rows_limited<Row>(
      connection,
      "SELECT ordinal,\n"
      "    database_id,\n"
      "    table_name,\n"
      "    placement,\n"
      "    shard_key_column,\n"
      "    shard_key_type,\n"
      "    generated_policy,\n"
      "    generated_column,\n"
      "    generated_encoding_version\n"
      "    FROM velkoro_table_provisioning_declarations\n"
      "    ORDER BY ordinal\n"
      "    LIMIT ?1",
      4097, "failed to read table-provisioning declarations",
      decode_row<Row, std::int64_t, std::int64_t, std::string, std::int64_t, std::optional<std::string>,
                 std::optional<std::int64_t>, std::int64_t, std::optional<std::string>,
                 std::optional<std::int64_t>>);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The row count must equal the stored count and lie in 1..4096. A stored count of 3 with 4 rows
  // fails, and a count of 0 fails even when there are no rows.
  if (static_cast<std::int64_t>(rows->size()) != declaration_count || declaration_count < 1 ||
      declaration_count > static_cast<std::int64_t>(kMaxProvisioningDeclarations)) {
    return std::unexpected(manifest_corruption("table-provisioning declaration count is inconsistent"));
  }
  std::vector<core::TableDeclaration> declarations;
  declarations.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    Row& row = (*rows)[i];
    // Rows arrive sorted by ordinal, so requiring ordinal == i enforces 0, 1, 2 and so on, with no
    // gaps or repeats.
    if (row.ordinal != static_cast<std::int64_t>(i)) {
      return std::unexpected(manifest_corruption("table-provisioning declaration ordinals are not contiguous"));
    }
    // Negative and zero IDs fail with different error kinds: a negative ID is a conversion error,
    // and zero is manifest corruption.
    if (row.database_id < 0) {
      return std::unexpected(conversion_error(
          ErrorKind::DataCorruption, "logical database ID is outside the supported numeric range"));
    }
    if (row.database_id == 0) return std::unexpected(manifest_corruption("logical database IDs must be positive"));

    std::optional<core::TablePlacement> placement;
    // Placement code 1 with both shard-key columns set is sharded, and Global or Catalog requires
    // both to be NULL. Any other combination is rejected, such as a sharded row missing its key
    // type or a global row carrying a key.
    if (row.placement == 1 && row.shard_key_column && row.shard_key_type) {
      auto type = core::shard_key_type_from_code(*row.shard_key_type);
      if (!type) {
        return std::unexpected(manifest_corruption(strformat("table {} has unsupported shard-key type code {}",
                                                    row.table_name, *row.shard_key_type)));
      }
      // The shard-key column must be a valid catalog identifier; the wrapper keeps the validator's
      // error kind.
      if (auto valid = sql::validate_catalog_identifier(*row.shard_key_column); !valid) {
        ErrorKind kind = valid.error().kind();
        return std::unexpected(storage_error(kind, "invalid table-provisioning shard key", std::move(valid.error())));
      }
      placement = core::TablePlacement::sharded(*row.shard_key_column, *type);
    } else if ((row.placement == stored_code(Placement::Global) || row.placement == stored_code(Placement::Catalog)) &&
               !row.shard_key_column && !row.shard_key_type) {
      placement = row.placement == stored_code(Placement::Global) ? core::TablePlacement::global()
                                                                  : core::TablePlacement::catalog();
    } else {
      return std::unexpected(manifest_corruption("table-provisioning declaration has inconsistent placement"));
    }

    // Declarations have no table id yet; the policy reader names table 1 for each of them.
    auto policy = VK_TRY(read_generated_id_policy(1, *placement, schema_version, row.generated_policy,
                                                  row.generated_column, row.generated_encoding_version));

    // Wrapping keeps the inner error's kind, so callers classify the failure as before.
    auto wrap = [](EngineError inner) {
      ErrorKind kind = inner.kind();
      return storage_error(kind, "invalid table-provisioning declaration", std::move(inner));
    };
    // The database ID is known to be positive here, so the unsigned cast keeps its value.
    auto declaration = core::new_table_declaration(static_cast<std::uint64_t>(row.database_id),
                                                   std::move(row.table_name), std::move(*placement));
    if (!declaration) return std::unexpected(wrap(std::move(declaration.error())));
    auto merged = core::merge_generated_policy(std::move(*declaration), std::move(policy));
    if (!merged) return std::unexpected(wrap(std::move(merged.error())));
    declarations.push_back(std::move(*merged));
  }
  // Checking each adjacent pair with a strict comparison proves both sorted order and uniqueness;
  // a single declaration passes trivially.
  for (std::size_t i = 1; i < declarations.size(); ++i) {
    if (!canonical_less(declarations[i - 1], declarations[i])) {
      return std::unexpected(manifest_corruption("table-provisioning declarations are not in canonical order"));
    }
  }
  return declarations;
}

}  // namespace velkoro::storage

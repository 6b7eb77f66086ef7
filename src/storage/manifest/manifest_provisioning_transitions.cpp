/*
 * Drives table provisioning through three manifest transitions recorded in a journal table.
 * plan_table_provisioning sorts and validates the request first. begin loads the current manifest
 * and classifies the request against any existing journal or catalog; only a new request writes a
 * journal row and one row per declaration. advance moves the journal's next_shard forward one
 * shard at a time with a compare-and-set update. finalize writes or activates the catalog rows,
 * adds hi/lo leases and deletes the journal. Each writing step refreshes the manifest digest and
 * then re-reads the manifest to confirm that the stored result is what it now loads.
 */
#include "storage/manifest/manifest_provisioning_transitions.h"

#include <algorithm>
#include <limits>
#include <span>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_transaction.h"

namespace velkoro::storage {

namespace {

// Strict weak ordering that sorts by database ID and then by name, so that any permutation of a
// request plans to the same vector. For example, (2,"ab"), (1,"b"), (2,"a"), (1,"abc") sort to
// (1,"abc"), (1,"b"), (2,"a"), (2,"ab").
bool canonical_less(const core::TableDeclaration& a, const core::TableDeclaration& b) {
  if (a.database_id != b.database_id) return a.database_id < b.database_id;
  // std::string compares through char_traits<char>, which orders bytes as unsigned values, so a
  // name that is a prefix of another sorts first.
  return a.table_name < b.table_name;
}

// Keeps catalog order, so the result compares equal to a manifest ID list only if that list has
// the same IDs in the same order.
std::vector<std::uint64_t> catalog_ids_with_policy(const core::LogicalCatalog& catalog, GeneratedIdPolicy policy) {
  std::vector<std::uint64_t> ids;
  for (const core::CatalogTable& table : catalog.tables) {
    if (table.generated_policy.policy == policy) ids.push_back(table.table_id);
  }
  return ids;
}

// The returned view points into `text`, so the optional must stay alive until the statement using
// the parameter has run. An empty optional binds SQL NULL.
ManifestParam optional_text(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

// An empty optional binds NULL; otherwise the value is bound as an integer.
ManifestParam optional_integer(const std::optional<std::int64_t>& value) {
  if (!value) return std::monostate{};
  return *value;
}

// Decides whether the journal starts with shard work still to do (next_shard 0) or already
// complete.
bool has_native_range(const std::vector<core::TableDeclaration>& declarations) {
  return std::any_of(declarations.begin(), declarations.end(), [](const core::TableDeclaration& d) {
    return d.generated_policy.policy == GeneratedIdPolicy::NativeRangeV1;
  });
}

// Expects the declarations in canonical order, because each row's ordinal is its position in the
// vector. With the test's mixed set, "settings" is stored at ordinal 2. One prepared statement is
// reused for every row.
Result<void> insert_declarations(platform::Connection& connection, const std::vector<core::TableDeclaration>& declarations) {
  auto statement = platform::Statement::prepare(
      connection,
      "INSERT INTO velkoro_table_provisioning_declarations (provisioning_singleton, ordinal, database_id, "
      "table_name, placement, shard_key_column, shard_key_type, generated_policy, generated_column, "
      "generated_encoding_version) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!statement) return std::unexpected(platform::map_internal_sqlite_error(std::move(statement.error())));
  for (std::size_t ordinal = 0; ordinal < declarations.size(); ++ordinal) {
    const core::TableDeclaration& declaration = declarations[ordinal];
    // SQLite integers are signed 64-bit, so an ID above INT64_MAX is refused rather than cast to a
    // negative value.
    if (declaration.database_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(ErrorKind::NumericOutOfRange, "table-provisioning database ID does not fit in SQLite");
    }
    ShardKeyParams key = shard_key_params(declaration.placement);
    bool has_policy = !declaration.generated_policy.is_none();
    std::optional<std::string> column;
    // A declaration without a policy stores a NULL column name and a NULL encoding version. The
    // policy enum value itself is still stored.
    if (has_policy) column = declaration.generated_policy.generated_column;
    VK_TRY(execute_prepared_write(
        *statement,
        {static_cast<std::int64_t>(ordinal), static_cast<std::int64_t>(declaration.database_id),
         std::string_view(declaration.table_name), key.placement, optional_text(key.shard_key_column),
         optional_integer(key.shard_key_type), static_cast<std::int64_t>(declaration.generated_policy.policy),
         optional_text(column), has_policy ? ManifestParam(std::int64_t{1}) : ManifestParam(std::monostate{})}));
  }
  return {};
}

// Runs inside the caller's write transaction. Any failure returns before the caller commits, so
// nothing is kept.
Result<TableRegistrationStatus> begin_in_transaction(platform::Connection& connection, std::uint16_t shard_count,
                                                     const std::vector<core::TableDeclaration>& declarations,
                                                     const std::array<std::uint8_t, 32>& digest) {
  auto manifest = VK_TRY(load_current_manifest(connection, shard_count));
  // Classifying before any check lets a repeated request return its existing journal, or
  // Registered, without writing anything and without needing the manifest to still pass the
  // readiness checks.
  auto status = classify_table_registration(manifest, declarations, digest);
  if (!status) return status;
  if (status->kind != TableRegistrationStatus::Kind::NotRegistered) return status;

  VK_TRY(check_table_registration_allowed(manifest));
  // The request must carry the same digest that the manifest records as committed, so the journal
  // is tied to the schema that is actually in force.
  if (!manifest.integrity || manifest.integrity->committed_schema_digest != digest) {
    return fail(ErrorKind::FailedPrecondition, "table provisioning schema digest does not match the committed schema");
  }
  if (!manifest.logical_catalog) {
    return fail(ErrorKind::Internal, "table provisioning validation omitted the logical catalog");
  }
  const core::LogicalCatalog& catalog = *manifest.logical_catalog;
  for (const core::TableDeclaration& declaration : declarations) {
    if (core::find_logical_database(catalog, declaration.database_id) == nullptr) {
      return fail(ErrorKind::InvalidArgument,
                  strformat("table {} references an unknown logical database", declaration.table_name));
    }
  }
  // A non-empty catalog is accepted only if it holds exactly these declarations. This is the
  // reactivation path, in which finalize only activates the policies and adds leases.
  if (!catalog.tables.empty() && !declarations_equal(declarations, catalog)) {
    return fail(ErrorKind::FailedPrecondition,
                "the authoritative table catalog is already registered with different declarations");
  }

  // The ID is derived from the canonical declarations, the shard count and the digest, so
  // check_provisioning_identity can later recompute it and compare it with the stored value.
  auto id = provisioning_id_of(declarations, shard_count, digest);
  // Example: a request with only hi/lo and plain tables and 8 shards starts at next_shard 8, which
  // finalize accepts at once. Any native_range_v1 table starts the journal at 0.
  std::int64_t next_shard = has_native_range(declarations) ? 0 : shard_count;
  VK_TRY(execute_manifest_write(
      connection,
      "INSERT INTO velkoro_table_provisioning (singleton, provisioning_id, digest_version, schema_digest_version, "
      "committed_schema_digest, shard_count, declaration_count, next_shard) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {std::span<const std::uint8_t>(id), std::int64_t{1}, std::int64_t{1}, std::span<const std::uint8_t>(digest),
       static_cast<std::int64_t>(shard_count), static_cast<std::int64_t>(declarations.size()), next_shard}));
  VK_TRY(insert_declarations(connection, declarations));
  // The manifest digest covers the new rows, so it has to be refreshed before the re-read
  // validates the manifest.
  VK_TRY(refresh_manifest_digest(connection));

  // Reading the journal back returns it exactly as stored and checks that it matches this request.
  auto reread = VK_TRY(load_current_manifest(connection, shard_count));
  if (!reread.table_provisioning) return fail(ErrorKind::Internal, "table provisioning did not publish its journal");
  VK_TRY(check_provisioning_identity(*reread.table_provisioning, declarations, digest));
  return TableRegistrationStatus{TableRegistrationStatus::Kind::InProgress, std::move(reread.table_provisioning)};
}

// `expected` is the caller's copy of the journal. Everything except next_shard must still match
// the stored journal.
Result<TableProvisioning> advance_in_transaction(platform::Connection& connection, std::uint16_t shard_count,
                                                 const TableProvisioning& expected, std::uint16_t next_shard) {
  auto manifest = VK_TRY(load_current_manifest(connection, shard_count));
  if (!manifest.table_provisioning) return fail(ErrorKind::FailedPrecondition, "table provisioning is no longer active");
  const TableProvisioning& stored = *manifest.table_provisioning;
  VK_TRY(check_provisioning_unchanged(stored, expected));
  // Asking for the current value is a repeat. It returns the stored journal and writes nothing, so
  // a retried step is harmless.
  if (stored.next_shard == next_shard) return stored;
  // Widened so that 65535 + 1 cannot wrap onto a small value.
  if (static_cast<std::uint32_t>(next_shard) != static_cast<std::uint32_t>(stored.next_shard) + 1 ||
      next_shard > stored.shard_count) {
    // Example: with stored next_shard 1 and shard_count 4, only 2 is accepted. A request for 3, or
    // for 5 once the stored value is 4, is refused.
    return fail(ErrorKind::InvalidArgument, "table-provisioning progress must advance by exactly one shard");
  }
  // The WHERE clause repeats the ID and the old next_shard, so the update touches one row only if
  // nothing moved the journal since it was loaded.
  auto changed = VK_TRY(execute_manifest_write(connection,
                                               "UPDATE velkoro_table_provisioning SET next_shard = ?1 WHERE singleton = 1 "
                                               "AND provisioning_id = ?2 AND next_shard = ?3",
                                               {static_cast<std::int64_t>(next_shard),
                                         std::span<const std::uint8_t>(stored.provisioning_id),
                                         static_cast<std::int64_t>(stored.next_shard)}));
  if (changed != 1) return fail(ErrorKind::FailedPrecondition, "table-provisioning progress changed concurrently");
  VK_TRY(refresh_manifest_digest(connection));
  auto reread = VK_TRY(load_current_manifest(connection, shard_count));
  if (!reread.table_provisioning) return fail(ErrorKind::Internal, "table-provisioning progress update lost its journal");
  VK_TRY(check_provisioning_unchanged(*reread.table_provisioning, expected));
  if (reread.table_provisioning->next_shard != next_shard) {
    return fail(ErrorKind::Internal, "table-provisioning progress did not persist");
  }
  return std::move(*reread.table_provisioning);
}

// Runs only when the catalog is empty. Table IDs are assigned 1, 2, 3... in canonical declaration
// order, which is why the journal order fixes each table's ID. Every table gets a generated-ID
// row; tables without a policy get an inactive row with a NULL column and a NULL encoding version.
Result<void> insert_catalog_rows(platform::Connection& connection, const std::vector<core::TableDeclaration>& declarations) {
  auto tables = platform::Statement::prepare(connection,
                                   "INSERT INTO velkoro_tables (table_id, database_id, table_name, placement, "
                                   "shard_key_column, shard_key_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!tables) return std::unexpected(platform::map_internal_sqlite_error(std::move(tables.error())));
  auto policies = platform::Statement::prepare(connection,
                                     "INSERT INTO velkoro_generated_ids (table_id, policy, generated_column, "
                                     "encoding_version, activation_state) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!policies) return std::unexpected(platform::map_internal_sqlite_error(std::move(policies.error())));
  std::int64_t table_id = 0;
  for (const core::TableDeclaration& declaration : declarations) {
    ++table_id;
    if (declaration.database_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(ErrorKind::NumericOutOfRange,
                  strformat("logical database ID for table {} does not fit in SQLite", declaration.table_name));
    }
    ShardKeyParams key = shard_key_params(declaration.placement);
    VK_TRY(execute_prepared_write(*tables, {table_id, static_cast<std::int64_t>(declaration.database_id),
                                            std::string_view(declaration.table_name), key.placement,
                                            optional_text(key.shard_key_column),
                                            optional_integer(key.shard_key_type)}));
    bool has_policy = !declaration.generated_policy.is_none();
    auto policy = execute_prepared_write(
        *policies,
        {table_id, static_cast<std::int64_t>(declaration.generated_policy.policy),
         has_policy ? ManifestParam(std::string_view(declaration.generated_policy.generated_column))
                    : ManifestParam(std::monostate{}),
         has_policy ? ManifestParam(std::int64_t{1}) : ManifestParam(std::monostate{}),
         stored_code(has_policy ? GeneratedIdActivation::Active : GeneratedIdActivation::Inactive)});
    if (!policy) return std::unexpected(std::move(policy.error()));
  }
  return {};
}

}  // namespace

// Takes the vector by value, sorts it in place and returns it. Both begin and tests compare
// against this exact canonical form.
Result<std::vector<core::TableDeclaration>> plan_table_provisioning(std::vector<core::TableDeclaration> declarations) {
  if (declarations.empty()) {
    return fail(ErrorKind::InvalidArgument, "table provisioning requires at least one declaration");
  }
  if (declarations.size() > kMaxProvisioningDeclarations) {
    return fail(ErrorKind::LimitExceeded, "table provisioning exceeds its 4096-table limit");
  }
  // Sorting places equal (database, name) pairs next to each other, so the duplicate check only
  // has to compare neighbours. The same name in two databases is allowed.
  std::stable_sort(declarations.begin(), declarations.end(), canonical_less);
  for (std::size_t i = 1; i < declarations.size(); ++i) {
    if (declarations[i - 1].database_id == declarations[i].database_id &&
        declarations[i - 1].table_name == declarations[i].table_name) {
      return fail(ErrorKind::InvalidArgument, "table provisioning contains a duplicate logical table");
    }
  }
  // A request in which no table has a generated-ID policy is refused, even if every other check
  // passes.
  bool any_policy = std::any_of(declarations.begin(), declarations.end(),
                                [](const core::TableDeclaration& d) { return !d.generated_policy.is_none(); });
  if (!any_policy) return fail(ErrorKind::InvalidArgument, "table provisioning requires a generated-ID declaration");
  return declarations;
}

Result<void> check_table_registration_allowed(const ValidatedManifest& manifest) {
  if (manifest.active_schema_migration) {
    return fail(ErrorKind::FailedPrecondition, "table registration cannot run during an application-schema migration");
  }
  // A missing integrity record is refused in the same way as a state other than Ready.
  if (!manifest.integrity || manifest.integrity->database_state != DatabaseState::Ready) {
    return fail(ErrorKind::FailedPrecondition, "table registration requires a ready checksummed manifest");
  }
  if (!manifest.shard_layout || manifest.shard_layout->layout_state != ShardLayoutState::Ready) {
    return fail(ErrorKind::FailedPrecondition, "table registration requires a ready physical shard layout");
  }
  return {};
}

// Holds only if the stored declarations and digest are equal to the request, and the stored
// provisioning ID is the one recomputed from them and the stored shard count.
Result<void> check_provisioning_identity(const TableProvisioning& stored,
                                         const std::vector<core::TableDeclaration>& declarations,
                                         const std::array<std::uint8_t, 32>& committed_schema_digest) {
  if (stored.declarations == declarations && stored.committed_schema_digest == committed_schema_digest &&
      provisioning_id_of(declarations, stored.shard_count, committed_schema_digest) == stored.provisioning_id) {
    return {};
  }
  return fail(ErrorKind::FailedPrecondition, "a different table-provisioning operation is already active");
}

// next_shard is deliberately not compared, so a journal the caller has since advanced still
// matches.
Result<void> check_provisioning_unchanged(const TableProvisioning& stored, const TableProvisioning& expected) {
  if (stored.provisioning_id == expected.provisioning_id &&
      stored.committed_schema_digest == expected.committed_schema_digest &&
      stored.shard_count == expected.shard_count && stored.declarations == expected.declarations) {
    return {};
  }
  return fail(ErrorKind::FailedPrecondition, "table-provisioning identity changed while it was being applied");
}

// Both per-policy ID lists in the manifest must equal the catalog's tables with that policy. A
// catalog with the right tables but lists that disagree therefore counts as not matching, and
// begin journals it again.
bool declarations_match_catalog(const ValidatedManifest& manifest,
                                const std::vector<core::TableDeclaration>& declarations) {
  if (!manifest.logical_catalog) return false;
  const core::LogicalCatalog& catalog = *manifest.logical_catalog;
  return declarations_equal(declarations, catalog) &&
         catalog_ids_with_policy(catalog, GeneratedIdPolicy::NativeRangeV1) == manifest.native_range_table_ids &&
         catalog_ids_with_policy(catalog, GeneratedIdPolicy::HiloV1) == manifest.hilo_table_ids;
}

// With no journal, the result is Registered or NotRegistered depending on the catalog. With a
// journal, the request must be that same journal or the call fails. InProgress carries a copy of
// the stored journal.
Result<TableRegistrationStatus> classify_table_registration(const ValidatedManifest& manifest,
                                                            const std::vector<core::TableDeclaration>& planned,
                                                            const std::array<std::uint8_t, 32>& committed_schema_digest) {
  if (!manifest.table_provisioning) {
    if (declarations_match_catalog(manifest, planned)) {
      return TableRegistrationStatus{TableRegistrationStatus::Kind::Registered, std::nullopt};
    }
    return TableRegistrationStatus{TableRegistrationStatus::Kind::NotRegistered, std::nullopt};
  }
  VK_TRY(check_provisioning_identity(*manifest.table_provisioning, planned, committed_schema_digest));
  return TableRegistrationStatus{TableRegistrationStatus::Kind::InProgress, manifest.table_provisioning};
}

Result<TableRegistrationStatus> begin_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                         std::vector<core::TableDeclaration> declarations,
                                                         const std::array<std::uint8_t, 32>& committed_schema_digest) {
  // Planning happens before the transaction opens, so invalid input never takes the write lock.
  auto planned = VK_TRY(plan_table_provisioning(std::move(declarations)));
  auto transaction = VK_TRY(begin_manifest_write(connection));
  // If the inner step fails, the function returns before commit_manifest. The BeginRefusals test
  // checks that the manifest is then unchanged.
  auto status = begin_in_transaction(connection, shard_count, planned, committed_schema_digest);
  if (!status) return status;
  // A repeat that wrote nothing (InProgress or Registered) is still committed; the transaction is
  // simply empty.
  VK_TRY(commit_manifest(transaction));
  return status;
}

Result<TableProvisioning> advance_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                     const TableProvisioning& journal, std::uint16_t next_shard) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  auto advanced = advance_in_transaction(connection, shard_count, journal, next_shard);
  if (!advanced) return advanced;
  VK_TRY(commit_manifest(transaction));
  return advanced;
}

// Opens no transaction of its own. A caller can roll it back, as the test does, and the journal
// survives.
Result<core::CatalogSnapshot> finalize_table_provisioning(platform::Connection& connection, std::uint16_t shard_count,
                                                          const TableProvisioning& journal) {
  auto manifest = VK_TRY(load_current_manifest(connection, shard_count));
  if (!manifest.table_provisioning) {
    // With no journal left, success is reported only if the catalog already matches the caller's
    // declarations. This makes a repeated finalize a no-op, while a different journal gets
    // FailedPrecondition.
    if (declarations_match_catalog(manifest, journal.declarations)) return into_catalog_snapshot(std::move(manifest));
    return fail(ErrorKind::FailedPrecondition, "table provisioning is no longer active");
  }
  const TableProvisioning& stored = *manifest.table_provisioning;
  VK_TRY(check_provisioning_unchanged(stored, journal));
  // Every shard must have been recorded durable. A journal without native_range_v1 tables was
  // created already at shard_count.
  if (stored.next_shard != stored.shard_count) {
    return fail(ErrorKind::FailedPrecondition, "table provisioning cannot finish before every shard is durable");
  }
  if (!manifest.logical_catalog) {
    return fail(ErrorKind::Internal, "table provisioning finalization omitted the logical catalog");
  }
  if (manifest.logical_catalog->tables.empty()) {
    VK_TRY(insert_catalog_rows(connection, stored.declarations));
  } else {
    if (!declarations_equal(stored.declarations, *manifest.logical_catalog)) {
      return fail(ErrorKind::DataCorruption, "table provisioning finalization found a conflicting catalog");
    }
    // The catalog already exists, so only the activation state of policy rows changes. Rows with
    // no policy are left inactive.
    VK_TRY(execute_manifest_write(
        connection, "UPDATE velkoro_generated_ids SET activation_state = ?1 WHERE policy IN (?2, ?3)",
        {stored_code(GeneratedIdActivation::Active), stored_code(GeneratedIdPolicy::NativeRangeV1),
         stored_code(GeneratedIdPolicy::HiloV1)}));
  }
  // Creates one lease per active hi/lo table in table_id order, starting at sequence 1 with
  // block_size 4096 and fence token 0. ON CONFLICT keeps any lease that already exists, so
  // reactivation adds only the missing ones.
  auto leases = execute_manifest_write(connection,
                                       "INSERT INTO velkoro_hilo_leases (table_id, block_size, next_sequence, "
                                       "fence_token, last_owner_id, last_first_sequence, last_last_sequence) "
                                       "SELECT table_id, ?1, 1, 0, NULL, NULL, NULL FROM velkoro_generated_ids "
                                       "WHERE policy = ?2 AND activation_state = ?3 ORDER BY table_id "
                                       "ON CONFLICT(table_id) DO NOTHING",
                                       {std::int64_t{4096}, stored_code(GeneratedIdPolicy::HiloV1),
                                        stored_code(GeneratedIdActivation::Active)});
  if (!leases) return std::unexpected(std::move(leases.error()));
  // Declaration rows are removed before the journal row. Afterwards no journal remains, so
  // recovery sees the operation as settled.
  VK_TRY(exec_manifest(connection, "DELETE FROM velkoro_table_provisioning_declarations"));
  VK_TRY(exec_manifest(connection, "DELETE FROM velkoro_table_provisioning"));
  VK_TRY(refresh_manifest_digest(connection));
  auto reread = VK_TRY(load_current_manifest(connection, shard_count));
  // Confirms that the journal is gone and that the catalog and policy ID lists now match the
  // journal's declarations.
  if (reread.table_provisioning || !declarations_match_catalog(reread, journal.declarations)) {
    return fail(ErrorKind::Internal, "table-provisioning finalization did not publish the active catalog");
  }
  return into_catalog_snapshot(std::move(reread));
}

Result<core::CatalogSnapshot> finalize_table_provisioning_in_transaction(platform::Connection& connection,
                                                                         std::uint16_t shard_count,
                                                                         const TableProvisioning& journal) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  auto snapshot = finalize_table_provisioning(connection, shard_count, journal);
  if (!snapshot) return snapshot;
  VK_TRY(commit_manifest(transaction));
  return snapshot;
}

}  // namespace velkoro::storage

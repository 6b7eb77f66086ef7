#include "storage/shard/fingerprint.h"

#include "common/ascii.h"
#include "platform/os/blake3.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/schema_rows.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

namespace {

// The line breaks and indents are part of the statement as the system has always issued it. The
// order (each column in binary collation, NULL sql first) makes the stream independent of the
// order in which objects were created.
constexpr std::string_view kSchemaRowsSql =
    "SELECT type, name, tbl_name, sql\n"
    "             FROM main.sqlite_schema\n"
    "             ORDER BY\n"
    "                 type COLLATE BINARY,\n"
    "                 name COLLATE BINARY,\n"
    "                 tbl_name COLLATE BINARY,\n"
    "                 sql COLLATE BINARY";

constexpr std::uint8_t kRowMarker = 0x01;
constexpr std::uint8_t kEndMarker = 0x00;
constexpr std::uint8_t kSqlAbsent = 0x00;
constexpr std::uint8_t kSqlPresent = 0x01;

void feed_byte(platform::Blake3Hasher& hasher, std::uint8_t value) { hasher.update(std::span(&value, 1)); }

void feed_u32(platform::Blake3Hasher& hasher, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

void feed_u64(platform::Blake3Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

// A length-prefixed text: its byte length as u64, then its bytes.
void feed_text(platform::Blake3Hasher& hasher, std::string_view text) {
  feed_u64(hasher, text.size());
  hasher.update(text);
}

EngineError schema_read_error(platform::SqliteFailure failure, std::string_view message) {
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  ErrorKind kind = platform::read_failure_kind(mapped.kind());
  return storage_error(kind, message, std::move(mapped));
}

// SQLite's own objects: its sequence table, automatic indexes and statistics tables, in any case.
bool is_sqlite_internal(std::string_view name) {
  constexpr std::string_view kPrefix = "sqlite_";
  return name.size() >= kPrefix.size() && equal_ignoring_ascii_case(name.substr(0, kPrefix.size()), kPrefix);
}

// The shard's own metadata table, exactly as shard creation writes it. An altered definition is
// not skipped and so fails as a reserved object rather than being hashed.
bool is_canonical_metadata_row(std::string_view type, std::string_view name, std::string_view table,
                               const std::optional<std::string>& sql) {
  return type == "table" && name == kShardMetadataTableName && table == kShardMetadataTableName && sql &&
         is_canonical_shard_metadata_sql(*sql);
}

}  // namespace

Result<ApplicationSchemaFingerprint> compute_application_schema_fingerprint(platform::Connection& connection,
                                                                           std::uint64_t generation) {
  VK_TRY(enable_shard_cell_size_checks(connection));
  if (generation >= kSchemaGenerationLimit) {
    return fail(ErrorKind::FailedPrecondition, "catalog schema generation does not fit SQLite user_version");
  }
  auto statement = platform::Statement::prepare(connection, kSchemaRowsSql);
  if (!statement) {
    return std::unexpected(schema_read_error(std::move(statement.error()), "failed to inspect shard application schema"));
  }
  constexpr std::string_view kReadFailure = "failed to read shard application schema";

  platform::Blake3Hasher hasher;
  hasher.update(kFingerprintDomain);
  feed_byte(hasher, 0);
  feed_u32(hasher, kFingerprintFormatVersion);
  feed_u64(hasher, generation);
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(schema_read_error(std::move(more.error()), kReadFailure));
    if (!*more) break;
    auto type = read_text_column(*statement, 0);
    if (!type) return std::unexpected(schema_read_error(std::move(type.error()), kReadFailure));
    auto name = read_text_column(*statement, 1);
    if (!name) return std::unexpected(schema_read_error(std::move(name.error()), kReadFailure));
    auto table = read_text_column(*statement, 2);
    if (!table) return std::unexpected(schema_read_error(std::move(table.error()), kReadFailure));
    auto sql = read_optional_text_column(*statement, 3);
    if (!sql) return std::unexpected(schema_read_error(std::move(sql.error()), kReadFailure));

    if (is_sqlite_internal(*name)) continue;
    if (is_canonical_metadata_row(*type, *name, *table, *sql)) continue;
    if (is_reserved_name(*name) || is_reserved_name(*table)) {
      return fail(ErrorKind::DataCorruption, "shard application schema contains an unexpected reserved object");
    }
    feed_byte(hasher, kRowMarker);
    feed_text(hasher, *type);
    feed_text(hasher, *name);
    feed_text(hasher, *table);
    if (*sql) {
      feed_byte(hasher, kSqlPresent);
      feed_text(hasher, **sql);
    } else {
      feed_byte(hasher, kSqlAbsent);
    }
  }
  feed_byte(hasher, kEndMarker);
  return hasher.finalize();
}

}  // namespace velkoro::storage

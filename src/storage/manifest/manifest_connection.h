// Connections to the manifest, "manifest.sqlite" in the data directory: the path checks (no
// symbolic links, a real directory, a canonical location), the fixed open flags, the pragmas
// every manifest connection needs and their read-backs, WAL, and the start-up question whether
// the manifest needs recovery. Also the step that any part of the system takes when it finds
// corruption (record_storage_degradation), the check of a requested shard count, and small
// single-row query helpers of the manifest and registration code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"

namespace velkoro::storage {

inline constexpr std::string_view kManifestFileName = "manifest.sqlite";

// The busy timeout of every new manifest connection, in milliseconds.
inline constexpr int kManifestBusyTimeoutMs = 5000;

// Shard counts 2 to 64 are valid; others are InvalidArgument "shard count must be between 2 and
// 64".
Result<void> check_shard_count(std::uint16_t requested);

// The manifest path itself, not followed: absent or a regular file is fine; anything else is
// FailedPrecondition "manifest {} is not a real file"; a failed inspection is io_error "failed to
// inspect {}".
Result<void> check_manifest_path_kind(const std::filesystem::path& path);

// As check_manifest_path_kind, but an absent file is DataCorruption "required manifest {} is
// missing" (the I/O failure as source).
Result<void> require_existing_manifest_file(const std::filesystem::path& path);

// The canonical parent joined with the file name. The parent must be a real directory (a link
// to one is FailedPrecondition "manifest path {} is not a real directory"); links higher up are
// resolved.
Result<std::filesystem::path> resolve_manifest_path(const std::filesystem::path& path);

// Opens the manifest, creating the file if absent, after the path checks. An open failure keeps
// its mapped kind under "failed to open {}".
Result<platform::Connection> create_manifest_connection(const std::filesystem::path& path);

// Opens the manifest, which must exist (DataCorruption "required manifest {} is missing").
Result<platform::Connection> open_existing_manifest(const std::filesystem::path& path);

// Busy timeout 5 seconds, then apply_manifest_pragmas.
Result<void> prepare_manifest_connection(platform::Connection& connection);

// cell_size_check on (read back: Internal "SQLite did not enable manifest b-tree cell-size
// checking"), integrity_check(1) exactly one "ok" row (else DataCorruption "SQLite manifest
// integrity verification failed"), synchronous FULL, foreign_keys on.
Result<void> apply_manifest_pragmas(platform::Connection& connection);

// Sets WAL; another mode reported back is FailedPrecondition "SQLite retained journal mode {}
// instead of enabling WAL".
Result<void> require_manifest_wal(platform::Connection& connection);

// Whether the manifest at `path` needs recovery. A path that does not lead to a file answers
// true without opening (or creating) anything; otherwise the manifest is opened, prepared, asked
// (manifest_needs_recovery) and closed.
Result<bool> open_manifest_for_startup(const std::filesystem::path& path, std::uint16_t requested);

// Marks the root's schema gate IntegrityFailed for the rest of the process, then tries, without
// waiting on a locked manifest, to record the Degraded state in it. Never fails and reports
// nothing: the caller goes on to report its own DataCorruption error.
void record_storage_degradation(const StorageRoot& root) noexcept;

// ---- Single-row helpers --------------------------------------------------------------------
// Each prepares `sql`, requires its parameter count (the InvalidParameterCount condition),
// binds the text as ?1 where it takes one, and decodes the stated columns of the first row (no
// row: QueryReturnedNoRows; another storage class: InvalidColumnType; further rows are not
// looked at). Failures are unmapped; the caller maps them.

// Column 0 as TEXT.
platform::SqliteResult<std::string> query_text_value(platform::Connection& connection, std::string_view sql);
// Column 0 as INTEGER.
platform::SqliteResult<std::int64_t> query_integer_value(platform::Connection& connection, std::string_view sql);
// Columns 0 and 1 as INTEGERs, with `bound` as ?1.
platform::SqliteResult<std::pair<std::int64_t, std::int64_t>> query_integer_pair(platform::Connection& connection,
                                                                                 std::string_view sql,
                                                                                 std::string_view bound);
// Column 0 as INTEGER, with `bound` as ?1.
platform::SqliteResult<std::int64_t> query_integer_bound(platform::Connection& connection, std::string_view sql,
                                                         std::string_view bound);
// Column 0 as a boolean (an INTEGER, true when not 0).
platform::SqliteResult<bool> query_exists(platform::Connection& connection, std::string_view sql);
// Column 0 as a boolean, with `bound` as ?1.
platform::SqliteResult<bool> query_exists_bound(platform::Connection& connection, std::string_view sql,
                                                std::string_view bound);

// Searches `names` for `name` (byte-wise) from `cursor` on, the way a consumed iterator does:
// a hit returns its index and moves the cursor past it; a miss moves the cursor to the end, so
// later searches find nothing. Matching a list of expected columns in order with it requires
// them to appear in that order.
std::optional<std::size_t> find_named_column(std::span<const std::string> names, std::string_view name,
                                             std::size_t& cursor);

}  // namespace velkoro::storage

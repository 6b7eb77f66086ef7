/*
 * Brings every shard file of a layout to the ready state. open_or_create_shard first classifies
 * each existing shard file without writing, through classify_existing and classify_shard. It then
 * creates the shards directory when a file is Missing, stamps each file not yet Stamped in its own
 * transaction through stamp_shard, and ends by revalidating the directory and re-verifying every
 * shard. A WorkItem carries each shard's path and state, and for a file Stamped at classification
 * its open verified connection, from the first pass to the last. A refused file during
 * classification leaves every file unchanged, while each shard committing on its own means a later
 * failure keeps earlier stamps and a rerun skips them.
 */
#include "storage/shard/shard_creation.h"

#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/format.h"
#include "platform/os/os.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/schema_rows.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

using platform::internal_sqlite_failure;

namespace {

namespace fs = std::filesystem;
using platform::Connection;

// Any schema object whose name is not LIKE 'sqlite_%' makes this true, so SQLite's own internal
// objects are not counted.
constexpr std::string_view kHasObjectsSql =
    "SELECT EXISTS( SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' LIMIT 1 )";
// ?1 is bound to the metadata table name, and COLLATE NOCASE makes an object such as
// VELKORO_SHARD_METADATA count as a conflict too.
constexpr std::string_view kConflictProbeSql =
    "SELECT EXISTS( SELECT 1 FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE LIMIT 1 )";
// singleton is the constant 1; ?1 takes the 16-byte layout id as a blob and ?2 the shard id.
constexpr std::string_view kInsertMetadataSql =
    "INSERT INTO velkoro_shard_metadata (singleton, layout_id, shard_id) VALUES (1, ?1, ?2)";

// One shard's progress through open_or_create_shard: state stays Missing when no file was
// classified, and verified is set only for a file classified Stamped.
struct WorkItem {
  fs::path path;
  ShardId shard = 0;
  ShardFileState state = ShardFileState::Missing;
  // The classification's connection of a Stamped shard, for the final verification.
  std::optional<VerifiedShard> verified;
};

// Runs SQL that returns no rows, turning a connection error into the engine's internal SQLite
// failure.
Result<void> execute(Connection& connection, std::string_view sql) {
  if (auto done = connection.exec(sql); !done) return internal_sqlite_failure(std::move(done.error()));
  return {};
}

// DataCorruption, because the layout state says the file must already exist; used by the
// classification loop and by stamp_shard when a file is absent and the layout cannot create it.
std::unexpected<EngineError> missing_shard(ShardId shard, const fs::path& path) {
  return fail(ErrorKind::DataCorruption,
              strformat("required shard {} is missing at {}", shard, platform::display_path(path)));
}

// The write transaction of one shard's stamping: rolled back when left without a commit, so an
// error leaves the file as it was before BEGIN.
class StampTransaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so a shard held by another writer fails here,
  // after the busy timeout, rather than partway through the writes.
  static Result<StampTransaction> begin(Connection& connection) {
    VK_TRY(execute(connection, "BEGIN IMMEDIATE"));
    return StampTransaction(connection);
  }
  // The moved-from object holds null, so only the new owner rolls back; this is what lets begin
  // hand the transaction out inside a Result.
  StampTransaction(StampTransaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  StampTransaction(const StampTransaction&) = delete;
  StampTransaction& operator=(const StampTransaction&) = delete;
  StampTransaction& operator=(StampTransaction&&) = delete;
  // Leaving scope without commit, for example through a VK_TRY early return, rolls the shard back;
  // after commit or rollback the pointer is null and this does nothing.
  ~StampTransaction() { rollback(); }

  // The pointer is cleared before COMMIT runs, so the destructor never issues ROLLBACK after a
  // commit attempt, whatever its outcome.
  Result<void> commit() {
    Connection* connection = connection_;
    connection_ = nullptr;
    return execute(*connection, "COMMIT");
  }
  // Rolls back now; the outcome is ignored because the connection is closed right after, which
  // discards whatever the transaction left.
  void rollback() noexcept {
    if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
  }

 private:
  explicit StampTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Writes the identity inside the open transaction: metadata table, row, both header fields.
Result<void> write_identity(Connection& connection, ShardId shard, std::uint64_t generation, const ShardLayout& layout) {
  VK_TRY(execute(connection, kShardMetadataCreateSql));
  VK_TRY(insert_shard_metadata(connection, layout.layout_id, shard));
  // Both values are numbers this code formats (the tag and a generation below 2^31), never text
  // from outside, so they can be written into the pragma statements.
  VK_TRY(execute(connection, strformat("PRAGMA application_id = {}", static_cast<std::int64_t>(layout.shard_application_id))));
  // user_version records the catalog generation; classify_shard later compares it with the
  // generation it is given and refuses both older and newer values.
  VK_TRY(execute(connection, strformat("PRAGMA user_version = {}", generation)));
  return {};
}

// The creation pass for one shard that was not Stamped when classified.
Result<void> stamp_shard(const WorkItem& item, std::uint64_t generation, const ShardLayout& layout) {
  // Existence is looked up again instead of trusting item.state, so a Missing item whose file has
  // appeared since classification is opened and classified like any other.
  bool exists = VK_TRY(shard_file_exists(item.path));
  Result<Connection> opened = [&]() -> Result<Connection> {
    if (exists) {
      VK_TRY(require_shard_file(item.path));
      return open_shard_connection(item.path);
    }
    // Only a Creating layout may create a file; in any other state an absent file is reported
    // through missing_shard.
    if (layout.layout_state != ShardLayoutState::Creating) return missing_shard(item.shard, item.path);
    return create_shard_connection(item.path);
  }();
  // On failure the error moves out unchanged; on success connection refers into opened, which
  // lives to the end of the function, so the shard closes only when stamp_shard returns.
  if (!opened) return std::unexpected(std::move(opened.error()));
  Connection& connection = *opened;

  // Set before any other statement, so every later step, BEGIN IMMEDIATE included, waits up to the
  // timeout for a busy shard.
  VK_TRY(set_shard_busy_timeout(connection));
  VK_TRY(require_writable_shard(connection));
  // This first look is taken without a lock; a file that became Stamped since classify_existing is
  // left untouched and its connection simply closes.
  ShardFileState state = VK_TRY(classify_shard(connection, item.path, item.shard, generation, layout));
  if (state == ShardFileState::Stamped) return {};
  VK_TRY(apply_shard_durability_pragmas(connection));
  if (state == ShardFileState::Blank) VK_TRY(enable_shard_wal(connection, item.path));

  auto transaction = VK_TRY(StampTransaction::begin(connection));
  // Classified again under the write lock: another connection may have finished this shard
  // since the first look, and it must not be stamped twice.
  state = VK_TRY(classify_shard(connection, item.path, item.shard, generation, layout));
  if (state == ShardFileState::Stamped) return {};  // the transaction rolls back
  VK_TRY(write_identity(connection, item.shard, generation, layout));
  // Checked inside the transaction first, so an identity that does not read back as written makes
  // VK_TRY return and the destructor rolls every write back.
  VK_TRY(verify_shard_identity(connection, item.path, item.shard, generation, layout.layout_id,
                               layout.shard_application_id));
  VK_TRY(transaction.commit());
  // Checked again after COMMIT, reading the identity as it now stands in the committed file.
  return verify_shard_identity(connection, item.path, item.shard, generation, layout.layout_id,
                               layout.shard_application_id);
}

// The classification pass for one existing file. A Stamped file has passed the identity checks
// of a ready shard, so its connection is kept, with the mark read before those checks, for the
// final verification.
Result<void> classify_existing(WorkItem& item, std::uint64_t generation, const ShardLayout& layout) {
  // A path that exists but is not a regular file, such as a directory or symbolic link named like
  // a shard, is refused here before SQLite opens it.
  VK_TRY(require_shard_file(item.path));
  Connection connection = VK_TRY(open_shard_connection(item.path));
  VK_TRY(set_shard_busy_timeout(connection));
  const ShardMark mark = VK_TRY(read_shard_mark(connection));
  VK_TRY(require_writable_shard(connection));
  // On any refusal the caller stops at this first error, so the item's unchanged Missing state is
  // never used.
  item.state = VK_TRY(classify_shard(connection, item.path, item.shard, generation, layout));
  if (item.state == ShardFileState::Stamped) {
    // The connection moves into item.verified, so it stays open past this function until the last
    // pass of open_or_create_shard consumes it.
    item.verified.emplace(VerifiedShard{std::move(connection), mark, item.shard, generation, layout.layout_id,
                                        layout.shard_application_id});
  }
  return {};
}

// Creates the shards directory (0777 before the umask, no parents). One that appeared meanwhile
// is accepted only if it passes the full directory validation.
Result<void> create_shards_directory(const fs::path& directory, std::uint16_t shard_count) {
  // Succeeds only when this call made the directory; shard_count matters only for the EEXIST case
  // below.
  auto made = platform::make_directory(directory, 0777);
  if (made) return {};
  // EEXIST also arises when the directory already existed but some shard file was missing; the
  // full validation then rejects a link, a non-directory or unexpected shard files.
  if (made.error().error_number() == EEXIST) {
    VK_TRY(validate_shard_directory(directory, shard_count, false));
    return {};
  }
  // Any other error, such as an absent parent since no parents are made, becomes an I/O error
  // wrapping the OS failure.
  return std::unexpected(
      io_error(strformat("failed to create {}", platform::display_path(directory)), std::move(made.error())));
}

}  // namespace

Result<bool> shard_has_schema_objects(Connection& connection) {
  auto has = query_boolean(connection.handle(), kHasObjectsSql);
  // The failure is wrapped as a shard metadata error rather than as an internal SQLite failure.
  if (!has) return std::unexpected(shard_metadata_error(std::move(has.error()), "failed to inspect new shard schema"));
  return *has;
}

Result<void> enable_shard_wal(Connection& connection, const fs::path& path) {
  auto statement = platform::Statement::prepare(connection, "PRAGMA journal_mode = WAL");
  if (!statement) return internal_sqlite_failure(std::move(statement.error()));
  auto mode = platform::query_text_value(*statement);
  if (!mode) return internal_sqlite_failure(std::move(mode.error()));
  // SQLite can keep another mode without raising an error, so the answer itself is compared
  // case-insensitively and anything but wal is FailedPrecondition.
  if (!equal_ignoring_ascii_case(*mode, "wal")) {
    return fail(ErrorKind::FailedPrecondition, strformat("SQLite retained journal mode {} instead of enabling WAL for {}",
                                                         *mode, platform::display_path(path)));
  }
  return {};
}

Result<void> insert_shard_metadata(Connection& connection, std::span<const std::uint8_t, 16> layout_id, ShardId shard) {
  // Bound parameters put the layout id in as a 16-byte blob and the shard as an integer.
  auto statement = platform::Statement::prepare(connection, kInsertMetadataSql);
  if (!statement) return internal_sqlite_failure(std::move(statement.error()));
  if (auto bound = statement->bind_blob(1, layout_id); !bound) return internal_sqlite_failure(std::move(bound.error()));
  if (auto bound = statement->bind_int64(2, shard); !bound) return internal_sqlite_failure(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return internal_sqlite_failure(std::move(stepped.error()));
  // A step that reports a row means the statement produced results, which an INSERT must not; that
  // is treated as an internal SQLite failure.
  if (*stepped) return internal_sqlite_failure(platform::SqliteFailure::execute_returned_results());
  return {};
}

Result<ShardFileState> classify_shard(Connection& connection, const fs::path& path, ShardId shard,
                                      std::uint64_t generation, const ShardLayout& layout) {
  ShardHeaderFields header = VK_TRY(read_shard_identity_pragmas(connection));
  // With the layout's own application id, user_version must equal generation exactly. For example,
  // a shard stamped at 6 is DataCorruption against generation 7 and FailedPrecondition against 5,
  // and a negative user_version counts as older.
  if (header.application_id == static_cast<std::int64_t>(layout.shard_application_id)) {
    if (header.user_version < 0 || static_cast<std::uint64_t>(header.user_version) < generation) {
      return fail(ErrorKind::DataCorruption, strformat("shard {} schema generation {} does not match catalog generation {}",
                                                       shard, header.user_version, generation));
    }
    if (static_cast<std::uint64_t>(header.user_version) > generation) {
      return fail(ErrorKind::FailedPrecondition,
                  strformat("shard {} schema generation {} is newer than the catalog generation {}", shard,
                            header.user_version, generation));
    }
    // Even with the right header, a Stamped file must still be in WAL and hold metadata for this
    // shard and layout id.
    VK_TRY(require_shard_wal(connection, path));
    VK_TRY(verify_shard_metadata(connection, shard, layout.layout_id));
    return ShardFileState::Stamped;
  }
  // Any other non-zero header field is someone else's identity, such as application_id 0 with
  // user_version 3, and is refused in every layout state.
  if (header.application_id != 0 || header.user_version != 0) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard {} has foreign identity application_id={}, user_version={}", shard,
                          hex_application_id(static_cast<std::uint64_t>(header.application_id)), header.user_version));
  }
  // From here both header fields are zero; an identity-less shard under a Ready layout is
  // DataCorruption rather than something to stamp.
  if (layout.layout_state == ShardLayoutState::Ready) {
    return fail(ErrorKind::DataCorruption, strformat("ready shard {} is missing its Velkoro identity", shard));
  }
  // No object may already use the metadata table's name in any letter case, or the later CREATE
  // would collide with it.
  auto conflict = query_boolean(connection.handle(), kConflictProbeSql, {kShardMetadataTableName});
  if (!conflict) {
    return std::unexpected(shard_metadata_error(std::move(conflict.error()), "failed to inspect shard metadata objects"));
  }
  if (*conflict) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard {} has a conflicting {} object", shard, kShardMetadataTableName));
  }
  // A layout that is neither Ready nor Creating, such as Adopting, accepts existing content, but
  // the file must already be in WAL.
  if (layout.layout_state != ShardLayoutState::Creating) {
    VK_TRY(require_shard_wal(connection, path));
    return ShardFileState::Unstamped;
  }
  // Under a Creating layout any user object, such as a table, refuses the file.
  if (VK_TRY(shard_has_schema_objects(connection))) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("new shard {} is not an exact empty SQLite database", platform::display_path(path)));
  }
  // The WAL check is skipped for Blank because stamp_shard enables WAL on such files.
  return ShardFileState::Blank;
}

Result<void> open_or_create_shard(const fs::path& shards_directory, std::uint16_t shard_count,
                                  std::uint64_t generation, const ShardLayout& layout, KeptShards* kept) {
  // These checks come first, so a bad application id, shard count or generation fails before the
  // directory is touched.
  VK_TRY(check_migration_layout_parameters(shard_count, generation, layout.shard_application_id,
                                           layout.shard_metadata_version));
  const bool creating = layout.layout_state == ShardLayoutState::Creating;
  // A missing directory is allowed only while Creating; directory_exists is then false and every
  // shard stays Missing without any file lookup.
  const bool directory_exists = VK_TRY(validate_shard_directory(shards_directory, shard_count, creating));

  // Classification: nothing is written until every shard has been looked at, so a foreign or
  // damaged file anywhere stops the call before any other file changes.
  std::vector<WorkItem> work;
  work.reserve(shard_count);
  // For example, with 4 shards under Adopting and 0001.sqlite absent, shard 0 is classified, then
  // shard 1 returns "required shard 1 is missing" before shards 2 and 3 are looked at, and nothing
  // is written.
  for (ShardId shard = 0; shard < shard_count; ++shard) {
    WorkItem item{shards_directory / shard_file_name(shard), shard, ShardFileState::Missing, std::nullopt};
    if (directory_exists && VK_TRY(shard_file_exists(item.path))) {
      VK_TRY(classify_existing(item, generation, layout));
    } else if (!creating) {
      return missing_shard(shard, item.path);
    }
    work.push_back(std::move(item));
  }

  // Missing can only remain under a Creating layout, since otherwise the loop has returned; an
  // existing directory passes through the EEXIST validation.
  bool any_missing = std::any_of(work.begin(), work.end(),
                                 [](const WorkItem& item) { return item.state == ShardFileState::Missing; });
  if (any_missing) VK_TRY(create_shards_directory(shards_directory, shard_count));

  // Creation and stamping, one shard at a time; each connection is closed before the next opens.
  for (const WorkItem& item : work) {
    // Shards classified Stamped keep their connection in item.verified and are skipped; each other
    // shard is opened, stamped and closed by stamp_shard.
    if (item.state == ShardFileState::Stamped) continue;
    VK_TRY(stamp_shard(item, generation, layout));
  }

  // Validated once more, with a missing directory no longer allowed, now that every file should
  // exist.
  VK_TRY(validate_shard_directory(shards_directory, shard_count, false));
  // Cleared and sized to shard_count so each verified connection lands at the index of its shard
  // id.
  if (kept != nullptr) {
    kept->shards.clear();
    kept->shards.resize(shard_count);
  }
  for (WorkItem& item : work) {
    // Stamped items hand over their classification connection; the others pass an empty optional,
    // because their stamping connection has already closed.
    VerifiedShard verified =
        VK_TRY(reverify_shard(std::move(item.verified), item.path, item.shard, generation, layout));
    if (kept != nullptr) kept->shards[item.shard] = std::move(verified);
  }
  return {};
}

Result<void> create_or_verify_shard_files(const ShardStorageContext& context, const ShardLayout& layout) {
  // The shards directory is derived from the data directory; shard count, generation and kept come
  // from the context.
  return open_or_create_shard(shards_directory_path(context.data_directory), context.shard_count,
                              context.schema_generation, layout, context.kept);
}

}  // namespace velkoro::storage

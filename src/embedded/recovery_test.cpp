#include "embedded/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <sqlite3.h>

#include "embedded/catalog_test_fixture.h"
#include "embedded/engine.h"
#include "embedded/engine_test_fixture.h"
#include "embedded/session.h"
#include "embedded/status.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_provisioning_transitions.h"

namespace velkoro::embedded {
namespace {

using testing::expect_error;
using testing::open_ok;
using testing::options_for;
using testing::RuntimeScope;
using testing::TempDir;

constexpr std::uint16_t kShards = 4;
constexpr std::string_view kUsersDdl = "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)";

// The manifest as it stands, read without changing it.
storage::ValidatedManifest current_manifest(const std::filesystem::path& data_dir) {
  auto connection = platform::Connection::open((data_dir / "manifest.sqlite").string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(connection);
  auto manifest = storage::load_current_manifest(*connection, kShards);
  EXPECT_TRUE(manifest) << manifest.error().diagnostic();
  return std::move(*manifest);
}

std::vector<std::string> catalog_table_names(const EmbeddedDatabase& database) {
  std::vector<std::string> names;
  for (const core::CatalogTable& table : database.engine->storage_root->catalog->catalog.tables) {
    names.push_back(table.table_name);
  }
  return names;
}

// A closed database of kShards shards whose shards hold the users table (no catalog entry yet).
std::filesystem::path database_with_users_on_the_shards(const TempDir& dir) {
  const std::string path = dir.sub("db");
  EmbeddedDatabase created = open_ok(path, kShards);
  const std::filesystem::path data_dir = created.engine->storage_root->data_directory;
  testing::close_ok(created);
  created = EmbeddedDatabase{};
  testing::apply_schema_by_hand(data_dir, kShards, kUsersDdl);
  return data_dir;
}

TEST(RecoverGeneratedTableDdl, RetainedBridgeCompletesWithinOneOpen) {
  RuntimeScope runtime;
  TempDir dir;
  const std::filesystem::path data_dir = database_with_users_on_the_shards(dir);
  {
    EmbeddedDatabase plain = open_ok(data_dir.string(), kShards);
    EXPECT_TRUE(catalog_table_names(plain).empty());
    testing::close_ok(plain);
  }
  testing::retain_generated_table(data_dir, "users", "id", kUsersDdl);
  {
    EmbeddedDatabase opened = open_ok(data_dir.string(), kShards);
    EXPECT_EQ(catalog_table_names(opened), std::vector<std::string>{"users"});
    EXPECT_TRUE(read_session_status(open_session(opened)));
    testing::close_ok(opened);
  }
  storage::ValidatedManifest manifest = current_manifest(data_dir);
  ASSERT_TRUE(manifest.ddl_bridge);
  EXPECT_EQ(manifest.ddl_bridge->lifecycle, storage::DdlBridgeLifecycle::Completed);
  EXPECT_FALSE(manifest.table_provisioning);
  // Nothing is left to recover: the next open finds the table in the committed catalog.
  EmbeddedDatabase reopened = open_ok(data_dir.string(), kShards);
  EXPECT_EQ(catalog_table_names(reopened), std::vector<std::string>{"users"});
  testing::close_ok(reopened);
}

// A registration needs the only live handle of the directory: with a second engine open it stops
// after the shard-side work, its journal at the last shard; the next open then only validates,
// checks exclusivity and finalises, registering no shard again.
TEST(RecoverGeneratedTableDdl, SecondEngineBlocksTheRegistrationAndTheNextOpenFinishesIt) {
  RuntimeScope runtime;
  TempDir dir;
  const std::filesystem::path data_dir = database_with_users_on_the_shards(dir);
  {
    EmbeddedDatabase live = open_ok(data_dir.string(), kShards);
    testing::retain_generated_table(data_dir, "users", "id", kUsersDdl);
    expect_error(open_database(options_for(data_dir.string(), kShards)), ErrorKind::FailedPrecondition,
                 "table registration requires every other database handle to be closed");
    EXPECT_TRUE(read_session_status(open_session(live)));
    testing::close_ok(live);
  }
  storage::ValidatedManifest stopped = current_manifest(data_dir);
  ASSERT_TRUE(stopped.ddl_bridge);
  EXPECT_EQ(stopped.ddl_bridge->lifecycle, storage::DdlBridgeLifecycle::Provisioning);
  ASSERT_TRUE(stopped.table_provisioning);
  EXPECT_EQ(stopped.table_provisioning->next_shard, stopped.table_provisioning->shard_count);
  const auto shards_before = testing::shard_file_bytes(data_dir);

  {
    EmbeddedDatabase finished = open_ok(data_dir.string(), kShards);
    EXPECT_EQ(catalog_table_names(finished), std::vector<std::string>{"users"});
    testing::close_ok(finished);
  }
  EXPECT_EQ(testing::shard_file_bytes(data_dir), shards_before);
  storage::ValidatedManifest done = current_manifest(data_dir);
  EXPECT_EQ(done.ddl_bridge->lifecycle, storage::DdlBridgeLifecycle::Completed);
  EXPECT_FALSE(done.table_provisioning);
}

// The manifest never stores a completed bridge beside a journal, nor an unknown lifecycle; the
// recovery step still refuses both as corruption rather than guess. A completed bridge alone
// needs nothing (the open continues, see the reopen above).
TEST(RecoverGeneratedTableDdl, CompletedOrUnknownBridgeNeedsNoStorage) {
  auto connection = platform::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection);
  storage::StorageRoot root;  // never reached
  storage::GeneratedTableDdlBridge completed;
  completed.lifecycle = storage::DdlBridgeLifecycle::Completed;
  EXPECT_TRUE(recover_generated_table_ddl(completed, *connection, kShards, std::nullopt, root));
  expect_error(recover_generated_table_ddl(completed, *connection, kShards, storage::TableProvisioning{}, root),
               ErrorKind::DataCorruption, "complete generated-table DDL retains active table provisioning");
  storage::GeneratedTableDdlBridge unknown;
  unknown.lifecycle = static_cast<storage::DdlBridgeLifecycle>(9);
  expect_error(recover_generated_table_ddl(unknown, *connection, kShards, std::nullopt, root),
               ErrorKind::DataCorruption, "generated-table DDL recovery found an unsupported lifecycle");
}

// Without a bridge, a journal left by an interrupted registration is finished at open.
TEST(FinishTableProvisioningAtOpen, JournalWithoutABridgeIsFinished) {
  RuntimeScope runtime;
  TempDir dir;
  const std::filesystem::path data_dir = database_with_users_on_the_shards(dir);
  {
    storage::ValidatedManifest manifest = current_manifest(data_dir);
    auto users = storage::ddl_bridge_declaration(1, "users", "id");
    ASSERT_TRUE(users);
    auto connection = platform::Connection::open((data_dir / "manifest.sqlite").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    auto begun = storage::begin_table_provisioning(*connection, kShards, {*users},
                                                   *manifest.integrity->committed_schema_digest);
    ASSERT_TRUE(begun) << begun.error().diagnostic();
    ASSERT_EQ(begun->kind, storage::TableRegistrationStatus::Kind::InProgress);
    EXPECT_EQ(begun->journal->next_shard, 0u);
  }
  {
    EmbeddedDatabase opened = open_ok(data_dir.string(), kShards);
    EXPECT_EQ(catalog_table_names(opened), std::vector<std::string>{"users"});
    testing::close_ok(opened);
  }
  EXPECT_FALSE(current_manifest(data_dir).table_provisioning);
}

// A migration that stopped part-way (here after two of four shards) is finished by the next open
// before the database is admitted.
TEST(ResumeMigrationAtOpen, InterruptedMigrationIsFinishedByTheNextOpen) {
  RuntimeScope runtime;
  TempDir dir;
  const std::string path = dir.sub("db");
  std::filesystem::path data_dir;
  {
    EmbeddedDatabase created = open_ok(path, kShards);
    data_dir = created.engine->storage_root->data_directory;
    testing::close_ok(created);
  }
  testing::apply_schema_by_hand(data_dir, kShards, kUsersDdl, 2);
  storage::ValidatedManifest before = current_manifest(data_dir);
  ASSERT_TRUE(before.active_schema_migration);
  EXPECT_EQ(before.active_schema_migration->next_shard, 2u);

  {
    EmbeddedDatabase opened = open_ok(path, kShards);
    EXPECT_TRUE(read_session_status(open_session(opened)));
    testing::close_ok(opened);
  }
  storage::ValidatedManifest after = current_manifest(data_dir);
  EXPECT_FALSE(after.active_schema_migration);
  EXPECT_EQ(after.integrity->database_state, DatabaseState::Ready);
  EXPECT_EQ(after.integrity->committed_schema_digest, before.integrity->target_schema_digest);
  for (std::uint16_t shard = 0; shard < kShards; ++shard) {
    auto connection = platform::Connection::open(storage::shard_path(data_dir, shard).string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->exec("SELECT id, name FROM users")) << "shard " << shard;
  }
}

}  // namespace
}  // namespace velkoro::embedded

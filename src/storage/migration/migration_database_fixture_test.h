// Test support for the migration entry and driver: a real data directory with a version-12
// manifest, four shard files created and verified through the manifest's layout transition, an
// application schema, a Ready database trusting the shards' fingerprint, and the storage root an
// opened database would hold, plus the migrate call as the engine's job makes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_fixture_test.h"
#include "storage/manifest/manifest_layout_ready.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"
#include "storage/migration/migration_entry.h"
#include "storage/migration/migration_shard_fixture_test.h"
#include "storage/shard/shard_creation.h"

namespace velkoro::storage::testing {

inline constexpr std::uint16_t kMigrationShards = 4;

class MigrationDatabase {
 public:
  // Every shard gets `app_schema` at generation 0 before the database is marked Ready.
  explicit MigrationDatabase(std::string_view app_schema = "") {
    data_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directory(data_ / "shards");
    platform::Connection manifest = open_test_manifest((data_ / "manifest.sqlite").string());
    build_manifest(manifest, 12, FixtureContent::Fresh, kMigrationShards);
    auto validated = load_current_manifest(manifest, kMigrationShards);
    EXPECT_TRUE(validated) << validated.error().diagnostic();
    ShardStorageContext context{data_, kMigrationShards, 0};
    auto ready = mark_shard_layout_ready(manifest, kMigrationShards, *validated->shard_layout, context,
                                         create_or_verify_shard_files);
    EXPECT_TRUE(ready) << ready.error().diagnostic();
    layout_ = *ready;
    if (!app_schema.empty()) {
      for (ShardId s = 0; s < kMigrationShards; ++s) exec(s, app_schema);
    }
    trusted_ = test_fingerprint(shard(0), 0);
    auto verified = publish_verified_schema(manifest, kMigrationShards, trusted_);
    EXPECT_TRUE(verified) << verified.error().diagnostic();
    root_ = open_root();
  }

  // The storage root of a fresh open of the directory: catalog and trusted fingerprint as the
  // manifest has them now.
  StorageRoot open_root() {
    platform::Connection manifest = open_test_manifest((data_ / "manifest.sqlite").string());
    auto validated = load_current_manifest(manifest, kMigrationShards);
    EXPECT_TRUE(validated) << validated.error().diagnostic();
    std::optional<ApplicationSchemaFingerprint> trusted;
    std::optional<ApplicationSchemaFingerprint> target;
    if (validated->integrity) {
      trusted = validated->integrity->committed_schema_digest;
      target = validated->integrity->target_schema_digest;
    }
    auto snapshot = into_catalog_snapshot(std::move(*validated));
    EXPECT_TRUE(snapshot) << snapshot.error().diagnostic();
    auto coordination = acquire_root_coordination(data_);
    EXPECT_TRUE(coordination) << coordination.error().diagnostic();
    EXPECT_TRUE(publish_trusted_fingerprints(**coordination, trusted, target));
    auto live = publish_committed_catalog(**coordination, std::move(*snapshot));
    EXPECT_TRUE(live) << live.error().diagnostic();
    return StorageRoot{layout_, data_, *live, *coordination};
  }

  // Session.migrate as the engine's job runs it: gate closed into a hold, the entry, then the
  // hold ended on success or released on failure.
  Result<std::vector<ShardId>> migrate(std::string_view sql, const core::SharedControl& control = nullptr) {
    auto hold = enter_schema_migration(root_);
    if (!hold) return fail(std::move(hold.error()));
    auto migrated = migrate_application_schema(root_, sql, *hold, control);
    if (migrated) {
      if (auto ended = end_schema_migration(std::move(*hold)); !ended) return fail(std::move(ended.error()));
    }
    return migrated;
  }

  std::filesystem::path shard(ShardId s) const { return shard_path(data_, s); }
  std::filesystem::path manifest_path() const { return data_ / "manifest.sqlite"; }
  void exec(ShardId s, std::string_view sql) {
    platform::Connection c = open_test_file(shard(s));
    exec_test_sql(c, sql);
  }
  std::int64_t query(ShardId s, std::string_view sql) {
    platform::Connection c = open_test_file(shard(s));
    return query_test_int(c, sql);
  }
  std::int64_t manifest_int(std::string_view sql) {
    platform::Connection c = open_test_manifest(manifest_path().string());
    return query_int(c, sql);
  }
  // The manifest's current state, as its validating reader sees it.
  ValidatedManifest manifest_state() {
    platform::Connection c = open_test_manifest(manifest_path().string());
    auto validated = load_current_manifest(c, kMigrationShards);
    EXPECT_TRUE(validated) << validated.error().diagnostic();
    return std::move(*validated);
  }
  // Every shard's bytes and the manifest's, after checkpointing each.
  std::vector<std::string> picture() {
    std::vector<std::string> files;
    for (ShardId s = 0; s < kMigrationShards; ++s) files.push_back(shard_picture(shard(s)));
    files.push_back(shard_picture(manifest_path()));
    return files;
  }

  StorageRoot& root() { return root_; }
  const std::filesystem::path& data_directory() const { return data_; }
  const ShardLayout& layout() const { return layout_; }
  const ApplicationSchemaFingerprint& trusted() const { return trusted_; }

 private:
  TempDir dir_;
  std::filesystem::path data_;
  ShardLayout layout_;
  ApplicationSchemaFingerprint trusted_{};
  StorageRoot root_;
};

}  // namespace velkoro::storage::testing

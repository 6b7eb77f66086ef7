// Test fixtures for shard files: a temporary data directory and shard files written directly
// with SQL (not through shard creation), so the identity checks, the fingerprint and creation are
// tested against files built independently of the code under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "platform/testing/scratch_database_test.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage::testing {

// A fresh temporary directory, removed with its contents when the object dies.
class ShardTempDir : public platform::testing::ScratchDir {
 public:
  ShardTempDir() : ScratchDir("velkoro-shard") {}
};

// A layout id whose bytes are seed, seed+1, ..., seed+15.
LayoutId test_layout_id(std::uint8_t seed = 1);

// Opens (creating) a database file with the plain access-layer flags; fails the test on error.
platform::Connection open_raw(const std::filesystem::path& path);

// Runs `sql` (one or more statements); a failure fails the current test with SQLite's text.
void run_sql(platform::Connection& connection, std::string_view sql);

// The first column of the first row of `sql`, as an integer or as text.
std::int64_t sql_int(platform::Connection& connection, std::string_view sql);
std::string sql_text(platform::Connection& connection, std::string_view sql);

// How write_shard builds a shard file; the defaults give a fully stamped shard.
struct ShardSpec {
  std::string create_sql = std::string(kShardMetadataCreateSql);  // empty: no metadata table
  std::int64_t application_id = kShardApplicationId;
  std::int64_t user_version = 0;
  bool wal = true;
  bool insert_row = true;
  std::optional<LayoutId> row_layout = std::nullopt;     // the layout written into the row; default the shard's
  std::optional<std::int64_t> row_shard = std::nullopt;  // the shard id written into the row; default the shard's
};

// Writes a shard file at `path` as `spec` says (the directory must exist).
void write_shard(const std::filesystem::path& path, ShardId shard, const LayoutId& layout, const ShardSpec& spec = {});

// The whole content of a file (for before/after comparisons).
std::string file_bytes(const std::filesystem::path& path);

}  // namespace velkoro::storage::testing

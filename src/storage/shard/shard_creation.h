// Shard creation: when the manifest's layout is made ready, every shard file must exist and carry
// its identity. open_or_create_shard checks the shards directory, classifies every shard file
// without writing, creates the directory and missing files where the layout allows it, stamps
// every file lacking its identity in one write transaction per shard, and finally re-verifies
// the directory and every shard as ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_layout_ready.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

// What a shard file needs before it is ready.
enum class ShardFileState : std::uint8_t {
  Missing = 0,    // no file yet, and the layout (Creating) lets it be created
  Blank = 1,      // an exactly empty database of a Creating layout: WAL and identity to write
  Unstamped = 2,  // a WAL database without identity of an Adopting layout: identity to write
  Stamped = 3,    // carries its full identity at the catalog's generation
};

// Makes every shard 0 .. shard_count-1 in `shards_directory` exist and carry its identity at
// `generation`, as `layout`'s state allows (only Creating creates files, only a layout that is
// not Ready stamps them). Shards stamped before a failure stay stamped; the next call resumes.
// The connections of the final verification are left in `kept` when it is given.
Result<void> open_or_create_shard(const std::filesystem::path& shards_directory, std::uint16_t shard_count,
                                  std::uint64_t generation, const ShardLayout& layout, KeptShards* kept = nullptr);

// open_or_create_shard for the shards directory of the context's data directory: the shard-file
// step that marking the manifest's layout ready runs inside its transaction. The verified
// connections are left in the context's `kept` when it has one.
Result<void> create_or_verify_shard_files(const ShardStorageContext& context, const ShardLayout& layout);

// What the open shard file needs, read without writing. Refuses foreign, newer, older,
// conflicting or (for a Creating layout) non-empty files, and an identity-less shard of a Ready
// layout.
Result<ShardFileState> classify_shard(platform::Connection& connection, const std::filesystem::path& path,
                                      ShardId shard, std::uint64_t generation, const ShardLayout& layout);

// Whether any schema object's name is not LIKE 'sqlite_%'.
Result<bool> shard_has_schema_objects(platform::Connection& connection);

// Switches the journal mode to WAL and confirms the mode SQLite reports.
Result<void> enable_shard_wal(platform::Connection& connection, const std::filesystem::path& path);

// Inserts the metadata row (singleton 1, the layout id, the shard id).
Result<void> insert_shard_metadata(platform::Connection& connection, std::span<const std::uint8_t, 16> layout_id,
                                   ShardId shard);

}  // namespace velkoro::storage

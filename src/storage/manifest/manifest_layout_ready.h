// Shard layout readiness: once per open, in one manifest write transaction, confirm that the
// layout is the one the open path read, have shard storage create or verify every shard file of
// it, and move the durable layout state to Ready. A Ready layout is only re-verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_memo.h"

namespace velkoro::storage {

struct KeptShards;  // shard storage's verified connections (shard_identity.h)

// What shard storage needs to reach the shard files.
struct ShardStorageContext {
  std::filesystem::path data_directory;
  std::uint16_t shard_count = 0;
  std::uint64_t schema_generation = 0;  // of the published logical catalog
  KeptShards* kept = nullptr;           // where the verified connections are left for a later step, if anywhere
};

// Creates or verifies every shard file of `layout` (only a Creating layout may create missing
// files). Shard storage supplies it; its error reaches the caller unchanged.
using ShardFileStep = std::function<Result<void>(const ShardStorageContext&, const ShardLayout&)>;

// Passes when both layouts have the same id, application id and metadata version, and the
// observed state is Ready or equals the expected one; otherwise DataCorruption.
Result<void> check_layout_identity(const ShardLayout& observed, const ShardLayout& expected);

// Returns the Ready layout (re-read after the transition, or as read when already Ready). The
// state change and the refreshed digest commit together, after `shard_files` succeeded; any
// failure rolls the transaction back (shard files already created stay on disk). With a memo,
// both inspections go through it.
Result<ShardLayout> mark_shard_layout_ready(platform::Connection& connection, std::uint16_t shard_count,
                                            const ShardLayout& expected, const ShardStorageContext& context,
                                            const ShardFileStep& shard_files, ManifestMemo* memo = nullptr);

}  // namespace velkoro::storage

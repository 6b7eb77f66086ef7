// The shards directory of a data directory: where shard files lie, what they are called, and the
// file-system checks every piece of shard storage runs before it touches a shard. Nothing here
// opens a database, creates or deletes anything, or follows a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::storage {

// The directory "shards" directly below the data directory.
inline constexpr std::string_view kShardsDirectoryName = "shards";

// A directory validation looks at no more than this many entries; one more is an error.
inline constexpr std::size_t kShardDirectoryEntryLimit = 512;

// The shard's file name: the id in decimal, zero-padded to four digits, then ".sqlite".
std::string shard_file_name(ShardId shard);

// The shards directory of `data_directory`.
std::filesystem::path shards_directory_path(const std::filesystem::path& data_directory);

// data_directory/shards/DDDD.sqlite; checks and creates nothing.
std::filesystem::path shard_path(const std::filesystem::path& data_directory, ShardId shard);

// Adds the file names of the shard ids first .. end-1 to `names`.
void expected_shard_file_names(std::unordered_set<std::string>& names, ShardId first, ShardId end);

// Checks the shards directory: a real directory, each expected shard and each sidecar of one a
// regular file, no symbolic link, no stray DDDD.sqlite, at most 512 entries. True when it exists
// and passed; false only when it is missing and `allow_missing` is set.
Result<bool> validate_shard_directory(const std::filesystem::path& directory, std::uint16_t shard_count,
                                      bool allow_missing);

// Whether anything exists at `path` (its type is not looked at; a link is not followed).
Result<bool> shard_file_exists(const std::filesystem::path& path);

// The file at `path` must exist (else DataCorruption) and be a regular file, not a link
// (else FailedPrecondition).
Result<void> require_shard_file(const std::filesystem::path& path);

// `path` with its directory made absolute and canonical; the final component is kept as it is,
// for an open that refuses to follow it.
Result<std::filesystem::path> resolve_shard_path(const std::filesystem::path& path);

// True when the shards directory is missing or empty (vacant), false once it has any entry.
Result<bool> ensure_shards_directory(const std::filesystem::path& directory);

}  // namespace velkoro::storage

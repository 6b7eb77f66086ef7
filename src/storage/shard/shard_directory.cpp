/*
 * Names shard files and validates the shards directory on disk. shard_file_name pads shard ids to
 * four digits, and validate_shard_directory builds the set of expected names and walks the
 * directory listing entry by entry through check_entry. check_entry refuses links, non-regular
 * shard files or sidecars, non-UTF-8 names and unexpected DDDD.sqlite files, while tolerating
 * anything else. Every status check uses link_status, so symbolic links are never followed. A
 * missing required path is DataCorruption with the OS error attached, other inspection failures
 * are I/O errors, and shape problems are FailedPrecondition.
 */
#include "storage/shard/shard_directory.h"

#include <memory>
#include <optional>
#include <string_view>

#include "common/format.h"
#include "platform/os/os.h"

namespace velkoro::storage {

namespace {

namespace fs = std::filesystem;
using platform::FileType;

// Formats the pattern with the displayed path and keeps the OS failure as the cause of the I/O
// error.
std::unexpected<EngineError> io_failure(std::string_view pattern, const fs::path& path, IoFailure failure) {
  return std::unexpected(io_error(strformat(pattern, platform::display_path(path)), std::move(failure)));
}

std::unexpected<EngineError> precondition(std::string_view pattern, const fs::path& path) {
  return fail(ErrorKind::FailedPrecondition, strformat(pattern, platform::display_path(path)));
}

// A required file or directory is missing: the manifest says it must exist, so the stored state
// is impossible. The operating-system error stays attached for diagnosis.
std::unexpected<EngineError> missing(std::string message, IoFailure failure) {
  return std::unexpected(EngineError(ErrorKind::DataCorruption, std::move(message),
                                     std::make_unique<IoFailure>(std::move(failure))));
}

// A plain ASCII range check, independent of locale.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The shard a sidecar name belongs to, when its stem is an expected shard file.
bool is_expected_sidecar(std::string_view name, const std::unordered_set<std::string>& expected) {
  // For example, 0002.sqlite-wal has stem 0002.sqlite, which counts when shard 2 is expected;
  // 0070.sqlite-shm with four shards does not, and is then tolerated by check_entry.
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm"), std::string_view("-journal")}) {
    if (name.ends_with(suffix)) {
      std::string stem(name.substr(0, name.size() - suffix.size()));
      if (expected.contains(stem)) return true;
    }
  }
  return false;
}

// DDDD.sqlite: the form of a shard file name, whatever its number.
bool looks_like_shard_file(std::string_view name) {
  // Four digits plus the seven characters of .sqlite make 11, so 0070.sqlite matches while
  // 12345.sqlite and 007.sqlite do not.
  return name.size() == 11 && is_ascii_digit(name[0]) && is_ascii_digit(name[1]) &&
         is_ascii_digit(name[2]) && is_ascii_digit(name[3]) && name.substr(4) == ".sqlite";
}

// Status of the directory itself (never a link's target): the directory, none when missing, or
// the failure.
Result<std::optional<platform::FileStatus>> directory_status(const fs::path& directory) {
  auto status = platform::link_status(directory);
  if (!status) {
    if (platform::is_not_found(status.error())) return std::optional<platform::FileStatus>();
    return io_failure("failed to inspect {}", directory, std::move(status.error()));
  }
  // A symbolic link to a directory reports type Symlink here, so it is refused like any other
  // non-directory.
  if (status->type != FileType::Directory) return precondition("shard path {} is not a real directory", directory);
  return std::optional<platform::FileStatus>(*status);
}

// Checks one listed entry of the shards directory.
Result<void> check_entry(const fs::path& directory, const platform::DirectoryListing& listing,
                         const platform::DirectoryEntry& entry, const std::unordered_set<std::string>& expected) {
  // The diagnostic leaves the name out, since it is not valid UTF-8.
  if (!platform::is_valid_utf8(entry.name)) {
    return fail(ErrorKind::FailedPrecondition, "shard directory contains a non-UTF-8 entry name");
  }
  fs::path full = directory / entry.name;
  auto type = listing.entry_type(entry);
  if (!type) return io_failure("failed to inspect {}", full, std::move(type.error()));
  // Links are refused before name matching, so a link named like a required shard never passes.
  if (*type == FileType::Symlink) return precondition("shard directory entry {} is a symbolic link", full);
  if (expected.contains(entry.name)) {
    if (*type != FileType::Regular) return precondition("required shard {} is not a regular file", full);
    return {};
  }
  // The emptiness test skips the suffix scan when no shard is expected.
  if (!expected.empty() && is_expected_sidecar(entry.name, expected)) {
    if (*type != FileType::Regular) return precondition("SQLite sidecar {} is not a regular file", full);
    return {};
  }
  if (looks_like_shard_file(entry.name)) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("shard directory contains unexpected database file {}", entry.name));
  }
  return {};  // other files, other directories, sidecars of unexpected shards: tolerated
}

}  // namespace

std::string shard_file_name(ShardId shard) {
  std::string digits = std::to_string(shard);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + ".sqlite";
}

fs::path shards_directory_path(const fs::path& data_directory) { return data_directory / kShardsDirectoryName; }

fs::path shard_path(const fs::path& data_directory, ShardId shard) {
  return shards_directory_path(data_directory) / shard_file_name(shard);
}

void expected_shard_file_names(std::unordered_set<std::string>& names, ShardId first, ShardId end) {
  // Adds the names of the half-open range from first up to but not including end, and nothing when
  // first is not below end.
  for (std::uint32_t id = first; id < end; ++id) names.insert(shard_file_name(static_cast<ShardId>(id)));
}

Result<bool> validate_shard_directory(const fs::path& directory, std::uint16_t shard_count, bool allow_missing) {
  auto status = platform::link_status(directory);
  if (!status) {
    if (platform::is_not_found(status.error())) {
      // false tells the caller the directory is absent; true below means it exists and every entry
      // passed.
      if (allow_missing) return false;
      return missing(strformat("required shard directory {} is missing", platform::display_path(directory)),
                     std::move(status.error()));
    }
    return io_failure("failed to inspect {}", directory, std::move(status.error()));
  }
  if (status->type != FileType::Directory) return precondition("shard path {} is not a real directory", directory);

  std::unordered_set<std::string> expected;
  expected_shard_file_names(expected, 0, shard_count);

  auto listing = platform::DirectoryListing::open(directory);
  if (!listing) return io_failure("failed to enumerate {}", directory, std::move(listing.error()));
  // Counts every listing result, a failed read included, toward the entry limit.
  std::size_t taken = 0;
  for (;;) {
    auto entry = listing->next();
    if (entry && !*entry) return true;  // end of the listing
    // The limit bounds the work a hostile or runaway directory can cause: whatever the 513th
    // entry is, the walk stops there.
    if (taken == kShardDirectoryEntryLimit) {
      return fail(ErrorKind::LimitExceeded, strformat("shard directory {} exceeds its bounded entry limit",
                                                      platform::display_path(directory)));
    }
    ++taken;
    if (!entry) return io_failure("failed to enumerate {}", directory, std::move(entry.error()));
    if (auto checked = check_entry(directory, *listing, **entry, expected); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
}

// Any directory entry at the path counts, whatever its type; the type is checked later by
// require_shard_file.
Result<bool> shard_file_exists(const fs::path& path) {
  auto status = platform::link_status(path);
  if (status) return true;
  if (platform::is_not_found(status.error())) return false;
  return io_failure("failed to inspect {}", path, std::move(status.error()));
}

Result<void> require_shard_file(const fs::path& path) {
  auto status = platform::link_status(path);
  if (!status) {
    if (platform::is_not_found(status.error())) {
      return missing(strformat("required shard {} is missing", platform::display_path(path)),
                     std::move(status.error()));
    }
    return io_failure("failed to inspect {}", path, std::move(status.error()));
  }
  // Only a regular file passes, and a link to a shard file is refused because link_status does not
  // follow it.
  if (status->type != FileType::Regular) return precondition("required shard {} is not a real file", path);
  return {};
}

Result<fs::path> resolve_shard_path(const fs::path& path) {
  // A root ("/") or an empty path has no parent; a bare file name lies in the current directory.
  if (path.empty() || !path.has_relative_path()) return precondition("shard path {} has no parent directory", path);
  // For example, a bare 0001.sqlite has an empty parent, so it resolves under the canonical
  // current directory.
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto status = platform::link_status(parent);
  if (!status) return io_failure("failed to inspect shard directory {}", parent, std::move(status.error()));
  if (status->type != FileType::Directory) return precondition("shard path {} is not a real directory", parent);
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return precondition("shard path {} has no file name", path);
  auto canonical = platform::canonical_path(parent);
  if (!canonical) return io_failure("failed to resolve shard directory {}", parent, std::move(canonical.error()));
  // Only the parent is canonicalised; the file name is appended as given and need not exist yet.
  return *canonical / name;
}

Result<bool> ensure_shards_directory(const fs::path& directory) {
  // Returns true when the directory is absent or holds no entry, and false when it has any entry;
  // a path that is not a real directory fails instead.
  auto status = VK_TRY(directory_status(directory));
  if (!status) return true;
  auto listing = platform::DirectoryListing::open(directory);
  if (!listing) return io_failure("failed to enumerate {}", directory, std::move(listing.error()));
  auto entry = listing->next();
  if (!entry) return io_failure("failed to enumerate {}", directory, std::move(entry.error()));
  return !entry->has_value();
}

}  // namespace velkoro::storage

/*
 * Implements the catalog identifier rule and the two conversions between the stored shard-key type
 * and its in-memory form, which adds None.
 */
#include "sql/catalog_view.h"

namespace velkoro::sql {

bool is_valid_catalog_identifier(std::string_view identifier) noexcept {
  // Length is counted in bytes; an empty name or one over 63 bytes fails before any character is
  // read, which keeps identifier[0] below in range.
  if (identifier.empty() || identifier.size() > 63) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The first byte must be a lowercase letter or underscore; the loop then rechecks it along with
  // the rest, where digits are also allowed.
  if (!lower(identifier[0]) && identifier[0] != '_') return false;
  for (char c : identifier) {
    if (!lower(c) && !digit(c) && c != '_') return false;
  }
  // Names of the system's own objects and of SQLite's are reserved.
  if (identifier == "velkoro") return false;
  // The prefix test needs the underscore, so "velkorox" passes while "velkoro_x" does not.
  if (identifier.starts_with("velkoro_")) return false;
  if (identifier.starts_with("sqlite_")) return false;
  return true;
}

Result<void> validate_catalog_identifier(std::string_view identifier) {
  if (is_valid_catalog_identifier(identifier)) return {};
  return fail(ErrorKind::InvalidArgument,
              "catalog identifiers must be 1 to 63 bytes of lowercase ASCII, start with a letter or "
              "underscore, and not use a reserved prefix");
}

ShardKeyTypeOrNone to_key_type_or_none(ShardKeyType type) noexcept {
  switch (type) {
    case ShardKeyType::Int64: return ShardKeyTypeOrNone::Int64;
    case ShardKeyType::Text: return ShardKeyTypeOrNone::Text;
    case ShardKeyType::Binary: return ShardKeyTypeOrNone::Binary;
  }
  // Reached only for a value that no case names.
  return ShardKeyTypeOrNone::None;
}

std::optional<ShardKeyType> to_shard_key_type(ShardKeyTypeOrNone type) noexcept {
  switch (type) {
    case ShardKeyTypeOrNone::Int64: return ShardKeyType::Int64;
    case ShardKeyTypeOrNone::Text: return ShardKeyType::Text;
    case ShardKeyTypeOrNone::Binary: return ShardKeyType::Binary;
    // None falls through to nullopt, as does any value outside the enumeration.
    case ShardKeyTypeOrNone::None: break;
  }
  return std::nullopt;
}

}  // namespace velkoro::sql

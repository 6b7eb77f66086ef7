// The properties a Sharded table's physical columns and indexes must keep on every shard: a
// shard-key column that always holds a value, has the affinity of the key type and, for a Text
// key, BINARY collation; a generated-ID column in the exact SQLite form of its policy; and every
// uniqueness SQLite enforces on the table including the shard key. The predicates answer
// questions; the callers (catalog validation, table registration) turn a false answer into their
// own message. Statement failures are SQLite errors mapped as the system's own statements.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// True when the column always holds a value: declared NOT NULL, or an INTEGER primary-key column
// (a rowid alias) of a table without a separate primary-key index. `declared_type`, `notnull`
// and `pk` come from the column's pragma_table_xinfo row.
Result<bool> is_physically_not_null(platform::Connection& connection, std::string_view table,
                                    std::string_view declared_type, std::int64_t notnull, std::int64_t pk);

// True when SQLite's column affinity of `declared_type` is the one of `key_type`: INTEGER for
// Int64, TEXT for Text, BLOB for Binary. REAL and NUMERIC affinities match no key type.
bool declared_type_matches_key_type(ShardKeyType key_type, std::string_view declared_type) noexcept;

// True when `column` of `table` is exactly "INTEGER PRIMARY KEY AUTOINCREMENT" (the native_range_v1
// form): one visible column of that exact name, no default, the first primary-key column,
// declared type "INTEGER" in any case, AUTOINCREMENT set. A missing table or column is an error.
Result<bool> is_exact_autoincrement_key(platform::Connection& connection, std::string_view table,
                                        std::string_view column);
// The same shape without AUTOINCREMENT (the hilo_v1 form).
Result<bool> is_exact_rowid_key(platform::Connection& connection, std::string_view table, std::string_view column);

// True when SQLite reports the collation of `column` as "BINARY" in any case (a column without a
// collation clause reports BINARY).
Result<bool> has_binary_collation(platform::Connection& connection, std::string_view table, std::string_view column);

// Every unique index of the Sharded `table` has the shard key `key_column` (byte for byte) as a
// key column with BINARY collation, and a primary key outside any index (a rowid alias) is the
// shard key; else FailedPrecondition naming the index or the primary key.
Result<void> check_sharded_unique_keys(platform::Connection& connection, std::string_view table,
                                       std::string_view key_column);

}  // namespace velkoro::storage

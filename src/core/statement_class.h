// Statement behaviour classes: what kind of work a statement is (read, write, schema or
// session), how an INSERT treats a table's generated key column and whether an UPDATE assigns
// the shard-key column. Pure inspections of the syntax tree; nothing is looked up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sql/sql_ast.h"
#include "sql/normalizer.h"

namespace velkoro::core {

enum class Behavior : std::uint8_t { Read = 0, Write = 1, Schema = 2, Session = 3 };

// "read", "write", "schema", "session".
std::string_view behavior_word(Behavior behavior) noexcept;

// Statement kind codes within each behaviour.
inline constexpr std::uint8_t kReadSelect = 0;
inline constexpr std::uint8_t kWriteInsert = 0;
inline constexpr std::uint8_t kWriteUpdate = 1;
inline constexpr std::uint8_t kWriteDelete = 2;
inline constexpr std::uint8_t kSchemaCreateTable = 0;
inline constexpr std::uint8_t kSchemaCreateIndex = 1;
inline constexpr std::uint8_t kSessionBegin = 0;
inline constexpr std::uint8_t kSessionCommit = 1;
inline constexpr std::uint8_t kSessionRollback = 2;

struct StatementBehavior {
  Behavior behavior = Behavior::Read;
  std::uint8_t kind = 0;
  bool operator==(const StatementBehavior&) const = default;
};

// How an INSERT treats a table's generated column.
enum class GeneratedKeyShape : std::uint8_t {
  ExplicitColumn = 0,    // the column list names it
  OmittedSingleRow = 1,  // not named, one VALUES row
  OmittedMultiRow = 2,   // not named, two or more VALUES rows
  NotInsert = 3,
};

// How a statement touches the shard-key column of its table.
enum class ShardKeyAssignment : std::uint8_t {
  UpdateKeepsKey = 0,
  UpdateAssignsKey = 1,
  Insert = 2,
  Delete = 4,
  Other = 5,  // any other statement, or a table without a shard key
};

// The class of one statement; Internal "validated SQL contains an unclassified statement type"
// for a statement kind outside the classes.
Result<StatementBehavior> classify_statement(const platform::sql::Statement& statement);

// The classes of all statements in order. No statement is InvalidArgument; with two or more
// statements, the first that is not a read fails with Unsupported "statement {i} has {word}
// behavior; multi-statement requests may contain only read statements".
Result<std::vector<StatementBehavior>> classify_batch(const platform::sql::StatementList& statements);

// How statement `statement_index` of `normalized` treats the generated column `generated_column`.
// A listed rowid, oid or _rowid_ supplies the column as well: a generated column is the table's
// INTEGER PRIMARY KEY. A quoted column spelling that SQLite would resolve to the generated column but that is not
// byte-equal to it is refused (InvalidQuery).
Result<GeneratedKeyShape> generated_key_routing_policy(const sql::NormalizedSql& normalized,
                                                       std::size_t statement_index,
                                                       std::string_view generated_column);

// How statement `statement_index` of `normalized` touches the shard-key column `key_column`.
// An UPDATE assigns the key when a SET target names the column the way SQLite resolves it: in
// any quoting and any ASCII letter case. A target rowid, oid or _rowid_ assigns it as well: the
// key column may be the table's INTEGER PRIMARY KEY, which the catalog does not record. Either
// way the stored row would otherwise keep a key that no longer routes to its shard.
Result<ShardKeyAssignment> shard_key_assignment(const sql::NormalizedSql& normalized, std::size_t statement_index,
                                                std::string_view key_column);

// Internal "normalized SQL metadata is inconsistent during routing policy inspection".
EngineError routing_metadata_inconsistent();

}  // namespace velkoro::core

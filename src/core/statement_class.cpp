/*
 * Maps parsed SQL statements to behaviour classes and inspects INSERT and UPDATE trees for
 * routing. classify_statement gives the class of one statement, and classify_batch applies it to a
 * request in order, then enforces the read-only rule for requests of two or more statements.
 * generated_key_routing_policy and shard_key_assignment both index into the parsed statements of a
 * NormalizedSql, answer an out-of-range index with routing_metadata_inconsistent, and read only
 * column names from the tree.
 */
#include "core/statement_class.h"

#include "common/format.h"
#include "sql/inference.h"

namespace velkoro::core {

namespace ast = platform::sql;

std::string_view behavior_word(Behavior behavior) noexcept {
  switch (behavior) {
    case Behavior::Read:
      return "read";
    case Behavior::Write:
      return "write";
    case Behavior::Schema:
      return "schema";
    case Behavior::Session:
      return "session";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer, so
  // every input still yields a word.
  return "unknown";
}

// Kind codes are numbered within their behaviour and repeat across behaviours: Select, Insert,
// CreateTable and Begin all carry 0, so only the pair identifies a class.
Result<StatementBehavior> classify_statement(const ast::Statement& statement) {
  switch (statement.kind) {
    case ast::StatementKind::Select:
      return StatementBehavior{Behavior::Read, kReadSelect};
    case ast::StatementKind::Insert:
      return StatementBehavior{Behavior::Write, kWriteInsert};
    case ast::StatementKind::Update:
      return StatementBehavior{Behavior::Write, kWriteUpdate};
    case ast::StatementKind::Delete:
      return StatementBehavior{Behavior::Write, kWriteDelete};
    case ast::StatementKind::CreateTable:
      return StatementBehavior{Behavior::Schema, kSchemaCreateTable};
    case ast::StatementKind::CreateIndex:
      return StatementBehavior{Behavior::Schema, kSchemaCreateIndex};
    case ast::StatementKind::Begin:
      return StatementBehavior{Behavior::Session, kSessionBegin};
    case ast::StatementKind::Commit:
      return StatementBehavior{Behavior::Session, kSessionCommit};
    case ast::StatementKind::Rollback:
      return StatementBehavior{Behavior::Session, kSessionRollback};
    default:
      return fail(ErrorKind::Internal, "validated SQL contains an unclassified statement type");
  }
}

Result<std::vector<StatementBehavior>> classify_batch(const ast::StatementList& statements) {
  // An empty list, as from a request of only ";", is refused before anything is classified.
  if (statements.empty())
    return fail(ErrorKind::InvalidArgument, "a SQL request must contain at least one top-level statement");
  std::vector<StatementBehavior> classes;
  classes.reserve(statements.size());
  for (const ast::Statement* statement : statements) {
    auto behavior = VK_TRY(classify_statement(*statement));
    classes.push_back(behavior);
  }
  // The rule applies only with two or more statements, so a lone write, schema or session
  // statement passes. The first non-read is named by its 1-based position: for SELECT; CREATE
  // TABLE; COMMIT, i is 1 and the message names statement 2 with schema behavior.
  if (classes.size() >= 2) {
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (classes[i].behavior == Behavior::Read) continue;
      return fail(ErrorKind::Unsupported,
                  strformat("statement {} has {} behavior; multi-statement requests may contain only read statements",
                            i + 1, behavior_word(classes[i].behavior)));
    }
  }
  return classes;
}

EngineError routing_metadata_inconsistent() {
  return EngineError(ErrorKind::Internal, "normalized SQL metadata is inconsistent during routing policy inspection");
}

Result<GeneratedKeyShape> generated_key_routing_policy(const sql::NormalizedSql& normalized,
                                                       std::size_t statement_index,
                                                       std::string_view generated_column) {
  // An index past the last statement, such as 1 for a one-statement request, is an internal
  // inconsistency rather than a query error.
  if (statement_index >= normalized.parsed.statements.size()) return std::unexpected(routing_metadata_inconsistent());
  const ast::Statement& statement = normalized.parsed.statements[statement_index];
  // Any other kind, including an UPDATE that sets the column, answers NotInsert.
  if (statement.kind != ast::StatementKind::Insert) return GeneratedKeyShape::NotInsert;
  const auto& insert = statement.as<ast::InsertStatement>();
  // The loop does not stop at a match, so a later quoted alias of the generated column is still
  // refused, as with (id, [Id]).
  bool matched = false;
  for (const ast::Identifier& column : insert.columns) {
    // A listed column with no name text is reported through inference_metadata_mismatch.
    if (!column.present()) return std::unexpected(sql::inference_metadata_mismatch());
    // A generated column is the table's INTEGER PRIMARY KEY, so a rowid alias supplies it too.
    if (sql::identifier_matches_column(column, generated_column) || sql::is_rowid_alias(column.text)) {
      matched = true;
    } else if (column.quoted() && sql::ascii_iequal(column.text, generated_column)) {
      // SQLite resolves column names without regard to case, so this spelling writes the
      // generated column although it does not name it exactly.
      return fail(ErrorKind::InvalidQuery,
                  "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column");
    }
  }
  if (matched) return GeneratedKeyShape::ExplicitColumn;
  // With the column omitted, the keys come from VALUES rows; any other source, or no rows, cannot
  // be shaped.
  if (insert.source != ast::InsertSourceKind::Values || insert.rows.empty())
    return std::unexpected(routing_metadata_inconsistent());
  // VALUES (1), (2) gives OmittedMultiRow; a single row gives OmittedSingleRow.
  return insert.rows.size() == 1 ? GeneratedKeyShape::OmittedSingleRow : GeneratedKeyShape::OmittedMultiRow;
}

Result<ShardKeyAssignment> shard_key_assignment(const sql::NormalizedSql& normalized, std::size_t statement_index,
                                                std::string_view key_column) {
  if (statement_index >= normalized.parsed.statements.size()) return std::unexpected(routing_metadata_inconsistent());
  const ast::Statement& statement = normalized.parsed.statements[statement_index];
  // INSERT and DELETE are answered by kind alone; only UPDATE needs its SET list read.
  switch (statement.kind) {
    case ast::StatementKind::Insert:
      return ShardKeyAssignment::Insert;
    case ast::StatementKind::Delete:
      return ShardKeyAssignment::Delete;
    case ast::StatementKind::Update:
      break;
    default:
      return ShardKeyAssignment::Other;
  }
  const auto& update = statement.as<ast::UpdateStatement>();
  bool assigns = false;
  for (const ast::Assignment& assignment : update.set) {
    // Only single-column, unparenthesised targets are handled; anything else is reported as
    // inconsistent metadata.
    if (assignment.parenthesized || assignment.columns.size() != 1)
      return std::unexpected(routing_metadata_inconsistent());
    const ast::Identifier& target = assignment.columns[0];
    if (!target.present()) return std::unexpected(sql::inference_metadata_mismatch());
    // SQLite resolves a SET target without regard to ASCII case, quoted or not, so any
    // spelling that SQLite would write through counts as assigning the key; so does a rowid
    // alias, which writes the key column when that is the INTEGER PRIMARY KEY.
    if (sql::ascii_iequal(target.text, key_column) || sql::is_rowid_alias(target.text)) assigns = true;
  }
  // One matching target anywhere in SET is enough: SET v = 2, `K` = 1 assigns the key, while
  // rowids and koid match neither the key nor a rowid alias.
  return assigns ? ShardKeyAssignment::UpdateAssignsKey : ShardKeyAssignment::UpdateKeepsKey;
}

}  // namespace velkoro::core

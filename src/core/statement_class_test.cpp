/*
 * Checks the statement classifier and the two routing inspections against SQL parsed in the SQLite
 * dialect. Most cases go through the fixture's translate, which yields a NormalizedSql. Where that
 * path would reject the input, a NormalizedSql is built by hand from parse_sql so the inspections
 * can still be reached. Each table-driven loop records its SQL text, so a failing case names
 * itself.
 */
#include "core/statement_class.h"

#include <gtest/gtest.h>

#include "core/plan_test_fixture.h"

namespace velkoro::core {
namespace {

using sql::testing::translate;

// Each case is a single statement, so the multi-statement rule never applies and the result is a
// one-element vector; the expected kinds are the per-behaviour codes, which restart at 0.
TEST(StatementClass, ClassifiesEveryKind) {
  struct Case {
    std::string sql;
    Behavior behavior;
    std::uint8_t kind;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", Behavior::Read, 0},          {"INSERT INTO t (k) VALUES (1)", Behavior::Write, 0},
      {"UPDATE t SET v = 1", Behavior::Write, 1}, {"DELETE FROM t", Behavior::Write, 2},
      {"CREATE TABLE x (a INTEGER)", Behavior::Schema, 0}, {"CREATE INDEX i ON x (a)", Behavior::Schema, 1},
      {"BEGIN", Behavior::Session, 0},         {"COMMIT", Behavior::Session, 1},
      {"ROLLBACK", Behavior::Session, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = sql::parse_sql(c.sql, sql::SqlDialect::SQLite);
    ASSERT_TRUE(parsed.has_value());
    auto classes = classify_batch(parsed->statements);
    ASSERT_TRUE(classes.has_value());
    EXPECT_EQ(*classes, (std::vector<StatementBehavior>{{c.behavior, c.kind}}));
  }
  auto pragma = sql::parse_sql("PRAGMA user_version", sql::SqlDialect::SQLite);
  ASSERT_TRUE(pragma.has_value());
  auto unclassified = classify_statement(pragma->statements[0]);
  ASSERT_FALSE(unclassified.has_value());
  EXPECT_EQ(unclassified.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(unclassified.error().diagnostic(), "validated SQL contains an unclassified statement type");
}

// Two SELECTs pass, and each failing case expects the first non-read to be named by its 1-based
// position and behaviour word.
TEST(StatementClass, MultiStatementRequestsHoldOnlyReads) {
  // The parse result is dereferenced without a check, so every text here is expected to parse.
  auto parse = [](const std::string& text) { return std::move(*sql::parse_sql(text, sql::SqlDialect::SQLite)); };
  auto reads = classify_batch(parse("SELECT 1; SELECT 2").statements);
  ASSERT_TRUE(reads.has_value());
  EXPECT_EQ(reads->size(), 2u);
  struct Case {
    std::string sql;
    std::string message;
  };
  // In the third case COMMIT also breaks the rule, but only statement 2, the CREATE TABLE, is
  // reported.
  const std::vector<Case> cases = {
      {"SELECT 1; DELETE FROM t",
       "statement 2 has write behavior; multi-statement requests may contain only read statements"},
      {"BEGIN; SELECT 1", "statement 1 has session behavior; multi-statement requests may contain only read statements"},
      {"SELECT 1; CREATE TABLE x (a INTEGER); COMMIT",
       "statement 2 has schema behavior; multi-statement requests may contain only read statements"},
  };
  for (const Case& c : cases) {
    auto classes = classify_batch(parse(c.sql).statements);
    ASSERT_FALSE(classes.has_value()) << c.sql;
    EXPECT_EQ(classes.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(classes.error().diagnostic(), c.message);
  }
  // A lone semicolon gives no top-level statements, which is InvalidArgument rather than
  // Unsupported.
  auto empty = classify_batch(parse(";").statements);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(empty.error().diagnostic(), "a SQL request must contain at least one top-level statement");
  // One statement of any class passes.
  EXPECT_TRUE(classify_batch(parse("CREATE INDEX i ON x (a)").statements).has_value());
}

// "id" is the generated column throughout: unquoted case variants, the exactly quoted name and the
// rowid aliases all count as naming it.
TEST(StatementClass, GeneratedKeyShapes) {
  struct Case {
    std::string sql;
    GeneratedKeyShape shape;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (id, v) VALUES (1, 'a')", GeneratedKeyShape::ExplicitColumn},
      {"INSERT INTO t (ID, v) VALUES (1, 'a')", GeneratedKeyShape::ExplicitColumn},
      {"INSERT INTO t (v, \"id\") VALUES ('a', 1)", GeneratedKeyShape::ExplicitColumn},
      // The generated column is the INTEGER PRIMARY KEY, which a rowid alias writes.
      {"INSERT INTO t (rowid, v) VALUES (1, 'a')", GeneratedKeyShape::ExplicitColumn},
      {"INSERT INTO t (v, \"_ROWID_\") VALUES ('a', 1)", GeneratedKeyShape::ExplicitColumn},
      {"INSERT INTO t (v) VALUES ('a')", GeneratedKeyShape::OmittedSingleRow},
      {"INSERT INTO t (v) VALUES ('a'), ('b')", GeneratedKeyShape::OmittedMultiRow},
      {"SELECT 1", GeneratedKeyShape::NotInsert},
      {"UPDATE t SET id = 1", GeneratedKeyShape::NotInsert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto translated = translate(c.sql);
    ASSERT_TRUE(translated.has_value()) << translated.error().diagnostic();
    auto shape = generated_key_routing_policy(translated->normalized, 0, "id");
    ASSERT_TRUE(shape.has_value()) << shape.error().diagnostic();
    EXPECT_EQ(*shape, c.shape);
  }
  // Without a column list (parsed only: the subset check requires a list) the row count decides.
  auto parsed = sql::parse_sql("INSERT INTO t VALUES (1), (2)", sql::SqlDialect::SQLite);
  ASSERT_TRUE(parsed.has_value());
  sql::NormalizedSql bare;
  bare.parsed = std::move(*parsed);
  EXPECT_EQ(generated_key_routing_policy(bare, 0, "id"), GeneratedKeyShape::OmittedMultiRow);
  // Index 1 lies past the only statement, so the internal inconsistency message is expected.
  auto outside = generated_key_routing_policy(bare, 1, "id");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().diagnostic(), "normalized SQL metadata is inconsistent during routing policy inspection");

  // A quoted spelling that differs from the generated column only in case is refused, even
  // after an exact match.
  for (std::string sql : {"INSERT INTO t (\"ID\", v) VALUES (1, 'a')", "INSERT INTO t (id, [Id]) VALUES (1, 2)"}) {
    auto statement = sql::parse_sql(sql, sql::SqlDialect::SQLite);
    ASSERT_TRUE(statement.has_value());
    sql::NormalizedSql normalized;
    normalized.parsed = std::move(*statement);
    auto quoted = generated_key_routing_policy(normalized, 0, "id");
    ASSERT_FALSE(quoted.has_value()) << sql;
    EXPECT_EQ(quoted.error().kind(), ErrorKind::InvalidQuery);
    EXPECT_EQ(quoted.error().diagnostic(),
              "generated-key INSERT uses a quoted column spelling that SQLite aliases to the generated column");
  }
}

// "k" is the shard-key column. Every spelling that SQLite resolves to k, in any quoting or ASCII
// case, and each rowid alias counts as assigning it; names that merely contain them, such as
// rowids and koid, do not.
TEST(StatementClass, ShardKeyAssignment) {
  struct Case {
    std::string sql;
    ShardKeyAssignment assignment;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET v = 1", ShardKeyAssignment::UpdateKeepsKey},
      {"UPDATE t SET K = 1", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET k = 1", ShardKeyAssignment::UpdateAssignsKey},
      // SQLite resolves a quoted target without regard to case too: "K" writes the column k.
      {"UPDATE t SET \"K\" = 1", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET [k] = 1, v = 2", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET v = 2, `K` = 1", ShardKeyAssignment::UpdateAssignsKey},
      // rowid and its aliases write the key column when it is the INTEGER PRIMARY KEY, which
      // the catalog does not record.
      {"UPDATE t SET rowid = 1", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET OID = 1", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET \"_rowid_\" = 1", ShardKeyAssignment::UpdateAssignsKey},
      {"UPDATE t SET rowids = 1, koid = 2", ShardKeyAssignment::UpdateKeepsKey},
      {"INSERT INTO t (k) VALUES (1)", ShardKeyAssignment::Insert},
      {"DELETE FROM t", ShardKeyAssignment::Delete},
      {"SELECT * FROM t", ShardKeyAssignment::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto translated = translate(c.sql);
    ASSERT_TRUE(translated.has_value()) << translated.error().diagnostic();
    auto assignment = shard_key_assignment(translated->normalized, 0, "k");
    ASSERT_TRUE(assignment.has_value());
    EXPECT_EQ(*assignment, c.assignment);
  }
  // An index past the only statement is an Internal error, not Other.
  auto translated = translate("SELECT 1");
  ASSERT_TRUE(translated.has_value());
  auto outside = shard_key_assignment(translated->normalized, 1, "k");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace velkoro::core

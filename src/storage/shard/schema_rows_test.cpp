#include "storage/shard/schema_rows.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {

using platform::SqliteFailure;
using platform::Statement;
namespace {

using platform::testing::ScratchDatabaseTest;

// The fixture reaches its connection through db_, which comes from ScratchDatabaseTest; every test
// here runs on that one scratch database.
class SchemaRowsTest : public ScratchDatabaseTest {
 protected:
  // The first row of `sql`, ready for a reader.
  Statement first_row(std::string_view sql) {
    // EXPECT rather than ASSERT is used here because gtest's ASSERT macros can return only from a
    // void function, and this one returns the statement.
    auto statement = Statement::prepare(*db_, sql);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    // The step must succeed and report a row (true); false would mean the query produced no rows,
    // leaving nothing for a reader.
    EXPECT_TRUE(row && *row);
    return std::move(*statement);
  }
};

// Readers never coerce: each accepts exactly one storage class (optional text also NULL).
TEST_F(SchemaRowsTest, ColumnReadersAcceptOnlyTheirStorageClass) {
  // One value of each storage class: INTEGER 7, TEXT '7', BLOB x'07', NULL and REAL 2.5, then a
  // BLOB cast to TEXT whose byte is not valid UTF-8. Column 6 lies past the row's six columns.
  Statement row = first_row("SELECT 7, '7', x'07', NULL, 2.5, CAST(x'ff' AS TEXT)");
  // Each flag says whether the matching reader succeeds on that column; the boolean reader shares
  // the integer flag because it accepts only INTEGER.
  struct Case {
    int column;
    bool integer, text, optional_text, blob;
  };
  const Case cases[] = {
      {0, true, false, false, false},  // INTEGER
      {1, false, true, true, false},   // TEXT
      {2, false, false, false, true},  // BLOB
      {3, false, false, true, false},  // NULL
      {4, false, false, false, false}, // REAL
      {5, false, false, false, false}, // TEXT that is not UTF-8
      {6, false, false, false, false}, // beyond the row
  };
  // SCOPED_TRACE tags any failure with the column index, so a wrong flag points at its own case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(read_integer_column(row, c.column).has_value(), c.integer);
    EXPECT_EQ(read_boolean_column(row, c.column).has_value(), c.integer);
    EXPECT_EQ(read_text_column(row, c.column).has_value(), c.text);
    EXPECT_EQ(read_optional_text_column(row, c.column).has_value(), c.optional_text);
    EXPECT_EQ(read_blob_column(row, c.column).has_value(), c.blob);
  }
  // The text '7' is refused by the integer reader instead of being read as 7.
  EXPECT_EQ(read_integer_column(row, 1).error().condition(), SqliteFailure::Condition::InvalidColumnType);
  EXPECT_EQ(read_text_column(row, 5).error().condition(), SqliteFailure::Condition::Utf8Error);
  EXPECT_EQ(read_text_column(row, 6).error().condition(), SqliteFailure::Condition::InvalidColumnIndex);
  EXPECT_EQ(*read_text_column(row, 1), "7");
  EXPECT_EQ(*read_blob_column(row, 2), Bytes{7});
  EXPECT_FALSE(read_optional_text_column(row, 3)->has_value());
}

// In table c, column a names only the parent table, so SQLite reports no parent column for it,
// while b names p(id) and adds ON DELETE CASCADE.
TEST_F(SchemaRowsTest, ForeignKeyRowReadsAnAbsentParentColumnButNoOtherNull) {
  ASSERT_TRUE(db_->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c(a INTEGER REFERENCES p, b INTEGER REFERENCES p(id) ON DELETE CASCADE);"));
  auto rows = query_rows(db_->handle(),
                         "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete, \"match\" "
                         "FROM pragma_foreign_key_list(?1) ORDER BY id, seq",
                         "c", read_foreign_key_row);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  // SQLite numbers the keys from the last declared one.
  EXPECT_EQ((*rows)[0], (ForeignKeyRow{0, 0, "p", "b", "id", "NO ACTION", "CASCADE", "NONE"}));
  // Column a's key has no parent column, so `to` is absent; with no action declared, both actions
  // read NO ACTION.
  EXPECT_EQ((*rows)[1], (ForeignKeyRow{1, 0, "p", "a", std::nullopt, "NO ACTION", "NO ACTION", "NONE"}));

  // NULL in `from`, a required field, is refused. Only `to` of the foreign-key row takes NULL.
  Statement null_from = first_row("SELECT 0, 0, 'p', NULL, 'id', 'NO ACTION', 'NO ACTION', 'NONE'");
  EXPECT_EQ(read_foreign_key_row(null_from).error().condition(), SqliteFailure::Condition::InvalidColumnType);
}

TEST_F(SchemaRowsTest, IndexKeyColumnOnAnExpressionHasNoName) {
  // The first key column is the expression lower(a), and the second is the plain column b with a
  // declared collation.
  ASSERT_TRUE(db_->exec("CREATE TABLE t(a TEXT, b TEXT); CREATE INDEX t_expr ON t(lower(a), b COLLATE NOCASE);"));
  auto rows = query_rows(db_->handle(), "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
                         "t_expr", read_index_column_row);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  // The expression key has no column name, so name is absent; its collation is not checked.
  EXPECT_FALSE((*rows)[0].name.has_value());
  EXPECT_EQ((*rows)[1], (IndexColumnRow{"b", "NOCASE"}));
}

TEST_F(SchemaRowsTest, ShapeAndUniqueIndexRows) {
  // Composite key (k, e) gives k pk 1 and e pk 2. The generated column g is listed by table_xinfo
  // with a non-zero hidden flag. UNIQUE (e) and the composite key each yield a unique index.
  ASSERT_TRUE(db_->exec("CREATE TABLE t(k INTEGER NOT NULL, e TEXT, g AS (k + 1), PRIMARY KEY (k, e), UNIQUE (e))"));
  auto shapes = query_rows(db_->handle(),
                           "SELECT name, type, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1) ORDER BY cid",
                           "t", read_column_shape_row);
  ASSERT_TRUE(shapes) << shapes.error().text();
  ASSERT_EQ(shapes->size(), 3u);
  EXPECT_EQ((*shapes)[0], (ColumnShape{"k", "INTEGER", 1, 1, 0}));
  EXPECT_EQ((*shapes)[1], (ColumnShape{"e", "TEXT", 0, 2, 0}));
  EXPECT_NE((*shapes)[2].hidden, 0);

  auto unique = query_rows(db_->handle(),
                           "SELECT name, origin FROM pragma_index_list(?1) WHERE \"unique\" <> 0 ORDER BY seq",
                           "t", read_unique_index_row);
  ASSERT_TRUE(unique) << unique.error().text();
  ASSERT_EQ(unique->size(), 2u);
  // The origins are sorted before comparing, so the test does not depend on the order in which
  // SQLite lists the two indexes.
  std::vector<std::string> origins{(*unique)[0].origin, (*unique)[1].origin};
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::string>{"pk", "u"}));
}

TEST_F(SchemaRowsTest, ShardMetadataRowRefusesATextLayoutId) {
  // The second row stores layout_id as TEXT, a storage class the blob reader refuses.
  ASSERT_TRUE(db_->exec("CREATE TABLE velkoro_shard_metadata(singleton INTEGER, layout_id BLOB, shard_id INTEGER);"
                        "INSERT INTO velkoro_shard_metadata VALUES (1, x'0102', 3), (2, 'text', 4);"));
  auto rows = query_rows(db_->handle(),
                         "SELECT singleton, layout_id, shard_id FROM velkoro_shard_metadata ORDER BY singleton LIMIT 3",
                         std::nullopt, read_shard_metadata_row);
  ASSERT_FALSE(rows);  // the whole collection fails at the second row
  EXPECT_EQ(rows.error().condition(), SqliteFailure::Condition::InvalidColumnType);

  // A row of the right classes reads back field for field.
  Statement good = first_row("SELECT 1, x'0102', 3");
  EXPECT_EQ(*read_shard_metadata_row(good), (ShardMetadataRow{1, Bytes{1, 2}, 3}));
}

TEST_F(SchemaRowsTest, SchemaObjectAndXinfoRowsTakeNullWhereOptional) {
  // SchemaObjectRow takes a NULL sql, while PersistentSchemaRow refuses the same NULL, because its
  // sql field is required.
  Statement object = first_row("SELECT 'table', 'velkoro_shard_metadata', NULL");
  EXPECT_EQ(*read_schema_object_row(object), (SchemaObjectRow{"table", "velkoro_shard_metadata", std::nullopt}));
  Statement persistent = first_row("SELECT 'table', 't', NULL");
  EXPECT_FALSE(read_persistent_schema_row(persistent));
  // Only default_value is NULL here, and the xinfo row accepts that as absent.
  Statement xinfo = first_row("SELECT 0, 'singleton', 'INTEGER', 1, NULL, 1, 0");
  EXPECT_EQ(*read_table_xinfo_row(xinfo), (TableXinfoRow{0, "singleton", "INTEGER", 1, std::nullopt, 1, 0}));
}

TEST_F(SchemaRowsTest, TextRowsCollectEveryRowOrTheFirstFailure) {
  // integrity_check on a healthy scratch database yields one row, "ok".
  auto ok = query_text_rows(db_->handle(), "PRAGMA main.integrity_check(1)", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, std::vector<std::string>{"ok"});

  // The middle row is INTEGER 2, so no partial vector is returned; the whole collection fails with
  // the type error.
  auto mixed = query_text_rows(db_->handle(), "SELECT 'a' UNION ALL SELECT 2 UNION ALL SELECT 'c'", std::nullopt);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().condition(), SqliteFailure::Condition::InvalidColumnType);
}

TEST_F(SchemaRowsTest, BooleanQueryReadsOneIntegerValue) {
  // The texts bind to ?1 and ?2 in order. EXISTS over 'a' = 'a' is 1, giving true; 'a' = 'b' is 0,
  // giving false.
  EXPECT_EQ(query_boolean(db_->handle(), "SELECT EXISTS(SELECT 1 WHERE ?1 = ?2)", {"a", "a"}), true);
  EXPECT_EQ(query_boolean(db_->handle(), "SELECT ?1 = 'b'", {"a"}), false);
  // A TEXT result is refused by the boolean reader rather than judged by its content.
  EXPECT_EQ(query_boolean(db_->handle(), "SELECT 'yes'").error().condition(),
            SqliteFailure::Condition::InvalidColumnType);
  // WHERE 0 yields no row, which is QueryReturnedNoRows rather than false.
  EXPECT_EQ(query_boolean(db_->handle(), "SELECT 1 WHERE 0").error().condition(),
            SqliteFailure::Condition::QueryReturnedNoRows);
}

}  // namespace
}  // namespace velkoro::storage

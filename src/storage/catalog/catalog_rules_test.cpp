// The catalog rules on small hand-built shard schemas: the authoritative catalog validation, the
// foreign-key rules and the shard-key column and index rules, each case with its exact kind and
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"
#include "storage/catalog/catalog_validation.h"
#include "storage/catalog/foreign_key_rules.h"
#include "storage/catalog/shard_key_rules.h"

namespace velkoro::storage {
namespace {

using platform::Connection;
using platform::testing::ScratchDir;

// One catalog table of a case.
struct TableSpec {
  // The name the catalog records. Physical table names on the shard are compared with it exactly,
  // so Orders does not satisfy orders.
  std::string name;
  // Global by default. Sharded adds a key column. Catalog declares a table that must have no
  // physical table or view of the same name on the shard.
  Placement placement = Placement::Global;
  // Shard-key column, also used as the column a generated-id policy names; empty for Global and
  // Catalog specs.
  std::string key;
  ShardKeyType key_type = ShardKeyType::Int64;
  GeneratedIdPolicy policy = GeneratedIdPolicy::None;
  // An active table's id goes into BuiltCatalog's native_range or hilo list; an inactive one only
  // carries its policy in the catalog.
  bool active = false;  // the policy is active
  // Logical database id; build_catalog declares 1 as default and 2 as other.
  std::uint64_t database = 1;
};

// The brace initialiser is positional and follows TableSpec's field order, so reordering the
// fields changes what these values mean.
TableSpec global(std::string name, std::uint64_t database = 1) {
  return {std::move(name), Placement::Global, "", ShardKeyType::Int64, GeneratedIdPolicy::None, false, database};
}
// A Catalog table in database 1 with no key and no policy.
TableSpec catalog_only(std::string name) {
  TableSpec spec;
  spec.name = std::move(name);
  spec.placement = Placement::Catalog;
  return spec;
}
// The fields left out keep their defaults: policy None, inactive, database 1.
TableSpec sharded(std::string name, std::string key, ShardKeyType type = ShardKeyType::Int64) {
  return {std::move(name), Placement::Sharded, std::move(key), type};
}
// Takes a spec by value and returns it with a policy, so it nests as generated(sharded(...),
// policy, active).
TableSpec generated(TableSpec table, GeneratedIdPolicy policy, bool active) {
  table.policy = policy;
  table.active = active;
  return table;
}

// What validate_authoritative_catalog is given: the catalog, plus the ids of tables whose policy
// is active, split by policy.
struct BuiltCatalog {
  core::LogicalCatalog catalog;
  std::vector<std::uint64_t> native_range;
  std::vector<std::uint64_t> hilo;
};

BuiltCatalog build_catalog(const std::vector<TableSpec>& specs) {
  BuiltCatalog built;
  std::vector<core::CatalogTable> tables;
  std::uint64_t next_id = 1;
  for (const TableSpec& spec : specs) {
    core::CatalogTable table;
    table.table_name = spec.name;
    // Ids follow the spec order, not the sorted order. In {global("b"), global("a")}, b gets id 1
    // and a gets id 2 even though sorting puts a first.
    table.table_id = next_id++;
    table.database_id = spec.database;
    switch (spec.placement) {
      case Placement::Sharded: table.placement = core::TablePlacement::sharded(spec.key, spec.key_type); break;
      case Placement::Global: table.placement = core::TablePlacement::global(); break;
      case Placement::Catalog: table.placement = core::TablePlacement::catalog(); break;
    }
    // The policy always enters the catalog, naming spec.key as its column. Only an active policy
    // also adds the table's id to the matching list.
    if (spec.policy == GeneratedIdPolicy::NativeRangeV1) {
      table.generated_policy = core::GeneratedPolicy::native_range_v1(spec.key);
      if (spec.active) built.native_range.push_back(table.table_id);
    } else if (spec.policy == GeneratedIdPolicy::HiloV1) {
      table.generated_policy = core::GeneratedPolicy::hilo_v1(spec.key);
      if (spec.active) built.hilo.push_back(table.table_id);
    }
    tables.push_back(std::move(table));
  }
  // The catalog receives its tables ordered by database id and then name.
  std::sort(tables.begin(), tables.end(), [](const core::CatalogTable& a, const core::CatalogTable& b) {
    return std::tie(a.database_id, a.table_name) < std::tie(b.database_id, b.table_name);
  });
  // Both databases, default as 1 and other as 2, are always declared, even when no table uses
  // database 2.
  built.catalog = core::LogicalCatalog({{"default", 1}, {"other", 2}}, std::move(tables), 0);
  return built;
}

// A fresh shard-like database with foreign-key enforcement on, the metadata table, and `schema`.
struct Shard {
  // Declared before db, so the directory exists when the connection opens and is removed only
  // after the connection is destroyed.
  ScratchDir dir;
  Connection db;
  explicit Shard(const std::string& schema, bool foreign_keys = true)
      : db(*Connection::open(dir.file("shard.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    auto ok = db.exec(std::string("PRAGMA synchronous = OFF; PRAGMA foreign_keys = ") + (foreign_keys ? "ON" : "OFF") +
                      "; CREATE TABLE velkoro_shard_metadata(singleton INTEGER PRIMARY KEY, layout_id BLOB, "
                      "shard_id INTEGER);" + schema);
    // A schema that fails to apply is recorded as a failure, but the case still goes on to
    // validation.
    EXPECT_TRUE(ok) << ok.error().text();
  }
};

// Prefix of the whole-shard and shard-key messages. The counter-function, unique-key and
// foreign-key messages are written without it.
const std::string V = "schema migration violates the authoritative table catalog: ";

struct RuleCase {
  const char* name;
  std::string schema;
  std::vector<TableSpec> tables;
  ErrorKind kind;
  std::string message;  // empty: the shard passes
  // Only the enforcement case sets this false.
  bool foreign_keys = true;
};

// Short names that keep the case table narrow.
constexpr ErrorKind FP = ErrorKind::FailedPrecondition;
constexpr ErrorKind DC = ErrorKind::DataCorruption;
constexpr ErrorKind OK = ErrorKind::Internal;  // unused when the message is empty

// Parent whose id is an INTEGER PRIMARY KEY, and so the target of implicit references. Its code
// column has no unique index.
const std::string kTenants = "CREATE TABLE tenants(id INTEGER PRIMARY KEY, code TEXT);";
// A text-keyed parent, used where the key types of parent and child differ.
const std::string kTenantsText = "CREATE TABLE tenants(id TEXT NOT NULL PRIMARY KEY);";

// Each case gives a shard schema, the catalog's tables, and the expected kind and message. An
// empty message means the shard must pass, and the kind is then ignored.
std::vector<RuleCase> rule_cases() {
  using enum GeneratedIdPolicy;
  // With a and b both missing, only a is named. A view named Prefs shadows catalog table prefs
  // despite the letter case. Foreign keys are numbered from 0, so a table's only key is foreign
  // key 0. With enforcement off, even a shard without foreign keys fails as Internal.
  return {
      // ---- whole-shard rules ----
      {"empty catalog ignores everything",
       "CREATE TABLE a(x); CREATE TRIGGER tr AFTER INSERT ON a BEGIN SELECT 1; END;", {}, OK, ""},
      {"catalog-only tables and nothing physical", "", {catalog_only("prefs")}, OK, ""},
      {"catalog-only tables and a stray table", "CREATE TABLE audit(x);", {catalog_only("prefs")}, FP,
       V + "found undeclared table audit"},
      {"trigger before any table", "CREATE TABLE zz(x); CREATE TRIGGER tr AFTER INSERT ON zz BEGIN SELECT 1; END;",
       {global("orders")}, FP, V + "application triggers are not supported"},
      {"virtual table has its own message", "CREATE TABLE orders(x); CREATE VIRTUAL TABLE v USING fts5(a);",
       {global("orders")}, FP, V + "virtual tables are not supported"},
      {"missing and undeclared", "CREATE TABLE audit(x);", {global("orders")}, FP,
       V + "missing table orders and found undeclared table audit"},
      {"two missing name the smaller", "", {global("b"), global("a")}, FP, V + "missing table a"},
      {"names compare exactly", "CREATE TABLE Orders(x);", {global("orders")}, FP,
       V + "missing table orders and found undeclared table Orders"},
      {"one name declared in two databases", "CREATE TABLE t(x);", {global("t"), global("t", 2)}, OK, ""},
      {"views are outside the table set", "CREATE TABLE t(x); CREATE VIEW w AS SELECT 1;", {global("t")}, OK, ""},
      {"view shadows a catalog table", "CREATE TABLE t(x); CREATE VIEW Prefs AS SELECT 1;",
       {global("t"), catalog_only("prefs")}, FP, V + "catalog table prefs has a physical shadow"},
      {"counter function in a table", "CREATE TABLE t(x CHECK (x > last_insert_rowid()));", {global("t")}, FP,
       "table t cannot participate in stateless catalog write reuse"},
      {"counter function in a default", "CREATE TABLE t(x); CREATE TABLE u(y DEFAULT (changes()));",
       {global("t"), global("u")}, FP, "table u cannot participate in stateless catalog write reuse"},

      // ---- shard-key rules ----
      {"shard key differs in case", "CREATE TABLE orders(Tenant_ID INTEGER NOT NULL);",
       {sharded("orders", "tenant_id")}, FP, V + "shard key tenant_id on table orders is missing"},
      {"generated shard key", "CREATE TABLE orders(a INTEGER, tenant_id INTEGER NOT NULL AS (a + 1) STORED);",
       {sharded("orders", "tenant_id")}, FP,
       V + "shard key tenant_id on table orders must remain a visible physically non-null column"},
      {"nullable shard key", "CREATE TABLE orders(tenant_id TEXT);", {sharded("orders", "tenant_id", ShardKeyType::Text)},
       FP, V + "shard key tenant_id on table orders must remain a visible physically non-null column"},
      {"rowid alias is non-null", "CREATE TABLE orders(tenant_id INTEGER PRIMARY KEY);",
       {sharded("orders", "tenant_id")}, OK, ""},
      {"incompatible declared type", "CREATE TABLE orders(tenant_id DECIMAL NOT NULL);",
       {sharded("orders", "tenant_id")}, FP, V + "shard key tenant_id on table orders has an incompatible SQLite declared type"},
      {"native range declared but not active", "CREATE TABLE orders(id INTEGER PRIMARY KEY);",
       {generated(sharded("orders", "id"), NativeRangeV1, false)}, OK, ""},
      {"active native range without AUTOINCREMENT", "CREATE TABLE orders(id INTEGER PRIMARY KEY);",
       {generated(sharded("orders", "id"), NativeRangeV1, true)}, FP,
       V + "shard key id on table orders must remain exactly INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"active native range in its form", "CREATE TABLE orders(id INTEGER PRIMARY KEY AUTOINCREMENT);",
       {generated(sharded("orders", "id"), NativeRangeV1, true)}, OK, ""},
      {"active hilo with AUTOINCREMENT", "CREATE TABLE orders(id INTEGER PRIMARY KEY AUTOINCREMENT);",
       {generated(sharded("orders", "id"), HiloV1, true)}, FP,
       V + "shard key id on table orders must remain exactly INTEGER PRIMARY KEY without AUTOINCREMENT"},
      {"text key without binary collation", "CREATE TABLE orders(k TEXT NOT NULL COLLATE NOCASE);",
       {sharded("orders", "k", ShardKeyType::Text)}, FP, V + "shard key k on table orders must retain SQLite BINARY collation"},
      {"integer key collation has no rule", "CREATE TABLE orders(k INTEGER NOT NULL COLLATE NOCASE);",
       {sharded("orders", "k")}, OK, ""},

      // ---- unique-key rules ----
      {"unique index without the shard key", "CREATE TABLE users(tenant_id INTEGER NOT NULL, email TEXT, UNIQUE (email));",
       {sharded("users", "tenant_id")}, FP,
       "unique index sqlite_autoindex_users_1 on sharded table users does not include shard key tenant_id"},
      {"unique index with the shard key",
       "CREATE TABLE users(tenant_id INTEGER NOT NULL, email TEXT, UNIQUE (tenant_id, email));",
       {sharded("users", "tenant_id")}, OK, ""},
      {"unique index with a folded shard key",
       "CREATE TABLE users(tenant_id INTEGER NOT NULL, email TEXT, UNIQUE (tenant_id COLLATE NOCASE, email));",
       {sharded("users", "tenant_id")}, FP,
       "unique index sqlite_autoindex_users_1 on sharded table users must use BINARY collation for shard key tenant_id"},
      {"rowid primary key is not the shard key", "CREATE TABLE orders(id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL);",
       {sharded("orders", "tenant_id")}, FP, "primary key on sharded table orders does not include shard key tenant_id"},
      {"composite primary key covers the shard key",
       "CREATE TABLE orders(tenant_id INTEGER NOT NULL, id INTEGER, PRIMARY KEY (tenant_id, id));",
       {sharded("orders", "tenant_id")}, OK, ""},
      {"no primary key at all", "CREATE TABLE orders(tenant_id INTEGER NOT NULL);", {sharded("orders", "tenant_id")}, OK,
       ""},

      // ---- foreign-key rules ----
      {"enforcement off fails even without keys", "CREATE TABLE t(x);", {global("t")}, ErrorKind::Internal,
       "SQLite foreign-key enforcement is not enabled on a validated shard connection", false},
      {"parent found in any letter case",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES Tenants(id));",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, OK, ""},
      {"parent only in another database",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES Tenants(id));",
       {sharded("orders", "tenant_id"), global("tenants", 2)}, FP,
       "foreign key 0 on table orders references missing authoritative table Tenants"},
      {"catalog-only parent", "CREATE TABLE c(a REFERENCES prefs(x));", {global("c"), catalog_only("prefs")}, FP,
       "foreign key 0 on table c references catalog-only table prefs"},
      {"global child of a sharded parent", kTenants + "CREATE TABLE c(a REFERENCES tenants(id));",
       {global("c"), sharded("tenants", "id")}, FP, "foreign key 0 on table c a Global child cannot reference a Sharded parent"},
      {"other column onto the parent key",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL, owner_id INTEGER, FOREIGN KEY (owner_id) REFERENCES tenants(id));",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, FP,
       "foreign key 0 on table orders does not map child shard key tenant_id exactly once to parent shard key id"},
      {"shard key onto another parent column",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL, FOREIGN KEY (tenant_id) REFERENCES tenants(code));",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, FP,
       "foreign key 0 on table orders does not map child shard key tenant_id exactly once to parent shard key id"},
      {"implicit parent columns resolve to the primary key",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL, FOREIGN KEY (tenant_id) REFERENCES tenants);",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, OK, ""},
      {"implicit parent columns without a primary key",
       "CREATE TABLE tenants(id INTEGER NOT NULL); CREATE TABLE orders(tenant_id INTEGER NOT NULL, FOREIGN KEY (tenant_id) REFERENCES tenants);",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, FP,
       "foreign key from orders to tenants omits referenced columns, but the parent has no matching resolvable primary key"},
      {"ON UPDATE CASCADE on the shard key",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON UPDATE CASCADE);",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, FP,
       "foreign key 0 on table orders uses ON UPDATE CASCADE on shard key tenant_id"},
      {"ON UPDATE CASCADE off the shard key towards a global parent",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL, t INTEGER REFERENCES tenants(id) ON UPDATE CASCADE);",
       {sharded("orders", "tenant_id"), global("tenants")}, OK, ""},
      {"ON DELETE SET NULL on the shard key towards a global parent",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON DELETE SET NULL);",
       {sharded("orders", "tenant_id"), global("tenants")}, FP,
       "foreign key 0 on table orders uses ON DELETE SET NULL on shard key tenant_id"},
      {"ON DELETE CASCADE on the shard key",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES tenants(id) ON DELETE CASCADE);",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, OK, ""},
      {"different key types",
       kTenantsText + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES tenants(id));",
       {sharded("orders", "tenant_id"), sharded("tenants", "id", ShardKeyType::Text)}, FP,
       "foreign key 0 on table orders maps shard keys with different authoritative types"},
      {"native range child of a hilo parent",
       kTenants + "CREATE TABLE orders(id INTEGER PRIMARY KEY AUTOINCREMENT REFERENCES tenants(id));",
       {generated(sharded("orders", "id"), NativeRangeV1, true), generated(sharded("tenants", "id"), HiloV1, true)}, FP,
       "foreign key 0 on table orders maps shard keys with different generated-ID routing domains"},
      {"hilo child of a parent without policy",
       kTenants + "CREATE TABLE orders(id INTEGER PRIMARY KEY REFERENCES tenants(id));",
       {generated(sharded("orders", "id"), HiloV1, true), sharded("tenants", "id")}, OK, ""},
      {"parent column without a unique index", "CREATE TABLE p(id INTEGER PRIMARY KEY, x INTEGER); CREATE TABLE c(a REFERENCES p(x));",
       {global("c"), global("p")}, FP, "foreign-key schema involving table c cannot be enforced by SQLite"},
      {"sharded child ends with its unique keys",
       kTenants + "CREATE TABLE orders(tenant_id INTEGER NOT NULL REFERENCES tenants(id), e TEXT UNIQUE);",
       {sharded("orders", "tenant_id"), sharded("tenants", "id")}, FP,
       "unique index sqlite_autoindex_orders_1 on sharded table orders does not include shard key tenant_id"},
  };
}

// Every case gets its own fresh shard and catalog, so no case sees another's tables. SCOPED_TRACE
// tags each failure with the case name.
TEST(CatalogRulesTest, EveryRuleWithItsKindAndMessage) {
  for (const RuleCase& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    Shard shard(c.schema, c.foreign_keys);
    BuiltCatalog built = build_catalog(c.tables);
    // Only tables marked active appear in these lists. A declared but inactive native range
    // therefore passes with a plain INTEGER PRIMARY KEY, while the same table marked active fails.
    Result<void> result =
        validate_authoritative_catalog(shard.db, built.catalog, ActiveGeneratedIdTables{built.native_range, built.hilo});
    if (c.message.empty()) {
      // The streamed diagnostic is built only when the expectation fails, so error() is read only
      // from a failed result.
      EXPECT_TRUE(result) << result.error().diagnostic();
      continue;
    }
    // ASSERT returns from the whole test body, so an unexpected success also skips every case
    // after it.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().diagnostic(), c.message);
  }
}

// The counter-function refusal wraps an inner error. The outer message names the table; the inner
// one states the general rule.
TEST(CatalogRulesTest, WrappedErrorsKeepTheirCause) {
  Shard shard("CREATE TABLE t(x CHECK (x > last_insert_rowid()));");
  BuiltCatalog built = build_catalog({global("t")});
  auto result = validate_authoritative_catalog(shard.db, built.catalog, {});
  ASSERT_FALSE(result);
  // The source is the wrapped engine error, and inner() gives its original diagnostic.
  const auto* inner = result.error().source_as<EngineErrorSource>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->inner().diagnostic(), "persistent SQLite schema expressions cannot use connection-local counter functions");

  Shard unenforceable("CREATE TABLE p(id INTEGER PRIMARY KEY, x INTEGER); CREATE TABLE c(a REFERENCES p(x));");
  // With a parent column that has no unique index, the probe fails and keeps a non-null source as
  // its cause.
  auto probed = probe_foreign_key_enforcement(unenforceable.db, "c");
  ASSERT_FALSE(probed);
  EXPECT_NE(probed.error().source(), nullptr);
}

TEST(CatalogRulesTest, ProbeQuotesTheTableName) {
  // The child table's name contains a double quote, doubled inside the quoted identifier in the
  // schema.
  Shard shard("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE \"we\"\"ird\"(a REFERENCES p(id));");
  // The raw name with a single quote is passed, so this succeeds only if the probe quotes and
  // escapes the name itself.
  EXPECT_TRUE(probe_foreign_key_enforcement(shard.db, "we\"ird"));
}

// Each row gives the expected answer for an Int64, a Text and a Binary key against one declared
// type.
TEST(ShardKeyRulesTest, DeclaredTypeAffinity) {
  struct Case {
    const char* type;
    bool int64, text, binary;
  };
  // The expected values follow SQLite's affinity rules. FLOATING POINT contains INT and so counts
  // as integer. VARCHAR and clob are text. An empty type and BLOB are blob. DOUBLE, DECIMAL and
  // STRING match no key type.
  const Case cases[] = {
      {"BIGINT", true, false, false},       {"FLOATING POINT", true, false, false},
      {"integer", true, false, false},      {"VARCHAR(64)", false, true, false},
      {"clob", false, true, false},         {"", false, false, true},
      {"BLOB", false, false, true},         {"DOUBLE", false, false, false},
      {"DECIMAL", false, false, false},     {"STRING", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(declared_type_matches_key_type(ShardKeyType::Int64, c.type), c.int64);
    EXPECT_EQ(declared_type_matches_key_type(ShardKeyType::Text, c.type), c.text);
    EXPECT_EQ(declared_type_matches_key_type(ShardKeyType::Binary, c.type), c.binary);
  }
}

TEST(ShardKeyRulesTest, ExactGeneratedKeyForms) {
  // Each table declares id in a different form, so one shard serves all six cases.
  Shard shard(
      "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "CREATE TABLE b(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(id INT PRIMARY KEY);"
      "CREATE TABLE d(id INTEGER PRIMARY KEY DEFAULT 5);"
      "CREATE TABLE e(x INTEGER, id INTEGER, PRIMARY KEY (x, id));"
      "CREATE TABLE f(id integer PRIMARY KEY AUTOINCREMENT);");
  struct Case {
    const char* table;
    bool autoincrement, rowid;
  };
  // Only a and f, the AUTOINCREMENT form in either letter case, match the autoincrement check, and
  // only b matches the plain rowid form. c's INT, d's DEFAULT and e's composite key match neither.
  const Case cases[] = {{"a", true, false}, {"b", false, true},  {"c", false, false},
                        {"d", false, false}, {"e", false, false}, {"f", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(is_exact_autoincrement_key(shard.db, c.table, "id"), c.autoincrement);
    EXPECT_EQ(is_exact_rowid_key(shard.db, c.table, "id"), c.rowid);
  }
  // Asking about a column that does not exist is an Internal error, not a false answer.
  auto missing = is_exact_rowid_key(shard.db, "a", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Internal);
}

TEST(ShardKeyRulesTest, NonNullAndCollation) {
  // Table a has a NOT NULL integer, a nullable text and a NOCASE text. Tables b, c and d each
  // declare k INTEGER PRIMARY KEY in a different table form.
  Shard shard(
      "CREATE TABLE a(k INTEGER NOT NULL, t TEXT, n TEXT COLLATE NOCASE);"
      "CREATE TABLE b(k INTEGER PRIMARY KEY);"
      "CREATE TABLE c(k INTEGER PRIMARY KEY DESC);"
      "CREATE TABLE d(k INTEGER PRIMARY KEY, v) WITHOUT ROWID;");
  EXPECT_EQ(is_physically_not_null(shard.db, "a", "INTEGER", 1, 0), true);
  EXPECT_EQ(is_physically_not_null(shard.db, "a", "TEXT", 0, 0), false);
  // b.k is a rowid alias and counts as never null, and the spaces around its type do not change
  // that.
  EXPECT_EQ(is_physically_not_null(shard.db, "b", " INTEGER ", 0, 1), true);
  EXPECT_EQ(is_physically_not_null(shard.db, "c", "INTEGER", 0, 1), false);  // DESC keeps its own index
  // In a WITHOUT ROWID table, k is not a rowid alias, so the check gives false.
  EXPECT_EQ(is_physically_not_null(shard.db, "d", "INTEGER", 0, 1), false);
  // A TEXT column with no COLLATE clause uses BINARY; the NOCASE column does not.
  EXPECT_EQ(has_binary_collation(shard.db, "a", "t"), true);
  EXPECT_EQ(has_binary_collation(shard.db, "a", "n"), false);
}

}  // namespace
}  // namespace velkoro::storage

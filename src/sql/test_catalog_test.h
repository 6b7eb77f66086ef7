// A catalog for the front end's tests: one logical database, "default", and the tables a test
// lists, seen through the same view that shard-key inference reads the real catalog by.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog_view.h"

namespace velkoro::sql::testing {

// The id of the test catalog's one database.
inline constexpr std::uint64_t kTestDatabaseId = 1;

// One table: its id, its name and, for a Sharded table, its key column and type.
struct TestTable {
  std::uint64_t table_id = 0;
  std::string table_name;
  std::optional<std::pair<std::string, ShardKeyType>> shard_key;  // nothing: Global or Catalog
};

class TestCatalog final : public CatalogView {
 public:
  explicit TestCatalog(std::vector<TestTable> tables) : tables_(std::move(tables)) {}

  std::optional<std::string_view> database_name_of(std::uint64_t database_id) const noexcept override {
    if (database_id != kTestDatabaseId) return std::nullopt;
    return "default";
  }

  Result<std::optional<CatalogTableRef>> lookup_table(std::string_view database_name,
                                                      std::string_view table_name) const override {
    if (auto valid = validate_catalog_identifier(database_name); !valid) return std::unexpected(std::move(valid.error()));
    if (auto valid = validate_catalog_identifier(table_name); !valid) return std::unexpected(std::move(valid.error()));
    if (database_name != "default") return std::nullopt;
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const TestTable& table) { return table.table_name == table_name; });
    if (it == tables_.end()) return std::nullopt;
    CatalogTableRef ref{it->table_id, std::nullopt};
    if (it->shard_key) ref.shard_key = ShardKeyRef{it->shard_key->first, it->shard_key->second};
    return ref;
  }

 private:
  std::vector<TestTable> tables_;
};

}  // namespace velkoro::sql::testing

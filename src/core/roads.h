// The two roads by which client SQL reaches the planner, as pure functions over one catalog
// snapshot: the raw road behind execute, query and cursor, which needs exactly one shard (or a
// generated write), and the logical road behind the logical query calls, which may read several
// shards. Both run the front end in the same order: parse, one statement, subset check,
// placeholder numbering, translation in strict mode, then planning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog_snapshot.h"
#include "core/route.h"

namespace velkoro::core {

// A statement that the catalog routed on the raw road: the translated shard SQL and its route.
struct CatalogRoutedStatement {
  std::string sql;
  RawRoute route;
};

// The raw road. Returns no plan (nullopt) when the catalog holds no table at all; the text is
// then not even parsed. Otherwise plans the one statement of `sql` against the default database
// with no explicit routing key (the statement's own shard-key values choose the shard, whatever
// routing key the session has), and decides its route with check_raw_routing. Fails with InvalidArgument "catalog-routed raw SQL must contain
// exactly one top-level statement" for none or several statements, and with the error of any
// step unchanged.
Result<std::optional<CatalogRoutedStatement>> plan_catalog_routed_raw_sql(const CatalogSnapshot& snapshot,
                                                                          std::string_view sql,
                                                                          std::span<const SqlValue> params,
                                                                          RawOperation operation);

// A logical read ready to run: the target shards (ascending, distinct, never empty) and the
// translated SQL that every one of them runs.
struct PreparedLogicalQuery {
  std::vector<ShardId> shards;
  std::string sql;
};

// The logical road: plans the one statement of `sql` with no explicit routing key, requires a
// read (InvalidQuery "logical query statements must be read-only"), takes the shard list from
// require_plain_statement and, for two or more shards, requires check_unchanged_scatter. Fails
// with InvalidArgument "logical raw SQL must contain exactly one top-level statement" for none
// or several statements.
Result<PreparedLogicalQuery> prepare_logical_query(const CatalogSnapshot& snapshot, std::string_view sql,
                                                   std::span<const SqlValue> params);

// The physical shard of a session routing key: its UTF-8 bytes routed over the snapshot's
// routing catalog. The empty text is a valid key. Fails only for a routing catalog that breaks
// the manifest's validation (Internal).
Result<ShardId> route_session_key(const CatalogSnapshot& snapshot, std::string_view key);

}  // namespace velkoro::core

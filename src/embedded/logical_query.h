// Logical queries: one read-only statement planned against the catalog instead of being routed
// by the session key. The plan names one shard (run like a plain query), or several (a scatter
// read merged in shard order); without any table in the catalog the query road is taken as is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "core/roads.h"
#include "embedded/engine.h"
#include "embedded/results.h"
#include "embedded/session.h"

namespace velkoro::embedded {

// The logical plan of `sql` over the engine's current catalog: the target shards (ascending,
// distinct, never empty) and the translated text every one of them runs. Fails with
// InvalidArgument "logical raw SQL must contain exactly one top-level statement", InvalidQuery
// "logical query statements must be read-only", the scatter-safety refusal for two or more
// shards, and every error of the front end and the planner unchanged. Synchronous.
Result<core::PreparedLogicalQuery> prepare_logical_query(const Engine& engine, std::string_view sql,
                                                         std::span<const SqlValue> params);

// The operation behind Session.query_logical and Session.logical_cursor. The result's `shards`
// is every target shard of the plan, those that returned no rows included. The call returns
// only after every statement it started has stopped. Blocks the calling thread, which must have
// a current runtime.
Result<QueryResult> run_logical_query(const EmbeddedSession& session, std::string sql, std::vector<SqlValue> params,
                                      core::RequestOptions options);

}  // namespace velkoro::embedded

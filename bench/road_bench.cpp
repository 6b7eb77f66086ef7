// The whole raw SQL road (parse, subset check, placeholder numbering, translation, bound
// planning with shard-key inference and routing, and the raw route decision) against SQLite's
// own compiler for the same text. Every raw statement takes both, so the road should cost at
// most what sqlite3_prepare_v2 + sqlite3_finalize costs (ratio at most 1.0).
// BM_RawRoadVsPrepare times the two in the same loop for one statement and reports road_ns,
// prepare_ns and ratio; with repetitions, read the fastest repetition.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_util.h"
#include "core/catalog_snapshot.h"
#include "core/roads.h"
#include "sql/normalizer.h"
#include "sql/parse.h"
#include "sql/subset.h"
#include "sql/translator.h"

namespace {

using namespace velkoro;

struct Statement {
  const char* sql;
  std::vector<SqlValue> params;
  core::RawOperation operation;
};

const Statement& statement(std::int64_t index) {
  static const Statement statements[] = {
      {"SELECT * FROM users WHERE id = ?", {SqlValue::int64(42)}, core::RawOperation::Read},
      {"INSERT INTO users (id, name, email) VALUES (?, ?, ?)",
       {SqlValue::int64(42), SqlValue::text("ada"), SqlValue::text("ada@example.com")},
       core::RawOperation::Write},
  };
  return statements[index];
}

core::CatalogSnapshot snapshot() {
  core::CatalogTable users;
  users.table_id = 1;
  users.database_id = core::kDefaultDatabaseId;
  users.table_name = "users";
  users.placement = core::TablePlacement::sharded("id", ShardKeyType::Int64);
  core::CatalogTable countries;
  countries.table_id = 2;
  countries.database_id = core::kDefaultDatabaseId;
  countries.table_name = "countries";
  countries.placement = core::TablePlacement::global();
  core::CatalogSnapshot snapshot;
  snapshot.routing.shard_count = 8;
  snapshot.routing.bucket_map = core::generation1_bucket_map(8);
  snapshot.catalog = core::LogicalCatalog({{"default", core::kDefaultDatabaseId}}, {countries, users}, 1);
  return snapshot;
}

bool raw_road(const core::CatalogSnapshot& catalog, const Statement& s) {
  auto routed = core::plan_catalog_routed_raw_sql(catalog, s.sql, s.params, s.operation);
  benchmark::DoNotOptimize(routed);
  return routed.has_value() && routed->has_value();
}

void BM_RawRoad(benchmark::State& state) {
  const core::CatalogSnapshot catalog = snapshot();
  const Statement& s = statement(state.range(0));
  if (!raw_road(catalog, s)) state.SkipWithError("the raw road refused the statement");
  for (auto _ : state) benchmark::DoNotOptimize(raw_road(catalog, s));
}
BENCHMARK(BM_RawRoad)->DenseRange(0, 1);

// Planning and the route decision alone, on a statement translated once.
void BM_PlanAndRoute(benchmark::State& state) {
  const core::CatalogSnapshot catalog = snapshot();
  const Statement& s = statement(state.range(0));
  auto translated = sql::translate_sql_text(s.sql, sql::kRawSqlStatementCountMessage);
  if (!translated) {
    state.SkipWithError("the front end refused the statement");
    return;
  }
  for (auto _ : state) {
    core::BoundStatementInput input{catalog.catalog, *translated, s.params, core::kDefaultDatabaseId, 0,
                                    std::nullopt, nullptr};
    auto plan = core::plan_bound_statement(input, catalog.routing);
    if (!plan) {
      state.SkipWithError("planning refused the statement");
      break;
    }
    auto route = core::check_raw_routing(*plan, catalog.catalog, s.operation);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_PlanAndRoute)->DenseRange(0, 1);

void BM_Prepare(benchmark::State& state) { bench::run_prepare(state, statement(state.range(0)).sql); }
BENCHMARK(BM_Prepare)->DenseRange(0, 1);

void BM_RawRoadVsPrepare(benchmark::State& state) {
  const core::CatalogSnapshot catalog = snapshot();
  const Statement& s = statement(state.range(0));
  if (!raw_road(catalog, s)) state.SkipWithError("the raw road refused the statement");
  bench::UsersConnection connection;
  bench::time_against_prepare(
      state, "road_ns", [&] { benchmark::DoNotOptimize(raw_road(catalog, s)); },
      [&] { connection.prepare(s.sql); });
}
BENCHMARK(BM_RawRoadVsPrepare)->DenseRange(0, 1)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace

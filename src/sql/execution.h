// Running one application statement on one SQLite connection: writes with execute_sql, reads
// with query_sql under a row and a logical byte limit, and one shard's part of a scatter read
// with query_scatter_shard, whose limits hold across all the shards of the read together.
//
// The connection is open and owned by the caller. Each call prepares, runs and finalizes one
// statement and leaves no statement open behind it. Parameter refusals are reported before
// SQLite is touched; a named parameter (":a", "@a", "$a") is refused as the front end refuses it
// (Unsupported) once the statement is compiled, before anything is bound or run; SQLite failures
// are mapped as failures of the client's own statement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite/sqlite.h"
#include "sql/value.h"

namespace velkoro::sql {

// Runs one statement that returns no rows and returns the number of rows it changed (0 when it
// changed none, whatever earlier statements on the connection did). A statement that returns a
// row fails (InvalidQuery "Execute returned results - did you mean to call query?"); a writing
// one with result columns, such as a write with a RETURNING clause, is refused before it runs,
// so it never commits a change that the call then reports as failed.
Result<std::uint64_t> execute_sql(platform::Connection& connection, std::string_view sql,
                                  std::span<const SqlValue> params);

// Runs one read-only statement and returns all its rows, at most `max_rows` of them and at most
// `max_bytes` logical bytes (LimitExceeded otherwise; nothing partial is returned). A writing
// statement is refused before it is bound or stepped (InvalidQuery "query statements must be
// read-only").
Result<ResultSet> query_sql(platform::Connection& connection, std::string_view sql,
                            std::span<const SqlValue> params, std::uint64_t max_rows,
                            std::uint64_t max_bytes);

// The reading step of query_sql: checks the result's base and column sizes against
// `max_bytes`, binds `params`, steps the statement to completion and collects its rows under
// the two limits. Each row is measured from SQLite's values before any of them is copied.
Result<ResultSet> read_result_rows(platform::Statement& statement, std::vector<ResultColumn> columns,
                                   std::span<const SqliteValue> params, std::uint64_t max_rows,
                                   std::uint64_t max_bytes);

// The shared limits of one scatter read. Every shard part of the read holds a copy of the
// handle; the copies share one state (the columns reported first, rows and logical bytes
// accepted so far over all shards) under one mutex, which lives as long as the last copy. The
// counters are written only under the mutex; a part may read them without it to decide whether
// its next rows can still be charged later in one batch.
class ScatterAccumulator {
 public:
  std::uint64_t max_rows() const noexcept { return max_rows_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }

 private:
  friend ScatterAccumulator new_scatter_accumulator(std::uint64_t max_rows, std::uint64_t max_bytes);
  friend Result<ResultSet> query_scatter_shard(platform::Connection& connection, std::string_view sql,
                                               std::span<const SqlValue> params,
                                               const ScatterAccumulator& accumulator);

  struct State {
    std::mutex mutex;
    std::optional<std::vector<ResultColumn>> columns;  // none until a shard reports its columns
    std::atomic<std::uint64_t> rows{0};                // rows accepted over all shards
    std::atomic<std::uint64_t> bytes{0};               // logical bytes accepted over all shards
  };

  ScatterAccumulator(std::uint64_t max_rows, std::uint64_t max_bytes)
      : state_(std::make_shared<State>()), max_rows_(max_rows), max_bytes_(max_bytes) {}

  std::shared_ptr<State> state_;
  std::uint64_t max_rows_;
  std::uint64_t max_bytes_;
};

// A fresh accumulator for one scatter read: no columns, 0 rows, 0 bytes, and the read's limits.
ScatterAccumulator new_scatter_accumulator(std::uint64_t max_rows, std::uint64_t max_bytes);

// One shard's part of a scatter read: runs the read-only statement on this shard's connection
// and returns this shard's own rows, while the row and byte limits are enforced on the totals
// shared through `accumulator`. Whichever part reports first supplies the columns and the
// result's base size; a part whose columns differ from them fails (Internal "scatter query
// returned inconsistent column metadata"). The first part that pushes a total past its limit
// fails with the limit error. Safe to call from several threads with copies of one accumulator.
Result<ResultSet> query_scatter_shard(platform::Connection& connection, std::string_view sql,
                                      std::span<const SqlValue> params,
                                      const ScatterAccumulator& accumulator);

}  // namespace velkoro::sql

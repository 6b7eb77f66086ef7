#include "sql/execution.h"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "platform/sqlite/sqlite_error.h"
#include "sql/normalizer.h"
#include "sql/result.h"

namespace velkoro::sql {

namespace {

using platform::SqliteFailure;
using platform::Statement;

// Every statement here is the application's own: failures get the client-facing kinds.
std::unexpected<EngineError> client_failure(SqliteFailure failure) {
  return std::unexpected(platform::map_sqlite_error(std::move(failure), /*internal=*/false));
}

// Only positional parameters ("?" and "?NNN") may be bound. SQLite also numbers named ones
// (":name", "@name", "$name") and would bind values to them by their order of first appearance;
// a text the front end parsed has none, since it refuses them, and a text that goes to SQLite
// unparsed is held to the same rule here, with the front end's refusal, before anything is bound
// or run. SQLite names a "?NNN" parameter too, a "?" not at all. A named parameter needs one of
// its prefix characters in the text, so a text without any is not looked at further: asking
// SQLite for every name walks its list once per parameter.
Result<void> require_positional_parameters(const Statement& statement, std::string_view sql) {
  const int count = statement.parameter_count();
  if (count == 0 || sql.find_first_of(":@$#") == std::string_view::npos) return {};
  for (int i = 1; i <= count; ++i) {
    const char* name = statement.parameter_name(i);
    if (name != nullptr && name[0] != '?') {
      return std::unexpected(named_placeholder_error(SqlDialect::SQLite, 0, static_cast<std::size_t>(i - 1)));
    }
  }
  return {};
}

// Through the connection's statement cache when it keeps one (pooled shard connections do).
Result<Statement> prepare_client(platform::Connection& connection, std::string_view sql) {
  auto statement = Statement::prepare_cached(connection, sql);
  if (!statement) return client_failure(std::move(statement.error()));
  VK_TRY(require_positional_parameters(*statement, sql));
  return std::move(*statement);
}

std::unexpected<EngineError> not_read_only() {
  return fail(ErrorKind::InvalidQuery, "query statements must be read-only");
}

std::unexpected<EngineError> execute_returned_results() {
  return client_failure(SqliteFailure::execute_returned_results());
}

// One column per result column of the statement, named as SQLite names it, type "unknown".
Result<std::vector<ResultColumn>> statement_columns(const Statement& statement) {
  const int count = statement.column_count();
  std::vector<ResultColumn> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto name = statement.column_name(i);
    if (!name) return client_failure(std::move(name.error()));
    columns.push_back(new_result_column(*name));
  }
  return columns;
}

// The logical size of the current row (8 plus each value: NULL 9, INTEGER and REAL 17, TEXT and
// BLOB 9 + byte length, counted from the stored value before any conversion, which gives what
// logical_value_size gives for the converted value), or nullopt when it overflows. Fills
// `storage` with each value's storage class, which copy_row then uses, so that SQLite is asked
// once per value.
std::optional<std::uint64_t> measure_row(const Statement& statement,
                                         std::vector<platform::StorageClass>& storage) noexcept {
  std::uint64_t size = kRowBytes;
  const int width = static_cast<int>(storage.size());
  for (int i = 0; i < width; ++i) {
    const platform::StorageClass kind = statement.column_storage(i);
    storage[static_cast<std::size_t>(i)] = kind;
    std::uint64_t value_size = kValueBaseBytes;
    if (kind == platform::StorageClass::Integer || kind == platform::StorageClass::Real) {
      value_size += 8;
    } else if (kind != platform::StorageClass::Null) {
      value_size += statement.column_bytes(i);
    }
    if (__builtin_add_overflow(size, value_size, &size)) return std::nullopt;
  }
  return size;
}

// Copies the current row out of SQLite, its storage classes already known.
Row copy_row(const Statement& statement, const std::vector<platform::StorageClass>& storage) {
  Row row;
  row.reserve(storage.size());
  for (std::size_t i = 0; i < storage.size(); ++i) {
    row.push_back(from_sqlite_value(statement, static_cast<int>(i), storage[i]));
  }
  return row;
}

// Binds `params`, steps the statement to completion and collects its rows. Each row is measured
// from SQLite's values in place first (nullopt when its size overflows); `admit` takes that size
// and either accepts the row, which is then copied out, or returns the limit error that ends the
// read, so a row past a limit is never copied.
template <class Admit>
Result<std::vector<Row>> collect_rows(Statement& statement, std::span<const SqliteValue> params,
                                      Admit admit) {
  VK_TRY(bind_sqlite_params(statement, params));
  std::vector<platform::StorageClass> storage(static_cast<std::size_t>(statement.column_count()));
  std::vector<Row> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return client_failure(std::move(row.error()));
    if (!*row) break;
    VK_TRY(admit(measure_row(statement, storage)));
    rows.push_back(copy_row(statement, storage));
  }
  return rows;
}

Result<ResultSet> finish_result(std::vector<ResultColumn> columns, std::vector<Row> rows) {
  auto built = build_result_set(std::move(columns), std::move(rows));
  if (!built) {
    return std::unexpected(shape_error(
        ErrorKind::Internal, "SQLite returned rows that do not match their column metadata",
        std::move(built.error())));
  }
  return std::move(*built);
}

// A read-only statement ready to be bound and stepped: its converted parameters (views into the
// caller's values) and its result columns.
struct PreparedRead {
  Statement statement;
  std::vector<SqliteValue> params;
  std::vector<ResultColumn> columns;
};

// The steps every read shares before it binds: parameter conversion (a refusal comes before
// SQLite is touched), preparation, the read-only rule (decided before anything is bound or
// stepped) and the result columns.
Result<PreparedRead> prepare_read(platform::Connection& connection, std::string_view sql,
                                  std::span<const SqlValue> params) {
  auto converted = VK_TRY(to_sqlite_params(params));
  auto statement = VK_TRY(prepare_client(connection, sql));
  if (!statement.readonly()) return not_read_only();
  auto columns = VK_TRY(statement_columns(statement));
  return PreparedRead{std::move(statement), std::move(converted), std::move(columns)};
}

}  // namespace

Result<std::uint64_t> execute_sql(platform::Connection& connection, std::string_view sql,
                                  std::span<const SqlValue> params) {
  auto converted = VK_TRY(to_sqlite_params(params));
  auto statement = VK_TRY(prepare_client(connection, sql));

  // A writing statement with result columns (a write with RETURNING, a PRAGMA that sets and
  // reports) is refused before it is stepped: stepping it would already have made its change,
  // and a caller told of a failure might retry it and write twice. A read-only statement is
  // stepped and refused only when it actually delivers a row.
  if (statement.column_count() > 0 && !statement.readonly()) return execute_returned_results();

  VK_TRY(bind_sqlite_params(statement, converted));
  // The count of changes keeps the last INSERT, UPDATE or DELETE, so a statement of another kind
  // (CREATE INDEX, DROP TABLE, a PRAGMA) would report the previous statement's count. The
  // connection's running total moves only when rows were changed.
  const std::int64_t total_before = connection.total_changes();
  auto row = statement.step();
  if (!row) return client_failure(std::move(row.error()));
  if (*row) return execute_returned_results();
  if (auto reset = statement.reset(); !reset) return client_failure(std::move(reset.error()));
  if (connection.total_changes() == total_before) return std::uint64_t{0};
  return static_cast<std::uint64_t>(connection.changes());
}

Result<ResultSet> query_sql(platform::Connection& connection, std::string_view sql,
                            std::span<const SqlValue> params, std::uint64_t max_rows,
                            std::uint64_t max_bytes) {
  auto read = VK_TRY(prepare_read(connection, sql, params));
  return read_result_rows(read.statement, std::move(read.columns), read.params, max_rows, max_bytes);
}

Result<ResultSet> read_result_rows(Statement& statement, std::vector<ResultColumn> columns,
                                   std::span<const SqliteValue> params, std::uint64_t max_rows,
                                   std::uint64_t max_bytes) {
  if (max_bytes < kResultBaseBytes) return std::unexpected(byte_limit_exceeded());
  std::uint64_t total = kResultBaseBytes;
  if (!add_columns_within_limit(total, columns, max_bytes)) return std::unexpected(byte_limit_exceeded());
  std::uint64_t accepted = 0;
  auto rows = collect_rows(statement, params, [&](std::optional<std::uint64_t> size) -> Result<void> {
    if (accepted >= max_rows) return std::unexpected(row_limit_exceeded());
    if (!size || !add_within_limit(total, *size, max_bytes)) return std::unexpected(byte_limit_exceeded());
    ++accepted;
    return {};
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return finish_result(std::move(columns), std::move(*rows));
}

ScatterAccumulator new_scatter_accumulator(std::uint64_t max_rows, std::uint64_t max_bytes) {
  return ScatterAccumulator(max_rows, max_bytes);
}

Result<ResultSet> query_scatter_shard(platform::Connection& connection, std::string_view sql,
                                      std::span<const SqlValue> params,
                                      const ScatterAccumulator& accumulator) {
  auto read = VK_TRY(prepare_read(connection, sql, params));
  Statement& statement = read.statement;
  const std::vector<ResultColumn>& columns = read.columns;

  ScatterAccumulator::State& shared = *accumulator.state_;
  const std::uint64_t max_rows = accumulator.max_rows();
  const std::uint64_t max_bytes = accumulator.max_bytes();
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.columns) {
      // This shard reports first: it supplies the result's base and column sizes.
      std::uint64_t total = shared.bytes.load(std::memory_order_relaxed);
      if (!add_within_limit(total, kResultBaseBytes, max_bytes) ||
          !add_columns_within_limit(total, columns, max_bytes))
        return std::unexpected(byte_limit_exceeded());
      shared.bytes.store(total, std::memory_order_relaxed);
      shared.columns = columns;
    } else if (*shared.columns != columns) {  // count, then name bytes and type position by position
      return fail(ErrorKind::Internal, "scatter query returned inconsistent column metadata");
    }
  }

  // Taking the shared mutex for every row makes the parts of a wide read queue on it, so a part
  // keeps the sizes of its last few rows and charges them together, one by one in their order,
  // exactly as if each had been charged alone at that moment. It charges at once whenever the
  // totals it last saw plus its pending rows could pass a limit (the totals only grow), so the
  // row that passes a limit is still the one refused, with the same error, and no part holds
  // more uncharged rows or bytes than the limits leave. No SQLite call runs under the mutex; a
  // refused row leaves the counters as the rows before it left them.
  constexpr std::size_t kChargeBatch = 64;
  std::array<std::optional<std::uint64_t>, kChargeBatch> pending;
  std::size_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
  auto charge_pending = [&]() -> Result<void> {
    if (pending_count == 0) return {};
    std::lock_guard lock(shared.mutex);
    std::uint64_t rows = shared.rows.load(std::memory_order_relaxed);
    std::uint64_t bytes = shared.bytes.load(std::memory_order_relaxed);
    Result<void> outcome;
    for (std::size_t i = 0; i < pending_count; ++i) {
      if (rows >= max_rows) {
        outcome = std::unexpected(row_limit_exceeded());
        break;
      }
      std::uint64_t total = bytes;
      if (!pending[i] || !add_within_limit(total, *pending[i], max_bytes)) {
        outcome = std::unexpected(byte_limit_exceeded());
        break;
      }
      rows += 1;
      bytes = total;
    }
    shared.rows.store(rows, std::memory_order_relaxed);
    shared.bytes.store(bytes, std::memory_order_relaxed);
    pending_count = 0;
    pending_bytes = 0;
    return outcome;
  };

  auto rows = collect_rows(statement, read.params, [&](std::optional<std::uint64_t> size) -> Result<void> {
    pending[pending_count++] = size;
    bool charge_now = !size || pending_count == kChargeBatch;
    if (!charge_now) {
      constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();
      pending_bytes = *size > kMaxBytes - pending_bytes ? kMaxBytes : pending_bytes + *size;
      const std::uint64_t seen_rows = shared.rows.load(std::memory_order_relaxed);
      const std::uint64_t seen_bytes = shared.bytes.load(std::memory_order_relaxed);
      charge_now = pending_bytes == kMaxBytes || seen_rows >= max_rows || max_rows - seen_rows < pending_count ||
                   seen_bytes > max_bytes || max_bytes - seen_bytes < pending_bytes;
    }
    if (charge_now) return charge_pending();
    return {};
  });
  // Rows read before a failure were charged, one at a time, before it: a limit they pass is the
  // failure the part reports.
  auto charged = charge_pending();
  if (!rows) {
    if (!charged) return std::unexpected(std::move(charged.error()));
    return std::unexpected(std::move(rows.error()));
  }
  if (!charged) return std::unexpected(std::move(charged.error()));
  return finish_result(std::move(read.columns), std::move(*rows));
}

}  // namespace velkoro::sql

#include "core/scatter.h"

#include <algorithm>
#include <iterator>

#include "common/format.h"
#include "sql/result.h"

namespace velkoro::core {

Result<ResultSet> merge_scatter_results(std::vector<std::pair<ShardId, ResultSet>> results,
                                        std::uint64_t max_rows, std::uint64_t max_bytes) {
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (results[i].first == results[i - 1].first) {
      return fail(ErrorKind::Internal,
                  strformat("scatter query returned more than one result for shard {}", results[i].first));
    }
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    // The same count, then the same name bytes and type position by position.
    if (results[i].second.columns != results[0].second.columns) {
      return fail(ErrorKind::Internal,
                  strformat("scatter query returned column metadata on shard {} that differs from shard {}",
                            results[i].first, results[0].first));
    }
  }
  if (max_bytes < sql::kResultBaseBytes) return std::unexpected(sql::byte_limit_exceeded());

  // Measured with the same accounting as the shard parts, so a merge of parts that passed the
  // shared accumulator passes here too. Each row is measured as it is moved (never copied) into
  // the merged list, in one pass over rows that other threads wrote; a failure drops them all.
  std::size_t row_total = 0;
  for (const auto& part : results) row_total += part.second.rows.size();
  std::uint64_t total = sql::kResultBaseBytes;
  if (!results.empty() && !sql::add_columns_within_limit(total, results.front().second.columns, max_bytes)) {
    return std::unexpected(sql::byte_limit_exceeded());
  }
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(row_total, max_rows)));
  if (!results.empty()) columns = std::move(results.front().second.columns);
  for (auto& [shard, result] : results) {
    for (Row& row : result.rows) {
      if (rows.size() == max_rows) return std::unexpected(sql::row_limit_exceeded());
      if (!sql::add_within_limit(total, sql::kRowBytes, max_bytes)) return std::unexpected(sql::byte_limit_exceeded());
      for (const SqlValue& value : row) {
        if (!sql::add_within_limit(total, sql::logical_value_size(value), max_bytes)) {
          return std::unexpected(sql::byte_limit_exceeded());
        }
      }
      rows.push_back(std::move(row));
    }
  }
  results.clear();

  auto merged = sql::build_result_set(std::move(columns), std::move(rows));
  if (!merged) {
    return std::unexpected(sql::shape_error(
        ErrorKind::Internal, "scatter merge produced rows that do not match their column metadata",
        std::move(merged.error())));
  }
  return std::move(*merged);
}

}  // namespace velkoro::core

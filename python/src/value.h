// Value conversion between Python objects and SQL values, and the dictionaries that results
// become. Everything here runs on the calling thread with the interpreter lock held.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "embedded/results.h"

namespace velkoro::python {

// One parameter as a SQL value that owns its data; nullopt with the exception pending for a
// value out of range (NumericOutOfRangeError), a non-finite Decimal (UnsupportedError), an
// unsupported type (TypeMismatchError naming its qualified type) or the interpreter's own error.
std::optional<SqlValue> sql_value_from_py(PyObject* object);

// The `params` argument of a SQL-running method (nullptr or None: no parameters) as the list of
// bound values, in order. A failure while the argument itself is read carries the note
// "while processing 'params'"; a failure of a single value does not.
std::optional<std::vector<SqlValue>> convert_params(PyObject* params);

// True when `text` is a finite decimal literal: [+-] digits [. digits] [(e|E) [+-] digits], with
// at least one digit before the exponent.
bool is_decimal_text(std::string_view text) noexcept;

// `text` when it is a finite decimal literal, else nullopt (the text is released).
std::optional<std::string> decimal_text_if_finite(std::string text);

// A new Python object for `value` (consumed), or nullptr with the exception pending.
PyObject* sql_value_to_py(SqlValue value);

// A tuple of the converted values of `row` (consumed), or nullptr with the exception pending.
PyObject* row_to_py(Row row);

// The rows as a list of tuples (new reference), or nullptr with the exception pending.
PyObject* rows_to_py(std::vector<Row> rows);

// The list of column dictionaries {"name", "type"} (new reference), or nullptr.
PyObject* columns_to_py(const std::vector<ResultColumn>& columns);

// A list of the shard numbers as ints (new reference), or nullptr.
PyObject* shards_to_py(const std::vector<ShardId>& shards);

// {"shards", "columns", "rows"} of a read (both arguments consumed), or nullptr; a failure
// discards the partly built dictionary.
PyObject* query_result_to_dict(std::vector<ShardId> shards, ResultSet result);

// query_result_to_dict of a QueryResult.
PyObject* query_result_to_dict(embedded::QueryResult result);

// {"shard", "rows_affected", "generated_key"} of a write (consumed), "generated_key" None or
// {"column", "value"}; or nullptr.
PyObject* execute_result_to_dict(embedded::ExecuteResult result);

// {"shard", "busy", "counts_available", "wal_frames", "checkpointed_frames", "complete"} of one
// shard's checkpoint; "complete" holds when the counts are available and every log frame is
// checkpointed. nullptr when the interpreter refuses an allocation.
PyObject* checkpoint_status_to_dict(const embedded::ShardCheckpoint& status);

}  // namespace velkoro::python

/*
 * Converts values between Python objects and the engine's SQL values in both directions.
 * Parameters go through convert_params, which accepts None or a non-str sequence, collects its
 * items by iteration and converts each one with value_from_py. Results go the other way:
 * sql_value_to_py builds single values, row_to_py and rows_to_py build tuples and lists, and the
 * *_to_dict functions wrap shards, columns, rows, execute results and checkpoint counts into
 * dictionaries. The public entry points run their bodies inside catch_native, and every failure
 * returns nullopt or nullptr with a Python exception pending.
 */
#include "value.h"

#include <algorithm>
#include <limits>

#include "argument.h"
#include "py_ref.h"
#include "sql/normalizer.h"

namespace velkoro::python {

namespace {

// This range is exactly what int_from_py covers, because it tries a signed 64-bit conversion first
// and an unsigned one second.
constexpr std::string_view kIntegerRangeMessage = "SQL integer parameters must be between -2^63 and 2^64-1";
constexpr std::string_view kNonFiniteDecimalMessage =
    "non-finite Decimal values have no lossless SQL representation";

// decimal.Decimal, looked up at each use (new reference), or nullptr.
PyObject* decimal_class() {
  // The module is imported at every call rather than cached, so each caller gets a fresh new
  // reference that it must release.
  PyRef module(PyImport_ImportModule("decimal"));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), "Decimal");
}

// For example, 5 gives int64, 2^63 overflows the signed conversion but fits as uint64, and -2^63-1
// fails both and raises NumericOutOfRange. The value -1 is a legitimate result, so only
// PyErr_Occurred tells it apart from a failure.
std::optional<SqlValue> int_from_py(PyObject* object) {
  long long signed_value = PyLong_AsLongLong(object);
  if (!(signed_value == -1 && PyErr_Occurred())) return SqlValue::int64(signed_value);
  // The overflow from the signed attempt must be cleared first; otherwise the PyErr_Occurred check
  // after the unsigned attempt would see this stale error and reject values such as 2^63.
  PyErr_Clear();
  unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
  if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    return SqlValue::uint64(unsigned_value);
  }
  PyErr_Clear();
  to_py_err(EngineFailure{new_engine_error(ErrorKind::NumericOutOfRange, kIntegerRangeMessage)});
  return std::nullopt;
}

// Copies `size` bytes into a new buffer, so the result does not depend on the lifetime of the
// Python object.
Bytes bytes_of(const char* data, Py_ssize_t size) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return Bytes(begin, begin + size);
}

std::optional<SqlValue> memoryview_from_py(PyObject* object) {
  // tobytes copies the view's contents, including non-contiguous views, into a new bytes object.
  // Anything other than bytes is reported as a TypeError.
  PyRef bytes(PyObject_CallMethod(object, "tobytes", nullptr));
  if (!bytes) return std::nullopt;
  if (!PyBytes_Check(bytes.get())) {
    std::string message =
        "memoryview.tobytes() returned '" + qualified_type_name(bytes.get()) + "', not bytes";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  return SqlValue::binary(bytes_of(data, size));
}

// str() of a Decimal can give forms such as "1.5E+3", "-0", "NaN" or "Infinity". Only text that
// passes is_decimal_text is kept, so the NaN and infinity forms end in unsupported_error.
std::optional<SqlValue> decimal_from_py(PyObject* object) {
  PyRef text(PyObject_Str(object));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return std::nullopt;
  std::optional<std::string> finite = decimal_text_if_finite(std::string(data, static_cast<std::size_t>(size)));
  if (!finite) {
    unsupported_error(kNonFiniteDecimalMessage);
    return std::nullopt;
  }
  return SqlValue::decimal(std::move(*finite));
}

// The order of the checks matters. Exact bool must come before PyLong_Check, and Decimal comes
// last because it needs an import. Only the exact memoryview type matches, so a subclass of it
// falls through to the Decimal check and then to the type mismatch.
std::optional<SqlValue> value_from_py(PyObject* object) {
  if (object == Py_None) return SqlValue::null();
  // bool is a subclass of int; only the exact type becomes a Boolean.
  if (Py_TYPE(object) == &PyBool_Type) return SqlValue::boolean(object == Py_True);
  if (PyLong_Check(object)) return int_from_py(object);
  if (PyFloat_Check(object)) {
    double value = PyFloat_AsDouble(object);
    // -1.0 is also a valid float, so only a pending exception marks a failed conversion.
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    return SqlValue::float64(value);
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return std::nullopt;
    return SqlValue::text(std::string(data, static_cast<std::size_t>(size)));
  }
  if (PyBytes_Check(object)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return std::nullopt;
    return SqlValue::binary(bytes_of(data, size));
  }
  if (PyByteArray_Check(object)) {
    return SqlValue::binary(bytes_of(PyByteArray_AsString(object), PyByteArray_Size(object)));
  }
  if (Py_TYPE(object) == &PyMemoryView_Type) return memoryview_from_py(object);
  PyRef decimal(decimal_class());
  if (!decimal) return std::nullopt;
  int is_decimal = PyObject_IsInstance(object, decimal.get());
  if (is_decimal < 0) return std::nullopt;
  if (is_decimal == 1) return decimal_from_py(object);
  type_mismatch_error("SQL parameters do not support values of type " + qualified_type_name(object));
  return std::nullopt;
}

// Whether `object` passes the interpreter's sequence check (list and tuple at once, otherwise
// isinstance of collections.abc.Sequence); -1 with the exception pending.
int is_sequence(PyObject* object) {
  // The fast path for list and tuple avoids importing collections.abc for the common cases.
  if (PyList_Check(object) || PyTuple_Check(object)) return 1;
  PyRef abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  PyRef sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) return -1;
  return PyObject_IsInstance(object, sequence.get());
}

// The items of `params`, in iteration order; nullopt with the exception pending (not noted).
std::optional<std::vector<PyRef>> collect_params(PyObject* params) {
  // A str is itself a Sequence, so without this check it would bind each character as a separate
  // parameter.
  if (PyUnicode_Check(params)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of parameters");
    return std::nullopt;
  }
  int sequence = is_sequence(params);
  if (sequence < 0) return std::nullopt;
  if (sequence == 0) {
    std::string message = "'" + qualified_type_name(params) + "' object is not an instance of 'Sequence'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return std::nullopt;
  }
  std::vector<PyRef> items;
  // The length is a capacity hint only: an object that cannot tell it is still iterated, and one
  // that claims more than a statement can bind reserves no more than that (the claim may be
  // anything up to 2^63 - 1). An interrupt, an exit or a memory failure raised by __len__ is no
  // such ordinary failure and goes on.
  Py_ssize_t hint = PyObject_Size(params);
  if (hint < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return std::nullopt;
    PyErr_Clear();
  } else {
    items.reserve(std::min(static_cast<std::size_t>(hint), static_cast<std::size_t>(sql::kMaxParameterNumber)));
  }
  PyRef iterator(PyObject_GetIter(params));
  if (!iterator) return std::nullopt;
  while (PyObject* item = PyIter_Next(iterator.get())) items.emplace_back(item);
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

PyObject* shard_checkpoint_dict(const embedded::ShardCheckpoint& status) {
  // A shard is complete only when its counts are available and every WAL frame is checkpointed.
  // For example, 10 WAL frames with 10 checkpointed gives true, while unavailable counts give
  // false whatever the numbers are.
  const bool complete = status.counts_available && status.checkpointed_frames >= status.wal_frames;
  PyRef dict(PyDict_New());
  // On any early return below, PyRef releases the partly built dict, so nothing leaks.
  if (!dict) return nullptr;
  PyRef shard(PyLong_FromUnsignedLong(status.shard));
  if (!shard || PyDict_SetItemString(dict.get(), "shard", shard.get()) != 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "busy", status.busy ? Py_True : Py_False) != 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "counts_available", status.counts_available ? Py_True : Py_False) != 0) {
    return nullptr;
  }
  PyRef wal(PyLong_FromUnsignedLongLong(status.wal_frames));
  if (!wal || PyDict_SetItemString(dict.get(), "wal_frames", wal.get()) != 0) return nullptr;
  PyRef checkpointed(PyLong_FromUnsignedLongLong(status.checkpointed_frames));
  if (!checkpointed || PyDict_SetItemString(dict.get(), "checkpointed_frames", checkpointed.get()) != 0) {
    return nullptr;
  }
  if (PyDict_SetItemString(dict.get(), "complete", complete ? Py_True : Py_False) != 0) return nullptr;
  return dict.release();
}

// Sets dict[key] to `value` (a new reference, consumed); false with the exception pending.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // `value` may be nullptr from a failed constructor call; `owned` is then empty and that call's
  // exception stays pending. This lets callers pass constructor calls directly as the argument.
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

std::optional<SqlValue> sql_value_from_py(PyObject* object) {
  return catch_native([&] { return value_from_py(object); });
}

// A null pointer or None gives an empty parameter list. The "params" note is added only when
// collecting the items fails, not when a single item fails to convert.
std::optional<std::vector<SqlValue>> convert_params(PyObject* params) {
  return catch_native([&]() -> std::optional<std::vector<SqlValue>> {
    std::vector<SqlValue> values;
    if (params == nullptr || params == Py_None) return values;
    std::optional<std::vector<PyRef>> items = collect_params(params);
    if (!items) {
      add_argument_note("params");
      return std::nullopt;
    }
    values.reserve(items->size());
    for (const PyRef& item : *items) {
      std::optional<SqlValue> value = value_from_py(item.get());
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    return values;
  });
}

// Accepts an optional sign, then digits with an optional '.' and at least one digit in total, then
// an optional exponent of e or E with an optional sign and at least one digit, and nothing after.
// For example, "1.", ".5" and "-1.5E+3" pass, while ".", "1e", "NaN" and "Infinity" fail; empty
// text has no mantissa digits and fails.
bool is_decimal_text(std::string_view text) noexcept {
  std::size_t at = 0;
  const auto digits = [&] {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// Accepted text is returned unchanged.
std::optional<std::string> decimal_text_if_finite(std::string text) {
  if (!is_decimal_text(text)) return std::nullopt;
  return text;
}

PyObject* sql_value_to_py(SqlValue value) {
  return catch_native([&]() -> PyObject* {
    // Every tag returns from inside the switch; only a tag value outside the enumerators reaches
    // the SystemError below.
    switch (value.tag()) {
      case SqlValue::Tag::Null:
        Py_INCREF(Py_None);
        return Py_None;
      case SqlValue::Tag::Boolean:
        return PyBool_FromLong(value.as_boolean() ? 1 : 0);
      case SqlValue::Tag::Int64:
        return PyLong_FromLongLong(value.as_int64());
      case SqlValue::Tag::UInt64:
        return PyLong_FromUnsignedLongLong(value.as_uint64());
      case SqlValue::Tag::Float64:
        return PyFloat_FromDouble(value.as_float64());
      case SqlValue::Tag::Decimal: {
        // The Decimal is rebuilt from the engine's text, so the digits arrive exactly as stored
        // rather than through a float.
        PyRef decimal(decimal_class());
        if (!decimal) return nullptr;
        PyRef text(str_from_utf8(value.as_decimal()));
        if (!text) return nullptr;
        return PyObject_CallFunctionObjArgs(decimal.get(), text.get(), nullptr);
      }
      case SqlValue::Tag::Text:
        return str_from_utf8(value.as_text());
      // Text that is not valid UTF-8 becomes bytes, just like Binary, so Python cannot tell the
      // two apart.
      case SqlValue::Tag::NonUtf8Text: {
        const Bytes& bytes = value.as_non_utf8_text();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
      }
      case SqlValue::Tag::Binary: {
        const Bytes& bytes = value.as_binary();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
      }
    }
    PyErr_SetString(PyExc_SystemError, "unknown SQL value tag");
    return nullptr;
  });
}

PyObject* row_to_py(Row row) {
  return catch_native([&]() -> PyObject* {
    // PyTuple_New leaves its slots empty, and a tuple dropped partway through filling is still
    // released correctly by PyRef.
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(row.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < row.size(); ++i) {
      PyObject* item = sql_value_to_py(std::move(row[i]));
      if (item == nullptr) return nullptr;
      PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
    }
    return tuple.release();
  });
}

PyObject* rows_to_py(std::vector<Row> rows) {
  return catch_native([&]() -> PyObject* {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      PyObject* tuple = row_to_py(std::move(rows[i]));
      if (tuple == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);  // steals `tuple`
    }
    return list.release();
  });
}

PyObject* columns_to_py(const std::vector<ResultColumn>& columns) {
  return catch_native([&]() -> PyObject* {
    // The list grows by appending, and each entry is a dict with "name" and "type". PyList_Append
    // takes its own reference, so `entry` drops only the local one.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const ResultColumn& column : columns) {
      PyRef entry(PyDict_New());
      if (!entry) return nullptr;
      if (!set_item(entry.get(), "name", str_from_utf8(column.name))) return nullptr;
      if (!set_item(entry.get(), "type", str_from_utf8(column_type_name(column.type)))) return nullptr;
      if (PyList_Append(list.get(), entry.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// Not wrapped in catch_native; its caller query_result_to_dict runs it inside catch_native.
PyObject* shards_to_py(const std::vector<ShardId>& shards) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(shards.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    PyObject* shard = PyLong_FromUnsignedLong(shards[i]);
    if (shard == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), shard);  // steals `shard`
  }
  return list.release();
}

// Builds a dict with the keys "shards", "columns" and "rows"; the rows are moved into the
// conversion instead of being copied.
PyObject* query_result_to_dict(std::vector<ShardId> shards, ResultSet result) {
  return catch_native([&]() -> PyObject* {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    if (!set_item(dict.get(), "shards", shards_to_py(shards))) return nullptr;
    if (!set_item(dict.get(), "columns", columns_to_py(result.columns))) return nullptr;
    if (!set_item(dict.get(), "rows", rows_to_py(std::move(result.rows)))) return nullptr;
    return dict.release();
  });
}

PyObject* query_result_to_dict(embedded::QueryResult result) {
  return query_result_to_dict(std::move(result.shards), std::move(result.result));
}

// "generated_key" is None when the engine reports no key; otherwise it is a dict of "column" and
// "value".
PyObject* execute_result_to_dict(embedded::ExecuteResult result) {
  return catch_native([&]() -> PyObject* {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    if (!set_item(dict.get(), "shard", PyLong_FromUnsignedLong(result.shard))) return nullptr;
    if (!set_item(dict.get(), "rows_affected", PyLong_FromUnsignedLongLong(result.rows_affected))) {
      return nullptr;
    }
    if (!result.generated_key) {
      if (PyDict_SetItemString(dict.get(), "generated_key", Py_None) != 0) return nullptr;
      return dict.release();
    }
    PyRef key(PyDict_New());
    if (!key) return nullptr;
    if (!set_item(key.get(), "column", str_from_utf8(result.generated_key->column))) return nullptr;
    if (!set_item(key.get(), "value", sql_value_to_py(std::move(result.generated_key->value)))) return nullptr;
    if (PyDict_SetItemString(dict.get(), "generated_key", key.get()) != 0) return nullptr;
    return dict.release();
  });
}

// Wraps shard_checkpoint_dict so that native exceptions also become a nullptr with a Python
// exception pending.
PyObject* checkpoint_status_to_dict(const embedded::ShardCheckpoint& status) {
  return catch_native([&] { return shard_checkpoint_dict(status); });
}

}  // namespace velkoro::python

#include "cursor.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "argument.h"
#include "handle.h"
#include "py_ref.h"
#include "value.h"

namespace velkoro::python {

namespace {

// The cursor's lock, taken only in the process that made the cursor.
auto lock_buffer(CursorState& state) { return lock_handle(state.owner, state.buffer); }

struct CursorObject {
  PyObject_HEAD
  CursorState* state;  // owned; never null for a constructed object
};

PyObject* g_cursor_class = nullptr;  // process-wide, created on first use

CursorState& state_of(PyObject* self) { return *reinterpret_cast<CursorObject*>(self)->state; }

const OwningProcess& owner_of(PyObject* self) { return state_of(self).owner; }

// The rows of one fetch of `count`, or nullptr with the exception pending.
PyObject* fetch_list(PyObject* self, std::uint64_t count) {
  return catch_native([&]() -> PyObject* {
    BindingResult<std::vector<Row>> rows = take_cursor_rows(state_of(self), count);
    if (!rows) return to_py_err(std::move(rows.error()));
    return rows_to_py(std::move(*rows));
  });
}

// The next row as a tuple; nullptr with nothing pending when no row is left.
PyObject* fetch_one(PyObject* self) {
  return catch_native([&]() -> PyObject* {
    BindingResult<std::vector<Row>> rows = take_cursor_rows(state_of(self), 1);
    if (!rows) return to_py_err(std::move(rows.error()));
    if (rows->empty()) return nullptr;
    return row_to_py(std::move(rows->front()));
  });
}

PyObject* cursor_fetchone(PyObject* self, PyObject*) {
  PyObject* row = fetch_one(self);
  if (row == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
  return row;
}

PyObject* cursor_fetchmany(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"size", nullptr};
  PyObject* size = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:fetchmany", const_cast<char**>(keywords), &size)) {
    return nullptr;
  }
  std::uint64_t count = state_of(self).batch_size;
  if (size != Py_None) {
    std::optional<std::uint64_t> given = read_u64_argument(size, "size");
    if (!given) return nullptr;
    // Checked before the lock, so a closed cursor reports the size too.
    if (*given == 0) return invalid_argument_error("cursor fetch size must be at least 1");
    count = *given;
  }
  return fetch_list(self, count);
}

PyObject* cursor_fetchall(PyObject* self, PyObject*) {
  return fetch_list(self, std::numeric_limits<std::uint64_t>::max());
}

PyObject* cursor_close(PyObject* self, PyObject*) {
  return catch_native([&]() -> PyObject* {
    std::deque<Row> dropped;
    {
      auto guard = lock_buffer(state_of(self));
      if (!guard) return to_py_err(std::move(guard.error()));
      dropped.swap((*guard)->rows);
      (*guard)->closed = true;
    }
    // The rows are released after the lock.
    dropped.clear();
    Py_RETURN_NONE;
  });
}

PyObject* cursor_iternext(PyObject* self) { return fetch_one(self); }

// shards and columns were fixed when the cursor was built and need no lock; they answer in a
// forked child too, like the fixed attributes of a database.
PyObject* cursor_shards(PyObject* self, void*) {
  return catch_native([&] { return shards_to_py(state_of(self).shards); });
}

PyObject* cursor_columns(PyObject* self, void*) {
  return catch_native([&] { return columns_to_py(state_of(self).columns); });
}

PyObject* cursor_closed(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    bool closed = false;
    {
      auto guard = lock_buffer(state_of(self));
      if (!guard) return to_py_err(std::move(guard.error()));
      closed = (*guard)->closed;
    }
    return PyBool_FromLong(closed ? 1 : 0);
  });
}

PyObject* cursor_remaining(PyObject* self, void*) {
  return catch_native([&]() -> PyObject* {
    std::size_t remaining = 0;
    bool closed = false;
    {
      auto guard = lock_buffer(state_of(self));
      if (!guard) return to_py_err(std::move(guard.error()));
      closed = (*guard)->closed;
      remaining = (*guard)->rows.size();
    }
    // Raised after the lock is released: creating the exception may run Python code (a finalizer
    // during a collection) that uses this cursor again.
    if (closed) return to_py_err(HandleClosed{"cursor"});
    return PyLong_FromSize_t(remaining);
  });
}

PyObject* cursor_repr(PyObject* self) {
  return catch_native([&]() -> PyObject* {
    const CursorState& state = state_of(self);
    std::string text = "Cursor(columns=" + std::to_string(state.columns.size());
    // The counts below need the lock, so an inherited cursor leaves them out.
    if (!state.owner.is_current()) return str_from_utf8(text + ", state=" + std::string(kInheritedStateText) + ")");
    std::size_t remaining = 0;
    bool closed = false;
    {
      auto guard = lock_buffer(state_of(self));
      if (!guard) return to_py_err(std::move(guard.error()));
      remaining = (*guard)->rows.size();
      closed = (*guard)->closed;
    }
    text += ", remaining=" + std::to_string(remaining) + ", closed=" + (closed ? "true" : "false") + ")";
    return str_from_utf8(text);
  });
}

void cursor_dealloc(PyObject* self) {
  std::unique_ptr<CursorState> state(reinterpret_cast<CursorObject*>(self)->state);
  // A forked child leaves the inherited rows and lock as they are, like every other native state.
  if (!state->owner.is_current()) abandon_inherited_state(std::move(state));
  free_instance(self);
}

PyMethodDef g_cursor_methods[] = {
    {"fetchone", &cursor_fetchone, METH_NOARGS, nullptr},
    {"fetchmany", keyword_method(&cursor_fetchmany), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fetchall", &cursor_fetchall, METH_NOARGS, nullptr},
    {"close", &cursor_close, METH_NOARGS, nullptr},
    {"__enter__", &enter_self, METH_NOARGS, nullptr},
    {"__exit__", &exit_by_closing<&cursor_close, &owner_of>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_cursor_getset[] = {
    {"shards", &cursor_shards, nullptr, nullptr, nullptr},
    {"columns", &cursor_columns, nullptr, nullptr, nullptr},
    {"closed", &cursor_closed, nullptr, nullptr, nullptr},
    {"remaining", &cursor_remaining, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&cursor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&cursor_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&cursor_iternext)},
    {Py_tp_methods, g_cursor_methods},
    {Py_tp_getset, g_cursor_getset},
    {0, nullptr},
};

PyType_Spec g_cursor_spec = {
    "velkoro._velkoro.Cursor",
    static_cast<int>(sizeof(CursorObject)),
    0,
    // Made only by the session; calling the class raises TypeError.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_cursor_slots,
};

}  // namespace

BindingResult<std::unique_ptr<CursorState>> build_cursor_state(std::vector<ShardId> shards,
                                                               ResultSet result,
                                                               std::uint64_t batch_size) {
  if (batch_size == 0) {
    return std::unexpected(
        BindingError(EngineFailure{new_engine_error(ErrorKind::InvalidArgument, "cursor batch_size must be at least 1")}));
  }
  auto state = std::make_unique<CursorState>();
  state->shards = std::move(shards);
  state->columns = std::move(result.columns);
  state->batch_size = batch_size;
  auto guard = lock_buffer(*state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  (*guard)->rows.assign(std::make_move_iterator(result.rows.begin()), std::make_move_iterator(result.rows.end()));
  return state;
}

BindingResult<std::vector<Row>> take_cursor_rows(CursorState& state, std::uint64_t count) {
  auto guard = lock_buffer(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  CursorBuffer& buffer = **guard;
  if (buffer.closed) return std::unexpected(BindingError(HandleClosed{"cursor"}));
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.rows.size()));
  std::vector<Row> rows;
  rows.reserve(taken);
  auto end = buffer.rows.begin() + static_cast<std::ptrdiff_t>(taken);
  std::move(buffer.rows.begin(), end, std::back_inserter(rows));
  buffer.rows.erase(buffer.rows.begin(), end);
  return rows;
}

PyObject* new_cursor(std::unique_ptr<CursorState> state) {
  PyObject* cls = cursor_class();
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  reinterpret_cast<CursorObject*>(self)->state = state.release();
  return self;
}

PyObject* cursor_from_result(std::vector<ShardId> shards, ResultSet result, std::uint64_t batch_size) {
  return catch_native([&]() -> PyObject* {
    BindingResult<std::unique_ptr<CursorState>> state =
        build_cursor_state(std::move(shards), std::move(result), batch_size);
    if (!state) return to_py_err(std::move(state.error()));
    return new_cursor(std::move(*state));
  });
}

PyObject* cursor_class() {
  if (g_cursor_class == nullptr) g_cursor_class = PyType_FromSpec(&g_cursor_spec);  // kept for the process
  return g_cursor_class;
}

CursorState* cursor_state_of(PyObject* object) {
  PyObject* cls = cursor_class();
  if (cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(object)) != cls) return nullptr;
  return reinterpret_cast<CursorObject*>(object)->state;
}

}  // namespace velkoro::python

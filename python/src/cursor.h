// The class Cursor: the buffered rows of one complete read, handed out in order in portions. A
// cursor never calls the engine; its lock guards only its own buffer.
#pragma once

#include "error.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/types.h"
#include "handle_lock.h"

namespace velkoro::python {

// The default size of a fetchmany() without a size.
inline constexpr std::uint64_t kDefaultCursorBatchSize = 1000;

// What the cursor's lock guards: the rows not yet handed out, first in first out, and the closed
// flag.
struct CursorBuffer {
  std::deque<Row> rows;
  bool closed = false;
};

// The native state of one Cursor object, used only in the process that made it (a forked child
// inherits the lock, which a parent thread may have held at the fork).
struct CursorState {
  const OwningProcess owner;
  std::vector<ShardId> shards;         // the shards of the result, fixed at build
  std::vector<ResultColumn> columns;   // names and types of the result columns, fixed at build
  std::uint64_t batch_size = kDefaultCursorBatchSize;  // at least 1
  platform::PoisonMutex<CursorBuffer> buffer;
};

// The state of a cursor over `result` (consumed; its rows are moved, not copied) reporting
// `shards`. A batch_size of 0 discards both and fails with InvalidArgument
// "cursor batch_size must be at least 1".
BindingResult<std::unique_ptr<CursorState>> build_cursor_state(std::vector<ShardId> shards,
                                                               ResultSet result,
                                                               std::uint64_t batch_size);

// Removes up to `count` rows from the front of the buffer, under the lock. Fails with
// HandleClosed "cursor" on a closed cursor, InternalFailure on a poisoned lock and ForeignProcess
// outside the process that made the cursor.
BindingResult<std::vector<Row>> take_cursor_rows(CursorState& state, std::uint64_t count);

// A new Cursor object owning `state`, or nullptr with the exception pending.
PyObject* new_cursor(std::unique_ptr<CursorState> state);

// build_cursor_state, then new_cursor: the Cursor of a finished read, or nullptr with the
// exception pending (InvalidArgumentError for a batch_size of 0).
PyObject* cursor_from_result(std::vector<ShardId> shards, ResultSet result, std::uint64_t batch_size);

// The class (a borrowed reference, created once per process on first use), or nullptr.
PyObject* cursor_class();

// The native state of a Cursor object; nullptr when `object` is not one.
CursorState* cursor_state_of(PyObject* object);

}  // namespace velkoro::python

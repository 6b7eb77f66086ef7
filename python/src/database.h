// The class Database and the module function open: a data directory opened into a running
// engine, the entry point for sessions, WAL checkpoints and shutdown.
#pragma once

#include "error.h"

#include <string>
#include <string_view>

#include "handle.h"

namespace velkoro::python {

// The class (a borrowed reference, created once per process on first use), or nullptr.
PyObject* database_class();

// The native handle of a Database object; nullptr when `object` is not one.
DatabaseHandle* database_handle_of(PyObject* object);

// The function open(path, *, shards=None, config=None) bound to `module` (new reference), or
// nullptr.
PyObject* new_open_function(PyObject* module);

// The path in double quotes as repr shows it: valid UTF-8 as itself except `"`, `\` and
// non-printable characters, which are escaped; bytes that are not valid UTF-8 as \xHH.
std::string quoted_path(std::string_view bytes);

}  // namespace velkoro::python

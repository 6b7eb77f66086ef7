// A C++ failure inside a getter (here an allocation that fails while a poisoned lock's error is
// built) becomes a Python exception; it never unwinds into the interpreter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "cursor.h"
#include "database.h"
#include "embedded_python_test.h"
#include "platform/testing/allocation_hooks_test.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::python {
namespace {

// Leaves `lock` poisoned, as a holder that failed while holding it would.
template <class Lock>
void poison(Lock& lock) {
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(BindingNativeFault, GettersRaiseMemoryErrorWhenTheirNativeSideCannotAllocate) {
  platform::testing::ScratchDir dir("velkoro-native-fault");
  Scope scope;
  PyObject* cls = database_class();
  ASSERT_NE(cls, nullptr);
  Py_INCREF(cls);
  scope.set("Database", cls);
  scope.set("path", PyUnicode_FromString(dir.file("db").c_str()));
  ASSERT_TRUE(scope.exec("d = Database(path, shards=2)")) << take_raised().message;
  scope.set("c", cursor_from_result({0}, ResultSet{}, 10));
  DatabaseHandle* database = database_handle_of(scope.get("d"));
  CursorState* cursor = cursor_state_of(scope.get("c"));
  ASSERT_NE(database, nullptr);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(database_handle_of(scope.get("c")), nullptr);
  // A poisoned lock makes every getter build its error, which needs memory.
  poison(database->engine);
  poison(cursor->buffer);
  // The interpreter's own memory does not come from the replaced operators, so only the native
  // side of a getter sees the failing allocations.
  for (const char* getter : {"d.closed", "d.state", "repr(d)", "c.closed", "c.remaining", "repr(c)"}) {
    platform::testing::t_fail_allocations = true;
    PyRef value = scope.eval(getter);
    platform::testing::t_fail_allocations = false;
    EXPECT_FALSE(value) << getter;
    EXPECT_EQ(take_raised().type, "MemoryError") << getter;
    // With memory the same getter reports the poisoned lock.
    EXPECT_FALSE(scope.eval(getter)) << getter;
    EXPECT_EQ(take_raised().message, "a native handle lock was poisoned") << getter;
  }
}

}  // namespace
}  // namespace velkoro::python

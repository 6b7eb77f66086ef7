// Static objects that the database runtime's threads can reach are never destroyed, and are built
// when the library loads, not on first use.
//
// Those threads are native threads. They go on running work (an open, a schema migration, the
// drain of a closed handle) while the process exits: the interpreter finalizes, then the exit
// handlers destroy every static object that has a destructor, and the threads are still running.
// A static table they read would be freed under them. So a constant table is constexpr (or
// otherwise trivially destructible) and has nothing to destroy; what can only be built at run
// time (std::string, std::vector, std::function) is built once with never_freed and left to the
// operating system to reclaim with the process.
//
// A static built on first use (a function-local one) is built by the first thread that reaches
// it, while the others wait on a guard. A process that forks while one of its threads is building
// such a static gives the child the guard as taken, by a thread the child does not have: the
// child's first use of it waits for ever. So what is built at run time is a namespace-scope object,
// built while the library loads, before any thread of the runtime exists:
//   const auto& g_table = never_freed(std::vector<Row>{...});
// Its initializer may use functions of other files but not their namespace-scope objects, which
// the load may not have built yet.
#pragma once

#include <type_traits>
#include <utility>

namespace velkoro {

// `value`, moved into a heap object that is never destroyed; the reference stays valid until the
// process is gone.
template <class T>
std::remove_cvref_t<T>& never_freed(T&& value) {
  return *new std::remove_cvref_t<T>(std::forward<T>(value));
}

}  // namespace velkoro

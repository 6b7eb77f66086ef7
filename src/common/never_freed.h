// Static objects that the database runtime's threads can reach are never destroyed.
//
// Those threads are native threads. They go on running work (an open, a schema migration, the
// drain of a closed handle) while the process exits: the interpreter finalizes, then the exit
// handlers destroy every static object that has a destructor, and the threads are still running.
// A static table they read would be freed under them. So a constant table is constexpr (or
// otherwise trivially destructible) and has nothing to destroy; what can only be built at run
// time (std::string, std::vector, std::function) is built once with never_freed and left to the
// operating system to reclaim with the process.
#pragma once

#include <type_traits>
#include <utility>

namespace velkoro {

// `value`, moved into a heap object that is never destroyed; the reference stays valid until the
// process is gone. Meant for function-local statics:
//   static const auto& table = never_freed(std::vector<Row>{...});
template <class T>
std::remove_cvref_t<T>& never_freed(T&& value) {
  return *new std::remove_cvref_t<T>(std::forward<T>(value));
}

}  // namespace velkoro

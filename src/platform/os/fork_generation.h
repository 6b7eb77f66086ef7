// Which process of a chain of forks the code runs in. A child of fork inherits its parent's
// memory, with every object in it, but none of the parent's other threads; objects whose state
// depends on those threads (a runtime, a lock another thread may have held at the fork, a lock
// file's open description) record the generation they were made in and compare it on use. The
// comparison is one load of a process-wide number: no system call.
#pragma once

#include <atomic>
#include <cstdint>

namespace velkoro::platform {

namespace fork_detail {
// Set by the child handler that fork_generation.cpp registers with pthread_atfork when it is
// loaded.
extern std::atomic<std::uint64_t> g_fork_generation;
}  // namespace fork_detail

// The generation of the running process: 0 in the process that started the program; a child of
// fork has its parent's generation plus one from before fork returns in it. So a process never
// shares its generation with a process whose memory it inherited (its ancestors have smaller
// ones); siblings may share one, but they share no memory either.
inline std::uint64_t fork_generation() noexcept {
  return fork_detail::g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace velkoro::platform

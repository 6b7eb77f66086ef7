#include "platform/os/fork_generation.h"

#include <pthread.h>

namespace velkoro::platform {

namespace fork_detail {
constinit std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace fork_detail

namespace {

// Runs in the child before fork returns there, while the child has one thread: a lone atomic
// add, safe where little else is.
void enter_forked_child() noexcept { fork_detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered as soon as this code is loaded: every use of fork_generation() links this file, so
// no object can record a generation before the handler is in place. A failed registration (out
// of memory at load) cannot be reported from here; forks then go unnoticed, as without it.
[[maybe_unused]] const int g_child_handler_registered = ::pthread_atfork(nullptr, nullptr, &enter_forked_child);

}  // namespace

}  // namespace velkoro::platform

#include "platform/sqlite/sqlite_fork.h"

#include <pthread.h>

#include <array>
#include <atomic>

#include <sqlite3.h>

namespace velkoro::platform {

namespace {

// The static mutexes of SQLite's own code, in the order a fork takes them: outermost first, so
// that the forking thread never holds one that a thread inside SQLite holds while it waits for
// an earlier one. Where SQLite nests them:
//   OPEN  held across a whole shared-cache open, which takes MAIN for the list of shared caches,
//         VFS1 and PRNG when it opens the file, and allocates (MEM); nothing takes OPEN while
//         holding another.
//   VFS1  the unix VFS's lock over its table of open files (and over the choice of a temporary
//         file's name, which draws a random number under it: PRNG); the in-memory VFS's list.
//   PRNG  the random number generator, whose first use finds the default VFS under MAIN.
//   MAIN  the lists of VFSes, automatic extensions and shared caches; allocates under it (MEM).
//   LRU   a page-cache group, which allocates pages under it (PMEM, MEM).
//   PMEM  the page-cache memory statistics; nothing is taken under it.
//   MEM   the allocator's statistics: a leaf, since SQLite allocates while holding any of the
//         others and never takes another mutex while holding this one.
// So every nesting in SQLite runs forward in this list and a fork, taking them in list order,
// cannot close a cycle with any thread. None of them is held across a call out of SQLite (the
// only exceptions are a shared cache's unlock-notify callback and an application's own VFS or
// allocator), so their holders leave them without needing the forking thread's Python
// interpreter lock. The mutexes SQLite reserves for applications and for VFSes of other code
// (APP1-3, VFS2, VFS3) are theirs to order, and left alone.
constexpr std::array kHeldAcrossFork{SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG,
                                     SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
                                     SQLITE_MUTEX_STATIC_MEM};

// Before a fork, in the forking thread. SQLite is initialised first: that waits for an
// initialisation another thread has begun (a child would inherit its recursive initialisation
// mutex held) and leaves every later call's check of it a plain read. A static mutex is the same
// object at every lookup (null only when SQLite's mutexes cannot be set up, and then neither
// taking nor releasing does anything), so the handlers after the fork find exactly the ones taken
// here, whichever thread forks and however many fork at once.
void take_sqlite_mutexes() noexcept {
  (void)sqlite3_initialize();
  for (const int id : kHeldAcrossFork) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

// After the fork, in the parent and in the child (whose one thread is the one that took them).
void release_sqlite_mutexes() noexcept {
  for (auto id = kHeldAcrossFork.rbegin(); id != kHeldAcrossFork.rend(); ++id) {
    sqlite3_mutex_leave(sqlite3_mutex_alloc(*id));
  }
}

}  // namespace

void hold_sqlite_mutexes_across_forks() noexcept {
  // A plain flag, not a static built on first use (common/never_freed.h says why): the callers
  // run while the library loads, one after the other.
  static constinit std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  // A failed registration (out of memory at load) cannot be reported from here; forks then go
  // unguarded, as without it.
  (void)::pthread_atfork(&take_sqlite_mutexes, &release_sqlite_mutexes, &release_sqlite_mutexes);
}

namespace {
[[maybe_unused]] const bool g_held_from_load = (hold_sqlite_mutexes_across_forks(), true);
}  // namespace

}  // namespace velkoro::platform

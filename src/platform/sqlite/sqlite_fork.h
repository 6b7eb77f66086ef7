// SQLite in a child of fork. SQLite guards its process-wide state (the allocator's statistics, the
// page-cache memory, the random number generator, the list of VFSes, the unix VFS's table of open
// files) with static mutexes. A child of fork inherits each one as it was at the fork, but only
// the thread that forked: a mutex that another thread held then stays locked for ever, and the
// child's first SQLite call that needs it hangs. So a fork takes them all first and releases them
// on both sides once it has happened.
#pragma once

namespace velkoro::platform {

// Registers, once per process (later calls return at once), the fork handlers that hold SQLite's
// static mutexes across every fork: the forking thread waits for the SQLite calls in flight to
// leave the short sections those mutexes guard (never for a whole statement), and the child
// starts with every one of them free. Called when this code is loaded, and by other code while it
// loads (not concurrently).
//
// pthread_atfork runs the prepare handlers in the reverse order of their registration, so a
// handler registered after these runs before them. Code whose own prepare handler takes a lock
// that a thread may hold while calling SQLite calls this before registering that handler: its
// lock is then taken first and SQLite's mutexes last, the order in which such a thread takes
// them, whatever order the library's objects were initialised in.
void hold_sqlite_mutexes_across_forks() noexcept;

}  // namespace velkoro::platform

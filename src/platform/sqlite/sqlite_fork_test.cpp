// SQLite's process-wide mutexes across a fork: each one held by another thread when the process
// forks is waited for, and the child finds all of them free and uses SQLite.
#include "platform/sqlite/sqlite_fork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <sqlite3.h>

#include "platform/sqlite/sqlite.h"
#include "platform/testing/forked_child_test.h"

namespace velkoro::platform {
namespace {

constexpr int kStaticMutexes[] = {SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_PRNG,
                                  SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
                                  SQLITE_MUTEX_STATIC_MEM};

// In a forked child: every static mutex is free, and a connection opens and runs statements
// (the open takes the VFS's and the main mutex, the statements allocate).
int child_uses_sqlite() {
  for (const int id : kStaticMutexes) {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(id);
    if (sqlite3_mutex_try(mutex) != SQLITE_OK) return 10 + id;
    sqlite3_mutex_leave(mutex);
  }
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) return 2;
  if (!connection->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);")) return 3;
  return 0;
}

TEST(SqliteFork, AForkWaitsForEachHeldMutexAndTheChildFindsThemAllFree) {
  hold_sqlite_mutexes_across_forks();  // registered at load already; a second call does nothing
  for (const int id : kStaticMutexes) {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(id);
    std::latch held(1);
    std::atomic<bool> released{false};
    // The holder keeps the mutex a little while after the fork has begun, as a thread inside
    // SQLite would; the fork cannot happen before it lets go, however long that takes.
    std::thread holder([&] {
      sqlite3_mutex_enter(mutex);
      held.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released.store(true);
      sqlite3_mutex_leave(mutex);
    });
    held.wait();
    const int status = testing::run_in_forked_child([&] { return released.load() ? child_uses_sqlite() : 1; });
    holder.join();
    EXPECT_EQ(status, 0) << "static mutex " << id;
  }
  // The parent has every one of them back as well.
  for (const int id : kStaticMutexes) {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(id);
    ASSERT_EQ(sqlite3_mutex_try(mutex), SQLITE_OK) << "static mutex " << id;
    sqlite3_mutex_leave(mutex);
  }
}

}  // namespace
}  // namespace velkoro::platform

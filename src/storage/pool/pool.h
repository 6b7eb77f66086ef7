// The shard connection pools. Every SQL request reaches a shard through that shard's pool, which
// bounds how many requests are admitted to the shard at once (a bounded queue that refuses at
// once when full), how many of them hold a SQLite connection at once, and keeps the connections
// that are not in use (the idle list) for later requests. Choosing, opening, probing and
// returning connections is in checkout.h; running SQLite work on a connection in
// controlled_operation.h.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/config.h"
#include "core/control.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/waiter.h"
#include "storage/coordination/storage_root.h"
#include "storage/pool/authorizer.h"
#include "storage/pool/controlled_operation.h"
#include "storage/shard/shard_anchor.h"
#include "storage/shard/shard_set.h"

namespace velkoro::storage {

// The key of an admission that pooled connections remember: Keyed with the id of the session
// that issues the request, or Unkeyed (the checkpoint operation). Two affinities are equal when
// both are Unkeyed or both are Keyed with the same key.
class ConnectionAffinity {
 public:
  enum class Tag : std::uint8_t { Keyed = 0, Unkeyed = 1 };

  static constexpr ConnectionAffinity keyed(std::uint64_t key) noexcept { return ConnectionAffinity(Tag::Keyed, key); }
  static constexpr ConnectionAffinity unkeyed() noexcept { return ConnectionAffinity(Tag::Unkeyed, 0); }

  Tag tag() const noexcept { return tag_; }
  bool is_keyed() const noexcept { return tag_ == Tag::Keyed; }
  // The key of a Keyed affinity; 0 for Unkeyed.
  std::uint64_t key() const noexcept { return key_; }

  friend constexpr bool operator==(const ConnectionAffinity& a, const ConnectionAffinity& b) noexcept {
    return a.tag_ == b.tag_ && (a.tag_ == Tag::Unkeyed || a.key_ == b.key_);
  }

 private:
  constexpr ConnectionAffinity(Tag tag, std::uint64_t key) noexcept : tag_(tag), key_(key) {}
  Tag tag_;
  std::uint64_t key_;
};

using SharedAuthorizerFlags = std::shared_ptr<AuthorizerFlags>;

// One open SQLite connection to a pool's shard file, owned by the idle list or by one
// CheckedOutConnection. Move-only. Destroying it closes the SQLite connection first, then lets
// go of its authorizer cells (which the installed authorizer reads until the close).
struct PooledConnection {
  std::optional<ConnectionAffinity> last_writer;  // the last checkout that wrote through it
  std::optional<ConnectionAffinity> first_user;   // the first checkout that gave it back; fixed
  std::uint64_t opened_generation = 0;            // the live schema generation at its opening
  SharedAuthorizerFlags flags;                    // the statement authorizer's cells
  ControlledConnection connection;                // declared last: closed before the cells go

  PooledConnection(ControlledConnection sqlite, SharedAuthorizerFlags cells, std::uint64_t generation)
      : opened_generation(generation), flags(std::move(cells)), connection(std::move(sqlite)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  // Closes the connection held before its cells go, like the destructor.
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      connection = std::move(other.connection);
      flags = std::move(other.flags);
      last_writer = other.last_writer;
      first_user = other.first_user;
      opened_generation = other.opened_generation;
    }
    return *this;
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
};

// The most connections one pool may have open: the engine configuration's bound. The idle list is
// preallocated for the pool's connections and never grows beyond that room, so that nothing
// allocates while the idle lock is held (an allocation failure there would poison the pool for
// good), and a checkout sets connections aside in fixed storage of this size.
inline constexpr std::uint64_t kMaxConnectionsPerPool = core::kMaxConnectionsPerShard;

// The idle connections of one pool.
using IdleConnections = std::vector<PooledConnection>;
using IdleList = platform::PoisonMutex<IdleConnections>;

// The pool of one physical shard, shared by the engine's pool list, every admission and every
// checked-out connection. Built once per engine, never rebuilt.
struct ShardPool {
  StorageRoot storage;                                  // the pool's own copy of the storage root
  std::shared_ptr<platform::Semaphore> admission;       // connections + queue capacity permits
  std::shared_ptr<platform::Semaphore> connections;     // connections-per-shard permits
  ShardAnchor anchor;                                   // keeps the shard file open; outlives `idle`
  ShardCheckMemo checks;                                // the last full check of the shard file
  IdleList idle;                                        // room for connections-per-shard entries
  ShardId shard = 0;

  ShardPool(StorageRoot root, ShardId shard_number, std::uint64_t connection_permits, std::uint64_t admission_total);
  ShardPool(const ShardPool&) = delete;
  ShardPool& operator=(const ShardPool&) = delete;
};

using SharedShardPool = std::shared_ptr<ShardPool>;
// The engine's pools, index = shard number.
using ShardPools = std::vector<SharedShardPool>;

// The live schema generation: the schema generation of the pool's catalog, read atomically.
std::uint64_t live_schema_generation(const ShardPool& pool) noexcept;

// A request's admission to one shard: its affinity, the pool and one permit of each semaphore.
// Move-only; dropping it without a checkout gives both permits back.
struct ShardAdmission {
  ConnectionAffinity affinity = ConnectionAffinity::unkeyed();
  SharedShardPool pool;
  platform::SemaphorePermit admission_permit;
  platform::SemaphorePermit connection_permit;

  ShardAdmission(ConnectionAffinity a, SharedShardPool p, platform::SemaphorePermit admission,
                 platform::SemaphorePermit connection) noexcept
      : affinity(a), pool(std::move(p)), admission_permit(std::move(admission)),
        connection_permit(std::move(connection)) {}
  ShardAdmission(ShardAdmission&&) noexcept = default;
  ShardAdmission& operator=(ShardAdmission&&) noexcept = default;
  ~ShardAdmission() {
    admission_permit.release();
    connection_permit.release();
  }
};

// The engine's name for an admission: what acquire_shard_connection grants a request and what
// the blocking job hands to checkout_connection.
using ShardConnectionGrant = ShardAdmission;

// A connection in use by one request, built by checkout_connection from a ShardAdmission.
// Move-only. When it goes out of scope the connection goes back to the idle list or is closed
// (return_connection, which never fails), then the pool reference goes, a leftover armed control,
// the admission permit and finally the connection permit: a returned connection is in the idle
// list before either permit is free.
class CheckedOutConnection {
 public:
  CheckedOutConnection(ShardAdmission admission, PooledConnection pooled, bool is_foreign) noexcept;
  CheckedOutConnection(CheckedOutConnection&& other) noexcept;
  CheckedOutConnection& operator=(CheckedOutConnection&&) = delete;
  CheckedOutConnection(const CheckedOutConnection&) = delete;
  CheckedOutConnection& operator=(const CheckedOutConnection&) = delete;
  ~CheckedOutConnection();

  // The SQLite connection. Calling it while the connection is absent (it is being replaced) is
  // an internal fault.
  ControlledConnection& sqlite();
  // Whether the thread was unwinding from a failure when the record ends (a connection touched by
  // such a failure is never reused).
  bool unwinding() const noexcept { return std::uncaught_exceptions() > exceptions_at_checkout_; }

  ConnectionAffinity affinity;
  std::optional<PooledConnection> connection;  // absent only while being replaced
  SharedShardPool pool;
  platform::SemaphorePermit admission_permit;
  platform::SemaphorePermit connection_permit;
  std::optional<core::SharedControl> armed;    // set while a controlled operation runs
  bool broken = false;                         // close instead of reuse
  bool foreign = false;                        // first given back by another affinity

 private:
  int exceptions_at_checkout_;
};

// ---- Building the pools ------------------------------------------------------------------------

// One pool per physical shard of the storage root's catalog, in shard order. Fails with
// InvalidArgument "connections per shard must be at least 1", "connection and queue capacity
// exceeds the semaphore limit" (the sum overflows or reaches 2^61) and, for more connections
// than a pool may hold, the configuration's "connections per shard must be between 1 and 16".
Result<ShardPools> build_shard_pools(const StorageRoot& storage, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard);

// A pool with `connections` connection permits, `admission_total` admission permits and an
// empty idle list with room for `connections` entries (at most kMaxConnectionsPerPool; more is an
// internal fault).
SharedShardPool new_shard_pool(StorageRoot storage, ShardId shard, std::uint64_t connections,
                               std::uint64_t admission_total);

// The pool of `shard`, or Internal "shard {} is outside the configured pool range".
Result<SharedShardPool> shard_pool(const ShardPools& pools, ShardId shard);

// ---- Admission ---------------------------------------------------------------------------------

// The admission of one request to one shard, as a race step (platform/runtime/race.h) that the caller
// races against the request's interruption (core::run_controlled). Its first examination takes
// one admission permit without waiting (Busy "shard {} connection queue is full" when none is
// free, Internal "shard {} admission semaphore is closed"); it then waits, first come first
// served, for one connection permit (Internal "shard {} connection semaphore is closed", the
// admission permit given back). Output: the ShardAdmission or that error, handed over once.
// Abandoning the step (destroying it before it completed) gives back whatever it holds.
class AcquireShardConnection {
 public:
  AcquireShardConnection(const ShardPools& pools, ShardId shard, ConnectionAffinity affinity);
  AcquireShardConnection(AcquireShardConnection&&) noexcept = default;
  AcquireShardConnection& operator=(AcquireShardConnection&&) = delete;

  std::optional<Result<ShardAdmission>> poll(platform::Waiter& waiter);
  void unwatch() noexcept {
    if (waiting_) waiting_->unwatch();
  }

 private:
  SharedShardPool pool_;
  std::optional<EngineError> lookup_error_;
  ConnectionAffinity affinity_;
  ShardId shard_;
  platform::SemaphorePermit admission_permit_;
  // The queued wait for a connection permit; only when none was free at once.
  std::unique_ptr<platform::Semaphore::Acquire> waiting_;
  bool finished_ = false;
};

inline AcquireShardConnection acquire_shard_connection(const ShardPools& pools, ShardId shard,
                                                       ConnectionAffinity affinity) {
  return AcquireShardConnection(pools, shard, affinity);
}

// The admission of one request to every shard, in shard order, as a race step: each shard is
// admitted as by AcquireShardConnection before the next one is started. The first failure drops
// the admissions collected so far (their permits come back) and is the output; abandoning the
// step drops them too. More than 65535 pools is an internal fault. The pool list must outlive
// the step.
class AcquireAllShards {
 public:
  AcquireAllShards(const ShardPools& pools, ConnectionAffinity affinity);
  AcquireAllShards(AcquireAllShards&&) noexcept = default;
  AcquireAllShards& operator=(AcquireAllShards&&) = delete;

  std::optional<Result<std::vector<ShardAdmission>>> poll(platform::Waiter& waiter);
  void unwatch() noexcept {
    if (current_) current_->unwatch();
  }

 private:
  const ShardPools* pools_;
  ConnectionAffinity affinity_;
  std::vector<ShardAdmission> admitted_;
  std::optional<AcquireShardConnection> current_;
  bool finished_ = false;
};

inline AcquireAllShards acquire_all_shards(const ShardPools& pools, ConnectionAffinity affinity) {
  return AcquireAllShards(pools, affinity);
}

// ---- The idle list -----------------------------------------------------------------------------

// Exclusive access to the pool's idle list, or Internal "shard {} idle connection pool is
// poisoned: {}" once a holder failed inside. Releasing the guard while the thread unwinds from a
// failure poisons the list for good.
Result<IdleList::Guard> lock_idle_connections(ShardPool& pool);

// Takes the idle connections of every pool out (in shard order, each under its own lock) and
// closes them all outside the locks; the number closed. Then every pool's anchor is released, so
// that a shard file no connection is using any more gets its last close (its checkpoint) now, and
// its remembered check is forgotten (the next connection is checked in full). A
// poisoned list stops the drain with its error after closing what was taken; later pools are left
// untouched. Connections in use are not touched.
Result<std::uint64_t> drain_idle_connections(const ShardPools& pools);

}  // namespace velkoro::storage

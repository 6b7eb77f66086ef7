/*
 * Builds one pool per physical shard and admits requests to it through two semaphores. The
 * admission semaphore is sized connections plus queue capacity and is taken without waiting, so a
 * full queue is refused at once. The connection semaphore is then waited on, first come first
 * served. AcquireShardConnection and AcquireAllShards are polled race steps that hand over a
 * ShardAdmission holding one permit of each. CheckedOutConnection's destructor gives the
 * connection back before either permit. The idle list is preallocated per pool, and the drain
 * closes what it takes outside every lock.
 */
#include "storage/pool/pool.h"

#include <limits>

#include "common/format.h"
#include "platform/runtime/fault.h"
#include "storage/pool/checkout.h"

namespace velkoro::storage {

namespace {

// Reserving the full capacity here is what keeps later pushes into the list within its room.
// build_shard_pools checks the same bound first, so pools built there never reach this fault.
IdleConnections empty_idle_list(std::uint64_t capacity) {
  if (capacity > kMaxConnectionsPerPool) platform::internal_fault("a shard pool holds no more connections than a configuration allows");
  IdleConnections list;
  list.reserve(static_cast<std::size_t>(capacity));
  return list;
}

// Busy, unlike the two closed-semaphore errors below, which are Internal.
EngineError queue_full_error(ShardId shard) {
  return new_engine_error(ErrorKind::Busy, strformat("shard {} connection queue is full", shard));
}

EngineError admission_closed_error(ShardId shard) {
  return new_engine_error(ErrorKind::Internal, strformat("shard {} admission semaphore is closed", shard));
}

// Unlike the other two errors, this one carries a SemaphoreClosed value as its source.
EngineError connection_closed_error(ShardId shard) {
  return EngineError(ErrorKind::Internal, strformat("shard {} connection semaphore is closed", shard),
                     std::make_unique<platform::SemaphoreClosed>());
}

// Precondition: the root's catalog pointer is set; it is dereferenced without a check.
const core::CatalogSnapshot& storage_catalog(const StorageRoot& root) noexcept { return *root.catalog; }

}  // namespace

// The idle list gets room for exactly as many entries as there are connection permits.
ShardPool::ShardPool(StorageRoot root, ShardId shard_number, std::uint64_t connection_permits,
                     std::uint64_t admission_total)
    : storage(std::move(root)),
      admission(platform::Semaphore::create(admission_total)),
      connections(platform::Semaphore::create(connection_permits)),
      idle(empty_idle_list(connection_permits)),
      shard(shard_number) {}

std::uint64_t live_schema_generation(const ShardPool& pool) noexcept {
  return core::current_schema_generation(storage_catalog(pool.storage).catalog);
}

// ---- CheckedOutConnection ----------------------------------------------------------------------

CheckedOutConnection::CheckedOutConnection(ShardAdmission admission, PooledConnection pooled, bool is_foreign) noexcept
    : affinity(admission.affinity),
      connection(std::move(pooled)),
      pool(std::move(admission.pool)),
      admission_permit(std::move(admission.admission_permit)),
      connection_permit(std::move(admission.connection_permit)),
      foreign(is_foreign),
      exceptions_at_checkout_(std::uncaught_exceptions()) {}

CheckedOutConnection::CheckedOutConnection(CheckedOutConnection&& other) noexcept
    : affinity(other.affinity),
      connection(std::move(other.connection)),
      pool(std::move(other.pool)),
      admission_permit(std::move(other.admission_permit)),
      connection_permit(std::move(other.connection_permit)),
      armed(std::move(other.armed)),
      broken(other.broken),
      foreign(other.foreign),
      exceptions_at_checkout_(other.exceptions_at_checkout_) {
  // A moved-from std::optional still holds a moved-from value, so both are reset. Without that,
  // the source's destructor would see a connection and call return_connection on it.
  other.connection.reset();
  other.armed.reset();
}

CheckedOutConnection::~CheckedOutConnection() {
  // The connection goes back (or is closed) while both permits are still held, so a request
  // that gets a permit next finds it in the idle list.
  if (pool != nullptr || connection.has_value()) return_connection(*this);
  // A moved-from record has neither a pool nor a connection, so its destructor skips the return
  // above.
  pool.reset();
  armed.reset();
  admission_permit.release();
  connection_permit.release();
}

ControlledConnection& CheckedOutConnection::sqlite() {
  // The connection is absent only while a checkout replaces it, so reaching here then is treated
  // as an internal fault rather than reading an empty optional.
  if (!connection.has_value()) platform::internal_fault("a live pooled connection owns its SQLite handle");
  return connection->connection;
}

// ---- Building the pools ------------------------------------------------------------------------

Result<ShardPools> build_shard_pools(const StorageRoot& storage, std::uint64_t connections_per_shard,
                                     std::uint64_t queue_capacity_per_shard) {
  // A pool with no connection permits could never grant an admission.
  if (connections_per_shard == 0) {
    return fail(ErrorKind::InvalidArgument, "connections per shard must be at least 1");
  }
  // The first test rejects a sum that would wrap before it is computed. For example, connections
  // UINT64_MAX and queue 1 gives max - UINT64_MAX = 0 < 1. The second test refuses any sum above
  // the semaphore limit, so 1 + (2^61 - 1) is refused and 1 + (2^61 - 2) builds.
  if (queue_capacity_per_shard > std::numeric_limits<std::uint64_t>::max() - connections_per_shard ||
      connections_per_shard + queue_capacity_per_shard > platform::Semaphore::kMaxPermits) {
    return fail(ErrorKind::InvalidArgument, "connection and queue capacity exceeds the semaphore limit");
  }
  // The idle list is preallocated for every connection the pool may open; a count that no
  // configuration allows is refused here rather than met by a failed allocation.
  if (connections_per_shard > kMaxConnectionsPerPool) {
    // The checks run in this order, so {UINT64_MAX, 1} reports the semaphore limit. {2^61 - 2, 1}
    // sums exactly to the limit, passes that check and is refused here instead.
    return fail(ErrorKind::InvalidArgument,
                strformat("connections per shard must be between 1 and {}", kMaxConnectionsPerPool));
  }
  // Each admission semaphore counts both the requests holding connections and those queued for
  // one: 2 connections and 3 queue slots give 5 admission permits.
  const std::uint64_t total = connections_per_shard + queue_capacity_per_shard;
  const std::uint16_t count = storage_catalog(storage).routing.shard_count;
  ShardPools pools;
  pools.reserve(count);
  // Pools are pushed in shard order, so a pool's index in the list equals its shard number, which
  // shard_pool relies on.
  for (std::uint16_t shard = 0; shard < count; ++shard) {
    pools.push_back(new_shard_pool(storage, shard, connections_per_shard, total));
  }
  return pools;
}

SharedShardPool new_shard_pool(StorageRoot storage, ShardId shard, std::uint64_t connections,
                               std::uint64_t admission_total) {
  return std::make_shared<ShardPool>(std::move(storage), shard, connections, admission_total);
}

Result<SharedShardPool> shard_pool(const ShardPools& pools, ShardId shard) {
  if (shard >= pools.size()) {
    return fail(ErrorKind::Internal, strformat("shard {} is outside the configured pool range", shard));
  }
  return pools[shard];
}

// ---- Admission ---------------------------------------------------------------------------------

AcquireShardConnection::AcquireShardConnection(const ShardPools& pools, ShardId shard, ConnectionAffinity affinity)
    : affinity_(affinity), shard_(shard) {
  // A bad shard is not reported here but kept for the first poll, so the step fails through its
  // normal output; pool_ then stays null.
  Result<SharedShardPool> pool = shard_pool(pools, shard);
  if (pool) {
    pool_ = std::move(*pool);
  } else {
    lookup_error_.emplace(std::move(pool.error()));
  }
}

std::optional<Result<ShardAdmission>> AcquireShardConnection::poll(platform::Waiter& waiter) {
  using Out = Result<ShardAdmission>;
  if (finished_) platform::internal_fault("a shard admission is examined after it completed");
  // Checked before anything touches pool_, which is null when the lookup failed.
  if (lookup_error_) {
    finished_ = true;
    return Out(std::unexpected(std::move(*lookup_error_)));
  }
  // On a repeat poll while queued, the permit from the first poll is kept and this is skipped.
  // try_acquire never waits: with every admission permit out (all connections held and the queue
  // full), the request gets Busy.
  if (!admission_permit_.held()) {
    auto permit = pool_->admission->try_acquire();
    if (!permit) {
      finished_ = true;
      if (permit.error() == platform::TryAcquireError::Closed) return Out(std::unexpected(admission_closed_error(shard_)));
      return Out(std::unexpected(queue_full_error(shard_)));
    }
    admission_permit_ = std::move(*permit);
  }
  if (!waiting_) {
    // Most admissions find a connection permit free: no queue node, no allocation.
    auto permit = pool_->connections->try_acquire();
    if (permit) {
      finished_ = true;
      return Out(std::in_place, affinity_, std::move(pool_), std::move(admission_permit_), std::move(*permit));
    }
    // Closed: the admission permit is given back now rather than when the step is destroyed.
    if (permit.error() == platform::TryAcquireError::Closed) {
      finished_ = true;
      admission_permit_.release();
      return Out(std::unexpected(connection_closed_error(shard_)));
    }
    // Only here does the step allocate its queued wait; later polls go straight to polling it.
    waiting_.reset(new platform::Semaphore::Acquire(pool_->connections->acquire()));
  }
  auto granted = waiting_->poll(waiter);
  // Still queued: the step keeps its admission permit and queued wait for the next poll.
  if (!granted) return std::nullopt;
  finished_ = true;
  // An engaged outer but empty inner optional means the semaphore closed while this request was
  // queued.
  if (!granted->has_value()) {
    admission_permit_.release();
    return Out(std::unexpected(connection_closed_error(shard_)));
  }
  return Out(std::in_place, affinity_, std::move(pool_), std::move(admission_permit_), std::move(**granted));
}

AcquireAllShards::AcquireAllShards(const ShardPools& pools, ConnectionAffinity affinity)
    : pools_(&pools), affinity_(affinity) {
  // poll names each shard by casting the admitted count to ShardId, so a longer list would wrap to
  // shard 0.
  if (pools.size() > std::numeric_limits<ShardId>::max()) {
    platform::internal_fault("the storage shard count fits in u16");
  }
  admitted_.reserve(pools.size());
}

std::optional<Result<std::vector<ShardAdmission>>> AcquireAllShards::poll(platform::Waiter& waiter) {
  using Out = Result<std::vector<ShardAdmission>>;
  if (finished_) platform::internal_fault("a shard admission is examined after it completed");
  // Each poll resumes where the last one stopped. admitted_.size() is the next shard to admit, and
  // a pending current_ is polled again rather than rebuilt.
  while (admitted_.size() < pools_->size()) {
    if (!current_) current_.emplace(*pools_, static_cast<ShardId>(admitted_.size()), affinity_);
    std::optional<Result<ShardAdmission>> outcome = current_->poll(waiter);
    // Pending: the shards admitted so far keep their permits while this one waits.
    if (!outcome) return std::nullopt;
    current_->unwatch();
    current_.reset();
    if (!outcome->has_value()) {
      finished_ = true;
      admitted_.clear();  // the shards admitted so far give their permits back
      return Out(std::unexpected(std::move(outcome->error())));
    }
    admitted_.push_back(std::move(**outcome));
  }
  finished_ = true;
  return Out(std::move(admitted_));
}

// ---- The idle list -----------------------------------------------------------------------------

Result<IdleList::Guard> lock_idle_connections(ShardPool& pool) {
  // The lock yields nothing once an earlier holder unwound through it; that becomes an Internal
  // error naming the shard.
  std::optional<IdleList::Guard> guard = pool.idle.lock();
  if (!guard) {
    return fail(ErrorKind::Internal, strformat("shard {} idle connection pool is poisoned: {}", pool.shard,
                                               platform::kPoisonedLockText));
  }
  return std::move(*guard);
}

Result<std::uint64_t> drain_idle_connections(const ShardPools& pools) {
  // Room for every idle list taken, made before any lock: nothing allocates under the locks.
  IdleConnections taken;
  // Sized for the worst case, with every list at the pool bound. For example, 3 pools with a bound
  // of 16 reserve 48 entries.
  taken.reserve(pools.size() * kMaxConnectionsPerPool);
  for (const SharedShardPool& pool : pools) {
    IdleList::Guard guard = VK_TRY(lock_idle_connections(*pool));  // on failure `taken` closes on the way out
    for (PooledConnection& idle : *guard) taken.push_back(std::move(idle));
    // clear keeps the list's capacity, so its preallocated room survives the drain.
    guard->clear();
  }
  // Counted before the clear, since the number of connections closed is the result.
  const std::uint64_t closed = taken.size();
  taken.clear();  // each closes its SQLite connection first, then drops its authorizer cells
  for (const SharedShardPool& pool : pools) {
    // Reached only when every list was drained; a poisoned list returns earlier and leaves every
    // anchor and memo as it was.
    pool->anchor.release();
    pool->checks.forget();
  }
  return closed;
}

}  // namespace velkoro::storage

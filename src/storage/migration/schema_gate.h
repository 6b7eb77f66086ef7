// The schema gate of a data directory: it admits the operations that depend on the application
// schema one by one and counts them, and lets a migration (or the open job) close it, refuse new
// operations at once and wait until the admitted ones have finished. Its state also records that
// integrity verification failed, after which all such work is refused with DataCorruption.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/waiter.h"
#include "storage/coordination/lock_files.h"

namespace velkoro::storage {

enum class SchemaGateState : std::uint8_t {
  Open = 0,
  MigrationInProgress = 1,
  ResumeRequired = 2,
  IntegrityFailed = 3,
};

class SchemaOperationGuard;
class SchemaMigrationGuard;
class WaitSchemaQuiesced;

// One per root coordination, shared by reference count with every guard it hands out, so a
// guard released after its database closed still finds its gate. Created Open with nothing
// admitted. Every operation takes the mutex for its whole body; a plain mutex is enough, since
// nothing fails abnormally while holding it (the gate would ignore a poisoned mark anyway).
class SchemaGate {
 public:
  SchemaGate() = default;
  SchemaGate(const SchemaGate&) = delete;
  SchemaGate& operator=(const SchemaGate&) = delete;

  static std::shared_ptr<SchemaGate> create() { return std::make_shared<SchemaGate>(); }

  // The state, read under the lock.
  SchemaGateState state() const;
  // The number of admitted operations not yet released, read under the lock.
  std::uint64_t active() const;

 private:
  friend class SchemaOperationGuard;
  friend class SchemaMigrationGuard;
  friend class WaitSchemaQuiesced;
  friend struct SchemaGateTestAccess;
  friend Result<SchemaOperationGuard> enter_schema_gate(const std::shared_ptr<SchemaGate>& gate);
  friend Result<SchemaMigrationGuard> close_schema_gate(const std::shared_ptr<SchemaGate>& gate);
  friend void wait_schema_quiesce(SchemaGate& gate);
  friend Result<void> reopen_schema_gate(SchemaMigrationGuard guard);
  friend void mark_schema_gate_failed(SchemaGate& gate);

  // Gives back one admission; the release that reaches 0 wakes every waiter after unlocking.
  void release_one() noexcept;

  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  SchemaGateState state_ = SchemaGateState::Open;
  // Blocking threads (the open job) wait here for active_ to reach 0.
  std::condition_variable quiesced_;
  // Tasks (the migrate operation) wait here for the same event without blocking in the gate.
  platform::Notify notify_;
};

using SharedSchemaGate = std::shared_ptr<SchemaGate>;

// One admitted schema operation. Move-only; dropping it (on any thread) releases exactly that
// admission (release_schema_operation).
class SchemaOperationGuard {
 public:
  SchemaOperationGuard(SchemaOperationGuard&& other) noexcept = default;
  SchemaOperationGuard& operator=(SchemaOperationGuard&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  SchemaOperationGuard(const SchemaOperationGuard&) = delete;
  SchemaOperationGuard& operator=(const SchemaOperationGuard&) = delete;
  ~SchemaOperationGuard() { release(); }

 private:
  friend Result<SchemaOperationGuard> enter_schema_gate(const SharedSchemaGate& gate);
  explicit SchemaOperationGuard(SharedSchemaGate gate) noexcept : gate_(std::move(gate)) {}
  void release() noexcept {
    if (gate_ == nullptr) return;
    SharedSchemaGate gate = std::move(gate_);
    gate->release_one();
  }

  SharedSchemaGate gate_;
};

// The closed gate of one migration (or of the open job). Move-only. While it exists unpublished
// the gate stays closed; dropping it unpublished puts the state back to `fallback`, but only
// while the state is still MigrationInProgress (an IntegrityFailed gate stays failed).
class SchemaMigrationGuard {
 public:
  SchemaMigrationGuard(SchemaMigrationGuard&& other) noexcept
      : gate_(std::move(other.gate_)), fallback_(other.fallback_), published_(other.published_) {}
  SchemaMigrationGuard& operator=(SchemaMigrationGuard&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::move(other.gate_);
      fallback_ = other.fallback_;
      published_ = other.published_;
    }
    return *this;
  }
  SchemaMigrationGuard(const SchemaMigrationGuard&) = delete;
  SchemaMigrationGuard& operator=(const SchemaMigrationGuard&) = delete;
  ~SchemaMigrationGuard() { release(); }

  // The state an unpublished release restores: Open or ResumeRequired.
  SchemaGateState fallback() const noexcept { return fallback_; }
  // Called by the migration entry once it has journaled a migration: a later failure must leave
  // the gate ResumeRequired, so that schema-bound work waits for the migration to be finished.
  void require_resume_on_failure() noexcept { fallback_ = SchemaGateState::ResumeRequired; }
  bool published() const noexcept { return published_; }
  // The gate this guard holds closed (nullptr once moved from).
  const SharedSchemaGate& gate() const noexcept { return gate_; }

 private:
  friend Result<SchemaMigrationGuard> close_schema_gate(const SharedSchemaGate& gate);
  friend Result<void> reopen_schema_gate(SchemaMigrationGuard guard);
  SchemaMigrationGuard(SharedSchemaGate gate, SchemaGateState fallback) noexcept
      : gate_(std::move(gate)), fallback_(fallback) {}
  // release_schema_migration_guard: nothing once published; otherwise MigrationInProgress goes
  // back to the fallback and any other state is left as it is.
  void release() noexcept;

  SharedSchemaGate gate_;
  SchemaGateState fallback_;
  bool published_ = false;
};

// What a migration carries from its start to its end: the closed gate and, once the migration
// entry has taken it, the root-mutation lease. Dropping it releases both: the gate goes to the
// guard's fallback (unless no longer MigrationInProgress) and the lease back to shared.
struct SchemaMigrationHold {
  std::optional<RootMutationLease> lease;
  SchemaMigrationGuard guard;
};

// Admits one schema operation. Open: counts it and returns its guard. Refused at once (never
// waits): MigrationInProgress Busy "an application-schema migration is in progress",
// ResumeRequired FailedPrecondition "a partial application-schema migration must be resumed",
// IntegrityFailed DataCorruption "database integrity verification failed"; a full counter gives
// Internal "application-schema operation count overflowed".
Result<SchemaOperationGuard> enter_schema_gate(const SharedSchemaGate& gate);

// Releases one admission by dropping its guard.
inline void release_schema_operation(SchemaOperationGuard guard) { (void)guard; }

// Closes the gate from Open or ResumeRequired (remembered as the guard's fallback); the state
// becomes MigrationInProgress. Admitted operations are not waited for here. Refused at once:
// MigrationInProgress Busy "an application-schema migration is already in progress",
// IntegrityFailed DataCorruption "database integrity verification failed".
Result<SchemaMigrationGuard> close_schema_gate(const SharedSchemaGate& gate);

// Blocks the calling thread, without a time limit, until no admitted operation remains.
void wait_schema_quiesce(SchemaGate& gate);

// The same wait for a task: a race step that registers on the gate's notification before it
// looks at the count, so a release between the look and the sleep is never lost. The caller
// races it against its request's interruption.
class WaitSchemaQuiesced {
 public:
  struct Quiesced {};
  explicit WaitSchemaQuiesced(SharedSchemaGate gate) noexcept : gate_(std::move(gate)) {}
  WaitSchemaQuiesced(const WaitSchemaQuiesced&) = delete;
  WaitSchemaQuiesced& operator=(const WaitSchemaQuiesced&) = delete;

  std::optional<Quiesced> poll(platform::Waiter& waiter);
  void unwatch() noexcept { watch_.disarm(); }

 private:
  SharedSchemaGate gate_;
  platform::Notify::Watch watch_;
};

inline WaitSchemaQuiesced wait_schema_quiesced(SharedSchemaGate gate) { return WaitSchemaQuiesced(std::move(gate)); }

// Publishes the migration: MigrationInProgress with nothing admitted becomes Open. Otherwise the
// guard is dropped unpublished after the failure: admitted operations give Internal
// "application-schema migration was published before operations quiesced"; IntegrityFailed
// gives DataCorruption "database integrity verification failed"; Open or ResumeRequired give
// Internal "application-schema migration guard lost exclusive ownership".
Result<void> reopen_schema_gate(SchemaMigrationGuard guard);

// Releases a migration guard by dropping it (see SchemaMigrationGuard).
inline void release_schema_migration_guard(SchemaMigrationGuard guard) { (void)guard; }

// The state becomes IntegrityFailed, whatever it was, for the rest of the gate's life.
void mark_schema_gate_failed(SchemaGate& gate);

// close_schema_gate, retried every millisecond while it is refused with Busy, until the whole
// seconds elapsed since the start exceed 4 (just under 5 seconds); other refusals return at once.
Result<SchemaMigrationGuard> enter_schema_migration_with_retry(const SharedSchemaGate& gate);

// The retry of enter_schema_migration_with_retry with its limit of whole seconds as a parameter.
Result<SchemaMigrationGuard> close_schema_gate_with_retry(const SharedSchemaGate& gate,
                                                          std::chrono::seconds whole_seconds_limit);

}  // namespace velkoro::storage

#include "storage/migration/schema_gate.h"

#include <limits>
#include <thread>

namespace velkoro::storage {

namespace {

constexpr const char* kMigrationInProgress = "an application-schema migration is in progress";
constexpr const char* kMigrationAlreadyInProgress = "an application-schema migration is already in progress";
constexpr const char* kResumeRequired = "a partial application-schema migration must be resumed";
constexpr const char* kIntegrityFailed = "database integrity verification failed";

}  // namespace

SchemaGateState SchemaGate::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::uint64_t SchemaGate::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void SchemaGate::release_one() noexcept {
  bool quiesced = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A guard stands for exactly one admission and is move-only, so the count cannot be 0
    // here; should it be, it stays 0 rather than wrapping round to 2^64 - 1 and holding every
    // later closer forever. (A destructor has no way to report the broken invariant.)
    if (active_ == 0) return;
    --active_;
    quiesced = active_ == 0;
  }
  // Woken after unlocking, so a woken waiter does not at once block on the mutex again. The
  // guard that called this holds a reference, so the gate is still alive here.
  if (quiesced) {
    quiesced_.notify_all();
    notify_.notify_waiters();
  }
}

void SchemaMigrationGuard::release() noexcept {
  if (gate_ == nullptr) return;
  SharedSchemaGate gate = std::move(gate_);
  if (published_) return;
  std::lock_guard<std::mutex> lock(gate->mutex_);
  if (gate->state_ == SchemaGateState::MigrationInProgress) gate->state_ = fallback_;
}

Result<SchemaOperationGuard> enter_schema_gate(const SharedSchemaGate& gate) {
  std::lock_guard<std::mutex> lock(gate->mutex_);
  switch (gate->state_) {
    case SchemaGateState::MigrationInProgress:
      return fail(ErrorKind::Busy, kMigrationInProgress);
    case SchemaGateState::ResumeRequired:
      return fail(ErrorKind::FailedPrecondition, kResumeRequired);
    case SchemaGateState::IntegrityFailed:
      return fail(ErrorKind::DataCorruption, kIntegrityFailed);
    case SchemaGateState::Open:
      break;
  }
  if (gate->active_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::Internal, "application-schema operation count overflowed");
  }
  ++gate->active_;
  return SchemaOperationGuard(gate);
}

Result<SchemaMigrationGuard> close_schema_gate(const SharedSchemaGate& gate) {
  std::lock_guard<std::mutex> lock(gate->mutex_);
  const SchemaGateState found = gate->state_;
  switch (found) {
    case SchemaGateState::MigrationInProgress:
      return fail(ErrorKind::Busy, kMigrationAlreadyInProgress);
    case SchemaGateState::IntegrityFailed:
      return fail(ErrorKind::DataCorruption, kIntegrityFailed);
    case SchemaGateState::Open:
    case SchemaGateState::ResumeRequired:
      break;
  }
  gate->state_ = SchemaGateState::MigrationInProgress;
  return SchemaMigrationGuard(gate, found);
}

void wait_schema_quiesce(SchemaGate& gate) {
  std::unique_lock<std::mutex> lock(gate.mutex_);
  gate.quiesced_.wait(lock, [&gate] { return gate.active_ == 0; });
}

std::optional<WaitSchemaQuiesced::Quiesced> WaitSchemaQuiesced::poll(platform::Waiter& waiter) {
  // Register first, then look: a release that reaches 0 after the look signals the waiter.
  watch_.arm(gate_->notify_, waiter);
  std::lock_guard<std::mutex> lock(gate_->mutex_);
  if (gate_->active_ == 0) return Quiesced{};
  return std::nullopt;
}

Result<void> reopen_schema_gate(SchemaMigrationGuard guard) {
  // The guard is dropped when this returns; on a failure its release runs after the gate's
  // mutex is given back here, since the release takes the mutex itself.
  SchemaGate& gate = *guard.gate_;
  std::lock_guard<std::mutex> lock(gate.mutex_);
  switch (gate.state_) {
    case SchemaGateState::MigrationInProgress:
      if (gate.active_ != 0) {
        return fail(ErrorKind::Internal, "application-schema migration was published before operations quiesced");
      }
      gate.state_ = SchemaGateState::Open;
      guard.published_ = true;
      return {};
    case SchemaGateState::IntegrityFailed:
      return fail(ErrorKind::DataCorruption, kIntegrityFailed);
    case SchemaGateState::Open:
    case SchemaGateState::ResumeRequired:
      break;
  }
  return fail(ErrorKind::Internal, "application-schema migration guard lost exclusive ownership");
}

void mark_schema_gate_failed(SchemaGate& gate) {
  std::lock_guard<std::mutex> lock(gate.mutex_);
  gate.state_ = SchemaGateState::IntegrityFailed;
}

Result<SchemaMigrationGuard> close_schema_gate_with_retry(const SharedSchemaGate& gate,
                                                          std::chrono::seconds whole_seconds_limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto closed = close_schema_gate(gate);
    if (closed || closed.error().kind() != ErrorKind::Busy) return closed;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > whole_seconds_limit) return closed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<SchemaMigrationGuard> enter_schema_migration_with_retry(const SharedSchemaGate& gate) {
  return close_schema_gate_with_retry(gate, std::chrono::seconds(4));
}

}  // namespace velkoro::storage

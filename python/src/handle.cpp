#include "handle.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include "common/never_freed.h"
#include "embedded/close.h"

namespace velkoro::python {

void release_database_on_drop(DatabaseHandle& handle) noexcept {
  // Nothing else can hold the lock once the last reference goes. A poisoned lock's value may be
  // half changed and is left alone.
  if (!handle.engine.is_poisoned()) {
    auto slots = lock_handle(handle.owner, handle.engine);
    if (slots) {
      std::optional<embedded::EmbeddedDatabase> taken = std::move((*slots)->open);
      (*slots)->open.reset();
      // Only admission stops: running work of the engine's sessions finishes on its own, and the
      // engine lives on through them.
      if (taken) embedded::begin_database_draining(*taken);
    }
  }
}

DatabaseHandle::~DatabaseHandle() {
  release_database_on_drop(*this);
  // The members go next: the engine records, then the runtime reference (the runtime stops once
  // no session holds it either), then the path.
}

BindingResult<SharedRuntime> build_runtime() {
  try {
    platform::RuntimeOptions options;
    options.thread_name = kRuntimeThreadName;
    return platform::Runtime::create(std::move(options));
  } catch (const std::exception& failure) {
    return std::unexpected(BindingError(InternalFailure{failure.what()}));
  }
}

BindingResult<SharedDatabaseHandle> build_database_handle(std::string path, const ConfigValues& config) {
  Result<ValidatedConfig> validated = validate_config(config);
  if (!validated) return std::unexpected(BindingError(EngineFailure{std::move(validated.error())}));
  // The engine's directory step would cut the path at a NUL byte and create the directory named
  // by its first part; such a path is refused before anything exists.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(BindingError(EngineFailure{io_error(
        "failed to create " + path, IoFailure::from_condition(IoCondition::InvalidInput, "the path contains a NUL byte"))}));
  }
  BindingResult<SharedRuntime> runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  Result<embedded::EmbeddedDatabase> opened = [&] {
    platform::Runtime::EnterGuard entered = (*runtime)->enter();
    return embedded::open_database(embedded::EmbeddedOptions{
        .path = path, .engine_config = validated->config, .shards = validated->shards});
  }();
  if (!opened) {
    // The runtime goes here, with its threads joined, before the failure is reported.
    runtime->reset();
    return std::unexpected(BindingError(EngineFailure{std::move(opened.error())}));
  }
  return std::make_shared<DatabaseHandle>(std::move(path), std::move(*runtime), std::move(*opened), config);
}

BindingResult<embedded::EmbeddedDatabase> lock_database_handle(DatabaseHandle& handle) {
  auto slots = lock_handle(handle.owner, handle.engine);
  if (!slots) return std::unexpected(std::move(slots.error()));
  if (!(*slots)->open) return std::unexpected(BindingError(HandleClosed{"database"}));
  return *(*slots)->open;
}

BindingResult<SharedSessionRecord> lock_session_handle(SessionHandle& handle) {
  auto session = lock_handle(handle.owner, handle.session);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!**session) return std::unexpected(BindingError(HandleClosed{"session"}));
  return **session;
}

BindingResult<EngineState> database_handle_state(DatabaseHandle& handle) {
  auto slots = lock_handle(handle.owner, handle.engine);
  if (!slots) return std::unexpected(std::move(slots.error()));
  if ((*slots)->open) return embedded::database_state(*(*slots)->open);
  if ((*slots)->closing) return embedded::database_state(*(*slots)->closing);
  return EngineState::Stopped;
}

BindingResult<bool> database_handle_closed(DatabaseHandle& handle) {
  auto slots = lock_handle(handle.owner, handle.engine);
  if (!slots) return std::unexpected(std::move(slots.error()));
  return !(*slots)->open.has_value();
}

namespace {

// Empties the closing slot when it still holds the engine of `record`.
BindingResult<void> forget_closed_engine(DatabaseHandle& handle, const embedded::EmbeddedDatabase& record) {
  auto slots = lock_handle(handle.owner, handle.engine);
  if (!slots) return std::unexpected(std::move(slots.error()));
  if ((*slots)->closing && (*slots)->closing->engine == record.engine) (*slots)->closing.reset();
  return {};
}

}  // namespace

BindingResult<core::CloseOutcome> close_database_handle(DatabaseHandle& handle) {
  std::optional<embedded::EmbeddedDatabase> record;
  {
    auto slots = lock_handle(handle.owner, handle.engine);
    if (!slots) return std::unexpected(std::move(slots.error()));
    DatabaseSlots& value = **slots;
    if (value.open) {
      value.closing = std::move(value.open);
      value.open.reset();
    }
    if (value.closing) record = *value.closing;
  }
  if (!record) return core::CloseOutcome::AlreadyClosed;
  std::lock_guard<std::mutex> turn(handle.close_turn);
  if (embedded::database_state(*record) == EngineState::Stopped) {
    // Another close stopped the engine while this one started or waited for its turn.
    if (BindingResult<void> forgotten = forget_closed_engine(handle, *record); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    return core::CloseOutcome::AlreadyClosed;
  }
  Result<core::CloseOutcome> outcome = embedded::close_database(*record);
  if (!outcome) return std::unexpected(BindingError(EngineFailure{std::move(outcome.error())}));
  if (BindingResult<void> forgotten = forget_closed_engine(handle, *record); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  return *outcome;
}

BindingResult<SharedSessionHandle> open_session_handle(DatabaseHandle& handle,
                                                       std::optional<std::string> routing_key) {
  BindingResult<embedded::EmbeddedDatabase> database = lock_database_handle(handle);
  if (!database) return std::unexpected(std::move(database.error()));
  embedded::EmbeddedSession session = embedded::open_session(*database);
  if (routing_key) {
    if (Result<void> set = embedded::set_session_routing_key(session, std::move(*routing_key)); !set) {
      return std::unexpected(BindingError(EngineFailure{std::move(set.error())}));
    }
  }
  return std::make_shared<SessionHandle>(handle.runtime, std::move(session));
}

BindingResult<void> close_session_handle(SessionHandle& handle) {
  SharedSessionRecord taken;
  {
    auto session = lock_handle(handle.owner, handle.session);
    if (!session) return std::unexpected(std::move(session.error()));
    taken = std::exchange(**session, nullptr);
  }
  if (!taken) return {};
  embedded::close_session(*taken);
  return {};
}

BindingResult<bool> session_handle_closed_state(SessionHandle& handle) {
  SharedSessionRecord record;
  {
    auto session = lock_handle(handle.owner, handle.session);
    if (!session) return std::unexpected(std::move(session.error()));
    record = **session;
  }
  if (!record) return true;
  return embedded::get_session_state(*record);
}

namespace {
// What abandon_inherited_state keeps. Never freed, so that not even the process's exit releases
// what it holds; reachable, so that a leak checker does not report it.
auto& g_abandoned = never_freed(std::vector<std::shared_ptr<const void>>());
}  // namespace

void abandon_inherited_state(std::shared_ptr<const void> state) noexcept {
  try {
    g_abandoned.push_back(std::move(state));
  } catch (...) {
    // Out of memory: releasing the state here would act on the parent's files, so the child ends
    // instead.
    std::abort();
  }
}

const char* engine_state_text(EngineState state) noexcept {
  switch (state) {
    case EngineState::Running: return "running";
    case EngineState::Draining: return "draining";
    case EngineState::Stopped: return "stopped";
  }
  return "stopped";
}

}  // namespace velkoro::python

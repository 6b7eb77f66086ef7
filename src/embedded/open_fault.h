// A test seam of the open sequence: makes a chosen step of every following open fail, after the
// step's own work, as if the step itself had failed with an error of the chosen kind. The open
// then takes the same failure path as for a real failure of that step, which is what the tests
// of "nothing stays held after a failed open" need. The switch, set_open_fault, lives in a
// test-only library (open_fault.cpp) that only the test programs link; what ships holds just the
// empty hook, so no open of the shipped module can fail on purpose.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace velkoro::embedded {

// The steps of the open sequence at which a failure can be injected, in the order the open runs
// them. Each is named after the work it does.
enum class OpenStep : std::uint8_t {
  CheckShardCount,
  CreateDataDirectory,
  ResolveDataDirectory,
  AcquireStartupLock,
  AcquireRootCoordination,
  CloseSchemaGate,
  WaitSchemaQuiesce,
  OpenManifestForStartup,
  AcquireRootMutationLease,
  EnsureShardsDirectory,
  CreateManifestConnection,
  PrepareManifestConnection,
  RecoverV6Manifest,
  OpenManifest,
  PublishCommittedCatalog,
  PublishTrustedFingerprints,
  RefuseDegradedDatabase,
  RequireManifestWal,
  ResumeSchemaMigration,
  MarkShardLayoutReady,
  FinishTableProvisioning,
  ValidateShardSet,
  PublishVerifiedSchema,
  PublishVerifiedFingerprints,
  PublishValidatedCatalog,
  ReopenSchemaGate,
  ReleaseRootMutationLease,
};

// Every step, in the order the open runs them.
inline constexpr std::array<OpenStep, 27> kOpenSteps = {
    OpenStep::CheckShardCount,          OpenStep::CreateDataDirectory,       OpenStep::ResolveDataDirectory,
    OpenStep::AcquireStartupLock,       OpenStep::AcquireRootCoordination,   OpenStep::CloseSchemaGate,
    OpenStep::WaitSchemaQuiesce,        OpenStep::OpenManifestForStartup,    OpenStep::AcquireRootMutationLease,
    OpenStep::EnsureShardsDirectory,    OpenStep::CreateManifestConnection,  OpenStep::PrepareManifestConnection,
    OpenStep::RecoverV6Manifest,        OpenStep::OpenManifest,              OpenStep::PublishCommittedCatalog,
    OpenStep::PublishTrustedFingerprints, OpenStep::RefuseDegradedDatabase,  OpenStep::RequireManifestWal,
    OpenStep::ResumeSchemaMigration,    OpenStep::MarkShardLayoutReady,      OpenStep::FinishTableProvisioning,
    OpenStep::ValidateShardSet,         OpenStep::PublishVerifiedSchema,     OpenStep::PublishVerifiedFingerprints,
    OpenStep::PublishValidatedCatalog,  OpenStep::ReopenSchemaGate,          OpenStep::ReleaseRootMutationLease,
};

// The step's name in snake case ("check_shard_count"), as the injected failure's message shows it.
// Test programs only.
std::string_view open_step_name(OpenStep step) noexcept;

// Every following open fails at `step` with `kind` and the message "injected failure at open
// step {name}"; nullopt turns the seam off. Test programs only.
void set_open_fault(std::optional<OpenStep> step, ErrorKind kind = ErrorKind::StorageUnavailable) noexcept;

// The seam's hook: the injected failure of a step, if any. Null until set_open_fault installs it.
using OpenFaultHook = std::optional<EngineError> (*)(OpenStep step);
inline std::atomic<OpenFaultHook> g_open_fault_hook{nullptr};

// The injected failure for `step`, if a test set the seam to it.
inline std::optional<EngineError> open_fault_at(OpenStep step) {
  const OpenFaultHook hook = g_open_fault_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return hook(step);
}

}  // namespace velkoro::embedded

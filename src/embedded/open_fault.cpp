/*
 * Switches the open fault seam for tests. set_open_fault stores a step and an error kind in two
 * atomics, then installs injected_open_fault as the hook that open_fault_at calls. The hook
 * compares the step it is asked about with the stored one. On a match it builds an error of the
 * stored kind that names the step.
 */
#include "embedded/open_fault.h"

#include "common/format.h"

namespace velkoro::embedded {

namespace {

// The step the seam is set to, as its OpenStep value plus one; 0 while the seam is off.
std::atomic<int> g_fault_step{0};
// Read only after the step has matched, so an open that asks about any other step never looks at
// it.
std::atomic<ErrorKind> g_fault_kind{ErrorKind::StorageUnavailable};

std::optional<EngineError> injected_open_fault(OpenStep step) {
  // The acquire pairs with the release in set_open_fault, so a matching step also shows the kind
  // stored with it. For example, seam set to CheckShardCount (0) stores 1; asking about
  // CheckShardCount compares 0 + 1 == 1 and fails, while every other step gets nullopt.
  if (g_fault_step.load(std::memory_order_acquire) != static_cast<int>(step) + 1) return std::nullopt;
  return new_engine_error(g_fault_kind.load(std::memory_order_relaxed),
                          strformat("injected failure at open step {}", open_step_name(step)));
}

}  // namespace

// The switch has no default case, so every enumerator needs its own case here.
std::string_view open_step_name(OpenStep step) noexcept {
  switch (step) {
    case OpenStep::CheckShardCount: return "check_shard_count";
    case OpenStep::CreateDataDirectory: return "create_data_directory";
    case OpenStep::ResolveDataDirectory: return "resolve_data_directory";
    case OpenStep::AcquireStartupLock: return "acquire_startup_lock";
    case OpenStep::AcquireRootCoordination: return "acquire_root_coordination";
    case OpenStep::CloseSchemaGate: return "close_schema_gate";
    case OpenStep::WaitSchemaQuiesce: return "wait_schema_quiesce";
    case OpenStep::OpenManifestForStartup: return "open_manifest_for_startup";
    case OpenStep::AcquireRootMutationLease: return "acquire_root_mutation_lease";
    case OpenStep::EnsureShardsDirectory: return "ensure_shards_directory";
    case OpenStep::CreateManifestConnection: return "create_manifest_connection";
    case OpenStep::PrepareManifestConnection: return "prepare_manifest_connection";
    case OpenStep::RecoverV6Manifest: return "recover_v6_manifest";
    case OpenStep::OpenManifest: return "open_manifest";
    case OpenStep::PublishCommittedCatalog: return "publish_committed_catalog";
    case OpenStep::PublishTrustedFingerprints: return "publish_trusted_fingerprints";
    case OpenStep::RefuseDegradedDatabase: return "refuse_degraded_database";
    case OpenStep::RequireManifestWal: return "require_manifest_wal";
    case OpenStep::ResumeSchemaMigration: return "resume_schema_migration";
    case OpenStep::MarkShardLayoutReady: return "mark_shard_layout_ready";
    case OpenStep::FinishTableProvisioning: return "finish_table_provisioning";
    case OpenStep::ValidateShardSet: return "validate_shard_set";
    case OpenStep::PublishVerifiedSchema: return "publish_verified_schema";
    case OpenStep::PublishVerifiedFingerprints: return "publish_verified_fingerprints";
    case OpenStep::PublishValidatedCatalog: return "publish_validated_catalog";
    case OpenStep::ReopenSchemaGate: return "reopen_schema_gate";
    case OpenStep::ReleaseRootMutationLease: return "release_root_mutation_lease";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to OpenStep.
  return "unknown";
}

void set_open_fault(std::optional<OpenStep> step, ErrorKind kind) noexcept {
  // The kind is stored before the step, and the step before the hook. A hook that sees the new
  // step therefore reads the kind that goes with it.
  g_fault_kind.store(kind, std::memory_order_relaxed);
  g_fault_step.store(step ? static_cast<int>(*step) + 1 : 0, std::memory_order_release);
  // Turning the seam off stores 0 and a null hook, so open_fault_at returns nullopt without any
  // call.
  g_open_fault_hook.store(step ? &injected_open_fault : nullptr, std::memory_order_release);
}

}  // namespace velkoro::embedded

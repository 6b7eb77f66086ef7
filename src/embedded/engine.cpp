#include "embedded/engine.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/format.h"
#include "embedded/open_fault.h"
#include "embedded/recovery.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "storage/coordination/lock_files.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_connection.h"
#include "storage/manifest/manifest_layout_ready.h"
#include "storage/manifest/manifest_memo.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_state.h"
#include "storage/migration/schema_gate.h"
#include "storage/shard/shard_creation.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_set.h"

namespace velkoro::embedded {

namespace {

std::atomic<std::uint64_t> g_engine_ids{1};

constexpr std::chrono::milliseconds kStartupLockLimit{5000};

// What a step does with a DataCorruption failure of its own.
enum class OnCorruption : std::uint8_t {
  Nothing,       // the failure is returned as it is
  MarkGate,      // the schema gate becomes IntegrityFailed
  MarkAndRecord  // and the manifest records the database as Degraded
};

// The state of one run of the blocking open sequence that its failure paths need. Everything it
// holds is released by scope, in reverse order of declaration: the manifest connection, the
// root-mutation lease (back to shared), the gate guard (the gate's earlier state comes back
// unless it was marked failed), the root coordination reference and finally the startup lock.
// The manifest memo spares the later steps on the manifest connection a whole validation of the
// manifest when it has not changed since the last one; the kept shards carry the shard
// connections that the layout step verified to the shard-set validation, which takes them while
// nothing has been written to their files.
class OpenRun {
 public:
  explicit OpenRun(std::uint16_t shards) noexcept : shards_(shards) {}

  // The result of `step`, after the test seam and the corruption rule of the step.
  template <class T>
  Result<T> step(OpenStep step, Result<T> result, OnCorruption on_corruption = OnCorruption::Nothing) {
    if (result) {
      if (std::optional<EngineError> injected = open_fault_at(step)) result = fail(std::move(*injected));
    }
    if (!result && result.error().kind() == ErrorKind::DataCorruption) corrupted(on_corruption);
    return result;
  }

  std::uint16_t shards_;
  std::optional<storage::StartupLock> startup_lock;
  std::shared_ptr<storage::RootCoordination> root;
  std::optional<storage::SchemaMigrationGuard> gate_guard;
  std::optional<storage::RootMutationLease> root_lease;
  std::optional<platform::Connection> connection;
  std::optional<storage::ShardLayout> opened_layout;
  storage::ManifestMemo manifest_memo;
  storage::KeptShards kept_shards;

 private:
  void corrupted(OnCorruption on_corruption) noexcept {
    if (on_corruption == OnCorruption::Nothing) return;
    if (root != nullptr) storage::mark_schema_gate_failed(*root->gate);
    if (on_corruption == OnCorruption::MarkAndRecord && connection && opened_layout) {
      // The open reports its own failure; what the recording meets is dropped.
      (void)storage::record_degradation(*connection, shards_, *opened_layout);
    }
  }
};

// The data directory with every missing parent; an existing directory is accepted.
Result<void> create_data_directory(const std::string& path) {
  // A NUL byte would cut the path short at the system call: refused whole, nothing created.
  if (path.find('\0') != std::string::npos) {
    return fail(io_error_from_errno(strformat("failed to create {}", path), EINVAL));
  }
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path), error);
  if (error) return fail(io_error_from_errno(strformat("failed to create {}", path), error.value()));
  return {};
}

// The canonical absolute path (links and relative parts resolved).
Result<std::filesystem::path> resolve_data_directory(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return fail(io_error_from_errno(strformat("failed to resolve {}", path), error.value()));
  return resolved;
}

// The shard count checked and the data directory created and resolved: every later step uses the
// resolved path, while the messages name the path as the caller passed it.
Result<std::filesystem::path> locate_data_directory(OpenRun& run, const std::string& path) {
  VK_TRY(run.step(OpenStep::CheckShardCount, storage::check_shard_count(run.shards_)));
  VK_TRY(run.step(OpenStep::CreateDataDirectory, create_data_directory(path)));
  return run.step(OpenStep::ResolveDataDirectory, resolve_data_directory(path));
}

// The directory taken for the open: the startup lock, the process's root coordination, and its
// schema gate closed for the open once no schema-bound operation of another engine on the
// directory is still running. `run` holds all three until the open ends.
Result<void> enter_data_directory(OpenRun& run, const std::filesystem::path& data_dir) {
  auto startup_lock =
      VK_TRY(run.step(OpenStep::AcquireStartupLock, storage::acquire_startup_lock(data_dir, kStartupLockLimit)));
  run.startup_lock.emplace(std::move(startup_lock));
  auto root = VK_TRY(run.step(OpenStep::AcquireRootCoordination, storage::acquire_root_coordination(data_dir)));
  run.root = std::move(root);
  auto gate_guard =
      VK_TRY(run.step(OpenStep::CloseSchemaGate, storage::enter_schema_migration_with_retry(run.root->gate)));
  run.gate_guard.emplace(std::move(gate_guard));
  storage::wait_schema_quiesce(*run.root->gate);
  return run.step(OpenStep::WaitSchemaQuiesce, Result<void>());
}

// The manifest connection opened and prepared; a manifest that needs recovery (one that does not
// exist yet) first takes the root-mutation lease, which `run` holds until the open ends. Returns
// whether a fresh shard layout may be created (the shards directory was absent or empty).
Result<bool> connect_manifest(OpenRun& run, const std::filesystem::path& data_dir) {
  const std::filesystem::path manifest_path = data_dir / "manifest.sqlite";
  auto needs_recovery = VK_TRY(run.step(OpenStep::OpenManifestForStartup,
                                        storage::open_manifest_for_startup(manifest_path, run.shards_),
                                        OnCorruption::MarkGate));
  if (needs_recovery) {
    auto lease =
        VK_TRY(run.step(OpenStep::AcquireRootMutationLease, storage::acquire_root_mutation_lease(run.root->lease)));
    run.root_lease.emplace(std::move(lease));
  }
  auto fresh_layout =
      VK_TRY(run.step(OpenStep::EnsureShardsDirectory, storage::ensure_shards_directory(data_dir / "shards")));
  auto connection =
      VK_TRY(run.step(OpenStep::CreateManifestConnection, storage::create_manifest_connection(manifest_path)));
  run.connection.emplace(std::move(connection));
  VK_TRY(run.step(OpenStep::PrepareManifestConnection, storage::prepare_manifest_connection(*run.connection),
                  OnCorruption::MarkGate));
  return fresh_layout;
}

// A version-6 manifest with a migration in flight finishes that migration under the version-6
// rules before the upgrade begins.
Result<void> recover_v6(OpenRun& run, const std::filesystem::path& data_dir) {
  platform::Connection& connection = *run.connection;
  constexpr OpenStep kStep = OpenStep::RecoverV6Manifest;
  auto v6 = VK_TRY(run.step(kStep, storage::recover_v6_manifest(connection, run.shards_), OnCorruption::MarkGate));
  if (!v6) return {};
  VK_TRY(run.step(kStep, storage::require_manifest_wal(connection)));
  auto handle = VK_TRY(run.step(kStep, storage::publish_committed_catalog(*run.root, std::move(v6->catalog))));
  VK_TRY(run.step(kStep,
                  resume_journaled_migration(data_dir, connection, run.shards_, handle, v6->shard_layout, run.root,
                                             v6->active_schema_migration),
                  OnCorruption::MarkGate));
  return {};  // the version-6 catalog handle goes here
}

// What the open has read from the manifest: the opened manifest, the catalog handle published
// from it, and the integrity metadata the shard validation checks against.
struct LoadedManifest {
  storage::OpenedManifest opened;
  storage::SharedCatalogSnapshot catalog;
  storage::IntegrityMetadata integrity;
};

// The manifest created fresh or upgraded and validated, its catalog (with the generated-ID table
// lists) and its trusted fingerprints published to the root coordination. A database the
// manifest records as degraded is refused here, before any shard is touched.
Result<LoadedManifest> load_manifest(OpenRun& run, bool fresh_layout) {
  auto opened = VK_TRY(run.step(OpenStep::OpenManifest,
                                storage::open_manifest(*run.connection, run.shards_, fresh_layout, &run.manifest_memo),
                                OnCorruption::MarkGate));
  run.opened_layout = opened.shard_layout;
  core::CatalogSnapshot snapshot = core::set_hilo_table_ids(
      core::set_native_range_table_ids(std::move(opened.catalog), std::move(opened.native_range_table_ids)),
      std::move(opened.hilo_table_ids));
  auto catalog =
      VK_TRY(run.step(OpenStep::PublishCommittedCatalog,
                      storage::publish_committed_catalog(*run.root, std::move(snapshot))));
  storage::IntegrityMetadata integrity = opened.integrity;
  VK_TRY(run.step(OpenStep::PublishTrustedFingerprints,
                  storage::publish_trusted_fingerprints(*run.root, integrity.committed_schema_digest,
                                                        integrity.target_schema_digest)));
  if (integrity.database_state == DatabaseState::Degraded) {
    storage::mark_schema_gate_failed(*run.root->gate);
    return fail(ErrorKind::DataCorruption,
                "database is persistently degraded and requires a complete known-good restore");
  }
  VK_TRY(run.step(OpenStep::RefuseDegradedDatabase, Result<void>()));
  VK_TRY(run.step(OpenStep::RequireManifestWal, storage::require_manifest_wal(*run.connection)));
  return LoadedManifest{.opened = std::move(opened), .catalog = std::move(catalog), .integrity = std::move(integrity)};
}

// A schema migration that the manifest carries as active is finished before the shard layout is
// marked ready; the integrity metadata is then read again.
Result<void> resume_active_migration(OpenRun& run, const std::filesystem::path& data_dir, LoadedManifest& manifest) {
  if (!manifest.opened.active_schema_migration) return {};
  VK_TRY(run.step(OpenStep::ResumeSchemaMigration,
                  resume_migration_at_open(*manifest.opened.active_schema_migration, data_dir, run.shards_,
                                           manifest.opened.shard_layout, manifest.integrity, *run.connection,
                                           manifest.catalog, run.root),
                  OnCorruption::MarkAndRecord));
  auto reloaded = VK_TRY(storage::load_manifest_for_integrity(*run.connection, run.shards_, &run.manifest_memo));
  manifest.integrity = std::move(reloaded);
  return {};
}

// Every shard file created or verified and the shard layout marked Ready; the storage root of the
// open database assembled around the ready layout.
Result<storage::StorageRoot> ready_shard_layout(OpenRun& run, const std::filesystem::path& data_dir,
                                                LoadedManifest& manifest) {
  const storage::ShardStorageContext shard_context{
      .data_directory = data_dir,
      .shard_count = run.shards_,
      .schema_generation = core::current_schema_generation(manifest.catalog->catalog),
      .kept = &run.kept_shards,
  };
  auto ready_layout = VK_TRY(run.step(OpenStep::MarkShardLayoutReady,
                                      storage::mark_shard_layout_ready(*run.connection, run.shards_,
                                                                       manifest.opened.shard_layout, shard_context,
                                                                       storage::create_or_verify_shard_files,
                                                                       &run.manifest_memo),
                                      OnCorruption::MarkAndRecord));
  return storage::StorageRoot{
      .layout = std::move(ready_layout),
      .data_directory = data_dir,
      .catalog = std::move(manifest.catalog),
      .coordination = run.root,
  };
}

// The generated-table DDL bridge, or else the table-provisioning journal, that the manifest
// carries finished on the shards; either may replace the storage root's catalog.
Result<void> finish_table_provisioning(OpenRun& run, storage::OpenedManifest& opened,
                                       storage::StorageRoot& storage_root) {
  constexpr OpenStep kStep = OpenStep::FinishTableProvisioning;
  if (opened.ddl_bridge) {
    return run.step(kStep,
                    recover_generated_table_ddl(std::move(*opened.ddl_bridge), *run.connection, run.shards_,
                                                std::move(opened.table_provisioning), storage_root),
                    OnCorruption::MarkAndRecord);
  }
  if (opened.table_provisioning) {
    return run.step(kStep,
                    finish_table_provisioning_at_open(storage_root, std::move(*opened.table_provisioning),
                                                      *run.connection, run.shards_),
                    OnCorruption::MarkAndRecord);
  }
  return run.step(kStep, Result<void>(), OnCorruption::MarkAndRecord);
}

// Every shard validated against the catalog and the integrity metadata; the application-schema
// fingerprint they share recorded in the manifest as verified, and the digests now recorded and
// the catalog published as trusted and validated.
Result<void> publish_validated_shards(OpenRun& run, const storage::StorageRoot& storage_root,
                                      const storage::IntegrityMetadata& integrity) {
  auto fingerprint = VK_TRY(run.step(OpenStep::ValidateShardSet,
                                     storage::validate_shard_set(storage_root, integrity, &run.kept_shards),
                                     OnCorruption::MarkAndRecord));
  auto published = VK_TRY(
      run.step(OpenStep::PublishVerifiedSchema,
               storage::publish_verified_schema(*run.connection, run.shards_, fingerprint, &run.manifest_memo),
               OnCorruption::MarkAndRecord));
  VK_TRY(run.step(OpenStep::PublishVerifiedFingerprints,
                  storage::publish_trusted_fingerprints(*run.root, published.committed_schema_digest,
                                                        published.target_schema_digest)));
  return run.step(OpenStep::PublishValidatedCatalog,
                  storage::publish_validated_catalog(*run.root, *storage_root.catalog));
}

// The schema gate opened again, and the root-mutation lease, if the open took it, given back
// (the process lock is shared again).
Result<void> leave_data_directory(OpenRun& run) {
  storage::SchemaMigrationGuard guard = std::move(*run.gate_guard);
  run.gate_guard.reset();
  VK_TRY(run.step(OpenStep::ReopenSchemaGate, storage::reopen_schema_gate(std::move(guard))));
  if (run.root_lease) {
    storage::RootMutationLease lease = std::move(*run.root_lease);
    run.root_lease.reset();
    VK_TRY(run.step(OpenStep::ReleaseRootMutationLease, storage::release_root_mutation_lease(std::move(lease))));
  }
  return {};
}

}  // namespace

std::uint64_t next_engine_id() noexcept { return g_engine_ids.fetch_add(1, std::memory_order_relaxed); }

Result<void> validate_embedded_options(const EmbeddedOptions& options) {
  if (options.path.empty()) {
    return fail(ErrorKind::InvalidArgument, "the embedded data-directory path must not be empty");
  }
  if (Result<void> counted = core::validate_shard_count(options.engine_config, options.shards); !counted) {
    return counted;
  }
  if (options.runtime_mode == RuntimeMode::Dedicated) {
    return fail(ErrorKind::Unsupported, "a dedicated embedded runtime is not implemented; use CallerManaged");
  }
  if (options.native_documents) {
    return fail(ErrorKind::Unsupported, "native embedded document support is not implemented in this build");
  }
  return {};
}

Result<storage::StorageRoot> open_database_blocking(const std::string& path, std::uint16_t shards) {
  OpenRun run(shards);
  auto data_dir = VK_TRY(locate_data_directory(run, path));
  VK_TRY(enter_data_directory(run, data_dir));
  auto fresh_layout = VK_TRY(connect_manifest(run, data_dir));
  VK_TRY(recover_v6(run, data_dir));
  auto manifest = VK_TRY(load_manifest(run, fresh_layout));
  VK_TRY(resume_active_migration(run, data_dir, manifest));
  auto storage_root = VK_TRY(ready_shard_layout(run, data_dir, manifest));
  VK_TRY(finish_table_provisioning(run, manifest.opened, storage_root));
  VK_TRY(publish_validated_shards(run, storage_root, manifest.integrity));
  VK_TRY(leave_data_directory(run));
  return storage_root;
}

Result<storage::StorageRoot> open_database_job(const std::string& path, std::uint16_t shards,
                                               core::WorkerPermit permit) {
  Result<storage::StorageRoot> root = open_database_blocking(path, shards);
  permit.release();
  return root;
}

Result<SharedEngine> build_engine(SharedStorageRoot storage_root, const core::EngineConfig& config,
                                  core::BlockingPool blocking_pool) {
  auto pools = VK_TRY(storage::build_shard_pools(*storage_root, config.connections_per_shard(),
                                                 config.queue_capacity_per_shard()));
  return std::make_shared<Engine>(Engine{
      .shard_pools = std::move(pools),
      .engine_config = config,
      .storage_root = std::move(storage_root),
      .blocking_pool = std::move(blocking_pool),
      .lifecycle = core::EngineLifecycle::create(),
      .shutdown_token = core::new_cancellation_token(),
      .close_lock = platform::AsyncMutex<>::create(),
      .engine_id = next_engine_id(),
  });
}

Result<EmbeddedDatabase> open_database(EmbeddedOptions options) {
  VK_TRY(validate_embedded_options(options));
  if (Result<void> counted = storage::check_shard_count(options.shards); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  std::string path_copy = options.path;
  auto capacity = VK_TRY(core::total_active_connections(options.engine_config, options.shards));
  core::BlockingPool blocking_pool = core::new_blocking_pool(capacity);
  core::AcquireWorkerPermit acquire = core::acquire_worker_permit(blocking_pool);
  auto permit = VK_TRY(platform::block_on(acquire));
  auto job = platform::spawn_blocking([path = std::move(path_copy), shards = options.shards,
                                       permit = std::move(permit)]() mutable {
    return open_database_job(path, shards, std::move(permit));
  });
  platform::JoinResult<Result<storage::StorageRoot>> joined = platform::block_on(job);
  if (!joined) {
    return std::unexpected(
        error_with_source(ErrorKind::Internal, "blocking engine task failed", std::move(joined.error())));
  }
  if (!*joined) return std::unexpected(std::move(joined->error()));
  auto storage_root = std::make_shared<storage::StorageRoot>(std::move(**joined));
  auto engine = VK_TRY(build_engine(std::move(storage_root), options.engine_config, std::move(blocking_pool)));
  return EmbeddedDatabase{
      .path = std::move(options.path),
      .engine = std::move(engine),
      .runtime_mode = options.runtime_mode,
      .native_documents = options.native_documents,
  };
}

EngineState database_state(const EmbeddedDatabase& database) { return database.engine->lifecycle->state(); }

EngineState session_database_state(const EmbeddedSession& session) { return session.engine->lifecycle->state(); }

}  // namespace velkoro::embedded

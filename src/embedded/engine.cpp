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
#include "platform/race.h"
#include "platform/runtime.h"
#include "storage/lock_files.h"
#include "storage/manifest_connection.h"
#include "storage/manifest_open.h"
#include "storage/manifest_layout_ready.h"
#include "storage/manifest_memo.h"
#include "storage/manifest_state.h"
#include "storage/root_coordination.h"
#include "storage/schema_gate.h"
#include "storage/shard_creation.h"
#include "storage/shard_directory.h"
#include "storage/shard_set.h"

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

  // The result of step `step`, after the test seam and the corruption rule of the step.
  template <class T>
  Result<T> step(int step, Result<T> result, OnCorruption on_corruption = OnCorruption::Nothing) {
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

// Step 2: the data directory with every missing parent; an existing directory is accepted.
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

// Step 3: the canonical absolute path (links and relative parts resolved).
Result<std::filesystem::path> resolve_data_directory(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return fail(io_error_from_errno(strformat("failed to resolve {}", path), error.value()));
  return resolved;
}

// Step 13: a version-6 manifest with a migration in flight finishes that migration under the
// version-6 rules before the upgrade begins.
Result<void> recover_v6(OpenRun& run, const std::filesystem::path& data_dir) {
  platform::Connection& connection = *run.connection;
  auto v6 = VK_TRY(run.step(13, storage::recover_v6_manifest(connection, run.shards_), OnCorruption::MarkGate));
  if (!v6) return {};
  VK_TRY(run.step(13, storage::require_manifest_wal(connection)));
  auto handle = VK_TRY(run.step(13, storage::publish_committed_catalog(*run.root, std::move(v6->catalog))));
  VK_TRY(run.step(13,
                  resume_journaled_migration(data_dir, connection, run.shards_, handle, v6->shard_layout, run.root,
                                             v6->active_schema_migration),
                  OnCorruption::MarkGate));
  return {};  // the version-6 catalog handle goes here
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
  VK_TRY(run.step(1, storage::check_shard_count(shards)));
  VK_TRY(run.step(2, create_data_directory(path)));
  auto data_dir = VK_TRY(run.step(3, resolve_data_directory(path)));

  auto startup_lock = VK_TRY(run.step(4, storage::acquire_startup_lock(data_dir, kStartupLockLimit)));
  run.startup_lock.emplace(std::move(startup_lock));
  auto root = VK_TRY(run.step(5, storage::acquire_root_coordination(data_dir)));
  run.root = std::move(root);
  auto gate_guard = VK_TRY(run.step(6, storage::enter_schema_migration_with_retry(run.root->gate)));
  run.gate_guard.emplace(std::move(gate_guard));
  storage::wait_schema_quiesce(*run.root->gate);
  VK_TRY(run.step(7, Result<void>()));

  const std::filesystem::path manifest_path = data_dir / "manifest.sqlite";
  auto needs_recovery =
      VK_TRY(run.step(8, storage::open_manifest_for_startup(manifest_path, shards), OnCorruption::MarkGate));
  if (needs_recovery) {
    auto lease = VK_TRY(run.step(9, storage::acquire_root_mutation_lease(run.root->lease)));
    run.root_lease.emplace(std::move(lease));
  }
  auto fresh_layout = VK_TRY(run.step(10, storage::ensure_shards_directory(data_dir / "shards")));
  auto connection = VK_TRY(run.step(11, storage::create_manifest_connection(manifest_path)));
  run.connection.emplace(std::move(connection));
  VK_TRY(run.step(12, storage::prepare_manifest_connection(*run.connection), OnCorruption::MarkGate));
  VK_TRY(recover_v6(run, data_dir));

  auto opened = VK_TRY(run.step(14, storage::open_manifest(*run.connection, shards, fresh_layout, &run.manifest_memo),
                                OnCorruption::MarkGate));
  run.opened_layout = opened.shard_layout;
  core::CatalogSnapshot snapshot = core::set_hilo_table_ids(
      core::set_native_range_table_ids(std::move(opened.catalog), std::move(opened.native_range_table_ids)),
      std::move(opened.hilo_table_ids));
  auto catalog_handle = VK_TRY(run.step(15, storage::publish_committed_catalog(*run.root, std::move(snapshot))));
  storage::IntegrityMetadata integrity = opened.integrity;
  VK_TRY(run.step(16, storage::publish_trusted_fingerprints(*run.root, integrity.committed_schema_digest,
                                                             integrity.target_schema_digest)));
  if (integrity.database_state == DatabaseState::Degraded) {
    storage::mark_schema_gate_failed(*run.root->gate);
    return fail(ErrorKind::DataCorruption,
                "database is persistently degraded and requires a complete known-good restore");
  }
  VK_TRY(run.step(17, Result<void>()));
  VK_TRY(run.step(18, storage::require_manifest_wal(*run.connection)));

  if (opened.active_schema_migration) {
    VK_TRY(run.step(19,
                    resume_migration_at_open(*opened.active_schema_migration, data_dir, shards, opened.shard_layout,
                                             integrity, *run.connection, catalog_handle, run.root),
                    OnCorruption::MarkAndRecord));
    auto reloaded = VK_TRY(storage::load_manifest_for_integrity(*run.connection, shards, &run.manifest_memo));
    integrity = std::move(reloaded);
  }

  const storage::ShardStorageContext shard_context{
      .data_directory = data_dir,
      .shard_count = shards,
      .schema_generation = core::current_schema_generation(catalog_handle->catalog),
      .kept = &run.kept_shards,
  };
  auto ready_layout = VK_TRY(run.step(20,
                                      storage::mark_shard_layout_ready(*run.connection, shards, opened.shard_layout,
                                                                       shard_context,
                                                                       storage::create_or_verify_shard_files,
                                                                       &run.manifest_memo),
                                      OnCorruption::MarkAndRecord));
  storage::StorageRoot storage_root{
      .layout = std::move(ready_layout),
      .data_directory = data_dir,
      .catalog = std::move(catalog_handle),
      .coordination = run.root,
  };

  if (opened.ddl_bridge) {
    VK_TRY(run.step(21,
                    recover_generated_table_ddl(std::move(*opened.ddl_bridge), *run.connection, shards,
                                                std::move(opened.table_provisioning), storage_root),
                    OnCorruption::MarkAndRecord));
  } else if (opened.table_provisioning) {
    VK_TRY(run.step(21,
                    finish_table_provisioning_at_open(storage_root, std::move(*opened.table_provisioning),
                                                      *run.connection, shards),
                    OnCorruption::MarkAndRecord));
  } else {
    VK_TRY(run.step(21, Result<void>(), OnCorruption::MarkAndRecord));
  }

  auto fingerprint = VK_TRY(run.step(22, storage::validate_shard_set(storage_root, integrity, &run.kept_shards),
                                     OnCorruption::MarkAndRecord));
  auto published =
      VK_TRY(run.step(23, storage::publish_verified_schema(*run.connection, shards, fingerprint, &run.manifest_memo),
                      OnCorruption::MarkAndRecord));
  VK_TRY(run.step(24, storage::publish_trusted_fingerprints(*run.root, published.committed_schema_digest,
                                                             published.target_schema_digest)));
  VK_TRY(run.step(25, storage::publish_validated_catalog(*run.root, *storage_root.catalog)));
  storage::SchemaMigrationGuard guard = std::move(*run.gate_guard);
  run.gate_guard.reset();
  VK_TRY(run.step(26, storage::reopen_schema_gate(std::move(guard))));
  if (run.root_lease) {
    storage::RootMutationLease lease = std::move(*run.root_lease);
    run.root_lease.reset();
    VK_TRY(run.step(27, storage::release_root_mutation_lease(std::move(lease))));
  }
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
  Result<ShardPools> pools = storage::build_shard_pools(*storage_root, config.connections_per_shard(),
                                                        config.queue_capacity_per_shard());
  if (!pools) return std::unexpected(std::move(pools.error()));
  return std::make_shared<Engine>(Engine{
      .shard_pools = std::move(*pools),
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
  if (Result<void> valid = validate_embedded_options(options); !valid) return std::unexpected(std::move(valid.error()));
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

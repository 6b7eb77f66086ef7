// The data directory's lock files. Every process that has the directory open holds a shared
// lock on ".velkoro-process.lock" (its process lease); a root mutation (creating or recovering
// the manifest, a schema migration) upgrades it to exclusive without waiting and so runs only
// while no other process has the directory open. ".velkoro-startup.lock" is taken exclusively,
// polled every millisecond up to a deadline, so that openings of one directory run one after
// the other. The locks belong to the open file: closing it releases them, nothing unlocks
// explicitly and the files are never deleted.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "platform/os/os.h"
#include "platform/runtime/poison_mutex.h"

namespace velkoro::storage {

inline constexpr std::string_view kProcessLockFileName = ".velkoro-process.lock";
inline constexpr std::string_view kStartupLockFileName = ".velkoro-startup.lock";

// Opens (creating with mode 0600, never truncating) a lock file for reading and writing, without
// following a final link. A link gives FailedPrecondition "Velkoro lock {} must not be a symbolic
// link" (the I/O failure as source), anything but a regular file FailedPrecondition "Velkoro lock
// {} is not a regular file"; other failures are io_error "failed to open Velkoro lock {}" or
// "failed to inspect Velkoro lock {}".
Result<platform::FileDescriptor> open_lock_file(const std::filesystem::path& path);

// A refused non-waiting lock request as an error: Busy with `message` when the request would
// have had to wait, else io_error "failed to lock Velkoro coordination file {}" (the path).
EngineError lock_contention_error(IoFailure failure, const std::filesystem::path& path,
                                  std::string_view message);

class RootMutationLease;

// The process lease of one data directory: one per directory and process (its root
// coordination owns it), shared with every root-mutation lease taken from it. Holding it keeps
// the shared lock; the exclusive one only while a RootMutationLease is held.
class ProcessLease {
 public:
  struct State {
    std::filesystem::path path;  // the lock file
    platform::FileDescriptor file;
    bool exclusive = false;  // true while this process holds the exclusive lock
  };

  explicit ProcessLease(State state) : state_(std::move(state)) {}
  ProcessLease(const ProcessLease&) = delete;
  ProcessLease& operator=(const ProcessLease&) = delete;

  // Whether this process holds the exclusive lock (read whether or not the lock is poisoned).
  bool exclusive();

 private:
  friend class ProcessLeaseTestAccess;
  friend Result<void> restore_shared_lease(ProcessLease& lease);
  friend class RootMutationLease;
  friend Result<RootMutationLease> acquire_root_mutation_lease(const std::shared_ptr<ProcessLease>& lease);

  // Serialises upgrades and downgrades in this process; stays locked while they wait.
  platform::PoisonMutex<State> state_;
};

using SharedProcessLease = std::shared_ptr<ProcessLease>;

// Opens ".velkoro-process.lock" in the data directory and takes the shared lock without
// waiting; contention gives Busy "another process is changing the Velkoro data directory".
Result<SharedProcessLease> acquire_process_lease(const std::filesystem::path& data_directory);

// Downgrades to (or re-takes) the shared lock, waiting for it. Poisoned: Internal "cross-process
// root lease is poisoned: {}"; a failure is io_error "failed to restore shared Velkoro process
// lease {}" and leaves the exclusive mark set.
Result<void> restore_shared_lease(ProcessLease& lease);

// Proof that this process holds the exclusive lock. Move-only. Dropping it unreleased
// downgrades to the shared lock and ignores the outcome; release_root_mutation_lease reports it.
class RootMutationLease {
 public:
  RootMutationLease(RootMutationLease&& other) noexcept
      : lease_(std::move(other.lease_)), released_(other.released_) {}
  RootMutationLease& operator=(RootMutationLease&& other) noexcept {
    if (this != &other) {
      drop();
      lease_ = std::move(other.lease_);
      released_ = other.released_;
    }
    return *this;
  }
  RootMutationLease(const RootMutationLease&) = delete;
  RootMutationLease& operator=(const RootMutationLease&) = delete;
  ~RootMutationLease() { drop(); }

 private:
  friend Result<RootMutationLease> acquire_root_mutation_lease(const SharedProcessLease& lease);
  friend Result<void> release_root_mutation_lease(RootMutationLease guard);
  explicit RootMutationLease(SharedProcessLease lease) noexcept : lease_(std::move(lease)) {}
  void drop() noexcept;

  SharedProcessLease lease_;
  bool released_ = false;
};

// Upgrades the lease to the exclusive lock without waiting. Poisoned: Internal "cross-process
// root lease is poisoned: {}"; already exclusive: Internal "cross-process root mutation lease was
// acquired recursively". Refused: the shared lock is kept (re-requested, waiting) and the result
// is Busy "another Velkoro process has this data directory open" (or the io_error of a failed
// request); a failed re-take is io_error "failed to restore Velkoro process lease {} after
// exclusive contention".
Result<RootMutationLease> acquire_root_mutation_lease(const SharedProcessLease& lease);

// Downgrades to the shared lock and consumes the guard; on failure the error is returned and the
// guard's drop tries once more, ignoring the outcome.
Result<void> release_root_mutation_lease(RootMutationLease guard);

// The exclusive startup lock of a data directory, held while the open file lives. Move-only.
class StartupLock {
 public:
  explicit StartupLock(platform::FileDescriptor file) noexcept : file_(std::move(file)) {}
  StartupLock(StartupLock&&) noexcept = default;
  StartupLock& operator=(StartupLock&&) noexcept = default;
  StartupLock(const StartupLock&) = delete;
  StartupLock& operator=(const StartupLock&) = delete;

 private:
  platform::FileDescriptor file_;
};

// Opens ".velkoro-startup.lock" (anew at every call, so two openings in one process exclude each
// other too) and requests the exclusive lock without waiting, every millisecond until `timeout`
// has passed; a timeout of 0 makes exactly one attempt. Still refused: Busy "another Velkoro
// process is starting or recovering this data directory".
Result<StartupLock> acquire_startup_lock(const std::filesystem::path& data_directory,
                                         std::chrono::nanoseconds timeout);

}  // namespace velkoro::storage

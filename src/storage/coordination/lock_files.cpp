/*
 * Coordinates processes sharing a data directory through locks on lock files. Each process holds a
 * shared lock on the process lock file while its ProcessLease lives. A root mutation upgrades that
 * same descriptor to exclusive without waiting and returns to shared when the RootMutationLease is
 * released or dropped; the exclusive flag lives under the lease's mutex. Startup and recovery take
 * a separate exclusive startup lock, polled until a deadline. Both lock files are opened through
 * open_lock_file, which refuses symbolic links and anything but a regular file.
 */
#include "storage/coordination/lock_files.h"

#include <fcntl.h>

#include <thread>

#include "common/format.h"

namespace velkoro::storage {

namespace {

using platform::display_path;

EngineError lease_poisoned() {
  return new_engine_error(ErrorKind::Internal,
                          strformat("cross-process root lease is poisoned: {}", platform::kPoisonedLockText));
}

}  // namespace

Result<platform::FileDescriptor> open_lock_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted in the lock file's place cannot hang the open.
  auto file = platform::open_nofollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!file) {
    if (platform::is_symlink_refused(file.error())) {
      return fail(EngineError(ErrorKind::FailedPrecondition,
                              strformat("Velkoro lock {} must not be a symbolic link", display_path(path)),
                              std::make_unique<IoFailure>(file.error())));
    }
    return fail(io_error(strformat("failed to open Velkoro lock {}", display_path(path)), file.error()));
  }
  // Checked on the opened descriptor, not the path, so the file tested is the one that gets
  // locked.
  auto status = platform::file_status(*file);
  if (!status) {
    return fail(io_error(strformat("failed to inspect Velkoro lock {}", display_path(path)), status.error()));
  }
  if (status->type != platform::FileType::Regular) {
    return fail(ErrorKind::FailedPrecondition, strformat("Velkoro lock {} is not a regular file", display_path(path)));
  }
  return std::move(*file);
}

EngineError lock_contention_error(IoFailure failure, const std::filesystem::path& path,
                                  std::string_view message) {
  // Only a would-block result becomes Busy with the caller's message; any other failure is an I/O
  // error naming the file.
  if (platform::is_would_block(failure)) {
    return EngineError(ErrorKind::Busy, std::string(message), std::make_unique<IoFailure>(std::move(failure)));
  }
  return io_error(strformat("failed to lock Velkoro coordination file {}", display_path(path)), std::move(failure));
}

// Reads the flag even when the mutex is poisoned.
bool ProcessLease::exclusive() { return state_.lock_ignoring_poison()->exclusive; }

Result<SharedProcessLease> acquire_process_lease(const std::filesystem::path& data_directory) {
  std::filesystem::path path = data_directory / kProcessLockFileName;
  auto file = VK_TRY(open_lock_file(path));
  // NoWait: a process holding the exclusive lock makes this fail as Busy at once instead of
  // blocking.
  if (auto locked = platform::lock_shared(file, platform::LockWait::NoWait); !locked) {
    return fail(lock_contention_error(locked.error(), path, "another process is changing the Velkoro data directory"));
  }
  return std::make_shared<ProcessLease>(ProcessLease::State{std::move(path), std::move(file), false});
}

Result<RootMutationLease> acquire_root_mutation_lease(const SharedProcessLease& lease) {
  auto state = lease->state_.lock();
  if (!state) return fail(lease_poisoned());
  ProcessLease::State& held = **state;
  // A second upgrade while the flag is set is refused as Internal rather than reported as
  // contention.
  if (held.exclusive) return fail(ErrorKind::Internal, "cross-process root mutation lease was acquired recursively");
  auto upgraded = platform::lock_exclusive(held.file, platform::LockWait::NoWait);
  if (upgraded) {
    held.exclusive = true;
    // The guard shares ownership of the lease, keeping its descriptor open while the guard exists.
    return RootMutationLease(lease);
  }
  // The open-file-description lock keeps the shared lock when an upgrade is refused; asking for
  // it again (waiting) costs nothing then, and re-takes it should it ever have been lost, so
  // this process never goes on without its lease.
  auto restored = platform::lock_shared(held.file, platform::LockWait::Wait);
  if (!restored) {
    return fail(io_error(
        strformat("failed to restore Velkoro process lease {} after exclusive contention", display_path(held.path)),
        restored.error()));
  }
  return fail(lock_contention_error(upgraded.error(), held.path, "another Velkoro process has this data directory open"));
}

Result<void> restore_shared_lease(ProcessLease& lease) {
  auto state = lease.state_.lock();
  if (!state) return fail(lease_poisoned());
  ProcessLease::State& held = **state;
  if (auto restored = platform::lock_shared(held.file, platform::LockWait::Wait); !restored) {
    return fail(io_error(strformat("failed to restore shared Velkoro process lease {}", display_path(held.path)),
                         restored.error()));
  }
  // Cleared only once the shared lock is back, so a failed downgrade leaves the lease marked
  // exclusive and a new upgrade refused.
  held.exclusive = false;
  return {};
}

void RootMutationLease::drop() noexcept {
  if (lease_ == nullptr) return;
  // Moving the lease out makes any later drop return at once.
  SharedProcessLease lease = std::move(lease_);
  // After a successful release, only the reference is let go.
  if (released_) return;
  try {
    (void)restore_shared_lease(*lease);
  } catch (...) {
    // Building the error text may fail for memory alone; the drop ignores every outcome.
  }
}

Result<void> release_root_mutation_lease(RootMutationLease guard) {
  auto restored = restore_shared_lease(*guard.lease_);
  if (!restored) return restored;  // the guard's drop tries once more
  guard.released_ = true;
  return {};
}

Result<StartupLock> acquire_startup_lock(const std::filesystem::path& data_directory,
                                         std::chrono::nanoseconds timeout) {
  const std::filesystem::path path = data_directory / kStartupLockFileName;
  auto file = VK_TRY(open_lock_file(path));
  const auto start = std::chrono::steady_clock::now();
  // Saturates instead of overflowing: a timeout too large to add to `start` means no deadline.
  // With a zero timeout one attempt is made, and the first would-block ends the loop as Busy.
  const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - start
                            ? std::chrono::steady_clock::time_point::max()
                            : start + timeout;
  for (;;) {
    auto locked = platform::lock_exclusive(file, platform::LockWait::NoWait);
    if (locked) return StartupLock(std::move(file));
    // A failure other than would-block is not retried.
    if (!platform::is_would_block(locked.error()) || std::chrono::steady_clock::now() >= deadline) {
      return fail(lock_contention_error(std::move(locked.error()), path,
                                        "another Velkoro process is starting or recovering this data directory"));
    }
    // Polls every 1 ms, since the NoWait lock never waits on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velkoro::storage

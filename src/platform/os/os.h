// Operating-system helpers for the storage layer (POSIX, Linux): file descriptors that never
// follow a final symbolic link, file status, raw directory listings, single-level mkdir,
// canonical parents, lossy display of paths, random bytes and advisory whole-file locks.
//
// Every helper that takes a path refuses one containing a NUL byte (the C interfaces would
// silently cut it there) with the invalid-input condition, which io_error reports as
// FailedPrecondition. Failures are IoFailure values; callers wrap them with io_error and their
// own message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/os/utf8.h"

namespace velkoro::platform {

template <class T>
using IoResult = std::expected<T, IoFailure>;

// An owned file descriptor, closed when the object dies. Move-only: two owners would close the
// descriptor twice, the second time perhaps one that another thread has just opened.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor number, or -1 when empty.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller; the object is empty afterwards.
  int release() noexcept;
  // Closes the descriptor (ignoring a failed close) and leaves the object empty.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The type of a file as it is itself, never the target of a link.
enum class FileType : std::uint8_t { Regular, Directory, Symlink, Other };

// What the helpers report of a file's status.
struct FileStatus {
  FileType type = FileType::Other;
  mode_t mode = 0;  // permission bits and type bits as st_mode holds them
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Success, or the invalid-input failure when the path holds a NUL byte (the whole path is
// checked, so nothing after the NUL can be silently dropped).
IoResult<void> check_path_text(const std::filesystem::path& path);

// True when the failure is the operating system's "no such file or directory".
bool is_not_found(const IoFailure& failure) noexcept;
// True when a non-blocking request failed because it would have to wait (EAGAIN/EWOULDBLOCK).
bool is_would_block(const IoFailure& failure) noexcept;
// True when an open under O_NOFOLLOW met a symbolic link as the final component (ELOOP).
bool is_symlink_refused(const IoFailure& failure) noexcept;

// Opens `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC (mode used with O_CREAT). A final
// symbolic link fails with ELOOP; retries the open when a signal interrupts it.
IoResult<FileDescriptor> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Status of an open file.
IoResult<FileStatus> file_status(const FileDescriptor& file);
// Makes what was written to the open file (for a directory: its entries) durable: fsync,
// retried when a signal interrupts it.
IoResult<void> sync_file(const FileDescriptor& file);
// Status of the path itself (a final link is reported as Symlink, not followed).
IoResult<FileStatus> link_status(const std::filesystem::path& path);
// Status of the file the path leads to, following links.
IoResult<FileStatus> path_status(const std::filesystem::path& path);

// Creates one directory with `mode` (before the umask); missing parents are not created and an
// existing entry fails with EEXIST.
IoResult<void> make_directory(const std::filesystem::path& path, mode_t mode);

// The absolute path with every link, "." and ".." resolved; the path must exist.
IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// One entry of a directory listing: its name as raw bytes (never decoded) and the type the
// listing reported, when it reported one.
struct DirectoryEntry {
  std::string name;
  std::optional<FileType> listed_type;
};

// A listing of one directory, opened without following a final link. Skips "." and "..".
// Move-only: it owns the open directory stream.
class DirectoryListing {
 public:
  // Opens the listing; a link or a non-directory at `path` fails (Linux reports both as ENOTDIR).
  static IoResult<DirectoryListing> open(const std::filesystem::path& path);

  DirectoryListing(DirectoryListing&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

  // The next entry, none at the end of the listing, or the failure of the read.
  IoResult<std::optional<DirectoryEntry>> next();

  // The entry's own type: the listed type when there is one, else a status read of the entry
  // relative to this directory without following a link.
  IoResult<FileType> entry_type(const DirectoryEntry& entry) const;

 private:
  explicit DirectoryListing(void* stream) noexcept : stream_(stream) {}
  void* stream_ = nullptr;  // DIR*, kept opaque to spare every includer <dirent.h>
};

// A path for messages: its bytes as text, those that are not UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Fills `out` with bytes from the kernel's random source (getrandom), waiting until the source
// is initialised and retrying after signals and short reads.
IoResult<void> random_bytes(std::span<std::uint8_t> out);

// Whether a lock request may wait for a conflicting holder.
enum class LockWait : std::uint8_t { NoWait, Wait };

// Advisory whole-file locks owned by the open file description (Linux OFD locks): like BSD
// flock, a lock belongs to the open file, not the process, so two opens of one file in a process
// exclude each other and closing the last descriptor of that open file releases the lock. Unlike
// flock, converting shared to exclusive is atomic: a refused upgrade keeps the shared lock.
// A refused NoWait request fails with EWOULDBLOCK (see is_would_block); a Wait request retries
// by itself when a signal interrupts it. A shared lock needs a descriptor open for reading, an
// exclusive one a descriptor open for writing. A forked child inherits the descriptor and with it
// the open file: the lock is released only when every descriptor of that open file is closed.

// Takes (or converts to) a shared lock on the whole file.
IoResult<void> lock_shared(const FileDescriptor& file, LockWait wait);
// Takes (or converts to) an exclusive lock on the whole file.
IoResult<void> lock_exclusive(const FileDescriptor& file, LockWait wait);
// Releases this open file's lock, if any.
IoResult<void> unlock(const FileDescriptor& file);

}  // namespace velkoro::platform

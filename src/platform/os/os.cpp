/*
 * Implements the POSIX helpers declared in os.h as thin wrappers over single system calls. Helpers
 * that take a path first refuse one holding a NUL byte, then turn a failure's errno into an
 * IoFailure through last_error. Only open, fsync, getrandom and waiting lock requests are retried
 * after EINTR. FileDescriptor and DirectoryListing own what they wrap: DirectoryListing::open
 * hands its descriptor over to the directory stream, and entry_type looks names up relative to
 * that stream's descriptor. All three lock calls go through set_lock, which sends a whole-file
 * open-file-description request to fcntl.
 */
#include "platform/os/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace velkoro::platform {

namespace {

// Reads errno, so it must run directly after the failing call, before anything else can overwrite
// errno.
IoFailure last_error() noexcept { return IoFailure::from_errno(errno); }

FileType type_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

// st_size is a signed off_t; it is cast to the unsigned size that FileStatus holds.
FileStatus status_of(const struct stat& st) noexcept {
  FileStatus status;
  status.type = type_of_mode(st.st_mode);
  status.mode = st.st_mode;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.device = st.st_dev;
  status.inode = st.st_ino;
  return status;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // The self check matters: without it, reset would close the descriptor and the release that
  // follows would hand back -1, leaving the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) {
    // Never retried after EINTR: on Linux the descriptor is gone whatever close reports, and a
    // second close could hit a descriptor another thread has just been given.
    ::close(fd_);
    fd_ = -1;
  }
}

IoResult<void> check_path_text(const std::filesystem::path& path) {
  // Searches native() rather than c_str(), because the C string would stop at the first NUL and
  // hide everything after it.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoFailure::from_condition(IoCondition::InvalidInput,
                                                     "path contains a NUL byte"));
  }
  return {};
}

// Compares only the errno, so a failure built from a condition alone (error number 0) never counts
// as not found.
bool is_not_found(const IoFailure& failure) noexcept { return failure.error_number() == ENOENT; }

bool is_would_block(const IoFailure& failure) noexcept {
  // The last clause covers failures built from the WouldBlock condition, which carry no errno.
  return failure.error_number() == EWOULDBLOCK || failure.error_number() == EAGAIN ||
         (failure.error_number() == 0 && failure.condition() == IoCondition::WouldBlock);
}

bool is_symlink_refused(const IoFailure& failure) noexcept { return failure.error_number() == ELOOP; }

IoResult<FileDescriptor> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
  for (;;) {
    // O_NOFOLLOW and O_CLOEXEC are ORed in, so no caller's flags can leave them out.
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<FileStatus> file_status(const FileDescriptor& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

IoResult<void> sync_file(const FileDescriptor& file) {
  for (;;) {
    if (::fsync(file.get()) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<FileStatus> link_status(const std::filesystem::path& path) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

IoResult<FileStatus> path_status(const std::filesystem::path& path) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

IoResult<void> make_directory(const std::filesystem::path& path, mode_t mode) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
  // realpath with a null buffer returns malloc'd memory; the unique_ptr frees it on both return
  // paths.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

IoResult<DirectoryListing> DirectoryListing::open(const std::filesystem::path& path) {
  auto fd = open_nofollow(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* stream = ::fdopendir(fd->get());
  // On failure the descriptor still belongs to fd and is closed when fd goes out of scope, so
  // nothing leaks.
  if (stream == nullptr) return std::unexpected(last_error());
  // Released only after fdopendir succeeded; closedir in the destructor then closes it exactly
  // once.
  fd->release();  // the stream owns the descriptor now
  return DirectoryListing(stream);
}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

IoResult<std::optional<DirectoryEntry>> DirectoryListing::next() {
  DIR* stream = static_cast<DIR*>(stream_);
  for (;;) {
    // readdir signals the end and a failure alike with nullptr; only errno tells them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return std::optional<DirectoryEntry>();
    }
    std::string_view name(entry->d_name);
    // The loop continues past the two dot entries, so callers never see them.
    if (name == "." || name == "..") continue;
    DirectoryEntry out;
    out.name = std::string(name);
    switch (entry->d_type) {
      case DT_REG:
        out.listed_type = FileType::Regular;
        break;
      case DT_DIR:
        out.listed_type = FileType::Directory;
        break;
      case DT_LNK:
        out.listed_type = FileType::Symlink;
        break;
      case DT_UNKNOWN:
        break;  // the file system does not say; entry_type asks the inode
      default:
        out.listed_type = FileType::Other;
        break;
    }
    return std::optional<DirectoryEntry>(std::move(out));
  }
}

IoResult<FileType> DirectoryListing::entry_type(const DirectoryEntry& entry) const {
  if (entry.listed_type) return *entry.listed_type;
  // Checked because c_str() would cut the name at the NUL and could then stat a different entry.
  if (entry.name.find('\0') != std::string::npos) {
    return std::unexpected(IoFailure::from_condition(IoCondition::InvalidInput,
                                                     "path contains a NUL byte"));
  }
  struct stat st {};
  // Resolving relative to the listing's own descriptor with AT_SYMLINK_NOFOLLOW gives the entry's
  // own type, so a link reports Symlink just as DT_LNK would.
  if (::fstatat(::dirfd(static_cast<DIR*>(stream_)), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return type_of_mode(st.st_mode);
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

IoResult<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags 0 block until the kernel source is initialised. A short read advances filled: for 64
    // bytes with 40 returned, the next call asks for 24 at offset 40. An empty span skips the loop
    // and succeeds.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

namespace {

IoResult<void> set_lock(const FileDescriptor& file, short type, LockWait wait) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file, however long it grows
  request.l_pid = 0;  // required by open-file-description locks
  // F_OFD_SETLKW blocks until the conflicting lock goes away; F_OFD_SETLK fails at once.
  int command = wait == LockWait::Wait ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (::fcntl(file.get(), command, &request) == 0) return {};
    int error = errno;
    // Only a waiting request is retried after EINTR; a NoWait request returns the failure as it
    // is.
    if (error == EINTR && wait == LockWait::Wait) continue;
    // A conflicting lock may be reported as EACCES as well as EAGAIN; callers see one form.
    if (wait == LockWait::NoWait && (error == EACCES || error == EAGAIN)) error = EWOULDBLOCK;
    return std::unexpected(IoFailure::from_errno(error));
  }
}

}  // namespace

IoResult<void> lock_shared(const FileDescriptor& file, LockWait wait) { return set_lock(file, F_RDLCK, wait); }

IoResult<void> lock_exclusive(const FileDescriptor& file, LockWait wait) {
  return set_lock(file, F_WRLCK, wait);
}

// Releasing never has to wait for another holder, so NoWait is passed.
IoResult<void> unlock(const FileDescriptor& file) { return set_lock(file, F_UNLCK, LockWait::NoWait); }

}  // namespace velkoro::platform

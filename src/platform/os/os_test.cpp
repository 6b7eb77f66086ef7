#include "platform/os/os.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::platform {
namespace {

namespace fs = std::filesystem;

class OsTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_{"velkoro-os"};
  fs::path dir_ = scratch_.path();
};

void write_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

TEST_F(OsTest, EveryPathHelperRefusesANulByteAsInvalidInput) {
  write_file(dir_ / "a");
  // The text before the NUL names a real file: a helper that cut the path there would succeed.
  fs::path with_nul(std::string((dir_ / "a").native()) + std::string("\0b", 2));
  std::vector<std::pair<std::string, IoFailure>> failures;
  auto record = [&](const char* name, auto result) {
    ASSERT_FALSE(result.has_value()) << name;
    failures.emplace_back(name, result.error());
  };
  record("open_nofollow", open_nofollow(with_nul, O_RDONLY));
  record("link_status", link_status(with_nul));
  record("path_status", path_status(with_nul));
  record("make_directory", make_directory(with_nul, 0700));
  record("canonical_path", canonical_path(with_nul));
  record("DirectoryListing::open", DirectoryListing::open(fs::path(dir_.native() + std::string("\0", 1))));
  auto listing = DirectoryListing::open(dir_);
  ASSERT_TRUE(listing);
  // An entry the listing gave no type for is looked up by name; the part before the NUL is "a".
  record("DirectoryListing::entry_type", listing->entry_type(DirectoryEntry{std::string("a\0b", 3), std::nullopt}));
  for (const auto& [name, failure] : failures) {
    EXPECT_EQ(failure.error_number(), 0) << name;
    EXPECT_EQ(failure.condition(), IoCondition::InvalidInput) << name;
    EXPECT_EQ(io_error("x", failure).kind(), ErrorKind::FailedPrecondition) << name;
  }
}

TEST_F(OsTest, OpenRefusesAFinalSymbolicLinkAndStatusSeesTheLinkItself) {
  write_file(dir_ / "target");
  fs::create_symlink(dir_ / "target", dir_ / "link");

  auto refused = open_nofollow(dir_ / "link", O_RDONLY);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_symlink_refused(refused.error()));
  EXPECT_FALSE(is_not_found(refused.error()));

  auto opened = open_nofollow(dir_ / "target", O_RDWR);
  ASSERT_TRUE(opened);
  EXPECT_GE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 1);
  auto status = file_status(*opened);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, FileType::Regular);

  EXPECT_EQ(link_status(dir_ / "link")->type, FileType::Symlink);
  EXPECT_EQ(path_status(dir_ / "link")->type, FileType::Regular);
  EXPECT_EQ(link_status(dir_)->type, FileType::Directory);

  auto missing = link_status(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(io_error("x", missing.error()).kind(), ErrorKind::StorageUnavailable);
}

TEST_F(OsTest, FileDescriptorClosesOnceAndMovesOwnership) {
  write_file(dir_ / "f");
  auto opened = open_nofollow(dir_ / "f", O_RDONLY);
  ASSERT_TRUE(opened);
  int raw = opened->get();
  FileDescriptor moved = std::move(*opened);
  EXPECT_FALSE(opened->valid());
  EXPECT_EQ(moved.get(), raw);
  moved.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
  EXPECT_FALSE(moved.valid());
}

TEST_F(OsTest, MakeDirectoryCreatesOneLevelOnly) {
  EXPECT_TRUE(make_directory(dir_ / "one", 0777));
  EXPECT_EQ(link_status(dir_ / "one")->type, FileType::Directory);

  auto exists = make_directory(dir_ / "one", 0777);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().error_number(), EEXIST);
  EXPECT_EQ(io_error("x", exists.error()).kind(), ErrorKind::FailedPrecondition);

  auto no_parent = make_directory(dir_ / "two" / "three", 0777);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(is_not_found(no_parent.error()));
  EXPECT_FALSE(fs::exists(dir_ / "two"));
}

TEST_F(OsTest, CanonicalPathResolvesLinksAndDots) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  auto resolved = canonical_path(dir_ / "alias" / "." / ".." / "alias");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(dir_ / "real"));
  auto missing = canonical_path(dir_ / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(OsTest, ListingGivesRawNamesAndOwnTypesWithoutDots) {
  write_file(dir_ / "plain");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "plain", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::string raw_name = "caf\xE9";  // Latin-1, not UTF-8: must come back byte for byte
  write_file(dir_ / raw_name);

  auto listing = DirectoryListing::open(dir_);
  ASSERT_TRUE(listing);
  std::map<std::string, FileType> seen;
  std::map<std::string, FileType> seen_by_inode;
  for (;;) {
    auto entry = listing->next();
    ASSERT_TRUE(entry);
    if (!*entry) break;
    auto type = listing->entry_type(**entry);
    ASSERT_TRUE(type);
    seen[(*entry)->name] = *type;
    // The fallback used when the file system does not report a type gives the same answer.
    DirectoryEntry unlisted{(*entry)->name, std::nullopt};
    auto fallback = listing->entry_type(unlisted);
    ASSERT_TRUE(fallback);
    seen_by_inode[(*entry)->name] = *fallback;
  }
  std::map<std::string, FileType> expected = {
      {"plain", FileType::Regular}, {"sub", FileType::Directory}, {"link", FileType::Symlink},
      {"pipe", FileType::Other},    {raw_name, FileType::Regular},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(seen_by_inode, expected);

  DirectoryEntry gone{"vanished", std::nullopt};
  auto vanished = listing->entry_type(gone);
  ASSERT_FALSE(vanished);
  EXPECT_TRUE(is_not_found(vanished.error()));
}

TEST_F(OsTest, ListingRefusesALinkedOrMissingDirectory) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  auto linked = DirectoryListing::open(dir_ / "alias");
  ASSERT_FALSE(linked);
  // Linux reports a link met under O_DIRECTORY | O_NOFOLLOW as "not a directory".
  EXPECT_TRUE(linked.error().error_number() == ENOTDIR || is_symlink_refused(linked.error()));
  write_file(dir_ / "file");
  auto not_dir = DirectoryListing::open(dir_ / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().error_number(), ENOTDIR);
  EXPECT_TRUE(is_not_found(DirectoryListing::open(dir_ / "missing").error()));
}

TEST(OsUtf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string bytes;
    std::string shown;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", "", true},
      {"shards/0000.sqlite", "shards/0000.sqlite", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + r + "b", false},
      {"\xC0\xAF", r + r, false},               // overlong lead is never valid
      {"\xE0\x80\x80", r + r + r, false},       // overlong three-byte form
      {"\xED\xA0\x80", r + r + r, false},       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
      {"\xE2\x82", r, false},                   // truncated: one replacement for the prefix
      {"\xE2\x82" "x", r + "x", false},
      {"\xF0\x9F\x98", r, false},
      {"\x80\x80", r + r, false},               // lone continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.shown) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(display_path(fs::path("dir\xFF/0000.sqlite")), "dir" + r + "/0000.sqlite");
}

TEST(OsRandom, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // 64 zero bytes from a working source is out of reach; this catches a buffer left unfilled.
  EXPECT_TRUE(std::any_of(a.begin() + 32, a.end(), [](std::uint8_t v) { return v != 0; }));
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>()));
}

// --- locks ------------------------------------------------------------------------------------

FileDescriptor open_lock(const fs::path& path) {
  auto fd = open_nofollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) {
    ADD_FAILURE() << fd.error().text();
    return FileDescriptor();
  }
  return std::move(*fd);
}

// One byte over a pipe, with a limit so a broken peer fails the test instead of hanging it.
bool wait_byte(int fd, char expected) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == expected;
}
void send_byte(int fd, char c) { (void)!::write(fd, &c, 1); }

// Waits for the child; true when it exited with status 0.
::testing::AssertionResult child_succeeded(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "child killed by signal " << WTERMSIG(status)
                                         << " (the watchdog alarm is SIGALRM)";
  }
  if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "child step " << WEXITSTATUS(status) << " failed";
  return ::testing::AssertionSuccess();
}

TEST_F(OsTest, RefusedUpgradeKeepsTheSharedLockAcrossProcesses) {
  fs::path path = dir_ / "lease.lock";
  FileDescriptor parent = open_lock(path);
  ASSERT_TRUE(lock_shared(parent, LockWait::NoWait));

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // watchdog: a hung child dies and the parent reports it
    parent.reset();  // the inherited descriptor is the parent's open file, not the child's
    auto fd = open_nofollow(path, O_RDWR | O_NONBLOCK);
    if (!fd) ::_exit(1);
    if (!lock_shared(*fd, LockWait::NoWait)) ::_exit(2);
    auto upgrade = lock_exclusive(*fd, LockWait::NoWait);
    if (upgrade || !is_would_block(upgrade.error())) ::_exit(3);
    send_byte(to_parent[1], 'u');  // upgrade refused; shared lock must still be held
    if (!wait_byte(to_child[0], 'x')) ::_exit(4);
    ::_exit(0);  // exiting closes the file and so drops the lock
  }
  ASSERT_TRUE(wait_byte(to_parent[0], 'u'));
  // The parent lets go; only the child's shared lock can now stand in the way.
  ASSERT_TRUE(unlock(parent));
  FileDescriptor third = open_lock(path);  // another open file: conflicts like another process
  auto blocked = lock_exclusive(third, LockWait::NoWait);
  ASSERT_FALSE(blocked) << "the refused upgrade dropped the child's shared lock";
  EXPECT_TRUE(is_would_block(blocked.error()));
  EXPECT_TRUE(lock_shared(third, LockWait::NoWait));  // shared locks coexist
  ASSERT_TRUE(unlock(third));

  send_byte(to_child[1], 'x');
  ASSERT_TRUE(child_succeeded(pid));
  EXPECT_TRUE(lock_exclusive(third, LockWait::NoWait));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(OsTest, WaitingRequestIsGrantedWhenTheHolderCloses) {
  fs::path path = dir_ / "startup.lock";
  FileDescriptor holder = open_lock(path);
  ASSERT_TRUE(lock_exclusive(holder, LockWait::NoWait));

  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    // The child inherited the holder's descriptor; the open file is released only when every
    // descriptor of it is closed, so the child must not keep one.
    holder.reset();
    auto fd = open_nofollow(path, O_RDWR | O_NONBLOCK);
    if (!fd) ::_exit(1);
    auto busy = lock_shared(*fd, LockWait::NoWait);
    if (busy || !is_would_block(busy.error())) ::_exit(2);
    send_byte(to_parent[1], 'w');
    if (!lock_shared(*fd, LockWait::Wait)) ::_exit(3);  // blocks until the parent closes
    ::_exit(0);
  }
  ASSERT_TRUE(wait_byte(to_parent[0], 'w'));
  holder.reset();  // closing the only descriptor of the open file releases its lock
  ASSERT_TRUE(child_succeeded(pid));
  ::close(to_parent[0]);
  ::close(to_parent[1]);
}

TEST_F(OsTest, TwoOpensInOneProcessExcludeEachOther) {
  fs::path path = dir_ / "x.lock";
  FileDescriptor a = open_lock(path);
  FileDescriptor b = open_lock(path);
  ASSERT_TRUE(lock_exclusive(a, LockWait::NoWait));
  auto refused = lock_shared(b, LockWait::NoWait);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_would_block(refused.error()));
  EXPECT_EQ(io_error("x", refused.error()).kind(), ErrorKind::StorageUnavailable);
  // Downgrading in place lets the other open in beside it.
  ASSERT_TRUE(lock_shared(a, LockWait::NoWait));
  EXPECT_TRUE(lock_shared(b, LockWait::NoWait));
  EXPECT_FALSE(lock_exclusive(a, LockWait::NoWait));
  ASSERT_TRUE(unlock(b));
  EXPECT_TRUE(lock_exclusive(a, LockWait::NoWait));
}

}  // namespace
}  // namespace velkoro::platform

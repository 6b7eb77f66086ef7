#include "storage/coordination/lock_files.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir : public platform::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("velkoro-locks") {}
};

// The two ends of a forked child's conversation with the test: the child reports one byte per
// step and waits for one byte before going on.
struct ChildChannel {
  int commands = -1;  // read end of parent → child
  int reports = -1;   // write end of child → parent
  void report(char c) const { (void)!::write(reports, &c, 1); }
  char await() const {
    char c = 0;
    return ::read(commands, &c, 1) == 1 ? c : '\0';
  }
};

// A forked child process running `body`, which returns the child's exit code. The child leaves
// with _exit, so nothing of the test framework runs twice. Children are forked before the test
// opens any lock file of its own, so that no child inherits (and keeps alive) a lock of the
// parent's open files.
class Child {
 public:
  explicit Child(const std::function<int(const ChildChannel&)>& body) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      int code = 99;
      try {
        code = body(ChildChannel{to_child[0], to_parent[1]});
      } catch (...) {
      }
      ::_exit(code);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    commands_ = to_child[1];
    reports_ = to_parent[0];
  }
  ~Child() {
    if (commands_ >= 0) ::close(commands_);
    if (reports_ >= 0) ::close(reports_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The child's next report, or '\0' when none comes within 30 seconds.
  char next_report() {
    pollfd fd{reports_, POLLIN, 0};
    if (::poll(&fd, 1, 30'000) != 1) return '\0';
    char c = 0;
    return ::read(reports_, &c, 1) == 1 ? c : '\0';
  }
  void send(char c) { (void)!::write(commands_, &c, 1); }
  // Waits for the child to end and returns its exit code (-1 when it did not exit normally).
  int join() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int reports_ = -1;
};

// Reports 'S' once the child holds its shared lease, then for every 'u' command tries the
// upgrade: 'U' upgraded (and keeps it), 'B' refused with the Busy text, 'X' anything else.
// 'q' ends the child.
int lease_holder(const fs::path& dir, const ChildChannel& channel) {
  auto lease = acquire_process_lease(dir);
  if (!lease) {
    channel.report('E');
    return 1;
  }
  channel.report('S');
  std::optional<RootMutationLease> held;
  for (;;) {
    char command = channel.await();
    if (command == 'u') {
      auto upgraded = acquire_root_mutation_lease(*lease);
      if (upgraded) {
        held.emplace(std::move(*upgraded));
        channel.report('U');
      } else if (upgraded.error().kind() == ErrorKind::Busy &&
                 upgraded.error().diagnostic() == "another Velkoro process has this data directory open") {
        channel.report((*lease)->exclusive() ? 'X' : 'B');
      } else {
        channel.report('X');
      }
    } else {
      return 0;
    }
  }
}

TEST(LockFiles, SecondProcessSharesTheLeaseAndAFailedUpgradeKeepsItsSharedLock) {
  TempDir dir;
  Child second([&](const ChildChannel& c) { return lease_holder(dir.path(), c); });
  Child third([&](const ChildChannel& c) {
    c.await();  // started now, but takes its lease only when told
    return lease_holder(dir.path(), c);
  });

  auto first = acquire_process_lease(dir.path());
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(second.next_report(), 'S');  // shared with the first process
  second.send('u');
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(second.next_report(), 'B');  // refused at once, not waited for
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  // The first process goes away; the second still holds its shared lock after its failed
  // upgrade, so a third process gets a shared lease but not the exclusive one.
  first->reset();
  third.send('g');
  EXPECT_EQ(third.next_report(), 'S');
  third.send('u');
  EXPECT_EQ(third.next_report(), 'B');

  second.send('q');
  EXPECT_EQ(second.join(), 0);
  third.send('u');
  EXPECT_EQ(third.next_report(), 'U');
  third.send('q');
  EXPECT_EQ(third.join(), 0);
}

TEST(LockFiles, ExclusiveLeaseRefusesNewProcessesUntilItIsReleasedOrDropped) {
  TempDir dir;
  Child other([&](const ChildChannel& c) {
    for (;;) {
      char command = c.await();
      if (command != 'o') return 0;
      // Each probe opens the directory and closes it again before it reports, so the parent
      // never races a lease that is still being given back.
      char outcome = 'X';
      {
        auto lease = acquire_process_lease(dir.path());
        if (lease) {
          outcome = 'S';
        } else if (lease.error().kind() == ErrorKind::Busy &&
                   lease.error().diagnostic() == "another process is changing the Velkoro data directory") {
          outcome = 'B';
        }
      }
      c.report(outcome);
    }
  });

  auto lease = acquire_process_lease(dir.path());
  ASSERT_TRUE(lease);
  auto mutation = acquire_root_mutation_lease(*lease);
  ASSERT_TRUE(mutation) << mutation.error().diagnostic();
  EXPECT_TRUE((*lease)->exclusive());
  other.send('o');
  EXPECT_EQ(other.next_report(), 'B');

  auto recursive = acquire_root_mutation_lease(*lease);
  ASSERT_FALSE(recursive);
  EXPECT_EQ(recursive.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(recursive.error().diagnostic(), "cross-process root mutation lease was acquired recursively");

  ASSERT_TRUE(release_root_mutation_lease(std::move(*mutation)));
  EXPECT_FALSE((*lease)->exclusive());
  other.send('o');
  EXPECT_EQ(other.next_report(), 'S');

  {
    auto again = acquire_root_mutation_lease(*lease);
    ASSERT_TRUE(again) << again.error().diagnostic();
    other.send('o');
    EXPECT_EQ(other.next_report(), 'B');
  }  // dropped without release: downgraded
  EXPECT_FALSE((*lease)->exclusive());
  other.send('o');
  EXPECT_EQ(other.next_report(), 'S');
  other.send('q');
  EXPECT_EQ(other.join(), 0);
}

TEST(LockFiles, StartupLockTimesOutAfterAboutItsTimeoutAndTriesOnceAtZero) {
  TempDir dir;
  Child holder([&](const ChildChannel& c) {
    auto lock = acquire_startup_lock(dir.path(), 0s);
    c.report(lock ? 'L' : 'E');
    c.await();
    return 0;
  });
  ASSERT_EQ(holder.next_report(), 'L');

  const auto started = std::chrono::steady_clock::now();
  auto timed_out = acquire_startup_lock(dir.path(), 200ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(timed_out.error().diagnostic(), "another Velkoro process is starting or recovering this data directory");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);

  const auto once = std::chrono::steady_clock::now();
  auto single = acquire_startup_lock(dir.path(), 0s);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind(), ErrorKind::Busy);
  EXPECT_LT(std::chrono::steady_clock::now() - once, 200ms);

  // Once the holder is gone, a waiting attempt gets the lock.
  holder.send('q');
  EXPECT_EQ(holder.join(), 0);
  EXPECT_TRUE(acquire_startup_lock(dir.path(), 5s));
}

TEST(LockFiles, TwoOpeningsInOneProcessExcludeEachOtherAsTwoProcessesDo) {
  TempDir dir;
  auto first = acquire_startup_lock(dir.path(), 0s);
  ASSERT_TRUE(first);
  auto second = acquire_startup_lock(dir.path(), 0s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Busy);
  { auto released = std::move(*first); }
  EXPECT_TRUE(acquire_startup_lock(dir.path(), 0s));
}

TEST(LockFiles, LockFilesAreCreatedPrivateAndNeverDeleted) {
  TempDir dir;
  {
    auto lease = acquire_process_lease(dir.path());
    ASSERT_TRUE(lease);
    auto startup = acquire_startup_lock(dir.path(), 0s);
    ASSERT_TRUE(startup);
  }
  for (std::string_view name : {kProcessLockFileName, kStartupLockFileName}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(LockFiles, RefusesLockFilesThatAreNotRegularFiles) {
  TempDir dir;
  const fs::path lock = dir.path() / kProcessLockFileName;
  const std::string shown = lock.string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"symbolic link to a regular file",
       [&] {
         std::ofstream(dir.path() / "target").put('x');
         fs::create_symlink(dir.path() / "target", lock);
       },
       ErrorKind::FailedPrecondition, "Velkoro lock " + shown + " must not be a symbolic link"},
      {"dangling symbolic link", [&] { fs::create_symlink(dir.path() / "nowhere", lock); }, ErrorKind::FailedPrecondition,
       "Velkoro lock " + shown + " must not be a symbolic link"},
      {"directory", [&] { fs::create_directory(lock); }, ErrorKind::FailedPrecondition,
       "failed to open Velkoro lock " + shown},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, ErrorKind::FailedPrecondition,
       "Velkoro lock " + shown + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(lock, ignored);
    c.plant();
    auto lease = acquire_process_lease(dir.path());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().kind(), c.kind);
    EXPECT_EQ(lease.error().diagnostic(), c.text);
    // The link is never followed: its target is neither created nor locked.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  }
  auto symlinked = open_lock_file(lock);
  ASSERT_FALSE(symlinked);

  // A NUL byte in the directory path is refused, never cut short at the NUL.
  const fs::path with_nul = dir.path().string() + std::string("\0x", 2);
  auto nul = acquire_process_lease(with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::FailedPrecondition);
}

TEST(LockFiles, ContentionErrorIsBusyOnlyForAWouldBlockRefusal) {
  const fs::path path = "/data/.velkoro-process.lock";
  EngineError busy = lock_contention_error(IoFailure::from_errno(EWOULDBLOCK), path, "held elsewhere");
  EXPECT_EQ(busy.kind(), ErrorKind::Busy);
  EXPECT_EQ(busy.diagnostic(), "held elsewhere");
  ASSERT_NE(busy.source_as<IoFailure>(), nullptr);

  EngineError other = lock_contention_error(IoFailure::from_errno(ENOLCK), path, "held elsewhere");
  EXPECT_EQ(other.kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(other.diagnostic(), "failed to lock Velkoro coordination file /data/.velkoro-process.lock");
}

}  // namespace
}  // namespace velkoro::storage

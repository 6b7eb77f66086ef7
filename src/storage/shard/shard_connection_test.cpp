/*
 * Tests shard opening in a scratch directory. Opening never creates a file, and a created then
 * reopened file reports cell-size checks plus the values each setup step writes. A symbolic link
 * as the final component is refused on both the open and create paths. A file without write
 * permission is detected as read-only inside a forked child that gives up root. SQL text can
 * neither register tokenizers nor load extensions on either a shard connection or a plain
 * access-layer connection.
 */
#include "storage/shard/shard_connection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

namespace fs = std::filesystem;

class ShardConnectionTest : public ::testing::Test {
 protected:
  // scratch_ is declared before dir_ because dir_ is initialized from scratch_.path(), and members
  // are initialized in declaration order.
  platform::testing::ScratchDir scratch_{"velkoro-shard-conn"};
  fs::path dir_ = scratch_.path();
};

std::int64_t pragma_value(platform::Connection& connection, const char* sql) {
  auto statement = platform::Statement::prepare(connection, sql);
  EXPECT_TRUE(statement);
  auto value = platform::query_integer_value(*statement);
  EXPECT_TRUE(value);
  return value ? *value : -1;
}

TEST_F(ShardConnectionTest, CreateThenOpenWithChecksAndDurabilitySettings) {
  fs::path path = dir_ / "0000.sqlite";
  auto missing = open_shard_connection(path);  // opening never creates
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(missing.error().diagnostic(), "failed to open shard " + path.string());
  // The SQLite error survives as the source of the storage error.
  EXPECT_NE(missing.error().source_as<EngineErrorSource>(), nullptr);
  // The failed open leaves no file behind.
  EXPECT_FALSE(fs::exists(path));

  auto created = create_shard_connection(path);
  ASSERT_TRUE(created) << created.error().diagnostic();
  EXPECT_EQ(pragma_value(*created, "PRAGMA cell_size_check"), 1);
  // Closed so that the next checks run on a fresh connection from open_shard_connection alone.
  created->close();

  auto opened = open_shard_connection(path);
  ASSERT_TRUE(opened) << opened.error().diagnostic();
  EXPECT_EQ(pragma_value(*opened, "PRAGMA cell_size_check"), 1);
  EXPECT_TRUE(enable_shard_cell_size_checks(*opened));  // idempotent
  EXPECT_TRUE(enable_shard_cell_size_checks(*opened));
  ASSERT_TRUE(set_shard_busy_timeout(*opened));
  // 5000 is kShardBusyTimeoutMs.
  EXPECT_EQ(pragma_value(*opened, "PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(require_writable_shard(*opened));
  ASSERT_TRUE(apply_shard_durability_pragmas(*opened));
  EXPECT_EQ(pragma_value(*opened, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(pragma_value(*opened, "PRAGMA foreign_keys"), 1);
}

TEST_F(ShardConnectionTest, FinalLinkIsNeverFollowed) {
  fs::path real = dir_ / "real.sqlite";
  ASSERT_TRUE(create_shard_connection(real));
  fs::path link = dir_ / "0001.sqlite";
  // The link points to a valid shard, so the refusal comes from not following the final component,
  // not from the target.
  fs::create_symlink(real, link);
  for (bool create : {false, true}) {
    auto result = create ? create_shard_connection(link) : open_shard_connection(link);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(result.error().diagnostic(),
              std::string(create ? "failed to create shard " : "failed to open shard ") + link.string());
  }
  // The directory part is resolved first; its failure passes through unchanged.
  auto no_dir = open_shard_connection(dir_ / "none" / "0000.sqlite");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().diagnostic(), "failed to inspect shard directory " + (dir_ / "none").string());
}

TEST_F(ShardConnectionTest, FileWithoutWritePermissionIsReadOnly) {
  fs::path path = dir_ / "0000.sqlite";
  {
    auto created = create_shard_connection(path);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->exec("CREATE TABLE t (x)"));
  }
  // The file loses write permission; the directory is made traversable so the unprivileged child
  // can still reach the file.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root may write any file, so the check runs in a child without that privilege.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    // 65534 is used as an unprivileged user and group; exit 10 means dropping root failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    // Each distinct exit code marks the step that failed, and _exit ends the child without running
    // the parent's exit handlers or flushing its buffers.
    auto opened = open_shard_connection(path);
    if (!opened) ::_exit(1);
    auto writable = require_writable_shard(*opened);
    if (writable) ::_exit(2);
    if (writable.error().kind() != ErrorKind::ReadOnly) ::_exit(3);
    if (writable.error().diagnostic() != "required shard opened read-only") ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step " << WEXITSTATUS(status) << " failed";
}

// Every connection of the system is opened by the access layer, which switches these off.
TEST_F(ShardConnectionTest, SqlTextCannotRegisterTokenizersOrLoadExtensions) {
  // The manifest is opened with platform::Connection::open directly, showing the restriction
  // belongs to the access layer and not to the shard helpers.
  auto created = create_shard_connection(dir_ / "0000.sqlite");
  ASSERT_TRUE(created);
  auto manifest = platform::Connection::open((dir_ / "manifest.sqlite").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(manifest);
  for (platform::Connection* connection : {&*created, &*manifest}) {
    // The two-argument form would register a tokenizer from a pointer value; it must fail.
    auto registered = connection->exec("SELECT fts3_tokenizer('mine', fts3_tokenizer('simple'))");
    EXPECT_FALSE(registered) << "the two-argument fts3_tokenizer() is enabled";
    auto loaded = connection->exec("SELECT load_extension('/nonexistent/extension')");
    ASSERT_FALSE(loaded);
    // load_extension must be refused as not authorized, not merely fail to find the file.
    EXPECT_NE(loaded.error().text().find("not authorized"), std::string::npos) << loaded.error().text();
  }
}

}  // namespace
}  // namespace velkoro::storage

// Test support shared by the test programs that work on real files: a temporary directory
// removed with its contents, and a fixture holding one fresh database file
// in such a directory, open read-write. Header-only, so that every test program can use it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "platform/sqlite/sqlite.h"

namespace velkoro::platform::testing {

// A fresh temporary directory in `parent`, named `prefix` and a random suffix, removed with its
// contents when the object dies. Its path is canonical (no symbolic link in it), so it compares
// equal to what code that canonicalises a directory makes of it.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "velkoro-test",
                      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A fixture with one new database file, `db_`, in its own scratch directory `dir_`; a fixture
// that needs tables names them in schema_sql(), which SetUp runs on the new file.
class ScratchDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().text();
    db_.emplace(std::move(*opened));
    if (const char* schema = schema_sql()) {
      auto created = db_->exec(schema);
      ASSERT_TRUE(created) << created.error().text();
    }
  }
  // The SQL that creates the fixture's tables, or nullptr for an empty database.
  virtual const char* schema_sql() const { return nullptr; }
  // The connection closes before the directory goes.
  void TearDown() override { db_.reset(); }

  ScratchDir dir_;
  std::optional<Connection> db_;
};

}  // namespace velkoro::platform::testing

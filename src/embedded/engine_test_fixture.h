// Test helpers of the engine: a temporary data directory, a runtime entered on the test thread,
// options with a given configuration, and the state of shard files before and after an open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/config.h"
#include "embedded/close.h"
#include "embedded/engine.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::embedded::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir : public platform::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("velkoro-embedded") {}
  // A path inside the directory (not created).
  std::string sub(const std::string& name) const { return file(name); }
};

// A runtime that is the current runtime of the test thread while the object lives.
class RuntimeScope {
 public:
  RuntimeScope() : runtime_(platform::Runtime::create()), guard_(runtime_->enter()) {}
  platform::Runtime& runtime() { return *runtime_; }

 private:
  std::shared_ptr<platform::Runtime> runtime_;
  platform::Runtime::EnterGuard guard_;
};

// The engine's defaults as the binding passes them: 4 connections and 32 queued per shard.
inline core::EngineConfig default_config() { return *core::new_engine_config(4, 32); }

inline EmbeddedOptions options_for(std::string path, std::uint16_t shards = 4,
                                   core::EngineConfig config = default_config()) {
  return EmbeddedOptions{.path = std::move(path), .engine_config = config, .shards = shards};
}

// Opens `path`; a failure fails the test.
inline EmbeddedDatabase open_ok(const std::string& path, std::uint16_t shards = 4,
                                core::EngineConfig config = default_config()) {
  Result<EmbeddedDatabase> database = open_database(options_for(path, shards, config));
  if (!database) {
    ADD_FAILURE() << "open failed: " << database.error().diagnostic();
    std::abort();
  }
  return std::move(*database);
}

inline void close_ok(const EmbeddedDatabase& database) {
  Result<core::CloseOutcome> closed = close_database(database);
  ASSERT_TRUE(closed) << closed.error().diagnostic();
}

// The bytes of every main shard file ("shards/NNNN.sqlite"), by name.
inline std::map<std::string, std::string> shard_file_bytes(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "shards")) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 11 || !name.ends_with(".sqlite")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

template <class T>
void expect_error(const Result<T>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind) << result.error().diagnostic();
  EXPECT_EQ(result.error().diagnostic(), message);
}

}  // namespace velkoro::embedded::testing

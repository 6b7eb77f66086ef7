// Checkpoint on real data directories: one entry per shard, what a reader holding an old
// snapshot does to completeness, a full queue failing the call before any shard is touched, and
// a cancellation on one shard leaving the later shards alone.
#include "embedded/checkpoint.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <sqlite3.h>

#include "embedded/execute.h"
#include "embedded/migrate.h"
#include "embedded/operation_test_fixture.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::embedded {
namespace {

using testing::eventually;
using testing::expect_error;
using testing::get_within;
using testing::holdings;
using testing::Holdings;

// Each row passes shard 3, a busy flag and the two frame counts SQLite gave to
// new_shard_checkpoint. A busy result whose counts are both -1 is accepted with counts_available
// false and zero counts. A busy result with real counts keeps them. An idle result with -1, or a
// busy one where only the log count is -1, is refused as DataCorruption. A checkpointed count of
// -2 gets its own message. A checkpointed count below the log count (12 and 4) is accepted as it
// stands.
TEST(NewShardCheckpoint, BuildsTheEntryOrRefusesImpossibleCounts) {
  struct Case {
    std::int64_t busy, log, checkpointed;
    std::optional<ShardCheckpoint> entry;
    const char* error;
  };
  const Case cases[] = {
      {0, 10, 10, ShardCheckpoint{3, false, true, 10, 10}, nullptr},
      {0, 0, 0, ShardCheckpoint{3, false, true, 0, 0}, nullptr},
      {0, 12, 4, ShardCheckpoint{3, false, true, 12, 4}, nullptr},
      {1, -1, -1, ShardCheckpoint{3, true, false, 0, 0}, nullptr},
      {1, 5, 2, ShardCheckpoint{3, true, true, 5, 2}, nullptr},
      {0, -1, -1, std::nullopt, "SQLite returned an invalid WAL frame count"},
      {1, -1, 0, std::nullopt, "SQLite returned an invalid WAL frame count"},
      {0, 3, -2, std::nullopt, "SQLite returned an invalid checkpointed frame count"},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the row's three inputs, so the failing case can be found
    // in the output.
    SCOPED_TRACE(std::to_string(c.busy) + " " + std::to_string(c.log) + " " + std::to_string(c.checkpointed));
    Result<ShardCheckpoint> entry = new_shard_checkpoint(3, c.busy, c.log, c.checkpointed);
    if (c.entry) {
      ASSERT_TRUE(entry) << entry.error().diagnostic();
      EXPECT_EQ(*entry, *c.entry);
    } else {
      testing::expect_error(entry, ErrorKind::DataCorruption, c.error);
    }
  }
}

// An empty report counts as complete and not busy. Completeness fails on an entry whose
// checkpointed frames lag its log (4 against 3) and also on a busy entry, even one with equal zero
// counts. Busy is set only by an entry marked busy; lagging alone does not set it.
TEST(CheckpointReportValues, BusyAndCompleteOverTheEntries) {
  const ShardCheckpoint done{0, false, true, 4, 4};
  const ShardCheckpoint behind{1, false, true, 4, 3};
  const ShardCheckpoint busy{2, true, false, 0, 0};
  EXPECT_FALSE(checkpoint_busy(CheckpointReport{}));
  EXPECT_TRUE(checkpoint_complete(CheckpointReport{}));
  EXPECT_TRUE(checkpoint_complete(CheckpointReport{{done, done}}));
  EXPECT_FALSE(checkpoint_complete(CheckpointReport{{done, behind}}));
  EXPECT_FALSE(checkpoint_busy(CheckpointReport{{done, behind}}));
  EXPECT_TRUE(checkpoint_busy(CheckpointReport{{done, busy}}));
  EXPECT_FALSE(checkpoint_complete(CheckpointReport{{busy, done}}));
}

// Adds the path of a shard's database file under the fixture's directory: shard 2 gives
// shards/0002.sqlite.
class CheckpointTest : public testing::OperationTest {
 protected:
  std::string shard_path(ShardId shard) {
    char name[16];
    std::snprintf(name, sizeof name, "%04u.sqlite", static_cast<unsigned>(shard));
    return (dir_.path() / "shards" / name).string();
  }
};

// Only shard 2 gets a table and a row, so it is the one shard whose log is known to hold frames.
TEST_F(CheckpointTest, EveryShardAnswersInOrder) {
  open(3);
  EmbeddedSession session = session_keyed(key_for_shard(2));
  ASSERT_TRUE(migrate_schema(session, "CREATE TABLE t (x INTEGER)", core::new_request_options()));
  // A second connection keeps shard 2's log alive when the pool closes its own connections.
  auto keeper = platform::Connection::open(shard_path(2), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(keeper && keeper->exec("SELECT count(*) FROM t"));
  ASSERT_TRUE(execute_statement(session, "INSERT INTO t VALUES (1)", {}, core::new_request_options()));
  // Holdings are taken before the checkpoint, so the final comparison shows that the job gave back
  // everything it took.
  const Holdings idle = holdings(engine());
  auto report = checkpoint_database(database(), core::new_request_options());
  ASSERT_TRUE(report) << report.error().diagnostic();
  ASSERT_EQ(report->shards.size(), 3u);
  for (ShardId s = 0; s < 3; ++s) {
    const ShardCheckpoint& entry = report->shards[s];
    EXPECT_EQ(entry.shard, s);
    EXPECT_FALSE(entry.busy);
    EXPECT_TRUE(entry.counts_available);
    EXPECT_EQ(entry.checkpointed_frames, entry.wal_frames);
  }
  // Without this, equal counts on every shard could all be zero, and the loop above would pass
  // without anything having been checkpointed.
  EXPECT_GT(report->shards[2].wal_frames, 0u);
  EXPECT_FALSE(checkpoint_busy(*report));
  EXPECT_TRUE(checkpoint_complete(*report));
  EXPECT_EQ(holdings(engine()), idle);
}

// The reader's open transaction pins a snapshot taken before the insert. The checkpoint cannot
// copy frames past that snapshot, so shard 0 ends behind while the report is still not busy.
TEST_F(CheckpointTest, ReaderHoldingAnOldSnapshotLeavesTheLogIncomplete) {
  open(2);
  EmbeddedSession session = session_keyed(key_for_shard(0));
  ASSERT_TRUE(migrate_schema(session, "CREATE TABLE t (x INTEGER)", core::new_request_options()));
  auto reader = platform::Connection::open(shard_path(0), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_TRUE(reader->exec("SELECT count(*) FROM t"));
  ASSERT_TRUE(execute_statement(session, "INSERT INTO t VALUES (1)", {}, core::new_request_options()));
  auto report = checkpoint_database(database(), core::new_request_options());
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_LT(report->shards[0].checkpointed_frames, report->shards[0].wal_frames);
  EXPECT_FALSE(checkpoint_busy(*report));
  EXPECT_FALSE(checkpoint_complete(*report));
  // Ends the pinned snapshot that the reader was holding.
  ASSERT_TRUE(reader->exec("COMMIT"));
}

TEST_F(CheckpointTest, FullQueueOnOneShardFailsBeforeAnyShardIsCheckpointed) {
  // The test takes two admission permits on shard 1 itself. The checkpoint's own attempt on shard
  // 1 is then refused with Busy.
  open(3, *core::new_engine_config(1, 1));
  auto first = engine().shard_pools[1]->admission->try_acquire();
  auto second = engine().shard_pools[1]->admission->try_acquire();
  ASSERT_TRUE(first && second);
  const Holdings before = holdings(engine());
  expect_error(checkpoint_database(database(), core::new_request_options()), ErrorKind::Busy,
               "shard 1 connection queue is full");
  // Unchanged holdings, and no idle connection on any shard, show that the refusal came before any
  // shard's connection was opened.
  EXPECT_EQ(holdings(engine()), before);
  for (ShardId s = 0; s < 3; ++s) EXPECT_EQ(testing::idle_connections(engine(), s), 0u) << s;
}

// A shard whose file another connection holds exclusively keeps the checkpoint's connection
// waiting there; cancelling then stops the job on that shard. The main file of a shard changes
// only when its log is checkpointed into it, so its bytes tell which shards the job reached.
TEST_F(CheckpointTest, CancellationOnOneShardLeavesTheLaterShardsUntouched) {
  open(4);
  EmbeddedSession session = session_keyed("k");
  ASSERT_TRUE(migrate_schema(session, "CREATE TABLE t (x INTEGER)", core::new_request_options()));
  std::vector<platform::Connection> keepers;
  // Shards 0, 1 and 3 each get a row, plus a read-only keeper that keeps their log frames
  // unmerged. Their main files can therefore change only when the checkpoint job reaches them.
  for (ShardId s : {0, 1, 3}) {
    EmbeddedSession writer = session_keyed(key_for_shard(s));
    ASSERT_TRUE(execute_statement(writer, "INSERT INTO t VALUES (1)", {}, core::new_request_options()));
    auto keeper = platform::Connection::open(shard_path(s), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(keeper && keeper->exec("SELECT count(*) FROM t"));
    keepers.push_back(std::move(*keeper));
  }
  auto holder = platform::Connection::open(shard_path(2), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // Exclusive locking mode, an exclusive transaction and a read make the holder actually take and
  // keep shard 2's lock. The checkpoint connection then waits there.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE"));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder->exec("SELECT count(*) FROM sqlite_master"));
  // File bytes are recorded after every write and before the job starts, so any later difference
  // comes from the checkpoint.
  const auto files_before = testing::shard_file_bytes(dir_.path());
  const Holdings idle = holdings(engine());
  const std::uint64_t connections = engine().engine_config.connections_per_shard();

  core::SharedToken token = core::new_cancellation_token();
  auto checkpoint = in_thread([&] { return checkpoint_database(database(), testing::options_with(token)); });
  // Shards 0 and 1 are done once their connection permits are back; the job then waits on 2.
  ASSERT_TRUE(eventually([&] {
    // The cancel is sent only once shard 1's permits are all back, while shard 3 still has one
    // taken.
    return engine().shard_pools[1]->connections->available_permits() == connections &&
           engine().shard_pools[3]->connections->available_permits() < connections;
  }));
  token->cancel();
  expect_error(get_within(checkpoint, "the checkpoint"), ErrorKind::Cancelled,
               "the request was cancelled before the operation completed");
  const auto files_after = testing::shard_file_bytes(dir_.path());
  // Shards 0 and 1 were checkpointed before the wait on shard 2, while shard 3's file is
  // byte-for-byte unchanged.
  EXPECT_NE(files_after.at("0000.sqlite"), files_before.at("0000.sqlite"));
  EXPECT_NE(files_after.at("0001.sqlite"), files_before.at("0001.sqlite"));
  EXPECT_EQ(files_after.at("0003.sqlite"), files_before.at("0003.sqlite"));
  // The cancelled job still returns every permit and connection it held on every shard.
  EXPECT_EQ(holdings(engine()), idle);
  // Releases shard 2's exclusive lock.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
}

}  // namespace
}  // namespace velkoro::embedded

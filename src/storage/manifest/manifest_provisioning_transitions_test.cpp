/*
 * Exercises the provisioning transitions on a fixture manifest that is ready and has an empty
 * catalog. Small builders create declarations for each policy and placement combination. The tests
 * cover planning order and limits, a full begin/advance/finalize cycle with its repeats and
 * refusals, reactivation of an inactive catalog, refusals that must leave the manifest untouched,
 * and the 4096-table limit. manifest_picture snapshots the database so a test can assert that a
 * step changed nothing.
 */
#include "storage/manifest/manifest_provisioning_transitions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/manifest/manifest_transition_fixture_test.h"

namespace velkoro::storage {
namespace {

using namespace testing;
using core::GeneratedPolicy;
using core::TableDeclaration;
using core::TablePlacement;

// Sharded on its generated "id" column as Int64. This is the only builder that forces per-shard
// work.
TableDeclaration native(std::string name, std::uint64_t database = 1) {
  return TableDeclaration{GeneratedPolicy::native_range_v1("id"), std::move(name),
                          TablePlacement::sharded("id", ShardKeyType::Int64), database};
}
TableDeclaration hilo(std::string name, std::uint64_t database = 1) {
  return TableDeclaration{GeneratedPolicy::hilo_v1("event_id"), std::move(name),
                          TablePlacement::sharded("event_id", ShardKeyType::Int64), database};
}
// Has no generated-ID policy; plan_table_provisioning refuses a request made only of such tables.
TableDeclaration plain_global(std::string name, std::uint64_t database = 1) {
  return TableDeclaration{GeneratedPolicy::none(), std::move(name), TablePlacement::global(), database};
}
TableDeclaration plain_sharded(std::string name, std::uint64_t database = 1) {
  return TableDeclaration{GeneratedPolicy::none(), std::move(name), TablePlacement::sharded("name", ShardKeyType::Text),
                          database};
}

// Mixed declarations, given out of canonical order.
std::vector<TableDeclaration> mixed() {
  // Canonical order is accounts, events, settings, users, so table IDs become 1 to 4 and "users"
  // (native) gets ID 4 while "events" (hi/lo) gets ID 2.
  return {native("users"), plain_global("settings"), hilo("events"), plain_sharded("accounts")};
}

// Compares the exact diagnostic text, so rewording an error message in the transitions breaks
// these tests.
void expect_error(const auto& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().diagnostic(), message);
}

struct Fixture : ManifestFile {
  std::array<std::uint8_t, 32> digest = digest_filled(0x42);
  // The digest given here is the one recorded as committed; begin passes the same digest unless a
  // case overrides it.
  Fixture() { build_ready_empty_manifest(connection, digest); }

  Result<TableRegistrationStatus> begin(std::vector<TableDeclaration> declarations) {
    return begin_table_provisioning(connection, kFixtureShards, std::move(declarations), digest);
  }
};

TEST(ManifestProvisioningTransitions, Planning) {
  auto planned = plan_table_provisioning(mixed());
  ASSERT_TRUE(planned) << planned.error().diagnostic();
  std::vector<std::string> names;
  for (const TableDeclaration& d : *planned) names.push_back(d.table_name);
  // All four tables are in database 1, so only the name decides the order.
  EXPECT_EQ(names, (std::vector<std::string>{"accounts", "events", "settings", "users"}));

  // Database first, then bytes; a prefix sorts first.
  auto ordered = plan_table_provisioning({native("ab", 2), native("b", 1), native("a", 2), native("abc", 1)});
  ASSERT_TRUE(ordered);
  EXPECT_EQ((*ordered)[0].table_name, "abc");
  EXPECT_EQ((*ordered)[1].table_name, "b");
  EXPECT_EQ((*ordered)[2].table_name, "a");
  EXPECT_EQ((*ordered)[3].table_name, "ab");

  // Every permutation plans alike and has the same identity.
  std::vector<TableDeclaration> permuted = mixed();
  std::sort(permuted.begin(), permuted.end(),
            [](const TableDeclaration& a, const TableDeclaration& b) { return a.table_name > b.table_name; });
  auto again = plan_table_provisioning(permuted);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *planned);

  expect_error(plan_table_provisioning({}), ErrorKind::InvalidArgument,
               "table provisioning requires at least one declaration");
  expect_error(plan_table_provisioning({native("users"), plain_global("users")}), ErrorKind::InvalidArgument,
               "table provisioning contains a duplicate logical table");
  // The same name in two databases is not a duplicate.
  EXPECT_TRUE(plan_table_provisioning({native("users", 1), native("users", 2)}));
  expect_error(plan_table_provisioning({plain_global("settings")}), ErrorKind::InvalidArgument,
               "table provisioning requires a generated-ID declaration");

  std::vector<TableDeclaration> many;
  // 4097 declarations exceed the limit; removing one brings the set to exactly 4096, which is
  // accepted.
  for (int i = 0; i < 4097; ++i) many.push_back(hilo(strformat("t{}", i)));
  expect_error(plan_table_provisioning(many), ErrorKind::LimitExceeded, "table provisioning exceeds its 4096-table limit");
  many.pop_back();
  EXPECT_TRUE(plan_table_provisioning(many));
}

TEST(ManifestProvisioningTransitions, MixedRegistrationCycle) {
  Fixture f;
  std::vector<std::string> empty = manifest_picture(f.connection);
  auto status = f.begin(mixed());
  ASSERT_TRUE(status) << status.error().diagnostic();
  ASSERT_EQ(status->kind, TableRegistrationStatus::Kind::InProgress);
  TableProvisioning journal = *status->journal;
  EXPECT_EQ(journal.next_shard, 0);  // a native_range_v1 table needs shard work
  EXPECT_EQ(journal.declarations, *plan_table_provisioning(mixed()));
  EXPECT_EQ(journal.provisioning_id, provisioning_id_of(journal.declarations, kFixtureShards, f.digest));
  // Ordinal is zero-based position in canonical order; "settings" comes third.
  EXPECT_EQ(query_int(f.connection, "SELECT ordinal FROM velkoro_table_provisioning_declarations "
                                    "WHERE table_name = 'settings'"),
            2);

  // An open journal is work for the next open.
  auto needs = manifest_needs_recovery(f.connection, kFixtureShards);
  ASSERT_TRUE(needs);
  EXPECT_TRUE(*needs);

  // The same request, in another order, finds the same journal; a different one is refused.
  std::vector<TableDeclaration> reversed = mixed();
  std::reverse(reversed.begin(), reversed.end());
  std::vector<std::string> journalled = manifest_picture(f.connection);
  auto repeated = f.begin(reversed);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->kind, TableRegistrationStatus::Kind::InProgress);
  EXPECT_EQ(*repeated->journal, journal);
  EXPECT_EQ(manifest_picture(f.connection), journalled);
  // Another request while a journal is open fails the identity check instead of replacing the
  // journal.
  expect_error(f.begin({native("users")}), ErrorKind::FailedPrecondition,
               "a different table-provisioning operation is already active");

  expect_error(finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, journal),
               ErrorKind::FailedPrecondition, "table provisioning cannot finish before every shard is durable");
  // Advances one shard per iteration. At shard 2 the stored value is 1, so 3 would skip a shard
  // and is refused. Each step is repeated to show that a repeat returns the same journal and
  // changes nothing.
  for (std::uint16_t shard = 1; shard <= kFixtureShards; ++shard) {
    if (shard == 2) {
      expect_error(advance_table_provisioning(f.connection, kFixtureShards, journal, 3), ErrorKind::InvalidArgument,
                   "table-provisioning progress must advance by exactly one shard");
    }
    auto advanced = advance_table_provisioning(f.connection, kFixtureShards, journal, shard);
    ASSERT_TRUE(advanced) << advanced.error().diagnostic();
    EXPECT_EQ(advanced->next_shard, shard);
    journal = *advanced;
    std::vector<std::string> at = manifest_picture(f.connection);
    auto same = advance_table_provisioning(f.connection, kFixtureShards, journal, shard);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, journal);
    EXPECT_EQ(manifest_picture(f.connection), at);
  }
  // Going past shard_count is refused even though it is exactly one step ahead.
  expect_error(advance_table_provisioning(f.connection, kFixtureShards, journal, kFixtureShards + 1),
               ErrorKind::InvalidArgument, "table-provisioning progress must advance by exactly one shard");

  // A finalization rolled back before COMMIT leaves the journal.
  std::vector<std::string> before_finalize = manifest_picture(f.connection);
  // finalize_table_provisioning uses the caller's transaction, so rolling it back must restore the
  // manifest as it was before finalizing.
  exec_sql(f.connection, "BEGIN IMMEDIATE");
  ASSERT_TRUE(finalize_table_provisioning(f.connection, kFixtureShards, journal));
  exec_sql(f.connection, "ROLLBACK");
  EXPECT_EQ(manifest_picture(f.connection), before_finalize);

  auto snapshot = finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, journal);
  ASSERT_TRUE(snapshot) << snapshot.error().diagnostic();
  const auto& tables = snapshot->catalog.tables;
  ASSERT_EQ(tables.size(), 4u);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].table_id, i + 1);
    EXPECT_EQ(tables[i].table_name, journal.declarations[i].table_name);
  }
  // Only "users" is native_range_v1 and only "events" is hi/lo, giving IDs 4 and 2 from the
  // canonical order.
  EXPECT_EQ(snapshot->native_range_table_ids, std::vector<std::uint64_t>{4});
  EXPECT_EQ(snapshot->hilo_table_ids, std::vector<std::uint64_t>{2});
  EXPECT_EQ(query_int(f.connection, "SELECT count(*) FROM velkoro_generated_ids WHERE "
                                    "(policy = 0 AND activation_state = 0) OR (policy > 0 AND activation_state = 1)"),
            4);
  // The new lease has no previous owner and starts at sequence 1.
  EXPECT_EQ(query_int(f.connection, "SELECT count(*) FROM velkoro_hilo_leases WHERE table_id = 2 AND block_size = "
                                    "4096 AND next_sequence = 1 AND fence_token = 0 AND last_owner_id IS NULL"),
            1);
  EXPECT_EQ(query_int(f.connection, "SELECT count(*) FROM velkoro_table_provisioning"), 0);
  ValidatedManifest manifest = current(f.connection);
  EXPECT_FALSE(manifest.table_provisioning);
  auto settled = manifest_needs_recovery(f.connection, kFixtureShards);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);

  // Repeats after success change nothing.
  std::vector<std::string> registered = manifest_picture(f.connection);
  auto final_again = finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, journal);
  ASSERT_TRUE(final_again);
  EXPECT_EQ(final_again->catalog.tables, tables);
  auto begin_again = f.begin(mixed());
  ASSERT_TRUE(begin_again);
  EXPECT_EQ(begin_again->kind, TableRegistrationStatus::Kind::Registered);
  EXPECT_EQ(manifest_picture(f.connection), registered);
  // Once finalize has removed the journal, advance has nothing to move.
  expect_error(advance_table_provisioning(f.connection, kFixtureShards, journal, kFixtureShards),
               ErrorKind::FailedPrecondition, "table provisioning is no longer active");
  // With one declaration dropped, the journal no longer matches the catalog, so finalize cannot
  // treat the call as a finished repeat.
  TableProvisioning other = journal;
  other.declarations.pop_back();
  expect_error(finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, other),
               ErrorKind::FailedPrecondition, "table provisioning is no longer active");
  // A different request against a non-empty catalog is refused before anything is journalled.
  expect_error(f.begin({native("users")}), ErrorKind::FailedPrecondition,
               "the authoritative table catalog is already registered with different declarations");
  EXPECT_NE(registered, empty);
}

// A catalog holding exactly the declared tables with inactive policies is journalled again and
// finalization only activates them and adds the missing leases.
TEST(ManifestProvisioningTransitions, ReactivatesAnInactiveCatalog) {
  Fixture f;
  auto status = f.begin({hilo("events"), plain_global("settings")});
  ASSERT_TRUE(status) << status.error().diagnostic();
  // Without a native_range_v1 table the journal starts complete, so finalize can run without any
  // advance.
  EXPECT_EQ(status->journal->next_shard, kFixtureShards);  // hi/lo needs no shard work
  ASSERT_TRUE(finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, *status->journal));
  // Deactivates the policies and removes the lease directly, leaving the catalog rows in place.
  tamper(f.connection, "DELETE FROM velkoro_hilo_leases; UPDATE velkoro_generated_ids SET activation_state = 0");
  ASSERT_TRUE(current(f.connection).hilo_table_ids.empty());

  // The catalog still holds exactly these tables, but its hi/lo list is empty, so begin journals
  // the request again instead of reporting Registered.
  auto again = f.begin({hilo("events"), plain_global("settings")});
  ASSERT_TRUE(again) << again.error().diagnostic();
  ASSERT_EQ(again->kind, TableRegistrationStatus::Kind::InProgress);
  auto snapshot = finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, *again->journal);
  ASSERT_TRUE(snapshot) << snapshot.error().diagnostic();
  EXPECT_EQ(snapshot->hilo_table_ids, std::vector<std::uint64_t>{1});
  // No new table rows are written; only activation and the missing lease are restored.
  EXPECT_EQ(query_int(f.connection, "SELECT count(*) FROM velkoro_tables"), 2);
  EXPECT_EQ(query_int(f.connection, "SELECT count(*) FROM velkoro_hilo_leases"), 1);
}

TEST(ManifestProvisioningTransitions, BeginRefusals) {
  struct Case {
    const char* name;
    const char* tampering;
    std::vector<TableDeclaration> declarations;
    bool other_digest;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"unverified", "UPDATE velkoro_integrity SET database_state = 1", mixed(), false, ErrorKind::FailedPrecondition,
       "table registration requires a ready checksummed manifest"},
      {"degraded", "UPDATE velkoro_integrity SET database_state = 4", mixed(), false, ErrorKind::FailedPrecondition,
       "table registration requires a ready checksummed manifest"},
      {"digest", "", mixed(), true, ErrorKind::FailedPrecondition,
       "table provisioning schema digest does not match the committed schema"},
      {"unknown database", "", {native("users", 7)}, false, ErrorKind::InvalidArgument,
       "table users references an unknown logical database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty tampering string means the case tampers with nothing.
    if (*c.tampering != '\0') tamper(f.connection, c.tampering);
    std::vector<std::string> before = manifest_picture(f.connection);
    // The digest is changed after the picture is taken, so only the request's digest differs from
    // the committed one.
    if (c.other_digest) f.digest = digest_filled(1);
    expect_error(f.begin(c.declarations), c.kind, c.message);
    // Every refusal happens inside begin's transaction before commit, so the manifest must be
    // byte-for-byte unchanged.
    EXPECT_EQ(manifest_picture(f.connection), before);
  }
}

TEST(ManifestProvisioningTransitions, FourThousandNinetySixTables) {
  Fixture f;
  std::vector<TableDeclaration> many;
  // Even indices are hi/lo and odd indices are plain, giving exactly 2048 hi/lo tables.
  for (int i = 0; i < 4096; ++i) many.push_back(i % 2 == 0 ? hilo(strformat("t{}", i)) : plain_global(strformat("t{}", i)));
  auto status = f.begin(many);
  ASSERT_TRUE(status) << status.error().diagnostic();
  ASSERT_EQ(status->journal->declarations.size(), 4096u);
  auto snapshot = finalize_table_provisioning_in_transaction(f.connection, kFixtureShards, *status->journal);
  ASSERT_TRUE(snapshot) << snapshot.error().diagnostic();
  EXPECT_EQ(snapshot->catalog.tables.size(), 4096u);
  EXPECT_EQ(snapshot->hilo_table_ids.size(), 2048u);

  std::vector<std::string> before = manifest_picture(f.connection);
  many.push_back(hilo("one_more"));
  // The 4097th declaration is refused during planning, before any transaction opens, so the
  // registered catalog stays as it was.
  expect_error(f.begin(many), ErrorKind::LimitExceeded, "table provisioning exceeds its 4096-table limit");
  EXPECT_EQ(manifest_picture(f.connection), before);
}

}  // namespace
}  // namespace velkoro::storage

// The shard-side checks of a journaled table registration. Before a new catalog is committed,
// every shard's physical schema must hold exactly the declared Sharded and Global tables, empty
// and of the declared shape, and every native_range_v1 table's AUTOINCREMENT sequence must be
// seeded at the start of its shard's allocation-owner range. Both run on connections verified
// by verify_shard_fingerprint, one shard at a time.
#pragma once

#include <set>
#include <span>
#include <string>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"

namespace velkoro::storage {

// Holds every physical shard against the declarations: no application triggers and no virtual
// tables, persistent schema objects that a stateless write may reuse, no table or view shadowing
// a Catalog-placed table (ASCII case ignored), exactly the declared Sharded and Global tables,
// and each of them empty and of its declared shape. Writes nothing.
Result<void> validate_physical_catalog(const StorageRoot& root, std::span<const core::TableDeclaration> declarations);

// Seeds, on physical shard `shard`, the sqlite_sequence row of every native_range_v1 table at the
// start R0(u) of the shard's active owner slot u (2^62 + u * 2^52), so that its first row gets
// R0(u) + 1. A sequence already inside the owner's range is kept, which makes the call safe to
// repeat; an ordinary sequence (below 2^62) is moved to R0(u); one in another owner's range is
// refused. All tables of the shard change in one transaction or none does. Without a
// native_range_v1 declaration the shard is not opened.
Result<void> register_native_range_table(const StorageRoot& root, std::span<const core::TableDeclaration> declarations,
                                         ShardId shard);

// The checks of one Sharded or Global declaration `declaration` on `connection` (physical shard
// `shard`): the table is empty; a Sharded table's key column exists, is visible and physically
// non-null, its generated-ID column has the policy's exact form, its declared type matches the
// key type (and a Text key uses BINARY collation); then the foreign-key rules against
// `declarations`.
Result<void> check_registered_table_shape(platform::Connection& connection, ShardId shard,
                                          const core::TableDeclaration& declaration,
                                          std::span<const core::TableDeclaration> declarations);

// The application tables of the main schema (ordinary and virtual; not SQLite's own tables and
// not velkoro_shard_metadata), as a set of names compared byte for byte.
Result<std::set<std::string>> list_physical_tables(platform::Connection& connection);

}  // namespace velkoro::storage

/*
 * Reads the manifest's shard catalog one table at a time, checks it, and gathers it into one
 * ShardCatalog. validate_shard_catalog first checks the columns and stored CREATE text of all five
 * tables. It then runs the content readers in a fixed order. The manifest row supplies the shard
 * count, which the physical-shard reader and the bucket-map reader then check against. Each reader
 * returns on its first mismatch, and each query fetches more rows than the table may hold, so
 * surplus rows are counted instead of being cut off.
 */
#include "storage/manifest/manifest_routing.h"

#include <limits>

#include "common/format.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

using core::RoutingConfig;

namespace {

// Two integer columns of one row, used for the manifest's (singleton, shard_count) and the bucket
// map's (bucket_id, physical_shard_id).
struct Pair {
  std::int64_t first = 0;
  std::int64_t second = 0;
};

// One decoder fills a Pair from two integer columns, so both Pair queries read their rows the same
// way.
constexpr auto decode_int_pair = decode_row<Pair, std::int64_t, std::int64_t>;

// Checked on the 64-bit value before any narrowing, so that, for example, 65536 is rejected
// instead of wrapping to 0 in a uint16.
bool fits_u16(std::int64_t value) { return value >= 0 && value <= 65535; }

}  // namespace

Result<std::uint16_t> read_manifest_config(platform::Connection& connection, std::uint16_t requested) {
  // LIMIT 3 reads past the single expected row, so a second row is counted and rejected. With
  // LIMIT 1 a duplicate row would go unseen.
  auto rows = VK_TRY(collect_manifest_rows<Pair>(
      connection, "SELECT singleton, shard_count FROM velkoro_manifest ORDER BY singleton LIMIT 3",
      "failed to read manifest configuration", decode_int_pair));
  if (rows.size() != 1 || rows[0].first != 1) {
    return std::unexpected(manifest_corruption("manifest configuration must contain exactly its singleton row"));
  }
  std::int64_t stored = rows[0].second;
  // A stored -1 or 70000 stops here with a DataCorruption conversion error, before the cast. A
  // value such as 100 passes and is left to check_shard_count_range.
  if (!fits_u16(stored)) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "manifest shard count is outside the supported numeric range"));
  }
  auto shard_count = static_cast<std::uint16_t>(stored);
  VK_TRY(check_shard_count_range(shard_count));
  VK_TRY(check_requested_shards(shard_count, requested));
  return shard_count;
}

// Compares the single fence row with `version` as a 64-bit integer. Zero rows, two rows or a
// stored 11 against version 12 all give the same corruption error. A failed read is forwarded
// unchanged by hand instead of through VK_TRY.
Result<void> read_downgrade_fence(platform::Connection& connection, std::uint32_t version) {
  auto rows = collect_manifest_rows<std::int64_t>(
      connection, "SELECT requires_manifest_version FROM velkoro_metadata ORDER BY rowid LIMIT 3",
      "failed to read manifest downgrade fence",
      [](const platform::Statement& row) { return column_integer(row, 0); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() != 1 || (*rows)[0] != static_cast<std::int64_t>(version)) {
    return std::unexpected(manifest_corruption("manifest downgrade fence does not match its schema version"));
  }
  return {};
}

// Accepts exactly one routing row, holding only the values its CHECK constraints also allow. Each
// column gets its own message, so the error names the unsupported field.
Result<RoutingConfig> read_routing_config(platform::Connection& connection) {
  static constexpr std::string_view kSql =
      "SELECT singleton,\n"
      "    hash_version,\n"
      "    key_encoding_version,\n"
      "    bucket_algorithm_version,\n"
      "    virtual_bucket_count,\n"
      "    map_generation\n"
      "    FROM velkoro_routing\n"
      "    ORDER BY singleton\n"
      "    LIMIT 3";
  using Row = std::array<std::int64_t, 6>;
  // column_integers<6> reads the six selected columns in SELECT order: row[0] is singleton and
  // row[5] is map_generation.
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection, kSql, "failed to read routing configuration",
      column_integers<6>));
  if (rows.size() != 1 || rows[0][0] != 1) {
    return std::unexpected(manifest_corruption("routing configuration must contain exactly its singleton row"));
  }
  const Row& row = rows[0];
  if (row[1] != 1) return std::unexpected(manifest_corruption(strformat("manifest has unsupported hash version {}", row[1])));
  if (row[2] != 1) {
    return std::unexpected(manifest_corruption(strformat("manifest has unsupported key-encoding version {}", row[2])));
  }
  if (row[3] != 1) {
    return std::unexpected(
        manifest_corruption(strformat("manifest has unsupported bucket-algorithm version {}", row[3])));
  }
  if (row[4] != 4096) {
    return std::unexpected(manifest_corruption(strformat("manifest has unsupported virtual-bucket count {}", row[4])));
  }
  // A negative generation is reported as out of range with a DataCorruption conversion error. Any
  // other value except 1 gets the unsupported-generation message below.
  if (row[5] < 0) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "manifest map generation is outside the supported numeric range"));
  }
  if (row[5] != 1) {
    return std::unexpected(manifest_corruption(strformat("manifest has unsupported map generation {}", row[5])));
  }
  // Built from literals instead of being copied from the row. It agrees with the row only because
  // each checked version column was just required to equal 1, so accepting another version means
  // changing both the checks and this value.
  return RoutingConfig{1, 1, 1, 1};
}

Result<void> read_physical_shards(platform::Connection& connection, std::uint16_t shard_count) {
  // LIMIT 65 is one above the 64 shard ids the table's CHECK allows, so an excess row still
  // reaches the count comparison.
  static constexpr std::string_view kSql =
      "SELECT shard_id,\n"
      "    lifecycle_state\n"
      "    FROM velkoro_physical_shards\n"
      "    ORDER BY shard_id\n"
      "    LIMIT 65";
  // One catalog row: the integer id and the lifecycle text, decoded in SELECT order.
  struct Row {
    std::int64_t shard_id = 0;
    std::string lifecycle_state;
  };
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection, kSql, "failed to read physical shard catalog",
      decode_row<Row, std::int64_t, std::string>));
  if (rows.size() != shard_count) {
    return std::unexpected(manifest_corruption(
        strformat("physical shard catalog has {} rows, expected {}", rows.size(), shard_count)));
  }
  // The rows are sorted by shard_id and there are exactly shard_count of them, so matching each id
  // to its index proves the set is 0 to shard_count - 1. For example, with shard_count 4 and ids
  // 0, 1, 3, 4, the count matches but index 2 meets id 3 and fails.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.shard_id != static_cast<std::int64_t>(i)) {
      return std::unexpected(manifest_corruption("physical shard IDs must be contiguous from zero"));
    }
    if (row.lifecycle_state != "active") {
      return std::unexpected(manifest_corruption(strformat("physical shard {} has unsupported lifecycle state {}",
                                                  i, row.lifecycle_state)));
    }
  }
  return {};
}

Result<std::vector<ShardId>> read_virtual_bucket_map(platform::Connection& connection,
                                                     std::uint16_t shard_count) {
  // LIMIT 4097 is one over the bucket count, so a surplus row makes the size check fail instead of
  // being dropped.
  static constexpr std::string_view kSql =
      "SELECT bucket_id,\n"
      "    physical_shard_id\n"
      "    FROM velkoro_virtual_buckets\n"
      "    ORDER BY bucket_id\n"
      "    LIMIT 4097";
  auto rows = VK_TRY(collect_manifest_rows<Pair>(connection, kSql, "failed to read virtual bucket map",
                                                 decode_int_pair));
  if (rows.size() != kVirtualBucketCount) {
    return std::unexpected(
        manifest_corruption(strformat("virtual bucket map has {} rows, expected 4096", rows.size())));
  }
  // The reference owners are computed from shard_count, and every stored owner must equal its
  // entry.
  std::vector<ShardId> expected = core::generation1_bucket_map(shard_count);
  std::vector<ShardId> map;
  map.reserve(kVirtualBucketCount);
  for (std::size_t b = 0; b < rows.size(); ++b) {
    const Pair& row = rows[b];
    // The rows are sorted by bucket_id and there are 4096 of them, so requiring id b at index b
    // rules out gaps and duplicates.
    if (row.first != static_cast<std::int64_t>(b)) {
      return std::unexpected(manifest_corruption("virtual bucket IDs must be contiguous from zero"));
    }
    if (!fits_u16(row.second)) {
      return std::unexpected(conversion_error(
          ErrorKind::DataCorruption, strformat("virtual bucket {} has an invalid physical shard ID", b)));
    }
    auto shard = static_cast<ShardId>(row.second);
    // Tested before the comparison with the reference map, so a shard outside 0 to shard_count - 1
    // gets its own message.
    if (shard >= shard_count) {
      return std::unexpected(
          manifest_corruption(strformat("virtual bucket {} references unknown shard {}", b, shard)));
    }
    // The size test keeps the index valid if the reference map is shorter than the row list; such
    // a bucket is reported as a disagreement.
    if (b >= expected.size() || expected[b] != shard) {
      return std::unexpected(
          manifest_corruption(strformat("virtual bucket {} disagrees with the generation-1 map", b)));
    }
    // Pushed in bucket order, so index b of the result is the owner of bucket b.
    map.push_back(shard);
  }
  return map;
}

Result<ShardCatalog> validate_shard_catalog(platform::Connection& connection, std::uint16_t requested,
                                            std::uint32_t version, std::string_view fence_sql) {
  struct TableCheck {
    std::string_view table;
    std::span<const ColumnSpec> columns;
    std::string_view sql;
  };
  // The fence entry takes its expected CREATE text from the caller's fence_sql instead of a
  // constant. The other four entries use the fixed current texts.
  const TableCheck checks[] = {
      {kManifestTable, manifest_columns(), kCreateManifestTable},
      {kMetadataTable, metadata_fence_columns(), fence_sql},
      {kRoutingTable, routing_columns(), kCreateRoutingTable},
      {kPhysicalShardsTable, physical_shards_columns(), kCreatePhysicalShardsTable},
      {kVirtualBucketsTable, virtual_buckets_columns(), kCreateVirtualBucketsTable},
  };
  // Every table passes the structural checks before any content is read, so no reader runs against
  // a table whose columns or SQL differ from those expected.
  for (const TableCheck& check : checks) {
    VK_TRY(check_table_columns(connection, check.table, check.columns, true));
    VK_TRY(check_table_sql(connection, check.table, check.sql));
  }
  // Runs first because its shard count is an input to the physical-shard and bucket-map readers.
  // VK_TRY returns at the first failing reader.
  auto shard_count = VK_TRY(read_manifest_config(connection, requested));
  VK_TRY(read_downgrade_fence(connection, version));
  auto routing = VK_TRY(read_routing_config(connection));
  VK_TRY(read_physical_shards(connection, shard_count));
  auto map = VK_TRY(read_virtual_bucket_map(connection, shard_count));
  return ShardCatalog{shard_count, routing, std::move(map)};
}

// Takes the catalog by value and moves its bucket map out. The fields are passed in
// RoutingCatalog's order: map, configuration, count.
core::RoutingCatalog to_routing_catalog(ShardCatalog catalog) {
  return core::RoutingCatalog{std::move(catalog.bucket_map), catalog.routing_config,
                              catalog.shard_count};
}

}  // namespace velkoro::storage

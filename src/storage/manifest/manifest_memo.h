// Validating the manifest once where once is enough. The open validates the whole manifest at
// several steps, each inside a transaction of the same connection; when nothing has been
// committed to the manifest in between, a later step would only validate the very content that
// an earlier step validated. ManifestMemo keeps the last inspection of one connection together
// with the connection's mark of that moment, and hands that inspection out again while the mark
// is unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

// What one connection can tell about the manifest it reads without reading it whole. Two equal
// marks, each read inside a transaction of the same connection, mean that the second
// transaction reads exactly the content that the first one read:
// - data_version moves whenever another connection (of this or another process) has committed
//   to the file;
// - total_changes moves with every row that this connection's own statements change;
// - schema_version (the schema cookie) moves with every change of the schema, by anyone;
// - the header fields cover the two values that the connection can set without either.
struct ManifestMark {
  const sqlite3* connection = nullptr;
  std::int64_t data_version = 0;
  std::int64_t total_changes = 0;
  std::int64_t schema_version = 0;
  ManifestHeader header;
  bool operator==(const ManifestMark&) const = default;
};

// The connection's mark. Must run inside the caller's transaction, so that it describes the
// snapshot that the transaction reads (Internal otherwise).
Result<ManifestMark> read_manifest_mark(platform::Connection& connection);

// The last whole inspection of the manifest on one connection within one open. Belongs to the
// open that made it and dies with it; it is used with that open's manifest connection only.
class ManifestMemo {
 public:
  // inspect_manifest inside the caller's transaction, unless the last inspection was for the same
  // connection, shard count and descriptor and the connection's mark has not moved since: then
  // that inspection, copied. Outside a transaction it always inspects and remembers nothing.
  Result<ManifestInspection> inspect(platform::Connection& connection, std::uint16_t requested,
                                     const ManifestVersionDescriptor& descriptor);

  // How many inspections ran in full (for tests).
  std::uint32_t full_inspections() const noexcept { return full_inspections_; }

 private:
  struct Entry {
    ManifestMark mark;
    std::uint16_t requested = 0;
    const ManifestVersionDescriptor* descriptor = nullptr;
    ManifestInspection inspection;
  };
  std::optional<Entry> last_;
  std::uint32_t full_inspections_ = 0;
};

// memo->inspect when there is a memo, inspect_manifest otherwise.
Result<ManifestInspection> inspect_manifest(platform::Connection& connection, std::uint16_t requested,
                                            const ManifestVersionDescriptor& descriptor, ManifestMemo* memo);

}  // namespace velkoro::storage

#include "storage/manifest/manifest_memo.h"

namespace velkoro::storage {

Result<ManifestMark> read_manifest_mark(platform::Connection& connection) {
  if (!connection.in_transaction()) {
    return fail(ErrorKind::Internal, "a manifest mark must be read inside a transaction");
  }
  ManifestMark mark;
  mark.connection = connection.handle();
  mark.data_version =
      VK_TRY(read_manifest_pragma(connection, "PRAGMA data_version", "failed to read manifest data version"));
  mark.total_changes = connection.total_changes();
  mark.schema_version =
      VK_TRY(read_manifest_pragma(connection, "PRAGMA schema_version", "failed to read manifest schema version"));
  mark.header = VK_TRY(read_manifest_header(connection));
  return mark;
}

Result<ManifestInspection> ManifestMemo::inspect(platform::Connection& connection, std::uint16_t requested,
                                                 const ManifestVersionDescriptor& descriptor) {
  if (!connection.in_transaction()) {
    ++full_inspections_;
    return inspect_manifest(connection, requested, descriptor);
  }
  const ManifestMark mark = VK_TRY(read_manifest_mark(connection));
  if (last_ && last_->mark == mark && last_->requested == requested && last_->descriptor == &descriptor) {
    return last_->inspection;
  }
  last_.reset();
  ++full_inspections_;
  auto inspection = inspect_manifest(connection, requested, descriptor);
  if (!inspection) return inspection;
  last_.emplace(Entry{mark, requested, &descriptor, *inspection});
  return inspection;
}

Result<ManifestInspection> inspect_manifest(platform::Connection& connection, std::uint16_t requested,
                                            const ManifestVersionDescriptor& descriptor, ManifestMemo* memo) {
  if (memo == nullptr) return inspect_manifest(connection, requested, descriptor);
  return memo->inspect(connection, requested, descriptor);
}

}  // namespace velkoro::storage

// The validators of manifest schema versions 2 to 12. Each decides whether a manifest that
// claims its version holds exactly that version's objects, table texts and contents, and turns
// the contents into a ValidatedManifest. They only read, inside the caller's transaction (or
// the read snapshot of inspect_manifest), and are built in layers: the shard catalog (version 3
// on), the logical catalog (4 on), and validate_integrity, the common body of versions 7 to 12.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// What validate_integrity expects of one checksummed version.
struct IntegrityExpectations {
  std::string metadata_sql;                      // the downgrade fence text of this version
  std::vector<ManifestObject> expected_objects;  // sorted as the object listing
  std::uint32_t version = 0;                     // the manifest schema version
  std::uint32_t digest_version = 0;              // the manifest digest layout it requires
  bool has_generated_ids = false;                // velkoro_generated_ids exists (version 9 on)
};

// Object set, digest authority, logical catalog, shard layout, journal and integrity tables,
// the journal walk and the integrity row. Returns the manifest filled up to its integrity
// metadata.
Result<ValidatedManifest> validate_integrity(platform::Connection& connection, std::uint16_t requested,
                                             const std::vector<ManifestObject>& objects,
                                             const IntegrityExpectations& expectations);

// validate_integrity with the version-7 object set, digest version 1 and no generated IDs
// (versions 7 and 8 differ only in their fence).
Result<ValidatedManifest> validate_checksummed_manifest(platform::Connection& connection, std::uint16_t requested,
                                                        const std::vector<ManifestObject>& objects,
                                                        std::uint32_t version, std::string_view metadata_sql);

// One validator per schema version; each has the ManifestValidator signature: the connection,
// the requested shard count (a manifest created with another count is refused) and the
// manifest's object listing.
Result<ValidatedManifest> validate_manifest_v2(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v3(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v4(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v5(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v6(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v7(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v8(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v9(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v10(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v11(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects);
Result<ValidatedManifest> validate_manifest_v12(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects);

}  // namespace velkoro::storage

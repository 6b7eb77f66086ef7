// What the storage layer of one open database holds and hands to its operations. The engine
// keeps one per open database and every shard pool a copy; copies share the catalog and the
// root coordination.
#pragma once

#include <filesystem>
#include <memory>

#include "core/catalog_snapshot.h"
#include "storage/manifest/manifest_layout.h"

namespace velkoro::storage {

struct RootCoordination;

// A catalog snapshot shared by the database handles of a directory; its schema generation is the
// one part that moves (atomically) after publication.
using SharedCatalogSnapshot = std::shared_ptr<const core::CatalogSnapshot>;

struct StorageRoot {
  ShardLayout layout;                                // the manifest's physical shard layout
  std::filesystem::path data_directory;              // canonical data-directory path
  SharedCatalogSnapshot catalog;                     // the catalog this database routes by
  std::shared_ptr<RootCoordination> coordination;   // shared by every handle of the directory
};

}  // namespace velkoro::storage

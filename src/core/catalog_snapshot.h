// The catalog snapshot: the routing catalog, the logical catalog and the allocation-owner map of
// one validated manifest, shared read-only between the requests of an open database so that a
// plan is made against one consistent picture.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/catalog.h"
#include "core/generated_id.h"
#include "core/routing.h"

namespace velkoro::core {

struct CatalogSnapshot {
  RoutingCatalog routing;
  LogicalCatalog catalog;
  // Ids of the tables whose native_range_v1 policy is active; empty when assembled.
  std::vector<std::uint64_t> native_range_table_ids;
  // Ids of the tables whose hilo_v1 policy is active; empty when assembled.
  std::vector<std::uint64_t> hilo_table_ids;
  // Absent when the manifest holds no allocation-owner map.
  std::optional<AllocationOwnerMap> allocation_owners;
};

// Replace the native_range_v1 or the hilo_v1 id list (the old one is released) and return the
// snapshot.
CatalogSnapshot set_native_range_table_ids(CatalogSnapshot snapshot, std::vector<std::uint64_t> ids);
CatalogSnapshot set_hilo_table_ids(CatalogSnapshot snapshot, std::vector<std::uint64_t> ids);

}  // namespace velkoro::core

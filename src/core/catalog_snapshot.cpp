/*
 * Each setter swaps one id list in a snapshot taken by value and hands the snapshot back, leaving
 * its other members untouched.
 */
#include "core/catalog_snapshot.h"

namespace velkoro::core {

CatalogSnapshot set_native_range_table_ids(CatalogSnapshot snapshot, std::vector<std::uint64_t> ids) {
  snapshot.native_range_table_ids = std::move(ids);
  return snapshot;
}

CatalogSnapshot set_hilo_table_ids(CatalogSnapshot snapshot, std::vector<std::uint64_t> ids) {
  snapshot.hilo_table_ids = std::move(ids);
  return snapshot;
}

}  // namespace velkoro::core

// The application-schema fingerprint: a BLAKE3 digest over a canonical byte stream of a shard's
// sqlite_schema rows and the schema generation, so two shards (or a shard and the manifest's
// trusted value) can be compared exactly and cheaply.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/catalog/reserved_name.h"

namespace velkoro::storage {

// 32 bytes of BLAKE3 (plain hashing mode) over the fingerprint stream; equal when all bytes are.
using ApplicationSchemaFingerprint = std::array<std::uint8_t, 32>;

// The stream's domain text; a zero byte follows it in the stream.
inline constexpr std::string_view kFingerprintDomain = "velkoro.shard.application-schema.v1";
// The stream format version.
inline constexpr std::uint32_t kFingerprintFormatVersion = 1;

// The fingerprint of the schema the connection sees now (uncommitted changes of its own open
// transaction included) at `generation`. Switches cell-size checks on first; a generation of
// 2^31 or more is FailedPrecondition; SQLite's own objects and the canonical metadata table are
// left out, any other object in the reserved namespace is DataCorruption. Reads only.
Result<ApplicationSchemaFingerprint> compute_application_schema_fingerprint(platform::Connection& connection,
                                                                           std::uint64_t generation);

}  // namespace velkoro::storage

// The shared value and identity types of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velkoro {

using Bytes = std::vector<std::uint8_t>;

// A decimal number kept exactly as its text (a parameter only; never read back from SQLite).
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

// The bytes of a SQLite TEXT value that is not valid UTF-8.
struct NonUtf8Text {
  Bytes bytes;
  bool operator==(const NonUtf8Text&) const = default;
};

// A parameter or result value. The variant index is the value's tag (0 Null ... 8 Binary).
class SqlValue {
 public:
  enum class Tag : std::uint8_t {
    Null = 0,
    Boolean = 1,
    Int64 = 2,
    UInt64 = 3,
    Float64 = 4,
    Decimal = 5,
    Text = 6,
    NonUtf8Text = 7,
    Binary = 8,
  };
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Decimal,
                               std::string, NonUtf8Text, Bytes>;

  SqlValue() = default;
  static SqlValue null() { return SqlValue(); }
  static SqlValue boolean(bool v) { return SqlValue(Storage(std::in_place_index<1>, v)); }
  static SqlValue int64(std::int64_t v) { return SqlValue(Storage(std::in_place_index<2>, v)); }
  static SqlValue uint64(std::uint64_t v) { return SqlValue(Storage(std::in_place_index<3>, v)); }
  static SqlValue float64(double v) { return SqlValue(Storage(std::in_place_index<4>, v)); }
  static SqlValue decimal(std::string text) {
    return SqlValue(Storage(std::in_place_index<5>, Decimal{std::move(text)}));
  }
  static SqlValue text(std::string v) { return SqlValue(Storage(std::in_place_index<6>, std::move(v))); }
  static SqlValue non_utf8_text(Bytes v) {
    return SqlValue(Storage(std::in_place_index<7>, NonUtf8Text{std::move(v)}));
  }
  static SqlValue binary(Bytes v) { return SqlValue(Storage(std::in_place_index<8>, std::move(v))); }

  Tag tag() const noexcept { return static_cast<Tag>(storage_.index()); }
  bool is_null() const noexcept { return tag() == Tag::Null; }
  // Accessors; each requires the matching tag.
  bool as_boolean() const { return std::get<1>(storage_); }
  std::int64_t as_int64() const { return std::get<2>(storage_); }
  std::uint64_t as_uint64() const { return std::get<3>(storage_); }
  double as_float64() const { return std::get<4>(storage_); }
  const std::string& as_decimal() const { return std::get<5>(storage_).text; }
  const std::string& as_text() const { return std::get<6>(storage_); }
  const Bytes& as_non_utf8_text() const { return std::get<7>(storage_).bytes; }
  const Bytes& as_binary() const { return std::get<8>(storage_); }
  const Storage& storage() const noexcept { return storage_; }

  bool operator==(const SqlValue&) const = default;

 private:
  explicit SqlValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};

// The type of a result column; the names are what the binding shows.
enum class ColumnType : std::uint8_t {
  Unknown = 0,
  Null = 1,
  Boolean = 2,
  Int64 = 3,
  UInt64 = 4,
  Float64 = 5,
  Decimal = 6,
  Text = 7,
  Binary = 8,
};

// "unknown", "null", "boolean", "int64", "uint64", "float64", "decimal", "text", "binary".
std::string_view column_type_name(ColumnType type) noexcept;

struct ResultColumn {
  std::string name;
  ColumnType type = ColumnType::Unknown;
  bool operator==(const ResultColumn&) const = default;
};

using Row = std::vector<SqlValue>;

// The result of a read on one shard or after a scatter merge; every row has one value per column.
struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  bool operator==(const ResultSet&) const = default;
};

// A physical shard number, 0 to 63.
using ShardId = std::uint16_t;

inline constexpr std::uint32_t kMinShardCount = 2;
inline constexpr std::uint32_t kMaxShardCount = 64;
inline constexpr std::uint32_t kVirtualBucketCount = 4096;

// The encoded bytes of a shard-key value (key encoding version 1).
struct RoutingKey {
  Bytes bytes;
  bool operator==(const RoutingKey&) const = default;
};

// Where a table's rows live (stored numbers).
enum class Placement : std::uint8_t { Sharded = 1, Global = 2, Catalog = 3 };

// The type of a shard-key column as the manifest stores it (1, 2, 3). The in-memory catalog's
// "no key" form is a separate type that converts to this one with a check.
enum class ShardKeyType : std::uint8_t { Int64 = 1, Text = 2, Binary = 3 };

// A table's generated-ID policy (stored numbers).
enum class GeneratedIdPolicy : std::uint8_t { None = 0, NativeRangeV1 = 1, HiloV1 = 2 };

// The durable state in the manifest's integrity row.
enum class DatabaseState : std::uint8_t { Unverified = 1, Ready = 2, Migrating = 3, Degraded = 4 };

// The integer a stored enumeration is written as and compared with in SQL: its enumerator's value.
template <class E>
  requires std::is_enum_v<E>
constexpr std::int64_t stored_code(E value) noexcept {
  return static_cast<std::int64_t>(value);
}

// The engine's lifecycle state: "running", "draining", "stopped".
enum class EngineState : std::uint8_t { Running = 0, Draining = 1, Stopped = 2 };

std::string_view engine_state_name(EngineState state) noexcept;

}  // namespace velkoro

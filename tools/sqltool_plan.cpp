// velkoro-sqltool plan CATALOG.json ROAD [PARAMS.json] [--session-key TEXT]
//
// Plans the SQL text on stdin against a catalog described in JSON and prints where it runs:
//   shard N                  the raw road's one physical shard
//   generated-write ID       an INSERT whose generated key the system must produce (table ID)
//   shards N,N,...           the logical road's shards, ascending (with no table in the catalog,
//                            the one shard of the session key, as for a plain query)
//   error <code>: <message>
// ROAD is execute, query (the raw road of Session.execute and Session.query) or logical.
//
// CATALOG.json: {"shards": 4, "tables": [{"name": "users", "placement": "sharded", "key": "id",
// "key_type": "int64", "generated": "native_range_v1"}, {"name": "countries", "placement":
// "global"}]}. Placement is sharded, global or catalog; key_type int64, text or binary;
// "generated" (native_range_v1 or hilo_v1) makes the key column the generated column. Tables get
// the ids 1, 2, ... in file order, in the default database. Native-range owner slot s is the
// active owner of shard s.
// PARAMS.json: a JSON array of null, booleans, integers, floats, strings and {"blob": "<hex>"}.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "core/catalog_snapshot.h"
#include "core/roads.h"
#include "core/routing.h"
#include "sqltool.h"

namespace {

using namespace velkoro;

// ---- A small JSON reader for the shapes above ---------------------------------------------

struct Json {
  // Only the field that matches type is meaningful; Int holds any integer that fits in int64, and
  // UInt holds only non-negative integers above the int64 maximum.
  enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // A linear search where the first match wins if a key repeats; on any value that is not an
  // object, members is empty, so the result is nullptr.
  const Json* member(std::string_view name) const {
    for (const auto& [key, value] : members)
      if (key == name) return &value;
    return nullptr;
  }
};

// A recursive-descent reader over a string_view that the caller must keep alive; pos_ only moves
// forward, and a failure anywhere makes the whole parse return nullopt.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text must be one value followed only by whitespace; "[1] x" fails because pos_ stops
  // before the x.
  std::optional<Json> document() {
    auto value = parse_value(0);
    skip_space();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  // substr clamps at the end of the text, so a word longer than what is left compares unequal and
  // nothing is consumed.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes; for example, 0xE9 takes the second branch: 0xC0
  // | (0xE9 >> 6) gives 0xC3 and 0x80 | (0xE9 & 0x3F) gives 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits of either case, so "00e9" gives 0xE9; fewer than four remaining
  // characters, or a non-hex digit, gives nullopt.
  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  // On entry the reader must be at the opening quote; an escape other than the JSON ones, or text
  // that ends before the closing quote, gives nullopt.
  std::optional<std::string> parse_string() {
    if (!consume("\"")) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && consume("\\u")) {
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // The scan takes a sign, then digits and any of . e E + -; any of the latter marks the token as
  // a float, and strtod must then consume the whole token, so "1-2" fails.
  std::optional<Json> parse_number() {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    bool is_float = false;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c >= '0' && c <= '9') {
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        is_float = true;
      } else {
        break;
      }
      ++pos_;
    }
    std::string number(text_.substr(start, pos_ - start));
    if (number.empty() || number == "-") return std::nullopt;
    Json json;
    char* end = nullptr;
    errno = 0;
    // Negative integers go through strtoll; non-negative ones go through strtoull and become Int
    // up to the int64 maximum, UInt above it. ERANGE, for example on 18446744073709551616, or a
    // partial parse gives nullopt.
    if (!is_float) {
      if (number[0] == '-') {
        json.type = Json::Type::Int;
        json.integer = std::strtoll(number.c_str(), &end, 10);
      } else {
        unsigned long long v = std::strtoull(number.c_str(), &end, 10);
        if (v <= 9223372036854775807ull) {
          json.type = Json::Type::Int;
          json.integer = static_cast<std::int64_t>(v);
        } else {
          json.type = Json::Type::UInt;
          json.unsigned_integer = v;
        }
      }
      if (errno == 0 && end == number.c_str() + number.size()) return json;
      return std::nullopt;
    }
    json.type = Json::Type::Float;
    json.real = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    return json;
  }
  // Nesting deeper than 64 levels is refused, which bounds the recursion. The first character
  // chooses object, array or string, then the literal words are tried, and anything else is read
  // as a number; object members keep file order, duplicates included.
  std::optional<Json> parse_value(int depth) {
    if (depth > 64) return std::nullopt;
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    Json json;
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      json.type = Json::Type::Object;
      skip_space();
      if (consume("}")) return json;
      while (true) {
        skip_space();
        auto key = parse_string();
        skip_space();
        if (!key || !consume(":")) return std::nullopt;
        auto value = parse_value(depth + 1);
        if (!value) return std::nullopt;
        json.members.emplace_back(std::move(*key), std::move(*value));
        skip_space();
        if (consume("}")) return json;
        if (!consume(",")) return std::nullopt;
      }
    }
    if (c == '[') {
      ++pos_;
      json.type = Json::Type::Array;
      skip_space();
      if (consume("]")) return json;
      while (true) {
        auto value = parse_value(depth + 1);
        if (!value) return std::nullopt;
        json.items.push_back(std::move(*value));
        skip_space();
        if (consume("]")) return json;
        if (!consume(",")) return std::nullopt;
      }
    }
    if (c == '"') {
      auto text = parse_string();
      if (!text) return std::nullopt;
      json.type = Json::Type::String;
      json.text = std::move(*text);
      return json;
    }
    if (consume("true")) {
      json.type = Json::Type::Bool;
      json.boolean = true;
      return json;
    }
    if (consume("false")) {
      json.type = Json::Type::Bool;
      return json;
    }
    // A default Json already has type Null, so nothing needs setting.
    if (consume("null")) return json;
    return parse_number();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Inputs ----------------------------------------------------------------------------------

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Exit status 2 marks a bad command line or unreadable input files, apart from the 1 that
// print_error returns for refused SQL.
int bad_input(const std::string& what) {
  std::cerr << "velkoro-sqltool plan: " << what << "\n";
  return 2;
}

// Odd lengths are refused, and digits of either case are accepted; "0aFF" gives {0x0A, 0xFF}, and
// an empty string gives empty Bytes.
std::optional<Bytes> hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<SqlValue>> read_params(const Json& json) {
  if (json.type != Json::Type::Array) return std::nullopt;
  std::vector<SqlValue> params;
  for (const Json& item : json.items) {
    switch (item.type) {
      case Json::Type::Null: params.push_back(SqlValue::null()); break;
      case Json::Type::Bool: params.push_back(SqlValue::boolean(item.boolean)); break;
      case Json::Type::Int: params.push_back(SqlValue::int64(item.integer)); break;
      case Json::Type::UInt: params.push_back(SqlValue::uint64(item.unsigned_integer)); break;
      case Json::Type::Float: params.push_back(SqlValue::float64(item.real)); break;
      case Json::Type::String: params.push_back(SqlValue::text(item.text)); break;
      case Json::Type::Object: {
        const Json* blob = item.member("blob");
        if (blob == nullptr || blob->type != Json::Type::String || item.members.size() != 1) return std::nullopt;
        auto bytes = hex_bytes(blob->text);
        if (!bytes) return std::nullopt;
        params.push_back(SqlValue::binary(std::move(*bytes)));
        break;
      }
      case Json::Type::Array:
        return std::nullopt;
    }
  }
  return params;
}

// nullptr both when the member is absent and when it is not a string, so callers treat a wrong
// type as missing.
const std::string* string_member(const Json& object, std::string_view name) {
  const Json* value = object.member(name);
  return value != nullptr && value->type == Json::Type::String ? &value->text : nullptr;
}

// Checks the top-level shape, turns each table entry into a declaration with its placement and
// optional generated policy, sorts by name to find duplicates, then builds the routing, the
// allocation owners and the lists of generated-table ids.
Result<core::CatalogSnapshot> read_catalog(const Json& json) {
  auto invalid = [](std::string message) { return fail(ErrorKind::InvalidArgument, std::move(message)); };
  if (json.type != Json::Type::Object) return invalid("the catalog must be a JSON object");
  const Json* shards = json.member("shards");
  // Only an Int passes, so 4.0 or a value above the int64 maximum is refused like an out-of-range
  // count.
  if (shards == nullptr || shards->type != Json::Type::Int || shards->integer < kMinShardCount ||
      shards->integer > kMaxShardCount)
    return invalid("\"shards\" must be an integer from 2 to 64");
  const Json* tables = json.member("tables");
  if (tables == nullptr || tables->type != Json::Type::Array) return invalid("\"tables\" must be an array");
  auto shard_count = static_cast<std::uint16_t>(shards->integer);

  std::vector<core::CatalogTable> catalog_tables;
  std::vector<std::uint64_t> native_ids, hilo_ids;
  // Ids are given in file order before the sort, so the first table in the file is 1 wherever it
  // sorts.
  std::uint64_t next_id = 1;
  for (const Json& entry : tables->items) {
    const std::string* name = string_member(entry, "name");
    const std::string* placement = string_member(entry, "placement");
    if (name == nullptr || placement == nullptr) return invalid("every table needs \"name\" and \"placement\"");
    std::optional<core::TablePlacement> where;
    if (*placement == "global") {
      where = core::TablePlacement::global();
    } else if (*placement == "catalog") {
      where = core::TablePlacement::catalog();
    } else if (*placement == "sharded") {
      const std::string* key = string_member(entry, "key");
      const std::string* key_type = string_member(entry, "key_type");
      if (key == nullptr || key_type == nullptr) return invalid("a sharded table needs \"key\" and \"key_type\"");
      VK_TRY(sql::validate_catalog_identifier(*key));
      ShardKeyType type;
      if (*key_type == "int64") type = ShardKeyType::Int64;
      else if (*key_type == "text") type = ShardKeyType::Text;
      else if (*key_type == "binary") type = ShardKeyType::Binary;
      else return invalid("\"key_type\" must be int64, text or binary");
      where = core::TablePlacement::sharded(*key, type);
    } else {
      return invalid("\"placement\" must be sharded, global or catalog");
    }
    auto declaration = core::new_table_declaration(core::kDefaultDatabaseId, *name, *where);
    if (!declaration) return std::unexpected(std::move(declaration.error()));
    std::uint64_t id = next_id++;
    // A generated policy on a global or catalog table is built with an empty column name, and
    // merge_generated_policy decides whether to accept it.
    if (const std::string* generated = string_member(entry, "generated")) {
      const core::ShardKey* key = where->shard_key();
      std::string column = key != nullptr ? key->column : std::string();
      core::GeneratedPolicy policy;
      if (*generated == "native_range_v1") {
        policy = core::GeneratedPolicy::native_range_v1(column);
        native_ids.push_back(id);
      } else if (*generated == "hilo_v1") {
        policy = core::GeneratedPolicy::hilo_v1(column);
        hilo_ids.push_back(id);
      } else {
        return invalid("\"generated\" must be native_range_v1 or hilo_v1");
      }
      declaration = core::merge_generated_policy(std::move(*declaration), std::move(policy));
      if (!declaration) return std::unexpected(std::move(declaration.error()));
    }
    core::CatalogTable table;
    table.generated_policy = declaration->generated_policy;
    table.table_name = declaration->table_name;
    table.placement = declaration->placement;
    table.table_id = id;
    table.database_id = core::kDefaultDatabaseId;
    catalog_tables.push_back(std::move(table));
  }
  // After sorting by name, duplicate names sit next to each other, so one pass over neighbours
  // finds them.
  std::sort(catalog_tables.begin(), catalog_tables.end(),
            [](const core::CatalogTable& a, const core::CatalogTable& b) { return a.table_name < b.table_name; });
  for (std::size_t i = 1; i < catalog_tables.size(); ++i)
    if (catalog_tables[i].table_name == catalog_tables[i - 1].table_name) return invalid("table names must be unique");

  core::CatalogSnapshot snapshot;
  snapshot.routing.shard_count = shard_count;
  snapshot.routing.bucket_map = core::generation1_bucket_map(shard_count);
  snapshot.catalog = core::LogicalCatalog({{std::string(core::kDefaultDatabaseName), core::kDefaultDatabaseId}},
                                          std::move(catalog_tables), 0);
  std::vector<core::AllocationOwner> owners;
  // Owner slot s is the active owner of shard s, one owner per shard, as the catalog description
  // at the top promises.
  for (std::uint16_t s = 0; s < shard_count; ++s) owners.push_back({s, s, core::OwnerState::Active});
  auto owner_map = core::validate_allocation_owner_map(shard_count, std::move(owners));
  if (!owner_map) return std::unexpected(std::move(owner_map.error()));
  snapshot.allocation_owners = std::move(*owner_map);
  // The generated-table id lists are set only after the owner map has been validated and stored in
  // the snapshot.
  snapshot = core::set_native_range_table_ids(std::move(snapshot), std::move(native_ids));
  snapshot = core::set_hilo_table_ids(std::move(snapshot), std::move(hilo_ids));
  return snapshot;
}

}  // namespace

// argv[0] is the program and argv[1] is "plan", so options start at 2; --session-key may appear
// anywhere, takes the next argument, and a later one overrides an earlier one.
int run_plan(int argc, char** argv) {
  std::vector<std::string_view> positional;
  std::optional<std::string> session_key;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--session-key") {
      if (i + 1 >= argc) return bad_input("--session-key needs a value");
      session_key = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  // CATALOG.json and ROAD are required, and PARAMS.json is optional.
  if (positional.size() < 2 || positional.size() > 3)
    return bad_input("usage: velkoro-sqltool plan CATALOG.json ROAD [PARAMS.json] [--session-key TEXT] < file.sql");
  std::string_view road = positional[1];
  if (road != "execute" && road != "query" && road != "logical")
    return bad_input("ROAD must be execute, query or logical");

  auto catalog_text = read_file(std::string(positional[0]).c_str());
  if (!catalog_text) return bad_input("cannot read the catalog file");
  auto catalog_json = JsonReader(*catalog_text).document();
  if (!catalog_json) return bad_input("the catalog file is not valid JSON");
  auto snapshot = read_catalog(*catalog_json);
  if (!snapshot) return bad_input(snapshot.error().diagnostic());

  std::vector<SqlValue> params;
  if (positional.size() == 3) {
    auto params_text = read_file(std::string(positional[2]).c_str());
    if (!params_text) return bad_input("cannot read the parameter file");
    auto params_json = JsonReader(*params_text).document();
    std::optional<std::vector<SqlValue>> read = params_json ? read_params(*params_json) : std::nullopt;
    if (!read) return bad_input("the parameter file must be a JSON array of null, booleans, numbers, strings and {\"blob\": hex}");
    params = std::move(*read);
  }

  // The whole of stdin is the SQL text, read only after both input files have been accepted.
  std::string sql((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Without a table in the catalog a logical query is a plain query on the session key's shard.
  if (road == "logical" && !snapshot->catalog.tables.empty()) {
    auto prepared = core::prepare_logical_query(*snapshot, sql, params);
    if (!prepared) return print_error(prepared.error());
    std::cout << "shards ";
    // Shard numbers are printed comma-separated with no spaces, in the order prepare_logical_query
    // returned them.
    for (std::size_t i = 0; i < prepared->shards.size(); ++i) std::cout << (i ? "," : "") << prepared->shards[i];
    std::cout << "\n";
    return 0;
  }
  // The logical road with no tables prints "shards N", so its output keeps the logical form even
  // though it goes through the raw planner.
  const char* shard_word = road == "logical" ? "shards " : "shard ";
  // Only execute plans as a write; query and the table-less logical road plan as reads.
  core::RawOperation operation = road == "execute" ? core::RawOperation::Write : core::RawOperation::Read;
  auto routed = core::plan_catalog_routed_raw_sql(*snapshot, sql, params, operation);
  if (!routed) return print_error(routed.error());
  if (!routed->has_value()) {
    // No table in the catalog: the session's routing key picks the shard.
    if (!session_key) return print_error(EngineError(ErrorKind::InvalidArgument, "the session has no routing key"));
    // route_session_key maps the session key through the snapshot's routing to one shard, or
    // returns an error that is printed as refused input.
    auto shard = core::route_session_key(*snapshot, *session_key);
    if (!shard) return print_error(shard.error());
    std::cout << shard_word << *shard << "\n";
    return 0;
  }
  const core::RawRoute& route = (*routed)->route;
  // A generated write prints the table id, because the system must produce the key before a shard
  // can be chosen; every other route prints its one shard.
  if (route.kind == core::RawRoute::Kind::GeneratedWrite)
    std::cout << "generated-write " << route.table_id << "\n";
  else
    std::cout << "shard " << route.shard << "\n";
  return 0;
}

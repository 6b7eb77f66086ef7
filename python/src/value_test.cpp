// Value conversion and result dictionaries, checked inside an embedded interpreter.
#include "value.h"

#include <gtest/gtest.h>

#include "embedded_python_test.h"

namespace velkoro::python {
namespace {

// Fixture for value conversion. Each test first makes sure the interpreter is running, then
// defines its helper types in the test's scope. Int, Float and Str check that subclasses of the
// accepted built-ins are taken. Index offers __index__ and __float__ without being an int or a
// float. Point's module is reassigned so the refusal message shows a module-qualified name.
// Nested.Inner shows a nested qualified name.
class BindingValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_interpreter();
    // A failed definition ends the test, with the pending exception's message, before any case
    // could evaluate a missing name.
    ASSERT_TRUE(scope_.exec(R"(
from decimal import Decimal
class Int(int): pass
class Float(float): pass
class Str(str): pass
class Index:
    def __index__(self): return 1
    def __float__(self): return 1.0
class Point: pass
Point.__module__ = "geo"
class Nested:
    class Inner: pass
)")) << take_raised().message;
  }

  // The SQL value of the Python expression `expression`; fails the test when it raises.
  SqlValue from_py(const std::string& expression) {
    // The expression is evaluated in the fixture's scope, so it may name the helper classes
    // defined in SetUp.
    PyRef object = scope_.eval(expression);
    EXPECT_TRUE(object) << take_raised().message;
    // After a failure a null value is returned so that the caller's case loop keeps running; the
    // recorded expectation failure already fails the test.
    if (!object) return SqlValue::null();
    std::optional<SqlValue> value = sql_value_from_py(object.get());
    // gtest streams the message only when the expectation fails, so take_raised() consumes the
    // pending exception only on failure and leaves nothing behind on success.
    EXPECT_TRUE(value.has_value()) << expression << ": " << take_raised().message;
    return value ? std::move(*value) : SqlValue::null();
  }

  // The exception that converting `expression` raises.
  Raised from_py_failure(const std::string& expression) {
    PyRef object = scope_.eval(expression);
    EXPECT_TRUE(object) << take_raised().message;
    if (!object) return {};
    // The conversion is expected to fail, leaving its exception pending for take_raised below.
    std::optional<SqlValue> value = sql_value_from_py(object.get());
    EXPECT_FALSE(value.has_value()) << expression;
    // Taking the exception also clears it, so the next case starts with no pending error.
    return take_raised();
  }

  Scope scope_;
};

TEST_F(BindingValues, PythonObjectsBecomeSqlValues) {
  struct Case {
    const char* expression;
    SqlValue expected;
  };
  // The integer cases sit on the range edges: -2**63 and 2**63 - 1 stay signed, while 2**63 and
  // 2**64 - 1 switch to unsigned. Decimal cases check that the text is kept as written: trailing
  // zeros, negative zero, exponent form and more digits than a double holds.
  const Case cases[] = {
      {"None", SqlValue::null()},
      {"True", SqlValue::boolean(true)},
      {"False", SqlValue::boolean(false)},
      {"1", SqlValue::int64(1)},
      {"-2**63", SqlValue::int64(INT64_MIN)},
      {"2**63 - 1", SqlValue::int64(INT64_MAX)},
      {"2**63", SqlValue::uint64(9223372036854775808ULL)},
      {"2**64 - 1", SqlValue::uint64(UINT64_MAX)},
      {"Int(-7)", SqlValue::int64(-7)},
      {"1.5", SqlValue::float64(1.5)},
      {"Float(2.25)", SqlValue::float64(2.25)},
      {"'h\\u00e9llo'", SqlValue::text("h\xc3\xa9llo")},
      {"Str('x')", SqlValue::text("x")},
      {"b'\\x00\\xff'", SqlValue::binary({0x00, 0xff})},
      {"bytearray(b'ab')", SqlValue::binary({'a', 'b'})},
      // A non-contiguous view goes through tobytes like any other.
      {"memoryview(b'abcdef')[::2]", SqlValue::binary({'a', 'c', 'e'})},
      {"Decimal('1.500')", SqlValue::decimal("1.500")},
      {"Decimal('-0.00')", SqlValue::decimal("-0.00")},
      {"Decimal('1E+3')", SqlValue::decimal("1E+3")},
      {"Decimal('123456789012345678901234567890.5')", SqlValue::decimal("123456789012345678901234567890.5")},
  };
  for (const Case& c : cases) {
    // Names the failing expression in the report, since the cases share one loop.
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(from_py(c.expression), c.expected);
  }
}

TEST_F(BindingValues, RefusedParameters) {
  struct Case {
    const char* expression;
    const char* type;
    const char* message;
  };
  // The integer refusals are each one step past an edge of the accepted range, 2**64 and -2**63 -
  // 1, and both sides share one message. Every non-finite Decimal form, the signalling NaN
  // included, is refused as UnsupportedError rather than TypeMismatchError.
  const Case cases[] = {
      {"2**64", "NumericOutOfRangeError", "SQL integer parameters must be between -2^63 and 2^64-1"},
      {"-2**63 - 1", "NumericOutOfRangeError", "SQL integer parameters must be between -2^63 and 2^64-1"},
      {"Decimal('NaN')", "UnsupportedError", "non-finite Decimal values have no lossless SQL representation"},
      {"Decimal('sNaN')", "UnsupportedError", "non-finite Decimal values have no lossless SQL representation"},
      {"Decimal('Infinity')", "UnsupportedError", "non-finite Decimal values have no lossless SQL representation"},
      {"Decimal('-Infinity')", "UnsupportedError", "non-finite Decimal values have no lossless SQL representation"},
      {"[1]", "TypeMismatchError", "SQL parameters do not support values of type list"},
      // Convertible to an integer or a float, but neither an int nor a float.
      {"Index()", "TypeMismatchError", "SQL parameters do not support values of type Index"},
      {"Point()", "TypeMismatchError", "SQL parameters do not support values of type geo.Point"},
      {"Nested.Inner()", "TypeMismatchError", "SQL parameters do not support values of type Nested.Inner"},
      {"1j", "TypeMismatchError", "SQL parameters do not support values of type complex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    Raised raised = from_py_failure(c.expression);
    EXPECT_EQ(raised.type, c.type);
    EXPECT_EQ(raised.message, c.message);
    // A refused single value carries no context note; notes belong only to failures reading the
    // params argument itself.
    EXPECT_TRUE(raised.notes.empty());
  }
  // A string with no UTF-8 form keeps the interpreter's encoding error.
  EXPECT_EQ(from_py_failure("'\\ud800'").type, "UnicodeEncodeError");
}

TEST_F(BindingValues, DecimalText) {
  // Accepted forms include a bare trailing or leading dot and leading zeros. Refused forms cover a
  // lone sign or dot, a dangling exponent, surrounding blanks, digit separators, a base prefix and
  // the special names.
  const char* accepted[] = {"0", "-1", "+1", "1.", ".5", "1.50", "1e5", "1E+5", "-2.5e-10", "00.00"};
  const char* refused[] = {"", "+", ".", "e5", "1e", "1e+", "1.2.3", "1 ", " 1", "NaN", "sNaN",
                           "-Infinity", "Infinity", "1_000", "0x10", "1.5e3.0"};
  for (const char* text : accepted) EXPECT_TRUE(is_decimal_text(text)) << text;
  for (const char* text : refused) EXPECT_FALSE(is_decimal_text(text)) << text;
  // The finite text comes back unchanged; the non-finite text is dropped as nullopt.
  EXPECT_EQ(decimal_text_if_finite("1.0"), std::optional<std::string>("1.0"));
  EXPECT_EQ(decimal_text_if_finite("NaN"), std::nullopt);
}

TEST_F(BindingValues, Params) {
  // Both sequences raise in __len__, while iteration goes through __getitem__. Short stops with
  // IndexError, which ends a Sequence's iteration normally. Broken raises ValueError at the third
  // item, which must propagate as a params failure.
  ASSERT_TRUE(scope_.exec(R"(
from collections.abc import Sequence
class Broken(Sequence):
    def __len__(self): raise RuntimeError("no length")
    def __getitem__(self, i):
        if i < 2: return i
        raise ValueError("broken item")
class Short(Sequence):
    def __len__(self): raise RuntimeError("no length")
    def __getitem__(self, i):
        if i < 2: return i * 10
        raise IndexError(i)
)")) << take_raised().message;
  struct Good {
    const char* expression;
    std::vector<SqlValue> expected;
  };
  // bytes is accepted as a sequence and yields its byte values as integers, unlike str, which is
  // refused below. Short shows that a failing __len__ does not stop the conversion.
  const Good good[] = {
      {"None", {}},
      {"[]", {}},
      {"[1, 'a', None]", {SqlValue::int64(1), SqlValue::text("a"), SqlValue::null()}},
      {"(True, 2.5)", {SqlValue::boolean(true), SqlValue::float64(2.5)}},
      {"range(2)", {SqlValue::int64(0), SqlValue::int64(1)}},
      // bytes is a sequence of ints.
      {"b'\\x01\\xff'", {SqlValue::int64(1), SqlValue::int64(255)}},
      // A length that cannot be told is only a lost hint.
      {"Short()", {SqlValue::int64(0), SqlValue::int64(10)}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.expression);
    PyRef params = scope_.eval(c.expression);
    ASSERT_TRUE(params);
    std::optional<std::vector<SqlValue>> values = convert_params(params.get());
    ASSERT_TRUE(values.has_value()) << take_raised().message;
    EXPECT_EQ(*values, c.expected);
  }
  // An omitted argument (nullptr) gives an empty parameter list, the same as None or [].
  std::optional<std::vector<SqlValue>> omitted = convert_params(nullptr);
  ASSERT_TRUE(omitted.has_value());
  EXPECT_TRUE(omitted->empty());

  struct Bad {
    const char* expression;
    const char* type;
    const char* message;
    bool noted;
  };
  // The noted flag separates failures while reading the argument itself, which get the "while
  // processing 'params'" note, from the refusal of one contained value, which keeps the plain
  // message.
  const Bad bad[] = {
      {"'abc'", "TypeError", "a str cannot be taken as a list of parameters", true},
      {"Str('abc')", "TypeError", "a str cannot be taken as a list of parameters", true},
      {"{1, 2}", "TypeError", "'set' object is not an instance of 'Sequence'", true},
      {"{'a': 1}", "TypeError", "'dict' object is not an instance of 'Sequence'", true},
      {"(x for x in [1])", "TypeError", "'generator' object is not an instance of 'Sequence'", true},
      {"5", "TypeError", "'int' object is not an instance of 'Sequence'", true},
      {"Broken()", "ValueError", "broken item", true},
      // A refused value carries no note.
      {"[1, 2**64]", "NumericOutOfRangeError", "SQL integer parameters must be between -2^63 and 2^64-1", false},
      {"[1, object()]", "TypeMismatchError", "SQL parameters do not support values of type object", false},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.expression);
    PyRef params = scope_.eval(c.expression);
    ASSERT_TRUE(params);
    EXPECT_FALSE(convert_params(params.get()).has_value());
    Raised raised = take_raised();
    EXPECT_EQ(raised.type, c.type);
    EXPECT_EQ(raised.message, c.message);
    if (c.noted) {
      // Exactly one note is expected, so a nested failure must not add it twice.
      EXPECT_EQ(raised.notes, std::vector<std::string>{"while processing 'params'"});
    } else {
      EXPECT_TRUE(raised.notes.empty());
    }
  }
}

TEST_F(BindingValues, SqlValuesBecomePythonObjects) {
  struct Case {
    SqlValue value;
    const char* check;  // a Python expression over `v` that must be True
  };
  // Each value is turned into a Python object, bound to v, and then checked by a Python
  // expression. Integers at both width extremes must come back as plain int, a decimal as
  // decimal.Decimal with its text intact, and non-UTF-8 text as bytes rather than str.
  const Case cases[] = {
      {SqlValue::null(), "v is None"},
      {SqlValue::boolean(true), "v is True"},
      {SqlValue::boolean(false), "v is False"},
      {SqlValue::int64(INT64_MIN), "type(v) is int and v == -2**63"},
      {SqlValue::uint64(UINT64_MAX), "type(v) is int and v == 2**64 - 1"},
      {SqlValue::float64(-0.5), "type(v) is float and v == -0.5"},
      {SqlValue::decimal("1.500"), "type(v) is Decimal and str(v) == '1.500'"},
      {SqlValue::text("h\xc3\xa9"), "v == 'h\\u00e9'"},
      {SqlValue::non_utf8_text({0xff, 0x41}), "v == b'\\xffA'"},
      {SqlValue::binary({}), "v == b''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    scope_.set("v", sql_value_to_py(c.value));
    // show yields the repr of the check, so a passing check prints as "True".
    EXPECT_EQ(scope_.show(c.check), "True");
  }
}

TEST_F(BindingValues, QueryResultDictionary) {
  ResultSet result;
  result.columns = {{"id", ColumnType::Int64}, {"name", ColumnType::Text}, {"x", ColumnType::Unknown}};
  result.rows = {{SqlValue::int64(1), SqlValue::text("a"), SqlValue::null()},
                 {SqlValue::int64(2), SqlValue::text("b"), SqlValue::decimal("2.50")}};
  scope_.set("d", query_result_to_dict({3, 5}, std::move(result)));
  // The dictionary's key order is part of the contract: shards, then columns, then rows.
  EXPECT_EQ(scope_.show("list(d)"), "['shards', 'columns', 'rows']");
  EXPECT_EQ(scope_.show("d['shards']"), "[3, 5]");
  // Column types appear as lower-case words, and a column whose type is unknown keeps its entry.
  EXPECT_EQ(scope_.show("[list(c.items()) for c in d['columns']]"),
            "[[('name', 'id'), ('type', 'int64')], [('name', 'name'), ('type', 'text')], "
            "[('name', 'x'), ('type', 'unknown')]]");
  EXPECT_EQ(scope_.show("d['rows']"), "[(1, 'a', None), (2, 'b', Decimal('2.50'))]");

  ResultSet empty;
  empty.columns = {{"n", ColumnType::Null}};
  // A result with columns but no rows still yields an empty rows list; this form takes the shards
  // from the QueryResult.
  scope_.set("e", query_result_to_dict(embedded::QueryResult{{0}, std::move(empty)}));
  EXPECT_EQ(scope_.show("e"), "{'shards': [0], 'columns': [{'name': 'n', 'type': 'null'}], 'rows': []}");

  // A stored decimal text that decimal.Decimal refuses fails the whole dictionary.
  ResultSet broken;
  broken.columns = {{"d", ColumnType::Decimal}};
  broken.rows = {{SqlValue::decimal("1.0")}, {SqlValue::decimal("not a number")}};
  // The first row converts, yet the second row's bad decimal text makes the whole call return
  // nullptr, with decimal's InvalidOperation pending.
  EXPECT_EQ(query_result_to_dict({0}, std::move(broken)), nullptr);
  EXPECT_EQ(take_raised().type, "InvalidOperation");
}

TEST_F(BindingValues, ExecuteResultDictionary) {
  // rows_affected at the unsigned 64-bit maximum must come back as an exact Python int, and a
  // missing key as None.
  scope_.set("d", execute_result_to_dict(embedded::ExecuteResult{7, 18446744073709551615ULL, std::nullopt}));
  EXPECT_EQ(scope_.show("d"), "{'shard': 7, 'rows_affected': 18446744073709551615, 'generated_key': None}");
  // A generated key of 2**63 is beyond int64, so this checks the unsigned path inside the nested
  // {"column", "value"} dictionary.
  embedded::ExecuteResult keyed{1, 1, embedded::GeneratedKey{"id", SqlValue::uint64(1ULL << 63)}};
  scope_.set("k", execute_result_to_dict(std::move(keyed)));
  EXPECT_EQ(scope_.show("k"),
            "{'shard': 1, 'rows_affected': 1, 'generated_key': {'column': 'id', 'value': 9223372036854775808}}");
}

TEST_F(BindingValues, CheckpointDictionary) {
  struct Case {
    embedded::ShardCheckpoint status;
    const char* expected;
  };
  // complete is expected exactly when counts are available and the checkpointed frames equal the
  // log frames: 10 of 10 is complete, 4 of 10 is not. Without counts it is never complete, even at
  // 0 of 0, and equal maximum counts are complete and print as exact integers.
  const Case cases[] = {
      {{0, false, true, 10, 10},
       "{'shard': 0, 'busy': False, 'counts_available': True, 'wal_frames': 10, 'checkpointed_frames': 10, "
       "'complete': True}"},
      {{1, true, true, 10, 4},
       "{'shard': 1, 'busy': True, 'counts_available': True, 'wal_frames': 10, 'checkpointed_frames': 4, "
       "'complete': False}"},
      // No counts: never complete, whatever the frame numbers say.
      {{2, true, false, 0, 0},
       "{'shard': 2, 'busy': True, 'counts_available': False, 'wal_frames': 0, 'checkpointed_frames': 0, "
       "'complete': False}"},
      {{3, false, true, UINT64_MAX, UINT64_MAX},
       "{'shard': 3, 'busy': False, 'counts_available': True, 'wal_frames': 18446744073709551615, "
       "'checkpointed_frames': 18446744073709551615, 'complete': True}"},
  };
  for (const Case& c : cases) {
    scope_.set("d", checkpoint_status_to_dict(c.status));
    EXPECT_EQ(scope_.show("d"), c.expected);
  }
}

}  // namespace
}  // namespace velkoro::python

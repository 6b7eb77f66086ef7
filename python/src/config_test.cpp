// Configuration resolution and request options of the binding, checked inside an embedded
// interpreter.
#include "config.h"

#include <gtest/gtest.h>

#include "embedded_python_test.h"

namespace velkoro::python {
namespace {

// Each test makes sure an embedded interpreter is running first, because the argument readers and
// take_raised work on Python objects and pending exceptions.
class BindingConfig : public ::testing::Test {
 protected:
  void SetUp() override { ensure_interpreter(); }
};

// Result limits map as {rows, bytes} and session limits as {prepared statements, portals, retained
// bound-value bytes}, in the field order of ConfigValues.
TEST_F(BindingConfig, ValidatedValuesMapOntoTheEngineConfiguration) {
  ConfigValues values;
  values.shards = 8;
  values.connections_per_shard = 2;
  values.queue_capacity_per_shard = 7;
  values.max_result_rows = 5;
  values.max_result_bytes = 6;
  values.max_prepared_statements_per_session = 9;
  values.max_portals_per_session = 10;
  values.max_retained_bound_value_bytes = 11;
  values.request_timeout_ms = 1500;
  values.shutdown_grace_ms = 1;
  Result<ValidatedConfig> validated = validate_config(values);
  ASSERT_TRUE(validated.has_value()) << validated.error().diagnostic();
  const core::EngineConfig& config = validated->config;
  EXPECT_EQ(validated->shards, 8);
  EXPECT_EQ(config.connections_per_shard(), 2u);
  EXPECT_EQ(config.queue_capacity_per_shard(), 7u);
  EXPECT_EQ(config.result_limits(), (core::ResultLimits{5, 6}));
  EXPECT_EQ(config.session_limits(), (core::SessionLimits{9, 10, 11}));
  // 1500 ms splits into 1 second plus 500000000 ns; the shutdown grace of 1 ms becomes 0 s plus
  // 1000000 ns.
  EXPECT_EQ(config.request_timeout(), core::Duration::from_secs_nanos(1, 500000000));
  EXPECT_EQ(config.shutdown_grace(), core::Duration::from_secs_nanos(0, 1000000));

  // 0 means no engine-wide request timeout, not a zero one.
  values.request_timeout_ms = 0;
  // The same values are reused with only the timeout changed, so every other check still passes
  // and only the zero case is tested.
  validated = validate_config(values);
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->config.request_timeout(), std::nullopt);
}

// Every field starts out of range, so the order of the messages shows the order of the checks.
TEST_F(BindingConfig, TheFirstFailingCheckIsReported) {
  ConfigValues all_bad;
  all_bad.shards = 1;
  all_bad.connections_per_shard = 0;
  all_bad.queue_capacity_per_shard = 0;
  all_bad.max_result_rows = 0;
  all_bad.max_result_bytes = 0;
  all_bad.max_prepared_statements_per_session = 0;
  all_bad.max_portals_per_session = 0;
  all_bad.max_retained_bound_value_bytes = 0;
  // 86400001 is one millisecond past the 86400000 upper bound, so the request timeout fails too.
  all_bad.request_timeout_ms = 86400001;
  all_bad.shutdown_grace_ms = 0;
  // Each step repairs the field that failed, so the next check in order reports.
  const char* expected[] = {
      "maximum result rows must be between 1 and 1000000",
      "maximum result bytes must be between 1 and 1073741824",
      "maximum prepared statements per session must be between 1 and 1024",
      "maximum portals per session must be between 1 and 1024",
      "maximum retained bound-value bytes must be between 1 and 1073741824",
      "connections per shard must be between 1 and 16",
      "queue capacity per shard must be between 1 and 1024",
      "request timeout must be between 1 and 86400000 milliseconds",
      "shutdown grace period must be between 1 and 86400000 milliseconds",
      "shard count must be between 2 and 64",
  };
  // There are nine repairs for ten messages: the shard count is the tenth check and is a uint16,
  // so the loop leaves it at 1, and the last iteration sees only the shard failure.
  std::uint64_t* repairs[] = {
      &all_bad.max_result_rows,
      &all_bad.max_result_bytes,
      &all_bad.max_prepared_statements_per_session,
      &all_bad.max_portals_per_session,
      &all_bad.max_retained_bound_value_bytes,
      &all_bad.connections_per_shard,
      &all_bad.queue_capacity_per_shard,
      &all_bad.request_timeout_ms,
      &all_bad.shutdown_grace_ms,
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    Result<ValidatedConfig> validated = validate_config(all_bad);
    ASSERT_FALSE(validated.has_value()) << i;
    EXPECT_EQ(validated.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(validated.error().diagnostic(), expected[i]);
    // 16 lies inside every range listed above; connections per shard allows 16 at most.
    if (i < std::size(repairs)) *repairs[i] = 16;
  }
  // With 64 shards and 16 connections per shard the pool totals 1024, above the 512 limit, so the
  // cross-field check fails after each single-field check has passed.
  all_bad.shards = 64;
  Result<ValidatedConfig> validated = validate_config(all_bad);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().diagnostic(),
            "configured connection pools for 64 shards must contain between 1 and 512 total active connections");
  // 32 × 16 = 512 connections sits exactly on the limit and is accepted.
  all_bad.shards = 32;
  EXPECT_TRUE(validate_config(all_bad).has_value());
}

TEST_F(BindingConfig, OpenArgumentsResolveToOneConfiguration) {
  ConfigValues custom;
  custom.shards = 2;
  custom.request_timeout_ms = 0;

  EXPECT_EQ(resolve_open_config(std::nullopt, std::nullopt), ConfigValues{});
  EXPECT_EQ(resolve_open_config(std::nullopt, custom), custom);
  // Shards alone changes only the shard count; the other nine fields keep their defaults.
  std::optional<ConfigValues> sharded = resolve_open_config(std::uint16_t{16}, std::nullopt);
  ASSERT_TRUE(sharded.has_value());
  ConfigValues expected;
  expected.shards = 16;
  EXPECT_EQ(*sharded, expected);

  // Both arguments fail even though each would be valid alone.
  EXPECT_EQ(resolve_open_config(std::uint16_t{4}, custom), std::nullopt);
  Raised both = take_raised();
  EXPECT_EQ(both.type, "InvalidArgumentError");
  EXPECT_EQ(both.message, "pass either shards or config to open a database, not both");

  // 65 fits the uint16 argument but exceeds 64, so validate_config reports it with its own shard
  // message.
  EXPECT_EQ(resolve_open_config(std::uint16_t{65}, std::nullopt), std::nullopt);
  Raised range = take_raised();
  EXPECT_EQ(range.type, "InvalidArgumentError");
  EXPECT_EQ(range.message, "shard count must be between 2 and 64");
}

TEST_F(BindingConfig, RequestOptions) {
  std::optional<core::RequestOptions> plain = build_request_options(std::nullopt, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->deadline, std::nullopt);
  EXPECT_EQ(plain->result_limits, std::nullopt);
  ASSERT_NE(plain->cancellation, nullptr);
  // A use count of 1 means the options hold the only reference, so the token was newly made and
  // not shared with another request.
  EXPECT_EQ(plain->cancellation.use_count(), 1);  // a fresh token nobody else holds

  core::SharedToken token = core::new_cancellation_token();
  // The deadline is computed from the clock inside the call, so it is bracketed between a reading
  // taken before the call and one taken after it.
  const auto before = platform::Clock::now();
  std::optional<core::RequestOptions> timed = build_request_options(2500, token);
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed->cancellation, token);
  ASSERT_TRUE(timed->deadline.has_value());
  EXPECT_GE(*timed->deadline, before + std::chrono::milliseconds(2500));
  EXPECT_LE(*timed->deadline, platform::Clock::now() + std::chrono::milliseconds(2500));

  struct Case {
    std::uint64_t timeout_ms;
    const char* message;
  };
  const Case cases[] = {
      {0, "request timeout must be greater than zero"},
      {UINT64_MAX, "request timeout is too large for the monotonic clock"},
  };
  // UINT64_MAX milliseconds cannot be added to the monotonic clock, so it fails differently from
  // zero; both calls pass a copy of `token`.
  for (const Case& c : cases) {
    EXPECT_EQ(build_request_options(c.timeout_ms, token), std::nullopt);
    Raised raised = take_raised();
    EXPECT_EQ(raised.type, "InvalidArgumentError");
    EXPECT_EQ(raised.message, c.message);
  }
  // The failed calls gave their share of the token back.
  timed.reset();
  // Once timed has released its share, only the local variable holds the token.
  EXPECT_EQ(token.use_count(), 1);
}

// The readers keep the interpreter's own exception type and message and add only a note naming the
// argument.
TEST_F(BindingConfig, CallArgumentsKeepTheInterpretersErrors) {
  Scope scope;
  struct Case {
    const char* expression;
    const char* type;
  };
  // Negative values and values of 2^64 or more are outside the uint64 range and give
  // OverflowError; a string or float is not converted and gives TypeError.
  const Case cases[] = {
      {"-1", "OverflowError"},
      {"2**64", "OverflowError"},
      {"'5'", "TypeError"},
      {"1.0", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    PyRef value = scope.eval(c.expression);
    ASSERT_TRUE(value);
    std::optional<std::uint64_t> timeout;
    EXPECT_EQ(read_timeout_ms_argument(value.get(), timeout), -1);
    Raised raised = take_raised();
    EXPECT_EQ(raised.type, c.type);
    EXPECT_EQ(raised.notes, std::vector<std::string>{"while processing 'timeout_ms'"});
  }
  // The optional starts out set, so the test shows that None resets it to nullopt and returns 0.
  std::optional<std::uint64_t> timeout = 3;
  EXPECT_EQ(read_timeout_ms_argument(Py_None, timeout), 0);
  EXPECT_EQ(timeout, std::nullopt);

  core::SharedToken token;
  PyRef not_a_token = scope.eval("object()");
  EXPECT_EQ(read_cancellation_argument(not_a_token.get(), token), -1);
  Raised raised = take_raised();
  EXPECT_EQ(raised.type, "TypeError");
  EXPECT_EQ(raised.message, "'object' object is not an instance of 'CancellationToken'");
  EXPECT_EQ(raised.notes, std::vector<std::string>{"while processing 'cancellation'"});

  // The token is made through the Python class, so the test uses the same object that Python code
  // would pass.
  PyRef python_token(PyObject_CallNoArgs(cancellation_token_class()));
  ASSERT_TRUE(python_token);
  ASSERT_EQ(read_cancellation_argument(python_token.get(), token), 0);
  // The Python object and the request share one engine token.
  EXPECT_EQ(token, cancellation_token_of(python_token.get()));
  // The cancel made on the Python side is seen through the engine token, because both refer to one
  // shared object.
  PyRef cancelled(PyObject_CallMethod(python_token.get(), "cancel", nullptr));
  EXPECT_TRUE(token->cancelled());

  std::optional<std::uint16_t> shards;
  // 70000 is above 65535, the largest uint16, so reading it fails.
  PyRef too_many = scope.eval("70000");
  EXPECT_EQ(read_shards_argument(too_many.get(), shards), -1);
  EXPECT_EQ(take_raised().notes, std::vector<std::string>{"while processing 'shards'"});
  std::optional<ConfigValues> config;
  // The same plain object is reused to show that the Config check names its own class in the
  // message.
  EXPECT_EQ(read_config_argument(not_a_token.get(), config), -1);
  Raised wrong_config = take_raised();
  EXPECT_EQ(wrong_config.message, "'object' object is not an instance of 'Config'");
  EXPECT_EQ(wrong_config.notes, std::vector<std::string>{"while processing 'config'"});
}

}  // namespace
}  // namespace velkoro::python

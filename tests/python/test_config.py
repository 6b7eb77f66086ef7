"""Config and CancellationToken as an application uses them."""

import threading
import weakref

import pytest

from velkoro import _velkoro
from velkoro._velkoro import CancellationToken, Config, InvalidArgumentError

DEFAULTS = {
    "shards": 4,
    "connections_per_shard": 4,
    "queue_capacity_per_shard": 32,
    "max_result_rows": 10000,
    "max_result_bytes": 16777216,
    "max_prepared_statements_per_session": 128,
    "max_portals_per_session": 128,
    "max_retained_bound_value_bytes": 16777216,
    "request_timeout_ms": 30000,
    "shutdown_grace_ms": 30000,
}


def test_defaults_and_repr():
    config = Config()
    assert {name: getattr(config, name) for name in DEFAULTS} == DEFAULTS
    assert all(type(getattr(config, name)) is int for name in DEFAULTS)
    assert repr(config) == "Config(shards=4, connections_per_shard=4, queue_capacity_per_shard=32)"
    custom = Config(shards=8, connections_per_shard=2, queue_capacity_per_shard=1, max_result_rows=5)
    assert repr(custom) == "Config(shards=8, connections_per_shard=2, queue_capacity_per_shard=1)"
    assert custom.max_result_rows == 5


def test_values_are_kept_as_given():
    class Index:
        def __index__(self):
            return 1000

    config = Config(request_timeout_ms=0, max_result_bytes=Index(), shutdown_grace_ms=86400000)
    assert config.request_timeout_ms == 0  # no engine-wide timeout
    assert config.max_result_bytes == 1000
    assert config.shutdown_grace_ms == 86400000


# (keywords, message): every bound of the engine's configuration.
BOUNDS = [
    ({"max_result_rows": 0}, "maximum result rows must be between 1 and 1000000"),
    ({"max_result_bytes": 1073741825}, "maximum result bytes must be between 1 and 1073741824"),
    ({"max_prepared_statements_per_session": 1025},
     "maximum prepared statements per session must be between 1 and 1024"),
    ({"max_portals_per_session": 0}, "maximum portals per session must be between 1 and 1024"),
    ({"max_retained_bound_value_bytes": 0},
     "maximum retained bound-value bytes must be between 1 and 1073741824"),
    ({"connections_per_shard": 17}, "connections per shard must be between 1 and 16"),
    ({"queue_capacity_per_shard": 0}, "queue capacity per shard must be between 1 and 1024"),
    ({"request_timeout_ms": 86400001}, "request timeout must be between 1 and 86400000 milliseconds"),
    ({"shutdown_grace_ms": 0}, "shutdown grace period must be between 1 and 86400000 milliseconds"),
    ({"shards": 1}, "shard count must be between 2 and 64"),
    ({"shards": 64, "connections_per_shard": 16},
     "configured connection pools for 64 shards must contain between 1 and 512 total active connections"),
    # The result limits are checked before the shard count.
    ({"max_result_rows": 0, "shards": 1}, "maximum result rows must be between 1 and 1000000"),
    ({"shards": 65, "shutdown_grace_ms": 0}, "shutdown grace period must be between 1 and 86400000 milliseconds"),
]


@pytest.mark.parametrize("keywords,message", BOUNDS)
def test_bounds(keywords, message):
    with pytest.raises(InvalidArgumentError) as raised:
        Config(**keywords)
    assert raised.value.args == (message,)


@pytest.mark.parametrize("keywords,error,argument", [
    ({"shards": None}, TypeError, "shards"),
    ({"shards": -1}, OverflowError, "shards"),
    # The conversion fails before any bound is looked at.
    ({"shards": 70000}, OverflowError, "shards"),
    ({"max_result_rows": 2**64}, OverflowError, "max_result_rows"),
    ({"request_timeout_ms": 1.5}, TypeError, "request_timeout_ms"),
    ({"shutdown_grace_ms": "10"}, TypeError, "shutdown_grace_ms"),
    # Values are read in the order of the settings, whatever the order of the keywords.
    ({"shutdown_grace_ms": None, "connections_per_shard": -5}, OverflowError, "connections_per_shard"),
])
def test_argument_errors_keep_their_type_and_name_the_argument(keywords, error, argument):
    with pytest.raises(error) as raised:
        Config(**keywords)
    assert type(raised.value) is error
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


def test_constructor_shape():
    with pytest.raises(TypeError):
        Config(4)
    with pytest.raises(TypeError, match="unexpected keyword argument 'shard'"):
        Config(shard=4)
    assert Config.__text_signature__.startswith("(*, shards=..., connections_per_shard=...")
    assert Config.__module__ == "velkoro._velkoro"


def test_config_is_immutable_and_compares_by_identity():
    config = Config()
    with pytest.raises(AttributeError):
        config.shards = 8
    with pytest.raises(AttributeError):
        config.extra = 1
    assert config.shards == 4
    assert config == config and config != Config()
    assert hash(config) != hash(Config()) or config is not Config()
    with pytest.raises(TypeError):
        weakref.ref(config)


@pytest.mark.parametrize("cls", [Config, CancellationToken, _velkoro.Cursor])
def test_classes_refuse_subclasses(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_cancellation_token():
    token = CancellationToken()
    assert token.cancelled is False
    assert repr(token) == "CancellationToken(cancelled=false)"
    assert token.cancel() is True
    assert token.cancel() is False
    assert token.cancelled is True
    assert repr(token) == "CancellationToken(cancelled=true)"
    with pytest.raises(AttributeError):
        token.cancelled = False
    with pytest.raises(TypeError):
        CancellationToken(True)
    with pytest.raises(TypeError):
        CancellationToken(cancelled=True)
    assert CancellationToken.__text_signature__ == "()"


def test_cancel_from_many_threads_succeeds_once():
    token = CancellationToken()
    results = []
    start = threading.Barrier(8)

    def cancel():
        start.wait(timeout=600)
        results.append(token.cancel())

    threads = [threading.Thread(target=cancel) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    assert sorted(results) == [False] * 7 + [True]
    assert token.cancelled


def test_module_lists_the_classes_after_the_exceptions():
    names = _velkoro.__all__
    assert names.index("CancellationToken") == 29
    assert names[29:32] == ["CancellationToken", "Config", "Cursor"]

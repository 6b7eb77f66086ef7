"""The module as an application imports it: version, exception classes, a quiet import."""

import subprocess
import sys
import textwrap

import pytest

import velkoro
from velkoro import _velkoro

# (class, base, code, retryable) in registration order.
EXCEPTIONS = [
    ("VelkoroError", "Exception", "velkoro_error", False),
    ("DataError", "VelkoroError", "velkoro_error", False),
    ("OperationalError", "VelkoroError", "velkoro_error", False),
    ("IntegrityError", "VelkoroError", "velkoro_error", False),
    ("ProgrammingError", "VelkoroError", "velkoro_error", False),
    ("InvalidArgumentError", "ProgrammingError", "invalid_argument", False),
    ("NumericOutOfRangeError", "DataError", "numeric_out_of_range", False),
    ("InvalidTextEncodingError", "DataError", "invalid_text_encoding", False),
    ("InvalidQueryError", "ProgrammingError", "invalid_query", False),
    ("UnsupportedError", "ProgrammingError", "unsupported", False),
    ("FailedPreconditionError", "OperationalError", "failed_precondition", False),
    ("TypeMismatchError", "DataError", "type_mismatch", False),
    ("ConstraintViolationError", "IntegrityError", "constraint_violation", False),
    ("UniqueViolationError", "ConstraintViolationError", "unique_violation", False),
    ("NotNullViolationError", "ConstraintViolationError", "not_null_violation", False),
    ("ForeignKeyViolationError", "ConstraintViolationError", "foreign_key_violation", False),
    ("CheckViolationError", "ConstraintViolationError", "check_violation", False),
    ("PermissionDeniedError", "OperationalError", "permission_denied", False),
    ("ReadOnlyError", "OperationalError", "read_only", False),
    ("BusyError", "OperationalError", "busy", True),
    ("CancelledError", "OperationalError", "cancelled", False),
    ("DeadlineExceededError", "OperationalError", "deadline_exceeded", False),
    ("LimitExceededError", "OperationalError", "limit_exceeded", False),
    ("ShuttingDownError", "OperationalError", "shutting_down", False),
    ("StorageFullError", "OperationalError", "storage_full", False),
    ("OutOfMemoryError", "OperationalError", "out_of_memory", False),
    ("StorageUnavailableError", "OperationalError", "storage_unavailable", False),
    ("DataCorruptionError", "OperationalError", "data_corruption", False),
    ("InternalError", "OperationalError", "internal", False),
]


def test_version():
    assert _velkoro.__version__ == "0.1.0a5"
    assert velkoro.__version__ == "0.1.0a5"


@pytest.mark.parametrize("name,base,code,retryable", EXCEPTIONS)
def test_exception_class(name, base, code, retryable):
    cls = getattr(_velkoro, name)
    expected_base = Exception if base == "Exception" else getattr(_velkoro, base)
    assert cls.__bases__ == (expected_base,)
    assert cls.__module__ == "velkoro._velkoro"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    # Each class carries its own attributes, not inherited ones.
    assert cls.__dict__["code"] == code
    assert cls.__dict__["retryable"] is retryable
    assert issubclass(cls, _velkoro.VelkoroError)
    assert getattr(velkoro, name) is cls


def test_only_busy_is_retryable():
    retryable = [name for name, *_ in EXCEPTIONS if getattr(_velkoro, name).retryable]
    assert retryable == ["BusyError"]


def test_hierarchy_examples():
    assert issubclass(_velkoro.UniqueViolationError, _velkoro.ConstraintViolationError)
    assert issubclass(_velkoro.UniqueViolationError, _velkoro.IntegrityError)
    assert issubclass(_velkoro.NumericOutOfRangeError, _velkoro.DataError)
    assert issubclass(_velkoro.InvalidArgumentError, _velkoro.ProgrammingError)
    assert issubclass(_velkoro.BusyError, _velkoro.OperationalError)


def test_exception_carries_one_argument_and_can_be_subclassed():
    exc = _velkoro.BusyError("database is locked")
    assert exc.args == ("database is locked",)
    assert str(exc) == "database is locked"
    assert exc.code == "busy" and exc.retryable is True

    class MyError(_velkoro.InternalError):
        pass

    with pytest.raises(_velkoro.OperationalError):
        raise MyError("x")


def test_all_lists_names_in_registration_order():
    names = [name for name, *_ in EXCEPTIONS]
    assert _velkoro.__all__[: len(names)] == names
    assert _velkoro.__all__[:5] == [
        "VelkoroError", "DataError", "OperationalError", "IntegrityError", "ProgrammingError"]
    assert _velkoro.__all__[-1] == "__version__"
    for name in _velkoro.__all__:
        assert hasattr(_velkoro, name)


def test_import_starts_no_thread_and_opens_no_file():
    script = textwrap.dedent("""
        import os, threading
        def tasks():
            return sorted(os.listdir("/proc/self/task"))
        def fds():
            return sorted(os.listdir("/proc/self/fd"))
        threads, native, files = threading.active_count(), tasks(), fds()
        import velkoro._velkoro
        assert threading.active_count() == threads, (threads, threading.active_count())
        assert tasks() == native, (native, tasks())
        # The extension's own file is mapped, not kept open.
        assert fds() == files, (files, fds())
        print("quiet")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "quiet"

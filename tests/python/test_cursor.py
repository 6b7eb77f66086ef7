"""The Cursor class as Python sees it. Cursors over real results are made by sessions; their
paging is also checked over built results in the binding's C++ tests."""

import pytest

from velkoro import _velkoro


def test_cursor_has_no_constructor():
    with pytest.raises(TypeError, match=r"^cannot create 'velkoro._velkoro.Cursor' instances$"):
        _velkoro.Cursor()
    assert _velkoro.Cursor.__module__ == "velkoro._velkoro"
    assert _velkoro.Cursor.__qualname__ == "Cursor"


def test_cursor_interface():
    for name in ("fetchone", "fetchmany", "fetchall", "close", "__enter__", "__exit__", "__iter__",
                 "__next__", "shards", "columns", "closed", "remaining"):
        assert hasattr(_velkoro.Cursor, name), name

"""Shared set-up of the whole-system tests: the `slow` marker, a watchdog over every test, and
helpers that read a data directory with Python's own sqlite3 module."""

import faulthandler
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

# No test may hang CI: a test still running after this long dumps every thread's stack and ends
# the run.
TEST_WATCHDOG_SECONDS = 900


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: takes tens of seconds (crash loops, load); skip locally with -m 'not slow'")


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(TEST_WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()

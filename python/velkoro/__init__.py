"""Velkoro: an embedded, sharded SQL database used in-process."""

from velkoro import _velkoro
from velkoro._velkoro import *  # noqa: F401,F403

__all__ = list(_velkoro.__all__)
__version__ = _velkoro.__version__

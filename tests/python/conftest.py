import warnings

import pytest

import tarnwick


@pytest.fixture
def store_path(tmp_path):
    """A path for a new store directory (not yet created)."""
    return str(tmp_path / "store")


class WarningLines:
    """The TarnwickWarnings raised so far in a test, as the lines the engine
    wrote; take() returns those not taken yet."""

    def __init__(self, record):
        self._record = record
        self._taken = 0

    def take(self):
        new = self._record[self._taken:]
        self._taken = len(self._record)
        return "".join(f"{w.message}\n" for w in new
                       if issubclass(w.category, tarnwick.TarnwickWarning))


@pytest.fixture
def tw_warnings():
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        yield WarningLines(record)

import pytest


@pytest.fixture
def store_path(tmp_path):
    """A path for a new store directory (not yet created)."""
    return str(tmp_path / "store")

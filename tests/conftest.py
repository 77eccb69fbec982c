import os
import sys

import pytest

# Under pytest-xdist every core already runs a worker: a numeric library that
# starts a thread per core in each of them (PyTorch, LightGBM through OpenMP)
# only makes the workers wait for each other.  Set before any of them loads.
if os.environ.get("PYTEST_XDIST_WORKER"):
    for _var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(_var, "1")

# Tests import the package from the source tree.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
# Test modules sit in a folder per subsystem; pytest puts a test's own folder on
# the path, and helpers shared across folders live in tests/support.
SUPPORT = os.path.join(ROOT, "tests", "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

_EXTENSION_CANDIDATES = [
    os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension"),
    os.path.join(ROOT, "kelvo_duckdb", "sovra.duckdb_extension"),
]


def pytest_collection_modifyitems(config, items):
    """Keep the tests that share a module- or class-scoped fixture on one worker.

    With ``--dist loadgroup`` pytest-xdist sends a group to a single worker, so an
    expensive shared fixture (a generated model, a corpus of queries) is built
    once instead of once per worker that happens to receive one of its tests.
    """
    for item in items:
        if item.get_closest_marker("xdist_group") is not None:
            continue
        info = getattr(item, "_fixtureinfo", None)
        if info is None:
            continue
        shared = any(defs and defs[-1].scope in ("module", "class") for defs in info.name2fixturedefs.values())
        if shared:
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))


def _find_extension():
    env = os.environ.get("SOVRA_EXTENSION_PATH")
    if env:
        return env
    from kelvo_duckdb.model_connection import for_running_duckdb

    for path in _EXTENSION_CANDIDATES:
        path = for_running_duckdb(path)
        if os.path.isfile(path):
            return path
    return None


@pytest.fixture(scope="session")
def sovra_extension_path():
    """Path of the built sovra extension; the build must have produced it."""
    path = _find_extension()
    if path is None:
        pytest.fail("sovra.duckdb_extension is not built: run `pip install -e .` first")
    return path


@pytest.fixture
def sovra_con(sovra_extension_path):
    """A fresh in-memory DuckDB connection with the sovra extension loaded."""
    from kelvo_duckdb.duckdb_release import open_database

    con = open_database(":memory:", {"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
    yield con
    con.close()


@pytest.fixture
def sovra_model(sovra_extension_path, monkeypatch):
    """A fresh in-memory Model with the sovra extension loaded."""
    import warnings

    from kelvo_duckdb.model import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    assert m.extension_loaded
    yield m
    m.con.close()


@pytest.fixture
def model(monkeypatch):
    """A fresh in-memory Model that runs with or without the sovra extension."""
    import warnings

    from kelvo_duckdb.model import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(require_extension=False)
    yield m
    m.con.close()


@pytest.fixture
def logged(caplog):
    """What the package logged on its ``kelvo_duckdb`` logger, read as printed text.

    Calling it returns the messages since the last call, one line each (as
    ``capsys.readouterr().out`` would hold them), and starts afresh.
    """
    import logging

    caplog.set_level(logging.DEBUG, logger="kelvo_duckdb")

    def read():
        text = "".join(r.getMessage() + "\n" for r in caplog.records if r.name.startswith("kelvo_duckdb"))
        caplog.clear()
        return text

    return read

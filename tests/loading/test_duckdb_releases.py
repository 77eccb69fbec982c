"""Which DuckDB releases the package runs on, and what a model says on any other.

The supported range is the package's own duckdb requirement, read here from pyproject.toml with
`packaging` (the oracle); scripts/test.sh also runs this file in a virtualenv whose duckdb is below the
range, where the model must name the release it found and the range it needs.
"""

import logging
import os
import tomllib

import duckdb
import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from kelvo_duckdb.duckdb_release import unsupported_duckdb_message
from kelvo_duckdb.model import Model

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _declared():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as handle:
        texts = tomllib.load(handle)["project"]["dependencies"]
    return next(Requirement(text) for text in texts if Requirement(text).name == "duckdb").specifier


DECLARED = _declared()
RUNNING_SUPPORTED = Version(duckdb.__version__) in DECLARED


@pytest.mark.parametrize("release,supported", [
    ("1.5.5", True), ("1.5.6", True), ("2.0.0", True), ("2.0.1", True),
    ("1.5.4", False), ("1.4.4", False), ("0.10.3", False), ("2.1.0", False), ("3.0.0", False),
])
def test_the_releases_the_package_runs_on(release, supported):
    assert (Version(release) in DECLARED) is supported  # the declared range is the one these cases name
    message = unsupported_duckdb_message(release)
    if supported:
        assert message is None
        return
    assert "DuckDB " + release + ":" in message
    for spec in DECLARED:  # each bound of the range, as pip takes it
        assert str(spec) in message
    assert "pip install 'duckdb" in message


def test_the_running_release_is_supported_here_or_refused_by_name(caplog):
    if RUNNING_SUPPORTED:
        m = Model("releases")
        assert m.extension_loaded
        m.con.execute("CREATE TABLE t AS SELECT 1 AS a")
        assert m.con.execute("SELECT a FROM t").fetchall() == [(1,)]
        return
    # A release outside the range (scripts/test.sh runs this under DuckDB 1.5.4): the error says why, and
    # the log does not say it again.
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kelvo_duckdb"), pytest.raises(RuntimeError) as raised:
        Model("releases")
    assert not [r for r in caplog.records if duckdb.__version__ in r.getMessage()]
    text = str(raised.value)
    assert text.startswith("Model(): ")
    assert "DuckDB " + duckdb.__version__ + ":" in text
    assert all(str(spec) in text for spec in DECLARED)
    assert "make release" not in text and ".duckdb/" not in text
    # Without the extension required, the model opens degraded and the log says why, once.
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kelvo_duckdb"):
        m = Model("releases", require_extension=False)
    assert not m.extension_loaded
    why = [r.getMessage() for r in caplog.records if duckdb.__version__ in r.getMessage()]
    assert why and all(str(spec) in why[0] for spec in DECLARED)
    m.con.execute("CREATE TABLE t AS SELECT 1 AS a")
    assert m.con.execute("SELECT a FROM t").fetchall() == [(1,)]


def _footer(path):
    """The metadata fields of an extension file's last 512 bytes, as DuckDB reads them (last field first)."""
    with open(path, "rb") as handle:
        handle.seek(-512, os.SEEK_END)
        block = handle.read(256)
    fields = [block[i:i + 32].rstrip(b"\0").decode("ascii") for i in range(0, 256, 32)]
    magic, platform, api_version, extension_version, abi_type = fields[::-1][:5]
    return {"magic": magic, "platform": platform, "api": api_version, "abi": abi_type}


def _builds_for_the_running_release():
    from kelvo_duckdb import model_connection as mc

    picked = {}
    for name, candidates in (("sovra", mc._sovra_candidates()), ("anofox_tabfm", mc._tabfm_candidates())):
        picked[name] = next(path for path, from_env in candidates if not from_env and os.path.isfile(path))
    return picked


@pytest.mark.skipif(not RUNNING_SUPPORTED, reason="the running DuckDB is outside the range: no build loads")
@pytest.mark.parametrize("name", ["sovra", "anofox_tabfm"])
def test_the_build_picked_for_the_running_release_asks_for_a_c_api_it_offers_and_loads(name):
    path = _builds_for_the_running_release()[name]
    meta = _footer(path)
    running = Version(duckdb.__version__)
    assert meta["magic"] == "4"
    assert meta["api"].startswith("v")
    asked = Version(meta["api"][1:])
    if meta["abi"] == "C_STRUCT":
        # The stable API: any release at or after the one the build asks for hands it that API's table.
        assert asked <= running
        assert asked in DECLARED  # built on a release of the range, so no release of the range is too old for it
    else:
        # A release's unstable API: only that exact release.
        assert meta["abi"] == "C_STRUCT_UNSTABLE" and asked == running
    # Plain DuckDB (no model) loads it and lists what it registers.
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    try:
        con.execute("LOAD '%s'" % path.replace("'", "''"))
        loaded = con.execute("SELECT loaded FROM duckdb_extensions() WHERE extension_name = ?", [name]).fetchall()
        assert loaded == [(True,)]
        prefix = "sovra_" if name == "sovra" else "tabfm_"
        count = con.execute("SELECT count(*) FROM duckdb_functions() WHERE function_name LIKE ?",
                            [prefix + "%"]).fetchone()[0]
        assert count > 0
    finally:
        con.close()

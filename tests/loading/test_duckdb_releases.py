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
    # A release outside the range (scripts/test.sh runs this under DuckDB 1.5.4).
    with pytest.raises(RuntimeError) as raised:
        Model("releases")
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

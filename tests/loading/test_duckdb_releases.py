"""Which DuckDB releases the package runs on, and what a model says on any other.

The supported range is the package's own duckdb requirement, read here from pyproject.toml with
`packaging` (the oracle); scripts/test.sh also runs this file in a virtualenv whose duckdb is below the
range, where the model must name the release it found and the range it needs.
"""

import logging
import os
import tomllib
import warnings

import duckdb
import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from kelvo_duckdb import not_
from kelvo_duckdb.duckdb_release import later_release_hint, unsupported_duckdb_message
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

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
    # A release outside the range (scripts/test.sh runs this under the release just below it): the error
    # says why, and the log does not say it again.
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


# Rows of a (id, ax) and b (bid, f0a_id, f1a_id): missing links and a missing value on both sides.
_A_ROWS = [(1, 1), (2, 2), (3, None)]
_B_ROWS = [(1, 1, 2), (2, 2, None), (3, 3, 1), (4, None, 2), (5, 2, 1)]
# A write through m.con after the first answer: b 5 loses its second link, b 2 gains one to the missing value.
_WRITE = "UPDATE b SET f1a_id = CASE bid WHEN 5 THEN NULL WHEN 2 THEN 3 ELSE f1a_id END"


def _negated_comparison_rows(b_rows=_B_ROWS):
    """(x, y) of every pair of B where not_(y.f0a.ax == x.f1a.ax) holds, by brute force: a missing left side
    satisfies it, a missing right side does not (the comparison is unknown there)."""
    ax = dict(_A_ROWS)
    kept = []
    for x, _x0, x1 in b_rows:
        for y, y0, _y1 in b_rows:
            left, right = ax.get(y0), ax.get(x1)
            if left is None or (right is not None and left != right):
                kept.append((x, y))
    return sorted(kept)


def _written(b_rows):
    return [(bid, f0, None if bid == 5 else 3 if bid == 2 else f1) for bid, f0, f1 in b_rows]


def _declared_links(m):
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {Integer:ax}")
    B = m.Concept("B", identify_by={"bid": Integer})
    m.Property(f"{B} refers {A:f0a}")
    m.Property(f"{B} refers {A:f1a}")
    m.con.executemany("INSERT INTO a (id, ax) VALUES (?, ?)", _A_ROWS)
    m.con.executemany("INSERT INTO b (bid, f0a_id, f1a_id) VALUES (?, ?, ?)", _B_ROWS)
    return A, B


def _pairs(b_rows):
    return _negated_comparison_rows(b_rows)


def _counts(b_rows):
    """(x, how many y the negation holds for) of every x."""
    held = _negated_comparison_rows(b_rows)
    return sorted((x, sum(1 for pair in held if pair[0] == x)) for x, _x0, _x1 in b_rows)


def _with_itself(b_rows):
    """(x,) of every x the negation holds for with y the same row."""
    return sorted((x,) for x, y in _negated_comparison_rows(b_rows) if x == y)


def _not_with_itself(b_rows):
    return sorted((x,) for x, _x0, _x1 in b_rows if (x,) not in _with_itself(b_rows))


# How a user asks for rows the negation decides, each a reader of its answer (asked again after a write),
# and the brute-force rows of it.
def _as_query(m, B, x, y):
    return m.where(not_(y.f0a.ax == x.f1a.ax)).select(x.bid.alias("x"), y.bid.alias("y")).to_df


def _as_rule(m, B, x, y):
    Pair = m.Concept("Pair", identify_by={"x": Integer, "y": Integer})
    m.where(not_(y.f0a.ax == x.f1a.ax)).define(Pair.new(x=x.bid, y=y.bid))
    return m.select(Pair.x, Pair.y).to_df


def _as_embedded_count(m, B, x, y):
    return m.select(x.bid, m.where(not_(y.f0a.ax == x.f1a.ax)).select(agg.count(y))).to_df


def _as_isin(m, B, x, y):
    return m.where(x.bid.isin(m.where(not_(y.f0a.ax == x.f1a.ax)).select(y.bid))).select(x.bid).to_df


def _as_not_in(m, B, x, y):
    return m.where(x.bid.not_in(m.where(not_(y.f0a.ax == x.f1a.ax)).select(y.bid))).select(x.bid).to_df


_ROADS = {
    "query": (_as_query, _pairs),
    "rule": (_as_rule, _pairs),
    "embedded count": (_as_embedded_count, _counts),
    "isin over a query": (_as_isin, _with_itself),
    "not_in over a query": (_as_not_in, _not_with_itself),
}


@pytest.mark.skipif(not RUNNING_SUPPORTED, reason="the running DuckDB is outside the range: no model opens")
@pytest.mark.parametrize("road", list(_ROADS))
def test_a_negation_over_an_outer_join_reading_the_enclosing_row_answers_on_every_release(road):
    """not_(y.f0a.ax == x.f1a.ax) compiles to an outer join inside the negation whose condition reads a
    variable bound outside it, which DuckDB 1.x cannot plan as such: every supported release answers the
    brute-force rows, as a query, as a rule, in an embedded query and in isin / not_in over a query, before
    and after a write through m.con."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("decorrelation")
    try:
        _A, B = _declared_links(m)
        ask, oracle = _ROADS[road]
        answer = ask(m, B, B.ref(), B.ref())
        for b_rows in (_B_ROWS, _written(_B_ROWS)):
            if b_rows is not _B_ROWS:
                m.con.execute(_WRITE)
            got = sorted(tuple(int(v) for v in row) for row in answer().itertuples(index=False))
            assert got == oracle(b_rows)
    finally:
        m.close()


@pytest.mark.parametrize("version,text,what,names", [
    ("1.5.5", "Not implemented Error: Non-inner join on correlated columns not supported", "query", True),
    ("1.5.5", "Invalid Input Error: Not implemented Error: Non-inner join on correlated columns not supported",
     "rule", True),
    ("1.5.5", "Not implemented Error: Cannot perform non-inner join on subquery!", "query", True),
    ("1.5.5", "Invalid Input Error: Not implemented Error: Cannot perform non-inner join on subquery!", "rule",
     True),
    ("1.5.5", "Binder Error: Referenced column \"x\" not found", "query", False),
    ("2.0.1", "Not implemented Error: Non-inner join on correlated columns not supported", "query", False),
    ("2.0.1", "Not implemented Error: Cannot perform non-inner join on subquery!", "query", False),
])
def test_a_refusal_of_duckdb_1_that_a_later_release_runs_names_the_release_to_install(version, text, what, names):
    """A shape DuckDB 1.x cannot plan and no rewrite of the compiler reaches yet is refused naming the
    running release, the query or rule, and the pip command of a release that runs it; any other error,
    and any error of DuckDB 2, gets no such hint."""
    hint = later_release_hint(text, version=version, what=what)
    if not names:
        assert hint is None
        return
    upper = [str(spec) for spec in DECLARED if spec.operator.startswith("<")]
    assert hint.startswith("DuckDB %s cannot run this %s (" % (version, what))
    assert hint.endswith("DuckDB 2 runs it: pip install 'duckdb>=2.0," + ",".join(upper) + "'.")

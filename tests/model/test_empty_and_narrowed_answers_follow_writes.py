"""Answers a warm query keeps, empty ones and those an evaluation narrowed to the query's identifiers
served, follow every write that gives them rows.

The model: towns and roads, with ``reaches`` derived by rules over the roads. Each query's answer is
asked for until it is warm, a writer then gives it rows (past the wrapper, through it, or by a rule
added), and the next answers must equal the rows hand SQL finds on a connection of its own: a recursive
query over the roads as that connection reads them.
"""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Model
from town_roads import ROAD_TABLE as ROADS_TABLE, town_road_parts

ROADS = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]
# Roads a writer adds: town 6 reaches on, and town 1 is reached.
ADDED = [(6, 7), (7, 1)]


def _model(path, requirement):
    m = Model(db_path=path) if path else Model()
    Town, road, reaches = town_road_parts(m, ROADS, 8)
    if requirement:
        m.require(Town.id >= 0, name="known_towns")
    return m, Town, road, reaches


def _reached_from(town):
    def build(Town, road, reaches, m):
        a, b = Town.ref(), Town.ref()
        return m.where(reaches(a, b), a.id == town).select(b.id)
    return build


def _reaching_1(Town, road, reaches, m):
    a, b = Town.ref(), Town.ref()
    return m.where(reaches(a, b), b.id == 1).select(a.id)


def _roads_from_6(Town, road, reaches, m):
    a, b = Town.ref(), Town.ref()
    return m.where(road(a, b), a.id == 6).select(b.id)


# (the query, its hand SQL over the ``reaches`` rows or the roads (``r(s, t)``), whether the model has a
# requirement). The first answers are empty but the last case's, which an evaluation narrowed to town 5
# serves as it does town 6's.
CASES = {
    "derived rows, pinned by the first town": (_reached_from(6), "SELECT t FROM r WHERE s = 6", False),
    "derived rows, pinned by the second town": (_reaching_1, "SELECT s FROM r WHERE t = 1", False),
    "stored rows": (_roads_from_6, "SELECT target_id FROM " + ROADS_TABLE + " WHERE source_id = 6", False),
    "derived rows, with a requirement": (_reached_from(6), "SELECT t FROM r WHERE s = 6", True),
    "derived rows of a narrowed evaluation, not empty": (_reached_from(5), "SELECT t FROM r WHERE s = 5", False),
}

WRITERS = ["second connection", "DuckDB's appender", "through m.con", "a rule added"]


def _other_connection(m, path):
    if path is None:
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


def _hand(m, path, sql, reversed_roads):
    """The rows ``sql`` gives on a connection of its own, ``r`` being the closure the rules derive."""
    base = "SELECT source_id, target_id FROM " + ROADS_TABLE
    if reversed_roads:
        base += " UNION SELECT target_id, source_id FROM " + ROADS_TABLE
    con = _other_connection(m, path)
    try:
        rows = con.execute(
            "WITH RECURSIVE r(s, t) AS (" + base + " UNION SELECT e.source_id, r.t FROM " + ROADS_TABLE
            + " AS e JOIN r ON e.target_id = r.s) " + sql).fetchall()
    finally:
        con.close()
    return sorted(int(v) for (v,) in rows)


def _write(kind, m, path, parts):
    Town, road, reaches = parts
    if kind == "second connection":
        con = _other_connection(m, path)
        con.executemany("INSERT INTO " + ROADS_TABLE + " VALUES (?, ?)", [list(r) for r in ADDED])
        con.close()
    elif kind == "DuckDB's appender":
        m.con.raw_connection.append(ROADS_TABLE, pd.DataFrame(ADDED, columns=["source_id", "target_id"]))
    elif kind == "through m.con":
        m.con.execute("INSERT INTO " + ROADS_TABLE + " VALUES (6, 7), (7, 1)")
    elif kind == "a rule added":
        # Every road leads back too: town 6 reaches town 5, and town 2 reaches town 1.
        x, y = Town.ref(), Town.ref()
        m.where(road(x, y)).define(reaches(y, x))
    else:
        raise AssertionError(kind)


def _answer(query):
    return sorted(int(v) for v in query.to_df().iloc[:, 0].tolist())


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_kept_answer_follows_a_write_that_gives_it_rows(place, case, kind, tmp_path):
    path = None if place == "memory" else str(tmp_path / "towns.db")
    build, sql, requirement = CASES[case]
    m, Town, road, reaches = _model(path, requirement)
    parts = (Town, road, reaches)
    query = build(Town, road, reaches, m)
    before = _hand(m, path, sql, False)
    assert before == ([6] if case.endswith("not empty") else [])
    # Warm: the same query object and one built afresh, each asked more than once.
    for ask in (query, query, build(Town, road, reaches, m), query):
        assert _answer(ask) == before
    _write(kind, m, path, parts)
    after = _hand(m, path, sql, kind == "a rule added")
    if not case.startswith("stored") or kind != "a rule added":
        assert after != before
    for ask in (query, build(Town, road, reaches, m), query):
        assert _answer(ask) == after
    # A write through m.con that takes the rows away again: the answer follows it back.
    m.con.execute("DELETE FROM " + ROADS_TABLE + " WHERE source_id IN (6, 7)")
    back = _hand(m, path, sql, kind == "a rule added")
    for ask in (query, query):
        assert _answer(ask) == back
    m.close()

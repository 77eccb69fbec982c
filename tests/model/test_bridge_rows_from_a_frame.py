"""A relationship's bridge rows written from a DataFrame through ``m.con``, as a user writes them.

Such a write names the bridge's two key columns, so the connection announces its pairs to the extension
in the write's own statement (DuckDB 2) or from its rows read back (DuckDB 1.x), and answers the caller
with the row count DuckDB gives for the write itself. Whatever the road, the next query answers every pair
the write left, other connections' writes before it included, and a write the table refuses leaves the
table and the next query as they were. Oracle: the bridge read by hand and the pairs worked out with
pandas from the frames.
"""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

STORED = [(1, 2), (2, 3), (3, 4)]
TABLE = "rel_town_dest_town"
INSERT = "INSERT INTO " + TABLE + " (source_id, target_id) SELECT s, t FROM links"


def _towns(path):
    m = Model(db_path=path) if path else Model()
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    m.define(*[Town.new(id=i) for i in range(1, 10)])
    legs = m.data(pd.DataFrame(STORED, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    a, b = Town.ref(), Town.ref()
    return m, m.where(road(a, b)).select(a.id, b.id)


def _answered(query):
    return sorted((int(s), int(t)) for s, t in query.to_df().values.tolist())


def _held(m):
    return sorted(m.con.raw_connection.execute("SELECT source_id, target_id FROM " + TABLE).fetchall())


def _registered(m, links):
    m.con.register("links", links)
    try:
        return m.con.execute(INSERT).fetchall()
    finally:
        m.con.unregister("links")


def _named_in_scope(m, links):
    # The frame is a variable of the caller's: DuckDB finds it where the caller's statement runs.
    return m.con.execute(INSERT).fetchall()


def _with_a_parameter(m, links):
    m.con.register("links", links)
    try:
        return m.con.execute(INSERT + " WHERE s >= ?", [int(links.s.min())]).fetchall()
    finally:
        m.con.unregister("links")


def _moved_by_update(m, links):
    # Each frame row moves the road leaving its town to a new destination (the frame's sources are
    # sources of stored roads, one road each).
    m.con.register("links", links)
    try:
        return m.con.execute("UPDATE " + TABLE + " SET target_id = links.t FROM links WHERE "
                             + TABLE + ".source_id = links.s").fetchall()
    finally:
        m.con.unregister("links")


# (the statement's road, the frame, the pairs the table holds after it from those before it)
WRITES = {
    "a registered frame": (_registered, pd.DataFrame({"s": [4, 5, 9], "t": [5, 6, 1]}),
                           lambda held, f: held + list(zip(f.s, f.t))),
    "a frame in the caller's scope": (_named_in_scope, pd.DataFrame({"s": [6, 7], "t": [7, 8]}),
                                      lambda held, f: held + list(zip(f.s, f.t))),
    "a parameter beside the frame": (_with_a_parameter, pd.DataFrame({"s": [8, 5], "t": [9, 9]}),
                                     lambda held, f: held + list(zip(f.s, f.t))),
    "an UPDATE from a frame": (_moved_by_update, pd.DataFrame({"s": [1, 3], "t": [9, 8]}),
                               lambda held, f: [(s, dict(zip(f.s, f.t)).get(s, t)) for s, t in held]),
}


@pytest.fixture(params=["memory", "file"])
def path(request, tmp_path):
    return None if request.param == "memory" else str(tmp_path / "bridge.db")


def _second_connection(m, path):
    if path is None:
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


@pytest.mark.parametrize("outside", [False, True], ids=["alone", "after another connection's write"])
@pytest.mark.parametrize("case", list(WRITES))
def test_the_next_query_answers_the_pairs_a_frame_wrote(path, case, outside):
    write, links, moved = WRITES[case]
    m, query = _towns(path)
    assert _answered(query) == sorted(STORED)
    held = list(STORED)
    if outside:
        other = _second_connection(m, path)
        other.execute("INSERT INTO " + TABLE + " VALUES (2, 7)")
        other.close()
        held.append((2, 7))
    expected = sorted(moved(held, links))
    counted = write(m, links)
    # The caller gets DuckDB's answer for the write: the number of rows it wrote or changed.
    changed = len(set(expected) - set(held)) if case.startswith("an UPDATE") else len(links)
    assert counted == [(changed,)]
    assert _held(m) == expected
    assert _answered(query) == expected
    # Another write after the query is answered too: nothing the first left stands in its way.
    m.con.execute("INSERT INTO " + TABLE + " (source_id, target_id) VALUES (9, 9)").fetchall()
    assert _answered(query) == sorted(expected + [(9, 9)])
    m.close()


@pytest.mark.parametrize("links", [
    pd.DataFrame({"s": [5, 2], "t": [6, 3]}),     # a pair the bridge holds
    pd.DataFrame({"s": [5, 5], "t": [6, 6]}),     # a pair twice in the frame
], ids=["held already", "twice in the frame"])
def test_a_refused_frame_leaves_the_table_and_the_next_query_as_they_were(path, links):
    m, query = _towns(path)
    assert _answered(query) == sorted(STORED)
    m.con.register("links", links)
    try:
        with pytest.raises(duckdb.ConstraintException):
            m.con.execute(INSERT)
    finally:
        m.con.unregister("links")
    assert _held(m) == sorted(STORED)
    assert _answered(query) == sorted(STORED)
    # The next write goes through and the query follows it.
    assert _registered(m, pd.DataFrame({"s": [5], "t": [6]})) == [(1,)]
    assert _answered(query) == sorted(STORED + [(5, 6)])
    m.close()

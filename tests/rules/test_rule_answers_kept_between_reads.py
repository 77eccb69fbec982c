"""A large answer of the rules read again while nothing moved, and the frames a caller got before.

The walk of a chain of 100 nodes (4,950 pairs, a result read into Arrow) is read by ``to_df()``; the
caller changes the frame it got in place; then something happens, or nothing: a write through ``m.con``,
a write from a raw cursor or a second connection to the facts or to the derived pairs themselves, a
statement from a raw cursor that only reads. Each next ``to_df()`` must hold the recursive CTE's rows,
read by hand on DuckDB's own connection, whatever the caller did to the frames it got before, and a
change to one of those frames reaches no later one. And after links are taken away through ``m.con``
(a few pairs with each, from the answer's end or its middle, or thousands), and put back, each next
``to_df()`` holds the CTE's rows and every frame handed over before is as it was handed.
"""

import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from linked_nodes import linked_nodes

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CTE = f"""WITH RECURSIVE tc(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT tc.s, l.target_id FROM tc JOIN {LINKS} l ON l.source_id = tc.t)
    SELECT s, t FROM tc"""
NODES = 110
CHAIN = [(i, i + 1) for i in range(99)]


def chain_model(path):
    m, Node, _ = linked_nodes(path, NODES, CHAIN)
    x, y, z = (Node.ref(n) for n in "xyz")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    a, b = Node.ref("a"), Node.ref("b")
    return m, m.where(a.reaches(b)).select(a.id, b.id)


def _set_cell(df):
    df.iloc[0, 0] = -1


def _column_replaced(df):
    df[df.columns[1]] = -7


def _rows_dropped(df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a caller's pandas may deprecate inplace: the change is the point
        df.drop(index=df.index[:500], inplace=True)


def _sorted(df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        df.sort_values(list(df.columns), ascending=False, inplace=True)


def _renamed_and_widened(df):
    df.columns = ["p", "q"]
    df["r"] = 1


MUTATIONS = {
    "a cell set": _set_cell,
    "a column replaced": _column_replaced,
    "rows dropped in place": _rows_dropped,
    "sorted in place": _sorted,
    "renamed and a column added": _renamed_and_widened,
}


def _through_proxy(m, _path, edge):
    m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(edge))


def _raw_cursor_edge(m, _path, edge):
    cursor = m.con.raw_connection.cursor()
    cursor.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(edge))
    cursor.close()


def _second_connection_edge(m, path, edge):
    con = duckdb.connect(path, config=SAME_CONFIG)
    con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(edge))
    con.close()


def _second_connection_pair_deleted(m, path, _edge):
    # A derived pair taken away behind the rules' back: the rules put it back.
    con = duckdb.connect(path, config=SAME_CONFIG)
    con.execute(f"DELETE FROM {REACHES} WHERE source_id = 0 AND target_id = 50")
    con.close()


def _raw_pair_moved(m, _path, _edge):
    # The same count of rows, one of them other than the rules derive.
    m.con.raw_connection.cursor().execute(f"UPDATE {REACHES} SET target_id = 105 WHERE source_id = 3 AND target_id = 9")


def _raw_read_only(m, _path, _edge):
    m.con.raw_connection.execute(f"SELECT count(*) FROM {REACHES}").fetchall()


def _nothing(m, _path, _edge):
    pass


BETWEEN = {
    "nothing": _nothing,
    "an edge inserted through m.con": _through_proxy,
    "an edge inserted from a raw cursor": _raw_cursor_edge,
    "an edge inserted from a second connection": _second_connection_edge,
    "a derived pair deleted from a second connection": _second_connection_pair_deleted,
    "a derived pair moved from a raw cursor": _raw_pair_moved,
    "a raw statement that only reads": _raw_read_only,
}
CASES = ([(mutation, "nothing") for mutation in MUTATIONS]
         + [("a cell set", between) for between in BETWEEN if between != "nothing"]
         + [("sorted in place", "an edge inserted through m.con"),
            ("renamed and a column added", "a raw statement that only reads")])


def _rows(df):
    return Counter(df.itertuples(index=False, name=None))


@pytest.mark.parametrize("mutation, between", CASES, ids=[" / ".join(case) for case in CASES])
def test_each_answer_holds_the_ctes_rows_whatever_the_caller_did_to_the_frames_before(
        sovra_extension_path, mutation, between, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "kept_answers.db")
    m, query = chain_model(path)

    def oracle():
        return Counter(m.con.raw_connection.execute(CTE).fetchall())

    rows = _rows

    try:
        handed = []
        # The first read, then one with nothing between: both hold the walk.
        for _ in range(2):
            df = query.to_df()
            handed.append((df, df.copy(deep=True)))
            assert rows(df) == oracle()
        MUTATIONS[mutation](handed[-1][0])
        edges = iter([(99, 100), (100, 101), (101, 102)])
        BETWEEN[between](m, path, next(edges))
        got = query.to_df()
        assert rows(got) == oracle()
        assert len(got.columns) == 2
        MUTATIONS[mutation](got)
        # Read again with nothing between, and once more after a write of the model's own.
        assert rows(query.to_df()) == oracle()
        _through_proxy(m, path, next(edges))
        again = query.to_df()
        assert rows(again) == oracle()
        assert rows(query.to_df()) == oracle()
        # The frames handed over before the caller's change are as they were handed.
        for before, copy in handed[:-1]:
            pd.testing.assert_frame_equal(before, copy)
    finally:
        m.con.close()


@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_frame_read_twice_with_nothing_between_is_a_frame_of_its_own(sovra_extension_path, place, tmp_path,
                                                                      monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = chain_model(None if place == "memory" else str(tmp_path / "twice.db"))
    try:
        first = query.to_df()
        expected = Counter(m.con.raw_connection.execute(CTE).fetchall())
        second, third = query.to_df(), query.to_df()
        second.iloc[:, 0] = 0
        _rows_dropped(second)
        assert Counter(third.itertuples(index=False, name=None)) == expected
        assert Counter(first.itertuples(index=False, name=None)) == expected
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected
    finally:
        m.con.close()


def _insert(edge):
    return ("INSERT INTO " + LINKS + " VALUES (?, ?)", list(edge))


def _delete(edge):
    return ("DELETE FROM " + LINKS + " WHERE source_id = ? AND target_id = ?", list(edge))


# Each a series of writes through m.con, a to_df() after each.
SERIES = {
    "a link added past the end, then taken away": [_insert((99, 100)), _delete((99, 100))],
    "a link added, taken away, added and taken away again": [
        _insert((99, 100)), _delete((99, 100)), _insert((99, 100)), _insert((100, 101)), _delete((99, 100))],
    "a link near the end taken away, a few hundred pairs with it": [_delete((96, 97)), _insert((99, 100))],
    "a link in the middle taken away, thousands of pairs with it": [_delete((49, 50)), _insert((49, 50))],
    "a link taken away and put back": [_delete((97, 98)), _insert((97, 98)), _delete((0, 1)), _insert((0, 1))],
    "a shortcut added, then a link it bridges taken away": [_insert((10, 20)), _delete((15, 16)), _delete((10, 20))],
}


@pytest.mark.parametrize("series", list(SERIES))
def test_each_answer_after_a_link_taken_away_holds_the_ctes_rows(sovra_extension_path, series, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = chain_model(None)
    try:
        handed = []
        for _ in range(2):
            df = query.to_df()
            assert _rows(df) == Counter(m.con.raw_connection.execute(CTE).fetchall())
            handed.append((df, df.copy(deep=True)))
        for step, (sql, params) in enumerate(SERIES[series]):
            m.con.execute(sql, params)
            df = query.to_df()
            assert _rows(df) == Counter(m.con.raw_connection.execute(CTE).fetchall()), (step, sql, params)
            assert list(df.columns) == list(handed[0][0].columns)
            handed.append((df, df.copy(deep=True)))
            # Read again with nothing between: the same rows.
            assert _rows(query.to_df()) == _rows(df)
        for step, (before, copy) in enumerate(handed):
            assert before.equals(copy), step
    finally:
        m.con.close()

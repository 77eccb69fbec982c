"""A large answer of the rules read after links are taken away through ``m.con``, and put back.

The walk of a chain of 100 nodes (4,950 pairs, a result read into Arrow) is read by ``to_df()``, then a
series of writes through ``m.con`` each followed by the next ``to_df()``: a link added and taken away again,
a link near the chain's end taken away (a few hundred pairs gone, from the middle of the answer), a link in
the middle taken away (thousands of pairs gone), a link taken away and put back. Each answer must hold the
recursive CTE's rows, read by hand on DuckDB's own connection, and every frame handed over before must be
as it was handed.
"""

from collections import Counter

import pytest

from linked_nodes import linked_nodes

LINKS = "rel_node_links_to_node"
CTE = f"""WITH RECURSIVE tc(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT tc.s, l.target_id FROM tc JOIN {LINKS} l ON l.source_id = tc.t)
    SELECT s, t FROM tc"""
NODES = 110
CHAIN = [(i, i + 1) for i in range(99)]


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
    m, Node, _ = linked_nodes(None, NODES, CHAIN)
    x, y, z = (Node.ref(n) for n in "xyz")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    a, b = Node.ref("a"), Node.ref("b")
    query = m.where(a.reaches(b)).select(a.id, b.id)

    def oracle():
        return Counter(m.con.raw_connection.execute(CTE).fetchall())

    def rows(df):
        return Counter(df.itertuples(index=False, name=None))

    try:
        handed = []
        for _ in range(2):
            df = query.to_df()
            assert rows(df) == oracle()
            handed.append((df, df.copy(deep=True)))
        for step, (sql, params) in enumerate(SERIES[series]):
            m.con.execute(sql, params)
            df = query.to_df()
            assert rows(df) == oracle(), (step, sql, params)
            assert list(df.columns) == list(handed[0][0].columns)
            handed.append((df, df.copy(deep=True)))
            # Read again with nothing between: the same rows.
            assert rows(query.to_df()) == rows(df)
        for step, (before, copy) in enumerate(handed):
            assert before.equals(copy), step
    finally:
        m.con.close()

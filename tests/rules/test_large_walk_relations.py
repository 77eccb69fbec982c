"""Walks of odd and of even length as two relations whose rules read each other, on a graph large
enough that their first evaluation fills the empty head tables before their keys are added.

Every answer (the first, then after writes through ``m.con``, another connection and DuckDB's
appender) must hold the rows of one hand-written recursive CTE with the parity as a column, as a
multiset, and so must the heads' tables. The heads keep what they were made with and what the user
added to them: their definition, their primary key (a repeated row is refused), an index or a
comment of the user's.
"""

import random
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

ADJACENT = "rel_node_adjacent_to_node"
HEADS = {True: "rel_node_odd_walk_to_node", False: "rel_node_even_walk_to_node"}
WALKS = f"""WITH RECURSIVE w(x, y, odd) AS (SELECT source_id, target_id, TRUE FROM {ADJACENT}
        UNION SELECT w.x, e.target_id, NOT w.odd FROM w JOIN {ADJACENT} e ON e.source_id = w.y)
    SELECT x, y, odd FROM w"""
COMPONENTS, SIZE = 2600, 12


def components(rng):
    """Undirected edges (both ways) inside components of SIZE nodes: most hold an odd cycle, some none."""
    edges = set()
    for component in range(COMPONENTS):
        base = component * SIZE
        for _ in range(10):
            a, b = rng.randrange(SIZE), rng.randrange(SIZE)
            if a != b:
                edges |= {(base + a, base + b), (base + b, base + a)}
    return sorted(edges)


def user_index(con):
    con.execute(f"CREATE INDEX user_odd_targets ON {HEADS[True]} (target_id)")


def user_comment(con):
    con.execute(f"COMMENT ON TABLE {HEADS[False]} IS 'walks kept by the rules'")


@pytest.mark.parametrize("before", [None, user_index, user_comment],
                         ids=["heads-as-made", "an-index-on-a-head", "a-comment-on-a-head"])
def test_walks_of_both_parities_equal_the_recursive_cte_from_the_first_read_on(
        sovra_extension_path, monkeypatch, before):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    rng = random.Random(85)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("large_walks")
    Node = m.Concept("Node", identify_by={"id": Integer})
    adjacent = m.Relationship(f"{Node} adjacent to {Node}")
    m.Relationship(f"{Node} odd walk to {Node}")
    m.Relationship(f"{Node} even walk to {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(COMPONENTS * SIZE + 1)})).id))
    edges = components(rng)
    f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
    m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, z, u, v = (Node.ref(n) for n in "xyzuv")
    m.where(x.adjacent_to(y)).define(x.odd_walk_to(y))
    m.where(x.even_walk_to(z), z.adjacent_to(y)).define(x.odd_walk_to(y))
    m.where(x.odd_walk_to(z), z.adjacent_to(y)).define(x.even_walk_to(y))
    raw = m.con._con
    if before is not None:
        before(raw)
    catalog = ("SELECT table_name, sql, comment, (SELECT list(index_name ORDER BY index_name) FROM duckdb_indexes() i "
               "WHERE i.table_name = t.table_name) FROM duckdb_tables() t WHERE table_name IN (?, ?) ORDER BY 1")
    made = raw.execute(catalog, list(HEADS.values())).fetchall()
    other = raw.cursor()  # another connection to the same database, outside the wrapper
    queries = {odd: m.where(getattr(u, f"{'odd' if odd else 'even'}_walk_to")(v)).select(u.id, v.id)
               for odd in HEADS}

    def check():
        want = Counter(raw.execute(WALKS).fetchall())
        got = Counter((s, t, odd) for odd, query in queries.items()
                      for s, t in query.to_df().itertuples(index=False, name=None))
        assert got == want
        stored = Counter((s, t, odd) for odd, table in HEADS.items()
                         for s, t in raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
        assert stored == want
        return want

    first = check()
    assert min(Counter(odd for _, _, odd in first).values()) > 100_000
    assert raw.execute(catalog, list(HEADS.values())).fetchall() == made
    s, t, odd = min(first)
    with pytest.raises(duckdb.ConstraintException):
        other.execute(f"INSERT INTO {HEADS[odd]} VALUES (?, ?)", [s, t])
    last = COMPONENTS * SIZE
    writes = [
        (m.con, f"INSERT INTO {ADJACENT} VALUES (0, {SIZE}), ({SIZE}, 0)"),  # two components joined
        (other, f"DELETE FROM {ADJACENT} WHERE source_id IN (1, 2) OR target_id IN (1, 2)"),
        (other, pd.DataFrame({"source_id": [last, 5 * SIZE], "target_id": [5 * SIZE, last]})),
        (m.con, f"INSERT INTO {ADJACENT} SELECT source_id + 1, target_id FROM {ADJACENT} "
                f"WHERE source_id % {SIZE} = 3 AND target_id % {SIZE} <> 4 ON CONFLICT DO NOTHING"),
    ]
    for con, write in writes:
        if isinstance(write, str):
            con.execute(write)
        else:
            con.append(ADJACENT, write)
        check()
    assert raw.execute(catalog, list(HEADS.values())).fetchall() == made
    m.con.close()

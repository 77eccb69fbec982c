"""Relations derived by recursive rules over one undirected graph (walks of odd and of even length as
two relations whose rules read each other, the closure, same generation), on a graph large enough
that their first evaluation fills the empty head tables before their keys are added.

Every answer (the first, then after writes through ``m.con``, another connection and DuckDB's
appender, and after a load once the rules exist) must hold the rows of a hand-written recursive CTE (for the walks, one with the parity as a
column), as a multiset, and so must the heads' tables. The heads keep what they were made with and
what the user added to them: their definition, their primary key (a repeated row is refused), an
index or a comment of the user's, a comment or a default on a column.
"""

import random
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

ADJACENT = "rel_node_adjacent_to_node"
# Per program: its head tables by the tag the CTE gives their rows, and the CTE (x, y, tag).
PROGRAMS = {
    "walks": ({True: "rel_node_odd_walk_to_node", False: "rel_node_even_walk_to_node"},
              f"""WITH RECURSIVE w(x, y, odd) AS (SELECT source_id, target_id, TRUE FROM {ADJACENT}
        UNION SELECT w.x, e.target_id, NOT w.odd FROM w JOIN {ADJACENT} e ON e.source_id = w.y)
    SELECT x, y, odd FROM w"""),
    "closure": ({True: "rel_node_reaches_node"},
                f"""WITH RECURSIVE tc(x, y) AS (SELECT source_id, target_id FROM {ADJACENT}
        UNION SELECT tc.x, e.target_id FROM tc JOIN {ADJACENT} e ON e.source_id = tc.y)
    SELECT x, y, TRUE FROM tc"""),
    "same generation": ({True: "rel_node_same_generation_node"},
                        f"""WITH RECURSIVE sg(x, y) AS (
        SELECT a.source_id, b.source_id FROM {ADJACENT} a JOIN {ADJACENT} b ON a.target_id = b.target_id
        UNION SELECT a.source_id, b.source_id FROM sg JOIN {ADJACENT} a ON a.target_id = sg.x
            JOIN {ADJACENT} b ON b.target_id = sg.y)
    SELECT x, y, TRUE FROM sg"""),
}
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


def user_index(con, heads):
    con.execute(f"CREATE INDEX user_targets ON {heads[0]} (target_id)")


def user_comment(con, heads):
    con.execute(f"COMMENT ON TABLE {heads[-1]} IS 'pairs kept by the rules'")


def user_column_comment(con, heads):
    con.execute(f"COMMENT ON COLUMN {heads[0]}.target_id IS 'where the walk ends'")


def user_column_default(con, heads):
    con.execute(f"ALTER TABLE {heads[-1]} ALTER COLUMN target_id SET DEFAULT 0")


def define_rules(m, program, Node):
    """The program's rules; returns its heads' members by the tag the CTE gives their rows."""
    x, y, z, p, a, b = (Node.ref(n) for n in "xyzpab")
    if program == "walks":
        m.where(x.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.even_walk_to(z), z.adjacent_to(y)).define(x.odd_walk_to(y))
        m.where(x.odd_walk_to(z), z.adjacent_to(y)).define(x.even_walk_to(y))
        return {True: "odd_walk_to", False: "even_walk_to"}
    if program == "closure":
        m.where(x.adjacent_to(y)).define(x.reaches(y))
        m.where(x.adjacent_to(z), z.reaches(y)).define(x.reaches(y))
        return {True: "reaches"}
    m.where(x.adjacent_to(p), y.adjacent_to(p)).define(x.same_generation(y))
    m.where(x.adjacent_to(a), y.adjacent_to(b), a.same_generation(b)).define(x.same_generation(y))
    return {True: "same_generation"}


@pytest.mark.parametrize("program, before", [
    ("walks", None), ("walks", user_index), ("walks", user_comment), ("walks", user_column_comment),
    ("closure", None), ("closure", user_index), ("closure", user_column_default),
    ("same generation", None), ("same generation", user_comment),
], ids=["walks-heads-as-made", "walks-an-index-on-a-head", "walks-a-comment-on-a-head",
        "walks-a-comment-on-a-column-of-a-head", "closure-head-as-made", "closure-an-index-on-the-head",
        "closure-a-default-on-a-column-of-the-head", "same-generation-head-as-made",
        "same-generation-a-comment-on-the-head"])
def test_derived_pairs_equal_the_recursive_cte_from_the_first_read_on(sovra_extension_path, monkeypatch,
                                                                      program, before):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    heads, cte = PROGRAMS[program]
    rng = random.Random(85)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("large_walks")
    Node = m.Concept("Node", identify_by={"id": Integer})
    adjacent = m.Relationship(f"{Node} adjacent to {Node}")
    for head in ("odd walk to", "even walk to", "reaches", "same generation"):
        m.Relationship(f"{Node} {head} {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(COMPONENTS * SIZE + 1)})).id))
    edges = components(rng)
    f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
    m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    members = define_rules(m, program, Node)
    u, v = Node.ref("u"), Node.ref("v")
    raw = m.con.raw_connection
    if before is not None:
        before(raw, list(heads.values()))
    catalog = ("SELECT table_name, sql, comment, (SELECT list(index_name ORDER BY index_name) FROM duckdb_indexes() i "
               "WHERE i.table_name = t.table_name), (SELECT list((column_name, comment, column_default) ORDER BY "
               "column_index) FROM duckdb_columns() c WHERE c.table_name = t.table_name) FROM duckdb_tables() t "
               "WHERE list_contains(?, table_name) ORDER BY 1")
    made = raw.execute(catalog, [list(heads.values())]).fetchall()
    assert len(made) == len(heads)
    other = raw.cursor()  # another connection to the same database, outside the wrapper
    queries = {tag: m.where(getattr(u, member)(v)).select(u.id, v.id) for tag, member in members.items()}

    def check():
        want = Counter(raw.execute(cte).fetchall())
        got = Counter((s, t, tag) for tag, query in queries.items()
                      for s, t in query.to_df().itertuples(index=False, name=None))
        assert got == want
        stored = Counter((s, t, tag) for tag, table in heads.items()
                         for s, t in raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
        assert stored == want
        return want

    first = check()
    assert min(Counter(tag for _, _, tag in first).values()) > 100_000
    assert raw.execute(catalog, [list(heads.values())]).fetchall() == made
    s, t, tag = min(first)
    with pytest.raises(duckdb.ConstraintException):
        other.execute(f"INSERT INTO {heads[tag]} VALUES (?, ?)", [s, t])
    last = COMPONENTS * SIZE

    def load():  # a load once the rules exist: two more components joined
        g = m.data(pd.DataFrame({"s": [7 * SIZE, 9 * SIZE + 1], "t": [9 * SIZE + 1, 7 * SIZE]}))
        m.define(adjacent(Node.lookup(id=g.s), Node.lookup(id=g.t)))

    writes = [
        lambda: m.con.execute(f"INSERT INTO {ADJACENT} VALUES (0, {SIZE}), ({SIZE}, 0)"),  # two components joined
        lambda: other.execute(f"DELETE FROM {ADJACENT} WHERE source_id IN (1, 2) OR target_id IN (1, 2)"),
        lambda: other.append(ADJACENT, pd.DataFrame({"source_id": [last, 5 * SIZE], "target_id": [5 * SIZE, last]})),
        lambda: m.con.execute(f"INSERT INTO {ADJACENT} SELECT source_id + 1, target_id FROM {ADJACENT} "
                              f"WHERE source_id % {SIZE} = 3 AND target_id % {SIZE} <> 4 ON CONFLICT DO NOTHING"),
        load,
    ]
    for write in writes:
        write()
        check()
    assert raw.execute(catalog, [list(heads.values())]).fetchall() == made
    m.con.close()

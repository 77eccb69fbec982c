"""Reading a relation that recursive rules derived, right after they wrote it.

The evaluation that writes a set of pairs knows whether every end it wrote is a key
of the concept's table; while nothing has been written since, the next read takes a
pair's ends for the entities' keys without joining the concept's table. Any later
write through the connection (to the facts, to the concept's table, to the relation's
own table) makes the read join again, without reading the rows to find out. Every
answer is compared, as a multiset, with hand-written SQL that joins every end to the
node table.
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"

NODE_IDS = list(range(1, 31)) + [10**12, -(2**40)]

# The facts as the rules see them: rows whose two ends are nodes.
FACT_ROWS = "SELECT source_id AS s, target_id AS t FROM {table} WHERE source_id IN (SELECT id FROM node) " \
            "AND target_id IN (SELECT id FROM node)"
ORACLES = {
    "closure": (REACHES, LINKS, f"""
        WITH RECURSIVE l AS ({FACT_ROWS.format(table=LINKS)}),
        r(s, t) AS (SELECT s, t FROM l UNION SELECT l.s, r.t FROM l JOIN r ON l.t = r.s)
        SELECT s, t FROM r"""),
    "same generation": (SAME_GEN, CHILD, f"""
        WITH RECURSIVE c AS ({FACT_ROWS.format(table=CHILD)}),
        sg(x, y) AS (SELECT a.s, b.s FROM c a JOIN c b ON a.t = b.t
            UNION SELECT a.s, b.s FROM sg JOIN c a ON a.t = sg.x JOIN c b ON b.t = sg.y)
        SELECT x, y FROM sg"""),
}
# What a read of the stored relation answers: its rows whose two ends are nodes.
STORED = "SELECT source_id, target_id FROM {table} WHERE source_id IN (SELECT id FROM node) " \
         "AND target_id IN (SELECT id FROM node)"


def multiset(rows):
    return Counter(tuple(r) for r in rows)


def build(program):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("derived_pairs_read")
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node}")
    child_of = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": NODE_IDS})).id))
    if program == "closure":
        # Two chains joined into a cycle, a self-loop, the far keys linked in.
        edges = [(i, i + 1) for i in range(1, 20)] + [(20, 5), (25, 26), (26, 27), (27, 25), (29, 29),
                                                      (10**12, 1), (30, -(2**40))]
        f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
        m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    else:
        edges = [(i, (i - 1) // 3 + 1) for i in range(2, 31)] + [(10**12, 30), (-(2**40), 29)]
        f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
        m.define(child_of(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, z, p, a, b = (Node.ref(n) for n in "xyzpab")
    if program == "closure":
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    else:
        m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
        m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    relation = "reaches" if program == "closure" else "same_generation"
    return m, lambda: m.where(getattr(u, relation)(v)).select(u.id, v.id)


def asserted_key_compiles(m):
    return m.con.execute("SELECT sovra_asserted_key_compile_count()").fetchone()[0]


def read(m, query):
    """(rows as a multiset, whether the read's compile took the ends for keys)."""
    before = asserted_key_compiles(m)
    frame = query().to_df()
    return multiset(frame.itertuples(index=False, name=None)), asserted_key_compiles(m) > before


# Writes through the connection after the first read, and whether the rules run again before the
# next one (with auto_evaluate_rules off they do not: the stored rows are read as they stand).
WRITES = {
    "a fact added": (False, "INSERT INTO {facts} VALUES (29, 1)"),
    "a fact whose end is no node": (False, "INSERT INTO {facts} VALUES (3, 777)"),
    "a node deleted": (False, "DELETE FROM node WHERE id = 4"),
    "a node deleted, rules not run": (True, "DELETE FROM node WHERE id = 4"),
    "a stored pair whose end is no node, rules not run": (True, "INSERT INTO {head} VALUES (2, 888), (999, 3)"),
    "a stored pair deleted, rules not run": (True, "DELETE FROM {head} WHERE source_id = 2"),
}


@pytest.mark.parametrize("program", sorted(ORACLES))
@pytest.mark.parametrize("write", sorted(WRITES))
def test_a_derived_relation_reads_as_its_rows_joined_to_the_nodes(sovra_extension_path, monkeypatch, program, write):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = build(program)
    head, facts, oracle = ORACLES[program]
    try:
        # Facts whose ends are not nodes, written before the rules first run: the rules leave them out.
        m.con.execute(f"INSERT INTO {facts} VALUES (1, 555), (556, 2), (557, 558)")
        expected = multiset(m.con.execute(oracle).fetchall())
        got, took_keys = read(m, query)
        assert got == expected and len(expected) > 40
        assert took_keys  # the evaluation found every end a node: no join
        again, took_keys = read(m, query)  # the cached plan
        assert again == expected

        stale, statement = WRITES[write]
        if stale:
            m.auto_evaluate_rules = False
        m.con.execute(statement.format(facts=facts, head=head))
        for _ in range(2):  # a fresh compile, then the cached plan
            got, took_keys = read(m, query)
            if stale:
                assert got == multiset(m.con.execute(STORED.format(table=head)).fetchall())
                assert not took_keys
            else:
                assert got == multiset(m.con.execute(oracle).fetchall())
        if stale:
            m.auto_evaluate_rules = True
            m.con.execute("INSERT INTO node (id) VALUES (4000)")  # any write: the rules run again
            got, _ = read(m, query)
            assert got == multiset(m.con.execute(oracle).fetchall())
    finally:
        m.con.close()


def test_nodes_deleted_inside_a_transaction_are_left_out_of_the_next_read(sovra_extension_path, monkeypatch):
    """The rules read committed rows only; the read inside the transaction joins the nodes it sees."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = build("closure")
    try:
        expected = multiset(m.con.execute(ORACLES["closure"][2]).fetchall())
        got, took_keys = read(m, query)
        assert got == expected and took_keys
        # A write in an open transaction is seen by the read that follows in it, not by the rules.
        m.con.execute("BEGIN")
        m.con.execute("DELETE FROM node WHERE id IN (7, 26)")
        m.auto_evaluate_rules = False
        got, took_keys = read(m, query)
        assert got == multiset(m.con.execute(STORED.format(table=REACHES)).fetchall())
        assert not took_keys and not any(7 in row or 26 in row for row in got)
        m.con.execute("ROLLBACK")
        m.auto_evaluate_rules = True
        got, _ = read(m, query)
        assert got == expected
    finally:
        m.con.close()


def test_a_relation_over_a_concept_with_subtypes_reads_the_subtypes_entities(sovra_extension_path, monkeypatch):
    """Entities of a subtype live in its own table: a pair's end that is one of them is no key of the
    node table, and the read still returns the pair."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("derived_pairs_subtype")
    try:
        Node = m.Concept("Node", identify_by={"id": Integer})
        Hub = m.Concept("Hub", extends=[Node])
        links = m.Relationship(f"{Node} links to {Node}")
        m.Relationship(f"{Node} reaches {Node}")
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(1, 11))})).id))
        m.define(Hub.new(id=m.data(pd.DataFrame({"id": [100, 101]})).id))
        edges = [(1, 2), (2, 100), (100, 3), (3, 101), (101, 1), (5, 6)]
        f = m.data(pd.DataFrame({"s": [s for s, _ in edges], "t": [t for _, t in edges]}))
        m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
        x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        u, v = Node.ref("u"), Node.ref("v")
        keys = "SELECT id FROM node UNION ALL SELECT id FROM hub"
        oracle = f"""
            WITH RECURSIVE l AS (SELECT source_id AS s, target_id AS t FROM {LINKS}
                WHERE source_id IN ({keys}) AND target_id IN ({keys})),
            r(s, t) AS (SELECT s, t FROM l UNION SELECT l.s, r.t FROM l JOIN r ON l.t = r.s)
            SELECT s, t FROM r"""
        for write in (None, f"INSERT INTO {LINKS} VALUES (6, 101)"):
            if write:
                m.con.execute(write)
            got, _ = read(m, lambda: m.where(u.reaches(v)).select(u.id, v.id))
            expected = multiset(m.con.execute(oracle).fetchall())
            assert got == expected and any(100 in row for row in expected)
    finally:
        m.con.close()

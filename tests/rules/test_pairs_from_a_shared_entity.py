"""Rules whose first pairs join two ends through one shared entity (siblings under a parent, cousins
through two relationships), written the ways a user writes them, against hand-written recursive SQL.

The engine finds such pairs from the rows of the two relationships and, after a write, only the
pairs the written rows start. Every answer after every kind of write (insert, delete, update of a
row; through ``m.con``, through another connection and DuckDB's appender) must hold the recursive
CTE's rows, read on DuckDB's own connection, as a multiset; and so must the head's table.
"""

import random
import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

CHILD = "rel_node_child_of_node"
ADOPTED = "rel_node_adopted_by_node"
PARENT = "rel_node_parent_of_node"
SAME_GEN = "rel_node_same_generation_node"


def cte(base, step_left, step_right):
    """Pairs (x, y): a base row, or two rows leading from a pair of the relation to x and to y."""
    return f"""
        WITH RECURSIVE sg(x, y) AS ({base}
            UNION SELECT l.source_id, r.source_id FROM sg JOIN {step_left} l ON l.target_id = sg.x
                JOIN {step_right} r ON r.target_id = sg.y)
        SELECT x, y FROM sg"""


def siblings(left, right):
    return f"SELECT l.source_id, r.source_id FROM {left} l JOIN {right} r ON l.target_id = r.target_id"


# The parent's side of child_of, kept as its own table: parent_of(p, x) holds child_of(x, p).
PARENT_AS_CHILD = f"(SELECT target_id AS source_id, source_id AS target_id FROM {PARENT})"


def define_siblings(m, Node, rel):
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))


def define_siblings_as_calls(m, Node, rel):
    # The relationship called as a function of both ends, the shared entity named first.
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(rel["child_of"](y, p), rel["child_of"](x, p)).define(rel["same_generation"](x, y))
    m.where(rel["child_of"](x, a), rel["child_of"](y, b), a.same_generation(b)).define(x.same_generation(y))


def define_from_the_parents_side(m, Node, rel):
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(p.parent_of(x), p.parent_of(y)).define(x.same_generation(y))
    m.where(a.parent_of(x), b.parent_of(y), a.same_generation(b)).define(x.same_generation(y))


def define_cousins(m, Node, rel):
    # One end through each of two relationships.
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.adopted_by(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.adopted_by(b), a.same_generation(b)).define(x.same_generation(y))


def define_grandparents_siblings(m, Node, rel):
    # A third call on the shared entity: its pairs are read as the rule's own rows.
    x, y, p, g, a, b = (Node.ref(n) for n in ("x", "y", "p", "g", "a", "b"))
    m.where(x.child_of(p), y.child_of(p), p.child_of(g)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))


# (define, the recursive CTE, the tables the writes reach)
CASES = {
    "siblings": (define_siblings, cte(siblings(CHILD, CHILD), CHILD, CHILD), [CHILD]),
    "siblings as calls": (define_siblings_as_calls, cte(siblings(CHILD, CHILD), CHILD, CHILD), [CHILD]),
    "from the parent's side": (
        define_from_the_parents_side,
        cte(siblings(PARENT_AS_CHILD, PARENT_AS_CHILD), PARENT_AS_CHILD, PARENT_AS_CHILD), [PARENT]),
    "cousins through two relationships": (
        define_cousins, cte(siblings(CHILD, ADOPTED), CHILD, ADOPTED), [CHILD, ADOPTED]),
    "siblings whose parent has a parent": (
        define_grandparents_siblings,
        cte(siblings(CHILD, CHILD) + f" JOIN {CHILD} g ON g.source_id = l.target_id", CHILD, CHILD), [CHILD]),
}


def forest(ids, rng):
    """(child, parent) rows of a few random trees."""
    order = list(ids)
    rng.shuffle(order)
    return [(child, order[rng.randrange(max(0, i - 6), i)]) for i, child in enumerate(order) if i % 10]


@pytest.mark.parametrize("case", sorted(CASES))
def test_pairs_through_a_shared_entity_equal_the_recursive_cte_after_every_kind_of_write(
        sovra_extension_path, monkeypatch, case):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    define, oracle_sql, tables = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("shared_entity_pairs")
    Node = m.Concept("Node", identify_by={"id": Integer})
    rel = {name: m.Relationship(f"{Node} {name.replace('_', ' ')} {Node}")
           for name in ("child_of", "adopted_by", "parent_of", "same_generation")}
    rng = random.Random(case)
    ids = list(range(60))
    m.define(Node.new(id=m.data(pd.DataFrame({"id": ids})).id))
    rows = forest(ids, rng)
    for name, table_rows in (("child_of", rows), ("adopted_by", forest(ids, rng)),
                             ("parent_of", [(p, c) for c, p in rows])):
        f = m.data(pd.DataFrame({"s": [s for s, _ in table_rows], "t": [t for _, t in table_rows]}))
        m.define(rel[name](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    define(m, Node, rel)
    u, v = Node.ref("u"), Node.ref("v")
    query = m.where(u.same_generation(v)).select(u.id, v.id)
    other = m.con.raw_connection.cursor()  # another connection to the same database, outside the wrapper

    def check():
        expected = Counter(m.con.raw_connection.execute(oracle_sql).fetchall())
        assert Counter(query.to_df().itertuples(index=False, name=None)) == expected
        assert Counter(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {SAME_GEN}").fetchall()) == expected
        return expected

    def absent_pair(table):
        held = set(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
        return next(p for p in ((rng.choice(ids), rng.choice(ids)) for _ in iter(int, 1)) if p not in held)

    def insert(con, table):
        con.execute(f"INSERT INTO {table} VALUES (?, ?)", list(absent_pair(table)))

    def delete(con, table):
        con.execute(f"DELETE FROM {table} WHERE rowid = (SELECT min(rowid) FROM {table})")

    def update(con, table):
        # A row moved to another entity at its second end (a child given another parent).
        s, t = absent_pair(table)
        con.execute(f"UPDATE {table} SET target_id = ? WHERE rowid = (SELECT max(rowid) FROM {table}) "
                    f"AND NOT EXISTS (SELECT 1 FROM {table} WHERE source_id = "
                    f"(SELECT source_id FROM {table} ORDER BY rowid DESC LIMIT 1) AND target_id = ?)", [t, t])

    def append(con, table):
        s, t = absent_pair(table)
        con.append(table, pd.DataFrame({"source_id": [s], "target_id": [t]}))

    def new_entity(con, table):
        new = max(ids) + 1
        ids.append(new)
        con.execute(f"INSERT INTO {Node.table_name} (id) VALUES (?)", [new])
        con.execute(f"INSERT INTO {table} VALUES (?, ?), (?, ?)", [new, ids[3], ids[4], new])

    first = check()
    assert len(first) > len(rows)
    writes = [insert, insert, delete, insert, update, new_entity, insert, delete, update, append, insert]
    for step, write in enumerate(writes):
        for table in tables:
            write(m.con if step % 3 else other, table)
        check()
    m.con.close()

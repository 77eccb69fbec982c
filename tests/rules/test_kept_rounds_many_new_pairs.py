"""The rules' kept rounds after one edge written through ``m.con`` that makes many pairs at once.

Two families under two parents: the written edge gives a child of the first parent the second parent
too, so the next evaluation adds that child's pairs with each of the second parent's children, both
ways. Deleting the edge again takes them out. The number of those pairs runs across the most the
evaluation writes out in its own statement (512: more are staged in a table first), and the keys run
to both ends of BIGINT. One edge whose removal cuts many pairs: more than the
rounds take out before they derive the relation afresh, and fewer. Then a forest of tens of thousands of pairs, edges put in and taken out one or a
few at a time between reads (the kept pairs are then looked up by their ends, through retractions too).
Every frame and the relation's table are compared with the recursive CTE, read by hand on DuckDB's own
connection.
"""

import random
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

CHILD = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"
SAME_GEN_CTE = f"""
    WITH RECURSIVE sg(x, y) AS (
        SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
        UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
            JOIN {CHILD} c2 ON c2.target_id = sg.y)
    SELECT x, y FROM sg"""

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def ids_from(base, count):
    return [base + i for i in range(count)]


# (second family's size: the written edge adds twice as many pairs, the first ids' base, the moved child)
# The moved child is the first family's first child unless given.
CASES = {
    "two pairs": (1, 0, None),
    "74 pairs": (37, 0, None),
    "512 pairs, the most written out": (256, 0, None),
    "514 pairs, staged": (257, 0, None),
    "negative keys": (40, -(2**62), None),
    "keys up to the largest BIGINT": (40, INT64_MAX - 200, None),
    "the least BIGINT among the keys": (40, INT64_MIN + 1, INT64_MIN),
}


def same_generation_model(nodes, edges, path=None):
    """A model of the nodes and the (child, parent) edges, its same-generation rules defined (in the
    database file at ``path`` if given); returns (model, query of the derived pairs)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    child = m.Relationship(f"{Node} child of {Node}")
    m.Relationship(f"{Node} same generation {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": pd.Series(nodes, dtype="int64")})).id))
    f = m.data(pd.DataFrame({"s": pd.Series([s for s, _ in edges], dtype="int64"),
                             "t": pd.Series([t for _, t in edges], dtype="int64")}))
    m.define(child(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    u, v = Node.ref("u"), Node.ref("v")
    return m, m.where(u.same_generation(v)).select(u.id, v.id)


def family_model(second_size, base, moved):
    first = ids_from(base, 6)
    second = ids_from(base + 10, second_size)
    parents = [base + 8, base + 9]
    if moved is not None:
        first[0] = moved
    nodes = first + second + parents
    edges = [(c, parents[0]) for c in first] + [(c, parents[1]) for c in second]
    m, query = same_generation_model(nodes, edges)
    return m, query, (first[0], parents[1]), (first[1], parents[1])


def rows_of(frame):
    return Counter(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


def want(m):
    return Counter(m.con.raw_connection.execute(SAME_GEN_CTE).fetchall())


def stored(m):
    return Counter(m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {SAME_GEN}").fetchall())


@pytest.mark.parametrize("case", list(CASES))
def test_one_edge_adds_and_takes_out_many_pairs(case):
    second_size, base, moved = CASES[case]
    m, query, edge, later_edge = family_model(second_size, base, moved)
    try:
        before = rows_of(query.to_df())
        assert before == want(m)
        steps = [
            ("INSERT INTO " + CHILD + " VALUES (?, ?)", edge),
            ("DELETE FROM " + CHILD + " WHERE source_id = ? AND target_id = ?", edge),
            ("INSERT INTO " + CHILD + " VALUES (?, ?)", edge),
            ("INSERT INTO " + CHILD + " VALUES (?, ?)", later_edge),
        ]
        frames = []
        for text, params in steps:
            m.con.execute(text, list(params))
            got = rows_of(query.to_df())
            expected = want(m)
            assert got == expected, text
            assert stored(m) == expected, text
            frames.append(got)
        # The edge put a child into the second family: its pairs with each child there, both ways.
        assert len(frames[0] - before) == 2 * second_size
        assert frames[1] == before
        assert rows_of(query.to_df()) == want(m)
    finally:
        m.con.close()


def forest_model(trees, size):
    """Trees of ``size`` nodes (each node a child of an earlier node of its tree), tens of thousands of
    same-generation pairs: the kept rounds look their pairs up by their ends."""
    pick = random.Random(7)
    edges = []
    for tree in range(trees):
        base = tree * size
        for offset in range(1, size):
            edges.append((base + offset, base + pick.randrange(offset)))
    m, query = same_generation_model(list(range(trees * size)), edges)
    return m, query, edges


INSERT = f"INSERT INTO {CHILD} VALUES (?, ?)"
DELETE = f"DELETE FROM {CHILD} WHERE source_id = ? AND target_id = ?"

# Writes through m.con, each list read with one to_df() after it; edges named by (tree, offset) pairs.
# An edge from the third node of tree 1 to the first of tree 2 joins two trees' generations.
WRITES = {
    "an edge across trees, then taken out": [
        [(INSERT, ((1, 3), (2, 0)))], [(DELETE, ((1, 3), (2, 0)))]],
    "a tree's edge cut, put back, cut again": [
        [(DELETE, "tree edge 5")], [(INSERT, "tree edge 5")], [(DELETE, "tree edge 5")]],
    # After an edge across trees, node 6 of tree 0 leaves its parent, then takes a child from tree 3:
    # nothing of its old generation follows.
    "a node cut off, then given a child": [
        [(INSERT, ((1, 3), (2, 0)))], [(DELETE, "tree edge 5")], [(INSERT, ((3, 1), (0, 6)))],
        [(INSERT, "tree edge 5")]],
    "edges in and out between reads": [
        [(INSERT, ((1, 3), (2, 0))), (DELETE, "tree edge 9")],
        [(DELETE, ((1, 3), (2, 0))), (INSERT, ((4, 7), (5, 1))), (DELETE, "tree edge 12")],
        [(INSERT, "tree edge 9"), (DELETE, ((4, 7), (5, 1)))]],
    "one edge after another taken out of one tree": [
        [(DELETE, f"tree edge {n}")] for n in (30, 31, 32, 33, 34, 35)],
}


@pytest.mark.parametrize("case", list(WRITES))
def test_edges_written_one_by_one_over_many_pairs_follow_the_cte(case):
    size = 40
    m, query, edges = forest_model(50, size)
    try:
        assert sum(want(m).values()) > 10_000
        assert rows_of(query.to_df()) == want(m)
        for step in WRITES[case]:
            for text, edge in step:
                if isinstance(edge, str):
                    s, t = edges[int(edge.split()[-1])]
                else:
                    (tree_s, off_s), (tree_t, off_t) = edge
                    s, t = tree_s * size + off_s, tree_t * size + off_t
                m.con.execute(text, [s, t])
            expected = want(m)
            assert rows_of(query.to_df()) == expected, step
            assert stored(m) == expected, step
    finally:
        m.con.close()


def edge_sql(edges, size):
    """Texts of writes to the forest's edges: ``e(n)`` the n-th tree edge as "s, t", ``across`` an edge
    joining trees 1 and 2."""
    def e(n):
        return "%d, %d" % edges[n]

    def where(n):
        return "source_id = %d AND target_id = %d" % edges[n]
    return e, where, "%d, %d" % (1 * size + 3, 2 * size + 0)


# Writes that take rows away, each a list of steps read with one to_df() after each; a step is a list of
# (writer, text): "m" through m.con, "raw" through a cursor of DuckDB's connection the wrapper never sees.
def taken_away_cases(edges, size):
    e, where, across = edge_sql(edges, size)
    sources = [edges[n][0] for n in (40, 80, 120)]
    return {
        "one row deleted": [[("m", f"DELETE FROM {CHILD} WHERE {where(5)}")]],
        "several rows in one DELETE": [
            [("m", f"DELETE FROM {CHILD} WHERE source_id IN ({', '.join(map(str, sources))})")]],
        "an UPDATE moves an edge to another tree": [
            [("m", f"UPDATE {CHILD} SET target_id = {3 * size + 2} WHERE {where(7)}")],
            [("m", f"UPDATE {CHILD} SET target_id = {edges[7][1]} WHERE source_id = {edges[7][0]}")]],
        "a delete and an insert in one transaction": [
            [("m", "BEGIN"), ("m", f"DELETE FROM {CHILD} WHERE {where(5)}"),
             ("m", f"INSERT INTO {CHILD} VALUES ({across})"), ("m", "COMMIT")]],
        "deleted and put back between reads": [
            [("m", f"DELETE FROM {CHILD} WHERE {where(5)}"), ("m", f"INSERT INTO {CHILD} VALUES ({e(5)})")]],
        "inserted and deleted between reads": [
            [("m", f"INSERT INTO {CHILD} VALUES ({across})"),
             ("m", f"DELETE FROM {CHILD} WHERE source_id = {1 * size + 3} AND target_id = {2 * size}")]],
        "an UPDATE that leaves the row as it was, then one that moves its child end": [
            [("m", f"UPDATE {CHILD} SET target_id = target_id WHERE {where(5)}")],
            [("m", f"UPDATE {CHILD} SET source_id = {4 * size + 39} WHERE {where(5)}")]],
        "a delete from a writer the wrapper never sees": [
            [("raw", f"DELETE FROM {CHILD} WHERE {where(5)}")], [("m", f"DELETE FROM {CHILD} WHERE {where(9)}")],
            [("raw", f"INSERT INTO {CHILD} VALUES ({e(5)})")]],
        "a delete of many rows": [[("m", f"DELETE FROM {CHILD} WHERE source_id % 7 = 3")]],
        "a delete that matches no row": [[("m", f"DELETE FROM {CHILD} WHERE source_id = -1")]],
    }


TAKEN_AWAY = list(taken_away_cases([(0, 0)] * 200, 40))


@pytest.mark.parametrize("case", TAKEN_AWAY)
def test_rows_taken_away_through_every_road_follow_the_cte(case):
    size = 40
    m, query, edges = forest_model(50, size)
    raw = m.con.raw_connection.cursor()
    try:
        assert rows_of(query.to_df()) == want(m)
        for step in taken_away_cases(edges, size)[case]:
            for writer, text in step:
                (m.con if writer == "m" else raw).execute(text)
            expected = want(m)
            assert rows_of(query.to_df()) == expected, step
            assert stored(m) == expected, step
        assert rows_of(query.to_df()) == want(m)
    finally:
        raw.close()
        m.con.close()


# Changes to the relation's table the rules write, between two evaluations: each next answer must follow.
HEAD_DDL = {
    "columns swapped by renames": [f"ALTER TABLE {SAME_GEN} RENAME source_id TO tmp_id",
                                   f"ALTER TABLE {SAME_GEN} RENAME target_id TO source_id",
                                   f"ALTER TABLE {SAME_GEN} RENAME tmp_id TO target_id"],
    "replaced with its columns swapped": [
        f"CREATE OR REPLACE TABLE {SAME_GEN} AS SELECT target_id, source_id FROM {SAME_GEN}"],
    "a column added": [f"ALTER TABLE {SAME_GEN} ADD COLUMN note VARCHAR"],
}


@pytest.mark.parametrize("writer", ["m.con", "raw cursor"])
@pytest.mark.parametrize("change", list(HEAD_DDL))
def test_the_written_table_changed_between_deletes_and_inserts_follows_the_cte(change, writer):
    size = 40
    m, query, edges = forest_model(50, size)
    e, where, across = edge_sql(edges, size)
    try:
        assert rows_of(query.to_df()) == want(m)
        m.con.execute(f"DELETE FROM {CHILD} WHERE {where(5)}")
        assert rows_of(query.to_df()) == want(m)
        con = m.con if writer == "m.con" else m.con.raw_connection.cursor()
        for text in HEAD_DDL[change]:
            con.execute(text)
        if con is not m.con:
            con.close()
        for text in (f"DELETE FROM {CHILD} WHERE {where(9)}", f"INSERT INTO {CHILD} VALUES ({across})",
                     f"INSERT INTO {CHILD} VALUES ({e(5)})"):
            m.con.execute(text)
            expected = want(m)
            assert rows_of(query.to_df()) == expected, text
            assert stored(m) == expected, text
    finally:
        m.con.close()


def two_subtrees():
    """Under root 0, nodes 1 and 2, each the root of a full ternary tree three levels deep: 81 nodes,
    3,280 pairs (and three nodes beside them). Cutting 1 from the root takes out every pair between the two halves (1,641 pairs, half
    of them); cutting 3 from 1 takes out its 13 nodes' pairs with their generations (911)."""
    edges, following = [(1, 0), (2, 0)], [3]

    def under(parent, depth):
        for _ in range(3 if depth < 4 else 0):
            child = following[0]
            following[0] += 1
            edges.append((child, parent))
            under(child, depth + 1)

    under(1, 1)
    under(2, 1)
    # Three nodes beside the tree, for edges that touch none of its pairs.
    return list(range(following[0] + 3)), edges


# The edge cut, the number of pairs its removal takes out, and whether the evaluation after it takes out
# only what the edge supported (fewer than the most it takes out so), with no read of the stored pairs.
CUTS = {"half the pairs": ((1, 0), 1641, False), "a subtree's 911 pairs": ((3, 1), 911, True)}
# Who deletes the edge: the model's connection, a cursor of DuckDB's connection the wrapper never sees,
# or a second connection to the model's database file.
CUTTERS = ["m.con", "raw cursor", "second connection"]
CUT_CASES = [(cut, cutter) for cut in CUTS for cutter in CUTTERS]


@pytest.mark.parametrize("cut, cutter", CUT_CASES, ids=[" / ".join(case) for case in CUT_CASES])
def test_one_edge_whose_removal_cuts_many_pairs_follows_the_cte(cut, cutter, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "cut.db") if cutter == "second connection" else None
    nodes, edges = two_subtrees()
    m, query = same_generation_model(nodes, edges, path)
    edge, cut_pairs, kept_road = CUTS[cut]
    raw = m.con.raw_connection

    def stored_reads():
        # Statements of DuckDB's query log that read the stored pairs back (the needle in two parts, so
        # that this statement's own text does not count).
        return raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains("
                           "coalesce(message, ''), 'FROM \"' || ? || '\" WHERE')", [SAME_GEN]).fetchall()[0][0]

    def delete_outside():
        con = (duckdb.connect(path, config={"allow_unsigned_extensions": "true"}) if path
               else m.con.raw_connection.cursor())
        con.execute(DELETE, list(edge))
        con.close()

    try:
        before = rows_of(query.to_df())
        assert before == want(m) and sum(before.values()) == 3280
        # An insert of the model's own first: the rounds it keeps are the ones the delete meets.
        steps = [(lambda: m.con.execute(INSERT, [82, 81]), "an insert"),
                 (lambda: m.con.execute(DELETE, list(edge)) if cutter == "m.con" else delete_outside(),
                  "the cut"),
                 (lambda: m.con.execute(INSERT, list(edge)), "the same edge put back"),
                 (lambda: m.con.execute(DELETE, list(edge)), "cut again through m.con"),
                 (lambda: m.con.execute(INSERT, [83, 81]), "an insert after the cut")]
        frames = []
        raw.execute("CALL enable_logging('QueryLog')")
        for write, name in steps:
            reads = stored_reads()
            write()
            got = rows_of(query.to_df())
            if name == "the cut" and kept_road:
                assert stored_reads() == reads
            expected = want(m)
            assert got == expected, name
            assert stored(m) == expected, name
            frames.append(got)
        assert sum((frames[0] - frames[1]).values()) == cut_pairs
        assert frames[2] == frames[0] and frames[3] == frames[1]
    finally:
        m.con.close()

"""Recursive rules stated in the language, evaluated by the extension's engine.

Each program is declared, loaded and defined through the public API and read
back with to_df(); the oracle is hand-written recursive SQL over the same
base tables.
"""

import random
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.datalog_semiring import COUNTING
from kelvo_duckdb.std import aggregates as agg
from node_facts import load

LINKS = "rel_node_links_to_node"
CHILD = "rel_node_child_of_node"
ROAD = "rel_node_road_to_at_node"


def cyclic_graph(nodes=30, edges=70, seed=5):
    rng = random.Random(seed)
    return sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)})


def dag(nodes=25, edges=60, seed=9):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        a, b = sorted(rng.sample(range(nodes), 2))
        pairs.add((a, b))
    return sorted(pairs)


@pytest.fixture
def g(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("datalog")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:dist}")
    m.Property(f"{Node} has {Float:prob}")
    m.Property(f"{Node} has {Integer:paths}")
    rels = {
        "links": m.Relationship(f"{Node} links to {Node}"),
        "reaches": m.Relationship(f"{Node} reaches {Node}"),
        "child_of": m.Relationship(f"{Node} child of {Node}"),
        "same_gen": m.Relationship(f"{Node} same generation {Node}"),
        "road": m.Relationship(f"{Node} road to {Node} at {Float:length}"),
    }
    yield m, Node, rels
    m.con.close()


def sql_rows(m, sql):
    return sorted(tuple(r) for r in m.con.execute(sql).fetchall())


def df_rows(frame):
    return sorted(tuple(r) for r in frame.itertuples(index=False, name=None))


def closure_rules(m, Node):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))


CLOSURE_SQL = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""


def reaches_df(m, Node, *filters):
    a, b = Node.ref("a"), Node.ref("b")
    return df_rows(m.where(a.reaches(b), *[f(a, b) for f in filters]).select(a.id, b.id).to_df())


# --- programs against recursive SQL ---------------------------------------------


@pytest.mark.parametrize("links", [cyclic_graph(), dag(), [(i, i + 1) for i in range(20)]],
                         ids=["cyclic", "dag", "chain"])
def test_transitive_closure(g, links):
    m, Node, rels = g
    load(m, Node, rels, 30, links=links)
    closure_rules(m, Node)
    assert reaches_df(m, Node) == sql_rows(m, CLOSURE_SQL)


def test_same_generation(g):
    m, Node, rels = g
    rng = random.Random(3)
    forest = [(child, rng.randrange(max(1, child // 2), child)) for child in range(3, 40)]
    load(m, Node, rels, 40, child_of=forest)
    x, y, p, a, b = (Node.ref(n) for n in "xypab")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    oracle = f"""
        WITH RECURSIVE sg(x, y) AS (
            SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
            UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
                JOIN {CHILD} c2 ON c2.target_id = sg.y)
        SELECT x, y FROM sg"""
    u, v = Node.ref("u"), Node.ref("v")
    got = df_rows(m.where(u.same_generation(v)).select(u.id, v.id).to_df())
    assert got == sql_rows(m, oracle) and len(got) > 40


ADJACENT = "rel_node_adjacent_to_node"
RESIDUES = ["zero", "one", "two"]


def walks_sql(k):
    """Every (x, y, n): a walk from x to y whose length is n modulo k, by one recursive relation."""
    return f"""
        WITH RECURSIVE w(x, y, n) AS (SELECT source_id, target_id, 1 % {k} FROM {ADJACENT}
            UNION SELECT w.x, e.target_id, (w.n + 1) % {k} FROM w JOIN {ADJACENT} e ON e.source_id = w.y)
        SELECT x, y, n FROM w"""


def undirected(pairs):
    return sorted({(a, b) for a, b in pairs} | {(b, a) for a, b in pairs})


@pytest.fixture
def walks(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("walks")
    Node = m.Concept("Node", identify_by={"id": Integer})
    adjacent = m.Relationship(f"{Node} adjacent to {Node}")
    for word in RESIDUES:
        m.Relationship(f"{Node} {word} steps to {Node}")
    yield m, Node, adjacent
    m.con.close()


def walk_rows(m, Node, k):
    """(x, y, n) for every pair the relation of residue n holds, read back through the model."""
    u, v = Node.ref("u"), Node.ref("v")
    rows = []
    for n, word in enumerate(RESIDUES[:k]):
        frame = m.where(getattr(u, f"{word}_steps_to")(v)).select(u.id, v.id).to_df()
        rows += [(a, b, n) for a, b in frame.itertuples(index=False, name=None)]
    return sorted(rows)


def stored_walks(m, k):
    """The same rows as the heads' tables hold them, a row stored twice counted twice."""
    return sql_rows(m, " UNION ALL ".join(f"SELECT source_id, target_id, {n} FROM rel_node_{word}_steps_to_node"
                                          for n, word in enumerate(RESIDUES[:k])))


# Each write goes through the model's connection; the next read must equal the recursive SQL again.
WALK_WRITES = [
    f"INSERT OR IGNORE INTO {ADJACENT} VALUES (0, 17), (17, 0)",
    f"DELETE FROM {ADJACENT} WHERE rowid = (SELECT min(rowid) FROM {ADJACENT})",
    f"INSERT OR IGNORE INTO rel_node_one_steps_to_node VALUES (3, 21), (21, 21), (0, 1)",  # by hand, to a head
    f"DELETE FROM {ADJACENT} WHERE source_id < 5",
    f"INSERT OR IGNORE INTO {ADJACENT} SELECT target_id, source_id FROM {ADJACENT}",
]


@pytest.mark.parametrize("k", [2, 3], ids=["odd-even", "three-residues"])
@pytest.mark.parametrize("adjacent_pairs", [
    undirected([(i, (i + 1) % 7) for i in range(7)] + [(7 + i, 7 + (i + 1) % 6) for i in range(6)]),
    undirected([(i, i + 1) for i in range(19)] + [(0, 13), (13, 20)]),
    cyclic_graph(21, 45, 7),
    [],
], ids=["odd-and-even-cycle", "chain-with-chords", "directed", "no-edges"])
def test_relations_that_read_each_other_follow_writes(walks, k, adjacent_pairs):
    """Relations whose rules read one another (walks of length n modulo k, each residue a relation of
    its own) hold what one recursive relation with the residue as a column derives: on the first
    read, and after each write through the model's connection (edges added and removed, rows put into
    a head's table by hand)."""
    m, Node, adjacent = walks
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(22))})).id))
    if adjacent_pairs:
        f = m.data(pd.DataFrame({"s": [a for a, _ in adjacent_pairs], "t": [b for _, b in adjacent_pairs]}))
        m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    relation = [lambda a, b, word=word: getattr(a, f"{word}_steps_to")(b) for word in RESIDUES[:k]]
    m.where(x.adjacent_to(y)).define(relation[1 % k](x, y))
    for n in range(k):
        m.where(relation[n](x, z), z.adjacent_to(y)).define(relation[(n + 1) % k](x, y))
    expected = sql_rows(m, walks_sql(k))
    assert walk_rows(m, Node, k) == expected
    assert bool(expected) == bool(adjacent_pairs)
    for write in WALK_WRITES:
        m.con.execute(write)
        expected = sql_rows(m, walks_sql(k))
        assert walk_rows(m, Node, k) == expected, write
        assert stored_walks(m, k) == expected, write


@pytest.mark.parametrize("k, ids", [
    (2, [-(2**61), -7, -1, 0, 5, 2**40, 2**62 - 3]),
    (3, [-5, -3, 0, 2, 9, 11, 2**62]),  # too large to be told apart by relation in one number
    (2, [-(2**63), -2, 1, 4, 6, 8, 2**63 - 1]),
], ids=["negative-and-large-keys", "keys-beyond-the-tag", "extreme-keys"])
def test_relations_that_read_each_other_over_any_integer_keys(walks, k, ids):
    """Walks modulo k over nodes keyed by negative and very large integers equal the recursive SQL,
    before and after an edge is added (whether or not the keys fit the rounds' numbering)."""
    m, Node, adjacent = walks
    m.define(Node.new(id=m.data(pd.DataFrame({"id": ids})).id))
    # An odd cycle over the first five nodes and a tail to the last two.
    pairs = undirected([(ids[i], ids[(i + 1) % 5]) for i in range(5)] + [(ids[4], ids[5])])
    f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
    m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    relation = [lambda a, b, word=word: getattr(a, f"{word}_steps_to")(b) for word in RESIDUES[:k]]
    m.where(x.adjacent_to(y)).define(relation[1 % k](x, y))
    for n in range(k):
        m.where(relation[n](x, z), z.adjacent_to(y)).define(relation[(n + 1) % k](x, y))
    assert walk_rows(m, Node, k) == sql_rows(m, walks_sql(k))
    m.con.execute(f"INSERT INTO {ADJACENT} VALUES (?, ?), (?, ?)", [ids[5], ids[6], ids[6], ids[5]])
    expected = sql_rows(m, walks_sql(k))
    assert walk_rows(m, Node, k) == expected
    assert stored_walks(m, k) == expected


GENERATIONS_SQL = f"""
    WITH RECURSIVE g(x, y, n) AS (
        SELECT a.source_id, b.source_id, 0 FROM {ADJACENT} a JOIN {ADJACENT} b ON a.target_id = b.target_id
        UNION SELECT a.source_id, b.source_id, (g.n + 1) % 2 FROM g
            JOIN {ADJACENT} a ON a.target_id = g.x JOIN {ADJACENT} b ON b.target_id = g.y)
    SELECT x, y, n FROM g"""


@pytest.mark.parametrize("parents", [
    [(i, (i - 1) // 2) for i in range(1, 15)],  # a binary tree of four levels
    [(1, 0), (2, 0), (3, 1), (4, 1), (5, 2), (6, 3), (7, 5), (8, 5), (9, 6), (9, 7), (10, 8), (11, 9),
     (13, 12), (14, 13), (15, 13)],  # a node with two parents, and a second tree
], ids=["tree", "two-parents-and-a-second-tree"])
def test_relations_that_read_each_other_moving_both_ends(walks, parents):
    """Pairs of the same generation split by the parity of their distance from the common ancestors'
    children: two relations whose rules read each other and lead both ends of the pair up one parent
    each hold what one recursive relation with the parity as a column derives, before and after a
    child is added and a parent link removed ("adjacent to" reads "child of" here)."""
    m, Node, adjacent = walks
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(22))})).id))
    f = m.data(pd.DataFrame({"s": [c for c, _ in parents], "t": [p for _, p in parents]}))
    m.define(adjacent(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    m.con.execute("SELECT 1").fetchall()
    x, y, a, b, p = (Node.ref(v) for v in "xyabp")
    m.where(x.adjacent_to(p), y.adjacent_to(p)).define(x.zero_steps_to(y))
    m.where(x.adjacent_to(a), y.adjacent_to(b), a.zero_steps_to(b)).define(x.one_steps_to(y))
    m.where(x.adjacent_to(a), y.adjacent_to(b), a.one_steps_to(b)).define(x.zero_steps_to(y))
    expected = sql_rows(m, GENERATIONS_SQL)
    assert walk_rows(m, Node, 2) == expected
    for write in [f"INSERT INTO {ADJACENT} VALUES (20, 14), (21, 20)",
                  f"DELETE FROM {ADJACENT} WHERE source_id = 3"]:
        m.con.execute(write)
        expected = sql_rows(m, GENERATIONS_SQL)
        assert walk_rows(m, Node, 2) == expected, write
        assert stored_walks(m, 2) == expected, write


def labels_fixpoint(tags):
    """labelled(n, l) and near(x, y) of the two rules below, by rounds in plain Python until nothing is added."""
    labelled, near = set(tags), set()
    while True:
        more_near = {(x, y) for x, label in labelled for y, other in tags if other == label}
        more_labelled = {(x, label) for x, y in near for z, label in tags if z == y}
        if more_near <= near and more_labelled <= labelled:
            return labelled, near
        near |= more_near
        labelled |= more_labelled


@pytest.mark.parametrize("tags", [
    [(0, "a"), (1, "a"), (1, "b"), (2, "b"), (3, "c"), (4, "c"), (4, "d")],
    [(i, f"t{i // 3}") for i in range(12)] + [(2, "t3"), (11, "t0")],
], ids=["two-groups", "chained-groups"])
def test_relations_of_different_row_types_that_read_each_other(sovra_extension_path, monkeypatch, tags):
    """Two relations that read each other, one between nodes and one from nodes to text-keyed labels,
    hold their fixpoint (computed here by plain rounds) on the first read and after a write through
    the model's connection."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("labels")
    try:
        Node = m.Concept("Node", identify_by={"id": Integer})
        Label = m.Concept("Label", identify_by={"name": String})
        tagged = m.Relationship(f"{Node} tagged {Label}")
        m.Relationship(f"{Node} labelled {Label}")
        m.Relationship(f"{Node} near {Node}")
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(13))})).id))
        m.define(Label.new(name=m.data(pd.DataFrame({"name": sorted({l for _, l in tags} | {"t9"})})).name))
        f = m.data(pd.DataFrame({"n": [n for n, _ in tags], "l": [l for _, l in tags]}))
        m.define(tagged(Node.lookup(id=f.n), Label.lookup(name=f.l)))
        m.con.execute("SELECT 1").fetchall()
        x, y, lab = Node.ref("x"), Node.ref("y"), Label.ref("lab")
        m.where(x.tagged(lab)).define(x.labelled(lab))
        m.where(x.labelled(lab), y.tagged(lab)).define(x.near(y))
        m.where(x.near(y), y.tagged(lab)).define(x.labelled(lab))

        def check(current):
            labelled, near = labels_fixpoint(current)
            got_labelled = df_rows(m.where(x.labelled(lab)).select(x.id, lab.name).to_df())
            got_near = df_rows(m.where(x.near(y)).select(x.id, y.id).to_df())
            assert (got_labelled, got_near) == (sorted(labelled), sorted(near))

        check(tags)
        # Node 12 joins label t9 and the first node's label: the groups grow.
        first_label = tags[0][1]
        m.con.execute("INSERT INTO rel_node_tagged_label SELECT 12, name FROM label WHERE name IN ('t9', ?)",
                      [first_label])
        check(tags + [(12, "t9"), (12, first_label)])
    finally:
        m.con.close()


def roads(seed=4, nodes=20, edges=60, low=0.5, high=4.0):
    rng = random.Random(seed)
    pairs = {(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)}
    return [(a, b, round(rng.uniform(low, high), 2)) for a, b in sorted(pairs) if a != b]


@pytest.mark.parametrize("program", ["tropical", "viterbi"])
def test_best_paths_in_their_semiring(g, program):
    m, Node, rels = g
    edges = roads() if program == "tropical" else roads(low=0.1, high=0.95)
    load(m, Node, rels, 20, roads=edges)
    n, p = Node.ref("n"), Node.ref("p")
    w = Float.ref("w")
    road = rels["road"]
    if program == "tropical":
        m.where(n.id == 0).define(n.dist(0.0))
        m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))
        column, pick, combine, start = "dist", "MIN", "+", "0.0"
    else:
        m.where(n.id == 0).define(n.prob(1.0))
        m.where(road(p, n, w)).define(n.prob(agg.max(p.prob * w)))
        column, pick, combine, start = "prob", "MAX", "*", "1.0"
    # Each node's best value, relaxed until no road improves one (the roads' weights make every cycle
    # worse, so the best path never repeats a node).
    compare = "<" if pick == "MIN" else ">"
    oracle = f"""
        WITH RECURSIVE best(node, v) USING KEY (node) AS (SELECT 0::BIGINT, {start}::DOUBLE
            UNION SELECT r.target_id, {pick}(best.v {combine} r.length) FROM best
                JOIN {ROAD} r ON r.source_id = best.node
                LEFT JOIN recurring.best AS known ON known.node = r.target_id
                WHERE known.v IS NULL OR best.v {combine} r.length {compare} known.v GROUP BY r.target_id)
        SELECT node, round(v, 9) FROM best"""
    better = (lambda a, b: a < b) if pick == "MIN" else (lambda a, b: a > b)
    by_hand = best_values({0: float(start)}, edges, better,
                          (lambda a, b: a + b) if combine == "+" else (lambda a, b: a * b))
    q = Node.ref("q")
    got = m.where(getattr(q, column) >= 0).select(q.id, getattr(q, column)).to_df()
    got = sorted((i, round(v, 9)) for i, v in got.itertuples(index=False, name=None))
    assert got == sql_rows(m, oracle) == sorted((k, round(v, 9)) for k, v in by_hand.items())
    assert len(got) > 5
    assert m._concepts["Node"].properties[column].semiring.name == program


def best_values(seeds, edges, better, combine):
    """Relaxation to a fixpoint over (source, target, weight) edges: the best combined value per node."""
    value = dict(seeds)
    changed = True
    while changed:
        changed = False
        for a, b, w in edges:
            if a in value:
                candidate = combine(value[a], w)
                if b not in value or better(candidate, value[b]):
                    value[b] = candidate
                    changed = True
    return value


# Two step rules (a weighted road, and a link of a fixed weight) feed one keyed fixpoint.
@pytest.mark.parametrize("program, column, pick, op, seed_value, link_weight, low, high", [
    ("shortest", "dist", "min", "+", 0.0, 1.5, 0.5, 4.0),
    ("most likely", "prob", "max", "*", 1.0, 0.5, 0.1, 0.95),
])
@pytest.mark.parametrize("graph_seed", [11, 12, 13])
def test_keyed_best_values_over_two_step_rules_follow_writes(g, program, column, pick, op, seed_value,
                                                             link_weight, low, high, graph_seed):
    m, Node, rels = g
    rng = random.Random(graph_seed)
    nodes = 24
    edges = roads(seed=graph_seed, nodes=nodes, edges=50, low=low, high=high)
    links = sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(20)})
    load(m, Node, rels, nodes, links=links, roads=edges)
    n, p = Node.ref("n"), Node.ref("p")
    w = Float.ref("w")
    combine = (lambda a, b: a + b) if op == "+" else (lambda a, b: a * b)
    better = (lambda a, b: a < b) if pick == "min" else (lambda a, b: a > b)
    aggregate = agg.min if pick == "min" else agg.max
    prop = lambda node: getattr(node, column)  # noqa: E731
    m.where(n.id == 0).define(prop(n)(seed_value))
    m.where(rels["road"](p, n, w)).define(prop(n)(aggregate(combine(prop(p), w))))
    m.where(p.links_to(n)).define(prop(n)(aggregate(combine(prop(p), link_weight))))
    compare = "<" if pick == "min" else ">"
    oracle = f"""
        WITH RECURSIVE e(s, t, w) AS MATERIALIZED (
            SELECT source_id, target_id, length FROM {ROAD}
            UNION ALL SELECT source_id, target_id, {link_weight}::DOUBLE FROM {LINKS}),
        best(node, v) USING KEY (node) AS (SELECT 0::BIGINT, {seed_value}::DOUBLE
            UNION SELECT e.t, {pick}(best.v {op} e.w) FROM best JOIN e ON e.s = best.node
                LEFT JOIN recurring.best AS known ON known.node = e.t
                WHERE known.v IS NULL OR best.v {op} e.w {compare} known.v GROUP BY e.t)
        SELECT node, round(v, 9) FROM best"""
    q = Node.ref("q")

    def got():
        frame = m.where(getattr(q, column) >= 0).select(q.id, getattr(q, column)).to_df()
        return sorted((int(i), round(v, 9)) for i, v in frame.itertuples(index=False, name=None))

    def brute():
        both = [(a, b, w) for a, b, w in m.con.execute(f"SELECT * FROM {ROAD}").fetchall()]
        both += [(a, b, link_weight) for a, b in m.con.execute(f"SELECT * FROM {LINKS}").fetchall()]
        return sorted((k, round(v, 9)) for k, v in best_values({0: seed_value}, both, better, combine).items())

    first = got()
    assert first == sql_rows(m, oracle) == brute() and len(first) > 5
    # A write through the connection, then the next query: a shortcut from the seed to every node it
    # did not reach directly, and one road removed.
    m.con.execute(f"INSERT INTO {ROAD} SELECT 0, id, {high} FROM node WHERE id NOT IN "
                  f"(SELECT target_id FROM {ROAD} WHERE source_id = 0) AND id % 3 = 1")
    m.con.execute(f"DELETE FROM {ROAD} WHERE rowid = (SELECT min(rowid) FROM {ROAD} WHERE source_id <> 0)")
    second = got()
    assert second == sql_rows(m, oracle) == brute() and second != first


def test_counting_paths_on_a_dag(g):
    m, Node, rels = g
    edges = dag()
    load(m, Node, rels, 25, links=edges)
    Node.paths.semiring = COUNTING
    n, p = Node.ref("n"), Node.ref("p")
    m.where(n.id == 0).define(n.paths(1))
    m.where(p.links_to(n)).define(n.paths(agg.sum(p.paths)))
    oracle = f"""
        WITH RECURSIVE walk(node) AS (SELECT 0 UNION ALL
            SELECT l.target_id FROM walk JOIN {LINKS} l ON l.source_id = walk.node)
        SELECT node, COUNT(*) FROM walk GROUP BY node"""
    q = Node.ref("q")
    got = df_rows(m.where(q.paths > 0).select(q.id, q.paths).to_df())
    assert got == sql_rows(m, oracle) and max(c for _, c in got) > 1


# --- refusals --------------------------------------------------------------------


def test_aggregation_inside_recursion_names_the_cycle(g):
    m, Node, rels = g
    load(m, Node, rels, 4, links=[(0, 1), (1, 2)])
    n, p = Node.ref("n"), Node.ref("p")
    m.where(n.id == 0).define(n.paths(1))
    m.where(p.links_to(n)).define(n.paths(agg.count(p.paths)))
    with pytest.raises(ValueError, match=r"Non-stratifiable Datalog program detected: aggregation inside "
                                           r"recursion cycle involving property/relationship 'paths' "
                                           r"\(recursion cycle: paths -> paths\)"):
        m.flush_and_evaluate()
    assert m.datalog_dirty


# Each kind of total and window over a variable's value, ``x`` the value and ``key`` a sort key, beside the
# same value in SQL over each link's source p, grouped per target or over all the links.
TOTALS_AND_WINDOWS = {
    "max": (lambda x, key: agg.max(x), "max(p.id)", True),
    "count": (lambda x, key: agg.count(x), "count(p.id)", True),
    "any_value": (lambda x, key: AggregateExpression("ANY_VALUE", x), "any_value(p.id)", True),
    "rank": (lambda x, key: agg.rank(agg.desc(x)), "rank() OVER (ORDER BY p.id DESC)", False),
    "row_number": (lambda x, key: agg.row_number(x), "row_number() OVER (ORDER BY p.id)", False),
    "first_value": (lambda x, key: agg.first_value(x, agg.desc(key)), "first_value(p.id) OVER (ORDER BY p.id DESC)",
                    False),
    "lag": (lambda x, key: agg.lag(x, key), "lag(p.id) OVER (ORDER BY p.id)", False),
}


@pytest.mark.parametrize("kind", list(TOTALS_AND_WINDOWS))
def test_recursion_through_any_total_or_window_is_refused_by_the_stratification_check(g, kind):
    m, Node, rels = g
    load(m, Node, rels, 5, links=[(0, 1), (1, 2), (2, 3), (3, 4)])
    value, _sql, _grouped = TOTALS_AND_WINDOWS[kind]
    n, p = Node.ref("n"), Node.ref("p")
    m.where(n.id == 0).define(n.paths(1))
    m.where(rels["links"](p, n)).define(n.paths(value(p.paths, p.id)))
    with pytest.raises(ValueError) as caught:
        m.flush_and_evaluate()
    # One message for every kind, naming the property once and the rule as written.
    message = str(caught.value)
    assert message.startswith("Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                              "involving property/relationship 'paths' (recursion cycle: paths -> paths), in the "
                              "rule where(links_to(p, n)).define(n.paths("), message


@pytest.mark.parametrize("kind", list(TOTALS_AND_WINDOWS))
def test_a_total_or_window_outside_recursion_evaluates(g, kind):
    m, Node, rels = g
    load(m, Node, rels, 5, links=[(0, 1), (1, 2), (2, 3), (3, 4)])
    value, sql, grouped = TOTALS_AND_WINDOWS[kind]
    n, p = Node.ref("n"), Node.ref("p")
    m.where(rels["links"](p, n)).define(n.paths(value(p.id, p.id)))
    # The values present (the first row of a lag has none, and the query's condition keeps none such).
    oracle = (f"SELECT * FROM (SELECT l.target_id, {sql} AS v FROM {LINKS} l JOIN node p ON p.id = l.source_id"
              + (" GROUP BY l.target_id" if grouped else "") + ") WHERE v IS NOT NULL")
    q = Node.ref("q")
    assert df_rows(m.where(q.paths > -1).select(q.id, q.paths).to_df()) == sql_rows(m, oracle)
    # A link written through the connection: the next query reads the rule's values over it.
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 0")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (4, 0)")
    assert df_rows(m.where(q.paths > -1).select(q.id, q.paths).to_df()) == sql_rows(m, oracle)


def test_conflicting_aggregates_of_one_recursive_property_are_refused(g):
    m, Node, rels = g
    load(m, Node, rels, 4, roads=[(0, 1, 1.0)])
    n, p = Node.ref("n"), Node.ref("p")
    w = Float.ref("w")
    m.where(rels["road"](p, n, w)).define(n.dist(agg.min(p.dist + w)))
    m.where(rels["road"](p, n, w)).define(n.dist(agg.max(p.dist * w)))
    with pytest.raises(ValueError, match="Multiple conflicting aggregate/propagation operations detected for "
                                         "recursive property 'dist'"):
        m.flush_and_evaluate()


def test_a_negative_weight_breaks_the_tropical_semiring(g):
    m, Node, rels = g
    load(m, Node, rels, 3, roads=[(0, 1, 2.0), (1, 2, -1.0)])
    n, p = Node.ref("n"), Node.ref("p")
    w = Float.ref("w")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(rels["road"](p, n, w)).define(n.dist(agg.min(p.dist + w)))
    with pytest.raises(ValueError, match=r"Monotonicity violation: Tropical semiring requires non-negative "
                                         r"weights .* Found negative value -1.0 in 'rel_node_road_to_at_node.length'"):
        m.flush_and_evaluate()


def test_evaluation_inside_an_open_transaction_is_refused_and_commits_nothing(g):
    m, Node, rels = g
    load(m, Node, rels, 4, links=[(0, 1)])
    closure_rules(m, Node)
    assert reaches_df(m, Node) == [(0, 1)]
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(f"INSERT INTO {LINKS} VALUES (1, 2)")
    with pytest.raises(ValueError, match="inside an open transaction"):
        m.flush_and_evaluate()
    m.con.execute("ROLLBACK")
    assert sql_rows(m, f"SELECT * FROM {LINKS}") == [(0, 1)]
    assert reaches_df(m, Node) == [(0, 1)]


def test_a_rule_the_engine_refuses_fails_the_evaluation_and_stays_stale(g, capsys):
    m, Node, rels = g
    load(m, Node, rels, 3, links=[(0, 1)])
    closure_rules(m, Node)
    x, y = Node.ref("x"), Node.ref("y")
    # Two values for one key: refused by the engine at evaluation, named with the relation.
    m.where(x.links_to(y)).define(x.dist(agg.min(y.dist)))
    m.where(x.links_to(y)).define(x.paths(x.paths))
    with pytest.raises(ValueError):
        m.flush_and_evaluate()
    assert m.datalog_dirty


def test_unification_refuses_a_variable_bound_to_itself(g, logged):
    m, Node, rels = g
    load(m, Node, rels, 3, links=[(0, 1)])
    x = Node.ref("x")
    v = Integer.ref("v")
    m.where(x.id >= 0, v == v + 1).define(x.paths(v))
    with pytest.raises(ValueError, match="rules could not be registered.*'v' to a value that contains itself") as raised:
        m.flush_and_evaluate()
    assert ".." not in str(raised.value), str(raised.value)  # one sentence's end, not two
    assert "WARNING: failed to register datalog rule" in logged()
    assert m.datalog_dirty


# --- magic sets, narrowing, resync -----------------------------------------------


def test_a_bound_query_uses_magic_sets_and_a_later_unbound_query_sees_everything(g):
    m, Node, rels = g
    links = [(0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 4)]
    load(m, Node, rels, 8, links=links)
    closure_rules(m, Node)
    rule_filters = [list(r.query.filters) for r in m.datalog_rules]
    raw = m.con.thread_connection()
    a, b = Node.ref("a"), Node.ref("b")
    bound = df_rows(m.where(a.reaches(b), a.id == 4).select(a.id, b.id).to_df())
    assert bound == [(4, 4), (4, 5), (4, 6)]
    # The evaluation was restricted to what node 4 reaches, is not taken for current, and wrote nothing
    # where the rules' answer is read: the relation's table still holds what it held (no whole evaluation
    # ran yet).
    assert raw.execute("SELECT * FROM rel_node_reaches_node").fetchall() == []
    assert m.datalog_dirty
    assert [list(r.query.filters) for r in m.datalog_rules] == rule_filters
    assert not [c for c in m._concepts if c.startswith("Magic_")]
    assert not raw.execute("SELECT * FROM duckdb_tables() WHERE table_name LIKE 'magic%'"
                           " OR table_name LIKE '\\_\\_sovra\\_restricted%' ESCAPE '\\'").fetchall()
    assert reaches_df(m, Node) == sql_rows(m, CLOSURE_SQL)
    # A query pinning the target end cannot be restricted on the source end.
    assert reaches_df(m, Node, lambda a, b: b.id == 3) == [(0, 3), (1, 3), (2, 3)]


# (the links among 300 nodes, the pinned source): what it reaches is a small part of the graph, so the
# evaluation is restricted to it, however many steps away the last node lies.
RESTRICTED_SHAPES = {
    "a long chain": ([(i, i + 1) for i in range(100, 199)], 150),
    "a cycle": ([(i, 100 + (i - 99) % 30) for i in range(100, 130)], 117),
    "a chain into a cycle, and branches": (
        [(i, i + 1) for i in range(0, 40)] + [(40, 41), (41, 42), (42, 40)] + [(i, 200 + i) for i in range(0, 40, 7)],
        10),
}


@pytest.mark.parametrize("shape", list(RESTRICTED_SHAPES), ids=list(RESTRICTED_SHAPES))
def test_a_bound_query_is_restricted_to_all_its_identifier_reaches(g, shape):
    m, Node, rels = g
    links, source = RESTRICTED_SHAPES[shape]
    load(m, Node, rels, 300, links=links)
    closure_rules(m, Node)
    bound = reaches_df(m, Node, lambda a, b: a.id == source)
    assert m.datalog_dirty  # restricted: not taken for current
    want = sql_rows(m, f"SELECT s, t FROM ({CLOSURE_SQL}) WHERE s = {source}")
    assert bound == want and len(want) >= 10
    assert reaches_df(m, Node) == sql_rows(m, CLOSURE_SQL)


def test_a_bound_query_whose_restriction_would_cover_most_rows_evaluates_everything(g):
    # Node 0 reaches six of eight nodes: restricting to them would save nothing, so the rules run
    # whole (as the engine's own rounds) and their rows are complete and current afterwards.
    m, Node, rels = g
    links = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0), (6, 7)]
    load(m, Node, rels, 8, links=links)
    closure_rules(m, Node)
    a, b = Node.ref("a"), Node.ref("b")
    raw = m.con.thread_connection()
    raw.execute("CALL enable_logging('QueryLog')")
    bound = df_rows(m.where(a.reaches(b), a.id == 0).select(a.id, b.id).to_df())
    assert bound == [(0, i) for i in range(6)]
    assert not m.datalog_dirty
    assert sql_rows(m, "SELECT * FROM rel_node_reaches_node") == sql_rows(m, CLOSURE_SQL)
    # Nothing was made to restrict with, so the rules are current for the next query: it evaluates nothing.
    logged = ("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog' AND contains(coalesce(message, ''), ?)")
    evaluations = raw.execute(logged, ["sovra_evaluate_datalog_rules"]).fetchall()[0][0]
    assert raw.execute(logged, ['CREATE TABLE "magic_']).fetchall()[0][0] == 0
    assert df_rows(m.where(a.reaches(b), a.id == 1).select(a.id, b.id).to_df()) == [(1, i) for i in range(6)]
    assert raw.execute(logged, ["sovra_evaluate_datalog_rules"]).fetchall()[0][0] == evaluations


def test_rule_results_survive_a_catalog_clear(g):
    m, Node, rels = g
    load(m, Node, rels, 30, links=cyclic_graph())
    closure_rules(m, Node)
    before = reaches_df(m, Node)
    m.con.execute("SELECT sovra_clear_catalog()").fetchall()
    assert m.con.execute("SELECT count(*) FROM sovra_datalog_dependencies()").fetchone()[0] == 0
    m.datalog_dirty = True
    assert reaches_df(m, Node) == before == sql_rows(m, CLOSURE_SQL)
    names = {r[0] for r in m.con.execute("SELECT rule_name FROM sovra_datalog_dependencies()").fetchall()}
    assert names == {"rule_" + str(id(r)) for r in m.datalog_rules}


def test_a_new_rule_evaluates_only_what_it_affects(g):
    m, Node, rels = g
    load(m, Node, rels, 6, links=[(0, 1), (1, 2)], child_of=[(3, 4)])
    closure_rules(m, Node)
    assert reaches_df(m, Node) == [(0, 1), (0, 2), (1, 2)]
    x, y = Node.ref("x"), Node.ref("y")
    seen = []
    real_execute = type(m.con).execute

    def spy(self, query, *args, **kwargs):
        if "sovra_evaluate_datalog_rules" in str(query):
            # The rules the evaluation runs: those it names, else every rule the engine holds.
            rows = real_execute(self, "SELECT rule_name FROM sovra_datalog_dependencies()").fetchall()
            seen.append(set(args[0][0]) if args and args[0] else {r[0] for r in rows})
        return real_execute(self, query, *args, **kwargs)

    m.where(x.child_of(y)).define(x.same_generation(y))
    type(m.con).execute = spy
    try:
        u, v = Node.ref("u"), Node.ref("v")
        assert df_rows(m.where(u.same_generation(v)).select(u.id, v.id).to_df()) == [(3, 4)]
    finally:
        type(m.con).execute = real_execute
    assert seen == [{"rule_" + str(id(m.datalog_rules[-1]))}]
    assert reaches_df(m, Node) == [(0, 1), (0, 2), (1, 2)]
    assert len(m.datalog_rules) == 3
    # The engine still holds the rules it did not run.
    held = {r[0] for r in m.con.execute("SELECT rule_name FROM sovra_datalog_dependencies()").fetchall()}
    assert held == {"rule_" + str(id(r)) for r in m.datalog_rules}


def test_registration_works_on_copies(g):
    m, Node, rels = g
    load(m, Node, rels, 3, links=[(0, 1)])
    Tag = m.Concept("Tag", identify_by={"id": Integer})
    m.Property(f"{Tag} has {Integer:size}")
    x, y = Node.ref("x"), Node.ref("y")
    creation = Tag.new(id=x.id)
    fact = creation.size(5)
    m.where(x.links_to(y)).define(creation, fact)
    kept = dict(creation._properties)
    m.flush_and_evaluate()
    assert creation._properties == kept
    t = Tag.ref("t")
    assert df_rows(m.where(t.size > 0).select(t.id, t.size).to_df()) == [(0, 5)]


def test_writes_between_evaluations_keep_every_head_equal_to_recursive_sql(g):
    """The engine writes only the rows that changed: after every write through the connection,
    the heads' tables hold what recursive SQL derives, each row once (multisets compared),
    also after rows were put into a head's table by hand."""
    m, Node, rels = g
    load(m, Node, rels, 25, links=cyclic_graph(25, 30, 2), child_of=dag(25, 20, 3),
         roads=roads(seed=6, nodes=25, edges=40))
    closure_rules(m, Node)
    x, y, a, b, p = (Node.ref(n) for n in "xyabp")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    n, w = Node.ref("n"), Float.ref("w")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(rels["road"](p, n, w)).define(n.dist(agg.min(p.dist + w)))
    same_gen = f"""
        WITH RECURSIVE sg(x, y) AS (
            SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN {CHILD} c2 ON c1.target_id = c2.target_id
            UNION SELECT c1.source_id, c2.source_id FROM {CHILD} c1 JOIN sg ON c1.target_id = sg.x
                JOIN {CHILD} c2 ON c2.target_id = sg.y)
        SELECT x, y FROM sg"""
    # Each node's shortest distance, relaxed until no road shortens one (the roads are all positive).
    shortest = f"""
        WITH RECURSIVE best(node, v) USING KEY (node) AS (SELECT 0::BIGINT, 0.0::DOUBLE
            UNION SELECT r.target_id, min(best.v + r.length) FROM best JOIN {ROAD} r ON r.source_id = best.node
                LEFT JOIN recurring.best AS known ON known.node = r.target_id
                WHERE known.v IS NULL OR best.v + r.length < known.v GROUP BY r.target_id)
        SELECT node, round(v, 9) FROM best"""
    same_gen_table = "rel_node_same_generation_node"
    rng = random.Random(8)
    for step in range(12):
        if step == 4:
            m.con.execute(f"INSERT OR IGNORE INTO {same_gen_table} VALUES (0, 24), (24, 1), (5, 5)")
        elif step == 8:
            m.con.execute("UPDATE node SET dist = -1 WHERE id = 3")
        table, arity = rng.choice([(LINKS, 2), (CHILD, 2), (ROAD, 3)])
        if rng.random() < 0.4:
            m.con.execute(f"DELETE FROM {table} WHERE rowid = (SELECT min(rowid) FROM {table})")
        else:
            row = [rng.randrange(25), rng.randrange(25)] + ([round(rng.uniform(0.5, 4.0), 2)] if arity == 3 else [])
            m.con.execute(f"INSERT OR IGNORE INTO {table} VALUES ({', '.join('?' * arity)})", row)
        assert reaches_df(m, Node) == sql_rows(m, CLOSURE_SQL)
        assert sql_rows(m, f"SELECT source_id, target_id FROM rel_node_reaches_node") == sql_rows(m, CLOSURE_SQL)
        assert sql_rows(m, f"SELECT source_id, target_id FROM {same_gen_table}") == sql_rows(m, same_gen)
        q = Node.ref("q")
        got = m.where(q.dist >= -100).select(q.id, q.dist).to_df()
        assert sorted((i, round(v, 9)) for i, v in got.itertuples(index=False, name=None)) == sql_rows(m, shortest)

"""Graphs with text node keys: edge ends meet node keys byte for byte whatever the database's collation,
NULL and unknown ends are refused by name, ends of other types still meet text keys through their
decimal text; answers checked against NetworkX."""

import random

import networkx as nx
import pytest

SETTINGS = "directed=1;weighted={weighted};aggregator=;full=0"


def call(con, algorithm, node_sql, edge_sql, weighted=0):
    return con.execute(
        "SELECT * FROM sovra_graph_algorithm(?, ?, ?, ?, '', '')",
        [algorithm, SETTINGS.format(weighted=weighted), node_sql, edge_sql],
    ).fetchall()


def load(con, nodes, edges, end_types=("VARCHAR", "VARCHAR"), weight_type="DOUBLE"):
    con.execute("CREATE TABLE nodes (k VARCHAR)")
    con.execute("CREATE TABLE edges (s %s, d %s, w %s)" % (end_types[0], end_types[1], weight_type))
    con.executemany("INSERT INTO nodes VALUES (?)", [[k] for k in nodes])
    if edges:
        con.executemany("INSERT INTO edges VALUES (?, ?, ?)", [list(e) for e in edges])
    return "SELECT k FROM nodes ORDER BY k", "SELECT s, d, w FROM edges"


def oracle(nodes, edges):
    g = nx.MultiDiGraph()
    g.add_nodes_from(nodes)
    g.add_weighted_edges_from(edges)
    return g


def partition(pairs):
    groups = {}
    for node, label in pairs:
        groups.setdefault(label, set()).add(node)
    return sorted(sorted(group) for group in groups.values())


def random_graph(seed):
    rng = random.Random(seed)
    nodes = ["n%d" % i for i in range(40)] + ["N%d" % i for i in range(0, 40, 3)] + ["", "x y", "é"]
    edges = []
    for _ in range(120):
        u, v = rng.choice(nodes[:-5]), rng.choice(nodes[:-5])
        edges.append((u, v, rng.randint(1, 9)))
    edges += [("n1", "n1", 2), ("n1", "n2", 3), ("n1", "n2", 4), ("", "x y", 1)]
    return nodes, edges


@pytest.mark.parametrize("collation", [None, "nocase", "noaccent"])
@pytest.mark.parametrize("seed", [1, 2])
def test_text_keys_meet_byte_for_byte_under_any_collation(sovra_con, collation, seed):
    if collation:
        sovra_con.execute("SET default_collation = '%s'" % collation)
    nodes, edges = random_graph(seed)
    node_sql, edge_sql = load(sovra_con, nodes, edges)
    g = oracle(nodes, edges)
    assert dict(call(sovra_con, "weighted_outdegree", node_sql, edge_sql, weighted=1)) == pytest.approx(
        {n: float(d) for n, d in g.out_degree(weight="weight")})
    assert dict(call(sovra_con, "indegree", node_sql, edge_sql)) == dict(g.in_degree())
    assert partition(call(sovra_con, "weakly_connected_component", node_sql, edge_sql)) == sorted(
        sorted(c) for c in nx.weakly_connected_components(g))


def test_a_column_declared_case_blind_still_meets_keys_byte_for_byte(sovra_con):
    nodes, edges = ["a", "A", "b"], [("A", "b", 1.0), ("a", "a", 1.0)]
    sovra_con.execute("CREATE TABLE nodes (k VARCHAR COLLATE nocase)")
    sovra_con.execute("CREATE TABLE edges (s VARCHAR COLLATE nocase, d VARCHAR COLLATE nocase, w DOUBLE)")
    sovra_con.executemany("INSERT INTO nodes VALUES (?)", [[k] for k in nodes])
    sovra_con.executemany("INSERT INTO edges VALUES (?, ?, ?)", [list(e) for e in edges])
    answer = dict(call(sovra_con, "outdegree", "SELECT k FROM nodes ORDER BY k COLLATE c", "SELECT * FROM edges"))
    assert answer == dict(oracle(nodes, edges).out_degree())


@pytest.mark.parametrize("edges, end_types, message", [
    ([("a", "zz", 1.0)], ("VARCHAR", "VARCHAR"), 'for example "zz"'),
    ([("a", "b", 1.0), ("A", "b", 1.0)], ("VARCHAR", "VARCHAR"), 'for example "A"'),
    ([("a", None, 1.0)], ("VARCHAR", "VARCHAR"), "the edge query gave a NULL end"),
    ([(None, "b", 1.0)], ("VARCHAR", "VARCHAR"), "the edge query gave a NULL end"),
])
def test_unknown_and_null_text_ends_are_refused_by_name(sovra_con, edges, end_types, message):
    node_sql, edge_sql = load(sovra_con, ["a", "b"], edges, end_types)
    with pytest.raises(Exception, match=message):
        call(sovra_con, "outdegree", node_sql, edge_sql)


@pytest.mark.parametrize("end_types, weight_type, edges", [
    # Integer ends meet text keys through their decimal text.
    (("BIGINT", "VARCHAR"), "INTEGER", [(10, "20", 3), (20, "10", 1), (10, "10", 2)]),
    (("VARCHAR", "INTEGER"), "TINYINT", [("10", 20, 3), ("-5", 10, 1)]),
    (("VARCHAR", "VARCHAR"), "DECIMAL(6,2)", [("10", "20", 3), ("20", "-5", 1)]),
])
def test_text_keys_meet_ends_and_weights_of_other_types(sovra_con, end_types, weight_type, edges):
    nodes = ["10", "20", "-5"]
    node_sql, edge_sql = load(sovra_con, nodes, edges, end_types, weight_type)
    expected = oracle(nodes, [(str(u), str(v), float(w)) for u, v, w in edges]).out_degree(weight="weight")
    answer = dict(call(sovra_con, "weighted_outdegree", node_sql, edge_sql, weighted=1))
    assert answer == pytest.approx({n: float(d) for n, d in expected})


def test_the_node_numbers_function_serves_graph_reads_only(sovra_con):
    with pytest.raises(Exception, match="serves sovra_graph_algorithm only"):
        sovra_con.execute("SELECT * FROM sovra_graph_node_numbers(0)").fetchall()


# Keys on both sides of the length up to which DuckDB holds a text in place (12 bytes), ASCII and multi-byte.
LONG_AND_SHORT_KEYS = ["", "a", "abcdefghijk", "abcdefghijkl", "abcdefghijklm", "é" * 6, "é" * 7, "ab" + "é" * 5,
                       "x" * 40, "ключ-номер-один", "n%d" % 7]


@pytest.mark.parametrize("algorithm, oracle_of", [
    ("outdegree", lambda g: dict(g.out_degree())),
    ("weakly_connected_component",
     lambda g: {n: min(c) for c in nx.weakly_connected_components(g) for n in c}),
])
def test_node_keys_of_every_length_come_back_as_stored(sovra_con, algorithm, oracle_of):
    nodes = LONG_AND_SHORT_KEYS
    edges = [(nodes[i], nodes[(i * 3 + 1) % len(nodes)], 1.0) for i in range(0, len(nodes), 2)]
    node_sql, edge_sql = load(sovra_con, nodes, edges)
    rows = call(sovra_con, algorithm, node_sql, edge_sql)
    expected = oracle_of(oracle(nodes, edges))
    if algorithm == "weakly_connected_component":
        assert partition(rows) == partition(expected.items())
    else:
        assert dict(rows) == expected
    # DuckDB compares, groups and hashes the keys written back like the stored ones.
    settings = SETTINGS.format(weighted=0)
    matched = sovra_con.execute(
        "SELECT count(*), count(DISTINCT g.node), sum(CAST(g.node = n.k AS INTEGER)), "
        "count(DISTINCT hash(g.node)) FROM sovra_graph_algorithm(?, ?, ?, ?, '', '') AS g "
        "JOIN nodes AS n ON n.k = g.node", [algorithm, settings, node_sql, edge_sql]).fetchone()
    assert matched == (len(nodes), len(nodes), len(nodes), len(nodes))

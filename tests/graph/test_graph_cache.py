"""A graph read once is reused by later graph calls only while no statement may have changed what it
read (its edge tables, or the keys of its node table): after each way a user changes nodes or edges, or
writes elsewhere, the next answer matches NetworkX on the changed data (kept in Python, independent of
the tables)."""

import networkx as nx
import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Integer

NODES = ["a", "b", "c", "d", "e", "f"]
EDGES = {"e1": ("a", "b"), "e2": ("b", "c"), "e3": ("d", "e"), "e4": ("e", "d"), "e5": ("c", "a")}


def build():
    m = Model(":memory:")
    g = Graph(m, directed=True, weighted=False)
    nodes = {key: g.Node.new(id=key) for key in NODES}
    m.define(*nodes.values())
    m.define(*(g.Edge.new(nodes[s], nodes[d]) for s, d in EDGES.values()))
    # Our own edge ids, so that the statements below can name them.
    m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge")
    for edge, (s, d) in EDGES.items():
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
        m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [edge, s])
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [edge, d])
    m.con.execute("CREATE TABLE notes (x INTEGER)")
    return m, g


def check(g, nodes, edges):
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges.values())
    components = g.weakly_connected_component().to_df()
    ours = {}
    for key, label in components.itertuples(index=False):
        ours.setdefault(label, set()).add(key)
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.weakly_connected_components(graph)))
    ranks = dict(g.pagerank(tolerance=1e-12, max_iter=1000).to_df().itertuples(index=False))
    expected = nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=1000)
    assert set(ranks) == set(expected)
    assert all(ranks[n] == pytest.approx(expected[n], abs=1e-9) for n in expected)
    # One-row answers, which are kept with the graph while it is reused.
    simple = nx.Graph(graph.to_undirected())
    simple.remove_edges_from(nx.selfloop_edges(simple))
    answers = {
        "num_nodes": graph.number_of_nodes(),
        "num_edges": graph.number_of_edges(),
        "is_connected": nx.is_weakly_connected(graph),
        "is_acyclic": nx.is_directed_acyclic_graph(graph),
        "num_triangles": sum(nx.triangles(simple).values()) // 3,
    }
    assert {name: getattr(g, name)().to_df().iloc[0, 0] for name in answers} == answers


def _insert_edge(m, nodes, edges):
    m.con.execute("INSERT INTO edge (id) VALUES ('e9')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e9', 'c')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e9', 'd')")
    edges["e9"] = ("c", "d")


def _move_edge_end(m, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _delete_edge(m, nodes, edges):
    m.con.execute("DELETE FROM edge WHERE id = 'e2'")
    del edges["e2"]


def _add_node(m, nodes, edges):
    m.con.execute("INSERT INTO node (id) VALUES ('z')")
    nodes.append("z")


def _through_a_cursor(m, nodes, edges):
    cursor = m.con.cursor()
    cursor.execute("UPDATE rel_edge_src_node SET target_id = 'f' WHERE source_id = 'e1'")
    edges["e1"] = ("f", "b")


def _in_a_committed_transaction(m, nodes, edges):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("UPDATE rel_edge_src_node SET target_id = 'b' WHERE source_id = 'e4'")
    m.con.execute("COMMIT")
    edges["e4"] = ("b", "d")


def _many_rows_at_once(m, nodes, edges):
    m.con.executemany("INSERT INTO edge (id) VALUES (?)", [["e7"], ["e8"]])
    m.con.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [["e7", "f"], ["e8", "a"]])
    m.con.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [["e7", "e"], ["e8", "f"]])
    edges["e7"] = ("f", "e")
    edges["e8"] = ("a", "f")


def _node_keys_rewritten_as_they_were(m, nodes, edges):
    m.con.execute("UPDATE node SET id = id")


def _rename_a_node(m, nodes, edges):
    m.con.execute("UPDATE node SET id = 'y' WHERE id = 'f'")
    nodes[nodes.index("f")] = "y"


def _qualified_mixed_case_name(m, nodes, edges):
    m.con.execute("UPDATE main.Rel_Edge_Dst_Node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _after_a_comment(m, nodes, edges):
    m.con.execute("/* move */ UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _with_a_common_table_expression(m, nodes, edges):
    m.con.execute("WITH moved AS (SELECT 'e3' AS k) UPDATE rel_edge_dst_node SET target_id = 'f' "
                  "WHERE source_id IN (SELECT k FROM moved)")
    edges["e3"] = ("d", "f")


def _inside_a_selects_with_clause(m, nodes, edges):
    moved = m.con.execute("WITH moved AS (UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3' "
                          "RETURNING source_id) SELECT * FROM moved").fetchall()
    assert moved == [("e3",)]
    edges["e3"] = ("d", "f")


def _two_statements_in_one_text(m, nodes, edges):
    m.con.execute("UPDATE node SET id = id; DELETE FROM rel_edge_src_node WHERE source_id = 'e5'")
    del edges["e5"]


def _rows_of_another_table(m, nodes, edges):
    m.con.execute("INSERT INTO notes VALUES (1)")
    m.con.execute("UPDATE notes SET x = 2")


WRITES = [_insert_edge, _move_edge_end, _delete_edge, _add_node, _through_a_cursor, _in_a_committed_transaction,
          _many_rows_at_once, _node_keys_rewritten_as_they_were, _rename_a_node, _qualified_mixed_case_name,
          _after_a_comment, _with_a_common_table_expression, _inside_a_selects_with_clause,
          _two_statements_in_one_text, _rows_of_another_table]


# DuckDB 1.x refuses a write inside a WITH clause ("A CTE needs a SELECT").
_WRITES_OF_THIS_RELEASE = [pytest.param(w, marks=pytest.mark.skipif(
    w is _inside_a_selects_with_clause and int(duckdb.__version__.split(".")[0]) < 2,
    reason="DuckDB 1.x refuses a write inside a WITH clause"), id=w.__name__.strip("_")) for w in WRITES]


@pytest.mark.parametrize("write", _WRITES_OF_THIS_RELEASE)
def test_a_write_to_the_graph_tables_is_seen_by_the_next_call(write):
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)
    check(g, nodes, edges)  # the graph read by the first call serves the second
    write(m, nodes, edges)
    # A query never run before (compiled in place by the extension) reads the changed graph too.
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges.values())
    assert dict(g.outdegree().to_df().itertuples(index=False)) == dict(graph.out_degree())
    check(g, nodes, edges)


def test_an_edge_defined_through_the_model_is_seen_by_the_next_call():
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)
    m.define(g.Edge.new(g.Node.new(id="f"), g.Node.new(id="a")))
    key = m.con.execute(
        "SELECT s.source_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d USING (source_id) "
        "WHERE s.target_id = 'f' AND d.target_id = 'a'").fetchone()[0]
    edges[key] = ("f", "a")
    check(g, nodes, edges)


def test_two_graphs_over_the_same_tables_keep_their_own_settings():
    m, g = build()
    undirected = Graph(m, directed=False, weighted=False)
    directed_out = dict(g.outdegree().to_df().itertuples(index=False))
    both = dict(undirected.degree().to_df().itertuples(index=False))
    assert directed_out == {"a": 1, "b": 1, "c": 1, "d": 1, "e": 1, "f": 0}
    assert both == {"a": 2, "b": 2, "c": 2, "d": 2, "e": 2, "f": 0}
    assert dict(g.outdegree().to_df().itertuples(index=False)) == directed_out


def test_integer_keys_come_back_as_integers_and_follow_writes():
    m = Model(":memory:")
    node = m.Concept("Stop", identify_by={"code": Integer})
    edge = m.Concept("Leg")
    edge.src = m.Relationship(f"{edge} has src {node}")
    edge.dst = m.Relationship(f"{edge} has dst {node}")
    g = Graph(m, directed=True, weighted=False, node_concept=node, edge_concept=edge,
              edge_src_relationship=edge.src, edge_dst_relationship=edge.dst)
    stops = {k: node.new(code=k) for k in (10, 20, 30, 40)}
    m.define(*stops.values(), edge.new(src=stops[10], dst=stops[20]), edge.new(src=stops[30], dst=stops[40]))
    frame = g.weakly_connected_component().to_df()
    assert frame["code"].dtype.kind == "i"
    assert sorted(frame.groupby("weakly_connected_component")["code"].apply(sorted).tolist()) == [[10, 20], [30, 40]]
    m.con.execute("INSERT INTO rel_leg_dst_stop SELECT source_id, 30 FROM rel_leg_src_stop WHERE target_id = 10")
    # Now the first leg leads to 20 and 30: one component.
    frame = g.weakly_connected_component().to_df()
    assert frame["weakly_connected_component"].nunique() == 1
    reach = g.reachable(full=True).to_df()
    pairs = set(map(tuple, reach.itertuples(index=False)))
    assert (10, 40) in pairs and all(isinstance(u, int) for u, _ in pairs)


@pytest.mark.parametrize("key_type, keys", [
    ("Float", [0.5, -2.25, 1e10]),
    ("Date", ["2024-01-01", "2024-02-29", "1999-12-31"]),
    ("DateTime", ["2024-01-01 10:00:00", "2024-01-01 10:00:01", "2023-06-30 23:59:59"]),
])
def test_node_keys_of_other_types_come_back_in_their_type(key_type, keys):
    import datetime

    from kelvo_duckdb import types

    m = Model(":memory:")
    node = m.Concept("Stop", identify_by={"k": getattr(types, key_type)})
    edge = m.Concept("Leg")
    edge.src = m.Relationship(f"{edge} has src {node}")
    edge.dst = m.Relationship(f"{edge} has dst {node}")
    g = Graph(m, directed=True, weighted=False, node_concept=node, edge_concept=edge,
              edge_src_relationship=edge.src, edge_dst_relationship=edge.dst)
    parse = {"Float": float, "Date": datetime.date.fromisoformat, "DateTime": datetime.datetime.fromisoformat}[key_type]
    values = [parse(k) for k in keys]
    stops = [node.new(k=v) for v in values]
    m.define(*stops, edge.new(src=stops[0], dst=stops[1]))
    # DataFrames hold dates as timestamps.
    cell = (lambda v: v.date()) if key_type == "Date" else (lambda v: v.to_pydatetime() if key_type == "DateTime" else v)
    frame = g.outdegree().to_df()
    assert {cell(v): d for v, d in frame.itertuples(index=False)} == {values[0]: 1, values[1]: 0, values[2]: 0}
    reach = g.reachable(full=True).to_df()
    # Every node reaches itself.
    assert {(cell(u), cell(v)) for u, v in reach.itertuples(index=False)} == {(v, v) for v in values} | {
        (values[0], values[1])}



@pytest.mark.parametrize("write", [_insert_edge, _delete_edge, _add_node, _rename_a_node, _rows_of_another_table],
                         ids=lambda w: w.__name__.strip("_"))
def test_a_call_run_again_and_again_follows_writes(write):
    # From the third run on, a query unchanged since its last run takes the short road (its compiled text
    # run at once); its graph calls still reuse the graph only while nothing they read was written.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    u = g.Node.ref("u")
    deg = Integer.ref("deg")
    query = m.select(u.id, deg).where(g.degree(of=u)(u, deg))

    def expected():
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(nodes)
        graph.add_edges_from(edges.values())
        return dict(graph.degree())

    for written in (False, True):
        if written:
            write(m, nodes, edges)
        for _run in range(4):
            assert dict(query.to_df().itertuples(index=False)) == expected()
            assert dict(g.degree().to_df().itertuples(index=False)) == expected()


def _simple(graph):
    simple = nx.Graph(graph.to_undirected())
    simple.remove_edges_from(nx.selfloop_edges(simple))
    return simple


# (call on our graph, the same answer from NetworkX): several calls of one algorithm that differ only in a
# parameter, and algorithms with the same row shape, all asked of one graph.
KEPT_ANSWERS = [
    (lambda g: g.pagerank(damping_factor=0.85, tolerance=1e-12, max_iter=1000),
     lambda graph: nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=1000)),
    (lambda g: g.pagerank(damping_factor=0.5, tolerance=1e-12, max_iter=1000),
     lambda graph: nx.pagerank(graph, alpha=0.5, tol=1e-12, max_iter=1000)),
    (lambda g: g.pagerank(damping_factor=0.95, tolerance=1e-12, max_iter=1000),
     lambda graph: nx.pagerank(graph, alpha=0.95, tol=1e-12, max_iter=1000)),
    (lambda g: g.degree(), lambda graph: dict(graph.degree())),
    (lambda g: g.indegree(), lambda graph: dict(graph.in_degree())),
    (lambda g: g.outdegree(), lambda graph: dict(graph.out_degree())),
    (lambda g: g.degree_centrality(), lambda graph: {n: d / (len(graph) - 1) for n, d in graph.degree()}),
    (lambda g: g.triangle_count(), lambda graph: nx.triangles(_simple(graph))),
    (lambda g: g.weakly_connected_component(),
     lambda graph: {n: min(c) for c in nx.weakly_connected_components(graph) for n in c}),
]


def _same_answer(ours, expected, name):
    if "component" in name:
        # Labels are ours to choose: compare the partitions.
        groups = {}
        for node, label in ours.items():
            groups.setdefault(label, set()).add(node)
        return sorted(map(sorted, groups.values())) == sorted(
            sorted(n for n in expected if expected[n] == label) for label in set(expected.values()))
    return set(ours) == set(expected) and all(ours[n] == pytest.approx(expected[n], abs=1e-9) for n in expected)


@pytest.mark.parametrize("order", ["forward", "backward"])
def test_answers_kept_with_a_graph_follow_each_calls_parameters_and_writes(order):
    # A whole-graph answer is kept with the graph it was computed on: asked again, with another parameter or
    # another algorithm in between, each call still gets its own answer, and after a write the changed one.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    cases = KEPT_ANSWERS if order == "forward" else KEPT_ANSWERS[::-1]
    for write in (None, _insert_edge, _rename_a_node):
        if write is not None:
            write(m, nodes, edges)
        graph = nx.MultiDiGraph()
        graph.add_nodes_from(nodes)
        graph.add_edges_from(edges.values())
        for _round in range(2):
            for call, answer in cases:
                relation = call(g)
                ours = dict(relation.to_df().itertuples(index=False))
                assert _same_answer(ours, answer(graph), relation.name), relation.name


@pytest.mark.parametrize("between", [False, True], ids=["asked after", "asked between the renames"])
@pytest.mark.parametrize("through", ["m.con", "a cursor of DuckDB's own"])
def test_a_graph_follows_its_two_bridges_swapped_by_their_names(through, between):
    m, g = build()
    try:
        check(g, NODES, EDGES)
        con = m.con if through == "m.con" else m.con.raw_connection.cursor()
        for old, new in (("rel_edge_src_node", "bridge_tmp"), ("rel_edge_dst_node", "rel_edge_src_node"),
                         ("bridge_tmp", "rel_edge_dst_node")):
            con.execute(f"ALTER TABLE {old} RENAME TO {new}")
            if between and new != "rel_edge_dst_node":
                # One bridge gone for now: the graph cannot be read, and nothing is kept of the attempt.
                with pytest.raises(duckdb.Error, match="does not exist"):
                    g.num_edges().to_df()
        # Every edge turned round.
        edges = {edge: (d, s) for edge, (s, d) in EDGES.items()}
        check(g, NODES, edges)
        m.con.execute("INSERT INTO edge (id) VALUES ('e9')")
        m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e9', 'c')")
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e9', 'd')")
        edges["e9"] = ("c", "d")
        check(g, NODES, edges)
    finally:
        m.close()

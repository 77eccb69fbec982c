"""A kept graph follows the writes made through the model's connection, and reads afresh after any other.

After each kind of write the next answers (components, PageRank, degrees, triangles) match NetworkX
over the edges kept in Python, independent of the tables. Plain writes through ``m.con`` to the edge
tables are followed (the graph is brought up to date from the rows they changed); every other write --
a load, a transaction, a cursor of DuckDB's own, another connection, the appender -- reads the graph
afresh. ``sovra_graph_reads()`` tells which road the call took.
"""

import duckdb
import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.types import Float, Integer, String

from edge_graph import EDGES, NODES, build


def reads(m):
    text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
    return dict((key, int(value)) for key, value in (part.split("=") for part in text.split(";")))


def follow_until_held(m, write, call, limit=500):
    """Makes the followed `write`, then `call`, until the call's change comes from the edge tables' rows held
    in memory: a line reads them once its catch-ups from the database have taken as long as its fresh read."""
    start = reads(m)
    for _ in range(limit):
        write()
        call()
        now = reads(m)
        assert now["fresh"] == start["fresh"], "a followed write was read afresh"
        if now["held"] > start["held"]:
            return
    pytest.fail("%d followed writes and the edge rows were never held" % limit)


def check(g, nodes, edges, directed=True):
    graph = nx.MultiDiGraph() if directed else nx.MultiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges.values())
    components = g.weakly_connected_component().to_df()
    ours = {}
    for key, label in components.itertuples(index=False):
        ours.setdefault(label, set()).add(key)
    expected = list(nx.weakly_connected_components(graph) if directed else nx.connected_components(graph))
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, expected))
    # Components are numbered from 1 in the order of their first node (the nodes in key order).
    assert [min(ours[label]) for label in sorted(ours)] == sorted(min(members) for members in expected)
    ranks = dict(g.pagerank(tolerance=1e-12, max_iter=1000).to_df().itertuples(index=False))
    expected = nx.pagerank(graph, alpha=0.85, tol=1e-12, max_iter=1000)
    assert set(ranks) == set(expected)
    assert all(ranks[n] == pytest.approx(expected[n], abs=1e-9) for n in expected)
    assert dict(g.degree().to_df().itertuples(index=False)) == dict(graph.degree())
    if directed:
        assert dict(g.outdegree().to_df().itertuples(index=False)) == dict(graph.out_degree())
    simple = nx.Graph(graph.to_undirected())
    simple.remove_edges_from(nx.selfloop_edges(simple))
    assert dict(g.triangle_count().to_df().itertuples(index=False)) == nx.triangles(simple)
    assert g.num_edges().to_df().iloc[0, 0] == graph.number_of_edges()


# Writes through m.con that the kept graph follows.

def _insert_an_edge(m, g, nodes, edges):
    m.con.execute("INSERT INTO edge (id) VALUES ('e9')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e9', 'c')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e9', 'd')")
    edges["e9"] = ("c", "d")


def _insert_and_move_an_edge_whose_id_holds_quotes(m, g, nodes, edges):
    # The announced rows carry the id as a quoted literal: the kept graph must find that very edge.
    m.con.execute("INSERT INTO edge (id) VALUES ('it''s, (e9)')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, 'c')", ["it's, (e9)"])
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('it''s, (e9)', 'd')")
    edges["it's, (e9)"] = ("c", "d")
    check(g, nodes, edges)
    # Now its changed row meets the edge's rows kept in the tables.
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = ?", ["it's, (e9)"])
    edges["it's, (e9)"] = ("c", "f")


def _insert_a_parallel_edge_and_a_loop(m, g, nodes, edges):
    m.con.execute("INSERT INTO edge (id) VALUES ('p1'), ('p2')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('p1', 'a'), ('p2', 'f')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('p1', 'b'), ('p2', 'f')")
    edges["p1"] = ("a", "b")
    edges["p2"] = ("f", "f")


def _delete_an_edge_row(m, g, nodes, edges):
    m.con.execute("DELETE FROM edge WHERE id = 'e2'")
    del edges["e2"]


def _delete_a_bridge_row(m, g, nodes, edges):
    m.con.execute("DELETE FROM rel_edge_src_node WHERE source_id = ?", ["e5"])
    del edges["e5"]


def _update_moving_an_end(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _update_with_parameters(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_src_node SET target_id = ? WHERE source_id = ?", ["f", "e1"])
    edges["e1"] = ("f", "b")


def _update_with_an_alias_and_a_subquery(m, g, nodes, edges):
    # The WHERE's subquery holds a WHERE of its own; the parameters lie in both parts.
    m.con.execute("UPDATE rel_edge_dst_node AS r SET target_id = coalesce(?, r.target_id) WHERE r.source_id IN "
                  "(SELECT source_id FROM rel_edge_dst_node WHERE target_id = ?) AND (r.target_id <> 'x')",
                  ["e", "b"])
    edges["e1"] = ("a", "e")


def _update_whose_set_names_a_column_in_a_literal_with_a_parenthesis(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = CASE WHEN source_id = 'e3)' THEN 'a' ELSE 'f' END "
                  "WHERE source_id = 'e3' OR source_id = 'e2'")
    edges["e3"], edges["e2"] = ("d", "f"), ("b", "f")


def _update_whose_set_holds_the_word_where_in_a_literal(m, g, nodes, edges):
    # The first WHERE is inside a literal: the condition is the one after it.
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = CASE WHEN source_id = 'no where else' THEN 'a' ELSE 'f' END "
                  "WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _update_moving_an_end_to_another_edge(m, g, nodes, edges):
    # e4's source row becomes e2's second one: e2 now leaves from b and from e, e4 has no source.
    m.con.execute("UPDATE rel_edge_src_node SET source_id = 'e2' WHERE source_id = 'e4'")
    del edges["e4"]
    edges["e2*"] = ("e", "c")


def _update_of_many_rows(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE target_id <> 'a'")
    for key, (s, _d) in list(edges.items()):
        edges[key] = (s, "a")


def _write_and_write_back(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'e' WHERE source_id = 'e3'")


def _delete_splitting_a_component(m, g, nodes, edges):
    # d and e lose both edges between them: their component comes apart.
    m.con.execute("DELETE FROM edge WHERE id IN ('e3', 'e4')")
    del edges["e3"], edges["e4"]


def _update_splitting_a_component(m, g, nodes, edges):
    # c's edge to a moves to f: c keeps b, a keeps b; the triangle opens but stays whole, then b's edge
    # to c moves to e, and c is left alone with f.
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e5'")
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'e' WHERE source_id = 'e2'")
    edges["e5"] = ("c", "f")
    edges["e2"] = ("b", "e")


def _delete_one_of_two_parallel_edges_and_a_loop(m, g, nodes, edges):
    # a and b stay joined by e1, the copy left; f's loop goes and f is alone again.
    _insert_a_parallel_edge_and_a_loop(m, g, nodes, edges)
    m.con.execute("DELETE FROM edge WHERE id = 'p1'")
    m.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = 'p2'")
    del edges["p1"], edges["p2"]


def _writes_that_match_no_row(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'no such edge'")
    m.con.execute("DELETE FROM rel_edge_src_node WHERE source_id = ?", ["no such edge"])


def _through_a_cursor_of_the_model(m, g, nodes, edges):
    cursor = m.con.cursor()
    cursor.execute("DELETE FROM rel_edge_dst_node WHERE source_id = 'e1'")
    del edges["e1"]


FOLLOWED = [_insert_an_edge, _insert_and_move_an_edge_whose_id_holds_quotes, _insert_a_parallel_edge_and_a_loop, _delete_an_edge_row, _delete_a_bridge_row,
            _update_moving_an_end, _update_with_parameters, _update_with_an_alias_and_a_subquery,
            _update_whose_set_names_a_column_in_a_literal_with_a_parenthesis,
            _update_whose_set_holds_the_word_where_in_a_literal, _update_moving_an_end_to_another_edge,
            _update_of_many_rows, _write_and_write_back, _delete_splitting_a_component,
            _update_splitting_a_component, _delete_one_of_two_parallel_edges_and_a_loop,
            _writes_that_match_no_row, _through_a_cursor_of_the_model]


# Writes the kept graph cannot follow: the next call reads afresh.

def _define_an_edge(m, g, nodes, edges):
    m.define(g.Edge.new(g.Node.new(id="f"), g.Node.new(id="a")))
    key = m.con.execute(
        "SELECT s.source_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d USING (source_id) "
        "WHERE s.target_id = 'f' AND d.target_id = 'a'").fetchone()[0]
    edges[key] = ("f", "a")


def _insert_from_a_select(m, g, nodes, edges):
    m.con.execute("INSERT INTO rel_edge_dst_node SELECT source_id, 'f' FROM rel_edge_src_node WHERE source_id = 'e1'")
    edges["e1*"] = ("a", "f")


def _in_a_committed_transaction(m, g, nodes, edges):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("UPDATE rel_edge_src_node SET target_id = 'b' WHERE source_id = 'e4'")
    m.con.execute("COMMIT")
    edges["e4"] = ("b", "d")


def _in_a_rolled_back_transaction(m, g, nodes, edges):
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("DELETE FROM edge")
    m.con.execute("ROLLBACK")


def _with_duckdbs_own_cursor(m, g, nodes, edges):
    m.con.raw_connection.cursor().execute("UPDATE rel_edge_src_node SET target_id = 'f' WHERE source_id = 'e1'")
    edges["e1"] = ("f", "b")


def _with_duckdbs_appender(m, g, nodes, edges):
    raw = m.con.raw_connection.cursor()
    raw.append("edge", pd.DataFrame({"id": ["e8"]}))
    raw.append("rel_edge_src_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["f"]}))
    raw.append("rel_edge_dst_node", pd.DataFrame({"source_id": ["e8"], "target_id": ["e"]}))
    edges["e8"] = ("f", "e")


def _a_followed_write_then_one_from_outside(m, g, nodes, edges):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    m.con.raw_connection.cursor().execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e2'")
    edges["e3"] = ("d", "f")
    del edges["e2"]


def _a_write_from_outside_then_a_followed_one(m, g, nodes, edges):
    m.con.raw_connection.cursor().execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e2'")
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")
    del edges["e2"]


def _a_write_from_outside_elsewhere_then_a_followed_one(m, g, nodes, edges):
    # Another connection's commit to a table no graph reads, just before a write the graph would follow:
    # nothing told the model of it, and the next calls still see it (read afresh) and the write.
    m.con.execute("CREATE TABLE tally (n INTEGER)")
    other = m.con.raw_connection.cursor()
    other.execute("INSERT INTO tally VALUES (1)")
    other.close()
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")


def _executemany(m, g, nodes, edges):
    m.con.executemany("INSERT INTO edge (id) VALUES (?)", [["e7"]])
    m.con.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [["e7", "f"]])
    m.con.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [["e7", "a"]])
    edges["e7"] = ("f", "a")


def _delete_naming_a_frame_of_the_caller(m, g, nodes, edges):
    # DuckDB finds the caller's DataFrame by its name, as for a table no graph reads; the statement runs as
    # written, and is not followed.
    gone = pd.DataFrame({"id": ["e2"]})  # noqa: F841 (read by the statement)
    m.con.execute("DELETE FROM edge WHERE id IN (SELECT id FROM gone)")
    del edges["e2"]


def _update_naming_a_frame_of_the_caller(m, g, nodes, edges):
    # Its rows cannot be read before it without the caller's names: it runs as written, and is not followed.
    moved = pd.DataFrame({"id": ["e3"], "to": ["f"]})  # noqa: F841 (read by the statement)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id IN (SELECT id FROM moved)")
    edges["e3"] = ("d", "f")


def _rename_a_node(m, g, nodes, edges):
    m.con.execute("UPDATE node SET id = 'y' WHERE id = 'f'")
    nodes[nodes.index("f")] = "y"


FRESH = [_define_an_edge, _insert_from_a_select, _in_a_committed_transaction, _in_a_rolled_back_transaction,
         _with_duckdbs_own_cursor, _with_duckdbs_appender, _a_followed_write_then_one_from_outside,
         _a_write_from_outside_then_a_followed_one, _a_write_from_outside_elsewhere_then_a_followed_one,
         _executemany, _delete_naming_a_frame_of_the_caller, _update_naming_a_frame_of_the_caller, _rename_a_node]


@pytest.mark.parametrize("followed, write", [(True, w) for w in FOLLOWED] + [(False, w) for w in FRESH],
                         ids=[w.__name__.strip("_") for w in FOLLOWED + FRESH])
def test_the_next_answers_follow_every_kind_of_write(followed, write):
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)
    before = reads(m)
    write(m, g, nodes, edges)
    check(g, nodes, edges)
    after = reads(m)
    if followed:
        assert after["fresh"] == before["fresh"] and after["followed"] > before["followed"]
        # No other call read the kept graph: it was patched where it lies, and its kept degrees followed.
        assert after["in_place"] > before["in_place"] and after["answers_followed"] > before["answers_followed"]
    else:
        assert after["fresh"] > before["fresh"]
    # Writes after writes: the graph brought up to date is followed again.
    before = reads(m)
    m.con.execute("INSERT INTO edge (id) VALUES ('e10')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e10', 'b')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e10', 'e')")
    edges["e10"] = ("b", "e")
    check(g, nodes, edges)
    if followed:
        assert reads(m)["fresh"] == before["fresh"]


@pytest.mark.parametrize("followed, write", [(True, w) for w in FOLLOWED] + [(False, w) for w in FRESH],
                         ids=[w.__name__.strip("_") for w in FOLLOWED + FRESH])
def test_a_graph_holding_its_edge_rows_follows_every_kind_of_write(followed, write):
    # Once its catch-ups have cost a fresh read, the kept graph holds its edge tables' rows and takes each
    # write's change from them (no join in the database, "held" in the reads). Every kind of write must
    # leave it where NetworkX is over the same edges; one it cannot follow reads afresh, and that line too
    # takes its writes from held rows once its own catch-ups have cost its read.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)

    def write_and_write_back():  # touches no edge any write below touches
        m.con.execute("INSERT INTO edge (id) VALUES ('passing')")
        m.con.execute("DELETE FROM edge WHERE id = 'passing'")

    follow_until_held(m, write_and_write_back, lambda: check(g, nodes, edges))
    before = reads(m)
    write(m, g, nodes, edges)
    check(g, nodes, edges)
    after = reads(m)
    if followed:
        assert after["fresh"] == before["fresh"]
        assert after["held"] > before["held"] or write is _writes_that_match_no_row
    else:
        assert after["fresh"] > before["fresh"]
        follow_until_held(m, write_and_write_back, lambda: check(g, nodes, edges))
    before = reads(m)
    for step in range(3):
        edge = "h%d" % step
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
        m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [edge, nodes[step]])
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [edge, nodes[-1 - step]])
        edges[edge] = (nodes[step], nodes[-1 - step])
        check(g, nodes, edges)
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", [nodes[step + 1], edge])
        edges[edge] = (nodes[step], nodes[step + 1])
        check(g, nodes, edges)
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["held"] == before["held"] + 6


@pytest.mark.parametrize("write", FRESH, ids=[w.__name__.strip("_") for w in FRESH])
def test_after_a_run_of_followed_writes_every_other_write_is_still_seen(write):
    # Followed calls read on the extension's own connection, so the probe of the next write finds their
    # numbers in its gap, and from then on the probes ask their number and those counts in one statement.
    # A write that is not followed must still be seen by the next calls, whoever made it.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)
    for _ in range(3):
        _write_and_write_back(m, g, nodes, edges)
        oracle = nx.MultiDiGraph()
        oracle.add_nodes_from(nodes)
        oracle.add_edges_from(edges.values())
        assert dict(g.degree().to_df().itertuples(index=False)) == dict(oracle.degree())
    if DUCKDB_2:
        assert m.con.data_version().gap.together, "the probes do not ask the watchers at once: no test"
    before = reads(m)
    write(m, g, nodes, edges)
    check(g, nodes, edges)
    assert reads(m)["fresh"] > before["fresh"]
    # And the followed writes after it are followed again.
    before = reads(m)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE source_id = 'e3'")
    edges["e3"] = (edges["e3"][0], "a")
    check(g, nodes, edges)
    assert reads(m)["fresh"] == before["fresh"]


DUCKDB_2 = int(duckdb.__version__.split(".")[0]) >= 2


def _side_writer(m):
    """A function for a write's SET that, once armed, commits a delete of e2's source row from another
    connection while the write runs."""
    armed = []

    def side_write(value):
        if armed:
            other = m.con.raw_connection.cursor()
            other.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e2'")
            other.close()
        return value

    m.con.create_function("side_write", side_write, ["VARCHAR"], "VARCHAR", side_effects=True)
    return armed


@pytest.mark.parametrize("write", [_insert_an_edge, _delete_an_edge_row, _update_moving_an_end,
                                   _delete_splitting_a_component, _update_splitting_a_component,
                                   _delete_one_of_two_parallel_edges_and_a_loop, _writes_that_match_no_row],
                         ids=lambda w: w.__name__.strip("_"))
def test_writes_through_the_model_and_the_next_calls_keep_the_data_version_s_chain(write):
    # A followed write and the calls after it account for every transaction number they take, so the
    # data version does not read the database again.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    armed = _side_writer(m)
    check(g, nodes, edges)
    _write_and_write_back(m, g, nodes, edges)  # the journal's cursor opens
    check(g, nodes, edges)
    version = m.con.data_version()
    before = version.reads
    write(m, g, nodes, edges)
    check(g, nodes, edges)
    # (None of the writes above touches e1.)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = side_write('c') WHERE source_id = 'e1'")
    edges["e1"] = ("a", "c")
    check(g, nodes, edges)
    assert version.reads == before
    # Another connection's commit while a followed write runs is seen by the next calls.
    armed.append(True)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = side_write('d') WHERE source_id = 'e1'")
    edges["e1"] = ("a", "d")
    edges.pop("e2", None)
    check(g, nodes, edges)
    assert version.reads > before


def _outside_delete(other, edges):
    other.execute("DELETE FROM rel_edge_src_node WHERE source_id = 'e2'")
    del edges["e2"]


def _outside_append(other, edges):
    # A second source row of e1: a second edge of the join.
    other.append("rel_edge_src_node", pd.DataFrame({"source_id": ["e1"], "target_id": ["f"]}))
    edges["e1, second"] = ("f", "b")


def _followed_insert(m, edges):
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('e9', side_write('d'))")
    edges["e9"] = ("c", "d")


def _followed_delete(m, edges):
    m.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = side_write('e3')")
    del edges["e3"]


@pytest.mark.parametrize("outside", [_outside_delete, _outside_append], ids=["a cursor's delete", "the appender"])
@pytest.mark.parametrize("write", [_followed_insert, _followed_delete], ids=["an insert", "a delete"])
def test_another_connections_commit_while_a_followed_insert_or_delete_runs_is_seen(write, outside):
    # The write's begin and the write itself may each run alone (no transaction around them): a commit of
    # someone else's landing while the write runs takes a number between theirs and the announcement's,
    # and the next calls must see it as well as the write. Oracle: NetworkX over the edges kept in Python.
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    m.con.execute("INSERT INTO edge (id) VALUES ('e9')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('e9', 'c')")
    edges_then = dict(edges)
    armed = []

    def side_write(value):
        if armed:
            other = m.con.raw_connection.cursor()
            try:
                outside(other, edges_then)
            finally:
                other.close()
            armed.clear()
        return value

    m.con.create_function("side_write", side_write, ["VARCHAR"], "VARCHAR", side_effects=True)
    check(g, nodes, edges)
    _write_and_write_back(m, g, nodes, edges)  # the journal's cursor opens
    check(g, nodes, edges)
    version = m.con.data_version()
    before = version.reads
    armed.append(True)
    write(m, edges_then)
    assert not armed, "the outside write did not run while the write ran: no test"
    edges = edges_then
    check(g, nodes, edges)
    assert version.reads > before
    # The writes after it are followed again.
    before = reads(m)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE source_id = 'e4'")
    m.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = 'e5'")
    edges["e4"] = ("e", "a")
    del edges["e5"]
    check(g, nodes, edges)
    assert reads(m)["fresh"] == before["fresh"]


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("outside", [_with_duckdbs_own_cursor, _with_duckdbs_appender],
                         ids=lambda w: w.__name__.strip("_"))
def test_an_edge_taken_out_and_put_back_again_and_again_is_followed_each_time(directed, outside):
    # One of two parallel copies of a-b goes and comes back in turn, through m.con: each time the edge taken
    # out is the copy an earlier write put back, so the kept graph must take out that copy and keep the other.
    # Both roads: the catch-up from the database, then the edge rows held. A write from outside the model
    # after the line is seen by the next calls.
    m, g = build(directed=directed)
    nodes, edges = list(NODES), dict(EDGES)
    m.con.execute("INSERT INTO edge (id) VALUES ('p1')")
    m.con.execute("INSERT INTO rel_edge_src_node VALUES ('p1', 'a')")
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES ('p1', 'b')")
    edges["p1"] = ("a", "b")
    check(g, nodes, edges, directed)
    start = reads(m)

    def toggle():
        if "p1" in edges:
            m.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = ?", ["p1"])
            del edges["p1"]
        else:
            m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", ["p1", "b"])
            edges["p1"] = ("a", "b")

    for _ in range(4):
        toggle()
        check(g, nodes, edges, directed)
    follow_until_held(m, toggle, lambda: g.degree().to_df())
    held = reads(m)["held"]
    for _ in range(4):
        toggle()
        check(g, nodes, edges, directed)
    after = reads(m)
    assert after["fresh"] == start["fresh"] and after["held"] > held
    outside(m, g, nodes, edges)
    check(g, nodes, edges, directed)
    assert reads(m)["fresh"] > after["fresh"]
    toggle()
    check(g, nodes, edges, directed)


def test_an_undirected_graph_follows_writes():
    m, g = build(directed=False)
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges, directed=False)
    # (A self loop is left out: the undirected degree counts it once where NetworkX counts it twice.)
    for write in (_update_moving_an_end, _insert_an_edge, _delete_an_edge_row, _update_with_parameters):
        before = reads(m)["fresh"]
        write(m, g, nodes, edges)
        check(g, nodes, edges, directed=False)
        assert reads(m)["fresh"] == before


def test_a_weighted_graph_follows_a_changed_weight():
    m = Model(":memory:")
    Stop = m.Concept("Stop", identify_by={"code": String})
    Leg = m.Concept("Leg", identify_by={"no": Integer})
    Leg.src = m.Relationship(f"{Leg} has src {Stop}")
    Leg.dst = m.Relationship(f"{Leg} has dst {Stop}")
    Leg.cost = m.Property(f"{Leg} has cost {Float:cost}")
    g = Graph(m, directed=True, weighted=True, node_concept=Stop, edge_concept=Leg, edge_src_relationship=Leg.src,
              edge_dst_relationship=Leg.dst, edge_weight_relationship=Leg.cost)
    stops = {k: Stop.new(code=k) for k in "xyz"}
    legs = {1: ("x", "y", 1.0), 2: ("y", "z", 2.5), 3: ("z", "x", 0.5)}
    m.define(*stops.values(), *[Leg.new(no=k, src=stops[s], dst=stops[d], cost=w) for k, (s, d, w) in legs.items()])

    def expected():
        graph = nx.MultiDiGraph()
        graph.add_nodes_from("xyz")
        graph.add_weighted_edges_from(legs.values())
        return dict(graph.out_degree(weight="weight"))

    assert dict(g.weighted_outdegree().to_df().itertuples(index=False)) == expected()
    before = reads(m)["fresh"]
    m.con.execute("UPDATE leg SET cost = 4.25 WHERE no = 2")
    legs[2] = ("y", "z", 4.25)
    assert dict(g.weighted_outdegree().to_df().itertuples(index=False)) == expected()
    m.con.execute("UPDATE leg SET cost = NULL WHERE no = 3")
    # An edge without a weight is refused as the fresh read refuses it.
    with pytest.raises(Exception, match="weight"):
        g.weighted_outdegree().to_df()
    m.con.execute("UPDATE leg SET cost = 0.5 WHERE no = 3")
    assert dict(g.weighted_outdegree().to_df().itertuples(index=False)) == expected()
    assert reads(m)["fresh"] >= before


@pytest.mark.parametrize("through", ["the model's connection", "a cursor of it"])
def test_a_followed_write_moves_the_data_version_every_kept_answer_rests_on(through):
    # The announcement of a plain write moves its table in the extension's data version: a query compiled
    # between the write and the next graph call leaves the graph to follow the write, and a key verdict over
    # the written table (every link's source names a person, so the join to the person may be dropped) is
    # found again. Oracles: NetworkX and plain SQL on a cursor of DuckDB's own.
    m = Model(":memory:")
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"src_handle": String, "dst_handle": String})
    m.Property(f"{Link} has source {Person:src}")
    m.Property(f"{Link} has target {Person:dst}")
    g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
              edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
    m.define(*[Person.new(handle=h) for h in "abcde"])
    m.define(*[Link.new(src_handle=s, dst_handle=d, src=Person.lookup(handle=s), dst=Person.lookup(handle=d))
               for s, d in [("a", "b"), ("b", "c"), ("c", "d")]])
    raw = m.con.raw_connection.cursor()

    def joined(*columns):
        link, person = Link.ref(), Person.ref()
        picked = [getattr(link, c) for c in columns] + [person.handle]
        return sorted(m.where(link.src == person).select(*picked).to_df().itertuples(index=False, name=None))

    def joined_by_hand(*columns):
        return sorted(raw.execute("SELECT " + "".join("l." + c + ", " for c in columns) +
                                  "p.handle FROM link l JOIN person p ON p.handle = l.src_id").fetchall())

    def degrees():
        graph = nx.MultiDiGraph(raw.execute("SELECT src_id, dst_id FROM link").fetchall())
        graph.add_nodes_from("abcde")
        return dict(graph.out_degree())

    for _ in range(2):
        assert dict(g.outdegree().to_df().itertuples(index=False)) == degrees()
        assert joined("src_handle") == joined_by_hand("src_handle")
    writer = m.con if through == "the model's connection" else m.con.cursor()
    before = reads(m)
    writer.execute("UPDATE link SET src_id = 'e' WHERE src_handle = 'a'")
    assert joined("dst_handle") == joined_by_hand("dst_handle")  # compiled after the write
    assert dict(g.outdegree().to_df().itertuples(index=False)) == degrees()
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["followed"] > before["followed"]
    # A source that names no person: the kept verdict no longer holds, and the join is made.
    writer.execute("UPDATE link SET src_id = 'zz' WHERE src_handle = 'b'")
    for columns in (("src_handle",), ("src_handle", "dst_handle")):
        assert joined(*columns) == joined_by_hand(*columns)
    assert len(joined_by_hand("src_handle")) == 2


# Each case: the ALTER statements made in turn, each followed by writes to both altered tables.
ALTERS = {
    "a column added to a bridge": ["ALTER TABLE rel_edge_dst_node ADD COLUMN note VARCHAR DEFAULT 'x'"],
    "a column added to a bridge, then renamed": ["ALTER TABLE rel_edge_dst_node ADD COLUMN note VARCHAR DEFAULT 'x'",
                                                 "ALTER TABLE rel_edge_dst_node RENAME COLUMN note TO remark"],
    "a column added to a bridge, then dropped": ["ALTER TABLE rel_edge_dst_node ADD COLUMN note VARCHAR DEFAULT 'x'",
                                                 "ALTER TABLE rel_edge_dst_node DROP COLUMN note"],
    "a column added to the edge table, then dropped": ["ALTER TABLE edge ADD COLUMN label VARCHAR",
                                                       "ALTER TABLE edge DROP COLUMN label"],
    # An UPDATE must not pick its rows by a column that took the row id's name.
    "a column called rowid added to a bridge": ["ALTER TABLE rel_edge_dst_node ADD COLUMN rowid BIGINT DEFAULT 0"],
}


@pytest.mark.parametrize("through", ["m.con", "a cursor of DuckDB's own"])
@pytest.mark.parametrize("alters", list(ALTERS.values()), ids=list(ALTERS))
def test_writes_after_an_alter_of_a_followed_table_are_followed(through, alters):
    m, g = build()
    nodes, edges = list(NODES), dict(EDGES)
    check(g, nodes, edges)
    _write_and_write_back(m, g, nodes, edges)  # the followed tables' columns are looked up
    check(g, nodes, edges)
    for step, alter in enumerate(alters):
        con = m.con if through == "m.con" else m.con.raw_connection.cursor()
        con.execute(alter)
        if con is not m.con:
            con.close()
        check(g, nodes, edges)
        before = reads(m)
        edge = "n%d" % step
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
        m.con.execute("INSERT INTO rel_edge_src_node (source_id, target_id) VALUES (?, 'f')", [edge])
        m.con.execute("INSERT INTO rel_edge_dst_node (source_id, target_id) VALUES (?, 'a')", [edge])
        edges[edge] = ("f", "a")
        check(g, nodes, edges)
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = 'e3'", [nodes[step]])
        m.con.execute("DELETE FROM edge WHERE id = ?", ["e%d" % (step + 1)])
        edges["e3"] = (edges["e3"][0], nodes[step])
        edges.pop("e%d" % (step + 1))
        check(g, nodes, edges)
        after = reads(m)
        # The graph took the writes from the rows they changed, with the table's columns as they now are.
        assert after["fresh"] == before["fresh"] and after["followed"] > before["followed"], alter


@pytest.mark.parametrize("where", ["", " WHERE source_id <> 'x0'"], ids=["every row", "nearly every row"])
def test_an_update_of_more_rows_than_a_write_announces_runs_once_and_is_seen(where):
    # 12,000 edges over 100 nodes: an UPDATE moving every edge's end to the next node changes more rows
    # than the kept graph follows from a write's rows. It must change each row once (moved twice, the
    # ends would lie two nodes on), answer DuckDB's count, and the next calls read the graph afresh.
    m, g = build()
    keys = ["n%d" % i for i in range(100)]
    m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge")
    m.con.execute("INSERT INTO node (id) SELECT 'n' || i FROM range(100) t(i)")
    m.con.execute("INSERT INTO edge (id) SELECT 'x' || i FROM range(12000) t(i)")
    m.con.execute("INSERT INTO rel_edge_src_node SELECT 'x' || i, 'n' || (i % 100) FROM range(12000) t(i)")
    m.con.execute("INSERT INTO rel_edge_dst_node SELECT 'x' || i, 'n' || ((i * 7 + 3) % 100) FROM range(12000) t(i)")
    nodes = list(NODES) + keys
    edges = {"x%d" % i: ("n%d" % (i % 100), "n%d" % ((i * 7 + 3) % 100)) for i in range(12000)}
    check(g, nodes, edges)
    before = reads(m)
    counted = m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'n' || ((CAST(substr(target_id, 2) AS INTEGER)"
                            " + 1) % 100)" + where).fetchall()
    moved = {key: (s, "n%d" % ((int(d[1:]) + 1) % 100)) for key, (s, d) in edges.items()}
    assert counted == [(12000 if not where else 11999,)]
    if where:
        moved["x0"] = edges["x0"]
    assert dict(m.con.raw_connection.execute("SELECT source_id, target_id FROM rel_edge_dst_node").fetchall()) == {
        key: d for key, (_s, d) in moved.items()}
    check(g, nodes, moved)
    assert reads(m)["fresh"] > before["fresh"]
    # A one-edge write after it is followed again.
    before = reads(m)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'n0' WHERE source_id = 'x5'")
    moved["x5"] = (moved["x5"][0], "n0")
    check(g, nodes, moved)
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["followed"] > before["followed"]


@pytest.mark.parametrize("failing", ["x0", "x11999"], ids=["at the first row", "past a fetch's rows"])
def test_an_update_failing_while_its_rows_are_read_changes_nothing_and_is_followed_after(failing):
    # The rows an UPDATE changes are read before it, in its transaction; the read may fail on a row well
    # into the table, after rows were handed over. The caller gets DuckDB's own error, no row moved, and
    # the kept graph still answers as NetworkX does, then follows the next write.
    m, g = build()
    m.con.execute("INSERT INTO node (id) SELECT 'n' || i FROM range(100) t(i)")
    m.con.execute("INSERT INTO edge (id) SELECT 'x' || i FROM range(12000) t(i)")
    m.con.execute("INSERT INTO rel_edge_src_node SELECT 'x' || i, 'n' || (i % 100) FROM range(12000) t(i)")
    m.con.execute("INSERT INTO rel_edge_dst_node SELECT 'x' || i, 'n' || ((i * 7 + 3) % 100) FROM range(12000) t(i)")
    nodes = list(NODES) + ["n%d" % i for i in range(100)]
    edges = dict(EDGES)
    edges.update({"x%d" % i: ("n%d" % (i % 100), "n%d" % ((i * 7 + 3) % 100)) for i in range(12000)})
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'f' WHERE source_id = 'e3'")
    edges["e3"] = ("d", "f")
    check(g, nodes, edges)
    stored = sorted(m.con.raw_connection.execute("SELECT * FROM rel_edge_dst_node").fetchall())
    with pytest.raises(duckdb.ConversionException):
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = 'a' WHERE "
                      "CAST(CASE WHEN source_id = ? THEN 'not a number' ELSE '0' END AS INTEGER) = 1", [failing])
    assert sorted(m.con.raw_connection.execute("SELECT * FROM rel_edge_dst_node").fetchall()) == stored
    check(g, nodes, edges)
    before = reads(m)
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", ["a", "x7"])
    edges["x7"] = (edges["x7"][0], "a")
    check(g, nodes, edges)
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["followed"] > before["followed"]


def _stops_and_legs():
    # Integer edge ids, text node keys, the weight a column of the edge table beside one the graph does not read.
    m = Model(":memory:")
    Stop = m.Concept("Stop", identify_by={"code": String})
    Leg = m.Concept("Leg", identify_by={"no": Integer})
    Leg.src = m.Relationship(f"{Leg} has src {Stop}")
    Leg.dst = m.Relationship(f"{Leg} has dst {Stop}")
    Leg.cost = m.Property(f"{Leg} has cost {Float:cost}")
    Leg.note = m.Property(f"{Leg} has note {String:note}")
    g = Graph(m, directed=True, weighted=True, node_concept=Stop, edge_concept=Leg, edge_src_relationship=Leg.src,
              edge_dst_relationship=Leg.dst, edge_weight_relationship=Leg.cost)
    stops = {k: Stop.new(code=k) for k in NODES}
    legs = {1: ("a", "b", 1.5), 2: ("b", "c", 0.1), 3: ("d", "e", 2.25), 4: ("e", "d", 1e-3), 5: ("c", "a", 7.0)}
    m.define(*stops.values(), *[Leg.new(no=k, src=stops[s], dst=stops[d], cost=w, note="n")
                                for k, (s, d, w) in legs.items()])
    src, dst = Leg.src.table_name, Leg.dst.table_name
    return m, g, list(NODES), legs, ("leg", "no", src, dst)


def _integer_nodes():
    m = Model(":memory:")
    m.Concept("Node", identify_by={"id": Integer})
    g = Graph(m, directed=True, weighted=False)
    nodes = list(range(1, 7))
    made = {k: g.Node.new(id=k) for k in nodes}
    m.define(*made.values(), g.Edge.new(made[1], made[2]))
    m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge")
    edges = {"e1": (1, 2, 1.0), "e2": (2, 3, 1.0), "e3": (4, 5, 1.0), "e4": (5, 4, 1.0)}
    for edge, (s, d, _w) in edges.items():
        m.con.execute("INSERT INTO edge (id) VALUES (?)", [edge])
        m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [edge, s])
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [edge, d])
    return m, g, nodes, edges, ("edge", "id", "rel_edge_src_node", "rel_edge_dst_node")


def _undirected():
    m, g = build(directed=False)
    return m, g, list(NODES), {k: (s, d, 1.0) for k, (s, d) in EDGES.items()}, (
        "edge", "id", "rel_edge_src_node", "rel_edge_dst_node")


@pytest.mark.parametrize("shape", [_stops_and_legs, _integer_nodes, _undirected],
                         ids=["weighted, integer edge ids", "integer node keys", "undirected"])
def test_held_edge_rows_follow_writes_of_every_kind_in_every_shape_of_graph(shape):
    m, g, nodes, edges, (table, key, src, dst) = shape()
    weighted = shape is _stops_and_legs
    directed = shape is not _undirected

    def check_now():
        graph = nx.MultiDiGraph() if directed else nx.MultiGraph()
        graph.add_nodes_from(nodes)
        graph.add_weighted_edges_from(edges.values())
        ours = {}
        for node, label in g.weakly_connected_component().to_df().itertuples(index=False):
            ours.setdefault(label, set()).add(node)
        expected = nx.weakly_connected_components(graph) if directed else nx.connected_components(graph)
        assert sorted(map(sorted, ours.values())) == sorted(map(sorted, expected))
        if weighted:
            degrees = dict(g.weighted_outdegree().to_df().itertuples(index=False))
            assert degrees == pytest.approx(dict(graph.out_degree(weight="weight")), abs=1e-12)
        else:
            assert dict(g.degree().to_df().itertuples(index=False)) == dict(graph.degree())

    edge_ids = list(edges)
    first, last = edge_ids[0], edge_ids[-1]
    new_id = 9 if weighted else "e9"

    def move(edge, to):
        m.con.execute(f"UPDATE {dst} SET target_id = ? WHERE source_id = ?", [to, edge])
        edges[edge] = (edges[edge][0], to, edges[edge][2])

    check_now()
    moves = iter(range(10**6))
    follow_until_held(m, lambda: move(first, nodes[3 + next(moves) % 2]), check_now)
    steps = []
    before = reads(m)

    def insert():
        if weighted:
            m.con.execute(f"INSERT INTO {table} (no, cost, note) VALUES (9, 0.3, 'n')")
        else:
            m.con.execute(f"INSERT INTO {table} ({key}) VALUES (?)", [new_id])
        m.con.execute(f"INSERT INTO {src} VALUES (?, ?)", [new_id, nodes[5]])
        m.con.execute(f"INSERT INTO {dst} VALUES (?, ?)", [new_id, nodes[0]])
        edges[new_id] = (nodes[5], nodes[0], 0.3 if weighted else 1.0)

    def update_an_end():
        move(new_id, nodes[4])

    def update_another_column():
        if weighted:
            m.con.execute(f"UPDATE {table} SET cost = 4.75 WHERE no = 2")
            edges[2] = (edges[2][0], edges[2][1], 4.75)
            m.con.execute(f"UPDATE {table} SET note = 'other' WHERE no = 3")
        else:
            # The join key moved: the last edge loses its source, and the new one has two.
            m.con.execute(f"UPDATE {src} SET source_id = ? WHERE source_id = ?", [new_id, last])
            edges["second source"] = (edges.pop(last)[0], edges[new_id][1], 1.0)

    def delete():
        m.con.execute(f"DELETE FROM {table} WHERE {key} = ?", [first])
        del edges[first]

    for write in (insert, update_an_end, update_another_column, delete):
        write()
        check_now()
        steps.append(write.__name__)
    after = reads(m)
    assert after["fresh"] == before["fresh"] and after["held"] == before["held"] + 4, steps
    # A write from another connection is read afresh, and the model's writes after it are held again.
    other = m.con.raw_connection.cursor()
    other.execute(f"DELETE FROM {dst} WHERE source_id = ?", [new_id])
    other.close()
    edges = {k: v for k, v in edges.items() if k not in (new_id, "second source")}
    check_now()
    assert reads(m)["fresh"] > after["fresh"]
    # (no self loop: NetworkX counts one twice in an undirected degree)
    follow_until_held(m, lambda: move(edge_ids[1], nodes[2 + next(moves) % 3]), check_now)
    before = reads(m)
    for step in range(3):
        move(edge_ids[1], nodes[2 + next(moves) % 3])
        check_now()
    assert reads(m)["held"] == before["held"] + 3

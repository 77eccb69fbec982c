"""A kept graph takes each write in once, whichever connection of the package wrote it and whenever the
graph call read.

Another connection of the package (a cursor of ``m.con``, a second model on the same database) has a
statement lock of its own, so its write can land while a graph call of the model is under way: after the
call stated its stamp and before it read. Here a caller of the extension's graph function by hand holds the
extension's own connection for a while (its node query takes long), so the model's call waits there, and the
write lands meanwhile. The call's answer must be the graph before or after the write, and every answer
afterwards must match NetworkX over the tables read with plain SQL.
"""

import threading
import time

import networkx as nx
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph

NODES = ["a", "b", "c", "d", "e", "f"]

# Holds the extension's own connection for a second or more: its node query sums a long range first.
_HOLD = ("SELECT count(*) FROM sovra_graph_algorithm('outdegree', 'directed=1;weighted=0;aggregator=;full=0;"
         "keys=any;stamp=', 'SELECT id FROM node WHERE (SELECT sum(hash(i)) FROM range(300000000) t(i)) IS NOT "
         "NULL', 'SELECT s.target_id, d.target_id, CAST(NULL AS DOUBLE) FROM rel_edge_src_node s, "
         "rel_edge_dst_node d WHERE s.source_id = d.source_id', '', '')")


def _model(path, connection=None):
    m = Model(connection=connection) if connection is not None else Model(db_path=path) if path else Model()
    return m, Graph(m, directed=True, weighted=False)


def _oracle(raw):
    cursor = raw.cursor()
    try:
        edges = cursor.execute("SELECT s.target_id, d.target_id FROM edge e JOIN rel_edge_src_node s ON "
                               "s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id").fetchall()
        nodes = [row[0] for row in cursor.execute("SELECT id FROM node").fetchall()]
    finally:
        cursor.close()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes)
    graph.add_edges_from(edges)
    components = sorted(sorted(c) for c in nx.weakly_connected_components(graph))
    return dict(graph.out_degree()), graph.number_of_edges(), components


def _answer(g):
    components = {}
    for node, label in g.weakly_connected_component().to_df().itertuples(index=False):
        components.setdefault(label, []).append(node)
    return (dict(g.outdegree().to_df().itertuples(index=False)), int(g.num_edges().to_df().iloc[0, 0]),
            sorted(sorted(c) for c in components.values()))


def _a_cursor(m, g, path):
    return m.con.cursor(), [g], None


def _a_second_model(m, g, path):
    other, other_g = _model(path, None if path else m.con.raw_connection.cursor())
    return other.con, [g, other_g], other


WRITERS = {"a cursor of the model's connection": _a_cursor, "a second model on the same database": _a_second_model}


@pytest.mark.parametrize("place", ["memory", "file"])
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_landing_while_a_graph_call_waits_is_taken_in_once(writer, place, tmp_path):
    path = str(tmp_path / "race.db") if place == "file" else None
    m, g = _model(path)
    nodes = {key: g.Node.new(id=key) for key in NODES}
    m.define(*nodes.values())
    m.define(g.Edge.new(nodes["a"], nodes["b"]))
    raw = m.con.raw_connection
    made = {}
    steps = {"edge": threading.Event(), "wait": threading.Event()}
    times = {}
    failures = []

    def write():
        # The writer's connection is made on its thread: a cursor's statements run on the thread that made it.
        try:
            con, graphs, other = WRITERS[writer](m, g, path)
            made["graphs"], made["other"] = graphs, other
            for each in graphs:
                assert _answer(each) == _answer(each) == _oracle(raw)
            # An edge in three writes; the last lands while the model's graph call waits.
            con.execute("INSERT INTO edge (id) VALUES ('x')")
            con.execute("INSERT INTO rel_edge_src_node VALUES ('x', 'c')")
            steps["edge"].set()
            steps["wait"].wait()
            times["write"] = time.monotonic()
            con.execute("INSERT INTO rel_edge_dst_node VALUES ('x', 'd')")
            times["written"] = time.monotonic()
        except BaseException as exc:
            failures.append(exc)
            steps["edge"].set()

    def hold():
        cursor = raw.cursor()
        try:
            cursor.execute(_HOLD).fetchall()
        finally:
            times["held"] = time.monotonic()
            cursor.close()

    answers = []

    def call():
        times["call"] = time.monotonic()
        answers.append(dict(g.outdegree().to_df().itertuples(index=False)))

    writer_thread = threading.Thread(target=write)
    writer_thread.start()
    steps["edge"].wait()
    before = _oracle(raw)
    holder, caller = threading.Thread(target=hold), threading.Thread(target=call)
    holder.start()
    time.sleep(0.3)
    caller.start()
    time.sleep(0.3)
    steps["wait"].set()
    for thread in (writer_thread, holder, caller):
        thread.join()
    assert not failures, failures
    # The write ran inside the call: after the call began, and before what it waited for ended.
    assert times["call"] < times["write"] and times["written"] < times["held"], times
    after = _oracle(raw)
    assert after[1] == before[1] + 1
    assert answers[0] in (before[0], after[0])
    for each in made["graphs"]:
        assert _answer(each) == after
        assert _answer(each) == after
    if made["other"] is not None:
        made["other"].close()
    m.close()

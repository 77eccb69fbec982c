"""Large graph answers (one row per node) after writes, where a kept answer follows the write and the call
hands over only the rows that changed since the frame it handed over before.

After every kind of write -- through ``m.con`` (an edge put in, taken out, moved), a cursor of DuckDB's own,
a second connection to the file, DuckDB's appender -- the degrees and the components match NetworkX over
the edges kept in Python. A frame handed over earlier stays as it was handed, whatever later writes and
calls do, and a change the caller makes to its own frame reaches no later answer.
"""

import datetime
import warnings

import duckdb
import networkx as nx
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_state import plan_cache_of
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS
from kelvo_duckdb.types import Integer
from large_graph import random_graph

# The writes made outside the wrapper: a cursor of DuckDB's own, a second connection to the file, the appender.
from test_large_graph_answers_follow_outside_writes import _appender, _raw_cursor, _second_connection

# Every release hands over the rows changed since the frame handed over before (DuckDB 2 streams them into
# Arrow as the statement runs, DuckDB 1.x reads them from the result of execute()).
CHANGED_ROWS = True

NODES = LARGE_RESULT_ROWS + 300
# Sparse: many components, so that an edge put in joins two of them and one taken out may split one.
EDGES = NODES // 2


def reads(m):
    text = m.con.execute("SELECT sovra_graph_reads()").fetchone()[0]
    return dict((key, int(value)) for key, value in (part.split("=") for part in text.split(";")))


@pytest.fixture
def loaded(tmp_path, monkeypatch):
    m, g, path, ends = load(tmp_path, monkeypatch)
    try:
        yield m, g, path, ends
    finally:
        m.con.close()


def load(tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "graph.db")
    m, g, ends = random_graph(path, NODES, EDGES, 5)
    return m, g, path, ends


def networkx_graph(ends):
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(f"v{i}" for i in range(NODES))
    graph.add_edges_from(ends.values())
    return graph


def answers(g, ends):
    """The degree and component frames the calls hand over, each checked against NetworkX."""
    graph = networkx_graph(ends)
    degrees = g.degree().to_df()
    assert len(degrees) == NODES
    assert dict(degrees.itertuples(index=False)) == dict(graph.degree())
    components = g.weakly_connected_component().to_df()
    ours = {}
    for node, label in components.itertuples(index=False):
        ours.setdefault(label, set()).add(node)
    expected = list(nx.weakly_connected_components(graph))
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, expected))
    # Numbered from 1 in the order of each component's first node (the nodes in key order).
    assert [min(ours[label]) for label in sorted(ours)] == sorted(min(members) for members in expected)
    return degrees, components


def _put_in(m, path, ends, name, src, dst):
    m.con.execute("INSERT INTO edge (id) VALUES (?)", [name])
    m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [name, src])
    m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [name, dst])
    ends[name] = (src, dst)


def _joining_edge(m, path, ends):
    # Two nodes of no edge yet: two components become one.
    used = {end for pair in ends.values() for end in pair}
    lonely = [f"v{i}" for i in range(NODES) if f"v{i}" not in used]
    _put_in(m, path, ends, "joins", lonely[-2], lonely[-1])


def _edge_within_a_component(m, path, ends):
    src, dst = ends["e0"]
    _put_in(m, path, ends, "again", dst, src)


def _edge_taken_out(m, path, ends):
    m.con.execute("DELETE FROM rel_edge_dst_node WHERE source_id = ?", ["e1"])
    del ends["e1"]


def _end_moved(m, path, ends):
    m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", ["v7", "e2"])
    ends["e2"] = (ends["e2"][0], "v7")


FOLLOWED = [_joining_edge, _edge_within_a_component, _edge_taken_out, _end_moved]
OUTSIDE = [_raw_cursor, _second_connection, _appender]


@pytest.mark.parametrize("write", FOLLOWED + OUTSIDE, ids=[w.__name__.strip("_") for w in FOLLOWED + OUTSIDE])
def test_answers_after_each_write_match_networkx_and_earlier_frames_stay_as_handed(write, loaded):
    m, g, path, ends = loaded
    handed = [answers(g, ends), answers(g, ends)]
    as_handed = [tuple(frame.copy(deep=True) for frame in pair) for pair in handed]
    write(m, path, ends)
    handed.append(answers(g, ends))
    as_handed.append(tuple(frame.copy(deep=True) for frame in handed[-1]))
    # A followed write after it, then a call with nothing written.
    _end_moved(m, path, ends)
    handed.append(answers(g, ends))
    as_handed.append(tuple(frame.copy(deep=True) for frame in handed[-1]))
    handed.append(answers(g, ends))
    as_handed.append(tuple(frame.copy(deep=True) for frame in handed[-1]))
    for pair, copies in zip(handed, as_handed):
        for which, (frame, copy) in enumerate(zip(pair, copies)):
            pd.testing.assert_frame_equal(frame, copy)
            # Each answer has the columns and types of the first.
            assert list(frame.dtypes) == list(handed[0][which].dtypes)


def test_a_followed_write_hands_over_only_the_changed_rows(loaded):
    m, g, path, ends = loaded
    answers(g, ends)
    answers(g, ends)
    before = reads(m)
    _edge_within_a_component(m, path, ends)
    answers(g, ends)
    after = reads(m)
    assert after["fresh"] == before["fresh"]
    assert after["handed_changes"] == before["handed_changes"] + 2 * CHANGED_ROWS  # the degrees and the components
    # A write the model did not make: the graph is read afresh (an answer of the graph kept before it,
    # handed over while the write was not yet seen, is not the one the caller gets).
    _raw_cursor(m, path, ends)
    answers(g, ends)
    assert reads(m)["fresh"] > after["fresh"]


CHANGES = {
    "a cell set": lambda frame: frame.iloc.__setitem__((0, 1), -5),
    "a column added to": lambda frame: frame.__setitem__(frame.columns[1], frame[frame.columns[1]] + 100),
    "a column taken out": lambda frame: frame.pop(frame.columns[1]),
    "a key changed": lambda frame: frame.iloc.__setitem__((3, 0), "not a node"),
}


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
@pytest.mark.parametrize("written", [False, True], ids=["nothing written", "an end moved"])
def test_a_change_to_a_handed_frame_reaches_no_later_answer(change, written, loaded):
    m, g, path, ends = loaded
    answers(g, ends)
    degrees, components = answers(g, ends)
    change(degrees)
    change(components)
    if written:
        _end_moved(m, path, ends)
    answers(g, ends)
    answers(g, ends)


def _components_as_sets(frame):
    ours = {}
    for node, label in frame.itertuples(index=False):
        ours.setdefault(label, set()).add(node)
    return sorted(map(sorted, ours.values()))


# Four distinct calls of one row per node, each with its answer from NetworkX.
CALLS = {
    "degree": (lambda g: g.degree(), lambda graph: dict(graph.degree()), dict),
    "indegree": (lambda g: g.indegree(), lambda graph: dict(graph.in_degree()), dict),
    "outdegree": (lambda g: g.outdegree(), lambda graph: dict(graph.out_degree()), dict),
    "components": (lambda g: g.weakly_connected_component(),
                   lambda graph: sorted(map(sorted, nx.weakly_connected_components(graph))), _components_as_sets),
}


def _checked(name, g, ends):
    call, expected, of_frame = CALLS[name]
    frame = call(g).to_df()
    assert len(frame) == NODES
    rows = frame.itertuples(index=False) if of_frame is dict else frame
    assert of_frame(rows) == expected(networkx_graph(ends)), name
    return frame


def _one_frame_bytes():
    """About the bytes of one answer's frame: a node key and a number per node."""
    frame = pd.DataFrame({"node": [f"v{i}" for i in range(NODES)], "value": np.zeros(NODES, dtype=np.int64)})
    return int(frame.memory_usage(index=True, deep=True).sum())


@pytest.mark.parametrize("frames", [0.5, 1.5], ids=["below one frame", "one frame and a half"])
def test_kept_frames_stay_within_the_plan_cache_budget_and_answers_stay_right(frames, tmp_path, monkeypatch):
    budget = int(frames * _one_frame_bytes())
    monkeypatch.setenv("SOVRA_PLAN_CACHE_BYTES", str(budget))
    m, g, path, ends = load(tmp_path, monkeypatch)
    try:
        cache = plan_cache_of(m)
        writes = [_end_moved, _edge_within_a_component, _joining_edge, _edge_taken_out]
        for write in writes:
            # Each call keeps its frame, which takes the frame kept longest ago out of the budget: in
            # turn, no call finds its own and each reads its whole answer.
            before = reads(m)["handed_changes"]
            for name in CALLS:
                _checked(name, g, ends)
                assert cache.charged_bytes <= budget
            assert reads(m)["handed_changes"] == before
            write(m, path, ends)
        # One call again and again: the frame it keeps fits (and the rows changed since it are handed
        # over) only where the budget holds it.
        _checked("degree", g, ends)
        before = reads(m)["handed_changes"]
        _put_in(m, path, ends, "later", "v10", "v11")
        _checked("degree", g, ends)
        assert cache.charged_bytes <= budget
        assert reads(m)["handed_changes"] - before == (1 if frames > 1 and CHANGED_ROWS else 0)
    finally:
        m.con.close()


# Reads of a graph call as users write them: only one call's whole answer, row for row, is handed over as
# the rows changed since the frame handed over before (after a write the model followed); every other
# form is read as it runs, whole.
FORMS = {
    "the whole answer, selected": (lambda m, g, n, k: m.select(n.id, k).where(g.degree()(n, k)),
                                   lambda degrees: degrees, True),
    "a filter on the answer": (lambda m, g, n, k: m.select(n.id, k).where(g.degree()(n, k), k > 1),
                               lambda degrees: {node: d for node, d in degrees.items() if d > 1}, False),
    "a filter on the node": (lambda m, g, n, k: m.select(n.id, k).where(g.degree()(n, k), n.id != "v0"),
                             lambda degrees: {node: d for node, d in degrees.items() if node != "v0"}, False),
    "a node set": (lambda m, g, n, k: m.select(n.id, k).where(g.degree(of=n)(n, k), n.id != "v1"),
                   lambda degrees: {node: d for node, d in degrees.items() if node != "v1"}, False),
}


@pytest.mark.parametrize("form", list(FORMS.values()), ids=list(FORMS))
def test_each_form_of_reading_a_large_graph_answer_follows_writes(form, loaded):
    m, g, path, ends = loaded
    read, expected, handed = form
    n, k = g.Node.ref("n"), Integer.ref("k")
    for write in [None, None, _end_moved, _edge_within_a_component, _raw_cursor]:
        if write is not None:
            write(m, path, ends)
        before = reads(m)["handed_changes"]
        frame = read(m, g, n, k).to_df()
        assert dict(frame.itertuples(index=False)) == expected(dict(networkx_graph(ends).degree()))
        if write in FOLLOWED or not handed:
            assert reads(m)["handed_changes"] == before + (write in FOLLOWED and handed and CHANGED_ROWS)


# Node keys of other types, made in SQL from the node's number i and in Python alike (DataFrames hold
# dates as timestamps).
KEY_TYPES = {
    "Integer": ("i", lambda i: i),
    "Date": ("DATE '2000-01-01' + CAST(i AS INTEGER)",
             lambda i: datetime.date(2000, 1, 1) + datetime.timedelta(days=i)),
    "DateTime": ("TIMESTAMP '2000-01-01 00:00:00' + i * INTERVAL 1 SECOND",
                 lambda i: datetime.datetime(2000, 1, 1) + datetime.timedelta(seconds=i)),
}


@pytest.mark.parametrize("key_type", list(KEY_TYPES))
def test_changed_rows_of_keys_of_other_types_come_back_in_the_types_of_the_whole_answer(key_type, tmp_path,
                                                                                       monkeypatch):
    from kelvo_duckdb import types

    made, key = KEY_TYPES[key_type]
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=str(tmp_path / "keys.db"))
    try:
        m.Concept("Node", identify_by={"id": getattr(types, key_type)})
        g = Graph(m, directed=True, weighted=False)
        a, b = g.Node.new(id=key(NODES)), g.Node.new(id=key(NODES + 1))
        m.define(a, b, g.Edge.new(a, b))
        rng = np.random.default_rng(9)
        ends = {f"e{i}": (int(s), int(d)) for i, (s, d) in enumerate(zip(rng.integers(0, NODES, EDGES),
                                                                         rng.integers(0, NODES, EDGES)))}
        frame = pd.DataFrame({"e": list(ends), "s": [s for s, _ in ends.values()], "d": [d for _, d in ends.values()]})
        m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node")
        m.con.execute(f"INSERT INTO node (id) SELECT {made} FROM range({NODES}) t(i)")
        m.con.register("loaded_edges", frame)
        m.con.execute("INSERT INTO edge (id) SELECT e FROM loaded_edges")
        m.con.execute(f"INSERT INTO rel_edge_src_node SELECT e, {made.replace('i', 's')} FROM loaded_edges")
        m.con.execute(f"INSERT INTO rel_edge_dst_node SELECT e, {made.replace('i', 'd')} FROM loaded_edges")
        m.con.unregister("loaded_edges")
        number = {pd.Timestamp(key(i)) if key_type != "Integer" else key(i): i for i in range(NODES)}

        def checked():
            graph = nx.MultiDiGraph()
            graph.add_nodes_from(range(NODES))
            graph.add_edges_from(ends.values())
            degrees = g.degree().to_df()
            assert {number[k]: d for k, d in degrees.itertuples(index=False)} == dict(graph.degree())
            components = g.weakly_connected_component().to_df()
            ours = {}
            for k, label in components.itertuples(index=False):
                ours.setdefault(label, set()).add(number[k])
            assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.weakly_connected_components(graph)))
            return degrees, components

        first = checked()
        checked()
        used = {end for pair in ends.values() for end in pair}
        lonely = [i for i in range(NODES) if i not in used]
        # An end moved (the degrees come as their changed rows), then an edge joining the last two nodes of
        # no edge (the components too: one label goes).
        before = reads(m)
        m.con.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", [key(lonely[0]), "e2"])
        ends["e2"] = (ends["e2"][0], lonely[0])
        after_move = checked()
        assert reads(m)["handed_changes"] - before["handed_changes"] >= CHANGED_ROWS
        before = reads(m)
        m.con.execute("INSERT INTO edge (id) VALUES (?)", ["joins"])
        m.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", ["joins", key(lonely[-2])])
        m.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", ["joins", key(lonely[-1])])
        ends["joins"] = (lonely[-2], lonely[-1])
        after_join = checked()
        assert reads(m)["fresh"] == before["fresh"]
        assert reads(m)["handed_changes"] - before["handed_changes"] == 2 * CHANGED_ROWS
        for pair in (after_move, after_join):
            for frame, whole in zip(pair, first):
                assert list(frame.dtypes) == list(whole.dtypes)
    finally:
        m.con.close()

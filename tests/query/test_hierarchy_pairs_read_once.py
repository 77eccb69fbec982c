"""A pair kept in two bridges of a hierarchy is one fact.

``Hub extends Node`` keeps a bridge of its own for each relationship of ``Node``: a hub's pair may sit in the
nodes' bridge (written through ``m.con``, or by a rule over every node) and in the hubs' bridge (a fact, a
load, a rule over hubs) at once. A relationship is a set of pairs, so every reader sees such a pair once: a
plain select, a count, a sum over the target's property, a rule's total, a recursion (its views on or off),
a walk and a graph call. The oracle is pandas over the distinct pairs of the raw bridges.
"""

import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.std import aggregates as agg

WEIGHTS = {1: 1, 2: 2, 3: 3, 12: 5, 13: 7}
HUBS = (12, 13)
# Pairs of hubs stored twice by the writers below, and pairs every case keeps once.
TWICE = [(12, 1), (13, 12), (12, 3)]
ONCE = [(1, 2), (2, 12), (3, 13)]


def _pair_facts(rel, Node, Hub, pairs):
    return [rel((Hub if s in HUBS else Node).lookup(id=s), Node.lookup(id=t)) for s, t in pairs]


def _bridges(name):
    return f"rel_node_{name}_node", f"rel_hub_{name}_node"


def _insert(m, table, pairs):
    m.con.execute(f"INSERT INTO {table} VALUES " + ", ".join(f"({s}, {t})" for s, t in pairs))


# How the relationship read gets its rows (rel: the relationship's name in the bridges' tables).
def _one_bridge(m, Node, Hub, rels):
    m.define(*_pair_facts(rels["links"], Node, Hub, ONCE + TWICE))
    return "links"


def _fact_and_write(m, Node, Hub, rels):
    # The facts of hubs are kept in the hubs' bridge; the same pairs written again into the nodes'.
    m.define(*_pair_facts(rels["links"], Node, Hub, ONCE + TWICE))
    _insert(m, _bridges("links")[0], TWICE)
    return "links"


def _write_and_load(m, Node, Hub, rels):
    _insert(m, _bridges("links")[0], TWICE)
    m.define(*_pair_facts(rels["links"], Node, Hub, ONCE))
    f = m.data(pd.DataFrame({"s": [s for s, _ in TWICE], "t": [t for _, t in TWICE]}))
    m.define(rels["links"](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    return "links"


def _rules_over_both(m, Node, Hub, rels):
    # A rule over every node writes the hubs' hops into the nodes' bridge, one over hubs into the hubs'.
    m.define(*_pair_facts(rels["links"], Node, Hub, ONCE + TWICE))
    a, b, h = Node.ref(), Node.ref(), Hub.ref()
    m.where(rels["links"](a, b)).define(rels["hops"](a, b))
    m.where(rels["links"](h, b)).define(rels["hops"](h, b))
    return "hops"


WRITERS = {"one bridge": _one_bridge, "a fact and a write": _fact_and_write,
           "a write and a load": _write_and_load, "rules over nodes and hubs": _rules_over_both}


def _distinct_pairs(m, name):
    node_bridge, hub_bridge = _bridges(name)
    rows = m.con.execute(f"SELECT source_id, target_id FROM {node_bridge} UNION ALL "
                         f"SELECT source_id, target_id FROM {hub_bridge}").fetchall()
    return pd.DataFrame(rows, columns=["s", "t"]).drop_duplicates().astype(int)


def _closure(pairs):
    reach = set(pairs)
    while True:
        more = {(a, d) for a, b in reach for c, d in pairs if b == c} - reach
        if not more:
            return sorted(reach)
        reach |= more


def _walks(pairs, hops):
    walks, frontier = [], [tuple(p) for p in pairs]
    for _ in range(hops):
        walks += frontier
        frontier = [w + (t,) for w in frontier for s, t in pairs if s == w[-1]]
    return sorted(walks)


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


# Each reader: (rules it needs before the rows are written, the answer read, the oracle over distinct pairs).
def _read_pairs(m, Node, rel, extra):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(rel(a, b)).select(a.id, b.id).to_df())


def _read_count(m, Node, rel, extra):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(rel(a, b)).select(a.id, agg.count(b).per(a)).to_df())


def _read_sum(m, Node, rel, extra):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(rel(a, b)).select(a.id, agg.sum(b.w).per(a)).to_df())


def _read_rule_count(m, Node, rel, extra):
    f = extra["Fanout"].ref()
    return _rows(m.select(f.nid, f.n).to_df())


def _read_closure(m, Node, rel, extra):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(extra["reaches"](a, b)).select(a.id, b.id).to_df())


def _read_walks(m, Node, rel, extra):
    u, b = Node.ref(), Node.ref()
    p = m.path(u, getattr(Node, extra["member"]).repeat(1, 2), b).all_paths()
    frame = m.select(p.path_id, p.nodes["index"], Node(p.nodes).id).to_df()
    frame.columns = ["path_id", "step", "node"]
    return sorted(tuple(int(n) for n in rows["node"])
                  for _, rows in frame.sort_values(["path_id", "step"]).groupby("path_id"))


def _count_rule(m, Node, rel, extra):
    a, b = Node.ref(), Node.ref()
    m.where(rel(a, b)).define(extra["Fanout"].new(nid=a.id, n=agg.count(b).per(a)))


def _closure_rules(views):
    def rules(m, Node, rel, extra):
        if views:
            m.enable_fivm_bridge = True
        a, b, c = Node.ref(), Node.ref(), Node.ref()
        m.where(rel(a, b)).define(extra["reaches"](a, b))
        m.where(extra["reaches"](a, b), rel(b, c)).define(extra["reaches"](a, c))
    return rules


def _reached_count_rules(views):
    closure = _closure_rules(views)

    def rules(m, Node, rel, extra):
        closure(m, Node, rel, extra)
        _count_rule(m, Node, extra["reaches"], extra)
    return rules


# A path sum over the rounds: the root holds 1 and every pair (a, b) passes a quarter of a's value to b.
ROOT, SHARE = 1, 0.25


def _path_sum_rules(views):
    def rules(m, Node, rel, extra):
        if views:
            m.enable_fivm_bridge = True
        a, b = Node.ref(), Node.ref()
        s, u = extra["Score"].ref(), extra["Score"].ref()
        m.where(s.nid == ROOT).define(s.v(1.0))
        m.where(rel(a, b), u.nid == a.id, s.nid == b.id).define(s.v(agg.sum(u.v * SHARE)))
    return rules


def _read_path_sum(m, Node, rel, extra):
    s = extra["Score"].ref()
    frame = m.where(s.nid > 0).select(s.nid, s.v).to_df()
    return sorted((int(k), float(v)) for k, v in frame.itertuples(index=False, name=None) if not pd.isna(v))


def _path_sums(pairs):
    # x = e_root + SHARE * A^T x over the distinct pairs; every node here is reached from the root. The rounds
    # stop once no value moves by 1e-6: the answer is that close, not exact.
    ids = sorted(WEIGHTS)
    at = {k: i for i, k in enumerate(ids)}
    step = np.zeros((len(ids), len(ids)))
    for s, t in _rows(pairs):
        step[at[t], at[s]] += SHARE
    x = np.linalg.solve(np.eye(len(ids)) - step, np.eye(len(ids))[at[ROOT]])
    return [(k, pytest.approx(float(x[at[k]]), abs=1e-4)) for k in ids]


def _by_source(pairs, value):
    return sorted((int(s), int(v)) for s, v in pairs.groupby("s")["t"].agg(value).items())


def _reached_counts(pairs):
    reached = pd.DataFrame(_closure(_rows(pairs)), columns=["s", "t"])
    return _by_source(reached, "count")


READERS = {
    "select": (None, _read_pairs, lambda pairs: _rows(pairs)),
    "count": (None, _read_count, lambda pairs: _by_source(pairs, "count")),
    "sum of the target's w": (None, _read_sum, lambda pairs: _by_source(pairs, lambda t: sum(WEIGHTS[x] for x in t))),
    "a rule's count": (_count_rule, _read_rule_count, lambda pairs: _by_source(pairs, "count")),
    "a recursion": (_closure_rules(False), _read_closure, lambda pairs: _closure(_rows(pairs))),
    "a recursion, views on": (_closure_rules(True), _read_closure, lambda pairs: _closure(_rows(pairs))),
    "a count of the nodes a recursion reaches": (
        _reached_count_rules(False), _read_rule_count, _reached_counts),
    "a count of the nodes a recursion reaches, views on": (
        _reached_count_rules(True), _read_rule_count, _reached_counts),
    "a path sum over the rounds": (_path_sum_rules(False), _read_path_sum, _path_sums),
    "a path sum over the rounds, views on": (_path_sum_rules(True), _read_path_sum, _path_sums),
    "a walk of one or two hops": (None, _read_walks, lambda pairs: _walks(_rows(pairs), 2)),
}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_pair_in_two_bridges_of_the_hierarchy_is_read_once(sovra_extension_path, monkeypatch, writer, reader):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("pairs_read_once")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:w}")
    Fanout = m.Concept("Fanout", identify_by={"nid": Integer})
    m.Property(f"{Fanout} has {Integer:n}")
    Score = m.Concept("Score", identify_by={"nid": Integer})
    m.Property(f"{Score} has {Float:v}")
    rels = {"links": m.Relationship(f"{Node} links {Node}"), "hops": m.Relationship(f"{Node} hops {Node}"),
            "reaches": m.Relationship(f"{Node} reaches {Node}")}
    Hub = m.Concept("Hub", extends=[Node])
    m.define(*[(Hub if i in HUBS else Node).new(id=i, w=w) for i, w in WEIGHTS.items()],
             *[Score.new(nid=i) for i in WEIGHTS])
    # The rule reading the relationship exists before its rows are written; the relationship read is the
    # one the writer fills.
    read_name = "hops" if writer == "rules over nodes and hubs" else "links"
    rules, read, oracle = READERS[reader]
    extra = dict(rels, member=read_name, Fanout=Fanout, Score=Score)
    if rules:
        rules(m, Node, rels[read_name], extra)
    assert WRITERS[writer](m, Node, Hub, rels) == read_name
    node_bridge, hub_bridge = _bridges(read_name)
    both = m.con.execute(f"SELECT count(*) FROM {node_bridge} n JOIN {hub_bridge} h USING (source_id, target_id)")
    assert both.fetchone()[0] == (0 if writer == "one bridge" else len(TWICE))
    pairs = _distinct_pairs(m, read_name)
    assert len(pairs) == len(ONCE + TWICE)
    assert read(m, Node, rels[read_name], extra) == oracle(pairs)
    # A hub's new pair written through m.con into the nodes' bridge, read, then into the hubs' bridge while the
    # last evaluation already holds it, and read again.
    for table in (node_bridge, hub_bridge):
        _insert(m, table, [(13, 1)])
        assert read(m, Node, rels[read_name], extra) == oracle(_distinct_pairs(m, read_name))
    # A pair deleted from one bridge while the other still holds it (or, for the one bridge, for good);
    # then the other way round.
    for table, (s, t) in ((hub_bridge, TWICE[0]), (node_bridge, (13, 1))):
        m.con.execute(f"DELETE FROM {table} WHERE source_id = {s} AND target_id = {t}")
        assert read(m, Node, rels[read_name], extra) == oracle(_distinct_pairs(m, read_name))
    m.close()


# ---------------------------------------------------------------------------
# A graph whose edge concept's subtype keeps a bridge of its own for the edge's source end: a link's source
# written through the link and again through the subtype is one end, so the link is one edge.

LINKS = {1: ("a", "b"), 2: ("b", "c"), 3: ("c", "a"), 4: ("a", "c")}


@pytest.mark.parametrize("twice", [(), (3,), (3, 4)], ids=["none twice", "one link twice", "two links twice"])
def test_an_edge_whose_end_two_bridges_keep_is_one_edge(sovra_extension_path, twice):
    m = Model()
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"lid": Integer})
    Strong = m.Concept("StrongLink", extends=[Link])
    src, dst = m.Relationship(f"{Link} starts at {Person:src}"), m.Relationship(f"{Link} ends at {Person:dst}")
    strong_src = m.Relationship(f"{Strong} starts at {Person:src}")
    m.define(*[Person.new(handle=h) for h in "abc"], *[Link.new(lid=lid) for lid in LINKS])
    m.con.execute("INSERT INTO stronglink (lid) VALUES (3), (4)")
    m.define(*[src(Link.lookup(lid=lid), Person.lookup(handle=s)) for lid, (s, _) in LINKS.items()],
             *[dst(Link.lookup(lid=lid), Person.lookup(handle=t)) for lid, (_, t) in LINKS.items()],
             *[strong_src(Strong.lookup(lid=lid), Person.lookup(handle=LINKS[lid][0])) for lid in twice])
    try:
        held = m.con.execute("SELECT count(*) FROM rel_link_src_person l JOIN rel_stronglink_src_person s "
                             "USING (source_id, target_id)").fetchone()[0]
        assert held == len(twice)
        oracle = nx.MultiDiGraph([(s, t) for s, t in LINKS.values()])
        g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
                  edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        assert int(g.num_edges().to_df().iloc[0, 0]) == oracle.number_of_edges()
        degrees = sorted((str(n), int(d)) for n, d in g.degree().to_df().values.tolist())
        assert degrees == sorted(oracle.degree())
    finally:
        m.con.close()

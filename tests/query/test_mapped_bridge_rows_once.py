"""A relationship mapped onto a user's table without a key is a set of pairs.

The user's table holds a pair twice (no primary key keeps it out); the relationship holds it once, whichever
reader reads it: a plain select, a count, a sum over the target's property, a rule's count, a recursion, a
walk and a graph call. A duplicate written through ``m.con`` after the rules exist is no new pair either.
The oracle is pandas over the distinct rows of the raw table.
"""

import networkx as nx
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.std import aggregates as agg

WEIGHTS = {1: 1, 2: 2, 3: 3, 4: 5}
ROWS = [(1, 2), (1, 2), (2, 3), (1, 3), (3, 4), (3, 4), (4, 1)]


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


def _distinct(m):
    rows = m.con.execute("SELECT s, t FROM user_links").fetchall()
    return pd.DataFrame(rows, columns=["s", "t"]).drop_duplicates()


def _by_source(pairs, value):
    return sorted((int(s), int(v)) for s, v in pairs.groupby("s")["t"].agg(value).items())


def _reach(pairs):
    g = nx.DiGraph(list(pairs.itertuples(index=False, name=None)))
    out = set()
    for s in g.nodes:
        frontier, seen = [s], set()
        while frontier:
            node = frontier.pop()
            for t in g.successors(node):
                if t not in seen:
                    seen.add(t)
                    frontier.append(t)
        out |= {(s, t) for t in seen}
    return sorted(out)


def _walks(pairs, hops):
    edges = list(pairs.itertuples(index=False, name=None))
    walks, frontier = [], [tuple(e) for e in edges]
    for _ in range(hops):
        walks += frontier
        frontier = [w + (t,) for w in frontier for s, t in edges if s == w[-1]]
    return sorted(walks)


def _select(m, Node, ctx):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(ctx["links"](a, b)).select(a.id, b.id).to_df())


def _count(m, Node, ctx):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(ctx["links"](a, b)).select(a.id, agg.count(b).per(a)).to_df())


def _sum(m, Node, ctx):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(ctx["links"](a, b)).select(a.id, agg.sum(b.w).per(a)).to_df())


def _count_rule(m, Node, ctx):
    a, b = Node.ref(), Node.ref()
    m.where(ctx["links"](a, b)).define(ctx["Fanout"].new(nid=a.id, n=agg.count(b).per(a)))


def _read_rule(m, Node, ctx):
    f = ctx["Fanout"].ref()
    return _rows(m.select(f.nid, f.n).to_df())


def _closure_rules(m, Node, ctx):
    if ctx.get("views"):
        m.enable_fivm_bridge = True
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    m.where(ctx["links"](a, b)).define(ctx["reaches"](a, b))
    m.where(ctx["reaches"](a, b), ctx["links"](b, c)).define(ctx["reaches"](a, c))


def _read_closure(m, Node, ctx):
    a, b = Node.ref(), Node.ref()
    return _rows(m.where(ctx["reaches"](a, b)).select(a.id, b.id).to_df())


def _reached_count_rules(m, Node, ctx):
    _closure_rules(m, Node, ctx)
    a, b = Node.ref(), Node.ref()
    m.where(ctx["reaches"](a, b)).define(ctx["Fanout"].new(nid=a.id, n=agg.count(b).per(a)))


def _read_walks(m, Node, ctx):
    u, b = Node.ref(), Node.ref()
    p = m.path(u, Node.links.repeat(1, 2), b).all_paths()
    frame = m.select(p.path_id, p.nodes["index"], Node(p.nodes).id).to_df()
    frame.columns = ["path_id", "step", "node"]
    return sorted(tuple(int(n) for n in rows["node"])
                  for _, rows in frame.sort_values(["path_id", "step"]).groupby("path_id"))


READERS = {
    "select": (None, _select, _rows),
    "count": (None, _count, lambda pairs: _by_source(pairs, "count")),
    "sum of the target's w": (None, _sum, lambda pairs: _by_source(pairs, lambda t: sum(WEIGHTS[x] for x in t))),
    "a rule's count": (_count_rule, _read_rule, lambda pairs: _by_source(pairs, "count")),
    "a recursion": (_closure_rules, _read_closure, _reach),
    "a count of the nodes a recursion reaches": (
        _reached_count_rules, _read_rule,
        lambda pairs: _by_source(pd.DataFrame(_reach(pairs), columns=["s", "t"]), "count")),
    "a walk of one or two hops": (None, _read_walks, lambda pairs: _walks(pairs, 2)),
}
READERS["a recursion, views on"] = READERS["a recursion"]
READERS["a count of the nodes a recursion reaches, views on"] = READERS["a count of the nodes a recursion reaches"]


@pytest.mark.parametrize("reader", list(READERS))
def test_a_pair_the_users_table_holds_twice_is_one_pair(sovra_extension_path, reader):
    m = Model()
    m.con.execute("CREATE TABLE user_links (s BIGINT, t BIGINT)")
    m.con.execute("INSERT INTO user_links VALUES " + ", ".join(f"({s}, {t})" for s, t in ROWS))
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:w}")
    Fanout = m.Concept("Fanout", identify_by={"nid": Integer})
    m.Property(f"{Fanout} has {Integer:n}")
    ctx = {"links": m.Relationship(f"{Node} links {Node}", mapped_to=JoinTable("user_links", "s", "t")),
           "reaches": m.Relationship(f"{Node} reaches {Node}"), "Fanout": Fanout, "views": "views on" in reader}
    m.define(*[Node.new(id=i, w=w) for i, w in WEIGHTS.items()])
    rules, read, oracle = READERS[reader]
    if rules:
        rules(m, Node, ctx)
    try:
        assert len(_distinct(m)) < len(ROWS)
        assert read(m, Node, ctx) == oracle(_distinct(m))
        # A pair written again through m.con, then a new pair and its copy.
        for rows in ([(2, 3)], [(4, 2), (4, 2)]):
            m.con.execute("INSERT INTO user_links VALUES " + ", ".join(f"({s}, {t})" for s, t in rows))
            assert read(m, Node, ctx) == oracle(_distinct(m))
    finally:
        m.con.close()


LINKS = {1: ("a", "b"), 2: ("b", "c"), 3: ("c", "a"), 4: ("a", "c")}


@pytest.mark.parametrize("twice", [(), (3,), (3, 4)], ids=["none twice", "one link twice", "two links twice"])
def test_an_edge_whose_end_the_users_table_holds_twice_is_one_edge(sovra_extension_path, twice):
    m = Model()
    m.con.execute("CREATE TABLE link_starts (lid BIGINT, handle VARCHAR)")
    rows = [(lid, s) for lid, (s, _) in LINKS.items()] + [(lid, LINKS[lid][0]) for lid in twice]
    m.con.execute("INSERT INTO link_starts VALUES " + ", ".join(f"({lid}, '{h}')" for lid, h in rows))
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"lid": Integer})
    m.Relationship(f"{Link} starts at {Person:src}", mapped_to=JoinTable("link_starts", "lid", "handle"))
    dst = m.Relationship(f"{Link} ends at {Person:dst}")
    m.define(*[Person.new(handle=h) for h in "abc"], *[Link.new(lid=lid) for lid in LINKS],
             *[dst(Link.lookup(lid=lid), Person.lookup(handle=t)) for lid, (_, t) in LINKS.items()])
    try:
        assert m.con.execute("SELECT count(*) FROM link_starts").fetchone()[0] == len(LINKS) + len(twice)
        oracle = nx.MultiDiGraph([(s, t) for s, t in LINKS.values()])
        g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
                  edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        assert int(g.num_edges().to_df().iloc[0, 0]) == oracle.number_of_edges()
        degrees = sorted((str(n), int(d)) for n, d in g.degree().to_df().values.tolist())
        assert degrees == sorted(oracle.degree())
    finally:
        m.con.close()

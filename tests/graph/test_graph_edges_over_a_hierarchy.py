"""A graph whose edge ends a hierarchy keeps in more than one bridge.

The edge concept's ends are relationships; its subtype declares one or both of them again, so it keeps a
bridge of its own for them. Links stored as links and classified into the subtype later have their ends
written through the subtype (its bridge) or through the link (the link's bridge), one end each way too.
Every link is an edge, whichever bridge keeps its ends. The oracle is NetworkX over the edges read with
plain SQL over both bridges.
"""

import networkx as nx
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.reasoners.graph import Graph

PEOPLE = "abcde"
# lid: (source, target, the ends written through the subtype); links 3-5 are classified into the subtype.
LINKS = {1: ("a", "b", ()), 2: ("b", "c", ()), 3: ("c", "d", ("src",)), 4: ("d", "a", ("src", "dst")),
         5: ("e", "c", ("dst",))}


def _edges_sql(end, subtype_ends):
    tables = [f"rel_link_{end}_person"] + ([f"rel_stronglink_{end}_person"] if end in subtype_ends else [])
    return " UNION ALL ".join(f"SELECT source_id, target_id FROM {t}" for t in tables)


@pytest.mark.parametrize("subtype_ends", [("src",), ("dst",), ("src", "dst")])
def test_every_link_is_an_edge_whichever_bridge_keeps_its_ends(sovra_extension_path, subtype_ends):
    m = Model()
    Person = m.Concept("Person", identify_by={"handle": String})
    Link = m.Concept("Link", identify_by={"lid": Integer})
    Strong = m.Concept("StrongLink", extends=[Link])
    ends = {"src": m.Relationship(f"{Link} starts at {Person:src}"), "dst": m.Relationship(f"{Link} ends at {Person:dst}")}
    strong_ends = {"src": m.Relationship(f"{Strong} starts at {Person:src}") if "src" in subtype_ends else None,
                   "dst": m.Relationship(f"{Strong} ends at {Person:dst}") if "dst" in subtype_ends else None}
    m.define(*[Person.new(handle=h) for h in PEOPLE], *[Link.new(lid=lid) for lid in LINKS])
    m.con.execute("INSERT INTO stronglink (lid) VALUES (3), (4), (5)")
    facts = []
    for lid, (s, t, through_subtype) in LINKS.items():
        for end, person in (("src", s), ("dst", t)):
            if end in through_subtype and strong_ends[end] is not None:
                facts.append(strong_ends[end](Strong.lookup(lid=lid), Person.lookup(handle=person)))
            else:
                facts.append(ends[end](Link.lookup(lid=lid), Person.lookup(handle=person)))
    m.define(*facts)
    try:
        for end in subtype_ends:
            assert m.con.execute(f"SELECT count(*) FROM rel_stronglink_{end}_person").fetchone()[0] >= 1
        rows = m.con.execute(
            f"SELECT s.target_id, d.target_id FROM link e JOIN ({_edges_sql('src', subtype_ends)}) s "
            f"ON s.source_id = e.lid JOIN ({_edges_sql('dst', subtype_ends)}) d ON d.source_id = e.lid").fetchall()
        assert sorted(rows) == sorted((s, t) for s, t, _ in LINKS.values())
        oracle = nx.DiGraph(rows)
        oracle.add_nodes_from(PEOPLE)
        g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Link,
                  edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        assert int(g.num_edges().to_df().iloc[0, 0]) == len(rows)
        ranks = dict(g.pagerank().to_df().values.tolist())
        assert set(ranks) == set(PEOPLE)
        for node, value in nx.pagerank(oracle).items():
            assert abs(ranks[node] - value) < 1e-6
    finally:
        m.con.close()

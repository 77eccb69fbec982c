"""Incremental views: a recursive rule kept up to date as rows arrive, without re-running it."""

import networkx as nx
import pandas as pd

from kelvo_duckdb import Integer, Model

LINKS = [(1, 2), (2, 3), (3, 1), (4, 5)]

m = Model()
m.enable_fivm_bridge = True                    # keep recursive relations in incremental views
Node = m.Concept("Node", identify_by={"id": Integer})
links = m.Relationship(f"{Node} links to {Node}")
m.Relationship(f"{Node} reaches {Node}")

# The tables already hold rows when the rules are stated: the first query fills the view from them.
m.define(Node.new(id=m.data(pd.DataFrame({"id": range(1, 7)})).id))
pairs = m.data(pd.DataFrame(LINKS, columns=["a", "b"]))
m.define(links(Node.lookup(id=pairs.a), Node.lookup(id=pairs.b)))
m.flush_pending_rules()                        # write the queued facts before the rules are stated

x, y, z = Node.ref(), Node.ref(), Node.ref()
m.where(x.links_to(y)).define(x.reaches(y))
m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))


def closure():
    a, b = Node.ref(), Node.ref()
    return sorted(map(tuple, m.where(a.reaches(b)).select(a.id, b.id).to_df().values.tolist()))


def expected(edges):
    G = nx.DiGraph(edges)
    return sorted({(s, e) for s in G for v in G.successors(s) for e in nx.descendants(G, v) | {v}})


before = closure()
assert before == expected(LINKS)

# New facts: the view takes in the new rows only.
more = m.data(pd.DataFrame([(5, 6), (3, 4)], columns=["a", "b"]))
m.define(links(Node.lookup(id=more.a), Node.lookup(id=more.b)))
after = closure()
print(len(before), "pairs before,", len(after), "after")
assert after == expected(LINKS + [(5, 6), (3, 4)])

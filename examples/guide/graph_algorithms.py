"""Graph algorithms over a relationship the model already has."""

import networkx as nx
import pandas as pd

from kelvo_duckdb import Float, Model, String
from kelvo_duckdb.reasoners.graph import Graph

FOLLOWS = [("ann", "bo"), ("bo", "cy"), ("cy", "ann"), ("dee", "ann"), ("bo", "dee"), ("eve", "cy")]

m = Model()
Person = m.Concept("Person", identify_by={"handle": String})
follows = m.Relationship(f"{Person} follows {Person:followee}")
m.define(*[Person.new(handle=h) for h in sorted({h for pair in FOLLOWS for h in pair})])
pairs = m.data(pd.DataFrame(FOLLOWS, columns=["a", "b"]))
m.define(follows(Person.lookup(handle=pairs.a), Person.lookup(handle=pairs.b)))

# A graph reads its edges from an edge concept with a source and a destination.
# Over an existing relationship, derive that concept with a rule: it stays in step with the relationship.
Follow = m.Concept("Follow", identify_by={"src_handle": String, "dst_handle": String})
m.Property(f"{Follow} has source {Person:src}")
m.Property(f"{Follow} has target {Person:dst}")
a, b = Person.ref(), Person.ref()
m.where(follows(a, b)).define(Follow.new(src_handle=a.handle, dst_handle=b.handle, src=a, dst=b))

g = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Follow,
          edge_src_relationship=Follow.src, edge_dst_relationship=Follow.dst)

ranks = g.pagerank().to_df()                   # columns: handle, pagerank
print(ranks.sort_values("pagerank", ascending=False).to_string(index=False))

# In a query: bind the algorithm's rows like a relationship and use the variables.
v = Person.ref()
top = m.where(g.pagerank()(v, score := Float.ref()), score > 0.2).select(v.handle, score).to_df()
print(top.to_string(index=False))

expected = nx.pagerank(nx.DiGraph(FOLLOWS))
got = dict(ranks.values.tolist())
assert list(ranks.columns) == ["handle", "pagerank"]
assert all(abs(got[k] - expected[k]) < 1e-6 for k in expected)
assert sorted(top.handle) == sorted(k for k, s in expected.items() if s > 0.2)

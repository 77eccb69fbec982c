"""Rules: a recursive closure, and shortest distances as a recursive minimum (a semiring)."""

from collections import Counter

import networkx as nx
import pandas as pd

from kelvo_duckdb import Float, Integer, Model, aggregates as agg

ROADS = [(1, 2, 4.0), (2, 3, 1.0), (1, 3, 7.0), (3, 4, 2.0), (4, 2, 1.5), (5, 1, 3.0)]

m = Model()
Town = m.Concept("Town", identify_by={"id": Integer})
m.Property(f"{Town} has {Float:dist}")
road = m.Relationship(f"{Town} road to {Town} at {Float:km}")
reaches = m.Relationship(f"{Town} reaches {Town:target}")
m.define(*[Town.new(id=i) for i in range(1, 6)])
legs = m.data(pd.DataFrame(ROADS, columns=["src", "dst", "km"]))
m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst), legs.km))

# Reachability: a rule and its recursive step. Rules stay in force: later facts are taken into account.
x, y, z = Town.ref(), Town.ref(), Town.ref()
w = Float.ref()
m.where(road(x, y, w)).define(reaches(x, y))
m.where(road(x, y, w), reaches(y, z)).define(reaches(x, z))

# Shortest distance from town 1: min over the roads into a town of (distance before + km).
# The recursive minimum is evaluated in the tropical semiring (min, +).
n, p = Town.ref(), Town.ref()
m.where(n.id == 1).define(n.dist(0.0))
m.where(road(p, n, w)).define(n.dist(agg.min(p.dist + w)))

a, b = Town.ref(), Town.ref()
pairs = m.where(reaches(a, b)).select(a.id, b.id).to_df()
t = Town.ref()
dist = m.where(t.dist >= 0).select(t.id, t.dist).to_df()
print(dist.sort_values("id").to_string(index=False))

G = nx.DiGraph()
G.add_weighted_edges_from(ROADS)
# Town s reaches e when a path of at least one road leads there (a town on a cycle reaches itself).
closure = {(s, e) for s in G for v in G.successors(s) for e in nx.descendants(G, v) | {v}}
assert sorted(map(tuple, pairs.values.tolist())) == sorted(closure)
assert dict(dist.values.tolist()) == nx.single_source_dijkstra_path_length(G, 1)

# Towns counted by their number of roads out: a count per town is a value of many rows, so it cannot name
# a group itself (.per(agg.count(...)) is refused saying so). A rule stores it per town; the query groups by it.
m.Property(f"{Town} has {Integer:roads_out}")
s, d = Town.ref(), Town.ref()
m.where(road(s, d, w)).define(s.roads_out(agg.count(d).per(s)))
u = Town.ref()
by_out = m.select(u.roads_out, agg.count(u).per(u.roads_out).alias("towns")).to_df()
print(by_out.sort_values("roads_out").to_string(index=False))
assert dict(by_out.values.tolist()) == dict(Counter(dict(G.out_degree()).values()))

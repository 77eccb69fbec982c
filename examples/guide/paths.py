"""Paths over one relationship, and regular path queries over several."""

import networkx as nx
import pandas as pd

from kelvo_duckdb import Integer, Model, String, rpq
from kelvo_duckdb.rpq import Selector

LINKS = [(1, 2), (2, 3), (3, 4), (1, 3), (4, 5)]
FERRIES = [(5, 6), (3, 6)]

m = Model()
Stop = m.Concept("Stop", identify_by={"id": Integer})
m.Property(f"{Stop} has {String:name}")
m.Relationship(f"{Stop} links to {Stop}")
m.Relationship(f"{Stop} ferries to {Stop}")
stops = m.data(pd.DataFrame({"id": range(1, 7), "name": ["s" + str(i) for i in range(1, 7)]}))
m.define(Stop.new(id=stops.id, name=stops.name))
for rel, pairs in ((Stop.links_to, LINKS), (Stop.ferries_to, FERRIES)):
    f = m.data(pd.DataFrame(pairs, columns=["a", "b"]))
    m.define(rel(Stop.lookup(id=f.a), Stop.lookup(id=f.b)))

# Every walk of 1 to 3 links from stop 1 to stop 4. A path has one row per stop on it:
# path_id, length (links), the stop's position on the path and the stop itself.
u, v = Stop.ref(), Stop.ref()
walks = m.path(u, Stop.links_to.repeat(1, 3), v).all_paths()
found = m.where(u.id == 1, v.id == 4).select(
    walks.path_id, walks.length, walks.nodes["index"], Stop(walks.nodes).id).to_df()
found.columns = ["path_id", "length", "index", "stop"]
routes = found.sort_values(["path_id", "index"]).groupby("path_id").stop.apply(tuple)
print(sorted(routes))

# A regular path query: links then at least one ferry; columns src, dst and length (hops).
r = m.rpq(Stop, rpq.seq(rpq.plus(Stop.links_to), rpq.plus(Stop.ferries_to)),
          selector=Selector.ANY_SHORTEST, start_where=Stop.id == 1).paths()
trips = m.select(r.src, r.dst, r.length).to_df()
print(trips.to_string(index=False))

G, F = nx.DiGraph(LINKS), nx.DiGraph(FERRIES)
assert sorted(routes) == sorted(tuple(p) for p in nx.all_simple_paths(G, 1, 4, cutoff=3))
# Shortest "links+ then ferries+" from stop 1, by brute force over the two graphs.
best = {}
for mid, hops in nx.single_source_shortest_path_length(G, 1).items():
    if hops == 0 or mid not in F:
        continue
    for end, more in nx.single_source_shortest_path_length(F, mid).items():
        if more > 0:
            best[end] = min(best.get(end, 99), hops + more)
assert dict(zip(trips.dst, trips.length)) == best

# The relationship label of each hop: r.edges["label"] (the column labels).
hops = m.select(r.dst, r.edges["label"]).to_df()
print(hops.to_string(index=False))
for dst, labels in hops.itertuples(index=False):
    labels = list(labels)
    first_ferry = labels.index("ferries_to")   # links first, then ferries, one label per hop
    assert first_ferry > 0 and set(labels[:first_ferry]) == {"links_to"} and set(labels[first_ferry:]) == {"ferries_to"}
    assert len(labels) == best[dst]

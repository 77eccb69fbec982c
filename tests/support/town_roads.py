"""Towns linked by roads, with the rules' closure ``reaches`` over them, and its oracle from NetworkX: the
model the tests of writers inside and outside ``m.con`` read a rule's answer from."""

import networkx as nx
import pandas as pd

from kelvo_duckdb import Integer

ROAD_TABLE = "rel_town_dest_town"


def town_roads(m, roads, towns):
    """Declares Town (``towns`` of them, ids 1..), ``{Town} road to {Town:dest}`` holding ``roads`` and the
    closure rules of ``reaches``; returns the query of the closure's pairs."""
    Town, _road, reaches = town_road_parts(m, roads, towns)
    a, b = Town.ref(), Town.ref()
    return m.where(reaches(a, b)).select(a.id, b.id)


def town_road_parts(m, roads, towns):
    """``town_roads``' declarations: (Town, road, reaches)."""
    Town = m.Concept("Town", identify_by={"id": Integer})
    road = m.Relationship(f"{Town} road to {Town:dest}")
    reaches = m.Relationship(f"{Town} reaches {Town:target}")
    m.define(*[Town.new(id=i) for i in range(1, towns + 1)])
    legs = m.data(pd.DataFrame(roads, columns=["src", "dst"]))
    m.define(road(Town.lookup(id=legs.src), Town.lookup(id=legs.dst)))
    x, y, z = Town.ref(), Town.ref(), Town.ref()
    m.where(road(x, y)).define(reaches(x, y))
    m.where(road(x, y), reaches(y, z)).define(reaches(x, z))
    return Town, road, reaches


def closure_of(edges):
    """The pairs joined by a path of one road or more (a town on a cycle reaches itself)."""
    g = nx.DiGraph(edges)
    return sorted({(s, t) for s in g for v in g.successors(s) for t in nx.descendants(g, v) | {v}})

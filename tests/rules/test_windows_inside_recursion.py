"""A window over the rows of a rule's own recursion is refused, as a total there is.

A window or ranking function reads many rows of the relation it is given, as a total does: a rule whose
head property is read under one by the same rule (or its cycle) has no stratified answer without a
semiring, and the model must say so before the engine runs the rounds to whatever they reach: the
stratification check that refuses a total there refuses each window with the same message, naming the
property. Dropping the refused rule leaves the other rule's rows, enumerated here from the facts.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

EDGES = [(0, 1), (1, 2), (2, 3), (3, 4), (0, 2)]

# (the value of n's depth read from its predecessors p, under the window).
WINDOWS = {
    "first_value": lambda p: agg.first_value(p.depth, agg.asc(p.depth)),
    "last_value": lambda p: agg.last_value(p.depth, agg.asc(p.depth)),
    "nth_value": lambda p: agg.nth_value(p.depth, 1, agg.asc(p.depth)),
    "lag": lambda p: agg.lag(p.depth, agg.asc(p.depth), default=0),
    "lead": lambda p: agg.lead(p.depth, agg.asc(p.depth), default=0),
    "sum_over": lambda p: agg.sum_over(p.depth),
    "cumsum_asc": lambda p: agg.cumsum_asc(p.depth, agg.asc(p.id)),
}


@pytest.fixture
def chain(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("windows_inside_recursion")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:depth}")
    road = m.Relationship(f"{Node} road to {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(5))})).id))
    f = m.data(pd.DataFrame({"s": [a for a, _ in EDGES], "t": [b for _, b in EDGES]}))
    m.define(road(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    yield m, Node, road
    m.close()


@pytest.mark.parametrize("window", list(WINDOWS), ids=list(WINDOWS))
def test_a_window_over_its_own_recursion_is_refused(chain, window):
    m, Node, road = chain
    p, n, q = Node.ref("p"), Node.ref("n"), Node.ref("q")
    m.where(n.id == 0).define(n.depth(0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.where(road(p, n)).define(n.depth(WINDOWS[window](p) + 1))
    with pytest.raises(ValueError) as caught:
        m.where(q.id >= 0).select(q.id, q.depth).to_df()
    message = str(caught.value)
    assert message.startswith("Non-stratifiable Datalog program detected: aggregation inside recursion cycle "
                              "involving property/relationship 'depth' (recursion cycle: depth -> depth), in the "
                              "rule where(road_to(p, n)).define(n.depth("), message
    m.drop_rule(m.datalog_rules[-1])
    seeded = [(0, 0)]  # the seed rule's one fact: node 0 at depth 0
    assert m.con.execute("SELECT id, depth FROM node WHERE depth IS NOT NULL ORDER BY id").fetchall() == seeded
    frame = m.where(q.depth >= 0).select(q.id, q.depth).to_df()
    assert [tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None)] == seeded

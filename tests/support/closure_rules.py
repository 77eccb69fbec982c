"""The closure rules over a node graph that the rule engine's tests state, drop and add: a base rule and a
step rule of ``reaches``, and a rule creating ``Hub`` entities; with the oracle's recursive CTE over the
stored links. Each rule is a function of (model, Node, Hub, and three Node references). ``closure_model`` is
a model of nodes 0-29 linked by ``EDGES`` with the base and step rules stated."""

import pandas as pd

from kelvo_duckdb import Integer, Model

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
REACHES_CTE = f"""
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} AS l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""
EDGES = [(0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 4), (7, 0), (9, 10)]


def _base(m, Node, Hub, x, y, z):
    m.where(x.links_to(y)).define(x.reaches(y))


def _step(m, Node, Hub, x, y, z):
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))


def _hubs(m, Node, Hub, x, y, z):
    m.where(x.links_to(y)).define(Hub.new(id=x.id))


def closure_model(path=None, name="model"):
    """The model (on the database file ``path``, in memory without one) and Node."""
    m = Model(name, db_path=path) if path else Model(name)
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(30))})).id))
    frame = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(Node.links_to(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    _base(m, Node, None, x, y, z)
    _step(m, Node, None, x, y, z)
    return m, Node

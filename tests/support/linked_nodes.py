"""The node graph the kept-answer tests of the rules start from: ``Node`` entities 0..n-1, a relationship between
nodes holding the test's own pairs (loaded from a frame) and the relationship the rules derive, declared."""

import warnings

import pandas as pd

from kelvo_duckdb import Integer, Model


def linked_nodes(path, nodes, pairs, linked="links to", derived="reaches"):
    """The model (on the file ``path``, or in memory for None), Node and the ``{Node} <linked> {Node}``
    relationship holding ``pairs``; ``{Node} <derived> {Node}`` is declared for the test's rules."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path) if path else Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    relation = m.Relationship(f"{Node} {linked} {Node}")
    m.Relationship(f"{Node} {derived} {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": range(nodes)})).id))
    f = m.data(pd.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]}))
    m.define(relation(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    return m, Node, relation

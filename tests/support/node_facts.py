"""Facts of a node graph written through the model: nodes 0..n-1, the `links` and `child_of` pairs between
them and weighted `road`s, for the tests of recursive rules over a model whose relationships are in `rels`."""

import pandas as pd


def load(m, Node, rels, nodes, links=(), child_of=(), roads=()):
    """Defines `nodes` nodes and the pairs given (each as a frame), then settles the model: catalog registered,
    facts committed."""
    frame = m.data(pd.DataFrame({"id": list(range(nodes))}))
    m.define(Node.new(id=frame.id))
    for name, pairs in (("links", links), ("child_of", child_of)):
        if pairs:
            f = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
            m.define(rels[name](Node.lookup(id=f.s), Node.lookup(id=f.t)))
    if roads:
        f = m.data(pd.DataFrame({"s": [a for a, _, _ in roads], "t": [b for _, b, _ in roads],
                                 "w": [w for _, _, w in roads]}))
        m.define(rels["road"](Node.lookup(id=f.s), Node.lookup(id=f.t), f.w))
    m.con.execute("SELECT 1").fetchall()

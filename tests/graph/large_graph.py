"""A directed graph of more nodes than a small result holds, with edges drawn at random, written into a database
file of its own, for the tests of large graph answers after writes."""

import warnings

import numpy as np
import pandas as pd

from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.graph import Graph


def random_graph(path, nodes, edges, seed):
    """(m, g, ends): nodes v0..v{nodes-1} and `edges` edges e0.. between nodes drawn by `seed`, each edge's
    (source, target) in `ends`, written through the model's connection into the database file `path`."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path)
    g = Graph(m, directed=True, weighted=False)
    a, b = g.Node.new(id="seed_a"), g.Node.new(id="seed_b")
    m.define(a, b, g.Edge.new(a, b))
    rng = np.random.default_rng(seed)
    ends = {f"e{i}": (f"v{s}", f"v{d}") for i, (s, d) in enumerate(zip(rng.integers(0, nodes, edges),
                                                                       rng.integers(0, nodes, edges)))}
    frame = pd.DataFrame({"e": list(ends), "s": [e[0] for e in ends.values()], "d": [e[1] for e in ends.values()]})
    m.con.execute("DELETE FROM rel_edge_src_node; DELETE FROM rel_edge_dst_node; DELETE FROM edge; DELETE FROM node")
    m.con.execute(f"INSERT INTO node (id) SELECT 'v' || i FROM range({nodes}) t(i)")
    m.con.register("loaded_edges", frame)
    m.con.execute("INSERT INTO edge (id) SELECT e FROM loaded_edges")
    m.con.execute("INSERT INTO rel_edge_src_node SELECT e, s FROM loaded_edges")
    m.con.execute("INSERT INTO rel_edge_dst_node SELECT e, d FROM loaded_edges")
    m.con.unregister("loaded_edges")
    return m, g, ends

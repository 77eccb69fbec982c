"""Recursive rules over integer keys and over text keys answer alike.

The evaluation picks a stratum's road by its rules' shape, then by the types of its relations' columns:
pairs of integer keys run in rounds in memory, pairs of text keys in one recursive statement (relations of
pairs that read each other too), and a shortest distance relaxes its edges in memory over integer keys
only. Each program runs over the same graph with either key type: rules defined, then ``to_df()``; a link
written through ``m.con``, then the next ``to_df()``. Every answer is compared with the rows worked out
here in Python from the links alone.
"""

import warnings
from collections import Counter

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

LINKS = "rel_node_links_to_node"
NODES = 12
# Two chains joined into a cycle, and a branch off it.
EDGES = [(i, i + 1) for i in range(0, 8)] + [(8, 3), (5, 9), (9, 10)]
NEW_EDGE = (10, 11)


def key(kind, number):
    return number if kind == "integer" else f"n{number}"


def closure(edges):
    pairs = set(edges)
    while True:
        more = {(a, d) for a, b in pairs for c, d in edges if b == c} - pairs
        if not more:
            return pairs
        pairs |= more


def walks(edges):
    """(odd, even): the pairs joined by a walk of odd length, and of even length (two or more)."""
    odd, even = set(edges), set()
    while True:
        more_even = {(a, d) for a, b in odd for c, d in edges if b == c} - even
        more_odd = {(a, d) for a, b in even for c, d in edges if b == c} - odd
        if not more_even and not more_odd:
            return odd, even
        odd |= more_odd
        even |= more_even


def distances(edges, start=0):
    best, frontier, level = {start: 0.0}, {start}, 0.0
    while frontier:
        level += 1.0
        frontier = {t for s, t in edges if s in frontier and t not in best}
        best.update((t, level) for t in frontier)
    return best


def build(kind, program):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("roads_by_type")
    Node = m.Concept("Node", identify_by={"id": Integer if kind == "integer" else String})
    m.Property(f"{Node} has {Float:dist}")
    links = m.Relationship(f"{Node} links to {Node}")
    for name in ("reaches", "odd walk to", "even walk to"):
        m.Relationship(f"{Node} {name} {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [key(kind, i) for i in range(NODES)]})).id))
    f = m.data(pd.DataFrame({"s": [key(kind, s) for s, _ in EDGES], "t": [key(kind, t) for _, t in EDGES]}))
    m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    x, y, z, u, v = (Node.ref(n) for n in "xyzuv")
    if program == "closure":
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.reaches(y), y.links_to(z)).define(x.reaches(z))
        return m, {"reaches": lambda: m.where(u.reaches(v)).select(u.id, v.id)}
    if program == "walks":
        m.where(x.links_to(y)).define(x.odd_walk_to(y))
        m.where(x.even_walk_to(y), y.links_to(z)).define(x.odd_walk_to(z))
        m.where(x.odd_walk_to(y), y.links_to(z)).define(x.even_walk_to(z))
        return m, {"odd": lambda: m.where(u.odd_walk_to(v)).select(u.id, v.id),
                   "even": lambda: m.where(u.even_walk_to(v)).select(u.id, v.id)}
    m.where(x.id == key(kind, 0)).define(x.dist(0.0))
    m.where(x.links_to(y)).define(y.dist(agg.min(x.dist + 1.0)))
    return m, {"dist": lambda: m.where(u.dist >= 0).select(u.id, u.dist)}


def expected(kind, program, edges):
    if program == "closure":
        answers = {"reaches": closure(edges)}
    elif program == "walks":
        odd, even = walks(edges)
        answers = {"odd": odd, "even": even}
    else:
        answers = {"dist": distances(edges).items()}
    return {name: Counter((key(kind, a), b if program == "shortest" else key(kind, b)) for a, b in rows)
            for name, rows in answers.items()}


@pytest.mark.parametrize("program", ["closure", "walks", "shortest"])
@pytest.mark.parametrize("kind", ["integer", "string"])
def test_the_rules_answer_alike_over_integer_and_text_keys(sovra_extension_path, monkeypatch, kind, program):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, queries = build(kind, program)
    try:
        for edges in (EDGES, EDGES + [NEW_EDGE]):
            if edges is not EDGES:
                m.con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", [key(kind, n) for n in NEW_EDGE])
            want = expected(kind, program, edges)
            assert all(len(rows) > 3 for rows in want.values())
            for name, query in queries.items():
                got = Counter(query().to_df().itertuples(index=False, name=None))
                assert got == want[name], (name, edges is EDGES)
    finally:
        m.con.close()

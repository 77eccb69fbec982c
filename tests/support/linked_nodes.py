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


# Ten trees of 40 nodes, each node of the first two levels with three children: (child, parent).
TEN_TREES = [(40 * tree + c, 40 * tree + (c - 1) // 3) for tree in range(10) for c in range(1, 40)]


def same_generation_of_ten_trees(path, nodes, links=TEN_TREES):
    """The model (on the file ``path``, or in memory for None) of ``nodes`` nodes linked as ``links``
    (``TEN_TREES`` unless given) with same generation's two rules defined, and the query of its pairs."""
    m, Node, _ = linked_nodes(path, nodes, links, "child of", "same generation")
    x, y, p, a, b, u, v = (Node.ref(n) for n in "xypabuv")
    m.where(x.child_of(p), y.child_of(p)).define(x.same_generation(y))
    m.where(x.child_of(a), y.child_of(b), a.same_generation(b)).define(x.same_generation(y))
    return m, m.where(u.same_generation(v)).select(u.id, v.id)


def same_generation_cte(links):
    """The recursive CTE of the pairs of one generation over the (child, parent) table ``links``
    (``source_id`` the child), written by hand."""
    return f"""WITH RECURSIVE sg(x, y) AS (
        SELECT a.source_id, b.source_id FROM {links} a JOIN {links} b ON a.target_id = b.target_id
        UNION SELECT a.source_id, b.source_id FROM sg JOIN {links} a ON a.target_id = sg.x
            JOIN {links} b ON b.target_id = sg.y)
    SELECT x, y FROM sg"""


def same_generation_pairs(links):
    """The pairs (a Counter) the hand-written CTE finds over the (child, parent) pairs ``links``, on a
    database of its own: the oracle's statements leave the model's database alone."""
    from collections import Counter

    import duckdb

    con = duckdb.connect()
    try:
        con.execute("CREATE TABLE links (source_id BIGINT, target_id BIGINT)")
        con.executemany("INSERT INTO links VALUES (?, ?)", sorted(links))
        return Counter(con.execute(same_generation_cte("links")).fetchall())
    finally:
        con.close()


def read_checked(query, links, after):
    """``query.to_df()``, its rows checked against the CTE's pairs over ``links`` (``after`` names the read)."""
    from collections import Counter

    frame = query.to_df()
    assert Counter(frame.itertuples(index=False, name=None)) == same_generation_pairs(links), after
    return frame


def write_links(connection, kind, rows, table="rel_node_child_of_node"):
    """The (child, parent) ``rows`` INSERTed into the links' table on ``connection`` (``kind`` ending in
    "insert"), else DELETEd from it in one statement."""
    values = [value for row in rows for value in row]
    if kind.endswith("insert"):
        connection.execute(f"INSERT INTO {table} VALUES " + ", ".join("(?, ?)" for _ in rows), values)
    else:
        connection.execute(f"DELETE FROM {table} WHERE " + " OR ".join(
            "(source_id = ? AND target_id = ?)" for _ in rows), values)

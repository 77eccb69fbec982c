"""A refusal of keys the rules give two values names the least of them, the same one every time.

Many keys are given two values at once (a property written by two rules, a relationship's pair by two
rules, a pair by a recursion over diamonds); the evaluation meets them in the database's row order, and
the refusal names the least key by the key's own order. The oracle is hand SQL over the tables the rules
read (a recursive CTE for the recursion).
"""

import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model

DIAMONDS = 60


def _model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:size}")
    m.Property(f"{Node} has {Float:mark}")
    links = m.Relationship(f"{Node} links to {Node} at {Float:w}")
    m.define(*[Node.new(id=i, size=i % 7) for i in range(4 * DIAMONDS)])
    m.define(*[links(Node.lookup(id=4 * k + a), Node.lookup(id=4 * k + b), w)
               for k in range(DIAMONDS) for a, b, w in ((0, 1, 2.0), (0, 2, 3.0), (1, 3, 1.0), (2, 3, 1.0))])
    return m, Node, links


def _by_two_rules(m, Node, links):
    n = Node.ref()
    m.where(n.size > 0).define(n.mark(n.size))
    m.where(n.id > 10).define(n.mark(n.size * 2))
    return "SELECT id FROM node WHERE size > 0 AND id > 10 ORDER BY id LIMIT 1", "{}", \
        lambda: m.where(n.id > 0).select(n.id, n.mark).to_df()


def _pairs_by_two_rules(m, Node, links):
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, w = Node.ref(), Node.ref(), Float.ref()
    m.where(links(a, b, w)).define(carries(a, b, w))
    m.where(links(a, b, w), b.id > 100).define(carries(a, b, w + 1))
    return ("SELECT source_id, target_id FROM rel_node_links_to_at_node WHERE target_id > 100 "
            "ORDER BY ALL LIMIT 1"), "({}, {})", lambda: m.where(carries(a, b, w)).select(a.id, b.id, w).to_df()


def _pairs_by_a_recursion(m, Node, links):
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(links(a, b, w)).define(carries(a, b, w))
    m.where(carries(a, b, v), links(b, c, w)).define(carries(a, c, v * w))
    return ("WITH RECURSIVE walk(a, c, v) AS (SELECT source_id, target_id, w FROM rel_node_links_to_at_node "
            "UNION SELECT walk.a, l.target_id, walk.v * l.w FROM walk JOIN rel_node_links_to_at_node AS l "
            "ON l.source_id = walk.c) SELECT a, c FROM walk GROUP BY a, c HAVING count(DISTINCT v) > 1 "
            "ORDER BY a, c LIMIT 1"), "({}, {})", lambda: m.where(carries(a, b, v)).select(a.id, b.id, v).to_df()


CASES = {
    "a property by two rules": _by_two_rules,
    "a relationship's pairs by two rules": _pairs_by_two_rules,
    "pairs by a recursion": _pairs_by_a_recursion,
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_the_refusal_names_the_least_key_given_two_values(sovra_extension_path, case):
    named = []
    for _ in range(3):
        m, Node, links = _model()
        try:
            oracle, shape, read = CASES[case](m, Node, links)
            least = m.con.raw_connection.execute(oracle).fetchall()[0]
            with pytest.raises(Exception) as caught:
                read()
            text = str(caught.value)
            assert "more than one value for the key " + shape.format(*least) + ";" in text, (least, text)
            named.append(text.split("more than one value for the key ")[1].split(";")[0])
        finally:
            m.con.close()
    assert len(set(named)) == 1, named

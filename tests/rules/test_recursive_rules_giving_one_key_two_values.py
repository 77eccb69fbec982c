"""A recursive rule giving a value keyed by the places before it two values for one key says so, on every road.

``{Node} tagged {Integer:k} with {Integer:n}`` holds one ``n`` for each node and ``k``. Each node is tagged with
the group and start of every seed it reaches along ``links`` (a seed: a node with a start). Node 1 reaches
seeds 4 and 5 (and 6), all of group 1: when their starts differ, the rules give the key (1, 1) several values,
and reading the relation is refused with the rules as written, the key and the values, never DuckDB's
duplicate key; meanwhile the rules not involved (a property, a closure) answer against hand SQL and a recursive
CTE, and once a write through ``m.con`` mends the data the relation answers too. Seeds giving one value twice
are no clash.

Each road is chosen by the rules' shape: rules that do not read the relation run once; a step reading it once
is one recursive statement; a step reading it twice runs in semi-naive rounds; two relations reading each other
(odd and even walks) are one statement together. The relation keeps a value, so the pair rounds never take it.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.derived_reads import RuleEvaluationError

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

LINKS = "rel_node_links_to_node"
# 1 -> 2 -> 4, 1 -> 3 -> 5 -> 3, 1 -> 7 -> 6: node 1 reaches 4, 5 and 6 in two steps, each of them alone.
EDGES = [(1, 2), (1, 3), (2, 4), (3, 5), (5, 3), (1, 7), (7, 6)]

# The walks (x, s) of each road's rules from a node x to a node s, by hand.
_ALL_WALKS = f"""WITH RECURSIVE w(x, s) AS (SELECT id, id FROM node
    UNION SELECT l.source_id, w.s FROM {LINKS} AS l JOIN w ON l.target_id = w.x) SELECT x, s FROM w"""
_EVEN_WALKS = f"""WITH RECURSIVE w(x, s, odd) AS (SELECT id, id, false FROM node
    UNION SELECT l.source_id, w.s, NOT w.odd FROM {LINKS} AS l JOIN w ON l.target_id = w.x)
    SELECT x, s FROM w WHERE NOT odd"""
_SHORT_WALKS = f"""SELECT id AS x, id AS s FROM node UNION SELECT source_id, target_id FROM {LINKS}
    UNION SELECT a.source_id, b.target_id FROM {LINKS} AS a JOIN {LINKS} AS b ON a.target_id = b.source_id"""
CLOSURE_CTE = f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
    UNION SELECT l.source_id, r.t FROM {LINKS} AS l JOIN r ON l.target_id = r.s) SELECT s, t FROM r"""


def _tags(walks):
    return (f"SELECT DISTINCT w.x, s.grp, s.start FROM ({walks}) AS w JOIN node AS s ON s.id = w.s "
            "WHERE s.start IS NOT NULL")


def _once(m, Node, links, tagged, marked):
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(links(x, y), y.start > 0).define(tagged(x, y.grp, y.start))
    m.where(links(x, y), links(y, z), z.start > 0).define(tagged(x, z.grp, z.start))


def _one_statement(m, Node, links, tagged, marked):
    x, y, k, n = Node.ref(), Node.ref(), Integer.ref(), Integer.ref()
    m.where(links(x, y), tagged(y, k, n)).define(tagged(x, k, n))


def _semi_naive(m, Node, links, tagged, marked):
    x, y, w, k, n = Node.ref(), Node.ref(), Node.ref(), Integer.ref(), Integer.ref()
    m.where(links(x, y), tagged(y, k, n), tagged(w, k, n)).define(tagged(x, k, n))


def _together(m, Node, links, tagged, marked):
    x, y, k, n = Node.ref(), Node.ref(), Integer.ref(), Integer.ref()
    m.where(links(x, y), tagged(y, k, n)).define(marked(x, k, n))
    m.where(links(x, y), marked(y, k, n)).define(tagged(x, k, n))


# road: (the rules beside the seeds' own tags, the hand SQL of the walks they follow)
ROADS = {
    "once": (_once, _SHORT_WALKS),
    "one statement": (_one_statement, _ALL_WALKS),
    "semi-naive rounds": (_semi_naive, _ALL_WALKS),
    "one statement, two relations together": (_together, _EVEN_WALKS),
}

# shape: (the seeds' starts by node, a start changed through m.con after a first read, the values the
# refusal names for the key (1, 1), or None when the rules agree; whether a property read from the relation
# is given two values, which has the evaluation run again with every relation checked before its write)
SHAPES = {
    "two values": ({4: 40, 5: 50}, None, "40 and 50", False),
    "three values": ({4: 40, 5: 50, 6: 60}, None, "40, 60 and 1 other", False),
    "one value twice": ({4: 40, 5: 40}, None, None, False),
    "one value twice, read by a property given two": ({4: 40, 5: 40}, None, None, True),
    "two values after a write through m.con": ({4: 40, 5: 40}, (5, 50), "40 and 50", False),
}


def _world(seeds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("recursive_rules_giving_one_key_two_values")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:start}")
    m.Property(f"{Node} has {Integer:grp}")
    m.Property(f"{Node} has {Integer:doubled}")
    m.Property(f"{Node} has {Integer:onward}")
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    tagged = m.Relationship(f"{Node} tagged {Integer:k} with {Integer:n}")
    marked = m.Relationship(f"{Node} marked {Integer:j} with {Integer:v}")
    m.define(*[Node.new(id=i) for i in range(1, 8)])
    m.define(*[links(Node.lookup(id=a), Node.lookup(id=b)) for a, b in EDGES])
    for node, start in seeds.items():
        m.con.execute("UPDATE node SET start = ?, grp = 1 WHERE id = ?", [start, node])
    return m, Node, links, tagged, marked


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False))


def _uninvolved(m, Node):
    """The rules not involved answer: a property against hand SQL, a closure against a recursive CTE."""
    y, a, b = Node.ref(), Node.ref(), Node.ref()
    assert _rows(m.where(y.doubled > 0).select(y.id, y.doubled).to_df()) == sorted(
        m.con.execute("SELECT id, start * 2 FROM node WHERE start > 0").fetchall())
    assert _rows(m.where(a.reaches(b)).select(a.id, b.id).to_df()) == sorted(
        m.con.raw_connection.execute(CLOSURE_CTE).fetchall())


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("road", list(ROADS))
def test_a_key_given_two_values_is_refused_on_every_road_and_the_rest_answers(road, shape):
    rules, walks = ROADS[road]
    seeds, write, values, onward = SHAPES[shape]
    m, Node, links, tagged, marked = _world(seeds)
    x, a, b, c, z = Node.ref(), Node.ref(), Node.ref(), Node.ref(), Node.ref()
    m.where(z.start > 0).define(z.doubled(z.start * 2))
    m.where(links(a, b)).define(a.reaches(b))
    m.where(links(a, b), b.reaches(c)).define(a.reaches(c))
    m.where(x.start > 0).define(tagged(x, x.grp, x.start))
    rules(m, Node, links, tagged, marked)
    k, n = Integer.ref(), Integer.ref()
    if onward:
        # Node 1 links to three nodes: its onward value is given three values.
        m.where(tagged(x, k, n), links(x, a)).define(x.onward(n + a.id))

    def read():
        return _rows(m.where(tagged(x, k, n)).select(x.id, k, n).to_df())

    def oracle():
        return sorted(m.con.raw_connection.execute(_tags(walks)).fetchall())

    if write:
        assert read() == oracle()
        m.con.execute("UPDATE node SET start = ? WHERE id = ?", [write[1], write[0]])
    if onward:
        with pytest.raises(RuleEvaluationError) as refused:
            m.where(x.onward > 0).select(x.id, x.onward).to_df()
        assert "more than one value for the key 1" in str(refused.value), str(refused.value)
        _uninvolved(m, Node)
    if values is None:
        assert read() == oracle()
        assert (1, 1, 40) in read()
    else:
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as refused:
                read()
            text = str(refused.value)
            assert "Constraint Error" not in text and "duplicate key" not in text, text
            assert "more than one value of its last place for (1, 1)" in text, text
            assert f"(they give {values})" in text, text
            # The seeds' rule (the fourth) is named as written, its head by the words of the relationship's
            # reading, with its way out; the property's is not.
            assert "where((Node.ref().start > 0)).define(tagged_with(" in text, text
            assert "model.drop_rule(model.datalog_rules[3])" in text, text
            assert "datalog_rules[0]" not in text, text
            assert "aggregates.max(<value>).per(<the other places>)" in text, text
            _uninvolved(m, Node)
    # Node 1 no longer reaches 5 and 6: every key holds one value.
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 1 AND target_id IN (3, 7)")
    assert read() == oracle()
    _uninvolved(m, Node)
    if onward:
        assert _rows(m.where(x.onward > 0).select(x.id, x.onward).to_df()) == sorted(m.con.raw_connection.execute(
            f"SELECT DISTINCT t.x, t.start + l.target_id FROM ({_tags(walks)}) AS t "
            f"JOIN {LINKS} AS l ON l.source_id = t.x").fetchall())
    m.con.close()

"""A relationship whose value a rule's head gives by a sum: per pair, the sum over every derivation of it,
as a property's head sums those of an entity, also when the relationship's rules recurse through it."""

import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.compiler.datalog_semiring import COUNTING
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.std import aggregates as agg

ROADS = [(0, 1, 0.5), (1, 2, 0.5), (0, 2, 1.0), (2, 3, 0.25), (1, 3, 2.0)]

# The sum over every walk of one or more roads of the product of its weights, by a recursive query over
# the stored rows (the roads form no cycle; a node's key is its id).
WALK_SUMS = """
WITH RECURSIVE walks(s, t, x) AS (
    SELECT source_id, target_id, w FROM rel_node_road_to_at_node
    UNION ALL
    SELECT walks.s, r.target_id, walks.x * r.w FROM walks JOIN rel_node_road_to_at_node r ON r.source_id = walks.t
)
SELECT s, t, sum(x) FROM walks GROUP BY ALL ORDER BY ALL
"""
WALK_COUNTS = WALK_SUMS.replace("walks.x * r.w", "walks.x").replace("target_id, w FROM", "target_id, 1 FROM")
DIRECT = "SELECT source_id, target_id, w FROM rel_node_road_to_at_node"


def _model(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {Float:w}")
    m.define(*[Node.new(id=i) for i in range(5)])
    return m, Node, road


def _one_rule(m, Node, road):
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, w = Node.ref(), Node.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, agg.sum(w)))
    return carries, Float, DIRECT


def _recursive(base_sum):
    def rules(m, Node, road):
        carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
        a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
        m.where(road(a, b, w)).define(carries(a, b, agg.sum(w) if base_sum else w))
        m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, agg.sum(v * w)))
        return carries, Float, WALK_SUMS
    return rules


def _counting(m, Node, road):
    walks = m.Relationship(f"{Node} walks to {Node} in {Integer:k}")
    walks.semiring = COUNTING
    a, b, c, w, k = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Integer.ref()
    m.where(road(a, b, w)).define(walks(a, b, 1))
    m.where(walks(a, b, k), road(b, c, w)).define(walks(a, c, agg.sum(k)))
    return walks, Integer, WALK_COUNTS


CASES = {
    "one rule": _one_rule,
    "recursion, the base a sum": _recursive(True),
    "recursion, the base a value": _recursive(False),
    "counting": _counting,
}


def _answer(m, Node, rel, kind):
    A, B, X = Node.ref(), Node.ref(), kind.ref()
    df = m.where(rel(A, B, X)).select(A.id, B.id, X).to_df()
    return sorted((int(s), int(t), round(float(x), 9)) for s, t, x in df.itertuples(index=False))


def _oracle(m, sql):
    return sorted((int(s), int(t), round(float(x), 9)) for s, t, x in m.con.execute(sql).fetchall())


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_sums_over_every_derivation_follow_writes(case):
    m, Node, road = _model("relsum_" + case.replace(" ", "_").replace(",", ""))
    rel, kind, oracle = CASES[case](m, Node, road)
    m.define(*[road(Node.lookup(id=s), Node.lookup(id=t), x) for s, t, x in ROADS])
    assert _answer(m, Node, rel, kind) == _oracle(m, oracle)
    # A write past the model, then the next query: the sums follow the roads as they now are.
    m.con.execute("INSERT INTO rel_node_road_to_at_node VALUES (3, 4, 4.0)")
    m.con.execute("UPDATE rel_node_road_to_at_node SET w = 3.0 WHERE source_id = 0 AND target_id = 2")
    after = _answer(m, Node, rel, kind)
    assert after == _oracle(m, oracle)
    assert any(t == 4 for _s, t, _x in after)


def test_the_recursive_sum_keeps_both_derivations_of_a_pair():
    # The pair (0, 2) is a road of its own (1.0) and a walk through 1 (0.5 * 0.5): its value is both.
    m, Node, road = _model("relsum_pair")
    rel, kind, _oracle_sql = _recursive(True)(m, Node, road)
    m.define(*[road(Node.lookup(id=s), Node.lookup(id=t), x) for s, t, x in ROADS[:3]])
    assert _answer(m, Node, rel, kind) == [(0, 1, 0.5), (0, 2, 1.25), (1, 2, 0.5)]


def test_two_values_of_a_pair_without_a_sum_are_refused_naming_the_rules():
    # Without an aggregate the rules give (0, 2) the values 1.0 and 0.5 * 0.5: refused, none kept silently.
    m, Node, road = _model("relsum_clash")
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, w))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, v * w))
    m.define(*[road(Node.lookup(id=s), Node.lookup(id=t), x) for s, t, x in ROADS[:3]])
    A, B, X = Node.ref(), Node.ref(), Float.ref()
    with pytest.raises(RuleEvaluationError, match=r"more than one value for the key \(0, 2\).*model\.datalog_rules\[1\]"):
        m.where(carries(A, B, X)).select(A.id, B.id, X).to_df()

"""A recursive relationship whose rules' bodies a view cannot maintain stays with the rule engine.

With incremental views on, a view keeps a relation whose rules join concepts by their relationships and
compare their members, variables and constants; any other body (a computed value, a date constant, no
comparison, a negation, an existence test, an optional read) leaves it with the rule engine. Which of the
two keeps it is what the extension's view body planner says of the rules' bodies, and either way the
relation answers what a recursive CTE over the stored rows says, before and after a write through
``m.con``.
"""

import datetime
import warnings

import pytest

from kelvo_duckdb import Boolean, Date, Float, Integer, Model, String, not_
from kelvo_duckdb.compiler.datalog_fivm_bridge import _rule_body_tree, get_fivm_eligible_relations
from kelvo_duckdb.std import aggregates, numbers, strings
from kelvo_duckdb.std import datetime as dates
from kelvo_duckdb.std import math
from kelvo_duckdb.compiler.main import query_tree

_KNOWS = "rel_person_knows_person"
_LIKES = "rel_person_likes_person"
_ROADS_OF_PEOPLE = "rel_person_road_to_at_person"
# The condition in SQL over p, the row of the rule's x, and q, the row of its y. In the base rule x knows
# y; in the recursive rule x trusts y, who knows someone.
_BASE = ("WITH RECURSIVE t(a, b) AS (SELECT k.source_id, k.target_id FROM %s AS k JOIN person AS p "
         "ON p.id = k.source_id JOIN person AS q ON q.id = k.target_id WHERE {} "
         "UNION SELECT t.a, k.target_id FROM t JOIN %s AS k ON k.source_id = t.b) SELECT a, b FROM t" % (_KNOWS, _KNOWS))
_STEP = ("WITH RECURSIVE t(a, b) AS (SELECT source_id, target_id FROM %s UNION SELECT t.a, k.target_id FROM t "
         "JOIN %s AS k ON k.source_id = t.b JOIN person AS p ON p.id = t.a JOIN person AS q ON q.id = t.b WHERE {}) "
         "SELECT a, b FROM t" % (_KNOWS, _KNOWS))


def _likes(a, b):
    return "EXISTS (SELECT 1 FROM %s AS l WHERE l.source_id = %s AND l.target_id = %s)" % (_LIKES, a, b)


def _road(a, b, condition):
    return "EXISTS (SELECT 1 FROM %s AS r WHERE r.source_id = %s AND r.target_id = %s AND %s)" % (
        _ROADS_OF_PEOPLE, a, b, condition)


# Each case: the rule the condition is in ("base" or "step"), the condition on the rule's variables
# (n.x, n.y, n.v, a variable of its own, n.w, one of a value, the relationships n.knows, n.likes, n.road and
# the concept n.P), the same condition in SQL, and
# whether a view keeps the relation.
_BODIES = {
    "a member compared with a constant": ("base", lambda n: n.x.age > 15, "p.age > 15", True),
    "a text member compared with a constant": ("base", lambda n: n.x.name == "ann", "p.name = 'ann'", True),
    "a text constant holding a quote": ("base", lambda n: n.x.name != "o'neil", "p.name <> 'o''neil'", True),
    "a real constant": ("base", lambda n: n.x.score > 1.0, "p.score > 1.0", True),
    "a Boolean member compared with a constant": ("base", lambda n: n.x.active == False,  # noqa: E712
                                                  "p.active = false", True),
    "a date member compared with a text": ("base", lambda n: n.x.born > "1985-01-01", "p.born > DATE '1985-01-01'",
                                           True),
    "two members compared": ("base", lambda n: n.x.age < n.y.age, "p.age < q.age", True),
    "two variables compared": ("base", lambda n: n.x != n.y, "p.id <> q.id", True),
    "a variable compared with a look-up": ("base", lambda n: n.x == n.P.lookup(id=1), "p.id = 1", True),
    "a member compared with a look-up's member": ("base", lambda n: n.x.age > n.P.lookup(id=4).age, "p.age > 16", True),
    "a conjunction": ("base", lambda n: (n.x.age > 12) & (n.y.age > 12), "p.age > 12 AND q.age > 12", True),
    "a relationship call": ("base", lambda n: n.likes(n.x, n.y), _likes("p.id", "q.id"), True),
    "a look-up in a relationship call": ("base", lambda n: n.likes(n.P.lookup(id=1), n.y), _likes("1", "q.id"), True),
    "a relationship called on its member": ("base", lambda n: n.x.likes(n.y), _likes("p.id", "q.id"), True),
    "a relationship call's value compared": ("base", lambda n: (n.road(n.x, n.y, n.w), n.w < 0.6),
                                             _road("p.id", "q.id", "r.length < 0.6"), True),
    "a relationship call with a constant value": ("base", lambda n: n.road(n.x, n.y, 0.5),
                                                  _road("p.id", "q.id", "r.length = 0.5"), True),
    "a member compared in the recursive rule": ("step", lambda n: n.y.age > 15, "q.age > 15", True),
    "a cast": ("base", lambda n: numbers.try_cast(n.x.name, "BIGINT") > 0, "TRY_CAST(p.name AS BIGINT) > 0", False),
    "arithmetic": ("base", lambda n: n.x.age + 1 > 15, "p.age + 1 > 15", False),
    "a function's value compared": ("base", lambda n: strings.lower(n.x.name) == "bob", "lower(p.name) = 'bob'", False),
    "a number function's value compared": ("base", lambda n: math.abs(n.x.age - 30) < 15, "abs(p.age - 30) < 15",
                                           False),
    "a date function's value compared": ("base", lambda n: dates.year(n.x.born) > 1985, "year(p.born) > 1985", False),
    "a date constant": ("base", lambda n: n.x.born > datetime.date(1985, 1, 1), "p.born > DATE '1985-01-01'", False),
    "a Boolean function": ("base", lambda n: strings.startswith(n.x.name, "1"), "starts_with(p.name, '1')", False),
    "a Boolean member alone": ("base", lambda n: n.x.active, "p.active", False),
    "a variable alone": ("base", lambda n: n.x, "true", False),
    "a disjunction": ("base", lambda n: (n.x.age > 30) | (n.x.age < 15), "p.age > 30 OR p.age < 15", False),
    "a membership test": ("base", lambda n: n.x.id.isin([1, 2]), "p.id IN (1, 2)", False),
    "a negated membership test": ("base", lambda n: n.x.id.not_in([1, 2]), "p.id NOT IN (1, 2)", False),
    "a negated comparison": ("base", lambda n: not_(n.x.age > 30), "NOT p.age > 30", False),
    "a negated relationship call": ("base", lambda n: not_(n.likes(n.x, n.y)), "NOT " + _likes("p.id", "q.id"), False),
    "an existence test": ("base", lambda n: aggregates.exists(n.v).where(n.likes(n.x, n.v)), _likes("p.id", "l.target_id"),
                          False),
    "an existence test in a conjunction": ("base", lambda n: (n.x.age > 12) & aggregates.not_exists(n.v).where(
        n.likes(n.x, n.v)), "p.age > 12 AND NOT " + _likes("p.id", "l.target_id"), False),
    "an aggregate compared": ("base", lambda n: aggregates.count(n.v).per(n.x).where(n.likes(n.x, n.v)) >= 1,
                              _likes("p.id", "l.target_id"), False),
    "a variable read as optional": ("base", lambda n: (n.likes(n.x, n.v), n.v.optional()),
                                    _likes("p.id", "l.target_id"), False),
    "an existence test in the recursive rule": ("step", lambda n: aggregates.exists(n.v).where(n.likes(n.y, n.v)),
                                                _likes("q.id", "l.target_id"), False),
}


class _Names:
    def __init__(self, **names):
        self.__dict__.update(names)


def _planner_builds(m, trusts, base, recursive):
    """Whether the extension's view body planner builds the relation's rules' bodies, as the view would
    read them: the base rule's alone and the recursive rule's reading the view."""
    table = trusts.mapped_to.table_name
    try:
        m.con.raw_connection.cursor().execute(
            "SELECT sovra_fivm_tree_as_joins(?, ?, ?, ?, ?)",
            [_rule_body_tree(recursive), "__fivm__" + table, '"source_id" BIGINT, "target_id" BIGINT', table,
             [_rule_body_tree(base)]]).fetchall()
    except Exception as e:
        assert "cannot maintain this rule's body" in str(e)
        return False
    return True


@pytest.mark.parametrize("case", list(_BODIES), ids=list(_BODIES))
def test_the_relation_answers_as_a_recursive_cte_says_whoever_keeps_it(case):
    where, condition, sql, kept = _BODIES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("trust")
    m.enable_fivm_bridge = True
    P = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{P} has {String:name}")
    m.Property(f"{P} has {Integer:age}")
    m.Property(f"{P} has {Float:score}")
    m.Property(f"{P} has {Date:born}")
    m.Property(f"{P} has {Boolean:active}")
    knows = m.Relationship(f"{P} knows {P}")
    likes = m.Relationship(f"{P} likes {P}")
    road = m.Relationship(f"{P} road to {P} at {Float:length}")
    trusts = m.Relationship(f"{P} trusts {P}")
    m.define(P.new(id=1, name="12", age=10, score=1.5, born="2000-01-02", active=True),
             P.new(id=2, name="ann", age=20, score=2.5, born="1990-05-06", active=False),
             P.new(id=3, name="7", age=40, score=0.5, born="1980-01-01", active=True),
             P.new(id=4, name="Bob", age=16, score=3.0, born="2010-03-04", active=False))
    m.define(knows(P.lookup(id=1), P.lookup(id=2)), knows(P.lookup(id=2), P.lookup(id=3)),
             knows(P.lookup(id=3), P.lookup(id=1)), knows(P.lookup(id=4), P.lookup(id=2)))
    m.define(likes(P.lookup(id=1), P.lookup(id=2)), likes(P.lookup(id=2), P.lookup(id=2)))
    m.define(road(P.lookup(id=1), P.lookup(id=2), 0.5), road(P.lookup(id=2), P.lookup(id=3), 0.7),
             road(P.lookup(id=4), P.lookup(id=2), 0.3))
    x, y, z, v = P.ref(), P.ref(), P.ref(), P.ref()
    shown = condition(_Names(x=x, y=y, v=v, w=Float.ref(), P=P, knows=knows, likes=likes, road=road))
    shown = list(shown) if isinstance(shown, tuple) else [shown]
    m.where(knows(x, y), *(shown if where == "base" else [])).define(trusts(x, y))
    x, y, z, v = P.ref(), P.ref(), P.ref(), P.ref()
    shown = condition(_Names(x=x, y=y, v=v, w=Float.ref(), P=P, knows=knows, likes=likes, road=road))
    shown = list(shown) if isinstance(shown, tuple) else [shown]
    m.where(trusts(x, y), knows(y, z), *(shown if where == "step" else [])).define(trusts(x, z))
    assert get_fivm_eligible_relations(m) == ({trusts} if kept else set())
    oracle = (_BASE if where == "base" else _STEP).format(sql)

    def answers():
        a, b = P.ref(), P.ref()
        rows = sorted(map(tuple, m.where(trusts(a, b)).select(a.id, b.id).to_df().itertuples(index=False)))
        return rows, sorted(m.con.raw_connection.cursor().execute(oracle).fetchall())

    found, expected = answers()
    assert found == expected and expected
    # Whoever keeps the relation, the planner agrees: a view only for bodies it builds.
    base, recursive = m.datalog_rules
    assert _planner_builds(m, trusts, base, recursive) == kept
    # A write through m.con, then the next query.
    m.con.execute("INSERT INTO person (id, name, age, score, born, active) VALUES "
                  "(5, '9', 50, 2.0, '1970-01-01', true), (6, 'bob', 60, 0.2, '2005-06-07', false)")
    m.con.execute("INSERT INTO %s VALUES (5, 4), (6, 5), (3, 6)" % _KNOWS)
    m.con.execute("INSERT INTO %s VALUES (6, 5), (3, 6)" % _LIKES)
    m.con.execute("INSERT INTO %s VALUES (6, 5, 0.5), (3, 6, 0.2)" % _ROADS_OF_PEOPLE)
    found, after = answers()
    assert found == after and after != expected
    m.close()


_ROAD = "rel_node_road_to_at_node"
_ROADS = [(0, 1, 0.5), (1, 2, 0.3), (0, 2, 0.9), (2, 3, 0.2), (3, 4, 0.6), (1, 4, 0.8), (4, 5, 0.1)]

# A shortest distance's recursive rule, from p over a road of length w to n, with each condition on its
# body: the same condition in SQL over d (p's key d.id and distance d.v), r (the road) and t (n's row), and
# whether a view keeps the distance.
_WEIGHTED_BODIES = {
    "no condition": (lambda n: [], "true", True),
    "the weight compared with a constant": (lambda n: [n.w < 0.7], "r.length < 0.7", True),
    "a key compared with a constant": (lambda n: [n.n.id != 4], "t.id <> 4", True),
    "a key compared with a look-up": (lambda n: [n.p != n.Node.lookup(id=1)], "d.id <> 1", True),
    "the weight compared with a key": (lambda n: [n.w < n.n.id], "r.length < t.id", True),
    "the distance it derives": (lambda n: [n.p.dist < 1.0], "d.v < 1.0", False),
    "another member": (lambda n: [n.n.label != "x"], "t.label <> 'x'", False),
    "arithmetic": (lambda n: [n.w + 0.1 < 0.7], "r.length + 0.1 < 0.7", False),
    "a cast": (lambda n: [numbers.cast(n.w, "DOUBLE") < 0.7], "CAST(r.length AS DOUBLE) < 0.7", False),
    "a membership test": (lambda n: [n.n.id.isin([1, 2, 3])], "t.id IN (1, 2, 3)", False),
    "a negated comparison": (lambda n: [not_(n.n.id == 4)], "NOT t.id = 4", False),
    "an existence test": (lambda n: [aggregates.exists(n.v).where(n.road(n.n, n.v, n.u))],
                          "EXISTS (SELECT 1 FROM %s AS o WHERE o.source_id = t.id)" % _ROAD, False),
    "a variable read as optional": (lambda n: [n.p.optional()], "true", False),
}


@pytest.mark.parametrize("case", list(_WEIGHTED_BODIES), ids=list(_WEIGHTED_BODIES))
def test_a_shortest_distance_answers_as_a_recursive_cte_says_whoever_keeps_it(case):
    condition, sql, kept = _WEIGHTED_BODIES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("roads")
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:dist}")
    m.Property(f"{Node} has {String:label}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    m.define(*[Node.new(id=i, label="x" if i == 3 else "y") for i in range(6)])
    m.define(*[road(Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in _ROADS])
    p, n, v = Node.ref("p"), Node.ref("n"), Node.ref("v")
    w, u = Float.ref("w"), Float.ref("u")
    conditions = condition(_Names(p=p, n=n, v=v, w=w, u=u, road=road, Node=Node))
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w), *conditions).define(n.dist(aggregates.min(p.dist + w)))
    oracle = ("WITH RECURSIVE d(id, v) AS (SELECT 0, 0.0::DOUBLE UNION ALL SELECT r.target_id, d.v + r.length "
              "FROM d JOIN %s AS r ON r.source_id = d.id JOIN node AS t ON t.id = r.target_id WHERE %s) "
              "SELECT id, min(v) FROM d GROUP BY id" % (_ROAD, sql))

    def answers():
        q = Node.ref()
        frame = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        found = {i: d for i, d in frame.itertuples(index=False) if d == d}
        expected = dict(m.con.raw_connection.cursor().execute(oracle).fetchall())
        assert found.keys() == expected.keys()
        assert all(found[k] == pytest.approx(expected[k], rel=1e-9) for k in found)
        return expected

    first = answers()
    # The semirings are known once the rules were evaluated.
    assert {relation.name for relation in get_fivm_eligible_relations(m)} == ({"dist"} if kept else set())
    # A write through m.con (a shorter road, a new node and a road to it), then the next query.
    m.con.execute("INSERT INTO node (id, label) VALUES (6, 'y')")
    m.con.execute("INSERT INTO %s VALUES (0, 3, 0.05), (5, 6, 0.1)" % _ROAD)
    assert answers() != first
    # The planner, asked for a view of the same body reading its own distances under p, agrees.
    body = query_tree(m.where(road(p, n, w), *conditions).select(n.id))
    try:
        m.con.raw_connection.cursor().execute(
            "SELECT sovra_create_incremental_view_recursive_of_tree(?, ?, ?, '', 'tropical', ?)",
            ["planned_dist", '"id" BIGINT', body, "p"]).fetchall()
        builds = True
    except Exception as e:
        assert "cannot maintain this rule's body" in str(e)
        builds = False
    assert builds == kept
    m.close()

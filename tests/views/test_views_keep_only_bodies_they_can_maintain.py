"""A recursive relationship whose base rule's body a view cannot maintain stays with the rule engine.

With incremental views on, a view keeps a relation whose rule joins concepts by their relationships and
compares their members with constants; a body computing a value (a cast, arithmetic, a function), testing
no comparison (``isin``, a disjunction) leaves it with the rule engine. Either way the relation answers what
a recursive CTE over the stored rows says, before and after a write through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from kelvo_duckdb.std import numbers, strings

_KNOWS = "rel_person_knows_person"
_TRUSTS = ("WITH RECURSIVE t(a, b) AS (SELECT k.source_id, k.target_id FROM %s AS k JOIN person AS p "
           "ON p.id = k.source_id WHERE {} UNION SELECT t.a, k.target_id FROM t JOIN %s AS k ON k.source_id = t.b) "
           "SELECT a, b FROM t" % (_KNOWS, _KNOWS))

# Each case: the base rule's condition on its source x, the same condition in SQL over its row p, and whether
# a view keeps the relation.
_BODIES = {
    "a member compared with a constant": (lambda x: x.age > 15, "p.age > 15", True),
    "a text member compared with a constant": (lambda x: x.name == "ann", "p.name = 'ann'", True),
    "a cast": (lambda x: numbers.try_cast(x.name, "BIGINT") > 0, "TRY_CAST(p.name AS BIGINT) > 0", False),
    "arithmetic": (lambda x: x.age + 1 > 15, "p.age + 1 > 15", False),
    "a function's value compared": (lambda x: strings.lower(x.name) == "bob", "lower(p.name) = 'bob'", False),
    "a Boolean function": (lambda x: strings.startswith(x.name, "1"), "starts_with(p.name, '1')", False),
    "a disjunction": (lambda x: (x.age > 30) | (x.age < 15), "p.age > 30 OR p.age < 15", False),
    "a membership test": (lambda x: x.id.isin([1, 2]), "p.id IN (1, 2)", False),
}


@pytest.mark.parametrize("case", list(_BODIES), ids=list(_BODIES))
def test_the_relation_answers_as_a_recursive_cte_says_whoever_keeps_it(case):
    condition, sql, kept = _BODIES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("trust")
    m.enable_fivm_bridge = True
    P = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{P} has {String:name}")
    m.Property(f"{P} has {Integer:age}")
    knows = m.Relationship(f"{P} knows {P}")
    trusts = m.Relationship(f"{P} trusts {P}")
    m.define(P.new(id=1, name="12", age=10), P.new(id=2, name="ann", age=20), P.new(id=3, name="7", age=40),
             P.new(id=4, name="Bob", age=16))
    m.define(knows(P.lookup(id=1), P.lookup(id=2)), knows(P.lookup(id=2), P.lookup(id=3)),
             knows(P.lookup(id=3), P.lookup(id=1)), knows(P.lookup(id=4), P.lookup(id=2)))
    x, y, z = P.ref(), P.ref(), P.ref()
    m.where(knows(x, y), condition(x)).define(trusts(x, y))
    m.where(trusts(x, y), knows(y, z)).define(trusts(x, z))
    assert get_fivm_eligible_relations(m) == ({trusts} if kept else set())
    oracle = _TRUSTS.format(sql)

    def answers():
        a, b = P.ref(), P.ref()
        rows = sorted(map(tuple, m.where(trusts(a, b)).select(a.id, b.id).to_df().itertuples(index=False)))
        return rows, sorted(m.con.raw_connection.cursor().execute(oracle).fetchall())

    found, expected = answers()
    assert found == expected and expected
    # A write through m.con, then the next query.
    m.con.execute("INSERT INTO person (id, name, age) VALUES (5, '9', 50), (6, 'bob', 60)")
    m.con.execute("INSERT INTO %s VALUES (5, 4), (6, 5), (3, 6)" % _KNOWS)
    found, after = answers()
    assert found == after and after != expected
    m.close()

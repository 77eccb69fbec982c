"""A refusal names the call as its user wrote it and says what to write instead; where it gives code, that
code, run as the message writes it, is accepted, and the rules then answer as a recursive query over the
stored rows does.

Roads form no cycle; a node's key is its id. The oracles are plain SQL on the model's connection.
"""

import re
import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.fact_refusals import FactRefused
from kelvo_duckdb.std import aggregates as agg

ROADS = [(0, 1, 0.5), (1, 2, 0.5), (0, 2, 1.0), (2, 3, 0.25), (1, 3, 2.0)]
ROAD = "rel_node_road_to_at_node"

# Every walk of one or more roads with the product of its weights.
WALKS = f"""
WITH RECURSIVE walks(s, t, x) AS (
    SELECT source_id, target_id, w FROM {ROAD}
    UNION ALL
    SELECT walks.s, r.target_id, walks.x * r.w FROM walks JOIN {ROAD} r ON r.source_id = walks.t
)
"""
WALK_SUMS = WALKS + "SELECT s, t, sum(x) FROM walks GROUP BY ALL"
WALK_LEAST = WALKS + "SELECT s, t, min(x) FROM walks GROUP BY ALL"
WALK_COUNTS = WALKS + "SELECT s, t, count(*) FROM walks GROUP BY ALL"
# Shortest distances (min of sums) over the same walks.
SHORTEST = WALKS.replace("walks.x * r.w", "walks.x + r.w") + "SELECT s, t, min(x) FROM walks GROUP BY ALL"
RAIL = "rel_node_rail_to_at_node"
LEAST_OF_TWO = f"SELECT s, t, min(w) FROM (SELECT source_id s, target_id t, w FROM {ROAD} UNION ALL " \
               f"SELECT source_id, target_id, w FROM {RAIL}) GROUP BY ALL"


def _graph(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Node = m.Concept("Node", identify_by={"id": Integer})
    road = m.Relationship(f"{Node} road to {Node} at {Float:w}")
    m.define(*[Node.new(id=i) for i in range(5)])
    m.define(*[road(Node.lookup(id=s), Node.lookup(id=t), x) for s, t, x in ROADS])
    return m, Node, road


def _pairs(m, Node, rel, kind):
    a, b, x = Node.ref(), Node.ref(), kind.ref()
    df = m.where(rel(a, b, x)).select(a.id, b.id, x).to_df()
    return sorted((int(s), int(t), round(float(v), 9)) for s, t, v in df.itertuples(index=False))


def _sql(m, sql):
    return sorted((int(s), int(t), round(float(v), 9)) for s, t, v in m.con.execute(sql).fetchall())


def _code_in(text, start, end):
    """The code a message gives between ``start`` and ``end``, as written."""
    found = re.search(re.escape(start) + r"(.+?)" + re.escape(end), text)
    assert found, text
    return found.group(1)


def _least_advised(text):
    """The semiring a message advises to keep a pair's least value, as it writes it: the import, then the
    assignment."""
    return (_code_in(text, "keeps the least (", ")") + "\n"
            + _code_in(text, "before the next query: ", " keeps the least"))


# --- each case: the model, the call that is refused, then the advice run as written ---------------------


def _two_aggregates():
    m, Node, road = _graph("refusal_two_aggregates")
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, w))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, agg.sum(v * w)))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, agg.min(v + w)))

    def advice(text):
        # "give each aggregate a relation of its own": the minimum moves to a relationship of its own.
        m.drop_rule(m.datalog_rules[2])
        shortest = m.Relationship(f"{Node} shortest to {Node} at {Float:d}")
        d = Float.ref()
        m.where(road(a, b, w)).define(shortest(a, b, w))
        m.where(shortest(a, b, d), road(b, c, w)).define(shortest(a, c, agg.min(d + w)))
        assert _pairs(m, Node, carries, Float) == _sql(m, WALK_SUMS)
        assert _pairs(m, Node, shortest, Float) == _sql(m, SHORTEST)

    return m, lambda: _pairs(m, Node, carries, Float), advice


def _pair_given_two_values_recursively():
    m, Node, road = _graph("refusal_pair_two_values")
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, w))
    m.where(carries(a, b, v), road(b, c, w)).define(carries(a, c, v * w))

    def advice(text):
        exec(_least_advised(text), {"Node": Node})
        assert _pairs(m, Node, carries, Float) == _sql(m, WALK_LEAST)
        # REAL, the sum, written the same way.
        exec(_least_advised(text).replace("from kelvo_duckdb import TROPICAL", _code_in(text, "REAL their sum (", ")"))
             .replace("= TROPICAL", "= REAL"), {"Node": Node})
        assert _pairs(m, Node, carries, Float) == _sql(m, WALK_SUMS)

    return m, lambda: _pairs(m, Node, carries, Float), advice


def _pair_given_two_values_by_two_rules():
    m, Node, road = _graph("refusal_pair_two_rules")
    rail = m.Relationship(f"{Node} rail to {Node} at {Float:w}")
    m.define(rail(Node.lookup(id=0), Node.lookup(id=1), 0.25), rail(Node.lookup(id=2), Node.lookup(id=3), 4.0))
    carries = m.Relationship(f"{Node} carries to {Node} at {Float:v}")
    a, b, w = Node.ref(), Node.ref(), Float.ref()
    m.where(road(a, b, w)).define(carries(a, b, w))
    m.where(rail(a, b, w)).define(carries(a, b, w))

    def advice(text):
        exec(_least_advised(text), {"Node": Node})
        assert _pairs(m, Node, carries, Float) == _sql(m, LEAST_OF_TWO)

    return m, lambda: _pairs(m, Node, carries, Float), advice


def _recursive_sum_of_plain_values():
    m, Node, road = _graph("refusal_plain_sum")
    walks = m.Relationship(f"{Node} walks to {Node} in {Integer:k}")
    a, b, c, w, k = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Integer.ref()
    m.where(road(a, b, w)).define(walks(a, b, 1))
    m.where(walks(a, b, k), road(b, c, w)).define(walks(a, c, agg.sum(k)))

    def advice(text):
        exec(_code_in(text, "before the first query: ", " (COUNTING adds").replace("; ", "\n"), {"Node": Node})
        assert _pairs(m, Node, walks, Integer) == _sql(m, WALK_COUNTS)
        # A write past the model, then the next query: the counts follow the roads.
        m.con.execute(f"INSERT INTO {ROAD} VALUES (3, 4, 1.0)")
        assert _pairs(m, Node, walks, Integer) == _sql(m, WALK_COUNTS)

    return m, lambda: _pairs(m, Node, walks, Integer), advice


# Each node's label; a walk's value is the label of its first step's end, carried along unchanged.
LABELS = {0: 0.0, 1: -2.0, 2: -1.5, 3: 4.0, 4: 1.0}


def _first_step_labels(kind):
    """The least (or greatest) first step label over every walk from s to t, as a recursive query over the
    stored roads; the roads are given one more, 3 to 1, so that the walks run round a cycle."""
    labels = " UNION ALL ".join(f"SELECT {i} AS id, {x} AS x" for i, x in LABELS.items())
    return (f"WITH RECURSIVE lab AS ({labels}), walks(s, t, x) AS (SELECT r.source_id, r.target_id, lab.x FROM "
            f"{ROAD} r JOIN lab ON lab.id = r.target_id UNION SELECT walks.s, r.target_id, walks.x FROM walks "
            f"JOIN {ROAD} r ON r.source_id = walks.t) SELECT s, t, {kind}(x) FROM walks GROUP BY ALL")


def _recursive_extreme_of_plain_values(kind):
    def case():
        m, Node, road = _graph("refusal_plain_" + kind)
        m.define(road(Node.lookup(id=3), Node.lookup(id=1), 1.0))
        m.Property(f"{Node} has {Float:label}")
        m.define(*[Node.lookup(id=i).label(x) for i, x in LABELS.items()])
        reach = m.Relationship(f"{Node} reach {Node} with {Float:v}")
        a, b, c, w, v = Node.ref(), Node.ref(), Node.ref(), Float.ref(), Float.ref()
        m.where(road(a, b, w)).define(reach(a, b, b.label))
        m.where(reach(a, b, v), road(b, c, w)).define(reach(a, c, getattr(agg, kind)(v)))

        def advice(text):
            exec(_code_in(text, "before the first query: ", " (").replace("; ", "\n"), {"Node": Node})
            assert _pairs(m, Node, reach, Float) == _sql(m, _first_step_labels(kind))
            # A write past the model, then the next query: the values follow the roads.
            m.con.execute(f"INSERT INTO {ROAD} VALUES (4, 0, 1.0), (2, 4, 1.0)")
            assert _pairs(m, Node, reach, Float) == _sql(m, _first_step_labels(kind))

        return m, lambda: _pairs(m, Node, reach, Float), advice
    return case


def _branches(name, rule_made):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Branch = m.Concept("Branch", identify_by={"region": String, "num": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    works = m.Relationship(f"{Person} works at {Branch}")
    m.define(Person.new(id=1), Branch.new(region="n", num=1))
    if rule_made:
        # A rule creates branches: a look-up of one is answered only when the queue is written.
        p = Person.ref("p")
        m.where(p.id > 0).define(Branch.new(region="e", num=p.id))
    return m, Branch, Person, works


WORKS = "SELECT p.id, b.region, b.num FROM rel_person_works_at_branch r JOIN person p ON p.id = r.source_id " \
        "JOIN branch b ON b.id = r.target_id ORDER BY ALL"


def _works_rows(m, Person, Branch, works):
    p, b = Person.ref(), Branch.ref()
    df = m.where(works(p, b)).select(p.id, b.region, b.num).to_df()
    return sorted(map(tuple, df.itertuples(index=False)))


def _look_up_lacking_a_key_field(rule_made):
    def case():
        m, Branch, Person, works = _branches("refusal_partial_key_" + str(rule_made), rule_made)

        def stated():
            m.define(works(Person.lookup(id=1), Branch.lookup(region="s")))
            return _works_rows(m, Person, Branch, works)

        def advice(text):
            creation = re.search(r"Branch\.new\([^()]*\)", text).group(0).replace("<Integer>", "7")
            m.define(eval(creation, {"Branch": Branch}))
            stated()
            assert _works_rows(m, Person, Branch, works) == [(1, "s", 7)]
            assert m.con.execute(WORKS).fetchall() == [(1, "s", 7)]

        return m, stated, advice
    return case


def _two_references_related_by_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("refusal_unrelated_references")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.define(Person.new(id=1, age=3), Person.new(id=2, age=5))
    a, b = Person.ref(), Person.ref()
    return m, lambda: m.where(a.age > 1, b.age > 4).select(a.id, b.id).to_df(), None


# (the case, the error, the words it must hold, words it must not: text as written, or a pattern)
REFUSALS = {
    "two aggregates of one recursive relationship": (
        _two_aggregates, ValueError,
        ["Multiple conflicting aggregate/propagation operations", "Node.carries_to_at",
         "sum(... * ...) by where(carries_to_at(<first Node.ref()>, <second Node.ref()>, <first Float.ref()>)",
         "(model.datalog_rules[1])", "min(... + ...) by where(", "(model.datalog_rules[2])",
         "a relation of its own"], ["val_ref_"]),
    "a pair given two values by a recursion": (
        _pair_given_two_values_recursively, RuleEvaluationError,
        [re.compile(r"more than one value for the key \(\d, \d\)"), "give carries_to_at a semiring",
         re.compile(r"Node\.carries_to_at\.semiring = TROPICAL"), re.compile(r"model\.datalog_rules\[1\]")],
        ["many-valued", "give the property a semiring", "val_ref_"]),
    "a pair given two values by two rules": (
        _pair_given_two_values_by_two_rules, RuleEvaluationError,
        # Both (0, 1) and (2, 3) are given two values; the refusal names the least.
        ["more than one value for the key (0, 1)",
         re.compile(r"Node\.carries_to_at\.semiring = TROPICAL")],
        ["many-valued", "give the property a semiring"]),
    "a recursive sum of plain values": (
        _recursive_sum_of_plain_values, ValueError,
        ["aggregation inside recursion cycle involving property/relationship 'walks_to_in'",
         "sum(Integer.ref())", "Node.walks_to_in.semiring = COUNTING", "import COUNTING"], ["val_ref_"]),
    "a recursive min of plain values": (
        _recursive_extreme_of_plain_values("min"), ValueError,
        ["aggregation inside recursion cycle involving property/relationship 'reach_with'",
         "min(<first Float.ref()>)))", "import TROPICAL; Node.reach_with.semiring = TROPICAL"], ["val_ref_"]),
    "a recursive max of plain values": (
        _recursive_extreme_of_plain_values("max"), ValueError,
        ["aggregation inside recursion cycle involving property/relationship 'reach_with'",
         "max(<first Float.ref()>)))", "import SPANNING; Node.reach_with.semiring = SPANNING"], ["val_ref_"]),
    "a look-up lacking a key field, answered by define()": (
        _look_up_lacking_a_key_field(False), ValueError,
        [re.compile(r"no Branch row matches \(region='s'\)"), re.compile(r"Branch\.new\(region='s', num=<Integer>\)")],
        [re.compile(r"Branch\.new\(region='s'\)")]),
    "a look-up lacking a key field, queued": (
        _look_up_lacking_a_key_field(True), FactRefused,
        [re.compile(r"no Branch row matches \(region='s'\)"), re.compile(r"Branch\.new\(region='s', num=<Integer>\)")],
        [re.compile(r"Branch\.new\(region='s'\)"), re.compile(r"Branch\.new\(\.\.\.\)")]),
    "two references of one concept related by nothing": (
        _two_references_related_by_nothing, ValueError,
        [re.compile(r"<first Person\.ref\(\)>, <second Person\.ref\(\)> are all referenced"),
         "nothing relates them"], []),
}


@pytest.mark.parametrize("case, error, said, unsaid", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refusal_says_what_to_write_and_the_advice_is_accepted(case, error, said, unsaid):
    m, call, advice = case()
    with pytest.raises(error) as refused:
        call()
    text = str(refused.value)
    for words in said:
        assert (words.search(text) if isinstance(words, re.Pattern) else words in text), (words, text)
    for words in unsaid:
        assert not (words.search(text) if isinstance(words, re.Pattern) else words in text), (words, text)
    if advice is not None:
        advice(text)


def _market():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("refusal_in_a_transaction")
    Product = m.Concept("Product", identify_by={"id": Integer})
    Company = m.Concept("Company", identify_by={"id": Integer})
    sold_by = m.Relationship(f"{Product} sold by {Company}")
    m.define(Product.new(id=1), Company.new(id=10))
    p = Product.ref("p")
    # Companies a rule creates: a look-up of one is answered only when the queue is written.
    m.where(p.id > 0).define(Company.new(id=p.id + 100))
    return m, Product, Company, sold_by


@pytest.mark.parametrize("statement", ["SELECT id FROM product ORDER BY id", "SELECT 42"])
def test_a_define_refused_inside_the_callers_transaction_says_what_stays_and_how_back(statement):
    m, Product, Company, sold_by = _market()
    products = "SELECT id FROM product ORDER BY id"
    before = m.con.execute(products).fetchall()
    m.con.execute("BEGIN")
    # The new product is written before the link's look-up (no company 99) is refused.
    m.define(Product.new(id=5), sold_by(Product.lookup(id=5), Company.lookup(id=99)))
    with pytest.raises(RuntimeError) as refused:
        m.con.execute(statement)
    text = str(refused.value)
    for words in ("no Company row matches (id=99)", "written into your open transaction",
                  "stays in the transaction", "ROLLBACK takes the transaction back whole"):
        assert words in text, (words, text)
    assert "Fix the rule" not in text
    assert m.con.execute(products).fetchall() == before + [(5,)]
    # The advice, as written: ROLLBACK, and nothing of the define() is left.
    m.con.execute("ROLLBACK")
    assert m.con.execute(products).fetchall() == before
    assert m.con.execute("SELECT count(*) FROM " + sold_by.bridge_for("Product").table_name).fetchall() == [(0,)]

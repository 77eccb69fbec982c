"""Each rule is analysed (its body bound) once per change that can change it.

A rule registered with the engine keeps its analysis against the catalog it was registered under: the
next registration, the evaluation and the head tables' call take it while the catalog is the same, and
find it again when the catalog moved (a property, a subtype declared). A resync that clears the catalog and
registers the same content again (a load, a pinned query's restore) keeps it. What rests on the other rules
(the strata, recursion, the tables other heads write) is found again at every registration and evaluation.
Every answer is compared with one computed by pandas or plain SQL on DuckDB's own connection.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, not_

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
IDS = list(range(1, 13))
# Two cycles (1..4, 5..7) and a chain 8 -> 9 -> 10; 11 and 12 stand alone.
EDGES = [(1, 2), (2, 3), (3, 4), (4, 1), (5, 6), (6, 7), (7, 5), (8, 9), (9, 10)]
CLOSURE = f"""
    WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
        UNION SELECT l.source_id, r.t FROM {LINKS} l JOIN r ON l.target_id = r.s)
    SELECT s, t FROM r"""


def binds(m):
    """The rule bodies bound so far, read on DuckDB's own connection (a read through ``m.con`` would
    evaluate the rules first)."""
    return m.con.thread_connection().execute("SELECT sovra_rule_body_binds()").fetchone()[0]


def rows(frame):
    """The frame's rows, sorted, each value an int (-1 for a missing one)."""
    return sorted(tuple(-1 if pd.isna(v) else int(v) for v in row) for row in frame.itertuples(index=False, name=None))


@pytest.fixture
def graph(sovra_extension_path, monkeypatch):
    """Nodes with a value (the id times ten), the links above, and the relations the rules derive."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("analysed_once")
    Node = m.Concept("Node", identify_by={"id": Integer})
    for name in ("value", "score", "level", "acyclic", "p", "q"):
        m.Property(f"{Node} has {Integer:{name}}")
    m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(Node.new(id=m.data(pd.DataFrame({"id": IDS})).id))
    values = m.data(pd.DataFrame({"id": IDS, "value": [i * 10 for i in IDS]}))
    m.define(Node.lookup(id=values.id).value(values.value))
    links = m.data(pd.DataFrame({"s": [s for s, _ in EDGES], "t": [t for _, t in EDGES]}))
    m.define(Node.links_to(Node.lookup(id=links.s), Node.lookup(id=links.t)))
    yield m, Node
    m.con.close()


def closure_rules(m, Node):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    return [lambda: m.where(x.links_to(y)).define(x.reaches(y)),
            lambda: m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))]


def closure(m):
    return sorted(m.con.thread_connection().execute(CLOSURE).fetchall())


def layered(m, Node):
    """score from value, level from score: the second reads what the first writes."""
    x = Node.ref("x")
    return [lambda: m.where(x.value > 0).define(x.score(x.value * 2)),
            lambda: m.where(x.score > 30).define(x.level(x.score + 1))]


def stored(m, sql):
    return m.con.thread_connection().execute(sql).df()


def layered_answer(m, Node):
    x = Node.ref("x")
    got = rows(m.where(x.level > 0).select(x.id, x.level).to_df())
    nodes = stored(m, "SELECT id, value FROM node WHERE value > 0")
    nodes["score"] = nodes.value * 2
    nodes = nodes[nodes.score > 30]
    return got, rows(pd.DataFrame({"id": nodes.id, "level": nodes.score + 1}))


def recursive_answer(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    return rows(m.where(a.reaches(b)).select(a.id, b.id).to_df()), closure(m)


def negated(m, Node):
    """acyclic reads reaches under a negation: reaches is derived in full first, whichever came first."""
    x = Node.ref("x")
    return closure_rules(m, Node) + [lambda: m.where(not_(x.reaches(x))).define(x.acyclic(1))]


def negated_answer(m, Node):
    x = Node.ref("x")
    on_cycle = {s for s, t in closure(m) if s == t}
    ids = stored(m, "SELECT id FROM node").id
    return rows(m.where(x.acyclic == 1).select(x.id).to_df()), sorted((i,) for i in ids if i not in on_cycle)


PROGRAMS = {
    "a rule reading another's head": (layered, layered_answer),
    "recursion": (closure_rules, recursive_answer),
    "a negation over recursion": (negated, negated_answer),
}


@pytest.mark.parametrize("order", ["as written", "reversed"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_rules_in_either_order_answer_as_the_oracle(graph, program, order):
    """Whichever rule comes first, the strata are found from every rule, then after a write through
    ``m.con`` and a load after the rules exist."""
    m, Node = graph
    make, answer = PROGRAMS[program]
    defined = make(m, Node)
    for define in (defined if order == "as written" else defined[::-1]):
        define()
    got, expected = answer(m, Node)
    assert got == expected and expected
    m.con.execute(f"INSERT INTO {LINKS} VALUES (10, 8)")
    m.con.execute("UPDATE node SET value = value + 5 WHERE id = 1")
    got, expected = answer(m, Node)
    assert got == expected
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [13]})).id))
    m.define(Node.lookup(id=13).value(130))
    m.define(Node.links_to(Node.lookup(id=12), Node.lookup(id=13)))
    got, expected = answer(m, Node)
    assert got == expected and (12, 13) in closure(m)


@pytest.mark.parametrize("order", ["as written", "reversed"])
def test_rules_that_cannot_be_stratified_are_refused_in_either_order(graph, order):
    """p reads q under a negation and q reads p: the second rule registered closes the cycle, whichever
    it is."""
    m, Node = graph
    x = Node.ref("x")
    defined = [lambda: m.where(not_(x.q == 1)).define(x.p(1)), lambda: m.where(not_(x.p == 1)).define(x.q(1))]
    for define in (defined if order == "as written" else defined[::-1]):
        define()
    with pytest.raises(ValueError, match="(?i)stratif"):
        m.where(x.p == 1).select(x.id).to_df()


@pytest.mark.parametrize("count", [1, 12])
def test_each_rule_is_bound_once_until_the_catalog_moves(graph, count):
    """n rules defined, then the first ``to_df()``: n bodies bound (the registrations and the evaluation
    share them). A write through ``m.con`` binds none again; a property declared moves the catalog, and
    every rule is bound against it once more."""
    m, Node = graph
    x = Node.ref("x")
    extra = [f"e{i}" for i in range(count)]
    for name in extra:
        m.Property(f"{Node} has {Integer:{name}}")
    for at, name in enumerate(extra):
        m.where(x.value > at).define(getattr(x, name)(x.value + at))
    start = binds(m)
    frame = m.where(x.id > 0).select(x.id, *(getattr(x, name) for name in extra)).to_df()
    assert binds(m) - start == count
    expected = pd.DataFrame({"id": IDS, **{name: [i * 10 + at if i * 10 > at else None for i in IDS]
                                            for at, name in enumerate(extra)}})
    assert rows(frame) == rows(expected)
    m.con.execute("UPDATE node SET value = 500 WHERE id = 2")
    start = binds(m)
    frame = m.where(x.id > 0).select(x.id, *(getattr(x, name) for name in extra)).to_df()
    assert binds(m) - start == 0
    assert rows(frame)[1] == (2, *(500 + at for at in range(count)))
    m.Property(f"{Node} has {Integer:late}")
    m.where(x.value > 0).define(x.late(x.value))
    start = binds(m)
    frame = m.where(x.id > 0).select(x.id, x.late, getattr(x, extra[-1])).to_df()
    assert binds(m) - start == count + 1
    assert rows(frame)[1] == (2, 500, 500 + count - 1)


def closure_and_values(m, Node, count):
    """The closure by two rules and ``count`` rules that each give a node a property from its value."""
    x = Node.ref("x")
    for at in range(count):
        m.Property(f"{Node} has {Integer:w{at}}")
    for define in closure_rules(m, Node):
        define()
    for at in range(count):
        m.where(x.value > at).define(getattr(x, f"w{at}")(x.value + at))


def values_answer(m, Node, count):
    x = Node.ref("x")
    got = rows(m.where(x.id > 0).select(x.id, *(getattr(x, f"w{at}") for at in range(count))).to_df())
    nodes = stored(m, "SELECT id, value FROM node")
    expected = pd.DataFrame({"id": nodes.id, **{f"w{at}": (nodes.value + at).where(nodes.value > at)
                                                 for at in range(count)}})
    return got, rows(expected)


def pinned_after_a_write(m, Node):
    """An edge written through ``m.con``, then a query pinned to one node (its rules narrowed to what the
    node reaches, against stand-ins of the tables); (the pinned answer, the oracle's)."""
    m.con.execute(f"INSERT INTO {LINKS} VALUES (10, 8)")
    a, b = Node.ref("a"), Node.ref("b")
    got = rows(m.where(a.reaches(b), a.id == 9).select(a.id, b.id).to_df())
    return got, [(s, t) for s, t in closure(m) if s == 9]


def a_load_after_the_rules(m, Node):
    m.define(Node.new(id=m.data(pd.DataFrame({"id": [13]})).id))
    m.define(Node.lookup(id=13).value(130))
    m.define(Node.links_to(Node.lookup(id=12), Node.lookup(id=13)))
    return None


def a_write_then_the_next_query(m, Node):
    m.con.execute("UPDATE node SET value = value + 5 WHERE id = 1")
    m.con.execute(f"DELETE FROM {LINKS} WHERE source_id = 4")
    return None


# What a road may bind again, for n rules: the pinned query binds its narrowed rules against the stand-ins'
# catalog (at their registration and in the evaluation), and nothing more; the others bind nothing.
ROADS = {
    "a pinned query after a write": (pinned_after_a_write, lambda n: 2 * n),
    "a load after the rules": (a_load_after_the_rules, lambda n: 0),
    "a write through m.con, then the next query": (a_write_then_the_next_query, lambda n: 0),
}


@pytest.mark.parametrize("count", [1, 10])
@pytest.mark.parametrize("road", ROADS)
def test_a_resync_that_changes_nothing_a_rule_binds_against_binds_no_rule_again(graph, road, count):
    """The catalog cleared and registered again as it was keeps each rule's analysis: after the first
    ``to_df()`` a road binds only what it narrows, and the full query after it binds nothing; every
    answer against the recursive closure or pandas."""
    m, Node = graph
    closure_and_values(m, Node, count)
    rules = count + 2
    start = binds(m)
    got, expected = recursive_answer(m, Node)
    assert binds(m) - start == rules
    assert got == expected and (1, 1) in expected
    road_of, most = ROADS[road]
    start = binds(m)
    pinned = road_of(m, Node)
    if pinned is not None:
        got, expected = pinned
        assert got == expected and (9, 8) in expected
    assert binds(m) - start <= most(rules)
    start = binds(m)
    got, expected = recursive_answer(m, Node)
    assert got == expected
    got, expected = values_answer(m, Node, count)
    assert got == expected and expected
    assert binds(m) - start == 0


def add_a_property(m, Node):
    """A property declared and a rule reading a value rule's head into it."""
    x = Node.ref("x")
    m.Property(f"{Node} has {Integer:twice}")
    m.where(x.w0 > 0).define(x.twice(x.w0 * 2))

    def answer():
        got = rows(m.where(x.twice > 0).select(x.id, x.twice).to_df())
        nodes = stored(m, "SELECT id, value FROM node WHERE value > 0")
        return got, rows(pd.DataFrame({"id": nodes.id, "twice": nodes.value * 2}))
    return answer


def declare_a_subtype(m, Node):
    """A subtype with entities of its own table, linked into the chain 8 -> 9 -> 10."""
    Hub = m.Concept("Hub", extends=[Node])
    m.define(Hub.new(id=m.data(pd.DataFrame({"id": [100]})).id))
    m.con.execute(f"INSERT INTO {LINKS} VALUES (10, 100), (100, 11)")

    def answer():
        got, expected = recursive_answer(m, Node)
        assert (8, 100) in expected and (8, 11) in expected
        return got, expected
    return answer


def add_a_relationship(m, Node):
    """A relationship declared and a rule writing the links' reverse into it."""
    m.Relationship(f"{Node} follows {Node}")
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.links_to(y)).define(y.follows(x))

    def answer():
        a, b = Node.ref("a"), Node.ref("b")
        got = rows(m.where(a.follows(b)).select(a.id, b.id).to_df())
        return got, sorted((t, s) for s, t in stored(m, f"SELECT source_id, target_id FROM {LINKS}")
                           .itertuples(index=False, name=None))
    return answer


# Each change with the value rules beside the closure (none beside a subtype with a table of its own: a head
# over every Node is refused there).
CHANGES = {
    "a property added": (add_a_property, 2),
    "a subtype declared": (declare_a_subtype, 0),
    "a relationship added": (add_a_relationship, 2),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_of_the_model_between_evaluations_binds_every_rule_again(graph, change):
    """A declaration moves the catalog the rules bind against: every rule is bound again, once, and each
    answers as the oracle, the rules there before and the new one alike."""
    m, Node = graph
    change, count = CHANGES[change]
    closure_and_values(m, Node, count)
    got, expected = recursive_answer(m, Node)
    assert got == expected
    start = binds(m)
    answer = change(m, Node)
    rules = len(m.datalog_rules)
    got, expected = answer()
    assert got == expected and expected
    assert binds(m) - start == rules
    got, expected = recursive_answer(m, Node)
    assert got == expected
    if count:
        got, expected = values_answer(m, Node, count)
        assert got == expected
    assert binds(m) - start == rules

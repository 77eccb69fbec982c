"""A refused evaluation names the rule at fault by its place in ``m.datalog_rules``.

The message's places are what a user passes to ``m.drop_rule``: each must be the place of the rule at
fault in the model's whole list, whether the rules evaluated together or the rule came after an
evaluation (which then evaluates only the rules the new one can change), and the next statement must
repeat the refusal, naming the same places, without evaluating the rules again. Dropping the rule the
message names must leave the other rules' answers, as hand SQL computes them.
"""

import re
import warnings

import duckdb
import pytest

from kelvo_duckdb import Float, Integer, Model, aggregates as agg
from kelvo_duckdb.compiler.datalog_semiring import COUNTING
from kelvo_duckdb.std import numbers

PLACES = re.compile(r"model\.datalog_rules\[(\d+)\]")
RANKS = ("SELECT k.target_id, p.age FROM rel_person_friend_person AS k JOIN person AS p ON p.id = k.target_id "
         "ORDER BY ALL")


@pytest.fixture
def people(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("at_fault")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Float:share}")
    m.Property(f"{Person} has {Integer:score}")
    m.Property(f"{Person} has {Integer:rank}")
    knows = m.Relationship(f"{Person} knows {Person:friend}")
    Group = m.Concept("Group", identify_by={"id": Integer})
    m.Property(f"{Group} has {Integer:size}")
    m.Property(f"{Group} has {Integer:seats}")
    m.Concept("Club", extends=[Group])
    m.define(Person.new(id=1, age=10, share=2.5), Person.new(id=2, age=20), Person.new(id=3, age=25))
    m.define(knows(Person.lookup(id=1), Person.lookup(id=2)), knows(Person.lookup(id=1), Person.lookup(id=3)))
    m.define(Group.new(id=1, size=4))
    yield m, Person, Group, knows
    m.close()


# (the rule at fault, stated after a rule that writes something else; the statement that reads the table
# it writes). A rule the engine does not register is held back as a refused evaluation is: said again, not
# evaluated again, while neither the rules nor the rows they read change.
_SCORES = "SELECT score FROM person"
FAULTS = {
    "two values for one key": (lambda m, Group, knows, x, y: m.where(knows(x, y)).define(x.score(y.age)), _SCORES),
    "a value its column cannot hold": (
        lambda m, Group, knows, x, y: m.where(knows(x, y)).define(x.score(x.share * 1)), _SCORES),
    # The database refuses the rule's statement: a cast in the body that a value does not fit.
    "a value the body's cast cannot convert": (
        lambda m, Group, knows, x, y: m.where(knows(x, y)).define(y.score(numbers.cast(y.age * 100, "TINYINT"))),
        _SCORES),
    # Registered with the engine, which cannot write a head over a concept whose subtype has a table of its own.
    "a head the engine does not register": (
        lambda m, Group, knows, x, y: (lambda g: m.where(g.size > 0).define(g.seats(g.size)))(Group.ref()),
        'SELECT seats FROM "group"'),
}


@pytest.mark.parametrize("after_an_evaluation", [False, True], ids=["stated together", "stated after an evaluation"])
@pytest.mark.parametrize("fault", list(FAULTS), ids=list(FAULTS))
def test_the_places_a_refusal_names_are_the_rule_at_fault(people, fault, after_an_evaluation):
    m, Person, Group, knows = people
    rule, read = FAULTS[fault]
    x, y = Person.ref(), Person.ref()
    m.where(knows(x, y)).define(y.rank(y.age))
    if after_an_evaluation:
        # Evaluated, and read again once the rules settled.
        for _ in range(2):
            assert m.con.execute("SELECT id, rank FROM person WHERE rank IS NOT NULL ORDER BY id").fetchall() == (
                m.con.raw_connection.execute(RANKS).fetchall())
    rule(m, Group, knows, x, y)
    at_fault = m.datalog_rules[-1]
    messages = []
    for _ in range(2):
        with pytest.raises(RuntimeError) as caught:
            m.con.execute(read).fetchall()
        messages.append(str(caught.value))
    places = [sorted({int(k) for k in PLACES.findall(text)}) for text in messages]
    assert places[0] and places[0] == places[1], messages
    # Neither the rules nor the rows they read changed: the refusal is said again, not evaluated again.
    assert "not evaluated again" not in messages[0] and "not evaluated again" in messages[1], messages
    assert [m.datalog_rules[k] for k in places[0]] == [at_fault], messages
    m.drop_rule(m.datalog_rules[places[0][0]])
    assert m.datalog_rules and at_fault not in m.datalog_rules
    assert m.con.execute("SELECT id, rank FROM person WHERE rank IS NOT NULL ORDER BY id").fetchall() == (
        m.con.raw_connection.execute(RANKS).fetchall())
    assert m.con.execute("SELECT count(score) FROM person").fetchall() == [(0,)]


def _ladder(n):
    """Nodes 0..n-1, each linking to the next two: the walks from 0 to k number fib(k + 1)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rounds_refused")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:walks}")
    Node.walks.semiring = COUNTING
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    m.define(*[Node.new(id=i) for i in range(n)])
    m.define(*[links(Node.lookup(id=i), Node.lookup(id=j)) for i in range(n) for j in (i + 1, i + 2) if j < n])
    return m, Node, links


# (the base rule, the recursive rule the database refuses in its rounds, the head's rows, a hand query of
# the base rule's answer, the road the message names).
ROUNDS_REFUSED = {
    "a count of walks past its column's range": (
        lambda m, x, y, z: m.where(x.id == 0).define(x.walks(1)),
        lambda m, x, y, z: m.where(x.links_to(y)).define(y.walks(agg.sum(x.walks))),
        "SELECT id, walks FROM node WHERE walks IS NOT NULL ORDER BY ALL", "SELECT 0, 1", "sum rounds"),
    "a cast a reached node does not fit": (
        lambda m, x, y, z: m.where(x.links_to(y)).define(x.reaches(y)),
        lambda m, x, y, z: m.where(x.reaches(z), z.reaches(y), numbers.cast(y.id * 2, "TINYINT") > 0).define(
            x.reaches(y)),
        "SELECT source_id, target_id FROM rel_node_reaches_node ORDER BY ALL",
        "SELECT source_id, target_id FROM rel_node_links_to_node ORDER BY ALL", "semi-naive rounds"),
}


@pytest.mark.parametrize("case", list(ROUNDS_REFUSED), ids=list(ROUNDS_REFUSED))
def test_a_refusal_in_the_recursive_rounds_names_the_rules_and_keeps_the_heads(sovra_extension_path, monkeypatch,
                                                                              case):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    if case == "a cast a reached node does not fit" and int(duckdb.__version__.split(".")[0]) < 2:
        pytest.skip("DuckDB 1.x drops a narrowing cast compared with a constant (cast(i * 2 AS TINYINT) > 0 "
                    "reads i * 2 > 0): plain SQL refuses nothing either")
    base, recursive, head, oracle, road = ROUNDS_REFUSED[case]
    m, Node, links = _ladder(100)  # fib(101) walks reach the last node: past a 64-bit integer
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    base(m, x, y, z)
    answer = m.con.execute(head).fetchall()
    assert answer == m.con.raw_connection.execute(oracle).fetchall()
    recursive(m, x, y, z)
    with pytest.raises(Exception) as caught:
        m.con.execute(head).fetchall()
    message = str(caught.value)
    assert "sovra_evaluate_datalog_rules" in message and f"by {road} failed" in message, message
    assert sorted(int(k) for k in PLACES.findall(message)) == [0, 1], message
    # The refused evaluation wrote nothing: the head holds the base rule's answer, as plain DuckDB reads it.
    assert m.con.raw_connection.execute(head).fetchall() == answer
    m.drop_rule(m.datalog_rules[1])
    assert m.con.execute(head).fetchall() == answer
    m.close()

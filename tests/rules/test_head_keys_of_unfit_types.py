"""A rule's head giving a field a property read of a type its column cannot hold.

``Branch.new(region=p.name, num=p.name)`` with ``num`` an Integer key, ``Branch.new(..., size=p.name)`` with
``size`` an Integer field, ``p.rank(p.score)`` with ``rank`` an Integer: the types are known where the rule is
stated, so the rule is refused there, naming the call, the field, both types and the cast to write, and
nothing of it is kept. The rule fails alone: the model's other rules evaluate, and the statements after it
answer as the tables do. Values the key's column takes as they are (a number into a text key, an Integer into
a Float key) are written. The oracle is hand SQL over the tables.
"""

import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.std import numbers


@pytest.fixture
def world(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Branch = m.Concept("Branch", identify_by={"region": String, "num": Integer})
    Grade = m.Concept("Grade", identify_by={"level": Float})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} has {Float:score}")
    m.Property(f"{Person} has {Integer:older}")
    m.Property(f"{Person} has {Integer:rank}")
    m.Property(f"{Person} has {Float:weight}")
    m.Property(f"{Branch} has {Integer:size}")
    m.define(Person.new(id=1, name="7", age=30, score=1.5), Person.new(id=2, name="8", age=40, score=2.0))
    m.flush_pending_rules()
    yield m, Person, Branch, Grade
    m.con.close()


def _other_rule(m, Person):
    q = Person.ref()
    m.where(q.age > 35).define(q.older(q.age))


# case: (the rule, given a reference p; words of the refusal)
REFUSED = {
    "a String for an Integer key": (
        lambda m, B, G, p: m.where(p.age > 0).define(B.new(region=p.name, num=p.name)),
        ["Branch.new(region=Person.ref().name, num=Person.ref().name)", "the key field num of Branch",
         "(declared Integer)", "a String", "type BIGINT cannot hold", "Nothing was defined",
         'Branch.new(region=Person.ref().name, num=numbers.cast(Person.ref().name, "BIGINT"))']),
    "a Float for an Integer key": (
        lambda m, B, G, p: m.where(p.age > 0).define(B.new(region="r", num=p.score)),
        ["the key field num of Branch", "(declared Integer)", "a Float", "Nothing was defined",
         'num=numbers.cast(Person.ref().score, "BIGINT")']),
    "a String for a Float key": (
        lambda m, B, G, p: m.where(p.age > 0).define(G.new(level=p.name)),
        ["the key field level of Grade", "(declared Float)", "a String", "type DOUBLE cannot hold"]),
    "a String for an Integer key, the head before its body": (
        lambda m, B, G, p: m.define(B.new(region="r", num=p.name)).where(p.age > 0),
        ["the key field num of Branch", "a String", "Nothing was defined"]),
    "a String for an Integer field that is not a key": (
        lambda m, B, G, p: m.where(p.age > 0).define(B.new(region=p.name, num=p.age, size=p.name)),
        ["the field size of Branch", "(declared Integer)", "a String", "type BIGINT cannot hold",
         "Nothing was defined", 'size=numbers.cast(Person.ref().name, "BIGINT"))']),
    "a Float for an Integer property the head calls": (
        lambda m, B, G, p: m.where(p.age > 0).define(p.rank(p.score)),
        ["the head Person.ref().rank(Person.ref().score)", "gives Person.rank (declared Integer)", "a Float",
         "Nothing was defined", 'Person.ref().rank(numbers.cast(Person.ref().score, "BIGINT"))']),
    "a String for a Float property the head calls, the head before its body": (
        lambda m, B, G, p: m.define(p.weight(p.name)).where(p.age > 0),
        ["gives Person.weight (declared Float)", "a String", "type DOUBLE cannot hold", "Nothing was defined"]),
    "a String for an Integer property called on the concept": (
        lambda m, B, G, p: m.where(p.age > 0).define(m.concept_index["Person"].rank(p, p.name)),
        ["Person.rank (declared Integer)", "a String", "Nothing was defined"]),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_key_of_a_type_its_column_cannot_hold_is_refused_where_the_rule_is_stated(world, case):
    m, Person, Branch, Grade = world
    rule, words = REFUSED[case]
    _other_rule(m, Person)
    with pytest.raises(ValueError) as caught:
        rule(m, Branch, Grade, Person.ref())
    text = str(caught.value)
    for word in words:
        assert word in text, text
    assert len(m.datalog_rules) == 1
    # The rule fails alone: the other rule evaluates, and a later statement and query answer.
    q = Person.ref()
    got = m.where(q.id > 0).select(q.id, q.older).to_df()
    assert sorted((int(i), None if o is None or o != o else int(o))
                  for i, o in got.astype(object).where(got.notna(), None).itertuples(index=False)) == \
        sorted(m.con.execute("SELECT id, CASE WHEN age > 35 THEN age END FROM person").fetchall()) == \
        [(1, None), (2, 40)]
    assert m.con.execute("SELECT count(*) FROM branch").fetchall() == [(0,)]
    # The advice as written: the value cast.
    p = Person.ref()
    m.where(p.age > 0).define(Branch.new(region=p.name, num=numbers.cast(p.name, "BIGINT")))
    assert m.con.execute("SELECT region, num FROM branch ORDER BY ALL").fetchall() == \
        m.con.execute("SELECT name, CAST(name AS BIGINT) FROM person ORDER BY ALL").fetchall() == [("7", 7), ("8", 8)]


# case: (the rule, given a reference p; the rows read, the oracle over person)
WRITTEN = {
    "a number into a text key": (
        lambda m, B, G, p: m.where(p.age > 0).define(B.new(region=p.id, num=p.age)),
        "SELECT region, num FROM branch", "SELECT CAST(id AS VARCHAR), age FROM person"),
    "an Integer into a Float key": (
        lambda m, B, G, p: m.where(p.age > 0).define(G.new(level=p.age)),
        "SELECT level FROM grade", "SELECT CAST(age AS DOUBLE) FROM person"),
    "values of the key's own types": (
        lambda m, B, G, p: m.where(p.age > 0).define(B.new(region=p.name, num=p.age)),
        "SELECT region, num FROM branch", "SELECT name, age FROM person"),
}


@pytest.mark.parametrize("case", list(WRITTEN), ids=list(WRITTEN))
def test_a_key_its_column_holds_as_it_is_is_written(world, case):
    m, Person, Branch, Grade = world
    rule, read, oracle = WRITTEN[case]
    rule(m, Branch, Grade, Person.ref())
    stored = sorted(m.con.execute(read).fetchall(), key=repr)
    assert stored and stored == sorted(m.con.execute(oracle).fetchall(), key=repr)


def test_the_types_judged_are_the_columns_as_the_database_holds_them(sovra_extension_path):
    """A concept over a table of its own: declared Integer, its column holds text. A head value of text is
    what the column holds, and is written; a text into a column that holds integers is refused."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
        m.con.execute("CREATE TABLE item (id BIGINT PRIMARY KEY, code VARCHAR, label VARCHAR, qty BIGINT)")
        m.con.execute("INSERT INTO item VALUES (1, 'a1', 'one', NULL), (2, 'b2', 'two', NULL)")
        Item = m.Concept("Item", identify_by={"id": Integer})
        m.Property(f"{Item} has {Integer:code}")
        m.Property(f"{Item} has {String:label}")
        m.Property(f"{Item} has {Integer:qty}")
    try:
        i = Item.ref()
        m.where(i.id > 0).define(i.code(i.label))
        assert sorted(m.con.execute("SELECT id, code FROM item").fetchall()) == \
            sorted(m.con.execute("SELECT id, label FROM item").fetchall())
        with pytest.raises(ValueError, match=r"gives Item\.qty \(declared Integer\) the value .*a String, which its "
                                             r"column of type BIGINT cannot hold"):
            m.where(i.id > 0).define(i.qty(i.label))
        assert len(m.datalog_rules) == 1
    finally:
        m.con.close()


def test_text_into_an_integer_column_altered_to_text_through_the_connection_is_written(world):
    """A table the model made, a column of which the program altered through m.con: a head value is judged
    by the column's type as it is now, as the evaluation judges it."""
    m, Person, Branch, Grade = world
    m.con.execute("ALTER TABLE person ALTER COLUMN age TYPE VARCHAR")
    p = Person.ref()
    m.where(p.name != "").define(p.age(p.name))
    assert sorted(m.con.execute("SELECT id, age FROM person").fetchall()) == \
        sorted(m.con.execute("SELECT id, name FROM person").fetchall())


def test_text_into_a_float_column_altered_to_integers_is_refused_where_the_rule_is_stated(world):
    m, Person, Branch, Grade = world
    m.con.execute("ALTER TABLE person ALTER COLUMN weight TYPE BIGINT")
    p = Person.ref()
    with pytest.raises(ValueError, match=r"gives Person\.weight \(declared Float\) the value .*a String, which its "
                                         r"column of type BIGINT cannot hold"):
        m.where(p.age > 0).define(p.weight(p.name))
    assert m.datalog_rules == []
    # The cast the refusal gives is written.
    q = Person.ref()
    m.where(q.age > 0).define(q.weight(numbers.cast(q.name, "BIGINT")))
    assert sorted(m.con.execute("SELECT id, weight FROM person").fetchall()) == \
        sorted((i, int(n)) for i, n in m.con.execute("SELECT id, name FROM person").fetchall())

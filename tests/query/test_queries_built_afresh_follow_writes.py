"""A question built afresh for every call (a function that makes its query and asks it, a cell run again)
answers as the rows stand after every kind of write between two calls, and never with the answer of an
equal-looking question that means something else.

Each call builds a new query object; the question is asked three times before the write, so the answer
the model keeps for it is the one that would answer, then once or twice after it. The oracle is the
tables read with plain SQL on a cursor of the raw connection and finished with pandas."""

import threading
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = [(i, 20 + (i * 7) % 60, "n" + str(i)) for i in range(12)]


@pytest.fixture(params=["memory", "file"])
def world(request, sovra_extension_path, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if request.param == "memory" else str(tmp_path / "afresh.db")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("afresh_writes") if path is None else Model("afresh_writes", db_path=path)
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} has age {Integer:age}")
    m.Property(f"{Person} is named {String:name}")
    senior = m.Relationship(f"{Person} is senior")
    p = Person.ref()
    m.where(p.age > 60).define(senior(p))
    m.define(*(Person.new(pid=i, age=age, name=name) for i, age, name in PEOPLE))
    yield m, Person, senior, path
    m.con.close()


def _people(m):
    return m.con.raw_connection.cursor().execute("SELECT pid, age, name FROM person").df()


def _older(m, Person, senior):
    p = Person.ref()
    return m.where(p.age > 40).select(p.name, p.age)


def _older_oracle(m, second_rule):
    people = _people(m)
    return people[people.age > 40][["name", "age"]]


def _seniors(m, Person, senior):
    p = Person.ref()
    return m.where(senior(p)).select(p.name)


def _seniors_oracle(m, second_rule):
    # The rules: older than 60, and once the second rule is there every "n1".
    people = _people(m)
    keep = (people.age > 60) | ((people.name == "n1") & second_rule)
    return people[keep][["name"]]


def _outside_connection(m, path):
    if path is None:
        # An in-memory database is reached through a cursor of the model's own connection.
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


def _write(kind, m, Person, senior, path):
    """One write of ``kind`` that moves the answers of both questions."""
    row = (100, 65, "w")
    if kind == "through m.con":
        m.con.execute("INSERT INTO person (pid, age, name) VALUES (?, ?, ?)", list(row))
    elif kind == "an update through m.con":
        m.con.execute("UPDATE person SET age = age + 30 WHERE pid < 3")
    elif kind == "a second connection":
        con = _outside_connection(m, path)
        con.execute("INSERT INTO person (pid, age, name) VALUES (?, ?, ?)", list(row))
        con.close()
    elif kind == "the appender":
        frame = _people(m).iloc[:0].copy()
        frame.loc[0] = list(row)
        cursor = m.con.raw_connection.cursor()
        cursor.append("person", frame.astype(_people(m).dtypes), by_name=True)
        cursor.close()
    elif kind == "a delete from another thread":
        thread = threading.Thread(target=lambda: m.con.execute("DELETE FROM person WHERE age > 60"))
        thread.start()
        thread.join()
    elif kind == "a load of facts":
        m.define(Person.new(pid=row[0], age=row[1], name=row[2]))
    elif kind == "a load of a frame":
        frame = m.data(pd.DataFrame({"pid": [100, 101], "age": [65, 41], "name": ["w", "v"]}))
        m.define(Person.new(pid=frame.pid, age=frame.age, name=frame.name))
    elif kind == "a rule added":
        p = Person.ref()
        m.where(p.name == "n1").define(senior(p))
    else:
        raise AssertionError(kind)


WRITES = ["through m.con", "an update through m.con", "a second connection", "the appender",
          "a delete from another thread", "a load of facts", "a load of a frame", "a rule added"]
QUESTIONS = {"stored rows": (_older, _older_oracle), "derived rows": (_seniors, _seniors_oracle)}


@pytest.mark.parametrize("question", list(QUESTIONS))
@pytest.mark.parametrize("kind", WRITES)
def test_a_question_built_afresh_follows_every_write(world, kind, question):
    m, Person, senior, path = world
    build, oracle = QUESTIONS[question]
    for _ in range(3):
        assert rows(build(m, Person, senior).to_df()) == rows(oracle(m, False))
    _write(kind, m, Person, senior, path)
    for _ in range(2):
        assert rows(build(m, Person, senior).to_df()) == rows(oracle(m, kind == "a rule added")), kind


def test_a_question_built_afresh_on_another_thread_follows_a_write_of_the_first(world):
    m, Person, senior, _path = world
    answers = []

    def ask():
        answers.append(rows(_older(m, Person, senior).to_df()))

    for _ in range(3):
        ask()
    m.con.execute("INSERT INTO person (pid, age, name) VALUES (100, 65, 'w')")
    thread = threading.Thread(target=ask)
    thread.start()
    thread.join()
    ask()
    assert answers[-2] == answers[-1] == rows(_older_oracle(m, False))
    assert len(answers[-1]) == len(answers[0]) + 1


# Two questions that read alike and mean different things, each built afresh in turn: (first, second,
# the oracle of each over the people frame).
def _same_variable_twice(m, Person):
    a = Person.ref()
    return m.where(a.age > 40, a.age > a.age + 10).select(a.name)


def _two_variables(m, Person):
    a, b = Person.ref(), Person.ref()
    return m.where(a.age > 40, b.age > a.age + 10).select(a.name)


def _named_once(m, Person):
    a = Person.ref("x")
    return m.where(a.age > 70).select(a.name)


def _named_once_other(m, Person):
    a = Person.ref("x")
    return m.where(a.age > 30).select(a.name)


def _older_than_param(m, Person):
    a = Person.ref()
    return m.where(a.age > Parameter("k")).select(a.name)


def _older_than_literal(m, Person):
    a = Person.ref()
    return m.where(a.age > 40).select(a.name)


TWINS = {
    "one variable or two": (
        _same_variable_twice, lambda df: df.iloc[:0][["name"]],
        _two_variables, lambda df: df[(df.age > 40) & (df.age + 10 < df.age.max())][["name"]]),
    "a value": (_named_once, lambda df: df[df.age > 70][["name"]],
                _named_once_other, lambda df: df[df.age > 30][["name"]]),
}


@pytest.mark.parametrize("case", list(TWINS))
def test_questions_that_read_alike_never_share_an_answer(world, case):
    m, Person, _senior, _path = world
    first, first_oracle, second, second_oracle = TWINS[case]
    for _ in range(3):
        for build, oracle in ((first, first_oracle), (second, second_oracle)):
            got = rows(build(m, Person).to_df().drop_duplicates())
            assert got == rows(oracle(_people(m)).drop_duplicates()), (case, build.__name__)


def test_a_parameter_is_never_answered_by_the_literal_nor_its_last_value(world):
    m, Person, _senior, _path = world
    people = _people(m)
    for _ in range(3):
        assert rows(_older_than_literal(m, Person).to_df()) == rows(people[people.age > 40][["name"]])
    for k in (40, 70, 40, 25):
        got = _older_than_param(m, Person).to_df(params={"k": k})
        assert rows(got) == rows(people[people.age > k][["name"]]), k
        with pytest.raises(ValueError):
            _older_than_param(m, Person).to_df()
        assert rows(_older_than_literal(m, Person).to_df()) == rows(people[people.age > 40][["name"]])


def _unnamed_value(m, Person):
    a, v = Person.ref(), Integer.ref()
    return m.where(a.age == v, v > 40).select(a.name, v)


def _aggregates(m, Person):
    a = Person.ref()
    return m.select(agg.count(a), agg.max(a.age))


def _concept_and_expression(m, Person):
    a = Person.ref()
    return m.where(a.age > 30).select(a, a.age + 1)


def _top_ages(m, Person):
    a = Person.ref()
    return m.where(agg.top(3, agg.desc(a.age))).select(a.name, a.age)


@pytest.mark.parametrize("build", [_unnamed_value, _aggregates, _concept_and_expression, _top_ages],
                         ids=lambda build: build.__name__.strip("_"))
def test_a_question_built_afresh_answers_as_on_a_new_model(world, build, monkeypatch):
    # The oracle: the same question asked once on a new model holding the same facts.
    m, Person, _senior, _path = world
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        other = Model("afresh_oracle")
    OtherPerson = other.Concept("Person", identify_by={"pid": Integer})
    other.Property(f"{OtherPerson} has age {Integer:age}")
    other.Property(f"{OtherPerson} is named {String:name}")
    other.con.execute("INSERT INTO person (pid, age, name) VALUES " + ", ".join(
        f"({i}, {age}, '{name}')" for i, age, name in PEOPLE))
    try:
        want = build(other, OtherPerson).to_df()
        for _ in range(4):
            got = build(m, Person).to_df()
            assert list(got.columns) == list(want.columns)
            assert rows(got) == rows(want)
    finally:
        other.con.close()

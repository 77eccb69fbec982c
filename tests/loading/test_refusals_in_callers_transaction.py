"""A define() written directly into the caller's own open transaction, refused after an earlier pass of its
load wrote: the message says that what the call wrote before the refusal stays in the transaction, and the
two ways on it gives both work as written (ROLLBACK takes the transaction back whole; the mended facts
stated again and COMMIT keep everything). The oracle is plain SQL and pandas.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String

PEOPLE = "SELECT id, age FROM person ORDER BY ALL"
WORKS = ("SELECT p.id, b.region, b.num FROM rel_person_works_at_branch r JOIN person p ON p.id = r.source_id "
         "JOIN branch b ON b.id = r.target_id ORDER BY ALL")


def _model(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Branch = m.Concept("Branch", identify_by={"region": String, "num": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} has {Integer:age}")
    works = m.Relationship(f"{Person} works at {Branch}")
    m.define(Person.new(id=1), Branch.new(region="n", num=1))
    return m, Branch, Person, works


def _link_to_no_entity(m, Branch, Person, works):
    frame = pd.DataFrame({"a": [1, 2]})
    f = m.data(frame)
    refused = lambda: m.define(Person.new(id=5), works(Person.lookup(id=f.a), Branch.lookup(region="n", num=1)))
    # Mended: the frame names people that exist.

    def mended():
        g = m.data(frame.replace(2, 5))
        m.define(works(Person.lookup(id=g.a), Branch.lookup(region="n", num=1)))

    works_after = [(int(a), "n", 1) for a in frame.replace(2, 5)["a"]]
    return refused, "no Person row matches", mended, [(1, None), (5, None)], works_after


def _two_values_for_one_entity(m, Branch, Person, works):
    frame = pd.DataFrame({"a": [1, 1], "b": [2, 3]})
    f = m.data(frame)
    refused = lambda: m.define(Person.new(id=5), Person.lookup(id=f.a).age(f.b))
    kept = frame.drop_duplicates("a", keep="last")

    def mended():
        k = m.data(kept)
        m.define(Person.lookup(id=k.a).age(k.b))

    people = sorted([(1, int(kept["b"].iloc[0])), (5, None)], key=repr)
    return refused, "takes one value per entity", mended, people, []


CASES = [_link_to_no_entity, _two_values_for_one_entity]


@pytest.mark.parametrize("way_on", ["rollback", "mend-and-commit"])
@pytest.mark.parametrize("case", CASES, ids=[c.__name__.strip("_") for c in CASES])
def test_a_load_refused_in_the_callers_transaction_says_what_stays(case, way_on):
    m, Branch, Person, works = _model("callers_" + case.__name__ + way_on)
    before = m.con.execute(PEOPLE).fetchall()
    refused, words, mended, people, works_after = case(m, Branch, Person, works)
    m.con.execute("BEGIN")
    with pytest.raises(ValueError) as caught:
        refused()
    text = str(caught.value)
    for word in [words, "Nothing was written", "The define() ran inside your open transaction",
                 "what it wrote before the refusal stays in the transaction",
                 "ROLLBACK takes the transaction back whole"]:
        assert word in text, text
    # True of the transaction: the first pass's Person 5 is there; the refused facts are not.
    assert m.con.execute(PEOPLE).fetchall() == sorted(before + [(5, None)], key=repr)
    assert m.con.execute(WORKS).fetchall() == []
    if way_on == "rollback":
        m.con.execute("ROLLBACK")
        assert m.con.execute(PEOPLE).fetchall() == before
        people, works_after = before, []
    else:
        mended()
        m.con.execute("COMMIT")
    assert sorted(m.con.execute(PEOPLE).fetchall(), key=repr) == sorted(people, key=repr)
    assert m.con.execute(WORKS).fetchall() == works_after
    # The next query answers as the tables do.
    p = Person.ref()
    df = m.where(p.id > 0).select(p.id).to_df()
    assert sorted(int(i) for i in df.iloc[:, 0]) == sorted(i for i, _ in people)


def test_a_load_the_database_refuses_in_the_callers_transaction_says_the_transaction_is_lost():
    m, Branch, Person, works = _model("callers_aborted")
    frame = pd.DataFrame({"region": ["x", None], "num": [1, 2]})
    f = m.data(frame)
    # Given its missing key after data() stored it: the load reads the rows as data() was given them.
    frame["region"] = ["x", "y"]
    before = m.con.execute(PEOPLE).fetchall()
    m.con.execute("BEGIN")
    m.define(Person.new(id=5))
    with pytest.raises(ValueError) as caught:
        m.define(Branch.new(region=f.region, num=f.num))
    text = str(caught.value)
    for word in ["model.define(Branch.new(region=..., num=...))", "The define() ran inside your open transaction",
                 "the database's refusal aborted the transaction",
                 "a COMMIT takes it back as ROLLBACK does, with what you wrote in it before the define()"]:
        assert word in text, text
    # As it says: COMMIT keeps nothing of the transaction, Person 5 included.
    m.con.execute("COMMIT")
    assert m.con.execute(PEOPLE).fetchall() == before
    # The advice, as written: the transaction again, with the facts mended (the frame as it is now).
    m.con.execute("BEGIN")
    m.define(Person.new(id=5))
    g = m.data(frame)
    m.define(Branch.new(region=g.region, num=g.num))
    m.con.execute("COMMIT")
    assert m.con.execute(PEOPLE).fetchall() == sorted(before + [(5, None)], key=repr)
    assert m.con.execute("SELECT region, num FROM branch ORDER BY ALL").fetchall() == [("n", 1), ("x", 1), ("y", 2)]
    b = Branch.ref()
    df = m.where(b.num > 0).select(b.region, b.num).to_df()
    assert sorted(map(tuple, df.itertuples(index=False))) == [("n", 1), ("x", 1), ("y", 2)]


# (the define() refused before its load wrote a row, the words of its refusal)
REFUSED_BEFORE_A_WRITE = {
    "a link to no entity from a frame": (
        lambda m, Branch, Person, works, f: m.define(works(Person.lookup(id=f.a), Branch.lookup(region="n", num=1))),
        "no Person row matches"),
    "two values for one entity from a frame": (
        lambda m, Branch, Person, works, f: m.define(Person.lookup(id=f.b).age(f.a)),
        "takes one value per entity"),
}


@pytest.mark.parametrize("case", list(REFUSED_BEFORE_A_WRITE), ids=list(REFUSED_BEFORE_A_WRITE))
def test_a_load_refused_before_it_wrote_says_nothing_of_what_stays(case):
    m, Branch, Person, works = _model("callers_before_" + case.split()[0])
    f = m.data(pd.DataFrame({"a": [1, 2], "b": [1, 1]}))
    refused, words = REFUSED_BEFORE_A_WRITE[case]
    before = m.con.execute(PEOPLE).fetchall()
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person (id) VALUES (7)")
    with pytest.raises(ValueError) as caught:
        refused(m, Branch, Person, works, f)
    text = str(caught.value)
    assert words in text and "Nothing was written" in text, text
    assert "stays in the transaction" not in text and "open transaction" not in text, text
    # True of the transaction: the caller's own row is there, nothing of the define().
    assert m.con.execute(PEOPLE).fetchall() == sorted(before + [(7, None)], key=repr)
    assert m.con.execute(WORKS).fetchall() == []
    m.con.execute("COMMIT")
    assert m.con.execute(PEOPLE).fetchall() == sorted(before + [(7, None)], key=repr)


# (the queued define(), whether its load wrote a row before the refusal)
QUEUED = {
    "refused before a write": (
        lambda m, Branch, Person, works: m.define(works(Person.lookup(id=9), Branch.lookup(region="n", num=1))),
        False),
    "refused after a creation was written": (
        lambda m, Branch, Person, works: m.define(Person.new(id=5),
                                                  works(Person.lookup(id=9), Branch.lookup(region="n", num=1))),
        True),
}


@pytest.mark.parametrize("case", list(QUEUED), ids=list(QUEUED))
def test_a_queued_load_refused_in_the_callers_transaction_says_what_stays_once_and_only_if_it_wrote(case):
    m, Branch, Person, works = _model("callers_queued_" + case.split()[2])
    # A rule of the model: facts wait for the next statement.
    b = Branch.ref()
    m.where(b.num > 0).define(Branch.new(region="m", num=b.num + 1))
    define, wrote = QUEUED[case]
    before = m.con.execute(PEOPLE).fetchall()
    m.con.execute("BEGIN")
    define(m, Branch, Person, works)
    with pytest.raises(RuntimeError) as caught:
        m.con.execute("SELECT id FROM person").fetchall()
    text = str(caught.value)
    assert "no Person row matches (id=9)" in text, text
    assert text.count("stays in the transaction") == (1 if wrote else 0), text
    assert ("written into your open transaction" in text) == wrote, text
    assert m.con.execute(PEOPLE).fetchall() == sorted(before + ([(5, None)] if wrote else []), key=repr)
    m.con.execute("ROLLBACK")
    assert m.con.execute(PEOPLE).fetchall() == before

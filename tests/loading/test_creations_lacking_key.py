"""A new entity whose concept is keyed by two fields, given only one of them (or a frame column missing in
some rows), is refused at the call that states it: the message names the call, the key fields left out
with their types, and the creation to write; nothing of the call is written, the next statement answers,
and the creation the message writes, run as written, is accepted and read back as plain SQL reads it.
"""

import re
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String

BRANCHES = "SELECT region, num FROM branch ORDER BY ALL"
WORKS = ("SELECT p.id, b.region, b.num FROM rel_person_works_at_branch r JOIN person p ON p.id = r.source_id "
         "JOIN branch b ON b.id = r.target_id ORDER BY ALL")


def _model(name, rule_made=False):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(name)
    Branch = m.Concept("Branch", identify_by={"region": String, "num": Integer})
    Person = m.Concept("Person", identify_by={"id": Integer})
    works = m.Relationship(f"{Person} works at {Branch}")
    m.define(Person.new(id=1), Person.new(id=2), Branch.new(region="n", num=1))
    if rule_made:
        p = Person.ref("p")
        m.where(p.id > 1).define(Branch.new(region="e", num=p.id))
    return m, Branch, Person, works


def _branches(m, Branch):
    """The branches as the model answers them."""
    b = Branch.ref()
    df = m.where(b.num > -1000).select(b.region, b.num).to_df()
    return sorted((str(r), int(n)) for r, n in df.itertuples(index=False))


def _advised(text):
    """The creation the message writes after "write ", as written."""
    found = re.search(r"; write (\w+\.new\([^()]*\))", text)
    assert found, text
    return found.group(1)


FRAME = pd.DataFrame({"region": ["x", "y", "z", "w"], "num": [4, None, 6, None]})


def _literal(m, Branch, Person, works):
    def refused():
        m.define(Branch.new(region="s"))

    def advice(text):
        m.define(eval(_advised(text).replace("<Integer>", "7"), {"Branch": Branch}))
        return [("s", 7)]

    return refused, ["model.define(Branch.new(region='s'))", "num (Integer)",
                     "write Branch.new(region='s', num=<Integer>)"], advice


def _no_key_field(m, Branch, Person, works):
    def refused():
        m.define(Branch.new())

    def advice(text):
        m.define(eval(_advised(text).replace("<String>", "'t'").replace("<Integer>", "8"), {"Branch": Branch}))
        return [("t", 8)]

    return refused, ["model.define(Branch.new())", "region (String) and num (Integer)",
                     "write Branch.new(region=<String>, num=<Integer>)"], advice


def _none_for_a_key_field(m, Branch, Person, works):
    def refused():
        m.define(Branch.new(region="s", num=None))

    def advice(text):
        m.define(eval(_advised(text).replace("<Integer>", "9"), {"Branch": Branch}))
        return [("s", 9)]

    return refused, ["model.define(Branch.new(region='s', num=None))", "no value for num",
                     "write Branch.new(region='s', num=<Integer>)"], advice


def _end_of_a_link(m, Branch, Person, works):
    def refused():
        m.define(works(Person.lookup(id=1), Branch.new(region="s")))

    def advice(text):
        m.define(works(Person.lookup(id=1), eval(_advised(text).replace("<Integer>", "3"), {"Branch": Branch})))
        assert m.con.execute(WORKS).fetchall() == [(1, "s", 3)]
        return [("s", 3)]

    return refused, ["model.define(works_at(..., Branch.new(region='s')))", "num (Integer)"], advice


def _queued_beside_a_rule(m, Branch, Person, works):
    # The look-up names a branch a rule creates, so the call's facts would wait for the next statement.
    def refused():
        m.define(Branch.new(region="s"), works(Person.lookup(id=2), Branch.lookup(region="e", num=2)))

    def advice(text):
        m.define(eval(_advised(text).replace("<Integer>", "5"), {"Branch": Branch}),
                 works(Person.lookup(id=2), Branch.lookup(region="e", num=2)))
        assert m.con.execute(WORKS).fetchall() == [(2, "e", 2)]
        return [("s", 5)]

    return refused, ["model.define(Branch.new(region='s'))", "write Branch.new(region='s', num=<Integer>)"], advice


def _define_facts(m, Branch, Person, works):
    def refused():
        m.define_facts(Branch.new(region="s"))

    def advice(text):
        m.define_facts(eval(_advised(text).replace("<Integer>", "6"), {"Branch": Branch}))
        return [("s", 6)]

    return refused, ["model.define_facts(Branch.new(region='s'))", "num (Integer)"], advice


def _frame_missing_values(m, Branch, Person, works):
    frame = FRAME.copy()
    f = m.data(frame)

    def refused():
        m.define(Branch.new(region=f.region, num=f.num))

    def advice(text):
        code = re.search(r"load only the rows that have one: (.+)\.$", text).group(1)
        exec(code.replace("<frame>", "frame").replace(", then ", "\n").replace("model.define", "m.define"),
             {"m": m, "frame": frame, "Branch": Branch})
        kept = frame.dropna(subset=["num"])
        return sorted((r, int(n)) for r, n in zip(kept["region"], kept["num"]))

    return refused, ["model.define(Branch.new(region=..., num=...))", "frame column 'num'",
                     "2 of its 4 row(s) (at position 1, 3, counting from 0)"], advice


def _frame_lacking_the_column(m, Branch, Person, works):
    f = m.data(pd.DataFrame({"region": ["x", "y"]}))

    def refused():
        m.define(Branch.new(region=f.region))

    def advice(text):
        g = m.data(pd.DataFrame({"region": ["x", "y"], "num": [1, 2]}))
        m.define(eval(_advised(text).replace("...", "g.region").replace("<Integer>", "g.num"),
                      {"Branch": Branch, "g": g}))
        return [("x", 1), ("y", 2)]

    return refused, ["model.define(Branch.new(region=...))", "write Branch.new(region=..., num=<Integer>)"], advice


FACT_CASES = [_literal, _no_key_field, _none_for_a_key_field, _end_of_a_link, _queued_beside_a_rule,
              _define_facts, _frame_missing_values, _frame_lacking_the_column]


@pytest.mark.parametrize("case", FACT_CASES, ids=[c.__name__.strip("_") for c in FACT_CASES])
@pytest.mark.parametrize("in_callers_transaction", [False, True], ids=["alone", "in-transaction"])
def test_a_creation_lacking_a_key_field_is_refused_at_its_call(case, in_callers_transaction):
    rule_made = case is _queued_beside_a_rule
    m, Branch, Person, works = _model("lacking_key_" + case.__name__ + str(in_callers_transaction), rule_made)
    before = m.con.execute(BRANCHES).fetchall()
    refused, words, advice = case(m, Branch, Person, works)
    if in_callers_transaction:
        m.con.execute("BEGIN")
        m.define(Person.new(id=0))  # (the rule creates branches of ids above 1 only)
    with pytest.raises(ValueError) as caught:
        refused()
    text = str(caught.value)
    for word in words + ["Branch is identified by region (String) and num (Integer)", "Nothing was written"]:
        assert word in text, text
    assert "NOT NULL" not in text, text
    # Nothing of the call was written; the next statement answers (a query of the rules' results after
    # the caller's COMMIT: they are evaluated over committed rows).
    assert m.con.execute(BRANCHES).fetchall() == before
    assert m.con.execute(WORKS).fetchall() == []
    if in_callers_transaction:
        m.con.execute("COMMIT")
        assert m.con.execute("SELECT id FROM person ORDER BY id").fetchall() == [(0,), (1,), (2,)]
    assert _branches(m, Branch) == sorted(before)
    added = advice(text)
    assert m.con.execute(BRANCHES).fetchall() == sorted(before + added)
    assert _branches(m, Branch) == sorted(before + added)


def _rule_head(m, Branch, Person, p):
    m.where(p.id > 1).define(Branch.new(region="s"))


def _rule_head_chained(m, Branch, Person, p):
    m.define(Branch.new(region="s")).where(p.id > 1)


@pytest.mark.parametrize("state", [_rule_head, _rule_head_chained], ids=["where-define", "define-where"])
def test_a_rule_head_lacking_a_key_field_is_refused_where_the_rule_is_stated(state):
    m, Branch, Person, works = _model("lacking_key_head_" + state.__name__)
    p = Person.ref("p")
    rules = list(m.datalog_rules)
    with pytest.raises(ValueError) as caught:
        state(m, Branch, Person, p)
    text = str(caught.value)
    for word in ["with the head Branch.new(region='s')", "num (Integer)", "Nothing was defined",
                 "write Branch.new(region='s', num=<Integer>)", "num=p.<field>"]:
        assert word in text, text
    assert m.datalog_rules == rules
    assert _branches(m, Branch) == [("n", 1)]
    # The head the message writes, num set from the body's reference as it advises.
    head = _advised(text).replace("<Integer>", "p.id")
    m.where(p.id > 1).define(eval(head, {"Branch": Branch, "p": p}))
    expected = sorted(m.con.execute("SELECT 'n', 1 UNION ALL SELECT 's', id FROM person WHERE id > 1").fetchall())
    assert _branches(m, Branch) == expected
    # A write past the model, then the next query: the rule follows it.
    m.con.execute("INSERT INTO person (id) VALUES (4)")
    assert _branches(m, Branch) == sorted(expected + [("s", 4)])


@pytest.mark.parametrize("way_on", ["by-its-key", "declare-the-property"])
@pytest.mark.parametrize("rule_made", [False, True], ids=["answered-by-define", "beside-a-rule"])
def test_a_look_up_by_a_field_of_none_is_refused_at_its_call(rule_made, way_on):
    m, Branch, Person, works = _model("lookup_of_no_field" + str(rule_made) + way_on, rule_made)
    with pytest.raises(ValueError) as caught:
        m.define(works(Person.lookup(id=1), Branch.lookup(color="r")))
    text = str(caught.value)
    for word in ["define(...): Branch.lookup(color='r'): Branch has no field color", "Nothing was written",
                 "Branch.lookup(region=<String>, num=<Integer>)", 'm.Property(f"{Branch} has {String:color}")']:
        assert word in text, text
    assert "Binder Error" not in text, text
    # Nothing was queued: the next statement answers, and nothing of the call is written.
    assert m.con.execute(WORKS).fetchall() == []
    assert ("n", 1) in _branches(m, Branch)
    if way_on == "by-its-key":
        looked_up = re.search(r"by its key, (Branch\.lookup\([^()]*\))", text).group(1)
        m.define(works(Person.lookup(id=1), eval(looked_up.replace("<String>", "'n'").replace("<Integer>", "1"),
                                                 {"Branch": Branch})))
    else:
        exec(re.search(r"declare the property first \((m\.Property\(.*?\)), of its type", text).group(1),
             {"m": m, "Branch": Branch, "String": String})
        m.define(Branch.lookup(region="n", num=1).color("r"))
        m.define(works(Person.lookup(id=1), Branch.lookup(color="r")))
    assert m.con.execute(WORKS).fetchall() == [(1, "n", 1)]


def _fact_end(m, Branch, Person, works):
    m.define(works(Person.lookup(id=1), Person.lookup(id=2)))


def _fact_end_beside_a_rule(m, Branch, Person, works):
    m.define(works(Person.lookup(id=1), Person.lookup(id=2)), works(Person.lookup(id=2), Branch.lookup(region="e", num=2)))


def _head_end(m, Branch, Person, works):
    p = Person.ref("p")
    m.where(p.id > 0).define(works(p, p))


END_CASES = [(_fact_end, False, "works_at(Person.lookup(id=1), Person.lookup(id=2))", "written"),
             (_fact_end_beside_a_rule, True, "works_at(Person.lookup(id=1), Person.lookup(id=2))", "written"),
             (_head_end, False, "works_at(p, p)", "defined")]


@pytest.mark.parametrize("state, rule_made, shown, nothing", END_CASES, ids=["fact", "fact-beside-a-rule", "rule-head"])
def test_an_entity_of_another_concept_for_a_place_is_refused_at_its_call(state, rule_made, shown, nothing):
    m, Branch, Person, works = _model("end_of_another_" + state.__name__, rule_made)
    rules = list(m.datalog_rules)
    with pytest.raises(TypeError) as caught:
        state(m, Branch, Person, works)
    text = str(caught.value)
    for word in [shown, "the second place of works_at is a Branch", "names a Person, which is no Branch",
                 "Nothing was " + nothing]:
        assert word in text, text
    # Nothing was written or kept: no link to a branch that is not there.
    assert m.datalog_rules == rules
    assert m.con.execute("SELECT count(*) FROM rel_person_works_at_branch").fetchall() == [(0,)]
    assert ("n", 1) in _branches(m, Branch)
    if nothing == "written":
        looked_up = re.search(r"give a Branch there, e\.g\. (Branch\.lookup\([^()]*\))", text).group(1)
        m.define(works(Person.lookup(id=1), eval(looked_up.replace("<String>", "'n'").replace("<Integer>", "1"),
                                                 {"Branch": Branch})))
        assert m.con.execute(WORKS).fetchall() == [(1, "n", 1)]
    else:
        assert "bind a Branch in the body (x = Branch.ref())" in text, text
        p, x = Person.ref("p"), Branch.ref()
        m.where(p.id > 0, x.num == 1).define(works(p, x))
        q, b = Person.ref(), Branch.ref()
        got = sorted(map(tuple, m.where(works(q, b)).select(q.id, b.region).to_df().itertuples(index=False)))
        assert got == sorted(m.con.execute("SELECT p.id, b.region FROM person p, branch b "
                                           "WHERE p.id > 0 AND b.num = 1").fetchall())


def test_a_define_without_filters_lacking_a_key_field_names_the_whole_key():
    m, Branch, Person, works = _model("lacking_key_no_filters")
    with pytest.raises(ValueError) as caught:
        m.where().define(Branch.new(region="s"))
    text = str(caught.value)
    for word in ["Branch.new(...) in a define() without filters", "give 'region', 'num'", "Nothing was written",
                 "pass the whole key, e.g. Branch.new(region=..., num=...)"]:
        assert word in text, text
    assert _branches(m, Branch) == [("n", 1)]
    written = re.search(r"e\.g\. (Branch\.new\([^()]*\))", text).group(1)
    m.where().define(eval(written.replace("region=...", "region='s'").replace("num=...", "num=4"), {"Branch": Branch}))
    assert m.con.execute(BRANCHES).fetchall() == [("n", 1), ("s", 4)]
    assert _branches(m, Branch) == [("n", 1), ("s", 4)]

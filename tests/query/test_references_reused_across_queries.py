"""References kept and reused across queries: what one query says with them changes no later query.

``c.head(h)`` binds ``h`` as the head of ``c`` and a ``c.head.name`` written after it continues from
``h``; both hold inside the query (or rule) that holds the call. Each case first runs other queries
built from the same ``c`` and ``h`` (a call form, a chain, in either order), then builds its question
from them; the answer is checked against the same question built from fresh references in a model of
its own and against hand-written SQL over the tables.
"""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows

PEOPLE = [(1, "ann", 30), (2, "bob", 40), (3, "cy", 20)]
# (cid, cname, head's pid); bolt has no head
COMPANIES = [(1, "acme", 1), (2, "bolt", None), (3, "crux", 3)]


def _world():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("references_reused_across_queries")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    Senior = m.Concept("Senior", identify_by={"pid": Integer})
    m.define(*(Person.new(pid=i, name=n, age=a) for i, n, a in PEOPLE))
    m.define(*(Company.new(cid=i, cname=n, head=Person.lookup(pid=p)) if p else Company.new(cid=i, cname=n)
               for i, n, p in COMPANIES))
    return m, Person, Company, Senior


@pytest.fixture
def worlds(sovra_extension_path):
    made = []

    def make():
        made.append(_world())
        return made[-1]

    yield make
    for m, *_ in made:
        m.con.close()


def _call(m, c, h):
    return m.select(c.cname, agg.count(h).where(c.head(h)).per(c))


def _chain(m, c, h):
    return m.select(c.cname, agg.count(c.head.name))


BEFORE = {
    "call form then chain": (_call, _chain),
    "chain then call form": (_chain, _call),
    "call form alone": (_call,),
}

OVER_25 = "(SELECT count(*) FROM person WHERE age > 25)"

QUESTIONS = {
    # h unrelated to c: every company counts every person over 25
    "count per company": (
        lambda m, c, h: m.select(c.cname, agg.count(h).where(h.age > 25).per(c)),
        f"SELECT cname, {OVER_25} FROM company"),
    "where road": (
        lambda m, c, h: m.where(h.age > 25).select(c.cname, agg.count(h).per(c)),
        f"SELECT cname, {OVER_25} FROM company"),
    "select road": (
        lambda m, c, h: m.where(h.age > 25).select(h.name),
        "SELECT name FROM person WHERE age > 25"),
    "total": (
        lambda m, c, h: m.select(agg.count(h).where(h.age > 25)),
        "SELECT count(*) FROM person WHERE age > 25"),
    # a chain of its own beside the unrelated h: the head is not h
    "chain beside h": (
        lambda m, c, h: m.select(c.cname, c.head.name, agg.count(h).where(h.age > 25).per(c)),
        f"SELECT c.cname, p.name, {OVER_25} FROM company c JOIN person p ON p.pid = c.head_id"),
    "chain in where beside h": (
        lambda m, c, h: m.where(h.age > 25, c.head.name == "ann").select(c.cname, agg.count(h).per(c)),
        f"SELECT c.cname, {OVER_25} FROM company c JOIN person p ON p.pid = c.head_id WHERE p.name = 'ann'"),
    # a call form and its chain inside the question itself keep their meaning
    "own call form and chain": (
        lambda m, c, h: m.where(c.head(h), h.age > 25).select(c.cname, c.head.name),
        "SELECT c.cname, p.name FROM company c JOIN person p ON p.pid = c.head_id WHERE p.age > 25"),
}

CASES = [
    ("call form then chain", "count per company"),
    ("call form then chain", "where road"),
    ("call form then chain", "select road"),
    ("call form then chain", "total"),
    ("call form then chain", "own call form and chain"),
    ("call form alone", "chain beside h"),
    ("call form alone", "chain in where beside h"),
    ("chain then call form", "chain beside h"),
    ("chain then call form", "count per company"),
]


def _hand(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def _reused(worlds, before):
    m, Person, Company, Senior = worlds()
    c, h = Company.ref(), Person.ref()
    for build in BEFORE[before]:
        build(m, c, h).to_df()
    return m, c, h, Senior


def _fresh(worlds):
    m, Person, Company, Senior = worlds()
    return m, Company.ref(), Person.ref(), Senior


@pytest.mark.parametrize("before,question", CASES, ids=[f"{b}: {q}" for b, q in CASES])
def test_a_question_from_reused_references_answers_as_from_fresh_ones(worlds, before, question):
    build, sql = QUESTIONS[question]
    m, c, h, _ = _reused(worlds, before)
    got = rows(build(m, c, h).to_df())
    fm, fc, fh, _ = _fresh(worlds)
    assert got == rows(build(fm, fc, fh).to_df())
    assert got == _hand(m, sql)


@pytest.mark.parametrize("before", list(BEFORE))
def test_unrelated_references_stay_refused_after_reuse(worlds, before):
    # h and c have nothing relating them: fresh references are refused, and reused ones are too
    m, c, h, _ = _reused(worlds, before)
    fm, fc, fh, _ = _fresh(worlds)
    with pytest.raises(ValueError, match="nothing relates them"):
        fm.where(fh.age > 25).select(fc.cname, fh.name).to_df()
    with pytest.raises(ValueError, match="nothing relates them"):
        m.where(h.age > 25).select(c.cname, h.name).to_df()


RULES = {
    # the rule's h is no head: every person over 25 is a senior
    "unrelated h": (
        lambda m, c, h, Senior: m.where(h.age > 25).define(Senior.new(pid=h.pid)),
        "SELECT pid FROM person WHERE age > 25"),
    # the rule's own call form and the chain after it: the heads over 25
    "own call form and chain": (
        lambda m, c, h, Senior: m.where(c.head(h), h.age > 25).define(Senior.new(pid=c.head.pid)),
        "SELECT p.pid FROM company c JOIN person p ON p.pid = c.head_id WHERE p.age > 25"),
}


@pytest.mark.parametrize("before", list(BEFORE))
@pytest.mark.parametrize("rule", list(RULES))
def test_a_rule_from_references_used_in_queries_before(worlds, before, rule):
    define, sql = RULES[rule]
    m, c, h, Senior = _reused(worlds, before)
    define(m, c, h, Senior)
    s = Senior.ref()
    got = rows(m.select(s.pid).to_df())
    fm, fc, fh, FreshSenior = _fresh(worlds)
    define(fm, fc, fh, FreshSenior)
    fs = FreshSenior.ref()
    assert got == rows(fm.select(fs.pid).to_df())
    assert got == _hand(m, sql)


@pytest.mark.parametrize("question", ["count per company", "select road", "chain beside h"])
def test_answers_follow_a_write_through_the_connection_after_reuse(worlds, question):
    build, sql = QUESTIONS[question]
    m, c, h, _ = _reused(worlds, "call form then chain")
    build(m, c, h).to_df()
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'dee', 50)")
    m.con.execute("UPDATE company SET head_id = 4 WHERE cid = 2")
    got = rows(build(m, c, h).to_df())
    assert got == _hand(m, sql)
    fm, fc, fh, _ = _fresh(worlds)
    fm.con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'dee', 50)")
    fm.con.execute("UPDATE company SET head_id = 4 WHERE cid = 2")
    assert got == rows(build(fm, fc, fh).to_df())


def test_a_query_built_before_keeps_its_chain_whatever_is_built_after(worlds):
    # q's chain continues from the h its own call form bound, though a later query binds h elsewhere
    m, Person, Company, _ = worlds()
    c, d, h = Company.ref(), Company.ref(), Person.ref()
    q = m.where(c.head(h)).select(c.cname, c.head.name, h.age)
    later = m.where(d.head(h), h.age > 25).select(d.cname, d.head.age)
    assert rows(later.to_df()) == _hand(
        m, "SELECT c.cname, p.age FROM company c JOIN person p ON p.pid = c.head_id WHERE p.age > 25")
    m.select(c.cname, agg.count(h).where(h.age > 25).per(c)).to_df()
    assert rows(q.to_df()) == _hand(
        m, "SELECT c.cname, p.name, p.age FROM company c JOIN person p ON p.pid = c.head_id")


REQUIREMENTS = {
    # cy is 20: not every person is over 25, whatever the queries before said of h
    "every person over 25": (lambda c, h: h.age > 25, "SELECT count(*) = 0 FROM person WHERE NOT age > 25"),
    "two persons over 25": (lambda c, h: agg.count(h).where(h.age > 25) >= 2,
                            "SELECT count(*) >= 2 FROM person WHERE age > 25"),
}


def _holds(m, name, condition):
    m.require(condition, name=name)
    try:
        m.check_requirements()
    except RequirementViolation:
        return False
    return True


@pytest.mark.parametrize("before", list(BEFORE))
@pytest.mark.parametrize("requirement", list(REQUIREMENTS))
def test_a_requirement_from_references_used_in_queries_before(worlds, before, requirement):
    condition, sql = REQUIREMENTS[requirement]
    m, c, h, _ = _reused(worlds, before)
    got = _holds(m, "reused", condition(c, h))
    fm, fc, fh, _ = _fresh(worlds)
    assert got == _holds(fm, "fresh", condition(fc, fh))
    assert got == m.con.execute(sql).fetchone()[0]

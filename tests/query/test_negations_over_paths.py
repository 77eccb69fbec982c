"""The language's negation of a condition over a single-valued path reads the one value the path reaches, as it
reads a value of the owner: ``not_(c.head.age > 30)`` keeps a company whose head is 30 or younger and drops one
without a head or whose head has no age (the comparison is unknown there), while ``not_(c.head.age == 30)``
keeps those two. A path through a multi-valued member is the negation's own: ``not_(c.staff.age > 30)`` holds
for a company without staff. Checked however the condition is written: either way round, a membership, two
steps, two conditions on one path, beside a condition of the owner, in a disjunction, negated twice, a value a
function or arithmetic computes from the path (``not_(c.head.age + 5 > 35)``) or a test a function computes
(``not_(startswith(c.head.name, "e"))``), beside
other filters or in an arm of ``|`` (whose other arm holds where the path reaches nothing), in a rule's body (and after writes through ``m.con``) and in a
requirement. Answers against the rows enumerated in Python from the loaded facts, in three-valued logic."""

import warnings

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.model_requirements import RequirementViolation
from kelvo_duckdb.semantic_helpers import not_, not_sql
from kelvo_duckdb.std import strings

# pid: (name, age, mentor); cy, fay and dee have no mentor, dee no age.
PEOPLE = {1: ("ann", 25, 5), 2: ("bob", 40, 3), 3: ("cy", 35, None), 4: ("dee", None, None), 5: ("eve", 50, 4),
          6: ("fay", 30, None)}
# cid: (name, head); bolt has no head, emu's head has no age, crux's head's mentor has no age.
COMPANIES = {1: ("acme", 2), 2: ("bolt", None), 3: ("crux", 5), 4: ("dune", 6), 5: ("emu", 4), 6: ("fig", 1)}
STAFF = [(1, 1), (1, 2), (2, 1), (2, 3), (2, 4), (3, 1), (3, 5)]  # dune, emu and fig employ nobody


def _model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("negations_over_paths")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    m.Property(f"{Person} mentored by {Person:mentor}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    m.Property(f"{Company} marked {Integer:mark}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=k, name=n, **({} if a is None else {"age": a})) for k, (n, a, _) in PEOPLE.items()])
    m.define(*[Person.lookup(pid=k).mentor(Person.lookup(pid=t)) for k, (_, _, t) in PEOPLE.items() if t])
    m.define(*[Company.new(cid=k, cname=n, **({} if h is None else {"head": Person.lookup(pid=h)}))
               for k, (n, h) in COMPANIES.items()])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in STAFF])
    return m, Person, Company


@pytest.fixture(scope="module")
def led(sovra_extension_path):
    m, Person, Company = _model()
    yield m, Company
    m.con.close()


@pytest.fixture
def led_afresh(sovra_extension_path):
    m, Person, Company = _model()
    yield m, Company
    m.con.close()


class Facts:
    """The loaded facts, as the oracle reads them (and as writes change them)."""

    def __init__(self):
        self.ages = {k: a for k, (_, a, _) in PEOPLE.items()}
        self.mentors = {k: t for k, (_, _, t) in PEOPLE.items()}
        self.heads = {k: h for k, (_, h) in COMPANIES.items()}
        self.staff = list(STAFF)

    def age(self, pid):
        return None if pid is None else self.ages[pid]

    def name(self, pid):
        return PEOPLE[pid][0]

    def head_of(self, cid):
        return [] if self.heads[cid] is None else [self.heads[cid]]

    def staff_of(self, cid):
        return [p for c, p in self.staff if c == cid]


def _cmp(value, test):
    """A comparison in three-valued logic: unknown (None) where the value is missing."""
    return None if value is None else bool(test(value))


def _not(x):
    return None if x is None else not x


def _and(*xs):
    return False if False in xs else None if None in xs else True


def _or(*xs):
    return True if True in xs else None if None in xs else False


def _head_age(f, k):
    """The one value ``c.head.age`` reads: missing where the company has no head or the head no age."""
    return f.age(f.heads[k])


def _head_name(f, k):
    return None if f.heads[k] is None else f.name(f.heads[k])


def _mentor_age(f, k):
    return f.age(f.mentors[f.heads[k]]) if f.heads[k] is not None else None


def _over_30(ages):
    return any(a is not None and a > 30 for a in ages)


def _cname(cid):
    return COMPANIES[cid][0]


# name: (the condition on c, its truth for a company over the facts: True, False or None for unknown). A negated
# comparison other than an equality is unknown where the path reaches no value (no head, or a head without an
# age), so the row is dropped, as for a missing value of the company's own; a negated equality holds there. A
# path through a multi-valued member is the negation's own: it holds where no member passes.
CONDITIONS = {
    "over 30": (lambda c: not_(c.head.age > 30), lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a > 30))),
    "over 30, written the other way": (lambda c: not_(30 < c.head.age),
                                       lambda f, k: _not(_cmp(_head_age(f, k), lambda a: 30 < a))),
    "at most 30": (lambda c: not_(c.head.age <= 30), lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a <= 30))),
    "other than 30": (lambda c: not_(c.head.age != 30),
                      lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a != 30))),
    "equal to 30": (lambda c: not_(c.head.age == 30), lambda f, k: _head_age(f, k) != 30),
    "isin": (lambda c: not_(c.head.age.isin([40, 50])),
             lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a in (40, 50)))),
    "not_in": (lambda c: not_(c.head.age.not_in([30])),
               lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a not in (30,)))),
    "a member's path": (lambda c: not_(c.staff.age > 30), lambda f, k: not _over_30(map(f.age, f.staff_of(k)))),
    "two steps": (lambda c: not_(c.head.mentor.age > 30),
                  lambda f, k: _not(_cmp(_mentor_age(f, k), lambda a: a > 30))),
    "two steps, other than": (lambda c: not_(c.head.mentor.age != 35),
                              lambda f, k: _not(_cmp(_mentor_age(f, k), lambda a: a != 35))),
    "two conditions on the path": (
        lambda c: not_(c.head.age > 30, c.head.name != "eve"),
        lambda f, k: _not(_and(_cmp(_head_age(f, k), lambda a: a > 30),
                               _cmp(_head_name(f, k), lambda n: n != "eve")))),
    "beside a condition of the owner": (
        lambda c: not_(c.head.age > 30, c.cname != "acme"),
        lambda f, k: _not(_and(_cmp(_head_age(f, k), lambda a: a > 30), _cname(k) != "acme"))),
    "a disjunction with a condition of the owner": (
        lambda c: not_((c.head.age > 30) | (c.cname == "bolt")),
        lambda f, k: _not(_or(_cmp(_head_age(f, k), lambda a: a > 30), _cname(k) == "bolt"))),
    "negated twice": (lambda c: not_(not_(c.head.age > 30)),
                      lambda f, k: _not(_not(_cmp(_head_age(f, k), lambda a: a > 30)))),
    "negated twice, of two conditions": (
        lambda c: not_(not_(c.head.age > 30, c.cname != "acme")),
        lambda f, k: _not(_not(_and(_cmp(_head_age(f, k), lambda a: a > 30), _cname(k) != "acme")))),
    "SQL's negation inside": (lambda c: not_(not_sql(c.head.age > 30)),
                              lambda f, k: _not(_not(_cmp(_head_age(f, k), lambda a: a > 30)))),
    # A value computed from the path's (by a function or arithmetic), or a test a function computes from it, is
    # unknown where the path reaches no value, as the path's own comparison is.
    "a function of the path": (lambda c: not_(strings.length(c.head.name) > 3),
                               lambda f, k: _not(_cmp(_head_name(f, k), lambda n: len(n) > 3))),
    "arithmetic with the path": (lambda c: not_(c.head.age + 5 > 35),
                                 lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a + 5 > 35))),
    "arithmetic with a path of two steps": (lambda c: not_(c.head.mentor.age * 2 <= 70),
                                            lambda f, k: _not(_cmp(_mentor_age(f, k), lambda a: a * 2 <= 70))),
    "a test a function computes": (lambda c: not_(strings.startswith(c.head.name, "e")),
                                   lambda f, k: _not(_cmp(_head_name(f, k), lambda n: n.startswith("e")))),
    "a function of the path beside a condition of the owner": (
        lambda c: not_(strings.upper(c.head.name) > "B", c.cname != "acme"),
        lambda f, k: _not(_and(_cmp(_head_name(f, k), lambda n: n.upper() > "B"), _cname(k) != "acme"))),
    "the path against a member's path": (
        lambda c: not_(c.head.age > c.staff.age),
        lambda f, k: _head_age(f, k) is not None and not any(
            f.age(s) is not None and _head_age(f, k) > f.age(s) for s in f.staff_of(k))),
}
# Where the negation stands among the query's filters: (the filters around it, whether the row stays).
PLACES = {
    "alone": (lambda c, cond: [cond], lambda k, holds: holds is True),
    "beside another filter": (lambda c, cond: [c.cname != "dune", cond],
                              lambda k, holds: holds is True and _cname(k) != "dune"),
    "an arm of |": (lambda c, cond: [cond | (c.cname == "acme")],
                    lambda k, holds: _or(holds, _cname(k) == "acme") is True),
    # The other arm holds where the path reaches nothing (bolt has no head, dune's head no mentor).
    "an arm of | beside companies the path misses": (
        lambda c, cond: [cond | (c.cname == "bolt") | (c.cname == "dune")],
        lambda k, holds: _or(holds, _cname(k) in ("bolt", "dune")) is True),
}


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("condition", CONDITIONS)
def test_a_negated_condition_over_a_path(led, condition, place):
    m, Company = led
    make, holds = CONDITIONS[condition]
    around, stays = PLACES[place]
    c = Company.ref()
    answer = m.where(*around(c, make(c))).select(c.cname).to_df()
    facts = Facts()
    assert sorted(answer.cname) == sorted(_cname(k) for k in COMPANIES if stays(k, holds(facts, k)))


def test_a_target_the_query_reads_is_read_by_the_negation(led):
    # The head selected is the query's own (a company without a head has no row): the negation reads its
    # age as it reads a value of the company, and a missing age satisfies neither the comparison nor its
    # negation.
    m, Company = led
    c = Company.ref()
    answer = m.where(not_(c.head.age > 30)).select(c.cname, c.head.name).to_df()
    facts = Facts()
    expected = [(_cname(k), facts.name(h)) for k in COMPANIES for h in facts.head_of(k)
                if facts.age(h) is not None and not facts.age(h) > 30]
    assert sorted(answer.itertuples(index=False, name=None)) == sorted(expected)


# Writes through the connection: a head comes under 30, a company loses its head, an employee ages.
WRITES = [
    ("UPDATE person SET age = 20 WHERE pid = 2", lambda f: f.ages.__setitem__(2, 20)),
    ("UPDATE company SET head_id = NULL WHERE cid = 3", lambda f: f.heads.__setitem__(3, None)),
    ("UPDATE person SET age = 45 WHERE pid = 1", lambda f: f.ages.__setitem__(1, 45)),
]


@pytest.mark.parametrize("condition", ["over 30", "isin", "a member's path", "two steps",
                                       "beside a condition of the owner", "arithmetic with the path",
                                       "a test a function computes"])
def test_a_rule_over_a_negated_path_follows_writes_through_the_connection(led_afresh, condition):
    m, Company = led_afresh
    make, holds = CONDITIONS[condition]
    c = Company.ref()
    m.where(make(c)).define(c.mark(c.cid))
    c2 = Company.ref()
    query = m.where(c2.mark > 0).select(c2.cname)
    facts = Facts()
    assert sorted(query.to_df().cname) == sorted(_cname(k) for k in COMPANIES if holds(facts, k) is True)
    for statement, change in WRITES:
        m.con.execute(statement)
        change(facts)
        assert sorted(query.to_df().cname) == sorted(_cname(k) for k in COMPANIES if holds(facts, k) is True), statement


# name: (the requirement on c, whether a company violates it over the facts). A violation is a company where the
# negated requirement holds: a company without a head, or whose head has no age, violates neither.
REQUIREMENTS = {
    "every head is at most 45": (lambda c: c.head.age <= 45,
                                 lambda f, k: _not(_cmp(_head_age(f, k), lambda a: a <= 45)) is True),
    "no head is over 45": (lambda c: not_(c.head.age > 45),
                           lambda f, k: _not(_not(_cmp(_head_age(f, k), lambda a: a > 45))) is True),
}


@pytest.mark.parametrize("requirement", REQUIREMENTS)
def test_a_requirement_over_a_path_and_a_write_that_mends_it(led_afresh, requirement):
    m, Company = led_afresh
    make, violates = REQUIREMENTS[requirement]
    c = Company.ref()
    m.require(make(c), name="heads")
    facts = Facts()
    with pytest.raises(RequirementViolation) as err:
        m.check_requirements()
    violating = sorted(k for k in COMPANIES if violates(facts, k))
    assert err.value.count == len(violating)
    assert sorted(err.value.violations.cid) == violating
    # Give every company a head of 40: the requirement holds.
    m.con.execute("UPDATE company SET head_id = 2")
    m.check_requirements()

"""A path through a member of an optional variable: ``c.staff.name`` or ``c.head.name`` with ``c`` optional.

The member's targets join the optional variable as its member values do: each of the query's rows pairs with
the targets of the company it matched alone, and a row whose company is missing, or has no such member, keeps
a missing value. Whether the path is selected, filtered, aggregated, grouped on, negated or written by a rule,
every answer is checked against the rows enumerated in Python from the loaded facts.
"""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

PEOPLE = {1: ("ann", 25), 2: ("bob", 40), 3: ("cy", 35), 4: ("dee", None), 5: ("eve", 50), 6: ("fay", 30)}
COMPANIES = {1: ("acme", 2), 2: ("bolt", None), 3: ("crux", 5), 4: ("dune", 6)}  # name, head
STAFF = [(1, 1), (1, 2), (2, 1), (2, 3), (2, 4), (3, 1), (3, 5)]  # dune employs nobody, fay works nowhere


@pytest.fixture
def firms(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("paths_through_optional_members")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    m.Property(f"{Person} aged {Integer:age}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} headed by {Person:head}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=k, name=n, **({} if a is None else {"age": a})) for k, (n, a) in PEOPLE.items()])
    m.define(*[Company.new(cid=k, cname=n, **({} if h is None else {"head": Person.lookup(pid=h)}))
               for k, (n, h) in COMPANIES.items()])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in STAFF])
    yield m, Person, Company, employs
    m.con.close()


# How the optional company is matched to each person: the query's form, and the same over
# (company, person, staff): every person stays, with the companies matched or none.
MATCHES = {
    "employs p": (lambda employs, c, p: employs(c, p).optional(), lambda cid, pid, staff: (cid, pid) in staff),
    "headed by p": (lambda employs, c, p: c.head == p, lambda cid, pid, staff: COMPANIES[cid][1] == pid),
}
# The member the path goes through, as written on c, and its targets for a company.
MEMBERS = {
    "bridge": (lambda c: c.staff, lambda cid, staff: [p for c, p in staff if c == cid]),
    "key column": (lambda c: c.head, lambda cid, staff: [] if COMPANIES[cid][1] is None else [COMPANIES[cid][1]]),
}


def _rows(match, staff=STAFF):
    """(person, company or None) for every row of the query."""
    out = []
    for pid in PEOPLE:
        matched = [cid for cid in COMPANIES if MATCHES[match][1](cid, pid, staff)]
        out += [(pid, cid) for cid in matched] or [(pid, None)]
    return out


def _paths(match, member, staff=STAFF):
    """(person, company or None, target or None): each row with each target of its company's member, or with
    none where the company is missing or has no target."""
    targets = MEMBERS[member][1]
    return [(pid, cid, t) for pid, cid in _rows(match, staff)
            for t in ((targets(cid, staff) if cid is not None else []) or [None])]


def _name(pid):
    return None if pid is None else PEOPLE[pid][0]


def _age(pid):
    return None if pid is None else PEOPLE[pid][1]


def _cname(cid):
    return None if cid is None else COMPANIES[cid][0]


def _answer(frame):
    def plain(v):
        if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA:
            return None
        return v.item() if hasattr(v, "item") else v
    return sorted((tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None)),
                  key=lambda row: tuple((v is None, v) for v in row))


def _sorted(rows):
    return sorted(rows, key=lambda row: tuple((v is None, v) for v in row))


def _query(firms, match, member):
    m, Person, Company, employs = firms
    p, c = Person.ref(), Company.ref().optional()
    return m, p, c, MATCHES[match][0](employs, c, p), MEMBERS[member][0](c)


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_a_selected_path_reads_the_targets_of_the_matched_company(firms, match, member):
    m, p, c, condition, path = _query(firms, match, member)
    answer = m.where(condition).select(p.name, c.cname, path.name).to_df()
    assert _answer(answer) == _sorted((_name(pid), _cname(cid), _name(t)) for pid, cid, t in _paths(match, member))


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_a_filter_on_the_path_keeps_the_rows_whose_targets_pass(firms, match, member):
    m, p, c, condition, path = _query(firms, match, member)
    answer = m.where(condition, path.age > 30).select(p.name, c.cname).to_df()
    expected = [(_name(pid), _cname(cid)) for pid, cid, t in _paths(match, member) if (_age(t) or 0) > 30]
    assert _answer(answer) == _sorted(expected)


AGGREGATES = {  # name: (the aggregate, the same over a list of ages without the missing ones)
    "count": (agg.count, len),
    "sum": (agg.sum, lambda ages: sum(ages) if ages else None),
    "min": (agg.min, lambda ages: min(ages) if ages else None),
    "max": (agg.max, lambda ages: max(ages) if ages else None),
}
PER = {  # how the aggregate is grouped by the person
    "by the query's keys": lambda total, p: total,
    "per(p)": lambda total, p: total.per(p),
    "per(p.pid)": lambda total, p: total.per(p.pid),
}


@pytest.mark.parametrize("aggregate, per", [("count", "by the query's keys"), ("sum", "per(p)"), ("min", "per(p.pid)"),
                                            ("max", "by the query's keys"), ("sum", "per(p.pid)")])
@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_an_aggregate_of_the_path_per_person(firms, match, member, aggregate, per):
    m, p, c, condition, path = _query(firms, match, member)
    make, reduce = AGGREGATES[aggregate]
    answer = m.where(condition).select(p.name, PER[per](make(path.age), p)).to_df()
    ages = {}
    for pid, _, t in _paths(match, member):
        ages.setdefault(pid, [])
        if _age(t) is not None:
            ages[pid].append(_age(t))
    assert _answer(answer) == _sorted((_name(pid), reduce(values)) for pid, values in ages.items())


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_the_path_as_a_grouping_key(firms, match, member):
    m, p, c, condition, path = _query(firms, match, member)
    answer = m.where(condition).select(path.name, agg.count(p).per(path.name)).to_df()
    counts = {}
    for _, _, t in _paths(match, member):
        counts[_name(t)] = counts.get(_name(t), 0) + 1
    assert _answer(answer) == _sorted(counts.items())


@pytest.mark.parametrize("match", MATCHES)
def test_a_negated_condition_on_the_path(firms, match):
    m, p, c, condition, path = _query(firms, match, "bridge")
    answer = m.where(condition, not_(path.age > 30)).select(p.name, c.cname).to_df()
    older = {(pid, cid) for pid, cid, t in _paths(match, "bridge") if (_age(t) or 0) > 30}
    assert _answer(answer) == _sorted((_name(pid), _cname(cid)) for pid, cid in _rows(match)
                                      if (pid, cid) not in older)


# A negated condition on the head's age reads the one value the key reaches: (the negation, whether a row whose
# head's age is the given value, or None where the company, its head or the age is missing, stays).
NEGATED_ON_THE_KEY = {
    "over 30": (lambda age: not_(age > 30), lambda a: a is not None and not a > 30),
    "isin": (lambda age: not_(age.isin([40, 50])), lambda a: a is not None and a not in (40, 50)),
    "equal to 30": (lambda age: not_(age == 30), lambda a: a != 30),
}


@pytest.mark.parametrize("negation", NEGATED_ON_THE_KEY)
@pytest.mark.parametrize("match", MATCHES)
def test_a_negated_condition_on_a_key_path_reads_its_value(firms, match, negation):
    m, p, c, condition, path = _query(firms, match, "key column")
    make, stays = NEGATED_ON_THE_KEY[negation]
    answer = m.where(condition, make(path.age)).select(p.name, c.cname).to_df()
    assert _answer(answer) == _sorted((_name(pid), _cname(cid)) for pid, cid, t in _paths(match, "key column")
                                      if stays(_age(t)))


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_the_path_in_an_arm_of_a_disjunction(firms, match, member):
    m, p, c, condition, path = _query(firms, match, member)
    answer = m.where(condition, (path.age > 45) | (p.age > 38)).select(p.name, c.cname).to_df()
    older = {(pid, cid) for pid, cid, t in _paths(match, member) if (_age(t) or 0) > 45}
    assert _answer(answer) == _sorted((_name(pid), _cname(cid)) for pid, cid in _rows(match)
                                      if (pid, cid) in older or (_age(pid) or 0) > 38)


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_a_rule_writes_the_pairs_and_follows_a_write_through_the_connection(firms, match, member):
    m, Person, Company, employs = firms
    knows = m.Relationship(f"{Person} knows {Person:colleague}")
    p, c = Person.ref(), Company.ref().optional()
    m.where(MATCHES[match][0](employs, c, p)).define(knows(p, MEMBERS[member][0](c)))
    q, r = Person.ref(), Person.ref()
    query = m.where(knows(q, r)).select(q.name, r.name)

    def expected(staff):
        return _sorted({(_name(pid), _name(t)) for pid, _, t in _paths(match, member, staff) if t is not None})

    assert _answer(query.to_df()) == expected(STAFF)
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (4, 6), (4, 3)')
    assert _answer(query.to_df()) == expected(STAFF + [(4, 6), (4, 3)])


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("match", MATCHES)
def test_a_rule_writes_the_path_as_a_value_and_follows_a_write_through_the_connection(firms, match, member):
    m, Person, Company, employs = firms
    Seen = m.Concept("Seen")
    m.Property(f"{Seen} has {String:pname}")
    m.Property(f"{Seen} has {String:tname}")
    p, c = Person.ref(), Company.ref().optional()
    m.where(MATCHES[match][0](employs, c, p)).define(Seen.new(pname=p.name, tname=MEMBERS[member][0](c).name))
    s = Seen.ref()
    query = m.select(s.pname, s.tname)

    def expected(staff):
        return _sorted({(_name(pid), _name(t)) for pid, _, t in _paths(match, member, staff)})

    assert _answer(query.to_df()) == expected(STAFF)
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (4, 6), (4, 3)')
    assert _answer(query.to_df()) == expected(STAFF + [(4, 6), (4, 3)])

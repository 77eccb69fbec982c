"""A relationship call without its own ``optional()`` between an optional variable and another one:
``m.where(employs(c, p)).select(p.name, c.cname)`` with ``c = Company.ref().optional()``.

The call's stored pairs are required: a person no pair names is dropped. The optional end's own table is
joined to each pair on its key, so a pair naming a company that has no row of its own keeps the person with
the company missing, and each person pairs only with the companies its pairs name. Filters on the optional
end are part of its join (the row stays with the end missing). The same holds for a weighted call, whose value
filters the pairs, and for the comparison ``c.staff == p`` (either way round), which means the call: with the
company optional as with the person.
The pairs are loaded through the language and through the connection, as a user writes a row the language
cannot (a pair naming no stored company); every answer is checked against the rows enumerated in Python from
those facts.
"""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

PEOPLE = {1: "ann", 2: "bob", 3: "cy", 4: "dee"}  # dee is named by no pair
COMPANIES = {1: ("acme", 5), 2: ("bolt", 1), 3: ("crux", 8)}  # name, size
LOADED = [(1, 1), (1, 2), (2, 2)]
WRITTEN = [(9, 3), (3, 8)]  # through the connection: a company with no row, and a person with no row
PAIRS = LOADED + WRITTEN
WAGES = {(1, 1): 10.0, (1, 2): 20.0, (2, 2): 30.0, (9, 3): 40.0, (3, 8): 20.0}  # a wage of each pair


@pytest.fixture
def firms(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("required_calls_with_optional_ends")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} named {String:name}")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} called {String:cname}")
    m.Property(f"{Company} sized {Integer:size}")
    employs = m.Relationship(f"{Company} employs {Person:staff}")
    m.define(*[Person.new(pid=k, name=n) for k, n in PEOPLE.items()])
    m.define(*[Company.new(cid=k, cname=n, size=s) for k, (n, s) in COMPANIES.items()])
    m.define(*[employs(Company.lookup(cid=c), Person.lookup(pid=p)) for c, p in LOADED])
    pays = m.Relationship(f"{Company} pays {Person} wage {Float:amount}")
    m.define(*[pays(Company.lookup(cid=c), Person.lookup(pid=p), WAGES[c, p]) for c, p in LOADED])
    bridge = employs.bridge_for("Company").table_name
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES ' +
                  ", ".join(f"({c}, {p})" for c, p in WRITTEN))
    m.con.execute(f'INSERT INTO "{pays.bridge_for("Company").table_name}" (source_id, target_id, amount) VALUES ' +
                  ", ".join(f"({c}, {p}, {WAGES[c, p]})" for c, p in WRITTEN))
    yield m, Person, Company, employs, bridge, pays
    m.con.close()


def _pairs(pairs, company_optional=True, person_optional=False):
    """(company or None, person or None) for every pair: an end with no row of its own is missing where that
    end is optional, and drops the pair where it is not."""
    out = []
    for cid, pid in pairs:
        company = cid if cid in COMPANIES else None
        person = pid if pid in PEOPLE else None
        if (company is None and not company_optional) or (person is None and not person_optional):
            continue
        out.append((company, person))
    return out


def _name(pid):
    return None if pid is None else PEOPLE[pid]


def _cname(cid):
    return None if cid is None else COMPANIES[cid][0]


def _size(cid):
    return None if cid is None else COMPANIES[cid][1]


def _answer(frame):
    def plain(v):
        if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA:
            return None
        return v.item() if hasattr(v, "item") else v
    return _sorted(tuple(plain(v) for v in row) for row in frame.itertuples(index=False, name=None))


def _sorted(rows):
    return sorted(rows, key=lambda row: tuple((v is None, v) for v in row))


# How the call is written: its forms, the comparison that means it, and the query's parts in either order.
CALLS = {
    "employs(c, p)": lambda Company, employs, c, p: employs(c, p),
    "c.staff(p)": lambda Company, employs, c, p: c.staff(p),
    "Company.staff(c, p)": lambda Company, employs, c, p: Company.staff(c, p),
    "c.staff == p": lambda Company, employs, c, p: c.staff == p,
    "p == c.staff": lambda Company, employs, c, p: p == c.staff,
}
# The call and the comparison side by side, where the tests below write the link between c and p.
LINKS = {name: CALLS[name] for name in ("employs(c, p)", "c.staff == p")}
# How the optional company is made: the reference before or after the person's, with or without a name.
COMPANY_REFS = {
    "ref() after p": lambda Company, Person: (Person.ref(), Company.ref().optional()),
    "ref(name) before p": lambda Company, Person: tuple(reversed((Company.ref("co").optional(), Person.ref()))),
}


@pytest.mark.parametrize("select_first", [False, True], ids=["where then select", "select then where"])
@pytest.mark.parametrize("ref", COMPANY_REFS)
@pytest.mark.parametrize("call", CALLS)
def test_each_pair_keeps_its_person_with_the_company_it_names(firms, call, ref, select_first):
    m, Person, Company, employs, _, _ = firms
    p, c = COMPANY_REFS[ref](Company, Person)
    condition = CALLS[call](Company, employs, c, p)
    query = (m.select(p.name, c.cname).where(condition) if select_first
             else m.where(condition).select(p.name, c.cname))
    assert _answer(query.to_df()) == _sorted((_name(pid), _cname(cid)) for cid, pid in _pairs(PAIRS))


# A condition beside the call and the rows it keeps, over (company or None, person).
FILTERED = {
    # A filter on the optional company is part of its join: the pair stays, the company missing.
    "c.cname == 'acme'": (lambda c, p: c.cname == "acme",
                          lambda cid, pid: [(cid if _cname(cid) == "acme" else None, pid)]),
    "c.size > 3": (lambda c, p: c.size > 3, lambda cid, pid: [(cid if (_size(cid) or 0) > 3 else None, pid)]),
    # A filter on the required person filters the rows.
    "p.name != 'bob'": (lambda c, p: p.name != "bob", lambda cid, pid: [(cid, pid)] if _name(pid) != "bob" else []),
}


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("condition", FILTERED)
def test_a_filter_beside_the_call(firms, condition, link):
    m, Person, Company, employs, _, _ = firms
    p, c = Person.ref(), Company.ref().optional()
    write, keep = FILTERED[condition]
    answer = m.where(LINKS[link](Company, employs, c, p), write(c, p)).select(p.name, c.cname).to_df()
    expected = [row for cid, pid in _pairs(PAIRS) for row in keep(cid, pid)]
    assert _answer(answer) == _sorted((_name(pid), _cname(cid)) for cid, pid in expected)


AGGREGATES = {  # name: (the aggregate over c, the same over the companies of one person's pairs, None if missing)
    "count(c)": (lambda c: agg.count(c), lambda cids: sum(cid is not None for cid in cids)),
    "sum(c.size)": (lambda c: agg.sum(c.size), lambda cids: sum(_size(x) for x in cids if x) if any(cids) else None),
    "min(c.size)": (lambda c: agg.min(c.size), lambda cids: min((_size(x) for x in cids if x), default=None)),
    "max(c.size)": (lambda c: agg.max(c.size), lambda cids: max((_size(x) for x in cids if x), default=None)),
}
PER = {
    "by the query's keys": lambda total, p: total,
    "per(p)": lambda total, p: total.per(p),
    "per(p.pid)": lambda total, p: total.per(p.pid),
}


@pytest.mark.parametrize("aggregate, per", [("count(c)", "by the query's keys"), ("count(c)", "per(p)"),
                                            ("sum(c.size)", "per(p.pid)"), ("min(c.size)", "per(p)"),
                                            ("max(c.size)", "by the query's keys")])
def test_an_aggregate_over_the_optional_company_per_person(firms, aggregate, per):
    m, Person, Company, employs, _, _ = firms
    p, c = Person.ref(), Company.ref().optional()
    make, reduce = AGGREGATES[aggregate]
    answer = m.where(employs(c, p)).select(p.name, PER[per](make(c), p)).to_df()
    companies = {}
    for cid, pid in _pairs(PAIRS):
        companies.setdefault(pid, []).append(cid)
    assert _answer(answer) == _sorted((_name(pid), reduce(cids)) for pid, cids in companies.items())


def test_a_count_of_people_per_company_name_groups_the_missing_companies_together(firms):
    m, Person, Company, employs, _, _ = firms
    p, c = Person.ref(), Company.ref().optional()
    answer = m.where(employs(c, p)).select(c.cname, agg.count(p).per(c.cname)).to_df()
    counts = {}
    for cid, _ in _pairs(PAIRS):
        counts[_cname(cid)] = counts.get(_cname(cid), 0) + 1
    assert _answer(answer) == _sorted(counts.items())


# Which ends are optional: each optional end's own table joins the pair, each required one drops the pairs
# naming no row of it.
ENDS = {
    "the company": (lambda Company, Person: (Company.ref().optional(), Person.ref()), True, False),
    "the person": (lambda Company, Person: (Company.ref(), Person.ref().optional()), False, True),
    "both": (lambda Company, Person: (Company.ref().optional(), Person.ref().optional()), True, True),
}


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("ends", ENDS)
def test_every_optional_end_joins_the_pairs(firms, ends, link):
    m, Person, Company, employs, _, _ = firms
    make, company_optional, person_optional = ENDS[ends]
    c, p = make(Company, Person)
    answer = m.where(LINKS[link](Company, employs, c, p)).select(c.cname, p.name).to_df()
    expected = _pairs(PAIRS, company_optional, person_optional)
    assert _answer(answer) == _sorted((_cname(cid), _name(pid)) for cid, pid in expected)


def test_two_calls_through_one_optional_company_name_one_company_per_row(firms):
    m, Person, Company, employs, _, _ = firms
    p, q, c = Person.ref(), Person.ref(), Company.ref().optional()
    answer = m.where(employs(c, p), employs(c, q)).select(p.name, q.name, c.cname).to_df()
    # Both pairs name the same company key, stored or not; the people are required.
    named = [(cid, pid) for cid, pid in PAIRS if pid in PEOPLE]
    expected = [(_name(pid), _name(qid), _cname(cid if cid in COMPANIES else None))
                for cid, pid in named for did, qid in named if cid == did]
    assert _answer(answer) == _sorted(expected)


def test_two_calls_through_one_optional_person_name_one_person_per_row(firms):
    m, Person, Company, employs, _, _ = firms
    c, d, p = Company.ref(), Company.ref(), Person.ref().optional()
    answer = m.where(employs(c, p), employs(d, p)).select(c.cname, d.cname, p.name).to_df()
    # Both pairs name the same person key, stored or not; the companies are required.
    stored = [(cid, pid) for cid, pid in PAIRS if cid in COMPANIES]
    expected = [(_cname(cid), _cname(did), _name(pid if pid in PEOPLE else None))
                for cid, pid in stored for did, qid in stored if pid == qid]
    assert _answer(answer) == _sorted(expected)


# The same link to an optional person written as a call or as a comparison of the company's member.
PERSON_LINKS = {
    "employs(c, p)": lambda employs, c, p: employs(c, p),
    "c.staff(p)": lambda employs, c, p: c.staff(p),
    "c.staff == p": lambda employs, c, p: c.staff == p,
    "p == c.staff": lambda employs, c, p: p == c.staff,
}


@pytest.mark.parametrize("filtered", [False, True], ids=["alone", "with a filter on the person"])
@pytest.mark.parametrize("link", PERSON_LINKS)
def test_a_link_to_an_optional_person_keeps_each_pair_of_a_stored_company(firms, link, filtered):
    m, Person, Company, employs, _, _ = firms
    c, p = Company.ref(), Person.ref().optional()
    conditions = [PERSON_LINKS[link](employs, c, p)] + ([p.name != "bob"] if filtered else [])
    answer = m.where(*conditions).select(c.cname, p.name).to_df()
    expected = [(cid, None if filtered and _name(pid) == "bob" else pid)
                for cid, pid in _pairs(PAIRS, company_optional=False, person_optional=True)]
    assert _answer(answer) == _sorted((_cname(cid), _name(pid)) for cid, pid in expected)


# A weighted call over the same pairs: (its form over the wage variable x, whether the pair's wage is kept).
WEIGHTED = {
    "pays(c, p, x)": (lambda pays, c, p, x: [pays(c, p, x)], lambda wage: True),
    "pays(c, p, 20.0)": (lambda pays, c, p, x: [pays(c, p, 20.0)], lambda wage: wage == 20.0),
    "pays(c, p, x), x > 15": (lambda pays, c, p, x: [pays(c, p, x), x > 15], lambda wage: wage > 15),
}


@pytest.mark.parametrize("ends", ["the company", "the person"])
@pytest.mark.parametrize("call", WEIGHTED)
def test_a_weighted_call_keeps_each_pair_with_its_optional_end_joined_to_it(firms, call, ends):
    m, Person, Company, _, _, pays = firms
    make, company_optional, person_optional = ENDS[ends]
    c, p = make(Company, Person)
    x = Float.ref()
    write, kept = WEIGHTED[call]
    answer = m.where(*write(pays, c, p, x)).select(c.cname, p.name).to_df()
    expected = _pairs([pair for pair, wage in WAGES.items() if kept(wage)], company_optional, person_optional)
    assert _answer(answer) == _sorted((_cname(cid), _name(pid)) for cid, pid in expected)


@pytest.mark.parametrize("link", LINKS)
def test_the_answer_is_the_hand_written_join(firms, link):
    m, Person, Company, employs, bridge, _ = firms
    p, c = Person.ref(), Company.ref().optional()
    answer = m.where(LINKS[link](Company, employs, c, p), c.size > 3).select(p.name, c.cname).to_df()
    want = m.con.execute(f'SELECT p.name, c.cname FROM person p JOIN "{bridge}" b ON b.target_id = p.pid '
                         "LEFT JOIN company c ON c.cid = b.source_id AND c.size > 3").df()
    assert _answer(answer) == _answer(want)


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("head", ["a concept's entities", "a relationship's pairs"])
def test_a_rule_writes_the_rows_and_follows_a_write_through_the_connection(firms, head, link):
    m, Person, Company, employs, bridge, _ = firms
    p, c = Person.ref(), Company.ref().optional()
    linked = LINKS[link](Company, employs, c, p)
    if head == "a concept's entities":
        Seen = m.Concept("Seen")
        m.Property(f"{Seen} has {String:pname}")
        m.Property(f"{Seen} has {String:cname}")
        m.where(linked).define(Seen.new(pname=p.name, cname=c.cname))
        s = Seen.ref()
        query = m.select(s.pname, s.cname)

        def expected(pairs):
            return _sorted({(_name(pid), _cname(cid)) for cid, pid in _pairs(pairs)})
    else:
        works_for = m.Relationship(f"{Person} works for {Company:firm}")
        m.where(linked).define(works_for(p, c))
        q, d = Person.ref(), Company.ref()
        query = m.where(works_for(q, d)).select(q.name, d.cname)

        def expected(pairs):  # a pair with the company missing writes nothing
            return _sorted({(_name(pid), _cname(cid)) for cid, pid in _pairs(pairs) if cid is not None})

    assert _answer(query.to_df()) == expected(PAIRS)
    m.con.execute(f'INSERT INTO "{bridge}" (source_id, target_id) VALUES (2, 1), (6, 4)')
    assert _answer(query.to_df()) == expected(PAIRS + [(2, 1), (6, 4)])

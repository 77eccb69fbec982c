"""A count compared with zero whose counted value reads an optional variable.

``count(z.title).where(knows(k, p)) != 0`` with ``z`` the optional employer of ``k`` asks whether someone who
knows ``p`` works for a company with a title: the people who know ``p`` without such an employer count
nothing. Every case is checked against the same question answered by brute force over the data defined.
"""

import pytest

from kelvo_duckdb import Integer, Model, String, aggregates, distinct

COMPANIES = {1: "acme", 2: None, 3: "acme"}
# person id -> (name, employer id or None)
PEOPLE = {1: ("known_by_untitled", None), 2: ("known_by_titled", None), 3: ("known_by_none", None),
          4: ("known_by_two_titled", None), 10: ("k_untitled", 2), 11: ("k_titled", 1), 12: ("k_jobless", None),
          13: ("k_titled_too", 3)}
KNOWS = [(10, 1), (12, 1), (11, 2), (12, 2), (11, 4), (13, 4)]


def titles_known(person, knows=KNOWS):
    """The titles of the employers of the people who know `person`, one per such person with a titled one."""
    return [COMPANIES[PEOPLE[k][1]] for k, t in knows
            if t == person and PEOPLE[k][1] is not None and COMPANIES[PEOPLE[k][1]] is not None]


@pytest.fixture
def people(sovra_extension_path):
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Company = m.Concept("Company", identify_by={"id": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Company} has {String:title}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    knows = m.Relationship(f"{Person} knows {Person}")
    m.define(*[Company.new(id=i, title=t) if t else Company.new(id=i) for i, t in COMPANIES.items()])
    m.define(*[Person.new(id=i, name=n, employer=Company.lookup(id=e)) if e else Person.new(id=i, name=n)
               for i, (n, e) in PEOPLE.items()])
    m.define(*[knows(Person.lookup(id=s), Person.lookup(id=t)) for s, t in KNOWS])
    yield m, Person, knows
    m.con.close()


# name: (the count over the optional employer's title of fresh k, z = k's optional employer, p; the brute
# force's test of the titles known to a person)
CASES = {
    "some title counted": (lambda k, z, p, knows: aggregates.count(z.title).where(knows(k, p)) != 0,
                           lambda titles: len(titles) != 0),
    "some distinct title counted": (lambda k, z, p, knows: aggregates.count(distinct(z.title)).where(knows(k, p)) != 0,
                                    lambda titles: len(set(titles)) != 0),
    "no title counted": (lambda k, z, p, knows: aggregates.count(z.title).where(knows(k, p)) == 0,
                         lambda titles: len(titles) == 0),
}


@pytest.mark.parametrize("case", CASES)
def test_count_of_an_optional_value_compared_with_zero(people, case):
    m, Person, knows = people
    count, holds = CASES[case]
    p, k = Person.ref(), Person.ref()
    z = k.employer.ref("z").optional()
    frame = m.where(count(k, z, p, knows)).select(p.id).to_df()
    want = sorted(i for i in PEOPLE if holds(titles_known(i)))
    assert want and len(want) < len(PEOPLE)
    assert sorted(frame["id"].tolist()) == want


def test_rule_over_the_count_of_an_optional_value(people):
    m, Person, knows = people
    m.Property(f"{Person} has {String:voucher}")
    p, k = Person.ref(), Person.ref()
    z = k.employer.ref("z").optional()
    m.where(aggregates.count(z.title).where(knows(k, p)) != 0).define(p.voucher("yes"))
    s = Person.ref()
    vouched = m.where(s.voucher == "yes").select(s.id)
    assert sorted(vouched.to_df()["id"].tolist()) == [i for i in sorted(PEOPLE) if titles_known(i)]
    # Someone with a titled employer comes to know the person nobody knew, written from outside the wrapper:
    # the rule follows it.
    m.con.execute("INSERT INTO " + knows.bridge_for("Person").table_name + " VALUES (11, 3)")
    after = KNOWS + [(11, 3)]
    assert sorted(vouched.to_df()["id"].tolist()) == [i for i in sorted(PEOPLE) if titles_known(i, after)]

"""define() on a query without filters: a one-time write, checked by reading the tables back."""

import types

import pandas as pd
import pytest

from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def w(sovra_model):
    m = sovra_model
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.nick = m.Property(f"{Person} has nick {String}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    Person.tags = m.Relationship(f"{Person} has tag {String}")
    Dept = m.Concept("Dept", identify_by={"did": Integer})
    Person.works = m.Relationship(f"{Person} works in {Dept}", mapped_to=ForeignKey("works_id"))
    Badge = m.Concept("Badge")
    Badge.holder = m.Relationship(f"{Badge} held by {Person}")
    Badge.label = m.Property(f"{Badge} has label {String}")
    m.define(
        Person.new(pid=1, age=30, nick="ann"),
        Person.new(pid=2, age=None, nick="bob"),
        Person.new(pid=3, age=7, nick=None),
        Dept.new(did=10),
    )
    return types.SimpleNamespace(m=m, Person=Person, Dept=Dept, Badge=Badge)


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def people(m):
    return m.con.execute('SELECT pid, age, nick FROM "person" ORDER BY pid').df()


# -- the driver -----------------------------------------------------------


def test_no_consequences_writes_nothing_and_marks_rules_stale(w, logged):
    w.m.datalog_dirty = False
    w.m._datalog_data_dirty = False
    assert w.m.where().define() is w.m
    assert w.m.datalog_dirty and w.m._datalog_data_dirty
    assert logged() == ""


def test_unrecognised_consequence_is_reported_and_the_others_are_written(w, logged):
    class Foo:
        pass

    p = w.Person.ref("p")
    w.m.where().define(p.nick("x"), Foo(), w.Person.ref("q").age(5))
    assert logged() == (
        "WARNING: run_raw_define() got an unrecognized consequence type 'Foo'; skipping it "
        "(no insert/update applied for this consequence).\n"
    )
    assert rows(w.m, 'SELECT nick, age FROM "person"') == [("x", 5)] * 3


# -- the rule-conflict guardrail ----------------------------------------------


def _message(kind, name):
    return (
        f"An unconditional define() (no .where()) can't safely write to {kind} '{name}' -- it already "
        "has a registered where(...).define(...) rule. Sovra's Datalog engine fully recomputes a "
        "rule-headed relation's contents from its own rule set on every evaluation pass (which fires "
        "on nearly every subsequent statement), silently discarding anything written any other way, "
        "including this call -- so an unconditional define() here would appear to succeed and then "
        f"vanish. Use model.define_facts(...) instead: it expresses these facts as their own rule, "
        f"which correctly unions with the existing one for '{name}' rather than losing to it."
    )


def _register_rule(m, where, *consequences):
    # One real rule per consequence, over a body that derives nothing.
    for cons in consequences:
        m.where(where).define(cons)


# The two ways of stating facts without conditions: the query's define() and the model's.
UNCONDITIONAL = {
    "where().define": lambda m, *facts: m.where().define(*facts),
    "m.define": lambda m, *facts: m.define(*facts),
}


@pytest.mark.parametrize("road", list(UNCONDITIONAL))
@pytest.mark.parametrize(
    "head, write, kind, name",
    [
        (lambda P, a, b: a.age(1), lambda P, a, b: b.age(2), "property", "age"),
        (lambda P, a, b: a.age(1), lambda P, a, b: P.lookup(pid=1).age(2), "property", "age"),
        (lambda P, a, b: P.age(a, 1), lambda P, a, b: P.age(P.lookup(pid=1), 2), "property", "age"),
        (lambda P, a, b: P.knows(a, b), lambda P, a, b: P.knows(b, a), "relationship", "knows"),
        (lambda P, a, b: P.knows(a, b), lambda P, a, b: P.knows(P.lookup(pid=1), P.lookup(pid=2)),
         "relationship", "knows"),
    ],
)
def test_a_write_into_a_rule_headed_relation_is_refused_before_anything_is_written(
        w, road, head, write, kind, name):
    P = w.Person
    a, b = P.ref("a"), P.ref("b")
    _register_rule(w.m, (a.pid > 100) & (b.pid > 100), head(P, a, b))
    before = people(w.m)
    with pytest.raises(ValueError) as err:
        UNCONDITIONAL[road](w.m, P.ref("c").nick("changed"), write(P, a, b))
    assert str(err.value) == _message(kind, name)
    pd.testing.assert_frame_equal(people(w.m), before)
    assert rows(w.m, 'SELECT * FROM "rel_person_knows_person"') == []


@pytest.mark.parametrize("road", list(UNCONDITIONAL))
def test_the_facts_the_refusal_names_stand_beside_the_rules_rows_as_define_facts(w, road):
    P = w.Person
    a, b = P.ref("a"), P.ref("b")
    _register_rule(w.m, (a.pid > 100) & (b.pid > 100), a.age(1), P.knows(a, b))
    facts = [P.lookup(pid=1).age(2), P.knows(P.lookup(pid=1), P.lookup(pid=2))]
    for fact in facts:
        with pytest.raises(ValueError, match="Use model.define_facts"):
            UNCONDITIONAL[road](w.m, fact)
    w.m.define_facts(*facts)
    p, q = P.ref("p"), P.ref("q")
    ages = w.m.select(p.pid, p.age).to_df()
    assert sorted((int(i), None if pd.isna(v) else int(v)) for i, v in ages.itertuples(index=False)) == [
        (1, 2), (2, None), (3, None)]
    assert [tuple(r) for r in w.m.where(P.knows(p, q)).select(p.pid, q.pid).to_df().itertuples(index=False)] == [
        (1, 2)]


@pytest.mark.parametrize("road", list(UNCONDITIONAL))
@pytest.mark.parametrize("rule_form", ["a.mentor(b)", "P.mentor(a, b)"])
def test_a_property_of_a_concept_called_with_its_owner_and_value_is_guarded(w, road, rule_form):
    P = w.Person
    P.mentor = w.m.Property(f"{P} is mentored by {P:mentor}")
    a, b = P.ref("a"), P.ref("b")
    w.m.where(a.pid > 100, b.pid == a.pid).define(a.mentor(b) if rule_form == "a.mentor(b)" else P.mentor(a, b))
    with pytest.raises(ValueError) as err:
        UNCONDITIONAL[road](w.m, P.mentor(P.lookup(pid=1), P.lookup(pid=2)))
    # the kind named is the write's own shape: a call of the property with its owner and value
    assert str(err.value) == _message("relationship", "mentor")
    # a write of another property still goes ahead beside the rule
    UNCONDITIONAL[road](w.m, P.lookup(pid=3).nick("cy"))
    assert rows(w.m, 'SELECT pid, nick FROM "person" WHERE pid = 3') == [(3, "cy")]


def test_other_relations_and_entity_creations_pass_the_guardrail(w):
    from kelvo_duckdb.query_define_guardrail import check_no_conflicting_rule

    P = w.Person
    a = P.ref("a")
    namesake = w.m.Relationship(f"{w.Dept} knows {w.Dept}")
    _register_rule(w.m, a.pid > 100, a.age(1), P.knows(a, a), w.Dept.new(did=a.pid))
    for cons in [a.nick("n"), P.new(pid=a.age), w.Dept.new(did=3), namesake(w.Dept.ref("x"), w.Dept.ref("y"))]:
        assert check_no_conflicting_rule(w.m, cons) is None


# -- where the edges of a relation live -----------------------------------------


def test_edge_storage_resolution(w):
    from kelvo_duckdb.compiler.path_rewrite import resolve_edge_fields

    m, P = w.m, w.Person
    knows = P.properties["knows"]
    m.Concept("Emp", extends=[P])
    owner = m.Property(f"{w.Badge} has owner {P}")
    cases = [
        (knows, None, ("rel_person_knows_person", "source_id", "target_id")),
        (knows, "", ("rel_person_knows_person", "source_id", "target_id")),
        (knows, "Emp", ("rel_emp_knows_person", "source_id", "target_id")),
        (P.knows, "Emp", ("rel_emp_knows_person", "source_id", "target_id")),
        (P.properties["tags"], None, ("rel_person_tags", "source_id", "tags")),
        (P.properties["works"], None, ("rel_person_works_dept", "source_id", "target_id")),
        (owner, None, ("badge", owner.column_name, "pid")),
    ]
    for relation, concept_name, expected in cases:
        assert resolve_edge_fields(relation, m, concept_name) == expected
    for bad in ["knows", 3, P]:
        with pytest.raises(ValueError, match="^Unsupported relation type for path traversal: " + type(bad).__name__ + "$"):
            resolve_edge_fields(bad, m)


# -- property values and values of relationships to plain values ------------------


@pytest.mark.parametrize(
    "write, expected",
    [
        (lambda p: p.age(p.pid), {1: 1, 2: 2, 3: 3}),
        (lambda p: p.age(None), {1: None, 2: None, 3: None}),
        (lambda p: p.age(41), {1: 41, 2: 41, 3: 41}),
        (lambda p: p.nick(p.age), {1: "30", 2: None, 3: "7"}),
    ],
)
def test_property_values_from_a_query(w, write, expected):
    p = w.Person.ref("p")
    column = "nick" if expected[1] in ("30",) else "age"
    w.m.where().define(write(p))
    got = dict(rows(w.m, f'SELECT pid, "{column}" FROM "person"'))
    assert got == expected


def test_values_of_a_relationship_to_plain_values_go_to_its_value_bridge(w):
    p = w.Person.ref("p")
    for _ in range(2):
        w.m.where().define(p.tags(p.nick), w.Person.tags(p, "all"))
    expected = sorted([(1, "ann"), (2, "bob")] + [(k, "all") for k in (1, 2, 3)])
    assert rows(w.m, 'SELECT source_id, tags FROM "rel_person_tags"') == expected
    q = w.Person.ref("q")
    got = w.m.where(q.tags == "all").select(q.pid).to_df()
    assert sorted(got.iloc[:, 0].tolist()) == [1, 2, 3]


def test_a_lookup_that_lists_keys_writes_those_entities_without_a_query(w):
    w.m.where().define(w.Person.lookup(pid=[1, 3]).age(99))
    assert dict(rows(w.m, 'SELECT pid, age FROM "person"')) == {1: 99, 2: None, 3: 99}


def test_a_lookup_listing_other_values_than_keys_is_refused(w):
    with pytest.raises(ValueError, match=r"does not name the entities by their key 'pid'"):
        w.m.where().define(w.Person.lookup(nick=["ann", "bob"]).age(1))


# -- relationship rows -----------------------------------------------------------


def test_relationship_rows_are_the_cartesian_product_once(w):
    P = w.Person
    a, b = P.ref("a"), P.ref("b")
    for _ in range(2):
        w.m.where().define(P.knows(a, b))
    keys = pd.DataFrame({"k": [1, 2, 3]})
    expected = sorted(map(tuple, keys.merge(keys, how="cross").itertuples(index=False)))
    assert rows(w.m, 'SELECT source_id, target_id FROM "rel_person_knows_person"') == expected
    got = w.m.where(P.knows(a, b), a.pid == 2).select(b.pid).to_df()
    assert sorted(got.iloc[:, 0].tolist()) == [1, 2, 3]


def test_a_relationship_kept_in_a_foreign_key_is_written_to_that_column(w):
    P = w.Person
    p, d = P.ref("p"), w.Dept.ref("d")
    w.m.where().define(P.works(p, d))
    tables = {r[0] for r in w.m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    assert "rel_person_works_dept" not in tables
    got = w.m.where(P.works(p, d)).select(p.pid, d.did).to_df()
    assert len(got) >= 1 and set(got.iloc[:, 1]) == {10}


# -- entity creation ----------------------------------------------------------------


def test_entities_get_generated_keys_and_their_links(w):
    B, P = w.Badge, w.Person
    p = P.ref("p")
    w.m.where().define(B.new(label=p.nick, holder=p))
    got = w.m.con.execute(
        'SELECT b.label, r.target_id FROM "badge" b LEFT JOIN "rel_badge_holder_person" r ON r.source_id = b.id'
    ).fetchall()
    assert sorted(got, key=repr) == sorted([("ann", 1), ("bob", 2), (None, 3)], key=repr)
    ids = [r[0] for r in w.m.con.execute('SELECT id FROM "badge"').fetchall()]
    assert len(set(ids)) == 3 and all(len(i) == 36 for i in ids)
    w.m.where().define(B.new(label=p.nick, holder=p))
    assert rows(w.m, 'SELECT count(*) FROM "badge"') == [(6,)]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda P, p: P.new(pid=p.age, nick=p.nick), [(30, "ann"), (7, None)]),
        (lambda P, p: P.new(pid=p.age), [(30, None), (7, None)]),
    ],
)
def test_rows_with_a_missing_key_are_skipped_and_missing_values_are_null(w, make, expected):
    P = w.Person
    w.m.where().define(make(P, P.ref("p")))
    new = rows(w.m, 'SELECT pid, nick FROM "person" WHERE pid > 3')
    assert new == sorted(expected, key=repr)
    assert rows(w.m, "SELECT count(*) FROM \"person\" WHERE nick IN ('None', 'nan')") == [(0,)]


def test_new_entities_without_a_known_key_are_refused(w):
    P = w.Person
    with pytest.raises(ValueError, match=r"Person\.new\(\.\.\.\) in a define\(\) without filters: .*give 'pid'"):
        w.m.where().define(P.new(nick=P.ref("p").nick))
    assert rows(w.m, 'SELECT count(*) FROM "person"') == [(3,)]


def test_a_subtypes_new_entities_use_its_own_bridge(w):
    m, B, P = w.m, w.Badge, w.Person
    Gold = m.Concept("Gold", extends=[B])
    p = P.ref("p")
    m.where().define(Gold.new(holder=p))
    g = Gold.ref("g")
    got = m.where(B.holder(g, p)).select(g.id, p.pid).to_df()
    assert sorted(got.iloc[:, 1].tolist()) == [1, 2, 3]
    assert rows(m, 'SELECT count(*) FROM "badge"') == [(0,)]

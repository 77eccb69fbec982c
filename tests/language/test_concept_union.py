"""Union concepts over a real DuckDB connection with the extension loaded."""

import warnings

import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_union import concept_union
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def model(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("lang_core_union")
    assert m.extension_loaded
    return m


@pytest.fixture
def parties(model):
    individual = Concept(model, "Individual")
    organization = Concept(model, "Organization", identify_by={"reg_no": String})
    model.con.execute("INSERT INTO individual (id) VALUES ('i1'), ('i2')")
    model.con.execute("INSERT INTO organization (reg_no) VALUES ('o1')")
    return individual, organization


def view_rows(model, name):
    return sorted(model.con.execute(f'SELECT id, concept_type FROM "{name}"').fetchall())


def test_union_view_and_concept(model, parties):
    individual, organization = parties
    model._schema_dirty = False
    union = concept_union(individual, organization)
    name = "union_individual_organization"
    assert union._concept_name == name and union.table_name == name
    assert model._concepts[name] is union and union._synced is False
    assert (union._is_cte_backed, union._is_concept_union) == (True, True)
    assert union._union_members == {
        "Individual": ("individual", "id"),
        "Organization": ("organization", "reg_no"),
    }
    assert list(union.properties) == ["id", "concept_type"]
    assert [(p.column_name, p.name) for p in union.properties.values()] == [("id", "id"), ("concept_type", "concept_type")]
    assert union.get_identity_scheme() == {}
    assert view_rows(model, name) == [("i1", "Individual"), ("i2", "Individual"), ("o1", "Organization")]
    assert model._schema_dirty is True
    model.con.execute("INSERT INTO individual (id) VALUES ('i3')")
    assert ("i3", "Individual") in view_rows(model, name)


def test_relationship_to_a_union_takes_its_members(model, parties):
    union = concept_union(*parties)
    account = Concept(model, "Account")
    account.owner = model.Relationship(f"{account} owned by {union:owner}")
    rel = account.owner.prop_obj
    assert rel._is_union_typed is True and rel._union_members == union._union_members


def test_names_taken_get_a_number(model, parties):
    first = concept_union(*parties)
    second = concept_union(*parties)
    assert second._concept_name == first._concept_name + "_2"
    Concept(model, "Parties")
    assert concept_union(*parties, name="Parties")._concept_name == "Parties_2"
    assert concept_union(*parties, name="")._concept_name == first._concept_name + "_3"


def test_a_users_view_is_never_replaced(model, parties):
    model.con.execute("CREATE VIEW union_individual_organization AS SELECT 42 AS answer")
    union = concept_union(*parties)
    assert union._concept_name == "union_individual_organization_2"
    assert model.con.execute("SELECT answer FROM union_individual_organization").fetchall() == [(42,)]


def test_colliding_keys_fail_and_leave_nothing(model, parties):
    individual, organization = parties
    model.con.execute("INSERT INTO organization (reg_no) VALUES ('i1')")
    before = dict(model._concepts)
    with pytest.raises(ValueError) as err:
        concept_union(individual, organization)
    assert str(err.value) == (
        "concept_union(Individual, Organization) members have 1 colliding id value(s) across their "
        "tables at declaration time -- union members must have disjoint identity values"
    )
    assert model._concepts == before
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()
    assert ("union_individual_organization",) not in views


def test_empty_members_and_quoted_names(model):
    odd = Concept(model, "Odd_Name", table_name='odd "table"')
    plain = Concept(model, "Plain")
    union = concept_union(odd, plain, name="Its_Union")
    assert union._concept_name == "Its_Union"
    assert view_rows(model, "Its_Union") == []


class Other:
    def __repr__(self):
        return "<other>"


@pytest.mark.parametrize(
    "members, kind, message",
    [
        (lambda a, b, c, u, f: (a,), ValueError, "concept_union(...) requires at least 2 concept types, got 1"),
        (lambda a, b, c, u, f: (), ValueError, "concept_union(...) requires at least 2 concept types, got 0"),
        (
            lambda a, b, c, u, f: (a, Other()),
            TypeError,
            "concept_union(...) member <other> is not a concrete Concept -- primitive/value types cannot be union members",
        ),
        (lambda a, b, c, u, f: (a, Integer), TypeError, "concept_union(...) member Integer is not a concrete Concept"),
        (
            lambda a, b, c, u, f: (a, u),
            NotImplementedError,
            "concept_union(...) of a concept_union ('union_a_b') is not supported yet",
        ),
        (
            lambda a, b, c, u, f: (a, c),
            ValueError,
            "concept_union(...) member 'Comp' has a composite identify_by -- composite primary keys "
            "are not supported for union members in v1",
        ),
        (lambda a, b, c, u, f: (a, f), ValueError, "concept_union(...) members must all belong to the same Model"),
        (lambda a, b, c, u, f: (a, a), ValueError, "concept_union(...) received the same concept more than once"),
    ],
)
def test_member_refusals(model, members, kind, message):
    a, b = Concept(model, "A"), Concept(model, "B")
    union = concept_union(a, b)
    comp = Concept(model, "Comp", identify_by={"x": Integer, "y": Integer})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        foreign_model = Model("lang_core_union_other", require_extension=False)
    foreign = Concept(foreign_model, "F")
    before = dict(model._concepts)
    with pytest.raises(kind) as err:
        concept_union(*members(a, b, comp, union, foreign))
    assert str(err.value).startswith(message)
    assert model._concepts == before


def test_composite_key_is_reported_before_the_model_check(model):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        other = Model("lang_core_union_third", require_extension=False)
    a = Concept(model, "A")
    comp = Concept(other, "Comp", identify_by={"x": Integer, "y": Integer})
    with pytest.raises(ValueError, match="composite identify_by"):
        concept_union(a, comp)


def test_inherited_composite_scheme_reads_id(model):
    base = Concept(model, "Base", identify_by={"x": Integer, "y": Integer})
    kid = Concept(model, "Kid", extends=[base])
    plain = Concept(model, "Plain2")
    union = concept_union(kid, plain)
    assert union._union_members["Kid"] == ("kid", "id")

"""Bridge mappings, mapping texts, key qualification and index columns."""

import duckdb
import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import (
    JoinTable,
    Relationship,
    _is_string_type,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_index_column_defs,
    bridge_index_key_list,
    bridge_key_column_cannot_be_qualified,
    bridge_key_types,
    build_bridge_index_columns,
    concept_descendants,
    fk_mapping_string,
    jt_mapping_string,
    realign_auto_named_bridge_key_types,
    resolve_bridge_qualification,
)
from kelvo_duckdb.types import Integer, String


def concept(model, name, **kw):
    return Concept(model, name, sync=False, **kw)


# -- mapping texts -------------------------------------------------------------

TEXTS = [
    # JoinTable args, kwargs, prefix, value column, text
    (("likes", "src", "tgt"), {}, "JT", None, "JT:likes:src:tgt"),
    (("likes", "src", "tgt"), {"index_keys": ["day", "store"]}, "JT", None, "JT:likes:src:tgt!day,store"),
    (("likes", "src", "tgt", True), {}, "JT", "weight", "JT:likes:src:tgt#weight@q-"),
    (("likes", "src", "tgt", True, True), {"index_keys": ["day"]}, "JT", "weight", "JT:likes:src:tgt!day#weight@qq"),
    (("likes", "src", "tgt", None, True), {}, "JT", None, "JT:likes:src:tgt@-q"),
    (("likes", "src", "tgt", False, False), {}, "JT", "", "JT:likes:src:tgt"),
    (("rel_stock_price", "source_id", "price"), {"index_keys": ["day"]}, "JV", None,
     "JV:rel_stock_price:source_id:price!day"),
    (("rel_item_price", "item_id", "price", True), {}, "JV", None, "JV:rel_item_price:item_id:price@q-"),
]


@pytest.mark.parametrize("args, kwargs, prefix, value_col, text", TEXTS)
def test_bridge_texts(args, kwargs, prefix, value_col, text):
    assert jt_mapping_string(JoinTable(*args, **kwargs), prefix=prefix, value_col=value_col) == text


def test_plain_object_gives_three_component_text():
    class Mapping:
        table_name, source_key, target_key = "t", "a", "b"

    assert jt_mapping_string(Mapping()) == "JT:t:a:b"
    with pytest.raises(AttributeError):
        jt_mapping_string(object())


def test_join_table_fields_and_index_key_copy():
    keys = ["day"]
    jt = JoinTable("t", "s", "d", index_keys=keys)
    keys.append("store")
    assert jt.index_keys == ["day"]
    assert (jt.source_qualified, jt.target_qualified) == (None, None)
    assert JoinTable("t", "s", "d").index_keys == []
    jt2 = JoinTable(table_name="t", source_key="s", target_key="d", source_qualified=False,
                    target_qualified=True, index_keys=("a",))
    assert (jt2.source_qualified, jt2.target_qualified, jt2.index_keys) == (False, True, ["a"])


@pytest.mark.parametrize("bad", [":", ",", "!", "#", "@"])
@pytest.mark.parametrize(
    "build",
    [
        lambda n: JoinTable(n, "s", "t"),
        lambda n: JoinTable("t", n, "t2"),
        lambda n: JoinTable("t", "s", n),
        lambda n: JoinTable("t", "s", "d", index_keys=["day", n]),
        lambda n: ForeignKey(n),
    ],
)
def test_names_the_mapping_text_cannot_carry_are_refused(build, bad):
    with pytest.raises(ValueError) as err:
        build("a" + bad + "b")
    text = str(err.value)
    assert repr("a" + bad + "b") in text and "cannot carry" in text and "'a_b'" in text


# -- foreign keys and resolvers --------------------------------------------------


@pytest.mark.parametrize(
    "reading, fk_on_source, synced_as, text",
    [
        ("{Concept:Order} placed by {Concept:Customer}", False, "Order", "FKT:order_id"),
        ("{Concept:Order} placed by {Concept:Customer}", False, "BigOrder", "FKT:order_id"),
        ("{Concept:Order} placed by {Concept:Customer}", True, "Order", "FK:order_id"),
        ("{Concept:Person} reports to {Concept:Person}", False, "Person", "FK:order_id"),
    ],
)
def test_foreign_key_prefix(model, reading, fk_on_source, synced_as, text):
    r = Relationship(model, reading, mapped_to=ForeignKey("order_id"), fk_on_source=fk_on_source)
    assert fk_mapping_string(r, synced_as) == text


def test_bridge_for_and_primitive_bridge_mapping(model):
    declared = JoinTable("rel_item_price", "item_id", "price")
    r = Relationship(model, "{Concept:Item} has {Primitive:Float:price}", mapped_to=declared)
    assert r.primitive_bridge_mapping() is None
    sub_c2c, sub_val = JoinTable("c2c", "a", "b"), JoinTable("rel_gadget_price", "gadget_id", "price")
    r._primitive_bridges = {"Item": declared, "Gadget": sub_val, "Both": sub_val}
    r._concept_bridges = {"Both": sub_c2c}
    assert r.primitive_bridge_mapping() == "JV:rel_item_price:item_id:price"
    assert r.primitive_bridge_mapping("Gadget") == "JV:rel_gadget_price:gadget_id:price"
    assert r.primitive_bridge_mapping("Other") is None
    assert r.bridge_for("Gadget") is sub_val
    assert r.bridge_for("Both") is sub_c2c
    assert r.bridge_for() is declared and r.bridge_for("Other") is declared


# -- qualification ---------------------------------------------------------------


def test_qualification_verdicts(model):
    abstract = concept(model, "Asset")
    assert bridge_endpoint_is_qualified(model, "Asset") is False  # no subtypes yet
    concept(model, "Car", extends=[abstract], identify_by={"vin": String})
    assert bridge_endpoint_is_qualified(model, "Asset") is True

    item = concept(model, "Item", identify_by={"id": Integer})
    assert bridge_endpoint_is_qualified(model, "Item") is False
    concept(model, "Gadget", extends=[item])  # inherits the identity
    assert bridge_endpoint_is_qualified(model, "Item") is False
    concept(model, "Widget", extends=[item], identify_by={"code": String})
    assert bridge_endpoint_is_qualified(model, "Item") is True

    assert [c._concept_name for c in concept_descendants(item)] == ["Gadget", "Widget"]
    assert bridge_endpoint_is_qualified(model, "Unknown") is False
    assert bridge_endpoint_is_qualified(model, "") is False
    assert bridge_endpoint_is_qualified(object(), "Item") is False


def test_descendants_are_transitive(model):
    base = concept(model, "Base", identify_by={"id": Integer})
    mid = concept(model, "Mid", extends=[base])
    concept(model, "Leaf", extends=[mid])
    assert [c._concept_name for c in concept_descendants(base)] == ["Mid", "Leaf"]


# The key a bridge end stores, as DuckDB computes it from the fragment over a row whose id is 7.
@pytest.mark.parametrize(
    "qualified, name, stored",
    [(False, "Item", "7"), (True, "Item", "Item:7"), (True, "O'Brien", "O'Brien:7"), (True, "a%b_", "a%b_:7")],
)
def test_key_sql(qualified, name, stored):
    fragment = bridge_endpoint_key_sql("s.id", name, qualified)
    con = duckdb.connect()
    assert con.execute("SELECT CAST(" + fragment + " AS VARCHAR) FROM (SELECT 7 AS id) AS s").fetchall() == [(stored,)]


def test_unqualified_key_sql_is_the_same_object():
    expr = "".join(["s.", "id"])
    assert bridge_endpoint_key_sql(expr, "Item", False) is expr


@pytest.mark.parametrize(
    "sql_type, is_text",
    [("VARCHAR", True), ("TEXT", True), ("STRING", True), ("varchar", True),
     ("BIGINT", False), ("INTEGER", False), ("UUID", False)],
)
def test_string_type_test(sql_type, is_text):
    assert _is_string_type(sql_type) is is_text


@pytest.fixture
def hierarchy(model):
    abstract = concept(model, "Asset")
    concept(model, "Car", extends=[abstract], identify_by={"vin": String})
    concept(model, "Plain", identify_by={"id": Integer})
    return model, model.con


def test_resolution_passes_stated_and_foreign_mappings_through(hierarchy):
    model, _ = hierarchy
    fk = ForeignKey("x")
    stated = JoinTable("t", "s", "d", False, False)
    assert resolve_bridge_qualification(model, fk, "Asset", "Plain") is fk
    assert resolve_bridge_qualification(model, None, "Asset", "Plain") is None
    assert resolve_bridge_qualification(model, stated, "Asset", "Plain") is stated


@pytest.mark.parametrize(
    "ddl, expected_source",
    [(None, True), ("CREATE TABLE b (s VARCHAR, d BIGINT)", True),
     ("CREATE TABLE b (s BIGINT, d BIGINT)", False), ("CREATE TABLE b (x BIGINT)", True)],
)
def test_resolution_reads_the_live_key_column(hierarchy, ddl, expected_source):
    model, con = hierarchy
    if ddl:
        con.execute(ddl)
    given = JoinTable("b", "s", "d", index_keys=["day"])
    resolved = resolve_bridge_qualification(model, given, "Asset", "Plain")
    assert resolved is not given
    assert (resolved.source_qualified, resolved.target_qualified) == (expected_source, False)
    assert resolved._stated_qualification == (None, None)
    assert (given.source_qualified, given.target_qualified) == (None, None)
    resolved.index_keys.append("x")
    assert given.index_keys == ["day"]
    assert bridge_key_column_cannot_be_qualified(model, "b", "s") is (ddl is not None and "s BIGINT" in ddl)


def test_resolving_a_resolved_mapping_derives_unstated_ends_again(hierarchy):
    model, _ = hierarchy
    first = resolve_bridge_qualification(model, JoinTable("b", "s", "d", None, True), "Plain", "Plain")
    assert (first.source_qualified, first.target_qualified) == (False, True)
    concept(model, "Special", extends=[model._concepts["Plain"]], identify_by={"code": String})
    again = resolve_bridge_qualification(model, first, "Plain", "Plain")
    assert (again.source_qualified, again.target_qualified) == (True, True)
    assert again._stated_qualification == (None, True)


@pytest.mark.parametrize(
    "source_qualified, target_qualified, expected",
    [
        (False, False, ("BIGINT", "BIGINT", False, False)),
        (True, False, ("VARCHAR", "BIGINT", True, False)),
        (False, True, ("BIGINT", "VARCHAR", False, True)),
        (None, None, ("BIGINT", "BIGINT", False, False)),
    ],
)
def test_bridge_key_types_follow_qualification(model, source_qualified, target_qualified, expected):
    person = concept(model, "Person", identify_by={"num": Integer})
    company = concept(model, "Company", identify_by={"code": Integer})
    jt = JoinTable("works_at", "person_id", "company_id", source_qualified, target_qualified)
    assert bridge_key_types(jt, person, company) == expected


# -- index columns ---------------------------------------------------------------


class Decl:
    def __init__(self, roles, name="price"):
        self.extra_primitive_roles = roles
        self.name = name


def test_index_columns_and_fragments():
    jt = JoinTable("rel_stock_price", "source_id", "target_id", index_keys=["old"])
    cols = build_bridge_index_columns(
        Decl([("Date", "day"), ("String", "region"), ("Integer", ""), ("Number.size(10,2)", "amt"),
              (None, "note")]),
        "rel_stock_price", jt, reserved=("source_id", None, ""))
    assert cols == [("day", "DATE"), ("region", "VARCHAR"), ("amt", "DECIMAL(10,2)"), ("note", "VARCHAR")]
    assert jt.index_keys == ["day", "region", "amt", "note"]
    assert bridge_index_column_defs(cols[:2]) == '"day" DATE, "region" VARCHAR, '
    assert bridge_index_key_list(cols[:2]) == ', "day", "region"'
    assert bridge_index_column_defs([]) == "" and bridge_index_key_list([]) == ""
    empty = JoinTable("t", "s", "d", index_keys=["x"])
    assert build_bridge_index_columns(Decl(None), "t", empty) == [] and empty.index_keys == []


@pytest.mark.parametrize(
    "roles, reserved",
    [([("Integer", "source_id")], ("source_id", "price")),
     ([("Integer", "SOURCE_ID")], ("source_id", "price")),
     ([("Float", "price")], ("source_id", "price")),
     ([("Date", "day"), ("Date", "Day")], ())],
)
def test_index_role_collisions(roles, reserved):
    jt = JoinTable("rel_stock_price", "s", "d", index_keys=["keep"])
    with pytest.raises(ValueError) as err:
        build_bridge_index_columns(Decl(roles), "rel_stock_price", jt, reserved=reserved)
    role = roles[-1][1]
    assert str(err.value) == (
        f"Relationship 'price' declares an index role {role!r}, but its bridge table "
        "'rel_stock_price' already has a column of that name (an endpoint key or the value). Index "
        "roles become real columns beside them, so the name has to be distinct -- rename the role "
        "in the reading.")
    assert jt.index_keys == ["keep"]


def test_index_role_with_unknown_type():
    with pytest.raises(ValueError, match="Unrecognized primitive type name 'Dat'"):
        build_bridge_index_columns(Decl([("Dat", "day")]), "t")


# -- realignment of bridge key types ------------------------------------------------

WANT = {"source_id": "VARCHAR", "target_id": "BIGINT"}
NAMES = {"source_id": "Item", "target_id": "Shop"}


@pytest.mark.parametrize(
    "ddl, wanted, dropped",
    [
        ("CREATE TABLE b (source_id BIGINT, target_id BIGINT)", WANT, True),
        ("CREATE TABLE b (source_id BIGINT, target_id BIGINT)", {"source_id": "varchar"}, True),
        ("CREATE TABLE b (source_id VARCHAR, target_id BIGINT)", WANT, False),
        ("CREATE TABLE b (source_id VARCHAR, target_id VARCHAR)", {"source_id": "BIGINT"}, False),
        ("CREATE TABLE b (source_id INTEGER, target_id BIGINT)", {"source_id": "BIGINT"}, False),
        (None, WANT, False),
    ],
)
def test_realign_drops_only_empty_mismatched_bridges(model, ddl, wanted, dropped):
    con = model.con
    if ddl:
        con.execute(ddl)
    assert realign_auto_named_bridge_key_types(model, "b", wanted, NAMES) is dropped
    exists = con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'b'").fetchone()[0]
    assert exists == (0 if dropped or ddl is None else 1)
    assert realign_auto_named_bridge_key_types(model, "", wanted, NAMES) is False


def test_realign_refuses_a_populated_bridge(model):
    con = model.con
    con.execute('CREATE TABLE "we""ird" (source_id BIGINT, target_id INTEGER)')
    con.execute('INSERT INTO "we""ird" VALUES (1, 2), (3, 4)')
    wanted = {"source_id": "VARCHAR", "target_id": "VARCHAR"}
    with pytest.raises(ValueError) as err:
        realign_auto_named_bridge_key_types(model, 'we"ird', wanted, NAMES)
    assert str(err.value) == (
        "sovra: the bridge table 'we\"ird' already holds 2 row(s) with source_id BIGINT, "
        "target_id INTEGER, but source_id VARCHAR, target_id VARCHAR is now required -- declaring "
        "a subtype of 'Item' after this relationship changed its key format to the "
        'hierarchy-global "<Concept>:<pk>". DuckDB cannot retype a primary-key column, so this '
        "needs the rows rewritten: declare the subtype before the relationship, or state the "
        "format outright with mapped_to=JoinTable(..., source_qualified=...).")
    assert con.execute('SELECT count(*) FROM "we""ird"').fetchone()[0] == 2

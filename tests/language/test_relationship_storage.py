"""Storage of relationships on a real model with the extension loaded.

Value bridges, flag columns, foreign-key columns, auto-named and mapped
bridges of concept-to-concept relationships, propagation to subtypes, key
qualification and realignment, and the catalog registrations queued for each.
"""

import json

import duckdb
import pytest

from kelvo_duckdb import relationship_storage
from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import (
    JoinTable,
    Relationship,
    bridge_key_column_cannot_be_qualified,
    concept_descendants,
    realign_auto_named_bridge_key_types,
)
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def model(sovra_model):
    return sovra_model


@pytest.fixture
def queued(monkeypatch):
    """Every catalog registration queued while the test runs, as (fn, params)."""
    seen = []
    original = CatalogBatch.add

    def add(self, fn, params):
        seen.append((fn, tuple(params)))
        return original(self, fn, params)

    monkeypatch.setattr(CatalogBatch, "add", add)
    return seen


def rel_rows(queued):
    return [p for fn, p in queued if fn == "sovra_register_relationship"]


def fk_rows(queued):
    return [p for fn, p in queued if fn == "sovra_register_fk"]


def layout(model, table):
    """(column, type, part of the primary key) for each column of a table."""
    rows = model.con.execute("DESCRIBE " + '"' + table + '"').fetchall()
    return [(r[0], r[1], r[3] == "PRI") for r in rows]


def tables(model):
    return {r[0] for r in model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()}


def catalog(model):
    return json.loads(model.con.execute("SELECT sovra_debug_catalog()").fetchone()[0])


# -- value bridges ----------------------------------------------------------------

VALUE_BRIDGES = [
    # concept kwargs, reading, table, layout, mapping text
    (
        {"table_name": "Product", "identify_by": {"id": String}},
        "{c} allowed in {Primitive:String:allowed_in}",
        "rel_product_allowed_in",
        [("source_id", "VARCHAR", True), ("allowed_in", "VARCHAR", True)],
        "JV:rel_product_allowed_in:source_id:allowed_in",
    ),
    (
        {"table_name": "Product", "identify_by": {"id": String}},
        "{c} allowed in {Primitive:String:allowedIn}",
        "rel_product_allowedin",
        [("source_id", "VARCHAR", True), ("allowedIn", "VARCHAR", True)],
        "JV:rel_product_allowedin:source_id:allowedIn",
    ),
    (
        {"table_name": "Stock", "identify_by": {"id": Integer}},
        "{c} on {Primitive:Date:day} has {Primitive:Float:price}",
        "rel_stock_price",
        [("source_id", "BIGINT", True), ("day", "DATE", True), ("price", "DOUBLE", False)],
        "JV:rel_stock_price:source_id:price!day",
    ),
    (
        {"table_name": "Tagged"},  # no identity scheme at all
        "{c} has {Primitive:Integer:tag}",
        "rel_tagged_tag",
        [("source_id", "VARCHAR", True), ("tag", "BIGINT", True)],
        "JV:rel_tagged_tag:source_id:tag",
    ),
]


@pytest.mark.parametrize("concept_kw, reading, table, columns, text", VALUE_BRIDGES)
def test_value_bridge_table_record_and_registration(model, queued, concept_kw, reading, table, columns, text):
    c = model.Concept("C", **concept_kw)
    rel = model.Relationship(reading.replace("{c}", str(c)))
    assert layout(model, table) == columns
    record = rel._primitive_bridges["C"]
    assert (record.table_name, record.source_key, record.target_key) == (table, "source_id", columns[-1][0])
    assert rel.mapped_to is record and rel.bridge_for("C") is record
    assert ("C", rel.name, "", text) in rel_rows(queued)
    assert model._primitive_bridge_names[table.lower()] is rel
    rel._sync_schema(c)  # synchronising again changes nothing
    assert layout(model, table) == columns


def test_value_bridge_keys_make_a_set(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Relationship(f"{item} has {{Primitive:String:tag}}")
    model.Relationship(f"{item} on {{Primitive:Date:day}} has {{Primitive:Float:price}}")
    con = model.con
    con.execute("INSERT INTO rel_item_tag VALUES (1, 'a'), (1, 'b')")
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO rel_item_tag VALUES (1, 'a')")
    con.execute("INSERT INTO rel_item_price VALUES (1, DATE '2024-01-01', 1.5), (1, DATE '2024-01-02', 1.5)")
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO rel_item_price VALUES (1, DATE '2024-01-01', 2.0)")


def test_value_bridge_with_a_caller_mapping(model, queued):
    item = model.Concept("Item", identify_by={"id": Integer})
    gadget = model.Concept("Gadget", extends=[item])
    given = JoinTable("item_prices", "", "")
    rel = Relationship(model, f"{item} has {{Primitive:Float:price}}", mapped_to=given)
    assert layout(model, "item_prices") == [("source_id", "BIGINT", True), ("price", "DOUBLE", True)]
    assert set(rel._primitive_bridges) == {"Item", "Gadget"}
    assert rel._primitive_bridges["Gadget"].table_name == "item_prices"
    assert rel.mapped_to is rel._primitive_bridges["Item"] and rel.mapped_to is not given
    assert not getattr(model, "_primitive_bridge_names", None)
    texts = {p[0]: p[3] for p in rel_rows(queued) if p[1] == "price"}
    assert texts == {"Item": "JV:item_prices:source_id:price", "Gadget": "JV:item_prices:source_id:price"}


def test_subtype_declared_later_gets_its_own_value_bridge(model, queued):
    item = model.Concept("Item", identify_by={"id": Integer})
    rel = model.Relationship(f"{item} has {{Primitive:String:tag}}")
    gadget = model.Concept("Gadget", extends=[item])
    assert "rel_gadget_tag" in tables(model)
    assert rel._primitive_bridges["Gadget"].table_name == "rel_gadget_tag"
    assert rel.mapped_to.table_name == "rel_item_tag"
    assert ("Gadget", "tag", "", "JV:rel_gadget_tag:source_id:tag") in rel_rows(queued)
    assert gadget.properties["tag"] is rel


@pytest.mark.parametrize(
    "first, second",
    [
        ("{c} has {Primitive:String:nick}", "{c} has {Primitive:String:nick}"),  # same name, another object
        ("{c} has {Primitive:String:nick}", "{c} has {Primitive:String:Nick}"),  # differs only in case
        ("{c} x {Y}", "{c} has {Primitive:String:x_y}"),  # concept bridge rel_a_x_y vs value bridge
        ("{c} has {Primitive:String:x_y}", "{c} x {Y}"),
        ("{c} likes {Y}", "{c} Likes {Y}"),  # rel_a_likes_y and rel_a_Likes_y are one table
    ],
)
def test_auto_named_tables_are_claimed_by_one_relationship(model, first, second):
    a = model.Concept("A", identify_by={"id": Integer})
    y = model.Concept("Y", identify_by={"id": Integer})

    def declare(reading):
        return model.Relationship(reading.replace("{c}", str(a)).replace("{Y}", str(y)))

    owner = declare(first)
    before = tables(model)
    with pytest.raises(ValueError, match="would reuse the auto-named bridge table .*another relationship already claims"):
        declare(second)
    assert tables(model) == before
    owner._sync_schema(a)  # the owner itself may synchronise again


def test_value_claim_message(model):
    a = model.Concept("A", identify_by={"id": Integer})
    model.Relationship(f"{a} has {{Primitive:String:nick}}")
    with pytest.raises(ValueError) as err:
        model.Relationship(f"{a} has {{Primitive:String:Nick}}")
    assert str(err.value) == (
        "Relationship 'Nick' on 'A' would reuse the auto-named bridge table 'rel_a_nick', which "
        "another relationship already claims. Two relationships over the same concept with the same "
        "value-role name cannot share one table -- that is how one silently overwrote the other. Give "
        "at least one an explicit mapped_to=JoinTable(table_name, 'source_id', value_column)."
    )


def test_composite_source_key_is_refused(model):
    pair = model.Concept("Pair", identify_by={"a": Integer, "b": String})
    with pytest.raises(ValueError) as err:
        model.Relationship(f"{pair} has {{Primitive:String:tag}}")
    assert str(err.value).startswith(
        "Relationship 'tag' on 'Pair' is a relationship to a primitive, which is stored in a bridge "
        "table keyed by a single source column -- but 'Pair' has a composite primary key ('a', 'b')."
    )
    assert "rel_pair_tag" not in tables(model)


def test_rebinding_moves_value_rows_and_releases_the_old_name(model):
    stock = model.Concept("Stock", identify_by={"id": Integer})
    rel = model.Relationship(f"{stock} on {{Primitive:Date:day}} has {{Primitive:Float:price}}")
    model.con.execute("INSERT INTO rel_stock_price VALUES (1, DATE '2024-01-01', 1.5), (2, DATE '2024-01-01', 2.5)")
    rel.bind_name(stock, "cost")
    assert "rel_stock_price" not in tables(model)
    assert layout(model, "rel_stock_cost") == [
        ("source_id", "BIGINT", True), ("day", "DATE", True), ("cost", "DOUBLE", False)]
    assert model.con.execute("SELECT source_id, cost FROM rel_stock_cost ORDER BY 1").fetchall() == [(1, 1.5), (2, 2.5)]
    assert "rel_stock_price" not in model._primitive_bridge_names
    # The released name may be claimed again.
    other = model.Relationship(f"{stock} on {{Primitive:Date:day}} has {{Primitive:Float:price}}")
    assert other._primitive_bridges["Stock"].table_name == "rel_stock_price"


def test_rows_that_cannot_all_move_keep_the_old_table(model):
    stock = model.Concept("Stock", identify_by={"id": Integer})
    rel = model.Relationship(f"{stock} on {{Primitive:Date:day}} has {{Primitive:Float:price}}")
    con = model.con
    con.execute("INSERT INTO rel_stock_price VALUES (1, DATE '2024-01-01', 1.5), (2, DATE '2024-01-01', 2.5)")
    con.execute("CREATE TABLE rel_stock_cost (source_id BIGINT, day DATE, cost DOUBLE, PRIMARY KEY (source_id, day))")
    con.execute("INSERT INTO rel_stock_cost VALUES (1, DATE '2024-01-01', 9.0)")
    with pytest.warns(UserWarning, match="sovra: 1 row\\(s\\) of the bridge table 'rel_stock_price' did not arrive"):
        rel.bind_name(stock, "cost")
    assert con.execute("SELECT count(*) FROM rel_stock_price").fetchone() == (2,)
    assert con.execute("SELECT source_id, cost FROM rel_stock_cost ORDER BY 1").fetchall() == [(1, 9.0), (2, 2.5)]
    assert model._primitive_bridge_names["rel_stock_price"] is rel
    assert rel._primitive_bridges["Stock"].table_name == "rel_stock_cost"


def test_renaming_only_the_letter_case_never_drops_the_table(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    given = JoinTable("Item_Tags", "source_id", "tag")
    rel = Relationship(model, f"{item} has {{Primitive:String:tag}}", mapped_to=given)
    model.con.execute("INSERT INTO item_tags VALUES (1, 'a')")
    rel.mapped_to = JoinTable("item_tags", "source_id", "tag")
    rel._sync_schema(item)
    assert model.con.execute("SELECT * FROM item_tags").fetchall() == [(1, "a")]


# -- flag columns -----------------------------------------------------------------


def test_flag_column_on_the_concept_and_every_existing_subtype(model, queued):
    person = model.Concept("Person", identify_by={"id": Integer})
    emp = model.Concept("Employee", extends=[person])
    mgr = model.Concept("Manager", extends=[emp])
    for table in ("person", "employee", "manager"):
        model.con.execute(f"INSERT INTO {table} (id) VALUES (1)")
    rel = model.Relationship(f"{person} is active")
    for table in ("person", "employee", "manager"):
        assert layout(model, table)[-1] == ("is_active", "BOOLEAN", False)
        assert model.con.execute(f"SELECT is_active FROM {table}").fetchall() == [(False,)]
    for sub in (emp, mgr):
        assert sub.properties["is_active"] is rel
        ref = sub.__dict__["is_active"]
        assert isinstance(ref, PropertyReference) and ref.concept_ref is sub and ref.prop_obj is rel
    registered = [p for fn, p in queued if fn == "sovra_register_property" and p[1] == "is_active"]
    assert registered == [("Person", "is_active", "is_active"), ("Employee", "is_active", "is_active"),
                          ("Manager", "is_active", "is_active")]


@pytest.mark.parametrize("target_type, sql_type, value", [(None, "BOOLEAN", False), (String, "VARCHAR", None)])
def test_flag_column_type_and_default(model, target_type, sql_type, value):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute("INSERT INTO person (id) VALUES (1)")
    rel = model.Relationship(f"{person} is on")
    rel.target_type = target_type
    rel.name = "flag"
    rel._sync_schema(person)
    assert layout(model, "person")[-1] == ("flag", sql_type, False)
    assert model.con.execute("SELECT flag FROM person").fetchall() == [(value,)]


def test_flag_column_present_on_the_concept_is_added_to_the_subtype_only(model, monkeypatch):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Concept("Employee", extends=[person])
    model.con.execute("ALTER TABLE person ADD COLUMN is_active BOOLEAN")
    model.con.execute("INSERT INTO person VALUES (1, NULL)")
    model.Relationship(f"{person} is active")
    assert model.con.execute("SELECT is_active FROM person").fetchall() == [(None,)]
    assert layout(model, "employee")[-1] == ("is_active", "BOOLEAN", False)


# -- foreign-key columns ------------------------------------------------------------


@pytest.mark.parametrize(
    "reading, fk_on_source, holder, column_type, fk, text",
    [
        ("{Order} placed by {Customer}", True, "order", "VARCHAR",
         ("order", "cust", "customer", "cid"), "FK:cust"),
        ("{Order} placed by {Customer}", False, "customer", "BIGINT",
         ("customer", "cust", "order", "id"), "FKT:cust"),
        ("{Order} follows {Order}", False, "order", "BIGINT",
         ("order", "cust", "order", "id"), "FK:cust"),
    ],
)
def test_foreign_key_columns(model, queued, reading, fk_on_source, holder, column_type, fk, text):
    order = model.Concept("Order", identify_by={"id": Integer})
    customer = model.Concept("Customer", identify_by={"cid": String})
    reading = reading.replace("{Order}", str(order)).replace("{Customer}", str(customer))
    rel = Relationship(model, reading, mapped_to=ForeignKey("cust"), fk_on_source=fk_on_source)
    assert ("cust", column_type, False) in layout(model, holder)
    assert fk in fk_rows(queued)
    assert ("Order", rel.name, rel.target_concept_name, text) in rel_rows(queued)
    assert not any(t.startswith("rel_") for t in tables(model))


def test_foreign_key_relationship_on_a_subtype_registers_under_the_subtype(model, queued):
    order = model.Concept("Order", identify_by={"id": Integer})
    customer = model.Concept("Customer", identify_by={"id": Integer})
    rel = Relationship(model, f"{order} placed by {customer}", mapped_to=ForeignKey("cust"))
    model.Concept("BigOrder", extends=[order])
    assert ("BigOrder", rel.name, "Customer", "FKT:cust") in rel_rows(queued)


def test_failing_registration_leaves_the_storage(model, monkeypatch):
    def refuse(*args):
        raise RuntimeError("queue refused")

    monkeypatch.setattr(relationship_storage, "queue", refuse)
    person = model.Concept("Person", identify_by={"id": Integer})
    post = model.Concept("Post", identify_by={"id": Integer})
    model.Relationship(f"{person} likes {post}")
    model.Relationship(f"{person} has {{Primitive:String:nick}}")
    Relationship(model, f"{person} owns {post}", mapped_to=ForeignKey("owner"))
    assert {"rel_person_likes_post", "rel_person_nick"} <= tables(model)
    assert ("owner", "BIGINT", False) in layout(model, "post")


# -- bridges of concept-to-concept relationships --------------------------------------


CONCEPT_BRIDGES = [
    # reading, table, layout, mapping text
    (
        "{A} Likes {B}",
        "rel_person_Likes_post",
        [("source_id", "BIGINT", True), ("target_id", "VARCHAR", True)],
        "JT:rel_person_Likes_post:source_id:target_id@--k",
    ),
    (
        "{A} sold at {Store} to {B}",
        "rel_person_sold_to_post",
        [("source_id", "BIGINT", True), ("field_1", "VARCHAR", True), ("target_id", "VARCHAR", True)],
        "JT:rel_person_sold_to_post:source_id:target_id",
    ),
    (
        "{A} rated {B} on {Primitive:Date:day} in {Primitive:String:region} with {Primitive:Float:score}",
        "rel_person_rated_post",
        [("source_id", "BIGINT", True), ("target_id", "VARCHAR", True), ("day", "DATE", True),
         ("region", "VARCHAR", True), ("score", "DOUBLE", False)],
        "JT:rel_person_rated_post:source_id:target_id!day,region#score@--k",
    ),
]


@pytest.mark.parametrize("reading, table, columns, text", CONCEPT_BRIDGES)
def test_auto_named_bridge_layouts(model, queued, reading, table, columns, text):
    name = table[len("rel_person_"):-len("_post")]
    person = model.Concept("Person", table_name="Person", identify_by={"id": Integer})
    post = model.Concept("Post", table_name="Post", identify_by={"slug": String})
    store = model.Concept("Store", identify_by={"id": Integer})
    reading = reading.replace("{A}", str(person)).replace("{B}", str(post)).replace("{Store}", str(store))
    rel = model.Relationship(reading, short_name=name)
    assert layout(model, table) == columns
    assert rel.mapped_to is rel._concept_bridges["Person"] and rel.mapped_to.table_name == table
    assert ("Person", rel.name, "Post", text) in rel_rows(queued)
    assert (table, "source_id", "Person", "id") in fk_rows(queued)
    assert (table, "target_id", "Post", "slug") in fk_rows(queued)


def test_target_declared_later_gets_storage_then(model, queued):
    person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship(f"{person} likes {{Concept:Food}}")
    assert rel.mapped_to is None and not any(t.startswith("rel_") for t in tables(model))
    assert not rel_rows(queued)
    model.Concept("Food", identify_by={"id": Integer})
    assert "rel_person_likes_food" in tables(model)
    assert ("Person", "likes", "Food", "JT:rel_person_likes_food:source_id:target_id@--k") in rel_rows(queued)


def test_subtype_declared_later_with_bare_keys_gets_its_own_bridge(model, queued):
    person = model.Concept("Person", identify_by={"id": Integer})
    post = model.Concept("Post", identify_by={"id": Integer})
    rel = model.Relationship(f"{person} likes {post}")
    model.Concept("Employee", extends=[person])
    assert rel._concept_bridges["Employee"].table_name == "rel_employee_likes_post"
    assert rel.mapped_to.table_name == "rel_person_likes_post"
    assert ("Employee", "likes", "Post", "JT:rel_employee_likes_post:source_id:target_id@--k") in rel_rows(queued)
    assert ("rel_employee_likes_post", "source_id", "employee", "id") in fk_rows(queued)


def test_subtype_with_its_own_identity_qualifies_the_shared_bridge(model, queued):
    item = model.Concept("Item", identify_by={"id": Integer})
    food = model.Concept("Food", identify_by={"id": Integer})
    rel = model.Relationship(f"{item} likes {food}")
    assert layout(model, "rel_item_likes_food")[0] == ("source_id", "BIGINT", True)
    queued.clear()
    model.Concept("Widget", extends=[item], identify_by={"code": String})
    assert layout(model, "rel_item_likes_food") == [("source_id", "VARCHAR", True), ("target_id", "BIGINT", True)]
    assert {name: b.table_name for name, b in rel._concept_bridges.items()} == {
        "Item": "rel_item_likes_food", "Widget": "rel_item_likes_food"}
    assert all(b.source_qualified is True and b.target_qualified is False for b in rel._concept_bridges.values())
    assert rel.mapped_to is rel._concept_bridges["Item"]
    text = "JT:rel_item_likes_food:source_id:target_id@q-k"
    assert {("Item", "likes", "Food", text), ("Widget", "likes", "Food", text)} <= set(rel_rows(queued))
    assert ("rel_item_likes_food", "source_id") not in {p[:2] for p in fk_rows(queued)}


def test_qualifying_a_populated_bridge_is_refused(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    food = model.Concept("Food", identify_by={"id": Integer})
    model.Relationship(f"{item} likes {food}")
    model.con.execute("INSERT INTO rel_item_likes_food VALUES (1, 2)")
    with pytest.raises(ValueError, match=(
            "the bridge table 'rel_item_likes_food' already holds 1 row\\(s\\) with source_id BIGINT, "
            "but source_id VARCHAR is now required -- declaring a subtype of 'Item'")):
        model.Concept("Widget", extends=[item], identify_by={"code": String})
    assert model.con.execute("SELECT * FROM rel_item_likes_food").fetchall() == [(1, 2)]


def test_caller_join_table_is_resolved_and_never_claimed(model, queued):
    asset = model.Concept("Asset")
    model.Concept("Car", extends=[asset], identify_by={"vin": String})
    owner = model.Concept("Owner", identify_by={"id": Integer})
    given = JoinTable("owns", "owner_id", "asset_id")
    rel = Relationship(model, f"{owner} owns {asset}", mapped_to=given)
    assert given.source_qualified is None and given.target_qualified is None
    assert (rel.mapped_to.source_qualified, rel.mapped_to.target_qualified) == (False, True)
    assert layout(model, "owns") == [("owner_id", "BIGINT", True), ("asset_id", "VARCHAR", True)]
    assert not getattr(rel, "_concept_bridges", None) and not getattr(model, "_primitive_bridge_names", None)
    assert ("Owner", "owns", "Asset", "JT:owns:owner_id:asset_id@-qk") in rel_rows(queued)
    assert fk_rows(queued) == [("owns", "owner_id", "owner", "id")]


def test_rebinding_copies_bridge_rows_and_keeps_the_old_table(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    post = model.Concept("Post", identify_by={"id": Integer})
    rel = model.Relationship(f"{person} likes {post}")
    model.con.execute("INSERT INTO rel_person_likes_post VALUES (1, 10), (2, 20)")
    person.fans = rel
    assert model.con.execute("SELECT * FROM rel_person_fans_post ORDER BY 1").fetchall() == [(1, 10), (2, 20)]
    assert model.con.execute("SELECT count(*) FROM rel_person_likes_post").fetchone() == (2,)
    assert rel.mapped_to.table_name == "rel_person_fans_post"


def test_relationship_declared_after_subtypes_reaches_them(model):
    a = model.Concept("A", identify_by={"id": Integer})
    b = model.Concept("B", extends=[a])
    c = model.Concept("C", extends=[b])
    d = model.Concept("D", extends=[a])
    own = model.Relationship(f"{d} knows {{Primitive:String:knows}}")
    post = model.Concept("Post", identify_by={"id": Integer})
    assert concept_descendants(a) == [b, c, d]
    rel = model.Relationship(f"{a} knows {post}")
    for sub in (b, c):
        assert sub.properties["knows"] is rel and sub.__dict__["knows"].concept_ref is sub
    assert d.properties["knows"] is own
    assert not any(t.startswith("rel_b_") or t.startswith("rel_c_") for t in tables(model))
    assert rel.bridge_for("B") is rel.mapped_to


def test_concept_without_storage_only_marks_the_schema_dirty(model, queued):
    ghost = model.Concept("Ghost", sync=False)
    model._schema_dirty = False
    model.Relationship(f"{ghost} has {{Primitive:String:tag}}")
    assert model._schema_dirty is True and not rel_rows(queued)
    assert "rel_ghost_tag" not in tables(model)


# -- the extension's view, and reopening a file ------------------------------------


def declare_shapes(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    post = model.Concept("Post", identify_by={"id": Integer})
    person.likes = model.Relationship(f"{person} likes {post}")
    person.nick = model.Relationship(f"{person} has {{Primitive:String:nick}}")
    person.rated = model.Relationship(f"{person} rated {post} with {{Primitive:Float:score}}")
    Relationship(model, f"{post} written by {person}", mapped_to=ForeignKey("author"), fk_on_source=True)
    model.Relationship(f"{person} is active")
    model.Concept("Employee", extends=[person])
    return person


def test_every_shape_reaches_the_extension_catalog(model):
    declare_shapes(model)
    model.con.execute("SELECT 1").fetchall()  # issues the queued registrations
    found = {(r["source"], r["member"]): (r["target"], r["mapping"]) for r in catalog(model)["relationships"]}
    assert found[("Person", "likes")] == ("Post", "JT:rel_person_likes_post:source_id:target_id@--k")
    assert found[("Employee", "likes")] == ("Post", "JT:rel_employee_likes_post:source_id:target_id@--k")
    assert found[("Person", "nick")] == ("", "JV:rel_person_nick:source_id:nick")
    assert found[("Employee", "nick")] == ("", "JV:rel_employee_nick:source_id:nick")
    assert found[("Person", "rated")] == ("Post", "JT:rel_person_rated_post:source_id:target_id#score@--k")
    assert found[("Post", "written_by")] == ("Person", "FK:author")
    fks = {(f["child_table"], f["child_column"]) for f in catalog(model)["foreign_keys"]}
    assert {("post", "author"), ("rel_person_likes_post", "source_id"), ("rel_employee_likes_post", "target_id")} <= fks


def test_reopening_a_database_file_finds_the_same_bridges(sovra_extension_path, tmp_path):
    path = str(tmp_path / "shapes.db")
    first = Model(db_path=path)
    declare_shapes(first)
    first.con.execute("INSERT INTO rel_person_likes_post VALUES (1, 2)")
    first.con.execute("INSERT INTO rel_employee_nick VALUES (7, 'x')")
    made = {t for t in tables(first) if t.startswith("rel_")}
    first.con.close()
    del first

    again = Model(db_path=path)
    person = declare_shapes(again)
    assert {t for t in tables(again) if t.startswith("rel_")} == made
    assert again.con.execute("SELECT * FROM rel_person_likes_post").fetchall() == [(1, 2)]
    assert again.con.execute("SELECT * FROM rel_employee_nick").fetchall() == [(7, "x")]
    assert person.likes.prop_obj.mapped_to.table_name == "rel_person_likes_post"
    again.con.close()


# -- schema look-ups --------------------------------------------------------------


def test_schema_lookups_see_only_the_current_schema(model):
    con = model.con
    con.execute("CREATE SCHEMA other")
    con.execute("CREATE TABLE other.rel_x (source_id BIGINT, target_id BIGINT)")
    con.execute("INSERT INTO other.rel_x VALUES (1, 2)")
    assert bridge_key_column_cannot_be_qualified(model, "rel_x", "source_id") is False
    assert realign_auto_named_bridge_key_types(model, "rel_x", {"source_id": "VARCHAR"}, {}) is False
    assert con.execute("SELECT count(*) FROM other.rel_x").fetchone() == (1,)
    con.execute("CREATE TABLE main.rel_x (source_id BIGINT, target_id BIGINT)")
    assert bridge_key_column_cannot_be_qualified(model, "REL_X", "Source_Id") is True
    assert realign_auto_named_bridge_key_types(model, "rel_x", {"source_id": "VARCHAR"}, {}) is True
    assert con.execute("SELECT count(*) FROM other.rel_x").fetchone() == (1,)


def test_rows_copied_into_a_qualified_bridge_get_qualified_keys(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    food = model.Concept("Food", identify_by={"id": Integer})
    rel = model.Relationship(f"{item} likes {food}")
    gadget = model.Concept("Gadget", extends=[item])
    model.con.execute("INSERT INTO rel_gadget_likes_food VALUES (5, 1)")
    model.Concept("Widget", extends=[item], identify_by={"code": String})
    rel._sync_schema(gadget)  # the Gadget end now shares the qualified bridge of Item
    assert rel._concept_bridges["Gadget"].table_name == "rel_item_likes_food"
    assert model.con.execute("SELECT * FROM rel_item_likes_food").fetchall() == [("Gadget:5", 1)]
    assert model.con.execute("SELECT count(*) FROM rel_gadget_likes_food").fetchone() == (1,)

import duckdb
import pytest

from kelvo_duckdb.property_schema import (
    _index_column_defs_leading,
    _index_column_defs_trailing,
    _index_key_list,
    apply_required_not_null,
    get_descendants,
    sync_property_schema,
)
from kelvo_duckdb.relationship import ForeignKey, JoinTable
from kelvo_duckdb.types import Date, Float, Integer, Number, String
from test_schema_concept import cat, columns, flush, model, primary_key  # noqa: F401  (shared fixtures and probes)


TYPES = {"String": String, "Integer": Integer, "Float": Float, "Date": Date}


class _Names(dict):
    def __missing__(self, name):
        # a concept not declared yet is written as its placeholder text
        return type("Later", (), {"__format__": lambda self, fmt: "{Concept:" + name + (":" + fmt if fmt else "") + "}"})()


def declare(model, reading, **kw):
    """Declare a property from a reading written with concept and type names."""
    from kelvo_duckdb.property import Property

    names = _Names(TYPES, **dict(model._concepts.items()))
    names.update(kw.pop("types", {}))
    return Property(model, reading.format_map(names), **kw)


def nullable(con, table, column):
    return con.execute(
        "SELECT is_nullable FROM duckdb_columns() WHERE table_name = ? AND column_name = ?", [table, column]
    ).fetchone()[0]


# --- the three roads --------------------------------------------------------------------


@pytest.mark.parametrize(
    "typ, sql_type",
    [(String, "VARCHAR"), (Integer, "BIGINT"), (Float, "DOUBLE"), (Number.size(10, 2), "DECIMAL(10,2)")],
)
def test_column_road(cat, model, typ, sql_type):
    thing = model.Concept("Thing")
    declare(model, "{Thing} has {T:v}", types={"T": typ})
    assert columns(cat.con, "thing")[-1] == ("v", sql_type)
    flush(model)
    assert ("Thing", "v", "v") in cat.of("sovra_register_property")
    assert "v" in thing.properties


def test_column_road_on_an_existing_column_adds_nothing(cat, model):
    cat.con.execute("CREATE TABLE thing (id VARCHAR PRIMARY KEY, \"V\" INTEGER)")
    model.Concept("Thing")
    declare(model, "{Thing} has {String:v}")
    assert columns(cat.con, "thing") == [("id", "VARCHAR"), ("V", "INTEGER")]
    flush(model)
    assert ("Thing", "v", "v") in cat.of("sovra_register_property")


def test_foreign_key_road(cat, model):
    model.Concept("Person", identify_by={"code": Integer})
    model.Concept("Pair", identify_by={"a": String, "b": String})
    model.Concept("Order")
    declare(model, "{Order} placed by {Person:buyer}")
    declare(model, "{Order} for {Pair:pair}")
    assert columns(cat.con, "order")[1:] == [("buyer_id", "BIGINT"), ("pair_id", "VARCHAR")]
    flush(model)
    rels = cat.of("sovra_register_relationship")
    assert ("Order", "buyer", "Person", "FK:buyer_id") in rels
    assert ("Order", "pair", "Pair", "FK:pair_id") in rels
    fks = cat.of("sovra_register_fk")
    assert ("order", "buyer_id", "person", "code") in fks and ("order", "pair_id", "pair", "id") in fks


def test_concept_valued_property_waits_for_its_target(cat, model):
    model.Concept("Order")
    prop = declare(model, "{Order} placed by {Person:buyer}")
    assert [c for c, _ in columns(cat.con, "order")] == ["id"]
    assert sync_property_schema(prop, model._concepts["Order"]) is None
    model.Concept("Person", identify_by={"code": String})
    assert ("buyer_id", "VARCHAR") in columns(cat.con, "order")
    flush(model)
    assert ("order", "buyer_id", "person", "code") in cat.of("sovra_register_fk")


@pytest.mark.parametrize(
    "mapping, index, cols, pk, text, fks",
    [
        (
            JoinTable("likes", "a", "b"),
            False,
            [("a", "VARCHAR"), ("b", "BIGINT")],
            ["a", "b"],
            "JT:likes:a:b",
            [("likes", "a", "thing", "tid"), ("likes", "b", "person", "code")],
        ),
        (
            JoinTable("likes", "a", "b", source_qualified=True, target_qualified=False),
            False,
            [("a", "VARCHAR"), ("b", "BIGINT")],
            ["a", "b"],
            "JT:likes:a:b@q-",
            [("likes", "b", "person", "code")],
        ),
        (
            JoinTable("likes", "a", "b", source_qualified=True, target_qualified=True),
            False,
            [("a", "VARCHAR"), ("b", "VARCHAR")],
            ["a", "b"],
            "JT:likes:a:b@qq",
            [],
        ),
        (
            JoinTable("likes", "a", "b"),
            True,
            [("a", "VARCHAR"), ("b", "BIGINT"), ("day", "DATE"), ("store", "VARCHAR"), ("score", "DOUBLE")],
            ["a", "b", "day", "store"],
            "JT:likes:a:b!day,store#score",
            [("likes", "a", "thing", "tid"), ("likes", "b", "person", "code")],
        ),
    ],
)
def test_bridge_road(cat, model, mapping, index, cols, pk, text, fks):
    model.Concept("Person", identify_by={"code": Integer})
    model.Concept("Thing", identify_by={"tid": String})
    if index:
        reading = "{Thing} rates {Person:rated} on {Date:day} at {String:store} with {Float:score}"
    else:
        reading = "{Thing} likes {Person:rated}"
    prop = declare(model, reading, mapped_to=mapping)
    assert columns(cat.con, "likes") == cols
    assert primary_key(cat.con, "likes") == pk
    flush(model)
    assert ("Thing", prop.name, "Person", text) in cat.of("sovra_register_relationship")
    assert [f for f in cat.of("sovra_register_fk") if f[0] == "likes"] == fks


def test_existing_bridge_is_left_alone(cat, model):
    cat.con.execute("CREATE TABLE likes (x INTEGER)")
    model.Concept("Person")
    model.Concept("Thing")
    declare(model, "{Thing} likes {Person:liked}", mapped_to=JoinTable("likes", "a", "b"))
    assert columns(cat.con, "likes") == [("x", "INTEGER")]
    flush(model)
    assert ("Thing", "liked", "Person", "JT:likes:a:b") in cat.of("sovra_register_relationship")


@pytest.mark.parametrize("mapped_to", [None, "fk"])
def test_weighted_property_needs_a_bridge(cat, model, mapped_to):
    model.Concept("Person")
    model.Concept("Thing")
    mapping = ForeignKey("person_ref") if mapped_to == "fk" else None
    expected = (
        "needs an explicit mapped_to=JoinTable" if mapped_to is None else "has no column for the value"
    )
    with pytest.raises(ValueError, match=expected) as err:
        declare(model, "{Thing} rates {Person:rated} with {Float:score}", mapped_to=mapping)
    assert str(err.value).startswith("Property 'score' (source 'Thing', target 'Person') is a weighted-binary property")
    assert [c for c, _ in columns(cat.con, "thing")] == ["id"]


def test_unrecognized_mapping_is_refused(model):
    model.Concept("Person")
    model.Concept("Thing")
    prop = declare(model, "{Thing} has {Person:owner}")
    prop.mapped_to = "owner_id"
    prop._custom_mapping = True
    with pytest.raises(ValueError) as err:
        sync_property_schema(prop, model._concepts["Thing"])
    assert str(err.value) == (
        "Property 'owner' (source 'Thing', target 'Person') has an unrecognized mapped_to "
        "(str: 'owner_id') -- expected a ForeignKey or JoinTable instance."
    )


def test_unsynced_concept_gets_nothing(cat, model):
    thing = model.Concept("Thing", sync=False)
    prop = declare(model, "{Thing} has {String:v}", sync=False)
    assert sync_property_schema(prop, thing) is None
    assert columns(cat.con, "thing") == []
    flush(model)
    assert not [r for r in cat.of("sovra_register_property") if r[0] == "Thing"]


def test_type_text_is_validated_before_ddl(cat, model):
    from kelvo_duckdb.types import Type

    model.Concept("Thing")
    prop = declare(model, "{Thing} has {String:v}")
    prop.target_type = Type("Evil", "INT); DROP TABLE thing; --")
    model.con.execute("ALTER TABLE thing DROP COLUMN v")
    with pytest.raises(ValueError, match=r'^invalid thing\.v "INT\); DROP TABLE thing; --": disallowed'):
        sync_property_schema(prop, model._concepts["Thing"])
    assert columns(cat.con, "thing") == [("id", "VARCHAR")]


# --- required columns and guards --------------------------------------------------------


def test_required_column_becomes_not_null(cat, model):
    model.Concept("Thing")
    declare(model, "{Thing} has {String:v}", required=True)
    declare(model, "{Thing} has {String:w}")
    assert nullable(cat.con, "thing", "v") is False and nullable(cat.con, "thing", "w") is True
    with pytest.raises(duckdb.ConstraintException):
        cat.con.execute("INSERT INTO thing (id, v) VALUES ('1', NULL)")


def test_required_column_with_null_rows_is_refused(cat, model):
    model.Concept("Thing")
    cat.con.execute("ALTER TABLE thing ADD COLUMN v VARCHAR")
    cat.con.execute("INSERT INTO thing (id) VALUES ('1')")
    with pytest.raises(ValueError) as err:
        declare(model, "{Thing} has {String:v}", required=True)
    message = str(err.value)
    assert message.startswith("thing.v was declared required=True, but it could not be made NOT NULL: ")
    assert isinstance(err.value.__cause__, duckdb.Error)
    if "NOT NULL" in str(err.value.__cause__):
        assert message.endswith(
            ". The usual cause is that the column already contains NULL rows -- declare the property "
            "before loading data, or fix the rows that have no value for it."
        )


def test_not_null_error_without_hint():
    class Con:
        def execute(self, sql):
            raise RuntimeError("disk full")

    prop = type("P", (), {"required": True, "model": type("M", (), {"con": Con()})()})()
    with pytest.raises(ValueError) as err:
        apply_required_not_null(prop, "t", "c")
    assert str(err.value) == "t.c was declared required=True, but it could not be made NOT NULL: disk full."


def test_required_foreign_key_is_not_null_before_its_registration(cat, model):
    seen = {}

    def record_nullability(child, col, parent, pcol):
        # the stand-in reads the child column's nullability as the extension does
        seen[(child, col)] = nullable(cat.con.cursor(), child, col)
        return True

    cat.con.remove_function("sovra_register_fk")
    from duckdb.sqltypes import BOOLEAN, VARCHAR

    cat.con.create_function("sovra_register_fk", record_nullability, [VARCHAR] * 4, BOOLEAN, side_effects=True)
    model.Concept("Person", identify_by={"code": String})
    model.Concept("Order")
    declare(model, "{Order} placed by {Person:buyer}", required=True)
    flush(model)
    assert seen == {("order", "buyer_id"): False}


@pytest.mark.parametrize("column, refused", [("A", True), ("b", True), ("pair_ref", False)])
def test_fk_column_named_like_a_composite_key_is_refused(cat, model, column, refused):
    model.Concept("Pair", identify_by={"a": String, "b": String})
    model.Concept("Thing")
    run = lambda: declare(model, "{Thing} has {Pair:pair}", mapped_to=ForeignKey(column))  # noqa: E731
    if not refused:
        run()
        assert (column, "VARCHAR") in columns(cat.con, "thing")
        return
    with pytest.raises(ValueError) as err:
        run()
    assert str(err.value) == (
        "Property 'pair' maps to column " + repr(column) + ", the same name as one of 'Pair''s OWN identity "
        "columns -- but 'Pair''s identity is composite (['a', 'b']), so a single column can't express a "
        "reference to it. Composite-key foreign key references aren't supported yet -- reference the "
        "target through a separately-named column instead."
    )
    assert column not in [c for c, _ in columns(cat.con, "thing")]


@pytest.mark.parametrize(
    "real_columns, hint, has",
    [('"Date received" VARCHAR, x INTEGER', " -- 'Date received' comes close, but it cannot be a key name; renaming "
      'the column (ALTER TABLE "complaint" RENAME COLUMN "Date received" TO "date_received") keys the concept as '
      "declared.", "x"),
     ("x INTEGER", ".", "x")],
)
def test_missing_identity_column_on_existing_table_is_refused(cat, model, real_columns, hint, has):
    cat.con.execute("CREATE TABLE complaint (" + real_columns + ")")
    with pytest.raises(ValueError) as err:
        model.Concept("Complaint", identify_by={"date_received": String})
    assert str(err.value) == (
        "identify_by key 'date_received' on concept 'Complaint' has no matching column 'date_received' "
        "on the existing table 'complaint'" + hint + " m.Concept('Complaint', identify_by={'date_received': "
        "String}) is refused and leaves nothing behind. Key the concept by a column the table has (" + has
        + "), or give it table_name=... naming a new table to keep it in a table of its own."
    )
    assert "date_received" not in [c for c, _ in columns(cat.con, "complaint")]


def test_non_identity_column_may_be_added_to_an_existing_table(cat, model):
    cat.con.execute("CREATE TABLE complaint (id VARCHAR)")
    model.Concept("Complaint")
    declare(model, "{Complaint} has {String:note}")
    assert ("note", "VARCHAR") in columns(cat.con, "complaint")


# --- subtypes ------------------------------------------------------------------------------


def test_property_reaches_existing_subtypes(cat, model):
    from kelvo_duckdb.expression import PropertyReference

    base = model.Concept("Base")
    mid = model.Concept("Mid", extends=[base])
    leaf = model.Concept("Leaf", extends=[mid])
    model.Concept("Person", identify_by={"code": Integer})
    declare(model, "{Base} has {Integer:n}")
    declare(model, "{Base} owned by {Person:owner}")
    for table in ("mid", "leaf"):
        assert ("n", "BIGINT") in columns(cat.con, table) and ("owner_id", "BIGINT") in columns(cat.con, table)
    assert isinstance(leaf.__dict__.get("n"), PropertyReference) and leaf.properties["n"] is base.properties["n"]
    flush(model)
    props = cat.of("sovra_register_property")
    assert ("Mid", "n", "n") in props and ("Leaf", "n", "n") in props
    assert ("Leaf", "owner", "Person", "FK:owner_id") in cat.of("sovra_register_relationship")
    assert ("leaf", "owner_id", "person", "code") in cat.of("sovra_register_fk")


def test_subtype_keeps_its_own_member(cat, model):
    base = model.Concept("Base")
    sub = model.Concept("Sub", extends=[base])
    own = declare(model, "{Sub} has {String:n}")
    declare(model, "{Base} has {String:n}")
    assert sub.properties["n"] is own


def test_bridge_property_is_attached_to_subtypes_without_registration(cat, model):
    model.Concept("Person")
    base = model.Concept("Base")
    sub = model.Concept("Sub", extends=[base])
    prop = declare(model, "{Base} likes {Person:liked}", mapped_to=JoinTable("likes", "a", "b"))
    assert sub.properties["liked"] is prop
    flush(model)
    assert [r for r in cat.of("sovra_register_relationship") if r[0] == "Sub"] == []


def _bare(name, extends=()):
    return type("C", (), {"_concept_name": name, "extends": list(extends)})()


def test_get_descendants_walk():
    a = _bare("A")
    b = _bare("B", [a])
    c = _bare("C", [a])
    d = _bare("D", [b, c])
    e = _bare("E")
    f = _bare("F")
    e.extends, f.extends = [f], [e]  # a cycle that never reaches A
    registry = {x._concept_name: x for x in (d, b, a, c, e, f)}
    model = type("M", (), {"_concepts": registry})()
    for x in registry.values():
        x.model = model
    assert get_descendants(a) == [d, b, c]
    assert get_descendants(b) == [d]
    assert get_descendants(d) == []
    assert get_descendants(e) == [f]


@pytest.mark.parametrize(
    "cols, leading, trailing, keys",
    [
        ([], "", "", ""),
        ([("a", "DATE"), ("b", "VARCHAR")], ', "a" DATE, "b" VARCHAR', '"a" DATE, "b" VARCHAR, ', ', "a", "b"'),
        ([('q"x', "BIGINT")], ', "q""x" BIGINT', '"q""x" BIGINT, ', ', "q""x"'),
    ],
)
def test_index_column_fragments(cols, leading, trailing, keys):
    assert "".join(_index_column_defs_leading(cols)) == leading
    assert "".join(_index_column_defs_trailing(cols)) == trailing
    assert "".join(_index_key_list(cols)) == keys

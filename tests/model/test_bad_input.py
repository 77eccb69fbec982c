"""Careless and hostile input at declaration and definition time.

Every case is refused with the error type and a message that names the call
and what to write instead, and leaves the database (its tables, their
columns and rows) and the model's registries exactly as they were.
"""

import json
import re
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import not_
from kelvo_duckdb.expression import MAX_EXPRESSION_DEPTH
from kelvo_duckdb.model import Model
from kelvo_duckdb.model_state import kept_of
from kelvo_duckdb.relationship import ForeignKey, JoinTable
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String


def _new_model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Model()


@pytest.fixture
def shop(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, other = _new_model(), _new_model()
    Product = m.Concept("Product", identify_by={"code": String})
    Product.price = m.Property(f"{Product} has {Float:price}")
    Item = m.Concept("Item", identify_by={"n": Integer})
    Item.w = m.Property(f"{Item} has {Float:w}")
    Item.k = m.Property(f"{Item} has {Integer:k}")
    m.define(Product.new(code="a", price=2.5), Item.new(n=1, w=0.5, k=3))
    m.con.execute("CREATE TABLE pre (x INT, y INT, z INT)")
    OtherProduct = other.Concept("Product", identify_by={"code": String})
    OtherProduct.price = other.Property(f"{OtherProduct} has {Float:price}")
    other.define(OtherProduct.new(code="b", price=7.0))
    env = {"m": m, "other": other, "P": Product, "I": Item, "OP": OtherProduct}
    yield env
    m.con.close()
    other.con.close()


def _snapshot(m):
    """Tables with their columns and rows, and the model's registries."""
    con = m.con
    tables = {}
    for (name,) in con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() ORDER BY 1"
    ).fetchall():
        columns = con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? "
            "AND database_name = current_database() ORDER BY column_index",
            [name],
        ).fetchall()
        rows = con.execute('SELECT * FROM "' + name.replace('"', '""') + '"').fetchall()
        tables[name] = (columns, sorted(map(repr, rows)))
    registries = {
        "concepts": {
            name: (id(c), {k: id(p) for k, p in c.properties.items()}, dict(c.identify_by))
            for name, c in m._concepts.items()
        },
        "views": dict(m.views),
        "constraints": dict(m.constraints),
        "rules": list(m.datalog_rules),
        "pending": list(m._pending_rules),
        "requirements": list(m.requirements),
    }
    return tables, registries


def _assert_refused(shop, case, kind, fragment):
    m = shop["m"]
    before = _snapshot(m), _snapshot(shop["other"])
    with pytest.raises(kind) as err:
        case(shop)
    assert fragment in str(err.value)
    assert (_snapshot(m), _snapshot(shop["other"])) == before


# -- 1. objects of one model used in another ------------------------------------


@pytest.mark.parametrize(
    "case, fragment",
    [
        (lambda s: s["m"].where(s["OP"].ref().price > 0), "where(...) on model"),
        (lambda s: s["m"].where(s["P"].price > 0).select(s["OP"].code), "select(...) on model"),
        (lambda s: s["m"].select(s["OP"].code, s["P"].code), "select(...) on model"),
        (lambda s: s["m"].define(s["OP"].new(code="z", price=1.0)), "define(...) on model"),
        (
            lambda s: s["m"].define(s["P"].new(code="y"), s["OP"].new(code="z")),
            "define(...) on model",
        ),
        (lambda s: s["m"].where(s["P"].price > 1).define(s["OP"].new(code="z")), "define(...) on model"),
    ],
    ids=["where", "select-after-where", "select-mixed", "define-new", "define-mixed", "rule-head"],
)
def test_objects_of_another_model_are_refused(shop, case, fragment):
    _assert_refused(shop, case, ValueError, fragment)
    # The model still answers from its own rows.
    m, P = shop["m"], shop["P"]
    assert m.where(P.price > 0).select(P.code).to_df()["code"].tolist() == ["a"]


# -- 2. readings and concept names ----------------------------------------------


@pytest.mark.parametrize(
    "case, kind, fragment",
    [
        (lambda s: s["m"].Property(f"{s['P']} has {Float:p r}"), ValueError, "{Float:p_r}"),
        (lambda s: s["m"].Property(""), ValueError, "empty reading"),
        (lambda s: s["m"].Property("just words"), ValueError, "names no concept and no type"),
        (lambda s: s["m"].Property("{Bogus:x}"), ValueError, "neither a concept nor a type"),
        (lambda s: s["m"].Property(str(s["P"]) + " has {Primitive:Float:x"), ValueError, "unbalanced brace"),
        (lambda s: s["m"].Property(f"{s['P']} has {{Primitive:Flaot:x}}"), ValueError, "Did you mean 'Float'"),
        (lambda s: s["m"].Property(None), TypeError, "takes the reading as text"),
        (lambda s: s["m"].Relationship(f"{s['P']} likes {{Concept:Item:best one}}"), ValueError, "{Item:best_one}"),
        (lambda s: s["m"].Concept(""), ValueError, "a concept needs a name"),
        (lambda s: s["m"].Concept("   "), ValueError, "a concept needs a name"),
        (lambda s: s["m"].Concept("Order Line"), ValueError, "Concept('Order_Line')"),
        (lambda s: s["m"].Concept("it's"), ValueError, "letters, digits and"),
        (lambda s: s["m"].Concept('say"what'), ValueError, "letters, digits and"),
        (lambda s: s["m"].Concept("a:b"), ValueError, "letters, digits and"),
        (lambda s: s["m"].Concept("a]b"), ValueError, "letters, digits and"),
        (lambda s: s["m"].Concept("50%"), ValueError, "letters, digits and"),
        (lambda s: s["m"].Concept("Q", identify_by={"code": "Strnig"}), TypeError, "neither a primitive type"),
        (lambda s: s["m"].Concept("Q", identify_by={"the code": String}), ValueError, "is not a member name"),
    ],
    ids=[
        "role-with-blank", "empty", "words-only", "bogus-placeholder", "unbalanced", "unknown-type",
        "not-text", "relationship-role-with-blank", "empty-name", "blank-name", "name-with-blank",
        "single-quote", "double-quote", "colon", "bracket", "percent", "unknown-key-type",
        "key-with-blank",
    ],
)
def test_readings_and_names_outside_the_grammar_are_refused(shop, case, kind, fragment):
    _assert_refused(shop, case, kind, fragment)


# -- 3. define() takes facts and rules ------------------------------------------


@pytest.mark.parametrize(
    "case, fragment",
    [
        (lambda s: s["m"].define([s["P"].new(code="z")]), "define(*facts)"),
        (lambda s: s["m"].define(None), "got NoneType"),
        (lambda s: s["m"].define(3), "got int"),
        (lambda s: s["m"].define("Product"), "got str"),
        (lambda s: s["m"].define(s["P"]), "write Product.new(key=...)"),
        (lambda s: s["m"].define(s["P"].new(code="z"), None), "got NoneType"),
        (lambda s: s["m"].define(x for x in [s["P"].new(code="z")]), "define(*facts)"),
    ],
    ids=["list", "none", "number", "string", "bare-concept", "fact-then-none", "generator"],
)
def test_define_refuses_what_is_not_a_fact_or_rule(shop, case, fragment):
    _assert_refused(shop, case, TypeError, fragment)


# -- 4. relationships mapped onto existing tables --------------------------------


@pytest.mark.parametrize(
    "case, fragment",
    [
        (
            lambda s: s["m"].Relationship(
                f"{s['P']} likes {s['P']:other}", mapped_to=JoinTable("pre", "x", "y")
            ),
            "has the columns (x INTEGER, y INTEGER, z INTEGER)",
        ),
        (
            lambda s: s["m"].Relationship(
                f"{s['P']} likes {s['P']:other}", mapped_to=JoinTable("pre", "x", "w")
            ),
            "w is missing",
        ),
        (
            lambda s: s["m"].Relationship(
                f"{s['P']} likes {s['P']:other}", mapped_to=JoinTable("product", "code", "price")
            ),
            "names the table of the concept Product",
        ),
        (
            lambda s: s["m"].Relationship(
                f"{s['P']} likes {s['I']}", mapped_to=JoinTable("ITEM", "a", "b")
            ),
            "names the table of the concept Item",
        ),
        (
            lambda s: s["m"].Property(
                f"{s['P']} has {s['I']:best}", mapped_to=JoinTable("item", "a", "b")
            ),
            "names the table of the concept Item",
        ),
    ],
    ids=["wrong-key-types", "missing-column", "concept-table", "concept-table-any-case", "property"],
)
def test_join_table_never_rewrites_a_table(shop, case, fragment):
    _assert_refused(shop, case, ValueError, fragment)


def test_join_table_of_the_right_shape_is_used_as_it_stands(shop):
    m, P = shop["m"], shop["P"]
    m.con.execute("CREATE TABLE likes_tbl (src VARCHAR, dst VARCHAR, note INT DEFAULT 1)")
    P.likes = m.Relationship(f"{P} likes {P:other}", mapped_to=JoinTable("likes_tbl", "src", "dst"))
    m.define(P.new(code="b", price=1.0))
    m.define(P.likes(P.lookup(code="a"), P.lookup(code="b")))
    assert m.con.execute("SELECT src, dst, note FROM likes_tbl").fetchall() == [("a", "b", 1)]


# -- 5. values that do not fit the declared type --------------------------------


@pytest.mark.parametrize(
    "case, fragment",
    [
        (lambda s: s["m"].define(s["I"].new(n=1.7)), "not a whole number"),
        (lambda s: s["m"].define(s["I"].new(n=2, w=10**400)), "beyond the range of a double"),
        (lambda s: s["m"].define(s["I"].new(n=2, k=True)), "is a boolean"),
        (lambda s: s["m"].define(s["I"].new(n=False)), "is a boolean"),
        (lambda s: s["m"].define(s["I"].new(n=2**70)), "outside its range"),
        (lambda s: s["m"].define(s["I"].new(n=float("nan"))), "not a whole number"),
        (lambda s: s["m"].define(s["I"].k(s["I"].lookup(n=1), 2.5)), "not a whole number"),
        (lambda s: s["m"].define(s["I"].w(s["I"].lookup(n=1), True)), "is a boolean"),
        (lambda s: s["m"].define(s["P"].new(code="x\x00y")), "NUL character"),
    ],
    ids=[
        "fraction-for-integer-key", "huge-int-for-float", "bool-for-integer", "bool-for-key",
        "past-bigint", "nan-for-integer-key", "property-call-fraction", "property-call-bool",
        "nul-in-text",
    ],
)
def test_values_that_do_not_fit_are_refused_not_coerced(shop, case, fragment):
    _assert_refused(shop, case, ValueError, fragment)


def test_values_that_fit_are_stored_as_given(shop):
    m, I = shop["m"], shop["I"]
    m.define(I.new(n=2.0, w=10**20, k=-(2**63)), I.new(n=3, w=float("inf")))
    rows = m.con.execute("SELECT n, w, k FROM item WHERE n > 1 ORDER BY n").fetchall()
    assert rows == [(2, 1e20, -(2**63)), (3, float("inf"), None)]


# -- 6. redeclarations -----------------------------------------------------------


@pytest.mark.parametrize(
    "case, fragment",
    [
        (
            lambda s: s["m"].Concept("Product", identify_by={"sku": Integer}),
            "already declared in this model with identify_by={'code': String}",
        ),
        (
            lambda s: s["m"].Concept("Product", identify_by={"code": Integer}),
            "identify_by={'code': String}",
        ),
        (lambda s: s["m"].Property(f"{s['P']} has {Integer:price}"), "holding type Float, not type Integer"),
        (lambda s: s["m"].Property(f"{s['P']} has {s['I']:price}"), "holding type Float, not concept Item"),
    ],
    ids=["other-identity", "other-key-type", "property-other-type", "property-now-concept"],
)
def test_redeclaring_with_another_shape_is_refused(shop, case, fragment):
    _assert_refused(shop, case, ValueError, fragment)


def test_redeclaring_the_same_shape_is_accepted(shop):
    m, P = shop["m"], shop["P"]
    assert m.Concept("Product", identify_by={"code": String}) is P
    assert m.Concept("Product") is P
    m.Property(f"{P} has {Float:price}")
    m.define(P.new(code="c", price=1.25))
    assert m.con.execute("SELECT price FROM product WHERE code = 'c'").fetchall() == [(1.25,)]


# -- 7. clear messages instead of internal ones ---------------------------------


def _deep_chain(s):
    e = s["P"].price
    for _ in range(5000):
        e = e + 1
    return e


@pytest.mark.parametrize(
    "case, kind, fragment",
    [
        (lambda s: s["m"].where(s["P"].price == None), ValueError, "not_("),  # noqa: E711
        (lambda s: s["m"].where(s["P"].price != None), ValueError, ".as_bool()"),  # noqa: E711
        (
            lambda s: s["m"].where(s["P"].code == "a").where(not_((s["P"].price == None) | (s["P"].price > 1))),  # noqa: E711
            ValueError,
            "presence test",
        ),
        (lambda s: s["m"].select((s["I"].k != None).alias("has_k")), ValueError, "presence test"),  # noqa: E711
        (lambda s: s["m"].where(s["P"].price > None), ValueError, "neither smaller nor greater"),  # noqa: E711
        (lambda s: s["m"].where(None <= s["m"].select(agg.max(s["P"].price))), ValueError, "presence test"),  # noqa: E711
        (lambda s: s["m"].Concept(None), TypeError, "write e.g. Concept('Product')"),
        (lambda s: s["m"].Concept(42), TypeError, "takes the concept's name as text"),
        (lambda s: s["m"].Concept("Q", identify_by=["code"]), TypeError, "identify_by={'code': String}"),
        (lambda s: s["m"].Concept("Q", identify_by="code"), TypeError, "identify_by={'code': String}"),
        (lambda s: s["m"].data(None), TypeError, "model.data(...) takes a pandas DataFrame"),
        (lambda s: s["m"].Property(f"{s['P']} has {String:select}"), ValueError, "short_name='select_'"),
        (lambda s: s["m"].Property(f"{s['P']} has {Float:new}"), ValueError, "new(...) operation"),
        (lambda s: s["m"].Relationship(f"{s['P']} where {s['I']:where}"), ValueError, "'where' cannot be"),
        (lambda s: s["m"].Concept("Q", identify_by={"lookup": String}), ValueError, "'lookup' cannot be"),
        (_deep_chain, ValueError, f"more than {MAX_EXPRESSION_DEPTH} deep"),
    ],
    ids=[
        "eq-none", "ne-none", "nested-eq-none", "select-ne-none", "gt-none", "query-ge-none", "concept-none", "concept-number",
        "identify-by-list", "identify-by-text", "data-none", "member-select", "member-new",
        "relationship-where", "key-lookup", "deep-chain",
    ],
)
def test_clear_messages_for_misuse(shop, case, kind, fragment):
    _assert_refused(shop, case, kind, fragment)


# -- 8. declarations whose storage is refused -------------------------------------

_NOT_NULL_TAIL = (
    " The usual cause is that the column already contains NULL rows -- declare the property before loading "
    "data, or fix the rows that have no value for it."
)
_WEIGHTED = "Property 'score' (source 'Product', target 'Item') is a weighted-binary property (2 concepts + 1 value)"

_INDEX_REPEATS = (
    "Relationship '{name}' declares an index role 'source_id', but its bridge table '{table}' already has a column "
    "of that name (an endpoint key or the value). Index roles become real columns beside them, so the name has to "
    "be distinct -- rename the role in the reading."
)

def _duckdb_refusal(statement):
    """The first line of DuckDB's error for ``statement`` on a table ``t`` of a database of its own, as the
    running release words it (releases word some errors differently)."""
    con = duckdb.connect()
    try:
        con.execute("CREATE TABLE t (a INTEGER)")
        with pytest.raises(duckdb.Error) as refused:
            con.execute(statement)
    finally:
        con.close()
    return str(refused.value).splitlines()[0]


_NOT_ADDED = ", and it cannot be added there: " + _duckdb_refusal('ALTER TABLE t ADD COLUMN "" VARCHAR') \
    + ". Map the {what} onto " \
    "a column the table has: mapped_to=ForeignKey(...) naming it, or mapped_to=JoinTable(table_name, src_key, " \
    "tgt_key) for a table of its own."

# Each case: a declaration refused once storage synchronisation has begun, and its whole message.
REFUSED_STORAGE = {
    "a required column of a concept that has rows": (
        lambda s: s["m"].Property(f"{s['P']} has {Integer:stock}", required=True),
        "product.stock was declared required=True, but it could not be made NOT NULL: Constraint Error: NOT NULL "
        "constraint failed: product.stock. m.Property('{Product} has {Integer:stock}', required=True) is refused "
        "and leaves nothing behind; without required=True the property allows entities without a value."
        + _NOT_NULL_TAIL),
    "a required foreign key of a concept that has rows": (
        lambda s: s["m"].Property(f"{s['P']} made by {s['I']:maker}", required=True),
        "product.maker_id was declared required=True, but it could not be made NOT NULL: Constraint Error: NOT "
        "NULL constraint failed: product.maker_id. m.Property('{Product} made by {Item:maker}', required=True) is "
        "refused and leaves nothing behind; without required=True the property allows entities without a value."
        + _NOT_NULL_TAIL),
    "a property mapped onto a column the table cannot take": (
        lambda s: s["m"].Property(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("")),
        "m.Property('{Product} made by {Item:maker}', mapped_to=ForeignKey('')): the column '' is not on "
        "'product' (it has code, price)" + _NOT_ADDED.format(what="property")),
    "a relationship mapped onto a column the table cannot take": (
        lambda s: s["m"].Relationship(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("")),
        "m.Relationship('{Product} made by {Item:maker}', mapped_to=ForeignKey('')): the column '' is not on "
        "'item' (it has n, w, k)" + _NOT_ADDED.format(what="relationship")),
    "a weighted property without a bridge": (
        lambda s: s["m"].Property(f"{s['P']} pairs {s['I']:item} with {Float:score}"),
        _WEIGHTED + " and needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't "
        "safe here since multiple weighted properties often share the same value-role name."),
    "a weighted property mapped to a foreign key": (
        lambda s: s["m"].Property(f"{s['P']} pairs {s['I']:item} with {Float:score}", mapped_to=ForeignKey("i")),
        _WEIGHTED + ", but mapped_to=ForeignKey(...) has no column for the value -- use mapped_to=JoinTable("
        "table_name, src_key, tgt_key) instead."),
    "an indexed property whose index repeats a bridge column": (
        lambda s: s["m"].Property(f"{s['P']} on {Integer:source_id} has {Float:cost}"),
        _INDEX_REPEATS.format(name="cost", table="rel_product_cost")),
    "a weighted relationship whose value type is no type": (
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {{Primitive:Flaot:score}}"),
        "Unrecognized primitive type name 'Flaot'. Did you mean 'Float'? Valid names: Boolean, Date, DateTime, "
        "Float, Integer, String."),
    "a weighted relationship whose value is wider than a decimal holds": (
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {{Primitive:Number.size(40,2):score}}"),
        "'Number.size(40,2)' needs integer precision from 1 to 38 and an integer scale from 0 to the precision "
        "(DuckDB's DECIMAL limits); got precision 40 and scale 2. Write e.g. Number.size(18, 2)."),
    "a value relationship whose index repeats a bridge column": (
        lambda s: s["m"].Relationship(f"{s['P']} on {Integer:source_id} tagged {String:tag}"),
        _INDEX_REPEATS.format(name="tag", table="rel_product_tag")),
}


@pytest.mark.parametrize("case", list(REFUSED_STORAGE), ids=list(REFUSED_STORAGE))
def test_a_refused_declaration_leaves_no_member_and_no_storage(shop, case):
    declare, message = REFUSED_STORAGE[case]
    m, P = shop["m"], shop["P"]
    before = _snapshot(m), _snapshot(shop["other"]), dict(vars(P))
    with pytest.raises(ValueError) as err:
        declare(shop)
    assert str(err.value) == message
    assert (_snapshot(m), _snapshot(shop["other"]), dict(vars(P))) == before


# Each case: a refused declaration, then the name declared as the model needs it, a fact through it, and
# hand SQL with the rows it answers.
DECLARED_AGAIN = {
    "a foreign key onto a column of its own": (
        lambda s: s["m"].Property(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("")),
        lambda s: s["m"].Property(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("maker_n")),
        lambda s, maker: maker(s["P"].lookup(code="a"), s["I"].lookup(n=1)),
        "SELECT code, maker_n FROM product WHERE maker_n IS NOT NULL", [("a", 1)]),
    "a relationship onto a column of its own": (
        lambda s: s["m"].Relationship(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("")),
        lambda s: s["m"].Relationship(f"{s['P']} made by {s['I']:maker}", mapped_to=ForeignKey("product_code")),
        lambda s, maker: maker(s["P"].lookup(code="a"), s["I"].lookup(n=1)),
        "SELECT n, product_code FROM item", [(1, "a")]),
    "a column of another type": (
        lambda s: s["m"].Property(f"{s['P']} has {Integer:stock}", required=True),
        lambda s: s["m"].Property(f"{s['P']} has {String:stock}"),
        lambda s, stock: stock(s["P"].lookup(code="a"), "many"),
        "SELECT code, stock FROM product WHERE stock IS NOT NULL", [("a", "many")]),
    "a weighted property in a bridge": (
        lambda s: s["m"].Property(f"{s['P']} pairs {s['I']:item} with {Float:score}"),
        lambda s: s["m"].Property(f"{s['P']} pairs {s['I']:item} with {Float:score}",
                                  mapped_to=JoinTable("pairs", "product", "item")),
        lambda s, pairs: pairs(s["P"].lookup(code="a"), s["I"].lookup(n=1), 0.25),
        "SELECT product, item, score FROM pairs", [("a", 1, 0.25)]),
    "an indexed property with another index": (
        lambda s: s["m"].Property(f"{s['P']} on {Integer:source_id} has {Float:cost}"),
        lambda s: s["m"].Property(f"{s['P']} on {Integer:day} has {Float:cost}"),
        lambda s, cost: cost(s["P"].lookup(code="a"), 3, 1.5),
        "SELECT source_id, day, cost FROM rel_product_cost", [("a", 3, 1.5)]),
    "a weighted relationship with a value type": (
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {{Primitive:Flaot:score}}"),
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {Float:score}"),
        lambda s, pairs: pairs(s["P"].lookup(code="a"), s["I"].lookup(n=1), 0.25),
        "SELECT source_id, target_id, score FROM rel_product_item_item", [("a", 1, 0.25)]),
    "a weighted relationship with a narrower decimal": (
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {{Primitive:Number.size(40,2):score}}"),
        lambda s: s["m"].Relationship(f"{s['P']} pairs {s['I']:item} with {{Primitive:Number.size(18,2):score}}"),
        lambda s, pairs: pairs(s["P"].lookup(code="a"), s["I"].lookup(n=1), 0.25),
        "SELECT source_id, target_id, CAST(score AS DOUBLE) FROM rel_product_item_item", [("a", 1, 0.25)]),
    "a value relationship with another index": (
        lambda s: s["m"].Relationship(f"{s['P']} on {Integer:source_id} tagged {String:tag}"),
        lambda s: s["m"].Relationship(f"{s['P']} on {Integer:day} tagged {String:tag}"),
        lambda s, tag: tag(s["P"].lookup(code="a"), 3, "new"),
        "SELECT source_id, day, tag FROM rel_product_tag", [("a", 3, "new")]),
}


@pytest.mark.parametrize("case", list(DECLARED_AGAIN), ids=list(DECLARED_AGAIN))
def test_the_name_of_a_refused_declaration_is_free_for_the_next(shop, case):
    refused, declared, fact, sql, expected = DECLARED_AGAIN[case]
    m, P = shop["m"], shop["P"]
    # A rule defined before the refusal still follows the facts after it.
    dear = m.Relationship(f"{P} is dear")
    m.where(P.price > 2).define(dear(P))
    with pytest.raises(ValueError):
        refused(shop)
    prop = declared(shop)
    m.define(fact(shop, prop), P.new(code="z", price=9.0))
    p = P.ref()
    assert sorted(m.where(dear(p)).select(p.code).to_df()["code"]) == ["a", "z"]
    assert m.con.execute(sql).fetchall() == expected


def test_a_refused_declaration_leaves_no_member_on_subtypes(sovra_extension_path):
    m = _new_model()
    A = m.Concept("A", identify_by={"id": Integer})
    Sub = m.Concept("Sub", extends=[A])
    m.define(Sub.new(id=1))
    tables = _snapshot(m)
    with pytest.raises(ValueError) as err:
        m.Property(f"{A} has {Integer:v}", required=True)
    assert str(err.value).startswith("sub.v was declared required=True, but it could not be made NOT NULL: ")
    assert _snapshot(m) == tables
    assert "v" not in vars(A) and "v" not in vars(Sub)
    m.Property(f"{A} has {String:v}")
    m.define(Sub.lookup(id=1).v("x"))
    assert m.con.execute("SELECT id, v FROM sub").fetchall() == [(1, "x")]
    m.con.close()


def test_a_value_relationship_refused_on_a_subtype_leaves_no_bridge(sovra_extension_path):
    m = _new_model()
    A = m.Concept("A", identify_by={"id": Integer})
    Sub = m.Concept("Sub", extends=[A])
    m.Relationship(f"{Sub} tagged {String:tag}")
    m.define(Sub.new(id=1))
    tables = _snapshot(m)
    with pytest.raises(ValueError) as err:
        m.Relationship(f"{A} tagged {String:tag}")
    # The registration queued for A's own bridge before the subtype's was refused is withdrawn.
    pending = kept_of(m).pending_catalog_batch
    assert pending is None or pending.calls() == ()
    assert str(err.value).startswith(
        "Relationship 'tag' on 'Sub' would reuse the auto-named bridge table 'rel_sub_tag', which another "
        "relationship already claims.")
    assert _snapshot(m) == tables and "tag" not in vars(A)
    tag = m.Relationship(f"{A} tagged {String:tag}", mapped_to=JoinTable("a_tags", "a", "tag"))
    m.define(tag(A.new(id=2), "x"))
    assert m.con.execute("SELECT a, tag FROM a_tags").fetchall() == [(2, "x")]
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'rel_a_tag'").fetchone() == (0,)
    m.con.close()


def test_a_relationship_refused_when_assigned_to_its_concept_leaves_nothing(sovra_extension_path):
    m = _new_model()
    # Declared before its concept exists, so it is bound by the assignment.
    early = m.Relationship("{Concept:Later} on {Primitive:Integer:source_id} tagged {Primitive:String:tag}")
    Later = m.Concept("Later", identify_by={"id": Integer})
    tables = _snapshot(m)
    with pytest.raises(ValueError) as err:
        Later.tag = early
    assert str(err.value) == _INDEX_REPEATS.format(name="tag", table="rel_later_tag")
    assert _snapshot(m) == tables and "tag" not in vars(Later)
    tag = m.Relationship(f"{Later} on {Integer:day} tagged {String:tag}")
    Later.tag = tag
    m.define(tag(Later.new(id=1), 2, "x"))
    assert m.con.execute("SELECT source_id, day, tag FROM rel_later_tag").fetchall() == [(1, 2, "x")]
    m.con.close()


# Each case: a declaration whose column a concept kept in a view cannot take, the end of its message, the
# declaration as the view allows it, a fact through it and hand SQL with the rows it answers.
ONTO_A_VIEW = {
    "a value column": (
        lambda m, Shelf, Item: m.Property(f"{Shelf} has {Integer:stock}"),
        "m.Property('{Shelf} has {Integer:stock}'): the column 'stock' is not on 'shelf_v' (it has code, item_n), "
        "and it cannot be added there: Catalog Error: Can only modify view with ALTER VIEW statement. Store the "
        "property in a column the table has: column_name=... naming it."),
    "a foreign key of a property": (
        lambda m, Shelf, Item: m.Property(f"{Shelf} holds {Item:item}"),
        "m.Property('{Shelf} holds {Item:item}'): the column 'item_id' is not on 'shelf_v' (it has code, item_n), "
        "and it cannot be added there: Catalog Error: Can only modify view with ALTER VIEW statement. Map the "
        "property onto a column the table has: mapped_to=ForeignKey(...) naming it, or mapped_to=JoinTable("
        "table_name, src_key, tgt_key) for a table of its own."),
    "a foreign key of a relationship": (
        lambda m, Shelf, Item: m.Relationship(f"{Item} is on {Shelf:shelf}", mapped_to=ForeignKey("item_ref")),
        "m.Relationship('{Item} is on {Shelf:shelf}', mapped_to=ForeignKey('item_ref')): the column 'item_ref' "
        "is not on 'shelf_v' (it has code, item_n), and it cannot be added there: Catalog Error: Can only modify "
        "view with ALTER VIEW statement. Map the relationship onto a column the table has: mapped_to=ForeignKey("
        "...) naming it, or mapped_to=JoinTable(table_name, src_key, tgt_key) for a table of its own."),
}


@pytest.mark.parametrize("case", list(ONTO_A_VIEW), ids=list(ONTO_A_VIEW))
def test_a_column_a_view_cannot_take_refuses_the_declaration(sovra_extension_path, case):
    declare, message = ONTO_A_VIEW[case]
    m = _new_model()
    m.con.execute("CREATE TABLE shelves (code VARCHAR PRIMARY KEY, item_n BIGINT)")
    m.con.execute("INSERT INTO shelves VALUES ('s1', 1), ('s2', 2), ('s3', NULL)")
    m.con.execute("CREATE VIEW shelf_v AS SELECT * FROM shelves")
    Shelf = m.Concept("Shelf", table_name="shelf_v", identify_by={"code": String})
    Item = m.Concept("Item", identify_by={"n": Integer})
    m.define(Item.new(n=1), Item.new(n=2))
    big = m.Relationship(f"{Item} is big")
    m.where(Item.n > 1).define(big(Item))
    before = _snapshot(m), dict(vars(Shelf)), dict(vars(Item))
    with pytest.raises(ValueError) as err:
        declare(m, Shelf, Item)
    assert str(err.value) == message
    assert (_snapshot(m), dict(vars(Shelf)), dict(vars(Item))) == before
    # The same name onto the column the view has answers what hand SQL answers.
    holds = m.Property(f"{Shelf} holds {Item:item}", mapped_to=ForeignKey("item_n"))
    s, i = Shelf.ref(), Item.ref()
    got = m.where(holds(s, i), big(i)).select(s.code, i.n).to_df()
    expected = m.con.execute(
        "SELECT v.code, i.n FROM shelf_v v JOIN item i ON i.n = v.item_n WHERE i.n > 1").fetchall()
    assert sorted(map(tuple, got.values.tolist())) == expected == [("s2", 2)]
    m.con.close()


_VIEW_REFUSES = "and it cannot be added there: Catalog Error: Can only modify view with ALTER VIEW statement. "
_MAP_FK = ("mapped_to=ForeignKey(...) naming it, or mapped_to=JoinTable(table_name, src_key, tgt_key) for a table "
           "of its own.")
_SUB_IN_VIEW = "m.Concept('Sub', table_name='sub_v', extends=[A])"
_OWN_TABLE = ("whose column the tables of A's subtypes need: keep Sub in a view that has the column, or write "
              "m.Concept('Sub', extends=[A]) to keep it in a table of its own.")


def _made_by(m, A, Item, **kw):
    return m.Property(f"{A} made by {Item:maker}", **kw)


def _has_v(m, A, Item, **kw):
    return m.Property(f"{A} has {Integer:v}", **kw)


def _is_dear(m, A, Item):
    return m.Relationship(f"{A} is dear")


def _dear_in_a_view_with_its_column(m, A, Item):
    m.con.execute("CREATE OR REPLACE VIEW sub_v AS SELECT *, id >= 2 AS is_dear FROM subs")
    return _is_dear(m, A, Item), "sub_v"


def _dear_rows(m, Sub, member, big, Item):
    s, i = Sub.ref(), Item.ref()
    return m.where(member(s), big(i), s.id == i.n).select(s.id, i.n).to_df()


def _maker_rows(m, Sub, member, big, Item):
    s, i = Sub.ref(), Item.ref()
    return m.where(member(s, i), big(i)).select(s.id, i.n).to_df()


def _v_rows(m, Sub, member, big, Item):
    s, i = Sub.ref(), Item.ref()
    return m.where(big(i), s.v == i.n).select(s.id, i.n).to_df()


# Each case: whether the subtype kept in a view exists before its parent's member, the member, the whole
# message refusing the later of the two declarations, the two declared again as the view allows (the
# member, or a view with the column the member needs), a query through the member and an earlier rule,
# and hand SQL with the rows it answers.
SUBTYPE_IN_A_VIEW = {
    "a foreign key declared on the parent": (
        True, _made_by,
        "m.Property('{A} made by {Item:maker}'): the column 'maker_id' is not on 'sub_v' (it has id, item_n), "
        + _VIEW_REFUSES + "Sub, a subtype of A kept there, inherits the property: map it onto a column 'sub_v' "
        "has too: " + _MAP_FK,
        lambda m, A, Item: (_made_by(m, A, Item, mapped_to=ForeignKey("item_n")), "sub_v"),
        _maker_rows, "SELECT v.id, i.n FROM sub_v v JOIN item i ON i.n = v.item_n WHERE i.n > 1"),
    "a value column declared on the parent": (
        True, _has_v,
        "m.Property('{A} has {Integer:v}'): the column 'v' is not on 'sub_v' (it has id, item_n), " + _VIEW_REFUSES
        + "Sub, a subtype of A kept there, inherits the property: store it in a column 'sub_v' has too: "
        "column_name=... naming it.",
        lambda m, A, Item: (_has_v(m, A, Item, column_name="item_n"), "sub_v"),
        _v_rows, "SELECT v.id, i.n FROM sub_v v JOIN item i ON i.n = v.item_n WHERE i.n > 1"),
    "a subtype declared after a foreign key": (
        False, lambda m, A, Item: _made_by(m, A, Item, mapped_to=ForeignKey("maker_ref")),
        _SUB_IN_VIEW + ": the column 'maker_ref' is not on 'sub_v' (it has id, item_n), " + _VIEW_REFUSES
        + "It inherits m.Property('{A} made by {Item:maker}', mapped_to=ForeignKey('maker_ref')), " + _OWN_TABLE,
        lambda m, A, Item: (m.con.execute("CREATE VIEW sub_w AS SELECT id, item_n AS maker_ref FROM subs"), "sub_w"),
        _maker_rows, "SELECT w.id, i.n FROM sub_w w JOIN item i ON i.n = w.maker_ref WHERE i.n > 1"),
    "a subtype declared after a value column": (
        False, _has_v,
        _SUB_IN_VIEW + ": the column 'v' is not on 'sub_v' (it has id, item_n), " + _VIEW_REFUSES
        + "It inherits m.Property('{A} has {Integer:v}'), " + _OWN_TABLE,
        lambda m, A, Item: (m.con.execute("CREATE VIEW sub_w AS SELECT id, item_n AS v FROM subs"), "sub_w"),
        _v_rows, "SELECT w.id, i.n FROM sub_w w JOIN item i ON i.n = w.v WHERE i.n > 1"),
    "a relationship without a target declared on the parent": (
        True, _is_dear,
        "m.Relationship('{A} is dear'): the column 'is_dear' is not on 'sub_v' (it has id, item_n), " + _VIEW_REFUSES
        + "Sub, a subtype of A kept there, inherits the relationship: keep Sub in a table that can take the column, "
        "or in a view that has a column 'is_dear'.",
        _dear_in_a_view_with_its_column,
        _dear_rows, "SELECT v.id, i.n FROM sub_v v JOIN item i ON i.n = v.id WHERE v.is_dear AND i.n > 1"),
    "a subtype declared after a relationship without a target": (
        False, _is_dear,
        _SUB_IN_VIEW + ": the column 'is_dear' is not on 'sub_v' (it has id, item_n), " + _VIEW_REFUSES
        + "It inherits m.Relationship('{A} is dear'), stored as a column of the tables of A and its subtypes: keep "
        "Sub in a table that can take the column, or in a view that has a column 'is_dear'.",
        lambda m, A, Item: (m.con.execute("CREATE VIEW sub_w AS SELECT *, id >= 2 AS is_dear FROM subs"), "sub_w"),
        _dear_rows, "SELECT w.id, i.n FROM sub_w w JOIN item i ON i.n = w.id WHERE w.is_dear AND i.n > 1"),
}


@pytest.mark.parametrize("case", list(SUBTYPE_IN_A_VIEW), ids=list(SUBTYPE_IN_A_VIEW))
def test_a_column_a_subtypes_view_cannot_take_refuses_the_declaration(sovra_extension_path, case):
    subtype_first, member, message, again, read, sql = SUBTYPE_IN_A_VIEW[case]
    m = _new_model()
    m.con.execute("CREATE TABLE subs (id BIGINT PRIMARY KEY, item_n BIGINT)")
    m.con.execute("INSERT INTO subs VALUES (1, 1), (2, 2), (3, NULL)")
    m.con.execute("CREATE VIEW sub_v AS SELECT * FROM subs")
    A = m.Concept("A", identify_by={"id": Integer})
    Item = m.Concept("Item", identify_by={"n": Integer})
    m.define(Item.new(n=1), Item.new(n=2), A.new(id=9))
    big = m.Relationship(f"{Item} is big")
    m.where(Item.n > 1).define(big(Item))
    if subtype_first:
        Sub = m.Concept("Sub", table_name="sub_v", extends=[A])
        later = lambda: member(m, A, Item)  # noqa: E731
    else:
        prop = member(m, A, Item)
        later = lambda: m.Concept("Sub", table_name="sub_v", extends=[A])  # noqa: E731
    before = _snapshot(m), dict(vars(A)), dict(vars(Item)), {k: dict(vars(p)) for k, p in A.properties.items()}
    with pytest.raises(ValueError) as err:
        later()
    assert str(err.value) == message
    after = _snapshot(m), dict(vars(A)), dict(vars(Item)), {k: dict(vars(p)) for k, p in A.properties.items()}
    assert after == before
    pending = kept_of(m).pending_catalog_batch
    assert pending is None or not any(call[0] == "sovra_register_fk" and call[1][0] == "sub_v"
                                      for call in pending.calls())
    if subtype_first:
        prop, _ = again(m, A, Item)
    else:
        assert "Sub" not in m._concepts
        _, table = again(m, A, Item)
        Sub = m.Concept("Sub", table_name=table, extends=[A])
    got = read(m, Sub, prop, big, Item)
    assert sorted(map(tuple, got.values.tolist())) == m.con.execute(sql).fetchall() == [(2, 2)]
    m.con.close()


def test_an_identity_key_its_table_lacks_refuses_the_concept(sovra_extension_path):
    m = _new_model()
    m.con.execute("CREATE TABLE legacy (x BIGINT, idd BIGINT)")
    m.con.execute("INSERT INTO legacy VALUES (1, 10), (2, 20)")
    A = m.Concept("A", identify_by={"id": Integer})
    dear = m.Relationship(f"{A} is dear")
    m.define(A.new(id=1), A.new(id=5))
    m.where(A.id > 2).define(dear(A))
    before = _snapshot(m)
    with pytest.raises(ValueError) as err:
        m.Concept("T", table_name="legacy", identify_by={"id": Integer})
    assert str(err.value) == (
        "identify_by key 'id' on concept 'T' has no matching column 'id' on the existing table 'legacy' -- did you "
        "mean 'idd'? m.Concept('T', table_name='legacy', identify_by={'id': Integer}) is refused and leaves nothing "
        "behind. Key the concept by a column the table has (x, idd), or write m.Concept('T', identify_by={'id': "
        "Integer}) to keep it in a table of its own.")
    assert _snapshot(m) == before and "T" not in m._concepts
    T = m.Concept("T", table_name="legacy", identify_by={"idd": Integer})
    t, a = T.ref(), A.ref()
    got = m.where(dear(a), t.idd > a.id).select(t.x, a.id).to_df()
    expected = m.con.execute("SELECT l.x, a.id FROM legacy l JOIN a ON l.idd > a.id WHERE a.id > 2").fetchall()
    assert sorted(map(tuple, got.values.tolist())) == sorted(expected) == [(1, 5), (2, 5)]
    m.con.close()


# Each case: the columns of a table made before the concept keyed by a column it lacks, the keys the refusal
# offers and the statement it offers to rename a column with (None when it offers none).
KEYS_OFFERED = {
    "names with blanks, quotes and dashes": (
        '"Date received" VARCHAR, x VARCHAR, "a-b" VARCHAR, "with""quote" VARCHAR, n1 VARCHAR',
        ["x", "n1"], 'ALTER TABLE "complaint" RENAME COLUMN "Date received" TO "date_received"'),
    "names of the concept's own operations and attributes": (
        '"select" VARCHAR, model VARCHAR, "where" VARCHAR, code VARCHAR, "Date_Receivd" VARCHAR',
        ["code", "Date_Receivd"], None),
    "no column that can be a key": ('"date received" VARCHAR, "new" VARCHAR', [],
                                    'ALTER TABLE "complaint" RENAME COLUMN "date received" TO "date_received"'),
}


@pytest.mark.parametrize("case", list(KEYS_OFFERED), ids=list(KEYS_OFFERED))
def test_every_key_a_refusal_offers_is_one_the_concept_takes(sovra_extension_path, case):
    table, offered, rename = KEYS_OFFERED[case]

    def fresh():
        m = _new_model()
        m.con.execute("CREATE TABLE complaint (" + table + ")")
        m.con.execute("INSERT INTO complaint DEFAULT VALUES")
        return m

    m = fresh()
    with pytest.raises(ValueError) as err:
        m.Concept("Complaint", identify_by={"date_received": String})
    message = str(err.value)
    m.con.close()
    listed = re.search(r"Key the concept by a column the table has \((.*)\), or give it ", message)
    # Each key the message offers is declared as it stands.
    for key in listed.group(1).split(", ") if listed else []:
        m = fresh()
        C = m.Concept("Complaint", identify_by={key: String})
        c = C.ref()
        assert len(m.select(getattr(c, key)).to_df()) == m.con.execute("SELECT count(*) FROM complaint").fetchone()[0]
        m.con.close()
    assert (listed.group(1).split(", ") if listed else []) == offered
    if not offered:
        assert "No column of the table can be a key (a key name is letters, digits and underscores): Give it " \
            "table_name=... naming a new table" in message
    assert ("RENAME COLUMN" in message) == (rename is not None)
    if rename:
        assert rename in message
        m = fresh()
        m.con.execute(rename)
        C = m.Concept("Complaint", identify_by={"date_received": String})
        assert m.select(C.ref().date_received).to_df().shape == (1, 1)
        m.con.close()


def _subtype_over(m, table):
    return m.Concept("Sub", table_name=table, extends=[m._concepts["A"]])


# Each case: a table the subtype is declared over, and the whole message refusing the declaration.
REFUSED_SUBTYPES = {
    "rows without a value of a required member": (
        "CREATE TABLE legacy (id BIGINT PRIMARY KEY, v BIGINT); INSERT INTO legacy VALUES (7, NULL)",
        "legacy.v was declared required=True, but it could not be made NOT NULL: Constraint Error: NOT NULL "
        "constraint failed: legacy.v. m.Concept('Sub', table_name='legacy', extends=[A]) is refused and leaves "
        "nothing behind: it inherits m.Property('{A} has {Integer:v}', required=True), for which every one of its "
        "entities needs a value." + _NOT_NULL_TAIL),
    "no column for an identity key": (
        "CREATE TABLE legacy (x BIGINT)",
        "identify_by key 'id' on concept 'Sub' has no matching column 'id' on the existing table 'legacy'. "
        "m.Concept('Sub', table_name='legacy', extends=[A]) is refused and leaves nothing behind. Sub takes its "
        "identity from A, so its table needs the column 'id': keep it in a table that has the column, or write "
        "m.Concept('Sub', extends=[A]) to keep it in a table of its own."),
}


@pytest.mark.parametrize("case", list(REFUSED_SUBTYPES), ids=list(REFUSED_SUBTYPES))
def test_a_refused_subtype_leaves_the_model_as_it_was(sovra_extension_path, case):
    setup, message = REFUSED_SUBTYPES[case]
    m = _new_model()
    A = m.Concept("A", identify_by={"id": Integer})
    A.v = m.Property(f"{A} has {Integer:v}", required=True)
    Tag = m.Relationship(f"{A} tagged {String:tag}")
    dear = m.Relationship(f"{A} is dear")
    m.define(A.new(id=1, v=5), A.new(id=2, v=0))
    m.define(Tag(A.lookup(id=1), "x"))
    m.where(A.v > 1).define(dear(A))
    for statement in setup.split("; "):
        m.con.execute(statement)
    members = {name: dict(vars(member)) for name, member in A.properties.items()}
    before = _snapshot(m), dict(vars(A)), kept_of(m).primitive_bridge_names.copy()
    with pytest.raises(ValueError) as err:
        _subtype_over(m, "legacy")
    assert str(err.value) == message
    assert (_snapshot(m), dict(vars(A)), kept_of(m).primitive_bridge_names.copy()) == before
    assert {name: dict(vars(member)) for name, member in A.properties.items()} == members
    pending = kept_of(m).pending_catalog_batch
    assert pending is None or not any(call[1][0] == "Sub" for call in pending.calls())
    # The rule defined before still answers, and the subtype declared over a table of its own takes rows.
    a = A.ref()
    assert m.where(dear(a)).select(a.id).to_df()["id"].tolist() == [1]
    Sub = _subtype_over(m, "sub_rows")
    m.define(Sub.new(id=3, v=4), Tag(Sub.lookup(id=3), "y"))
    assert m.con.execute("SELECT id, v FROM sub_rows").fetchall() == [(3, 4)]
    assert m.con.execute("SELECT source_id, tag FROM rel_sub_rows_tag").fetchall() == [(3, "y")]
    s = Sub.ref()
    assert m.where(Tag(s, "y")).select(s.id).to_df()["id"].tolist() == [3]
    m.con.close()


def test_a_rename_refused_after_its_rows_moved_keeps_them(sovra_extension_path):
    m = _new_model()
    A = m.Concept("A", identify_by={"id": Integer})
    Sub = m.Concept("Sub", extends=[A])
    m.Relationship(f"{Sub} labelled {String:label}")  # holds the bridge a rename to label needs on Sub
    tag = m.Relationship(f"{A} tagged {String:tag}")
    m.define(tag(A.new(id=1), "x"), tag(A.new(id=2), "y"))
    tables = _snapshot(m)
    with pytest.raises(ValueError) as err:
        A.label = tag
    assert str(err.value).startswith(
        "Relationship 'label' on 'Sub' would reuse the auto-named bridge table 'rel_sub_label', which another "
        "relationship already claims.")
    assert _snapshot(m) == tables and str(tag.name) == "tag" and "label" not in vars(A)
    a = A.ref()
    assert sorted(m.where(tag(a, "x")).select(a.id).to_df()["id"]) == [1]
    # A rename the model allows moves the rows and leaves no old table.
    A.note = tag
    m.define(tag(A.new(id=3), "z"))
    assert sorted(m.con.execute("SELECT source_id, note FROM rel_a_note").fetchall()) == [
        (1, "x"), (2, "y"), (3, "z")]
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'rel_a_tag'").fetchone() == (0,)
    m.con.close()


def test_registrations_sent_before_a_refusal_change_no_answer(sovra_extension_path):
    m = _new_model()
    Item = m.Concept("Item", identify_by={"n": Integer})
    A = m.Concept("A", identify_by={"id": Integer})
    Sub = m.Concept("Sub", extends=[A])
    m.define(Sub.new(id=1), Item.new(n=1))
    # The subtype's NOT NULL sends the registrations queued for A's column before it is refused.
    with pytest.raises(ValueError) as err:
        m.Property(f"{A} made by {Item:maker}", required=True)
    assert str(err.value).startswith("sub.maker_id was declared required=True")
    # The same column, now a plain number that references no item for id 2: the join stays.
    m.Property(f"{A} has {Integer:maker_id}")
    m.define(A.new(id=2, maker_id=99), A.new(id=3, maker_id=1))
    a, i = A.ref(), Item.ref()
    got = m.where(a.maker_id == i.n).select(a.id).to_df()["id"].tolist()
    expected = m.con.execute("SELECT a.id FROM a JOIN item ON item.n = a.maker_id").fetchall()
    assert got == [row[0] for row in expected] == [3]
    m.con.close()


def _foreign_keys(m):
    """The extension's foreign-key store, as its catalog function shows it: (child table, child column,
    parent table)."""
    catalog = json.loads(m.con.execute("SELECT sovra_debug_catalog()").fetchone()[0])
    return sorted((k["child_table"], k["child_column"], k["parent_table"]) for k in catalog["foreign_keys"])


def _required_key_refused_on_a_subtype(m, A, Item):
    m.define(m.Concept("Sub", extends=[A]).new(id=1))
    return lambda: m.Property(f"{A} made by {Item:maker}", required=True), "sub.maker_id"


def _subtype_over_a_table_with_rows(m, A, Item):
    m.Property(f"{A} made by {Item:maker}")
    m.Property(f"{A} has {String:badge}", required=True)
    m.con.execute("CREATE TABLE legacy (id BIGINT)")
    m.con.execute("INSERT INTO legacy VALUES (5)")
    return lambda: m.Concept("Sub", table_name="legacy", extends=[A]), "legacy.badge"


# Each case: the model before a declaration whose storage is refused after an earlier step of it sent the
# registration of a foreign-key column it made, and the column the refusal names.
KEYS_SENT_BEFORE_A_REFUSAL = {
    "a required foreign key refused on a subtype's rows": _required_key_refused_on_a_subtype,
    "a subtype over a table with rows inheriting a key and a required value": _subtype_over_a_table_with_rows,
}


@pytest.mark.parametrize("case", list(KEYS_SENT_BEFORE_A_REFUSAL), ids=list(KEYS_SENT_BEFORE_A_REFUSAL))
def test_a_refused_declaration_withdraws_the_keys_of_the_columns_it_dropped(sovra_extension_path, case):
    m = _new_model()
    Item = m.Concept("Item", identify_by={"n": Integer})
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} kept by {Item:keeper}")
    declare, refused_column = KEYS_SENT_BEFORE_A_REFUSAL[case](m, A, Item)
    before = _foreign_keys(m)
    with pytest.raises(ValueError) as err:
        declare()
    assert str(err.value).startswith(refused_column + " was declared required=True")
    columns = set(m.con.execute("SELECT table_name, column_name FROM duckdb_columns()").fetchall())
    after = _foreign_keys(m)
    assert after == before
    assert all((table, column) in columns for table, column, _ in after)
    # A declaration of the same name that goes through registers its key again.
    m.Property(f"{A} made by {Item:maker}")
    assert ("a", "maker_id", "item") in _foreign_keys(m)
    m.con.close()


def test_presence_test_suggested_for_none_answers(shop):
    m, P = shop["m"], shop["P"]
    m.define(P.new(code="b"))
    assert m.where(P.price.as_bool()).select(P.code).to_df()["code"].tolist() == ["a"]
    assert m.where(not_(P.price)).select(P.code).to_df()["code"].tolist() == ["b"]


# Each case: a relationship to a concept called with None in a filter, the road it is stated on, and the
# presence test the refusal offers.
CALLS_WITH_NONE = {
    "a member called with None": (lambda s, p: s["m"].where(p.likes(None)).select(p.code), "not_(p.likes)"),
    "the relationship called with None": (lambda s, p: s["m"].where(s["likes"](p, None)).select(p.code),
                                          "not_(p.likes)"),
    "under a negation": (lambda s, p: s["m"].where(not_(p.likes(None))).select(p.code), "not_(p.likes)"),
    "a foreign key called with None": (lambda s, p: s["m"].where(p.maker(None)).select(p.code), "not_(p.maker)"),
    "a rule body": (lambda s, p: s["m"].where(p.likes(None)).define(s["dear"](p)), "not_(p.likes)"),
}


@pytest.mark.parametrize("case", list(CALLS_WITH_NONE), ids=list(CALLS_WITH_NONE))
def test_a_relationship_called_with_none_is_refused_naming_the_presence_test(shop, case):
    m, P, Item = shop["m"], shop["P"], shop["I"]
    shop["likes"] = m.Relationship(f"{P} likes {Item}")
    m.Property(f"{P} made by {Item:maker}")
    shop["dear"] = m.Relationship(f"{P} is dear")
    m.define(P.new(code="b"), P.new(code="c", maker=Item.lookup(n=1)))
    m.define(shop["likes"](P.lookup(code="b"), Item.lookup(n=1)))
    state, offered = CALLS_WITH_NONE[case]
    p = P.ref("p")
    with pytest.raises(ValueError) as err:
        state(shop, p)
    assert str(err.value).startswith("where(...) was given ")
    assert "None names none. For the entities related to no Item write " + offered + " (the presence test)" \
        in str(err.value)
    # What the refusal offers answers as the hand SQL does, and the model goes on.
    member = offered[len("not_(p."):-1]
    hand = {"likes": "SELECT code FROM product WHERE code NOT IN (SELECT source_id FROM rel_product_likes_item)",
            "maker": "SELECT code FROM product WHERE maker_id IS NULL"}[member]
    got = m.where(not_(getattr(p, member))).select(p.code).to_df()["code"].tolist()
    assert sorted(got) == sorted(r[0] for r in m.con.execute(hand).fetchall())


def test_chain_at_the_depth_limit_still_answers(shop):
    m, P = shop["m"], shop["P"]
    e = P.price
    for _ in range(MAX_EXPRESSION_DEPTH - 2):
        e = e + 1
    df = m.where(e > 0).select(P.code, e.alias("v")).to_df()
    expected = m.con.execute("SELECT price + ? FROM product", [MAX_EXPRESSION_DEPTH - 2]).fetchall()
    assert df["v"].tolist() == [expected[0][0]]


def test_data_takes_frames(shop):
    m = shop["m"]
    frame = m.data(pd.DataFrame({"code": ["q"], "price": [4.0]}))
    assert list(frame.df.columns) == ["code", "price"]


@pytest.mark.parametrize("content", [None, b"not an extension"], ids=["missing-file", "broken-file"])
def test_extension_path_that_does_not_load_is_an_error(tmp_path, monkeypatch, logged, content):
    path = tmp_path / "sovra.duckdb_extension"
    if content is not None:
        path.write_bytes(content)
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    monkeypatch.setenv("SOVRA_EXTENSION_PATH", str(path))
    with pytest.raises(RuntimeError) as err:
        Model()
    assert "SOVRA_EXTENSION_PATH" in str(err.value) and str(path) in str(err.value)
    assert "LOADED SOVRA" not in logged()
    degraded = Model(require_extension=False)
    assert degraded.extension_loaded is False
    degraded.con.close()

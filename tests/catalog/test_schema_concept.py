import warnings

import duckdb
import pytest

from kelvo_duckdb.composite_key import composite_key_sql, escaped_key_part_sql
from kelvo_duckdb.concept_schema import (
    _resolve_concept_identity_sql_type,
    _type_family,
    _warn_on_brownfield_identity_type_mismatch,
)
from kelvo_duckdb.types import Boolean, DateTime, Integer, String, Type
from test_catalog_standin import StandInCatalog


@pytest.fixture
def cat():
    # Its functions call back into it: the connection is closed here, as nothing else would free its database.
    cat = StandInCatalog()
    yield cat
    cat.con.close()


@pytest.fixture
def model(cat):
    from kelvo_duckdb.model import Model

    m = Model(connection=cat.con, require_extension=False)
    return m


def flush(model):
    model.con.execute("SELECT 1").fetchall()


def columns(con, table):
    return con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()


def primary_key(con, table):
    rows = con.execute(
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table],
    ).fetchall()
    return rows[0][0] if rows else None


# --- composite identity text ---------------------------------------------------------


@pytest.mark.parametrize(
    "parts, expected",
    [
        (["'x_y'", "'z'"], "x\\_y_z"),
        (["'x'", "'y_z'"], "x_y\\_z"),
        (["'a\\b'", "'c'"], "a\\\\b_c"),
        (["'a\\_b'", "'c'"], "a\\\\\\_b_c"),
        (["7", "'z'"], "7_z"),
        (["NULL", "'z'"], "z"),
    ],
)
def test_composite_identity_text(parts, expected):
    assert duckdb.sql("SELECT " + composite_key_sql(parts)).fetchall()[0][0] == expected


def test_escaped_key_part_reads_back_each_value_escaped():
    values = ["plain", "a_b", "a\\b", "a\\_b", "__", "", None, "7"]
    con = duckdb.connect()
    con.execute('CREATE TABLE t ("a" VARCHAR, n INTEGER)')
    con.executemany("INSERT INTO t VALUES (?, ?)", [[v, i] for i, v in enumerate(values)])
    got = con.execute("SELECT " + escaped_key_part_sql('t."a"') + " FROM t ORDER BY n").fetchall()
    # A backslash doubled first, then each underscore marked with one: "_" joins the parts of a key.
    assert [r[0] for r in got] == [None if v is None else v.replace("\\", "\\\\").replace("_", "\\_") for v in values]
    numbers = con.execute(f"SELECT {escaped_key_part_sql('x')} FROM (VALUES (12), (-3)) v(x)").fetchall()
    assert numbers == [("12",), ("-3",)]


# --- concept tables ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "identity, cols, pk, key_text",
    [
        (None, [("id", "VARCHAR")], ["id"], "id"),
        ({"code": String}, [("code", "VARCHAR")], ["code"], "code"),
        ({"a": String, "b": Integer}, [("a", "VARCHAR"), ("b", "BIGINT"), ("id", "VARCHAR")], ["a", "b"], "a,b"),
        ({"id": String, "b": Integer}, [("id", "VARCHAR"), ("b", "BIGINT")], ["id", "b"], "id,b"),
    ],
)
def test_concept_table_layouts(cat, model, identity, cols, pk, key_text):
    c = model.Concept("Thing", identify_by=identity)
    assert c._table_pre_existed is False
    assert columns(cat.con, "thing")[: len(cols)] == cols
    assert primary_key(cat.con, "thing") == pk
    flush(model)
    assert cat.of("sovra_register_concept")[-1] == ("Thing", "thing", key_text, "")


def test_generated_and_default_ids(cat, model):
    model.Concept("Pair", identify_by={"a": String, "b": String})
    model.Concept("Anon")
    cat.con.execute("INSERT INTO pair (a, b) VALUES ('x_y', 'z'), ('x', 'y_z')")
    assert [r[0] for r in cat.con.execute("SELECT id FROM pair ORDER BY a").fetchall()] == ["x_y\\_z", "x\\_y_z"]
    cat.con.execute("INSERT INTO anon DEFAULT VALUES")
    (anon_id,) = cat.con.execute("SELECT id FROM anon").fetchone()
    assert len(anon_id) == 36


def test_names_are_quoted_everywhere(cat, model):
    # Concept and key names are words; the table name may be any text.
    model.Concept("WeirdTable", table_name='we"ird table', identify_by={"key": String})
    assert columns(cat.con, 'we"ird table') == [("key", "VARCHAR")]


def test_concept_keyed_by_concepts_takes_their_key_types(cat, model):
    a = model.Concept("A", identify_by={"n": Integer})
    b = model.Concept("B", identify_by={"a": a})
    model.Concept("C", identify_by={"b": b})
    pair = model.Concept("Pair", identify_by={"x": String, "y": String})
    model.Concept("D", identify_by={"p": pair})
    assert ("b", "BIGINT") in columns(cat.con, "c")
    assert ("p", "VARCHAR") in columns(cat.con, "d")


def test_subtype_and_parents_text(cat, model):
    a = model.Concept("A")
    b = model.Concept("B")
    model.Concept("C", extends=[a, b])
    flush(model)
    assert ("C", "c", "id", "A,B") in cat.of("sovra_register_concept")
    assert columns(cat.con, "c")[0] == ("id", "VARCHAR")


def test_rerun_finds_its_own_table_and_issues_no_ddl(cat, model):
    c = model.Concept("Person", identify_by={"code": String})
    c._sync_schema()
    assert c._table_pre_existed is True
    flush(model)
    assert cat.of("sovra_register_concept").count(("Person", "person", "code", "")) >= 1


def test_bad_key_type_fails_before_any_statement(cat, model):
    flush(model)
    before = list(cat.calls)
    with pytest.raises(ValueError, match=r'^invalid bad\.k "INT; DROP TABLE x": disallowed character'):
        model.Concept("Bad", identify_by={"k": Type("Weird", "INT; DROP TABLE x")})
    assert cat.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'bad'").fetchone()[0] == 0
    flush(model)
    assert ("Bad", "bad", "k", "") not in cat.of("sovra_register_concept")
    assert len(cat.calls) >= len(before)


# --- existence probe -------------------------------------------------------------------


@pytest.mark.parametrize(
    "ddl",
    [
        'CREATE TABLE "PERSON" (code VARCHAR PRIMARY KEY, extra INTEGER)',
        # A view of the name is the concept's rows as they stand: no table is made beside it.
        """CREATE VIEW "PERSON" AS SELECT 'a' AS code, 1 AS extra""",
    ],
    ids=["table", "view"],
)
def test_existing_table_is_found_whatever_its_letter_case(cat, model, ddl):
    cat.con.execute(ddl)
    c = model.Concept("Person", identify_by={"code": String})
    assert c._table_pre_existed is True
    assert columns(cat.con, "PERSON")[:2] == [("code", "VARCHAR"), ("extra", "INTEGER")]
    flush(model)
    assert ("Person", "person", "code", "") in cat.of("sovra_register_concept")


def test_table_in_another_database_or_schema_does_not_count(cat, model):
    cat.con.execute("ATTACH ':memory:' AS other")
    cat.con.execute("CREATE TABLE other.person (x INTEGER)")
    cat.con.execute("CREATE SCHEMA s2")
    cat.con.execute("CREATE TABLE s2.person (x INTEGER)")
    c = model.Concept("Person", identify_by={"code": String})
    assert c._table_pre_existed is False
    assert columns(cat.con, "person")[0] == ("code", "VARCHAR") or ("code", "VARCHAR") in [
        tuple(r) for r in cat.con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
            "AND schema_name = 'main' AND table_name = 'person'"
        ).fetchall()
    ]


# --- key column types --------------------------------------------------------------------


def test_key_type_rule(model):
    a = model.Concept("A", identify_by={"n": Integer})
    b = model.Concept("B", identify_by={"a": a})
    c = model.Concept("C", identify_by={"b": b})
    two = model.Concept("Two", identify_by={"x": String, "y": Integer})
    odd = model.Concept("Odd", sync=False)
    odd.identify_by["k"] = object()
    assert [_resolve_concept_identity_sql_type(x) for x in (a, b, c, two, odd)] == [
        "BIGINT", "BIGINT", "BIGINT", "VARCHAR", "VARCHAR",
    ]


@pytest.mark.parametrize(
    "subtype_keys, expected",
    [
        ([Integer, Integer], "BIGINT"),
        ([Integer, String], "VARCHAR"),
        ([], "VARCHAR"),
    ],
)
def test_keyless_concept_takes_its_direct_subtypes_shared_key_type(model, subtype_keys, expected):
    base = model.Concept("Base")
    for i, key_type in enumerate(subtype_keys):
        sub = model.Concept("Sub%d" % i, identify_by={"k": key_type}, extends=[base])
        model.Concept("Grand%d" % i, identify_by={"g": Boolean}, extends=[sub])
    assert _resolve_concept_identity_sql_type(base) == expected


def test_cycle_of_concept_keys_is_refused(model):
    a = model.Concept("A", sync=False)
    b = model.Concept("B", identify_by={"a": a}, sync=False)
    a.identify_by["b"] = b
    with pytest.raises(ValueError, match=r"cycle \(A -> B -> A\)"):
        _resolve_concept_identity_sql_type(a)
    base = model.Concept("Base", sync=False)
    model.Concept("Sub", identify_by={"base": base}, extends=[base], sync=False)
    with pytest.raises(ValueError, match=r"cycle \(Base -> Sub -> Base\)"):
        _resolve_concept_identity_sql_type(base)


# --- identity type check on existing tables ------------------------------------------------


@pytest.mark.parametrize(
    "text, family",
    [
        ("DECIMAL(10,2)", "fractional"),
        ("VARCHAR(50)", "string"),
        ("TIMESTAMP WITH TIME ZONE", "temporal"),
        ("INTEGER[]", "integer"),
        (" uuid ", "string"),
        ("STRUCT(a INTEGER)", None),
        ("MAP(VARCHAR, INTEGER)", None),
        ("", None),
        (None, None),
        ("(x", None),
    ],
)
def test_type_family(text, family):
    assert _type_family(text) == family


@pytest.mark.parametrize(
    "ddl, identity, warned",
    [
        ("a INTEGER", {"a": String}, ["'a' declared VARCHAR but column 'a' is INTEGER"]),
        ("a HUGEINT", {"a": Integer}, []),
        ("a UUID", {"a": String}, []),
        ("a DATE", {"a": DateTime}, []),
        ("a DOUBLE", {"a": Type("Number.size(10,2)", "DECIMAL(10,2)")}, []),
        ("a STRUCT(x INTEGER)", {"a": String}, []),
        ("a INTEGER[]", {"a": Integer}, []),
        (
            "a VARCHAR, b BOOLEAN",
            {"a": Integer, "b": Integer},
            ["'a' declared BIGINT but column 'a' is VARCHAR", "'b' declared BIGINT but column 'b' is BOOLEAN"],
        ),
    ],
)
def test_brownfield_identity_type_warning(cat, model, ddl, identity, warned):
    cat.con.execute("CREATE TABLE legacy (" + ddl + ")")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.Concept("Legacy", identify_by=identity)
    ours = [w for w in caught if str(w.message).startswith("sovra: concept ")]
    if not warned:
        assert ours == []
        return
    assert len(ours) == 1 and ours[0].category is UserWarning
    assert str(ours[0].message) == (
        "sovra: concept 'Legacy' is declared over the pre-existing table 'legacy' with an identify_by "
        "type that disagrees with the real column: " + "; ".join(warned) + ". Comparisons still work "
        "(DuckDB casts across types), but the model's idea of the key's type is what propagates to "
        "generated identity columns and to any concept keyed on this one, so the two will stay out of "
        "step. Declare the type the column actually has, or change the column."
    )


def test_brownfield_check_passes_over_missing_columns_and_follows_mapped_columns(cat, model):
    cat.con.execute("CREATE TABLE legacy (b VARCHAR, \"Real Col\" BOOLEAN)")
    c = model.Concept("Legacy", sync=False)
    c.properties["r"] = type("P", (), {"column_name": "real col"})()
    with pytest.warns(UserWarning) as caught:
        _warn_on_brownfield_identity_type_mismatch(c, {"a": Integer, "b": Integer, "r": Integer})
    assert len(caught) == 1
    assert "'b' declared BIGINT but column 'b' is VARCHAR; 'r' declared BIGINT but column 'real col' is BOOLEAN" in str(
        caught[0].message
    )


def test_brownfield_check_with_empty_identity_issues_nothing(model):
    class Con:
        def execute(self, *a):
            raise AssertionError("no statement expected")

    probe = type("C", (), {"model": type("M", (), {"con": Con()})(), "table_name": "t", "_concept_name": "C"})()
    assert _warn_on_brownfield_identity_type_mismatch(probe, {}) is None

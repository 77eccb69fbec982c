"""Data tables, table wrappers and range tables of a Model."""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.model_data import _plain_range_table, _store_frame, next_free_name


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    return Model(require_extension=False)


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _temp_views(model):
    return _rows(model, "SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal")


# ----------------------------------------------------------------------
# Numbered names
# ----------------------------------------------------------------------


def test_numbers_skip_names_the_database_already_holds(model):
    model.con.execute("CREATE TABLE df_1 (a INTEGER)")
    model.con.execute("CREATE VIEW df_2 AS SELECT 1")
    model.con.execute('CREATE TABLE "DF_3" (a INTEGER)')
    assert next_free_name(model, "df_", "_df_counter") == "df_4"
    assert model._df_counter == 4
    assert next_free_name(model, "df_", "_df_counter") == "df_5"


def test_frame_is_stored_without_leaving_a_shadowing_view(model):
    frame = pd.DataFrame({"x": [1, 2, 3]})
    name = _store_frame(model, frame)
    assert name == "df_1"
    assert _temp_views(model) == []
    model.con.execute('INSERT INTO "df_1" VALUES (4)')
    assert _rows(model, 'SELECT x FROM "df_1" ORDER BY x') == [(1,), (2,), (3,), (4,)]


def test_two_models_on_one_file_never_replace_each_others_tables(tmp_path):
    path = str(tmp_path / "shared.db")
    first = Model(db_path=path, require_extension=False)
    second = Model(db_path=path, require_extension=False)
    _store_frame(first, pd.DataFrame({"owner": ["first"]}))
    _store_frame(second, pd.DataFrame({"owner": ["second"]}))
    assert _rows(first, 'SELECT owner FROM "df_1"') == [("first",)]
    assert _rows(first, 'SELECT owner FROM "df_2"') == [("second",)]
    _plain_range_table(first, (2,))
    assert _plain_range_table(second, (3,)) == "sovra_range_2"


# ----------------------------------------------------------------------
# data and Table
# ----------------------------------------------------------------------


def test_data_wraps_the_frame_under_numbered_names(model):
    frame = pd.DataFrame({"x": [1, 2]})
    first = model.data(frame)
    second = model.data(pd.DataFrame({"y": ["a"]}))
    assert (first._wrapper_name, second._wrapper_name) == ("df_1", "df_2")
    assert first.df is frame and first._model is model
    assert _rows(model, 'SELECT y FROM "df_2"') == [("a",)]


def test_table_wraps_an_existing_table_and_leaves_it_alone(model):
    model.con.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, age INTEGER DEFAULT 7)")
    model.con.execute("INSERT INTO people (id) VALUES (1)")
    wrapper = model.Table("people")
    assert wrapper._wrapper_name == "people"
    assert list(wrapper.df["age"]) == [7]
    model.con.execute("INSERT INTO people (id) VALUES (2)")  # default and key survive
    assert _rows(model, "SELECT id, age FROM people ORDER BY id") == [(1, 7), (2, 7)]
    assert _temp_views(model) == []


def test_schema_qualified_table_never_touches_mains_table(model):
    model.con.execute("CREATE SCHEMA other")
    model.con.execute("CREATE TABLE other.items AS SELECT 'other' AS src")
    model.con.execute("CREATE TABLE items AS SELECT 'main' AS src")
    wrapper = model.Table("other.items")
    assert wrapper._wrapper_name == "df_1"
    assert _rows(model, "SELECT src FROM items") == [("main",)]
    assert _rows(model, 'SELECT src FROM "df_1"') == [("other",)]


def test_table_with_a_quote_in_its_name(model):
    model.con.execute('CREATE TABLE "odd""name" AS SELECT 1 AS v')
    assert model.Table('odd"name')._wrapper_name == 'odd"name'


def test_table_on_a_missing_table_raises_the_database_error(model):
    import duckdb

    with pytest.raises(duckdb.CatalogException):
        model.Table("no_such_table")
    assert _temp_views(model) == []


# ----------------------------------------------------------------------
# Range tables
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, values",
    [
        ((5,), [0, 1, 2, 3, 4]),
        ((0, 10, 2), [0, 2, 4, 6, 8]),
        ((2.9,), [0, 1]),
        ((-0.5,), []),
        ((True,), [0]),
        ((5, 0), []),
        ((10, 0, -3), [10, 7, 4, 1]),
    ],
)
def test_plain_range_tables(model, args, values):
    name = _plain_range_table(model, args)
    assert name == "sovra_range_1"
    assert [r[0] for r in _rows(model, 'SELECT "range" FROM "sovra_range_1"')] == values


@pytest.mark.parametrize("args", [(), (1, 2, 3, 4)])
def test_range_argument_count(model, args):
    with pytest.raises(ValueError, match=r"^range\(\) takes 1 to 3 integer arguments"):
        model.range(*args)
    assert getattr(model, "_range_counter", 0) == 0


def test_range_refuses_a_bound_that_is_no_integer_before_numbering(model):
    with pytest.raises(ValueError):
        _plain_range_table(model, ("x",))
    assert getattr(model, "_range_counter", 0) == 0


def test_range_returns_a_wrapper_and_counts_on(model):
    first = model.range(3)
    second = model.range(1, 3)
    assert (first._wrapper_name, second._wrapper_name) == ("sovra_range_1", "sovra_range_2")
    assert list(first.df["range"]) == [0, 1, 2]
    assert _temp_views(model) == []


@pytest.fixture
def person(model):
    from kelvo_duckdb.types import Integer

    concept = model.Concept("Person", identify_by={"pid": Integer})
    concept.lo = model.Property(f"{concept} has {Integer:lo}")
    concept.hi = model.Property(f"{concept} has {Integer:hi}")
    model.con.execute("INSERT INTO person (pid, lo, hi) VALUES (1, 0, 3), (2, 5, 5)")
    return concept


@pytest.mark.parametrize(
    "bounds, rows",
    [
        (lambda p: (p.lo, p.hi), [(1, 0), (1, 1), (1, 2)]),  # person 2's empty range adds nothing
        (lambda p: (1, p.hi), [(1, 1), (1, 2), (2, 1), (2, 2), (2, 3), (2, 4)]),
        (lambda p: (p.hi,), [(1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2), (2, 3), (2, 4)]),
    ],
)
def test_keyed_range_tables(model, person, bounds, rows):
    from kelvo_duckdb.model_data import _keyed_range_table, _sole_concept_in

    args = bounds(person)
    assert _sole_concept_in(args) is person
    name = _keyed_range_table(model, person, args)
    assert name == "sovra_range_1"
    assert _rows(model, 'SELECT pid, "range" FROM "sovra_range_1" ORDER BY ALL') == rows
    assert _temp_views(model) == []


def test_range_bounds_from_two_concepts_are_refused(model, person):
    from kelvo_duckdb.types import Integer

    other = model.Concept("Other")
    other.x = model.Property(f"{other} has {Integer:x}")
    with pytest.raises(ValueError, match=r"^range\(\) bounds reference more than one concept \(Person, Other\)"):
        model.range(person.lo, other.x)
    assert getattr(model, "_range_counter", 0) == 0


def test_keyed_range_needs_an_identity(model):
    from kelvo_duckdb.types import Integer

    plain = model.Concept("Plain")
    plain.x = model.Property(f"{plain} has {Integer:x}")
    with pytest.raises(ValueError, match=r"^range\(\) needs Plain to have an identity"):
        model.range(plain.x)
    assert getattr(model, "_range_counter", 0) == 0


def test_data_and_ref_share_one_counter(model):
    first = model.data(pd.DataFrame({"x": [1]}))
    view = first.ref()
    third = model.data(pd.DataFrame({"x": [2]}))
    assert (first._wrapper_name, view._wrapper_name, third._wrapper_name) == ("df_1", "df_2", "df_3")


def _frames():
    import numpy as np

    text = pd.Series(["a", None, "c", "a"], dtype="str")
    return [
        ("numbers", pd.DataFrame({"i": np.arange(4), "u": np.arange(4, dtype=np.uint8),
                                  "f": [1.5, np.nan, np.inf, -0.0], "g": np.ones(4, dtype=np.float32)})),
        ("text", pd.DataFrame({"s": text, "t": pd.Series(["x", "y", None, "naïve 😀"], dtype="string")})),
        ("nullable", pd.DataFrame({"i": pd.array([1, None, 3, 4], dtype="Int64"),
                                   "f": pd.array([1.5, None, 3, 4], dtype="Float64"),
                                   "b": pd.array([True, None, False, True], dtype="boolean"), "c": [True] * 4})),
        ("objects_and_times", pd.DataFrame({"o": pd.Series(["a", 1, None, 2.5], dtype=object),
                                            "d": pd.to_datetime(["2020-01-01", None, "2021-05-06", "2020-01-01"])})),
        ("names_equal_but_for_case", pd.DataFrame({"a": [1, 2, 3, 4], "A": text})),
        ("empty", pd.DataFrame({"s": pd.Series([], dtype="str"), "i": np.array([], dtype=np.int64)})),
    ]


@pytest.mark.parametrize("df", [f[1] for f in _frames()], ids=[f[0] for f in _frames()])
def test_a_stored_frame_has_the_columns_and_rows_duckdb_reads_from_it(model, df):
    import duckdb

    oracle = duckdb.connect()
    oracle.register("frame", df)
    oracle.execute("CREATE TABLE want AS SELECT * FROM frame")
    name = _store_frame(model, df)
    assert model.con.execute(f'DESCRIBE "{name}"').fetchall() == oracle.execute("DESCRIBE want").fetchall()
    got = model.con.execute(f'SELECT * FROM "{name}"').fetchall()
    want = oracle.execute("SELECT * FROM want").fetchall()
    assert sorted(map(repr, got)) == sorted(map(repr, want))


FRAME_KINDS = {
    "object text": pd.Series(["a", "b", "c"], dtype=object),
    "object text with None": pd.Series(["a", None, "c"], dtype=object),
    "object numbers and text": pd.Series([1, "b", 2.5], dtype=object),
    "object numbers": pd.Series([1, 2, 3], dtype=object),
    "text": pd.Series(["a", None, "c"], dtype="string"),
    "nullable integers": pd.Series([1, None, 3], dtype="Int64"),
    "floats with NaN": pd.Series([1.5, float("nan"), 3.0]),
    "booleans": pd.Series([True, False, True]),
    "timestamps": pd.to_datetime(pd.Series(["2024-01-01", None, "2024-03-01"])),
}


@pytest.mark.parametrize("kind", list(FRAME_KINDS))
def test_stored_frame_has_the_types_and_rows_duckdb_reads_from_pandas(model, kind):
    import duckdb

    frame = pd.DataFrame({"k": [1, 2, 3], "v": FRAME_KINDS[kind]})
    plain = duckdb.connect()
    plain.register("f", frame)
    want_types = plain.execute("SELECT column_type FROM (DESCRIBE SELECT * FROM f)").fetchall()
    want = plain.execute("SELECT * FROM f ORDER BY k").fetchall()
    name = _store_frame(model, frame)
    assert _rows(model, 'SELECT column_type FROM (DESCRIBE SELECT * FROM "' + name + '")') == want_types
    assert _rows(model, 'SELECT * FROM "' + name + '" ORDER BY k') == want

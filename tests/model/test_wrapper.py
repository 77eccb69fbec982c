"""DataFrame and table wrappers and their column references."""

import copy
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.expression import BaseExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper


@pytest.fixture
def model(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Model()


def relations(model):
    return sorted(
        model.con.execute(
            "SELECT table_name FROM duckdb_tables() UNION ALL SELECT view_name FROM duckdb_views() WHERE NOT internal"
        ).fetchall()
    )


# ----------------------------------------------------------------------
# Column access
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, access, expected",
    [
        (["a", "name"], lambda w: w.a, "a"),
        (["a", "name"], lambda w: w.name, "name"),
        (["_x"], lambda w: w._x, "_x"),
        (["df", "ref"], lambda w: w["df"], "df"),
        (["df", "ref"], lambda w: w["ref"], "ref"),
        ([0, 1], lambda w: w[1], 1),
    ],
)
def test_frame_columns_become_references(columns, access, expected):
    wrapper = DataFrameWrapper(pd.DataFrame([[1] * len(columns)], columns=columns), "df_2")
    ref = access(wrapper)
    assert type(ref) is DataColumnReference and isinstance(ref, BaseExpression)
    assert ref.wrapper is wrapper and ref.name == expected


def test_fields_win_over_columns_of_the_same_name():
    frame = pd.DataFrame({"df": [1], "ref": [2], "_model": [3], "_wrapper_name": [4]})
    wrapper = DataFrameWrapper(frame, "df_1")
    assert wrapper.df is frame and callable(wrapper.ref)
    assert wrapper._wrapper_name == "df_1" and wrapper._model is None
    assert wrapper.name == "df_1"  # no column "name"


@pytest.mark.parametrize("access, error", [(lambda w: w.missing, AttributeError), (lambda w: w["missing"], KeyError)])
def test_missing_column(access, error):
    with pytest.raises(error, match="DataFrame has no column 'missing'"):
        access(DataFrameWrapper(pd.DataFrame({"a": [1]})))


def test_protocol_probes_see_no_column_and_copies_work():
    wrapper = DataFrameWrapper(pd.DataFrame({"a": [1]}))
    assert getattr(wrapper, "__deepcopy__", None) is None
    clone = copy.copy(wrapper)
    assert clone.a.wrapper is clone
    assert getattr(DataFrameWrapper.__new__(DataFrameWrapper), "a", "absent") == "absent"


@pytest.mark.parametrize(
    "exclude, expected",
    [(None, ["id", "a", "b"]), ([], ["id", "a", "b"]), (["id"], ["a", "b"]), (["nope"], ["id", "a", "b"])],
)
def test_to_schema(exclude, expected):
    wrapper = DataFrameWrapper(pd.DataFrame({"id": [1], "a": [2], "b": [3]}))
    schema = wrapper.to_schema(exclude)
    assert list(schema) == expected
    assert all(ref.wrapper is wrapper and ref.name == label for label, ref in schema.items())


def test_repr_of_column_references():
    assert repr(DataFrameWrapper(pd.DataFrame({"price": [1]}), "df_2").price) == "df_2.price"
    assert repr(TableWrapper("main.orders").total) == "main.orders.total"


# ----------------------------------------------------------------------
# Table wrappers
# ----------------------------------------------------------------------


def test_table_wrapper_names_and_columns():
    table = TableWrapper("main.orders")
    assert (table.name, table.alias) == ("main.orders", "orders")
    assert TableWrapper("orders").alias == "orders"
    assert table.total.name == "total" and table.total.wrapper is table
    for refused in ("_x", "df", "concept", "table_name", "identify_by", "__deepcopy__"):
        assert not hasattr(table, refused)
    with pytest.raises(AttributeError, match="TableWrapper has no attribute 'df'"):
        table.df
    assert table["_x"].name == "_x" and table["df"].name == "df"


# ----------------------------------------------------------------------
# ref()
# ----------------------------------------------------------------------


def test_ref_makes_a_view_over_the_same_rows(model):
    data = model.data(pd.DataFrame({"a": [1, 2]}))
    model._df_counter = 3
    alias = data.ref()
    assert alias._wrapper_name == "df_4" and alias.df is data.df and alias._model is model
    assert model.con.execute('SELECT sum(a) FROM "df_4"').fetchone() == (3,)
    assert model.data(pd.DataFrame({"b": [1]}))._wrapper_name == "df_5"


def test_ref_alias_may_be_reused_but_never_clobbers(model):
    data = model.data(pd.DataFrame({"a": [1]}))
    assert data.ref("pairs")._wrapper_name == "pairs"
    assert data.ref("pairs")._wrapper_name == "pairs"  # its own view: replaced
    quoted = data.ref('we"ird')
    assert model.con.execute('SELECT a FROM "we""ird"').fetchall() == [(1,)]
    assert quoted._wrapper_name == 'we"ird'
    model.con.execute("CREATE TABLE keep (x INTEGER); INSERT INTO keep VALUES (1)")
    model.con.execute("CREATE VIEW keep_view AS SELECT 1")
    before = relations(model)
    for alias in ("keep", "KEEP", "keep_view", data._wrapper_name):
        with pytest.raises(ValueError, match="already exists and was not made by ref"):
            data.ref(alias)
    assert relations(model) == before
    assert model.con.execute("SELECT x FROM keep").fetchall() == [(1,)]


def test_ref_without_model():
    wrapper = DataFrameWrapper(pd.DataFrame({"a": [1]}))
    with pytest.raises(ValueError, match=r"requires the wrapper to know its model \(create it via Model.data\(\)\)"):
        wrapper.ref()

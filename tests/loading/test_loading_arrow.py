"""Loading from Arrow tables: ``m.data(table)`` and ``data(table)`` take a ``pyarrow.Table`` (or a record
batch) wherever they take a DataFrame, store its columns as they stand (DECIMAL stays DECIMAL), and
the loads and queries over it answer as pandas does over the same rows."""

import decimal
import warnings

import pandas as pd
import pyarrow as pa
import pytest

from kelvo_duckdb import Date, Integer, Model, Number, String, aggregates as agg
from kelvo_duckdb.semantic_helpers import data

MONEY = Number.size(15, 2)

CUSTOMERS = pa.table({
    "id": pa.array([1, 2, 3], pa.int64()),
    "name": pa.array(["ann", None, "cy"], pa.string()),
})
ORDERS = pa.table({
    "no": pa.array([10, 11, 12, 13], pa.int32()),
    "cust": pa.array([1, 1, 3, 2], pa.int64()),
    "total": pa.array([decimal.Decimal("19.99"), decimal.Decimal("0.01"), decimal.Decimal("123456789.10"),
                       None], pa.decimal128(15, 2)),
    "day": pa.array([pd.Timestamp("2024-01-02").date()] * 4, pa.date32()),
})


def _model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"no": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Order} has {MONEY:total}")
    m.Property(f"{Order} has {Date:day}")
    m.Property(f"{Order} placed by {Customer:customer}")
    return m, Customer, Order


@pytest.mark.parametrize("form", ["table", "record-batch", "module-data"])
def test_an_arrow_table_loads_and_answers_as_pandas_does(sovra_extension_path, form):
    m, Customer, Order = _model()
    if form == "table":
        customers, orders = m.data(CUSTOMERS), m.data(ORDERS)
    elif form == "record-batch":
        customers, orders = m.data(CUSTOMERS.to_batches()[0]), m.data(ORDERS.to_batches()[0])
    else:
        customers, orders = data(CUSTOMERS), data(ORDERS)
    m.define(Customer.new(id=customers.id, name=customers.name))
    m.define(Order.new(no=orders.no, total=orders.total, day=orders.day, customer=Customer.lookup(id=orders.cust)))

    # The money column is stored exactly, as DECIMAL.
    assert m.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = 'order' AND column_name = 'total'"
    ).fetchone()[0] == "DECIMAL(15,2)"
    stored = m.con.execute('SELECT no, total, day, customer_id FROM "order" ORDER BY no').fetchall()
    assert stored == list(zip(*[ORDERS.column(c).to_pylist() for c in ("no", "total", "day", "cust")]))

    c, o = Customer.ref(), Order.ref()
    got = m.where(o.customer == c).select(c.id, agg.sum(o.total).per(c.id).alias("spent")).to_df()
    spent = {}
    for cust, total in zip(ORDERS.column("cust").to_pylist(), ORDERS.column("total").to_pylist()):
        if total is not None:
            spent[cust] = spent.get(cust, decimal.Decimal(0)) + total
        else:
            spent.setdefault(cust, None)
    assert {int(r[0]): None if pd.isna(r[1]) else decimal.Decimal(str(r[1])) for r in got.itertuples(index=False)} \
        == spent
    names = m.select(c.id, c.name).to_df()
    assert {int(i): (None if pd.isna(n) else n) for i, n in names.itertuples(index=False)} == dict(
        zip(CUSTOMERS.column("id").to_pylist(), CUSTOMERS.column("name").to_pylist()))


def test_an_arrow_table_with_clashing_column_names_is_refused_before_anything_is_stored(sovra_extension_path):
    m, _, _ = _model()
    before = m.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()[0]
    clash = pa.table([pa.array([1]), pa.array([2])], names=["id", "ID"])
    with pytest.raises(ValueError, match=r"model\.data\(\.\.\.\) needs distinct.*rename_columns"):
        m.data(clash)
    assert m.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()[0] == before

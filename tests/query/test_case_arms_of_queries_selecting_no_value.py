"""A `|` beside a query that selects nothing (or several values) is refused where it is written.

``m.where(o.id > 10) | (o.id == 1)`` is no `or` of conditions: beside a query, ``|`` gives each row the value of
the first arm whose query's conditions hold. Written as an aggregate's filter or a query's, the refusal comes
from that ``|``, and its note names the ``|`` as written, the query that selects no one value, and the forms to
write instead; those forms answer as pandas does over the table.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

ORDERS = [(1, 5), (4, 7), (11, 9), (12, 4)]
REFUSAL = "`|` case-when arms must select() exactly one value"


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("case_arms_of_queries_selecting_no_value")
    Order = m.Concept("Order", identify_by={"id": Integer})
    m.Property(f"{Order} worth {Integer:amount}")
    d = m.data(pd.DataFrame(ORDERS, columns=["id", "amount"]))
    m.define(Order.new(id=d.id, amount=d.amount))
    yield m, Order
    m.con.close()


# (what the user writes, given the model and an order; the operands of the refused `|`, and the query refused)
WRITTEN = {
    "an aggregate's filter": (
        lambda m, o: agg.count(o).where(m.where(o.id > 10) | (o.id == 1)),
        lambda m, o: (m.where(o.id > 10), o.id == 1, 0)),
    "a query's filter": (
        lambda m, o: m.where(m.where(o.id > 10) | (o.id == 1)).select(o.id),
        lambda m, o: (m.where(o.id > 10), o.id == 1, 0)),
    "a chain's last arm": (
        lambda m, o: m.where(o.id > 10).select(o.amount) | m.where(o.id == 1),
        lambda m, o: (m.where(o.id > 10).select(o.amount), m.where(o.id == 1), 1)),
    "a query of two values after a default": (
        lambda m, o: 0 | m.where(o.id > 10).select(o.id, o.amount),
        lambda m, o: (0, m.where(o.id > 10).select(o.id, o.amount), 1)),
}


@pytest.mark.parametrize("written", list(WRITTEN))
def test_the_refusal_names_the_bar_and_the_query(shop, written):
    m, Order = shop
    write, parts = WRITTEN[written]
    o = Order.ref("o")
    with pytest.raises(ValueError) as err:
        write(m, o)
    assert str(err.value) == REFUSAL
    left, right, refused = parts(m, o)
    (note,) = err.value.__notes__
    assert note.startswith(f"In {left!r} | {right!r}, the query {(left, right)[refused]!r} selects ")
    assert "m.where((o.id > 10) | (o.id == 1))" in note and "count(o).where((o.id > 10) | (o.id == 1))" in note


def test_the_forms_the_note_names_answer_as_the_table_says(shop):
    m, Order = shop
    o = Order.ref("o")
    table = m.con.execute('SELECT id, amount FROM "order"').df()
    kept = table[(table["id"] > 10) | (table["id"] == 1)]
    assert m.select(agg.count(o).where((o.id > 10) | (o.id == 1))).to_df().iloc[0, 0] == len(kept)
    ids = m.where((o.id > 10) | (o.id == 1)).select(o.id).to_df()
    assert sorted(ids.iloc[:, 0].tolist()) == sorted(kept["id"].tolist())
    # a value per row: the first arm's whose conditions hold, else the default
    chained = m.select(o.id, m.where(o.id > 10).select(o.amount) | m.where(o.id == 1).select(o.id) | 0).to_df()
    want = [(i, a if i > 10 else (i if i == 1 else 0)) for i, a in table.itertuples(index=False)]
    assert sorted(map(tuple, chained.values.tolist())) == sorted(want)

"""A window over an order's total that the statement reads from elsewhere (a column of groups computed before the
joins, beside the order's own columns; a sub-query of its own per row, beside a line's) is named as the
database names the same window where the total is over one statement's own groups: ``rank() OVER (PARTITION
BY o.prio ORDER BY sum(l.qty) DESC NULLS LAST)``, never after the groups' column or the sub-query. The
statement ``to_sql()`` shows carries that name on ``m.con``; the rows are checked against hand SQL over the
tables.

Order 4 has no lines, line 7 no quantity; orders 1 and 3 tie on their total.
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def orders(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("windows_over_totals_read_elsewhere")
    Order = m.Concept("Ord", identify_by={"id": Integer})
    Line = m.Concept("Line", identify_by={"no": Integer})
    m.Property(f"{Order} has {String:prio}")
    m.Property(f"{Line} has {Integer:qty}")
    m.Property(f"{Line} of {Order:order}")
    for oid, prio in [(1, "A"), (2, "B"), (3, "A"), (4, "B"), (5, "B")]:
        m.define(Order.new(id=oid, prio=prio))
    for no, oid, qty in [(1, 1, 4), (2, 1, 2), (3, 2, 10), (4, 2, 1), (5, 3, 6), (6, 5, 7)]:
        m.define(Line.new(no=no, qty=qty, order=Order.lookup(id=oid)))
    m.define(Line.new(no=7, order=Order.lookup(id=5)))
    yield m, Order, Line
    m.con.close()


# DuckDB 1.x binds no window of an embedded query over all rows; there every window over all rows is written
# over one partition of them, and named as the database names that.
ALL_ROWS = "PARTITION BY NULL" if int(duckdb.__version__.split(".")[0]) < 2 else ""

SHAPES = {
    # name: (the window over the total t, the row's key k and the order o, as the model writes it; the same
    # window in SQL over the texts t, k and o)
    "a dense rank by it": (lambda t, k, o: agg.dense_rank(agg.desc(t)),
                           lambda t, k, o: f"dense_rank() OVER (ORDER BY {t} DESC NULLS LAST)"),
    "a rank by it per a member": (
        lambda t, k, o: agg.rank(agg.desc(t)).per(o.prio),
        lambda t, k, o: f"rank() OVER (PARTITION BY {o}.prio ORDER BY {t} DESC NULLS LAST)"),
    "its largest of all": (lambda t, k, o: agg.max_over(t), lambda t, k, o: f"max({t}) OVER ({ALL_ROWS})"),
    "twice its total of all": (lambda t, k, o: agg.sum_over(t) * 2,
                               lambda t, k, o: f"(sum({t}) OVER ({ALL_ROWS}) * 2)"),
    "the one before it by the row's key": (lambda t, k, o: agg.lag(t, k),
                                           lambda t, k, o: f"lag({t}, 1) OVER (ORDER BY {k} ASC NULLS LAST)"),
}

ROADS = {
    # name: (the row's key and the other items over o and l; the key's column; the hand SQL of the rows, the
    # window over `w`, the total per order as `total`)
    "beside the order's columns, its groups": (
        lambda o, l: (o.id, (o.id, o.prio)), "id",
        "SELECT o.id, o.prio, {w} FROM ord AS o JOIN line AS l ON l.order_id = o.id, "
        "(SELECT sum(qty) AS total FROM line WHERE order_id = o.id) GROUP BY o.id, o.prio, total"),
    "beside a line's column, a total per row": (
        lambda o, l: (l.no, (o.id, l.no)), "no",
        "SELECT o.id, l.no, {w} FROM ord AS o JOIN line AS l ON l.order_id = o.id, "
        "(SELECT sum(qty) AS total FROM line WHERE order_id = o.id)"),
}

VARIABLES = {
    "named variables": lambda Order, Line: (Order.ref("o"), Line.ref("l")),
    "unnamed variables": lambda Order, Line: (Order.ref(), Line.ref()),
}


@pytest.mark.parametrize("variables", list(VARIABLES))
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_window_over_a_total_read_elsewhere_is_named_as_over_the_statements_groups(orders, shape, road, variables):
    m, Order, Line = orders
    window, window_sql = SHAPES[shape]
    items, key_column, rows_sql = ROADS[road]
    o, l = VARIABLES[variables](Order, Line)
    key, others = items(o, l)
    query = m.where(l.order == o).select(*others, window(agg.sum(l.qty).per(o), key, o))
    shown = query.to_sql()
    # The same window where the total is one statement's groups' own, named by the database.
    owner = o if key_column == "id" else l
    over_groups = window_sql(f"sum({l}.qty)", f"{owner}.{key_column}", o)
    grouped = (f"SELECT {over_groups} FROM ord AS {o} JOIN line AS {l} ON {l}.order_id = {o}.id "
               f"GROUP BY {o}.id, {o}.prio, {l}.no")
    name = m.con.execute(grouped).description[0][0]
    assert "SELECT" not in name and "__sovra" not in name, name
    assert [column[0] for column in m.con.execute(shown).description][2] == name, shown
    frame = query.to_df()
    assert len(frame.columns) == 3 and "__sovra" not in frame.columns[2], list(frame.columns)
    owner_alias = "o" if key_column == "id" else "l"
    want = m.con.execute(rows_sql.format(w=window_sql("total", f"{owner_alias}.{key_column}", "o"))).df()
    assert rows(frame) == rows(want), shown

"""Child rollup candidates, category shares and the column budget, probed on real tables."""


import pytest

from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
from kelvo_duckdb.types import Boolean, Date, Float, Integer, String


@pytest.fixture
def statements(model, monkeypatch):
    """The texts of the statements run through the model's connection (spy, runs them all)."""
    seen = []
    real = model.con.execute

    def spy(sql, *args, **kwargs):
        seen.append(str(sql))
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    return seen


def orders_with_status(model):
    root = model.Concept("Root")
    order = model.Concept("Order")
    order.rel = model.Property(f"{order} rel {root}")
    order.status = model.Property(f"{order} has {String:status}")
    order.flag = model.Property(f"{order} has {String:flag}")
    order.when = model.Property(f"{order} has {Date:when}")
    order.qty = model.Property(f"{order} has {Integer:qty}")
    rows = ["shipped"] * 600 + ["pending"] * 300 + ["cancelled"] * 95 + ["lost"] * 5
    model.con.executemany(
        "INSERT INTO \"order\" (id, rel_id, status, flag) VALUES (?, ?, ?, ?)",
        [("o%d" % i, "r%d" % (i % 7), s, "yes" if i % 3 else " No") for i, s in enumerate(rows)]
        + [("n1", "r1", None, None)],
    )
    model.con.execute("INSERT INTO root (id) SELECT 'r' || i FROM range(8) t(i)")
    return root, order


@pytest.mark.parametrize(
    "k, expected",
    [
        (3, [("shipped", 0.6), ("pending", 0.3), ("cancelled", 0.095)]),
        (4, []),
        (5, []),
        (0, []),
    ],
)
def test_top_category_shares(model, k, expected):
    _root, order = orders_with_status(model)
    got = pf._top_category_shares(model, "order", "status", k, 0.01)
    assert [v for v, _s in got] == [v for v, _s in expected]
    assert [s for _v, s in got] == pytest.approx([s for _v, s in expected])
    # The boolean-spelled text column is a rate, never a category.
    names = [name for name, _p, _s in pf._categorical_agg_properties(model, order, k, 0.01)]
    assert names == (["status"] if expected else [])
    assert [(n, t) for n, _p, t in pf._rate_agg_properties(model, order)] == [("flag", "yes")]


def test_share_at_exactly_the_bar_qualifies(model):
    t = model.Concept("T")
    t.c = model.Property(f"{t} has {String:c}")
    model.con.executemany("INSERT INTO t (id, c) VALUES (?, ?)", [(str(i), "a" if i else "b") for i in range(100)])
    assert pf._top_category_shares(model, "t", "c", 2, 0.01) == [("a", 0.99), ("b", 0.01)]
    assert pf._top_category_shares(model, "t", "c", 2, 0.011) == []


def test_shares_in_the_view(model):
    root, _order = orders_with_status(model)
    create_flatten_view(model, root, "flat", categorical_topk=2)
    cols = [r[0] for r in model.con.execute('DESCRIBE "flat"').fetchall()]
    assert cols == ["id", "rel_count", "rel_qty_min", "rel_qty_max", "rel_qty_avg", "rel_qty_sum", "rel_flag_rate",
                    "rel_status_share_shipped", "rel_status_share_pending"]
    got = model.con.execute(
        'SELECT id, rel_count, rel_flag_rate, rel_status_share_shipped, rel_status_share_pending FROM flat ORDER BY id'
    ).fetchall()
    expected = model.con.execute(
        """SELECT r.id, COUNT(o.id),
                  AVG(CASE WHEN o.flag IS NULL THEN NULL WHEN trim(lower(o.flag)) = 'yes' THEN 1 ELSE 0 END),
                  AVG(CASE WHEN o.status IS NULL THEN NULL WHEN o.status = 'shipped' THEN 1 ELSE 0 END),
                  AVG(CASE WHEN o.status IS NULL THEN NULL WHEN o.status = 'pending' THEN 1 ELSE 0 END)
           FROM root r LEFT JOIN "order" o ON o.rel_id = r.id GROUP BY r.id ORDER BY r.id"""
    ).fetchall()
    assert got == [tuple(pytest.approx(v) if isinstance(v, float) else v for v in row) for row in expected]


def budget_child(model, columns):
    """A child whose numeric columns hold the given lists of values, one row per position."""
    c = model.Concept("C")
    for name in columns:
        setattr(c, name, model.Property(f"{c} has " + format(Float, name)))
    n = max((len(v) for v in columns.values()), default=0)
    for i in range(n):
        names = list(columns)
        vals = [columns[k][i] if i < len(columns[k]) else None for k in names]
        model.con.execute(
            "INSERT INTO c (id, " + ", ".join(names) + ") VALUES (?" + ", ?" * len(names) + ")", [str(i)] + vals
        )
    return c


@pytest.mark.parametrize(
    "columns, max_columns, kept",
    [
        # c has the highest coverage, a the lowest: kept entries come back in declaration order.
        ({"a": [1, 2, None, None], "b": [1, 2, 3, None], "c": [1, 2, 3, 4]}, 2, ["b", "c"]),
        # equal coverage, room for one: the earlier wins
        ({"a": [1, 2], "b": [3, 4]}, 1, ["a"]),
        # near-constant columns are passed over while any column varies
        ({"k1": [5] * 4, "v1": [1, 2, None, None], "k2": [7, 7, None, None], "v2": [1, 2, 3, None], "k3": [0] * 4},
         3, ["v1", "v2"]),
        # all near-constant: the budget is filled from them, by coverage
        ({"k1": [5, None], "k2": [7, 7]}, 1, ["k2"]),
        ({"a": [1, 2], "b": [3, 4]}, 0, []),
    ],
)
def test_budget_keeps_the_best_covered_varying_columns(model, columns, max_columns, kept):
    child = budget_child(model, columns)
    numeric, rate = pf._budgeted_child_agg_properties(model, child, max_columns)
    assert [name for name, _p in numeric] == kept and rate == []


@pytest.mark.parametrize(
    "same, rows, near_constant",
    [(995, 1000, False), (996, 1000, True), (199, 200, False), (200, 201, True)],
)
def test_near_constant_threshold(model, same, rows, near_constant):
    t = model.Concept("T")
    t.x = model.Property(f"{t} has {Float:x}")
    model.con.execute(
        "INSERT INTO t (id, x) SELECT i::VARCHAR, CASE WHEN i < " + str(same) + " THEN 1 ELSE i END FROM range("
        + str(rows) + ") r(i)"
    )
    assert pf._column_variability_and_coverage(model, "t", "x") == (near_constant, 1.0)


def test_budget_probes_only_when_it_binds(model, statements):
    c = model.Concept("C")
    for name in ("a", "b", "c"):
        setattr(c, name, model.Property(f"{c} has " + format(Integer, name)))
    for name in ("p", "q"):
        setattr(c, name, model.Property(f"{c} has " + format(Boolean, name)))
    model.con.execute("INSERT INTO c (id, a, b, c, p, q) VALUES ('1', 1, 1, 1, true, false), ('2', 2, 2, 2, false, true)")
    del statements[:]
    numeric, rate = pf._budgeted_child_agg_properties(model, c, 5)
    assert (len(numeric), len(rate)) == (3, 2)
    assert not any("COUNT(DISTINCT" in s for s in statements)
    numeric, rate = pf._budgeted_child_agg_properties(model, c, 4)
    assert len(numeric) + len(rate) == 4
    assert sum("COUNT(DISTINCT" in s for s in statements) == 5


def test_the_view_reads_one_describe_per_table(model, statements):
    root, _order = orders_with_status(model)
    del statements[:]
    create_flatten_view(model, root, "flat", categorical_topk=2)
    describes = [s for s in statements if s.startswith("DESCRIBE")]
    assert sorted(describes) == ['DESCRIBE "order";', 'DESCRIBE "root";']

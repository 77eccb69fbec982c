"""The solution and variable tables filled straight from the rows the extension keeps for a solve:
for keys of every kind (short and long text, text beyond ASCII, integers, dates) and several solutions,
the tables hold one row per key and solution in the solve's order, typed as the tables are, with the
keys DuckDB itself writes for the key column; every solution keeps the constraints, the first is the
optimum found by brute force, and it is what the concept column, `solved_values` and the variable
table show. Read from SQL, the kept rows equal the rows the same solve returns when it keeps none."""

import datetime
import itertools
import warnings

import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem
from kelvo_duckdb.types import Date, Float, Integer, String

DAY = datetime.date(2024, 2, 27)
COUNT = 7

# key kind: (SQL type of the key column, model type, key of item ``at``)
KEYS = {
    "short text": ("VARCHAR", String, lambda at: "k" + str(at)),
    # 12 and 13 bytes: the longest text kept inline in a cell and the shortest one that is not.
    "12 and 13 bytes": ("VARCHAR", String, lambda at: "item-%07d" % at + ("x" if at % 2 else "")),
    "long text beyond ASCII": ("VARCHAR", String, lambda at: "grüße-ünïcødé-artikel-" + str(at) + "-ø"),
    "integer": ("BIGINT", Integer, lambda at: at * 1000003 - 3000000),
    "date": ("DATE", Date, lambda at: DAY + datetime.timedelta(days=400 * at)),
}


def _items():
    """(group, value) per item: three groups, each choosing at most one item."""
    return [(at % 3, float(5 + (at * 7) % 11)) for at in range(COUNT)]


def _feasible(choice):
    items = _items()
    return all(sum(x for x, (g, _v) in zip(choice, items) if g == group) <= 1 for group in range(3))


def _brute_force_optimum():
    items = _items()
    return max(sum(x * v for x, (_g, v) in zip(choice, items))
               for choice in itertools.product((0, 1), repeat=COUNT) if _feasible(choice))


def _problem(m, sql_type, model_type, key_of):
    m.con.execute("CREATE TABLE item (code " + sql_type + " PRIMARY KEY, grp INTEGER, v DOUBLE, x DOUBLE, "
                  "y DOUBLE)")
    m.con.executemany("INSERT INTO item (code, grp, v) VALUES (?, ?, ?)",
                      [(key_of(at), g, v) for at, (g, v) in enumerate(_items())])
    Item = m.Concept("Item", identify_by={"code": model_type})
    Item.grp = m.Property(f"{Item} has {Integer:grp}")
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    Item.y = m.Property(f"{Item} has {Float:y}")
    p = Problem(m)
    x = p.solve_for(Item.x, type="bin")
    y = p.solve_for(Item.y, type="cont", lower=0, upper=1)
    p.satisfy(agg.sum(Item.x).per(Item.grp) <= 1)
    p.satisfy(Item.y <= Item.x)
    p.maximize(agg.sum(Item.v * Item.x) + agg.sum(Item.y))
    return Item, p, x, y


def _rows(m, table):
    """A table's rows in the order they were inserted (one thread reads them in storage order)."""
    return m.con.execute("SELECT * FROM " + table + " ORDER BY rowid").fetchall()


@pytest.mark.parametrize("limit", [1, 3])
@pytest.mark.parametrize("key_kind", list(KEYS))
def test_tables_hold_every_solution_keyed_as_duckdb_writes_the_keys(sovra_model, key_kind, limit):
    m = sovra_model
    sql_type, model_type, key_of = KEYS[key_kind]
    Item, p, x, y = _problem(m, sql_type, model_type, key_of)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve(solution_limit=limit)
    info = p.solve_info()
    assert info.termination_status == ("OPTIMAL" if limit == 1 else "SOLUTION_LIMIT")
    assert info.num_points == limit
    # The key texts DuckDB writes for the key column, in the table's order, and each item's group.
    texts = [t for (t,) in m.con.execute("SELECT CAST(code AS VARCHAR) FROM item ORDER BY rowid").fetchall()]
    group_of = dict(zip(texts, (g for g, _v in _items())))
    value_of = dict(zip(texts, (v for _g, v in _items())))

    solutions = {}
    for var in (x, y):
        types = m.con.execute("SELECT column_name, column_type FROM (DESCRIBE " + var.temp_table_name
                              + ") UNION ALL SELECT column_name, column_type FROM (DESCRIBE " + var.table_name
                              + ")").fetchall()
        assert types == [("sol_index", "INTEGER"), ("key_id", "VARCHAR"), ("val", "DOUBLE"), ("id", "VARCHAR"),
                         ("reduced_cost", "DOUBLE"), ("basis_status", "VARCHAR"),
                         ("termination_status", "VARCHAR")]
        per_key = _rows(m, var.table_name)
        order = [key for key, *_rest in per_key]
        assert sorted(order) == sorted(texts)
        assert all(rc is not None and basis and status == info.termination_status
                   for _k, rc, basis, status in per_key)
        rows = _rows(m, var.temp_table_name)
        # Solution by solution, each listing every key once in the variable table's order.
        assert [s for s, _k, _v in rows] == [s for s in range(limit) for _ in texts]
        assert [k for _s, k, _v in rows] == order * limit
        solutions[var.name] = [{k: v for s, k, v in rows if s == at} for at in range(limit)]
        assert var.solved_values == solutions[var.name][0]

    chosen = [[round(sol[k]) for k in texts] for sol in solutions[x.name]]
    assert all(_feasible(choice) for choice in chosen)
    assert len({tuple(choice) for choice in chosen}) == limit  # distinct solutions
    assert all(-1e-9 <= sol_y[k] <= sol_x[k] + 1e-9
               for sol_x, sol_y in zip(solutions[x.name], solutions[y.name]) for k in texts)
    first = solutions[x.name][0]
    assert sum(value_of[k] * first[k] for k in texts) + sum(solutions[y.name][0].values()) == pytest.approx(
        _brute_force_optimum() + sum(first.values()))
    assert info.objective_value == pytest.approx(_brute_force_optimum() + sum(first.values()))
    assert sorted(group_of[k] for k in texts if first[k] > 0.5) == [0, 1, 2]
    written = {k: (wx, wy) for k, wx, wy in m.con.execute("SELECT CAST(code AS VARCHAR), x, y FROM item").fetchall()}
    assert written == {k: (first[k], solutions[y.name][0][k]) for k in texts}


@pytest.mark.parametrize("keys", ["long text beyond ASCII", "integer"])
def test_kept_rows_read_from_sql_equal_the_rows_a_solve_returns(sovra_model, keys):
    """keep_variable_rows keeps the variable rows in the extension: sovra_solution_rows gives them in the
    tables' shapes until sovra_release_solution, then refuses the handle with a message saying why. The
    first solution keyed by numbers is given when every key is an integer, and refused otherwise; keyed by
    fields it is refused for keys of one field."""
    m = sovra_model
    Item, p, x, y = _problem(m, *KEYS[keys])
    text = serialize_prescriptive_problem(p)
    returned = m.con.execute("SELECT name, sol_index, key, value FROM sovra_solve_prescriptive(?, false, 3) "
                             "WHERE element_type = 'variable'", [text]).fetchall()
    shown = m.con.execute("SELECT element_type, name, key, value, sol_index, basis_status FROM "
                          "sovra_solve_prescriptive(?, false, 3, keep_variable_rows => true)", [text]).fetchall()
    assert not [row for row in shown if row[0] == "variable"]
    kept = [row for row in shown if row[0] == "kept_variable"]
    assert sorted(name for _t, name, _h, _c, _s, _b in kept) == sorted([x.name, y.name])
    handle = int(kept[0][2])
    assert all(int(h) == handle and c == COUNT * 3 and s == 3 for _t, _n, h, c, s, _b in kept)
    # Each kept row names the shape its first solution is given in by numbers, when there is one.
    assert {b for *_rest, b in kept} == {"first_by_number" if keys == "integer" else None}
    read = []
    for name in (x.name, y.name):
        read += [(name, s, k, v) for s, k, v in m.con.execute(
            "SELECT * FROM sovra_solution_rows(?, ?, 'solution')", [handle, name]).fetchall()]
        first = m.con.execute("SELECT * FROM sovra_solution_rows(?, ?, 'first')", [handle, name]).fetchall()
        assert first == [(k, v) for n, s, k, v in read if n == name and s == 0]
        by_number = "SELECT * FROM sovra_solution_rows(?, ?, 'first_by_number')"
        if keys == "integer":
            assert m.con.execute(by_number, [handle, name]).fetchall() == [(int(k), v) for k, v in first]
        else:
            with pytest.raises(Exception, match="are not all integers; read its rows with 'first'"):
                m.con.execute(by_number, [handle, name]).fetchall()
        # Keys of one field are not joined from integers.
        with pytest.raises(Exception, match="are not all joined from integers; read its rows with 'first'"):
            m.con.execute("SELECT * FROM sovra_solution_rows(?, ?, 'first_by_fields')", [handle, name]).fetchall()
    assert sorted(read) == sorted(returned) and len(read) == 2 * COUNT * 3
    assert m.con.execute("SELECT sovra_release_solution(?), sovra_release_solution(?)",
                         [handle, handle]).fetchone() == (True, False)
    with pytest.raises(Exception, match="no kept solve result has the handle " + str(handle)):
        m.con.execute("SELECT * FROM sovra_solution_rows(?, ?, 'solution')", [handle, x.name]).fetchall()


def test_a_kept_value_is_looked_up_row_by_row_by_the_variable_and_key_each_row_names(sovra_model):
    """sovra_solution_value gives each row the first solution's value of the variable that row names, at the
    row's key, as the solve that keeps no rows returns it: rows naming the two variables in turn, keys the
    solve has no instance of, and a NULL handle, name or key give NULL; a name no variable has is refused."""
    m = sovra_model
    Item, p, x, y = _problem(m, *KEYS["integer"])
    text = serialize_prescriptive_problem(p)
    returned = {(name, int(key)): value for name, key, value in m.con.execute(
        "SELECT name, key, value FROM sovra_solve_prescriptive(?, false, 1) WHERE element_type = 'variable'",
        [text]).fetchall()}
    (handle,) = {int(h) for (h,) in m.con.execute(
        "SELECT key FROM sovra_solve_prescriptive(?, false, 1, keep_variable_rows => true) "
        "WHERE element_type = 'kept_variable'", [text]).fetchall()}
    codes = [code for (code,) in m.con.execute("SELECT code FROM item ORDER BY code").fetchall()]
    # Every code under each name, the names alternating row by row, then keys and names that match nothing.
    cases = [(handle, (x.name, y.name)[at % 2], code) for at, code in enumerate(codes + codes)]
    cases += [(handle, x.name, codes[0] + 1), (handle, y.name, None), (None, x.name, codes[0]),
              (handle, None, codes[0])]
    m.con.execute("CREATE TABLE lookups (seq INTEGER, handle BIGINT, name VARCHAR, code BIGINT)")
    m.con.executemany("INSERT INTO lookups VALUES (?, ?, ?, ?)", [(at,) + case for at, case in enumerate(cases)])
    got = m.con.execute("SELECT sovra_solution_value(handle, name, code) FROM lookups ORDER BY seq").fetchall()
    assert [value for (value,) in got] == [None if h is None else returned.get((name, code)) for h, name, code in cases]
    assert all(returned.get((name, code)) is not None for _h, name, code in cases[:2 * len(codes)])
    with pytest.raises(Exception, match="has a variable named 'no such variable'"):
        m.con.execute("SELECT sovra_solution_value(?, 'no such variable', code) FROM item", [handle]).fetchall()
    m.con.execute("SELECT sovra_release_solution(?)", [handle]).fetchall()


KNAPSACK = [
    # code, weight, value, cap, margin
    ("a", 4.0, 10.0, 4.0, 5.0),
    ("b", 3.0, 7.0, 3.0, 3.0),
    ("c", 5.0, 12.0, 6.0, 4.0),
    ("d", 2.0, 3.0, 2.0, 1.0),
]


def _fixed_lp_oracle():
    """highspy: the MIP, then the LP with its integers fixed built afresh; (reduced costs of pick and
    qty by code, shadow prices of the two rows)."""
    import highspy
    import numpy as np

    n = len(KNAPSACK)

    def build(pick_bounds, integer):
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        for lower, upper in pick_bounds:
            h.addVar(lower, upper)
        for *_head, cap, _margin in KNAPSACK:
            h.addVar(0.0, cap)
        h.changeColsCost(2 * n, np.arange(2 * n, dtype=np.int32),
                         np.array([v for _c, _w, v, _cap, _m in KNAPSACK] + [m for *_head, m in KNAPSACK]))
        h.addRow(-highspy.kHighsInf, 9.5, n, np.arange(n, dtype=np.int32), np.array([w for _c, w, *_ in KNAPSACK]))
        h.addRow(-highspy.kHighsInf, 9.0, n, np.arange(n, 2 * n, dtype=np.int32), np.ones(n))
        if integer:
            h.changeColsIntegrality(n, np.arange(n, dtype=np.int32), np.full(n, highspy.HighsVarType.kInteger))
        h.changeObjectiveSense(highspy.ObjSense.kMaximize)
        h.run()
        return h

    mip = build([(0.0, 1.0)] * n, True)
    picks = [round(v) for v in mip.getSolution().col_value[:n]]
    lp = build([(p, p) for p in picks], False).getSolution()
    codes = [c for c, *_ in KNAPSACK]
    return (mip.getInfo().objective_function_value, dict(zip(codes, lp.col_dual[:n])),
            dict(zip(codes, lp.col_dual[n:])), list(lp.row_dual))


@pytest.mark.parametrize("limit", [1, 2])
def test_reduced_costs_and_shadow_prices_of_a_mip_are_those_of_its_fixed_lp(sovra_model, limit):
    """A MIP's reduced costs and shadow prices come from the LP with its integers fixed, whether that LP
    runs on the solver that found the first solution (one solution) or afresh (after further solutions)."""
    m = sovra_model
    m.con.execute("CREATE TABLE item (code VARCHAR PRIMARY KEY, weight DOUBLE, value DOUBLE, cap DOUBLE, "
                  "margin DOUBLE, pick DOUBLE, qty DOUBLE)")
    m.con.executemany("INSERT INTO item (code, weight, value, cap, margin) VALUES (?, ?, ?, ?, ?)", KNAPSACK)
    Item = m.Concept("Item", identify_by={"code": String})
    Item.weight = m.Property(f"{Item} has {Float:weight}")
    Item.value = m.Property(f"{Item} has {Float:value}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.margin = m.Property(f"{Item} has {Float:margin}")
    Item.pick = m.Property(f"{Item} has {Float:pick}")
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    p = Problem(m)
    pick = p.solve_for(Item.pick, type="bin")
    qty = p.solve_for(Item.qty, type="cont", lower=0, upper=Item.cap)
    p.satisfy(agg.sum(Item.weight * Item.pick) <= 9.5)
    p.satisfy(agg.sum(Item.qty) <= 9)
    p.maximize(agg.sum(Item.value * Item.pick) + agg.sum(Item.margin * Item.qty))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve(solution_limit=limit)
    objective, pick_reduced, qty_reduced, row_duals = _fixed_lp_oracle()
    assert p.solve_info().objective_value == pytest.approx(objective)
    for var, expected in ((pick, pick_reduced), (qty, qty_reduced)):
        got = dict(m.con.execute("SELECT id, reduced_cost FROM " + var.table_name).fetchall())
        assert got == pytest.approx(expected)
    prices = [m.con.execute("SELECT shadow_price FROM " + c.table_name).fetchall() for c in p.constraints]
    assert prices == [[(pytest.approx(d),)] for d in row_duals]

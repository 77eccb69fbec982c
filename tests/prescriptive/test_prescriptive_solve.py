"""Solving: solver rows (written here as SQL) decoded into the report, the solution and
variable tables, the values written back into concept columns and the constraint
tables; verify; weighted-binary variables; and whole solves through the extension."""

import json
import types
import warnings

import highspy
import numpy as np
import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.expression import PropertyReference, PropertyReferenceCall
from kelvo_duckdb.reasoners.prescriptive import Problem, implies
from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    _resolve_populate_target,
    _solve_options,
    _validate_variables,
    apply_solver_rows,
)
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Float, Integer, String

_COLUMNS = "element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index"


def solver_rows(m, *rows):
    """The solver's nine columns, typed as the table function returns them, from literal rows."""
    values = ", ".join(
        "(" + ", ".join("NULL" if v is None else repr(v) if not isinstance(v, str) else "'" + v + "'" for v in row) + ")"
        for row in rows
    )
    return m.con.execute(
        "SELECT element_type::VARCHAR, name::VARCHAR, key::VARCHAR, value::DOUBLE, in_conflict::INTEGER, "
        "status::VARCHAR, reduced_cost::DOUBLE, basis_status::VARCHAR, sol_index::INTEGER FROM (VALUES "
        + values + ") t(" + _COLUMNS + ")"
    ).fetchall()


def table(m, sql):
    return m.con.execute(sql).fetchall()


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.profit = m.Property(f"{Item} has {Float:profit}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    m.con.execute(
        "INSERT INTO item (code, qty, profit, cap) VALUES (1, 9.0, 2.0, 5), (2, 9.0, -1.0, 4), (3, 9.0, 3.0, 2)"
    )
    p = Problem(m)
    x = p.solve_for(Item.qty, lower=0, upper=10)
    cap = p.satisfy(Item.qty <= Item.cap)
    p.maximize(Item.profit * Item.qty)
    return types.SimpleNamespace(m=m, Item=Item, p=p, x=x, cap=cap)


def solve_with(p, rows):
    """Hand the rows to the solve's decoding as solve() does, with the model writing a solution."""
    p.model._writing_solution = True
    try:
        apply_solver_rows(p, rows)
    finally:
        p.model._writing_solution = False


def optimal_rows(s, *extra):
    return solver_rows(
        s.m,
        ("status", "", "", 16.0, 0, "OPTIMAL", None, None, 0),
        ("solve_time", "", "", 0.25, None, "OPTIMAL", None, None, 0),
        ("variable", s.x.name, "1", 5.0, None, "OPTIMAL", 0.0, "BASIC", 0),
        ("variable", s.x.name, "2", 0.0, None, "OPTIMAL", -1.0, "NONBASIC", 0),
        ("variable", s.x.name, "3", 2.0, None, "OPTIMAL", None, None, 0),
        ("constraint", s.cap.name, "", 3.0, 0, "OPTIMAL", None, None, 0),
        *extra,
    )


def test_solution_is_written_back_and_reported(shop, capsys):
    s = shop
    s.m.datalog_dirty = False
    solve_with(s.p, optimal_rows(s))
    info = s.p.solve_info()
    assert (info.termination_status, info.objective_value, info.num_points, info.solve_time_sec) == (
        "OPTIMAL", 16.0, 1, 0.25)
    assert table(s.m, "SELECT code, qty FROM item ORDER BY code") == [(1, 5.0), (2, 0.0), (3, 2.0)]
    assert s.x.solved_values == {"1": 5.0, "2": 0.0, "3": 2.0}
    assert table(s.m, "SELECT * FROM sovra_sol_variable_1 ORDER BY key_id") == [
        (0, "1", 5.0), (0, "2", 0.0), (0, "3", 2.0)]
    assert table(s.m, "SELECT * FROM variable_1 ORDER BY id") == [
        ("1", 0.0, "BASIC", "OPTIMAL"), ("2", -1.0, "NONBASIC", "OPTIMAL"), ("3", 0.0, "NONBASIC", "OPTIMAL")]
    assert table(s.m, "SELECT id, in_conflict, shadow_price FROM constraint_1") == [("0", None, 3.0)]
    assert s.m.datalog_dirty
    answer = s.m.select(s.Item.code, s.Item.qty).to_df().sort_values("code")
    assert answer["qty"].tolist() == [5.0, 0.0, 2.0]
    assert s.p.termination_status() == "OPTIMAL"
    assert table(s.m, "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'sovra_frame%'") == [(0,)]


def test_rules_over_written_columns_see_the_new_values(shop):
    s = shop
    s.Item.twice = s.m.Property(f"{s.Item} has {Float:twice}")
    s.m.define(s.Item.twice(s.Item.qty * 2))
    before = s.m.select(s.Item.code, s.Item.twice).to_df().sort_values("code")
    assert before["twice"].tolist() == [18.0, 18.0, 18.0]
    solve_with(s.p, optimal_rows(s))
    after = s.m.select(s.Item.code, s.Item.twice).to_df().sort_values("code")
    assert after["twice"].tolist() == [10.0, 0.0, 4.0]


def test_a_failed_replacement_keeps_the_earlier_tables(shop):
    s = shop
    solve_with(s.p, optimal_rows(s))
    broken = solver_rows(
        s.m,
        ("status", "", "", 1.0, 0, "OPTIMAL", None, None, 0),
        ("variable", s.x.name, "1", None, None, "OPTIMAL", None, None, 0),
    )
    with pytest.raises(TypeError):
        solve_with(s.p, broken)
    assert table(s.m, "SELECT key_id, val FROM sovra_sol_variable_1 ORDER BY key_id") == [
        ("1", 5.0), ("2", 0.0), ("3", 2.0)]
    assert table(s.m, "SELECT count(*) FROM variable_1") == [(3,)]
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(5.0,), (0.0,), (2.0,)]


def test_inside_the_callers_transaction_the_writes_join_it(shop):
    s = shop
    s.m.con.execute("BEGIN TRANSACTION")
    solve_with(s.p, optimal_rows(s))
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(5.0,), (0.0,), (2.0,)]
    s.m.con.execute("ROLLBACK")
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(9.0,), (9.0,), (9.0,)]


def test_two_solutions_keep_both_and_write_the_first(shop):
    s = shop
    rows = optimal_rows(s, ("variable", s.x.name, "1", 1.0, None, "OPTIMAL", None, None, 1),
                        ("variable", s.x.name, "3", 1.0, None, "OPTIMAL", None, None, 1))
    solve_with(s.p, rows)
    assert s.p.solve_info().num_points == 2
    assert table(s.m, "SELECT sol_index, count(*) FROM sovra_sol_variable_1 GROUP BY ALL ORDER BY 1") == [(0, 3), (1, 2)]
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(5.0,), (0.0,), (2.0,)]
    assert table(s.m, "SELECT count(*) FROM variable_1") == [(3,)]


def test_a_solve_without_solution_leaves_the_columns(shop, capsys):
    s = shop
    solve_with(s.p, optimal_rows(s))
    s.m.datalog_dirty = False
    infeasible = solver_rows(
        s.m,
        ("status", "", "", None, 1, "INFEASIBLE", None, None, 0),
        ("constraint", s.cap.name, "", 0.0, 1, "INFEASIBLE", None, None, 0),
    )
    solve_with(s.p, infeasible)
    info = s.p.solve_info()
    assert (info.termination_status, info.objective_value, info.conflict, info.conflict_status) == (
        "INFEASIBLE", None, True, "CONFLICT_FOUND")
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(5.0,), (0.0,), (2.0,)]
    assert s.x.solved_values == {}
    assert table(s.m, "SELECT count(*) FROM sovra_sol_variable_1") == [(3,)]
    assert table(s.m, "SELECT id, in_conflict FROM constraint_1") == [("0", 1)]
    assert not s.m.datalog_dirty
    info.display()
    out = capsys.readouterr().out
    assert "Nothing written back: the solve returned no solution" in out


@pytest.mark.parametrize(
    "rows, status, solved",
    [
        ([], "ERROR", False),
        ([("status", "", "", 1.0, None, "OPTIMAL", None, None, 0), ("ERROR", "", "", None, None, "ERROR", None, None, 0)],
         "ERROR", False),
        ([("status", "", "", 4.0, None, "TIME_LIMIT", None, None, 0)], "TIME_LIMIT", False),
        ([("status", "", "", 4.0, None, "TIME_LIMIT", None, None, 0),
          ("mip_gap", "", "", 0.1, None, "TIME_LIMIT", None, None, 0),
          ("variable", "Variable_1", "1", 1.0, None, "TIME_LIMIT", None, None, 0)], "TIME_LIMIT", True),
    ],
)
def test_status_decides_whether_the_solve_counts(shop, rows, status, solved):
    s = shop
    solve_with(s.p, solver_rows(s.m, *rows) if rows else [])
    info = s.p.solve_info()
    assert info.termination_status == status
    assert (info.objective_value is not None) == solved
    assert (info.error == "Solver error or model error") == (status == "ERROR")
    written = table(s.m, "SELECT qty FROM item WHERE code = 1")[0][0]
    assert written == (1.0 if solved else 9.0)


def test_write_back_failure_is_reported_and_the_rest_written(shop, logged):
    s = shop
    Special = s.m.Concept("Special", extends=[s.Item])
    s.m.con.execute("ALTER TABLE special DROP COLUMN qty")
    with pytest.warns(UserWarning, match="^sovra: solved values could not be written back to special.qty"):
        solve_with(s.p, optimal_rows(s))
    errors = s.p.solve_info().write_back_errors
    assert [target for target, _ in errors] == ["special.qty"]
    assert "PRESCRIPTIVE UPDATE ERROR: " in logged()
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(5.0,), (0.0,), (2.0,)]
    assert Special.table_name == "special"


def test_composite_keys_match_exactly(sovra_model):
    m = sovra_model
    Lane = m.Concept("Lane", identify_by={"region": String, "slot": String})
    Lane.flow = m.Property(f"{Lane} has {Float:flow}")
    m.con.execute(
        "INSERT INTO lane (region, slot) VALUES ('north_1', '7'), ('north', '1_7'), ('a\\b', 'x'), ('solo', 'y')"
    )
    p = Problem(m)
    x = p.solve_for(Lane.flow)
    rows = solver_rows(
        m,
        ("status", "", "", 0.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "north\\_1_7", 1.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "north_1\\_7", 2.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "a\\\\b_x", 3.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "solo", 4.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "soloy", 5.0, None, "OPTIMAL", None, None, 0),
    )
    solve_with(p, rows)
    assert table(m, "SELECT region, slot, flow FROM lane ORDER BY flow NULLS LAST") == [
        ("north_1", "7", 1.0), ("north", "1_7", 2.0), ("a\\b", "x", 3.0), ("solo", "y", None)]


def test_a_key_with_a_null_part_is_never_matched(sovra_model):
    m = sovra_model
    m.con.execute("CREATE TABLE leg (region VARCHAR, slot VARCHAR, flow DOUBLE)")
    m.con.execute("INSERT INTO leg VALUES ('a', NULL, NULL), (NULL, 'a', NULL), ('b', 'c', NULL)")
    Leg = m.Concept("Leg", table_name="leg", identify_by={"region": String, "slot": String})
    Leg.flow = m.Property(f"{Leg} has {Float:flow}")
    p = Problem(m)
    x = p.solve_for(Leg.flow)
    solve_with(p, solver_rows(
        m,
        ("status", "", "", 0.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "a", 1.0, None, "OPTIMAL", None, None, 0),
        ("variable", x.name, "b_c", 2.0, None, "OPTIMAL", None, None, 0),
    ))
    assert table(m, "SELECT region, slot, flow FROM leg ORDER BY flow NULLS LAST, region NULLS LAST") == [
        ("b", "c", 2.0), ("a", None, None), (None, "a", None)]


def test_write_back_targets(sovra_model):
    m = sovra_model
    Plain = m.Concept("Plain")
    Plain.level = m.Property(f"{Plain} has {Float:level}", column_name="lvl")
    Keyed = m.Concept("Keyed", identify_by={"num": Integer})
    p = Problem(m)
    condition, column, concepts = _resolve_populate_target(p.solve_for(Plain.level))
    assert (condition, column, concepts) == (
        'CAST(tbl."id" AS VARCHAR) = sol.key_id AND sol.sol_index = 0', "lvl", [Plain])
    Keyed.score = m.Property(f"{Keyed} has {Integer:score}")
    condition = _resolve_populate_target(p.solve_for(Keyed.score))[0]
    assert condition == 'CAST(tbl."num" AS VARCHAR) = sol.key_id AND sol.sol_index = 0'


def test_constraint_tables_take_keys_and_conflicts(shop):
    s = shop
    keyed = s.p.satisfy(s.Item.qty >= 0, keyed_by={"code": Integer})
    rows = optimal_rows(
        s,
        ("constraint", keyed.name, "1", 0.5, 1, "OPTIMAL", None, None, 0),
        ("constraint", keyed.name, "2", 0.0, 0, "OPTIMAL", None, None, 0),
        ("constraint", keyed.name, "2", 1.5, None, "OPTIMAL", None, None, 0),
    )
    solve_with(s.p, rows)
    solve_with(s.p, rows)
    assert table(s.m, "SELECT code, in_conflict, shadow_price FROM " + keyed.table_name + " ORDER BY code") == [
        (1, 1, 0.5), (2, None, 1.5)]


def test_a_two_key_constraint_takes_rows_under_its_first_key(shop):
    s = shop
    City = s.m.Concept("City", identify_by={"name": String})
    two = s.p.satisfy(s.Item.qty >= 0, keyed_by={"city": City, "day": Integer})
    columns = [r[0] for r in table(s.m, "DESCRIBE " + two.table_name)]
    assert columns[:2] == ["city", "day"] and {"in_conflict", "shadow_price"} <= set(columns)
    solve_with(s.p, optimal_rows(s, ("constraint", two.name, "oslo", 2.5, 1, "OPTIMAL", None, None, 0),
                                 ("constraint", two.name, "rome", 0.0, 0, "OPTIMAL", None, None, 0)))
    assert table(s.m, "SELECT city, day, in_conflict, shadow_price FROM " + two.table_name + " ORDER BY city") == [
        ("oslo", None, 1, 2.5), ("rome", None, None, 0.0)]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, (False, 1, None)),
        (dict(solution_limit=0, conflict="yes"), (True, 1, None)),
        (dict(solution_limit=2.9, time_limit_sec="30"), (False, 2, 30.0)),
        (dict(time_limit_sec=float("inf"), unknown=1), (False, 1, float("inf"))),
    ],
)
def test_solve_options(options, expected):
    assert _solve_options(options) == expected


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(solution_limit=-2), "^solution_limit must be >= 1, got -2$"),
        (dict(solution_limit=-0.5), "^solution_limit must be >= 1, got 0$"),
        (dict(time_limit_sec=0), "^time_limit_sec must be a positive number of seconds, got 0.0$"),
        (dict(time_limit_sec=float("nan")), "^time_limit_sec must be a positive number of seconds, got nan$"),
    ],
)
def test_bad_solve_options(options, message):
    with pytest.raises(ValueError, match=message):
        _solve_options(options)


def test_requirement_violation_is_reported_before_bad_options(shop):
    s = shop
    s.m.require(s.Item.qty <= 1, name="small")
    with pytest.raises(ValueError, match="^Requirement 'small' violated$"):
        s.p.solve(solution_limit=-2)
    assert s.m._writing_solution is False


def test_solve_needs_the_extension_solver(shop):
    s = shop
    present = table(s.m, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_solve_prescriptive'")
    if present[0][0]:
        pytest.skip("the loaded extension has sovra_solve_prescriptive; whole solves are tested below")
    with pytest.raises(RuntimeError, match="has no table function sovra_solve_prescriptive"):
        s.p.solve()
    assert s.p.termination_status() == "UNDEFINED"
    assert table(s.m, "SELECT qty FROM item ORDER BY code") == [(9.0,), (9.0,), (9.0,)]


# -- verify --------------------------------------------------------------------------


def test_verify_checks_requirements_in_order(shop, logged):
    s = shop
    fine = s.m.require(s.Item.profit <= 3, name="fine")
    broken = s.m.require(s.Item.qty <= s.Item.cap, name="within_cap")
    s.p.verify()
    s.p.verify(fine)
    with pytest.raises(ValueError, match="^Requirement 'within_cap' violated$"):
        s.p.verify(broken, fine)
    out = logged()
    assert out.startswith("VIOLATED REQUIREMENT: within_cap condition: ")
    assert " SQL: " in out and " result: [" in out


def test_verify_checks_a_promoted_requirement(shop):
    s = shop
    wrapper = s.m.require(s.Item.qty <= s.Item.cap, name="promoted")
    s.p.satisfy(wrapper)
    assert "promoted" not in s.m.constraints
    with pytest.raises(ValueError, match="^Requirement 'promoted' violated$"):
        s.p.verify(wrapper)
    solve_with(s.p, optimal_rows(s))
    s.p.verify(wrapper)


# -- weighted-binary variables ----------------------------------------------------------


@pytest.fixture
def flows(sovra_model):
    m = sovra_model
    Acct = m.Concept("Acct", identify_by={"num": Integer})
    Acct.send = m.Property(
        f"{Acct} sends {Acct:to} {Float:amount}", mapped_to=JoinTable("transfer", "src", "dst")
    )
    Acct.tier = m.Property(f"{Acct} has {Integer:tier}")
    m.con.execute("INSERT INTO acct (num, tier) VALUES (1, 1), (2, 1), (3, 2)")
    return types.SimpleNamespace(m=m, Acct=Acct)


def test_weighted_binary_domain_is_the_requested_pairs(flows):
    m, Acct = flows.m, flows.Acct
    m.con.execute("INSERT INTO transfer (src, dst, amount) VALUES (1, 3, 4.0)")
    p = Problem(m)
    b = Acct.ref()
    var = p.solve_for(Acct.send(b, 0.0), type="bin", where=[b.tier == 2])
    assert (var.name, var.var_type, var.where) == ("Variable_1", "bin", None)
    assert var.base_concept is m._concepts["Variable_1_domain"]
    assert table(m, "SELECT src, dst, amount FROM transfer ORDER BY src, dst") == [
        (1, 3, 4.0), (2, 3, None), (3, 3, None)]
    _validate_variables(p.variables)
    with pytest.raises(ValueError, match=r"^Variables already defined for 'send'\. Each weighted-binary"):
        p.solve_for(Acct.send(b, 0.0))
    other = Problem(m).solve_for(Acct.send(Acct.lookup(num=3), 0.0))
    assert other.name != var.name
    # Pick two of the three pairs, the ones from the highest account numbers: (2, 3) and (3, 3).
    pair = var.base_concept
    p.satisfy(agg.sum(pair.value) <= 2)
    p.maximize(agg.sum(pair.value * pair.src.num))
    p.solve()
    assert p.termination_status() == "OPTIMAL" and p.solve_info().objective_value == pytest.approx(5.0)
    assert table(m, "SELECT src, dst, amount FROM transfer ORDER BY src") == [(1, 3, 0.0), (2, 3, 1.0), (3, 3, 1.0)]
    # The variable is its domain's value: read through the domain, each pair holds the value solved for it.
    got = m.where(pair).select(pair.src.num, pair.value).to_df()
    assert sorted(map(tuple, got.values.tolist())) == table(m, "SELECT src, amount FROM transfer ORDER BY src")
    assert table(m, "SELECT count(*) FROM acct") == [(3,)]


# Each account's fee per unit sent, and what each tier-2 account needs to receive: the optimum differs
# by the variable's type (cont 4, int 5, bin 7), and each is the only one.
PAIR_FEES = {1: 3.0, 2: 1.0, 3: 2.0, 4: 5.0}
PAIR_NEEDS = {3: 2.5, 4: 1.0}


def pairs_highs_optimum(var_type, upper):
    """min sum fee(s)*x[s,d] with sum_s x[s,d] >= need(d), 0 <= x <= upper, built with highspy."""
    pairs = [(s, d) for d in sorted(PAIR_NEEDS) for s in sorted(PAIR_FEES)]
    n = len(pairs)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.addVars(n, np.zeros(n), np.full(n, upper))
    h.changeColsCost(n, np.arange(n, dtype=np.int32), np.array([PAIR_FEES[s] for s, _d in pairs]))
    if var_type != "cont":
        h.changeColsIntegrality(n, np.arange(n, dtype=np.int32), np.full(n, highspy.HighsVarType.kInteger))
    for d, need in PAIR_NEEDS.items():
        cols = [at for at, pair in enumerate(pairs) if pair[1] == d]
        h.addRow(need, highspy.kHighsInf, len(cols), np.array(cols, dtype=np.int32), np.ones(len(cols)))
    h.run()
    values = h.getSolution().col_value
    return h.getInfo().objective_function_value, sorted((s, d, round(v, 6)) for (s, d), v in zip(pairs, values))


def _pairs_in_a_bridge_table(m, Acct, p, var_type, upper):
    Acct.send = m.Property(f"{Acct} sends {Acct:to} {Float:amount}", mapped_to=JoinTable("transfer", "src", "dst"))
    b = Acct.ref()
    var = p.solve_for(Acct.send(b, 0.0), type=var_type, lower=0, upper=upper, where=[b.tier == 2])
    return var.base_concept, "value", "transfer"


def _pairs_in_their_own_table(m, Acct, p, var_type, upper):
    Route = m.Concept("Route", identify_by={"src": Acct, "dst": Acct})
    Route.amount = m.Property(f"{Route} has {Float:amount}")
    m.con.execute("INSERT INTO route (src, dst) SELECT s.num, d.num FROM acct s, acct d WHERE d.tier = 2")
    p.solve_for(Route.amount, type=var_type, lower=0, upper=upper)
    return Route, "amount", "route"


def _pairs_in_an_adopted_table(m, Acct, p, var_type, upper):
    # A table that was there before its concept: it has the two key columns and no identity column.
    m.con.execute("CREATE TABLE lane (src BIGINT, dst BIGINT, amount DOUBLE, PRIMARY KEY (src, dst))")
    m.con.execute("INSERT INTO lane (src, dst) SELECT s.num, d.num FROM acct s, acct d WHERE d.tier = 2")
    Lane = m.Concept("Lane", table_name="lane", identify_by={"src": Acct, "dst": Acct})
    Lane.amount = m.Property(f"{Lane} has {Float:amount}")
    p.solve_for(Lane.amount, type=var_type, lower=0, upper=upper)
    return Lane, "amount", "lane"


PAIR_SHAPES = {
    "bridge table": _pairs_in_a_bridge_table,
    "own table": _pairs_in_their_own_table,
    "adopted table": _pairs_in_an_adopted_table,
}


@pytest.mark.parametrize("var_type", ["bin", "int", "cont"])
@pytest.mark.parametrize("shape", sorted(PAIR_SHAPES))
def test_a_variable_over_account_pairs_reaches_the_highs_optimum(sovra_model, shape, var_type):
    m = sovra_model
    Acct = m.Concept("Acct", identify_by={"num": Integer})
    Acct.tier = m.Property(f"{Acct} has {Integer:tier}")
    Acct.fee = m.Property(f"{Acct} has {Float:fee}")
    Acct.need = m.Property(f"{Acct} has {Float:need}")
    m.con.executemany(
        "INSERT INTO acct (num, tier, fee, need) VALUES (?, ?, ?, ?)",
        [(num, 2 if num in PAIR_NEEDS else 1, fee, PAIR_NEEDS.get(num, 0.0)) for num, fee in PAIR_FEES.items()],
    )
    upper = 1 if var_type == "bin" else 2
    p = Problem(m)
    pair, member, table_name = PAIR_SHAPES[shape](m, Acct, p, var_type, upper)
    amount = getattr(pair, member)
    p.satisfy(agg.sum(amount).per(pair.dst) >= pair.dst.need)
    p.minimize(agg.sum(amount * pair.src.fee))
    p.solve(time_limit_sec=30)
    optimum, values = pairs_highs_optimum(var_type, upper)
    assert p.termination_status() == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(optimum)
    written = table(m, "SELECT src, dst, round(amount, 6) FROM " + table_name + " ORDER BY ALL")
    assert written == values
    answer = m.select(pair.src, pair.dst, amount).to_df()
    assert sorted((int(s), int(d), round(float(v), 6)) for s, d, v in answer.itertuples(index=False)) == values
    # Each pair selected as an entity: its key is the text of its two account numbers joined by '_'.
    keyed = m.select(pair, pair.src, pair.dst).to_df()
    assert sorted(tuple(row) for row in keyed.astype(str).itertuples(index=False)) == sorted(
        (f"{s}_{d}", str(s), str(d)) for s, d, _v in values
    )
    if shape == "bridge table":
        # The solved values are the weighted property's own, read through the property.
        to, value = Acct.ref(), Float.ref()
        sent = m.where(Acct.send(to, value)).select(Acct.num, to.num, value).to_df()
        assert sorted((int(s), int(d), round(float(v), 6)) for s, d, v in sent.itertuples(index=False)) == values


def test_pairs_of_text_keys_holding_separators_are_written_back_to_every_row(sovra_model):
    m = sovra_model
    Acct = m.Concept("Acct", identify_by={"code": String})
    Acct.send = m.Property(f"{Acct} sends {Acct:to} {Float:amount}", mapped_to=JoinTable("transfer", "src", "dst"))
    Acct.tier = m.Property(f"{Acct} has {Integer:tier}")
    Acct.w = m.Property(f"{Acct} has {Float:w}")
    m.con.execute("INSERT INTO acct VALUES ('a_1', 1, 1.0), ('a', 1, 2.0), ('1_b', 2, 3.0), ('x\\y', 2, 4.0)")
    p = Problem(m)
    b = Acct.ref()
    pair = p.solve_for(Acct.send(b, 0.0), type="bin", where=[b.tier == 2]).base_concept
    p.satisfy(agg.sum(pair.value) <= 2)
    p.maximize(agg.sum(pair.value * pair.src.w))
    p.solve()
    assert p.termination_status() == "OPTIMAL" and p.solve_info().objective_value == pytest.approx(8.0)
    # Every row gets a value only when the solver's key texts for keys holding '_' or a backslash are the ones
    # the write-back matches rows by; a row it misses keeps its NULL.
    chosen = {("x\\y", "1_b"), ("x\\y", "x\\y")}
    expected = sorted((s, d, 1.0 if (s, d) in chosen else 0.0)
                      for s in ("a_1", "a", "1_b", "x\\y") for d in ("1_b", "x\\y"))
    assert table(m, "SELECT src, dst, amount FROM transfer ORDER BY ALL") == expected


def test_weighted_binary_refuses_stray_rows(flows):
    m, Acct = flows.m, flows.Acct
    m.con.execute("INSERT INTO transfer (src, dst, amount) VALUES (1, 2, 4.0)")
    b = Acct.ref()
    with pytest.raises(ValueError, match=r"would take 1 row\(s\) already in 'transfer' as decision variables"):
        Problem(m).solve_for(Acct.send(b, 0.0), where=[b.tier == 2])
    assert table(m, "SELECT src, dst FROM transfer") == [(1, 2)]


def test_weighted_binary_needs_a_bridge_table(sovra_model):
    m = sovra_model
    Acct = m.Concept("Acct", identify_by={"num": Integer})
    send = m.Property(f"{Acct} sends {Acct:to} {Float:amount}", mapped_to=JoinTable("transfer", "src", "dst"))
    send.mapped_to = None
    ref = Acct.ref()
    call = PropertyReferenceCall(PropertyReference(Acct, "amount", send), (ref, 0.0))
    with pytest.raises(TypeError, match=r"^solve_for received `amount\(\.\.\.\)`, a weighted-binary property with no"):
        Problem(m).solve_for(call)


# -- whole solves through the extension's solver ------------------------------------------


@pytest.fixture
def solver(shop):
    present = table(shop.m, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_solve_prescriptive'")
    if not present[0][0]:
        pytest.skip("the loaded sovra extension has no sovra_solve_prescriptive table function yet")
    return shop


def test_lp_reaches_the_hand_computed_optimum(solver):
    s = solver
    s.p.solve()
    info = s.p.solve_info()
    # profit 2, -1, 3 with caps 5, 4, 2: fill the profitable items, leave the loss at 0.
    assert info.termination_status == "OPTIMAL" and info.objective_value == pytest.approx(16.0)
    assert [round(r[0], 6) for r in table(s.m, "SELECT qty FROM item ORDER BY code")] == [5.0, 0.0, 2.0]
    answer = s.m.select(s.Item.code, s.Item.qty).to_df().sort_values("code")
    assert [round(v, 6) for v in answer["qty"]] == [5.0, 0.0, 2.0]
    assert table(s.m, "SELECT count(*) FROM sovra_sol_variable_1 WHERE sol_index = 0") == [(3,)]


def test_mip_rounds_down_to_integers(sovra_model):
    m = sovra_model
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    Item.profit = m.Property(f"{Item} has {Float:profit}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    m.con.execute("INSERT INTO item (code, profit, cap) VALUES (1, 2.0, 4.5), (2, 3.0, 3.7)")
    if not table(m, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_solve_prescriptive'")[0][0]:
        pytest.skip("the loaded sovra extension has no sovra_solve_prescriptive table function yet")
    p = Problem(m)
    x = p.solve_for(Item.qty, lower=0)
    assert x.var_type == "int"
    p.satisfy(Item.qty <= Item.cap)
    p.maximize(Item.profit * Item.qty)
    p.solve(time_limit_sec=30)
    assert p.termination_status() == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(17.0)
    assert table(m, "SELECT qty FROM item ORDER BY code") == [(4,), (3,)]


def test_infeasible_problem_reports_its_conflict(solver):
    s = solver
    s.p.solve()
    floor = s.p.satisfy(s.Item.qty >= s.Item.cap + 1)
    s.p.solve(conflict=True)
    info = s.p.solve_info()
    assert info.termination_status not in ("OPTIMAL", "SOLUTION_LIMIT", "TIME_LIMIT")
    assert info.objective_value is None and info.conflict and info.conflict_status == "CONFLICT_FOUND"
    in_conflict = table(s.m, "SELECT count(*) FROM " + floor.table_name + " WHERE in_conflict = 1")[0][0]
    in_conflict += table(s.m, "SELECT count(*) FROM " + s.cap.table_name + " WHERE in_conflict = 1")[0][0]
    assert in_conflict >= 2
    assert [round(r[0], 6) for r in table(s.m, "SELECT qty FROM item ORDER BY code")] == [5.0, 0.0, 2.0]
    # Every instance the analysis looked at is 1 (in the conflict) or 0 (not in it), never NULL; the
    # instances outside the conflict are what the solver's own rows report as 0.
    for constraint in (floor, s.cap):
        counts = table(s.m, "SELECT count(*) FILTER (in_conflict IS NULL), count(*) FILTER (in_conflict = 0), "
                            "count(*) FROM " + constraint.table_name)[0]
        assert counts[0] == 0 and counts[2] == len(table(s.m, "SELECT code FROM item")), counts
    zeros = sum(table(s.m, "SELECT count(*) FROM " + c.table_name + " WHERE in_conflict = 0")[0][0]
                for c in (floor, s.cap))
    assert zeros == 2 * len(table(s.m, "SELECT code FROM item")) - in_conflict > 0
    # A solve without conflict analysis writes NULL.
    s.p.solve()
    assert table(s.m, "SELECT count(*) FROM " + floor.table_name + " WHERE in_conflict IS NOT NULL") == [(0,)]


def test_two_solutions_of_a_binary_choice(solver):
    s = solver
    m, Item = s.m, s.Item
    Item.pick = m.Property(f"{Item} has {Float:pick}")
    p = Problem(m)
    x = p.solve_for(Item.pick, type="bin")
    p.satisfy(Item.pick <= 1)
    p.maximize(Item.cap * Item.pick)
    p.solve(solution_limit=2)
    indices = [r[0] for r in table(m, "SELECT DISTINCT sol_index FROM " + x.temp_table_name + " ORDER BY 1")]
    assert indices and set(indices) <= {0, 1}
    assert p.solve_info().num_points == len(indices)
    first = dict(table(m, "SELECT key_id, val FROM " + x.temp_table_name + " WHERE sol_index = 0"))
    written = {str(code): pick for code, pick in table(m, "SELECT code, pick FROM item")}
    assert written == first


def test_implication_with_binary_switch(solver):
    s = solver
    m, Item = s.m, s.Item
    Item.open = m.Property(f"{Item} has {Float:open}")
    p = Problem(m)
    p.solve_for(Item.open, type="bin")
    q = p.solve_for(Item.qty, lower=0, upper=10)
    p.satisfy(Item.qty <= Item.cap)
    p.satisfy(implies(Item.open == 0, Item.qty <= 0))
    p.maximize(Item.profit * Item.qty - Item.open)
    p.solve()
    # Opening costs 1: worth it for items 1 (profit 10) and 3 (profit 6), not for the loss-making item 2.
    assert p.solve_info().objective_value == pytest.approx(14.0)
    assert table(m, "SELECT code, open FROM item ORDER BY code") == [(1, 1.0), (2, 0.0), (3, 1.0)]
    assert q.solved_values["2"] == pytest.approx(0.0)


def test_a_key_listed_twice_in_the_first_solution_keeps_its_last_row(shop):
    s = shop
    solve_with(s.p, solver_rows(
        s.m,
        ("status", "", "", 16.0, 0, "OPTIMAL", None, None, 0),
        ("variable", s.x.name, "1", 4.0, None, "OPTIMAL", 1.0, "BASIC", 0),
        ("variable", s.x.name, "2", 0.0, None, "OPTIMAL", None, None, 0),
        ("variable", s.x.name, "1", 5.0, None, "OPTIMAL", 2.0, None, 0),
        ("variable", s.x.name, "1", 3.0, None, "OPTIMAL", 9.0, "UPPER", 1),
    ))
    assert s.x.solved_values == {"1": 5.0, "2": 0.0}
    assert table(s.m, "SELECT id, reduced_cost, basis_status FROM variable_1") == [
        ("1", 2.0, "NONBASIC"), ("2", 0.0, "NONBASIC")]
    assert table(s.m, "SELECT sol_index, key_id, val FROM sovra_sol_variable_1 ORDER BY sol_index, val") == [
        (0, "2", 0.0), (0, "1", 4.0), (0, "1", 5.0), (1, "1", 3.0)]



@pytest.mark.parametrize(
    "floor, column",
    [
        (lambda Item: Item.qty >= Item.lo, "lo"),
        (lambda Item: Item.lo <= Item.qty, "lo"),
        (lambda Item: Item.qty - Item.lo >= 0, "lo"),
        (lambda Item: 0 <= Item.qty - Item.lo, "lo"),
        (lambda Item: Item.qty >= Item.lo_i, "lo_i"),
        (lambda Item: Item.qty - Item.lo_i >= Item.lo - Item.lo_i, "lo"),
    ],
    ids=["data_right", "data_left", "moved_left", "moved_twice", "integer_right", "both_sides"],
)
def test_a_data_floor_on_either_side_gives_each_item_its_own_floor(sovra_model, floor, column):
    # The cheapest quantities sit on their floors: negative, zero and fractional floors read with their
    # signs, and again after the floors change through the connection.
    m = sovra_model
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.lo = m.Property(f"{Item} has {Float:lo}")
    Item.lo_i = m.Property(f"{Item} has {Integer:lo_i}")
    m.con.execute("INSERT INTO item (code, lo, lo_i) VALUES (1, -2.5, -2), (2, 0.0, 0), (3, 4.25, 4), (4, -7.0, -7)")
    p = Problem(m)
    p.solve_for(Item.qty, lower=-100, upper=100)
    p.satisfy(floor(Item))
    p.minimize(agg.sum(Item.qty))
    for change in (None, "UPDATE item SET lo = -lo, lo_i = 3 - lo_i"):
        if change:
            m.con.execute(change)
        p.solve()
        expected = dict(m.con.execute("SELECT code, CAST(" + column + " AS DOUBLE) FROM item").fetchall())
        assert dict(m.con.execute("SELECT code, qty FROM item").fetchall()) == pytest.approx(expected)
        assert p.solve_info().objective_value == pytest.approx(sum(expected.values()))

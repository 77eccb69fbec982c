"""sovra_solve_prescriptive end to end: problem texts over real tables, answers checked
against HiGHS solving the same model directly through highspy (or by hand where the
optimum is obvious)."""

import math
import os

import highspy
import numpy as np
import pytest

from kelvo_duckdb.model_connection import _resolve_highs_lib_path

SOLVE = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
         "FROM sovra_solve_prescriptive(?, ?, ?)")
SOLVE_TIMED = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
               "FROM sovra_solve_prescriptive(?, ?, ?, time_limit_sec => ?)")

ITEMS = [
    # id, cost, cap, weight, value
    (1, 2.0, 5.0, 4.0, 10.0),
    (2, 3.0, 4.0, 3.0, 7.0),
    (3, 1.0, 6.0, 5.0, 12.0),
    (4, 4.0, 2.0, 2.0, 3.0),
]
ASSIGN = [
    # id, worker, task, cost
    (1, 1, 1, 9.0), (2, 1, 2, 2.0), (3, 1, 3, 7.0),
    (4, 2, 1, 6.0), (5, 2, 2, 4.0), (6, 2, 3, 3.0),
    (7, 3, 1, 5.0), (8, 3, 2, 8.0), (9, 3, 3, 1.0),
]


@pytest.fixture
def con(sovra_con):
    path = _resolve_highs_lib_path()
    assert path, "highsbox is a dependency of the package and ships libhighs"
    sovra_con.execute("SET sovra_highs_library_path = '" + path.replace("'", "''") + "'")
    sovra_con.execute("CREATE TABLE item (id INTEGER PRIMARY KEY, cost DOUBLE, cap DOUBLE, weight DOUBLE, value DOUBLE, "
                      "qty DOUBLE, pick BIGINT, label VARCHAR)")
    sovra_con.executemany("INSERT INTO item (id, cost, cap, weight, value) VALUES (?, ?, ?, ?, ?)", ITEMS)
    sovra_con.execute("UPDATE item SET label = 'north_' || id")
    sovra_con.execute("CREATE TABLE worker (id INTEGER PRIMARY KEY)")
    sovra_con.execute("INSERT INTO worker VALUES (1), (2), (3)")
    sovra_con.execute("CREATE TABLE assign (id INTEGER PRIMARY KEY, worker_id INTEGER, task_id INTEGER, cost DOUBLE, "
                      "x BIGINT)")
    sovra_con.executemany("INSERT INTO assign (id, worker_id, task_id, cost) VALUES (?, ?, ?, ?)", ASSIGN)
    for concept, table in (("Item", "item"), ("Worker", "worker"), ("Assign", "assign")):
        sovra_con.execute("SELECT sovra_register_concept(?, ?, ?, ?)", [concept, table, "id", ""])
    for concept, columns in (("Item", ["id", "cost", "cap", "weight", "value", "qty", "pick", "label"]),
                             ("Worker", ["id"]), ("Assign", ["id", "worker_id", "task_id", "cost", "x"])):
        for column in columns:
            sovra_con.execute("SELECT sovra_register_property(?, ?, ?)", [concept, column, column])
    return sovra_con


def solve(con, text, conflict=False, limit=1, time_limit=None):
    if time_limit is None:
        rows = con.execute(SOLVE, [text, conflict, limit]).fetchall()
    else:
        rows = con.execute(SOLVE_TIMED, [text, conflict, limit, time_limit]).fetchall()
    out = {"status": rows[-1][5], "variables": {}, "constraints": {}, "rows": rows}
    for kind, name, key, value, in_conflict, status, reduced_cost, basis, sol in rows:
        assert status == out["status"]
        if kind == "status":
            out["objective"], out["conflict"] = value, in_conflict
        elif kind == "variable":
            out["variables"][(name, key, sol)] = value
        elif kind == "constraint":
            out["constraints"][(name, key)] = (value, in_conflict)
    return out


def values(result, name, sol=0):
    return {key: value for (n, key, s), value in result["variables"].items() if n == name and s == sol}


def direct(costs, bounds, rows, integer=(), maximize=False):
    """HiGHS on the same model built by hand: rows are (coefficients by column, lower, upper)."""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    for col, (lower, upper) in enumerate(bounds):
        h.addVar(lower, upper)
        h.changeColCost(col, costs[col])
    for coefficients, lower, upper in rows:
        idx = np.array(sorted(coefficients), dtype=np.int32)
        h.addRow(lower, upper, len(idx), idx, np.array([coefficients[i] for i in idx], dtype=float))
    for col in integer:
        h.changeColIntegrality(col, highspy.HighsVarType.kInteger)
    if maximize:
        h.changeObjectiveSense(highspy.ObjSense.kMaximize)
    h.run()
    return h.getInfo().objective_function_value, list(h.getSolution().col_value), h


def problem(variables, constraints, objective, refs):
    return "[18,,,[19,,," + variables + "][20,,," + constraints + "][21,,," + objective + "][12,,," + refs + "]]"


INF = highspy.kHighsInf
QTY = "[6,Variable_1,cont,[5,,0][1,cap,i][0,Item,Concept][1,qty,Item]]"
PICK = "[6,Variable_2,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,pick,Item]]"
ITEM_REFS = "[0,item,Item][0,i,Item][0,j,Item]"


# --- linear and mixed-integer models against HiGHS directly ------------------------------------


def test_lp_with_data_bounds_and_a_sum_matches_highs_values_duals_and_reduced_costs(con):
    text = problem(QTY, "[6,Total,,[2,%3E%3D,,[6,sum,,[1,qty,j]][5,,9]][12,,,]]",
                   "[6,minimize,,[2,%2A,,[1,cost,i][1,qty,i]]]", ITEM_REFS)
    result = solve(con, text)
    objective, x, h = direct([c for _, c, *_ in ITEMS], [(0, cap) for _, _, cap, *_ in ITEMS],
                             [({0: 1, 1: 1, 2: 1, 3: 1}, 9, INF)])
    assert result["status"] == "OPTIMAL"
    assert result["objective"] == pytest.approx(objective) == 2 * 3 + 1 * 6
    assert values(result, "Variable_1") == pytest.approx({str(row[0]): x[k] for k, row in enumerate(ITEMS)})
    assert result["constraints"][("Total", "")][0] == pytest.approx(h.getSolution().row_dual[0])
    reduced = {r[2]: r[6] for r in result["rows"] if r[0] == "variable"}
    assert reduced == pytest.approx({str(row[0]): h.getSolution().col_dual[k] for k, row in enumerate(ITEMS)})
    basis = {r[2]: r[7] for r in result["rows"] if r[0] == "variable"}
    assert basis["3"] == "AT_UPPER" and basis["4"] == "AT_LOWER"


def test_knapsack_mip_matches_highs(con):
    text = problem(PICK, "[6,Weight,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,weight,j][1,pick,j]]][5,,9]][12,,,]]",
                   "[6,maximize,,[2,%2A,,[1,value,i][1,pick,i]]]", ITEM_REFS)
    result = solve(con, text)
    objective, x, _ = direct([v for *_, v in ITEMS], [(0, 1)] * 4,
                             [({k: row[3] for k, row in enumerate(ITEMS)}, -INF, 9)], integer=range(4), maximize=True)
    assert result["status"] == "OPTIMAL"
    assert result["objective"] == pytest.approx(objective) == 22.0
    assert values(result, "Variable_2") == pytest.approx({str(row[0]): x[k] for k, row in enumerate(ITEMS)})
    # A MIP's reduced costs come from the LP with its integers fixed.
    assert all(r[6] is not None for r in result["rows"] if r[0] == "variable")


def test_assignment_keyed_per_worker_and_task_with_correlated_sums(con):
    x = "[6,Variable_3,bin,[5,,NULL][5,,NULL][0,Assign,Concept][1,x,Assign]]"
    # Grouped with per(w) ...
    per_worker = ("[6,OneTask,,[2,%3D,,[6,sum,,[1,x,a][11,,,[2,%3D,,[1,worker_id,a][1,id,w]]][12,,,[0,w,Worker]]]"
                  "[5,,1]][12,,,[5,,w]]]")
    # ... or made free by the key that names the reference.
    per_task = "[6,OneWorker,,[2,%3C%3D,,[6,sum,,[1,x,a][11,,,[2,%3D,,[1,task_id,a][1,id,b]]]][5,,1]][12,,,[5,,b]]]"
    # Task ids are 1 to 3, as are worker ids: b over Worker stands for the tasks.
    text = problem(x, per_worker + per_task, "[6,minimize,,[2,%2A,,[1,cost,c][1,x,c]]]",
                   "[0,assign,Assign][0,a,Assign][0,w,Worker][0,b,Worker][0,c,Assign]")
    result = solve(con, text)
    rows = []
    for worker in (1, 2, 3):
        rows.append(({k: 1 for k, r in enumerate(ASSIGN) if r[1] == worker}, 1, 1))
    for task in (1, 2, 3):
        rows.append(({k: 1 for k, r in enumerate(ASSIGN) if r[2] == task}, -INF, 1))
    objective, xs, _ = direct([r[3] for r in ASSIGN], [(0, 1)] * 9, rows, integer=range(9))
    assert result["status"] == "OPTIMAL"
    assert result["objective"] == pytest.approx(objective) == 2 + 6 + 1
    assert values(result, "Variable_3") == pytest.approx({str(r[0]): xs[k] for k, r in enumerate(ASSIGN)})
    assert sorted(k for n, k in result["constraints"] if n == "OneTask") == ["1", "2", "3"]
    assert sorted(k for n, k in result["constraints"] if n == "OneWorker") == ["1", "2", "3"]


def test_variable_filter_narrows_the_instances(con):
    qty = "[6,Variable_1,cont,[5,,0][1,cap,i][0,Item,Concept][1,qty,Item][11,,,[2,%3E,,[1,cost,i][5,,1.5]]]]"
    text = problem(qty, "", "[6,maximize,,[1,qty,i]]", ITEM_REFS)
    result = solve(con, text)
    assert values(result, "Variable_1") == {"1": 5.0, "2": 4.0, "4": 2.0}
    assert result["objective"] == pytest.approx(11.0)


@pytest.mark.parametrize("keys, expected", [
    ("", ["1", "2", "3", "4"]),
    ("[5,,i]", ["1", "2", "3", "4"]),
    ("[5,,item]", ["1", "2", "3", "4"]),
    ("[5,,label][5,,id]", ["north_1", "north_2", "north_3", "north_4"]),
], ids=["entity-key", "alias", "concept-name", "property"])
def test_constraint_instance_keys(con, keys, expected):
    text = problem(QTY, "[6,Cap,,[2,%3C%3D,,[1,qty,i][5,,3]][12,,," + keys + "]]", "[6,maximize,,[1,qty,i]]",
                   "[0,item,Item][0,i,Item]")
    result = solve(con, text)
    keys_of_rows = [r[2] for r in result["rows"] if r[0] == "constraint"]
    assert sorted(keys_of_rows) == expected
    assert result["objective"] == pytest.approx(3 + 3 + 3 + 2)


@pytest.mark.parametrize("threshold, instances, expected", [(3.5, 1, 5.0), (10, 0, 17.0)])
def test_filter_on_references_used_nowhere_else_decides_whether_the_constraint_exists(con, threshold, instances,
                                                                                       expected):
    constraints = ("[6,Budget,,[2,%3C%3D,,[6,sum,,[1,qty,j]][5,,5]][11,,,[2,%3E,,[1,cost,i][5,," + str(threshold) +
                   "]]][12,,,]]")
    result = solve(con, problem(QTY, constraints, "[6,maximize,,[6,sum,,[1,qty,j]]]", ITEM_REFS))
    assert len(result["constraints"]) == instances
    assert result["objective"] == pytest.approx(expected)


# --- constraint forms -------------------------------------------------------------------------

INT_X = "[6,Variable_4,int,[5,,0][5,,5][0,Item,Concept][1,pick,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"


@pytest.mark.parametrize("constraints, expected", [
    ("[6,A,,[2,%3C,,[1,pick,i][5,,5]][12,,,]]", 4.0),
    ("[6,A,,[2,%3C,,[1,pick,i][5,,5]][12,,,]][6,B,,[2,%21%3D,,[1,pick,i][5,,4]][12,,,]]", 3.0),
    ("[6,B,,[2,%21%3D,,[1,pick,i][5,,5]][12,,,]][6,C,,[2,%21%3D,,[5,,4][1,pick,i]][12,,,]]", 3.0),
    ("[6,A,,[2,%3E,,[1,pick,i][5,,4]][12,,,]]", 5.0),
], ids=["strict", "strict-and-not-equal", "two-not-equal", "greater"])
def test_strict_and_not_equal_on_integers(con, constraints, expected):
    result = solve(con, problem(INT_X, constraints, "[6,maximize,,[1,pick,i]]", ITEM_REFS))
    assert result["status"] == "OPTIMAL"
    assert values(result, "Variable_4") == {"1": expected}


def test_all_different_gives_distinct_values_at_the_hand_computed_optimum(con):
    slot = "[6,Variable_5,int,[5,,1][5,,4][0,Item,Concept][1,pick,Item]]"
    text = problem(slot, "[6,Distinct,,[6,all_different,,[1,pick,j]][12,,,]]",
                   "[6,minimize,,[2,%2A,,[1,cost,i][1,pick,i]]]", ITEM_REFS)
    result = solve(con, text)
    chosen = values(result, "Variable_5")
    assert sorted(chosen.values()) == [1.0, 2.0, 3.0, 4.0]
    # The dearest item takes the smallest slot: costs 4, 3, 2, 1 get 1, 2, 3, 4.
    assert chosen == {"4": 1.0, "2": 2.0, "1": 3.0, "3": 4.0}
    assert result["objective"] == pytest.approx(4 * 1 + 3 * 2 + 2 * 3 + 1 * 4)


@pytest.mark.parametrize("bonus, expected_y, expected_q", [(5, 0.0, 10.0), (9, 1.0, 2.0)])
def test_implies_switches_the_consequent_with_a_binary(con, bonus, expected_y, expected_q):
    y = "[6,Variable_6,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,pick,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    q = "[6,Variable_7,cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    rule = "[6,Cap,,[2,implies,,[2,%3D,,[1,pick,i][5,,1]][2,%3C%3D,,[1,qty,i][5,,2]]][12,,,]]"
    objective = "[6,maximize,,[2,%2B,,[1,qty,i][2,%2A,,[5,," + str(bonus) + "][1,pick,i]]]]"
    result = solve(con, problem(y + q, rule, objective, ITEM_REFS))
    assert result["status"] == "OPTIMAL"
    assert values(result, "Variable_6") == {"1": expected_y}
    assert values(result, "Variable_7") == pytest.approx({"1": expected_q})


@pytest.mark.parametrize("cost, expected_y, expected_q", [(3, 1.0, 0.0), (8, 0.0, 7.0)])
def test_implies_on_an_equality_with_zero_and_a_lower_bound_consequent(con, cost, expected_y, expected_q):
    y = "[6,Variable_6,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,pick,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    q = "[6,Variable_7,cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    rule = "[6,Floor,,[2,implies,,[2,%3D%3D,,[1,pick,i][5,,0]][2,%3E%3D,,[1,qty,i][5,,7]]][12,,,]]"
    objective = "[6,minimize,,[2,%2B,,[1,qty,i][2,%2A,,[5,," + str(cost) + "][1,pick,i]]]]"
    result = solve(con, problem(y + q, rule, objective, ITEM_REFS))
    assert result["status"] == "OPTIMAL"
    assert values(result, "Variable_6") == {"1": expected_y}
    assert values(result, "Variable_7") == pytest.approx({"1": expected_q})
    assert result["objective"] == pytest.approx(min(cost, 7))


@pytest.mark.parametrize("kind, expected", [("sos1", 5.0), ("sos2", 6.0)])
def test_special_ordered_sets_follow_key_order(con, kind, expected):
    con.execute("UPDATE item SET value = CASE id WHEN 1 THEN 5 WHEN 2 THEN 1 WHEN 3 THEN 5 ELSE 0 END")
    qty = "[6,Variable_8,cont,[5,,0][5,,1][0,Item,Concept][1,qty,Item][11,,,[2,%3C,,[1,id,i][5,,4]]]]"
    constraints = ("[6,Two,,[2,%3C%3D,,[6,sum,,[1,qty,j]][5,,2]][12,,,]][6,Set,,[6," + kind + ",,[1,qty,i]][12,,,]]")
    result = solve(con, problem(qty, constraints, "[6,maximize,,[2,%2A,,[1,value,i][1,qty,i]]]", ITEM_REFS))
    assert result["status"] == "OPTIMAL"
    assert result["objective"] == pytest.approx(expected)
    nonzero = sorted(int(k) for k, v in values(result, "Variable_8").items() if abs(v) > 1e-9)
    assert len(nonzero) <= (1 if kind == "sos1" else 2)
    assert nonzero == list(range(nonzero[0], nonzero[0] + len(nonzero)))


# --- statuses, conflicts, several solutions, time limit -----------------------------------------


def test_infeasible_problem_reports_its_conflicting_constraints(con):
    x = "[6,Variable_1,cont,[5,,0][5,,100][0,Item,Concept][1,qty,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    constraints = ("[6,Low,,[2,%3C%3D,,[1,qty,i][5,,3]][12,,,]][6,High,,[2,%3E%3D,,[1,qty,i][5,,5]][12,,,]]"
                   "[6,Loose,,[2,%3C%3D,,[1,qty,i][5,,50]][12,,,]]")
    text = problem(x, constraints, "[6,minimize,,[1,qty,i]]", ITEM_REFS)
    result = solve(con, text, conflict=True)
    assert result["status"] == "INFEASIBLE"
    assert result["conflict"] == 1
    assert {name: flag for (name, _), (_, flag) in result["constraints"].items()} == {"Low": 1, "High": 1, "Loose": 0}
    # Shadow prices stay numbers the package can read even without a solution.
    assert all(isinstance(value, float) for value, _ in result["constraints"].values())
    assert result["variables"] == {}
    plain = solve(con, text, conflict=False)
    assert plain["status"] == "INFEASIBLE" and plain["conflict"] is None


def test_unbounded_problem(con):
    x = "[6,Variable_1,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]"
    result = solve(con, problem(x, "", "[6,maximize,,[1,qty,i]]", ITEM_REFS))
    assert result["status"] == "UNBOUNDED"
    assert result["variables"] == {}


@pytest.mark.parametrize("limit, status, count", [(3, "SOLUTION_LIMIT", 3), (10, "OPTIMAL", 6), (1, "OPTIMAL", 1)])
def test_several_solutions_are_distinct_feasible_and_best_first(con, limit, status, count):
    # Choose exactly two of the four items: six feasible choices.
    text = problem(PICK, "[6,Two,,[2,%3D,,[6,sum,,[1,pick,j]][5,,2]][12,,,]]",
                   "[6,minimize,,[2,%2A,,[1,cost,i][1,pick,i]]]", ITEM_REFS)
    result = solve(con, text, limit=limit)
    assert result["status"] == status
    solutions = [values(result, "Variable_2", s) for s in range(count)]
    assert values(result, "Variable_2", count) == {}
    chosen = [frozenset(k for k, v in s.items() if v > 0.5) for s in solutions]
    assert all(len(c) == 2 for c in chosen) and len(set(chosen)) == count
    cost = {str(r[0]): r[1] for r in ITEMS}
    totals = [sum(cost[k] for k in c) for c in chosen]
    assert totals[0] == min(totals) == 3.0
    assert result["objective"] == pytest.approx(3.0)


@pytest.mark.parametrize("limit, status, expected", [
    (10, "OPTIMAL", [6.0, 4.0, 3.0, 2.0, 1.0, 0.0]),
    (2, "SOLUTION_LIMIT", [6.0, 4.0]),
])
def test_several_solutions_over_general_integers_best_first(con, limit, status, expected):
    # x in 0..3 and y in 0..1 (as an integer) with x + 3 y <= 4: six points, maximise 2 x + y.
    x = "[6,Variable_4,int,[5,,0][5,,3][0,Item,Concept][1,pick,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    y = "[6,Variable_5,int,[5,,0][5,,1][0,Item,Concept][1,qty,Item][11,,,[2,%3D,,[1,id,i][5,,1]]]]"
    constraint = "[6,Room,,[2,%3C%3D,,[2,%2B,,[1,pick,i][2,%2A,,[5,,3][1,qty,i]]][5,,4]][12,,,]]"
    objective = "[6,maximize,,[2,%2B,,[2,%2A,,[5,,2][1,pick,i]][1,qty,i]]]"
    result = solve(con, problem(x + y, constraint, objective, ITEM_REFS), limit=limit)
    assert result["status"] == status
    points = [(values(result, "Variable_4", s)["1"], values(result, "Variable_5", s)["1"]) for s in range(len(expected))]
    assert [2 * a + b for a, b in points] == expected
    assert len(set(points)) == len(points) and all(a + 3 * b <= 4 for a, b in points)
    assert values(result, "Variable_4", len(expected)) == {}


def test_time_limit_is_passed_to_the_solver(con):
    con.execute("CREATE TABLE big AS SELECT range AS id, (range * 7919) % 1000 + 1 AS w, (range * 104729) % 997 + 1 AS v "
                "FROM range(400)")
    con.execute("SELECT sovra_register_concept('Big', 'big', 'id', '')")
    for column in ("w", "v", "x"):
        con.execute("SELECT sovra_register_property('Big', ?, ?)", [column, column])
    x = "[6,Variable_9,bin,[5,,NULL][5,,NULL][0,Big,Concept][1,x,Big]]"
    constraints = "[6,Cap,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,w,c][1,x,c]]][5,,20000]][12,,,]]"
    text = problem(x, constraints, "[6,maximize,,[2,%2A,,[1,v,b][1,x,b]]]", "[0,big,Big][0,b,Big][0,c,Big]")
    result = solve(con, text, time_limit=1e-9)
    assert result["status"] == "TIME_LIMIT"
    kinds = [r[0] for r in result["rows"]]
    assert kinds[:3] == ["status", "mip_gap", "solve_time"]
    unlimited = solve(con, text, time_limit=math.inf)
    assert unlimited["status"] == "OPTIMAL"


def test_empty_problem_is_optimal(con):
    result = solve(con, "[18,,,[19,,,][20,,,][21,,,][12,,,]]")
    assert result["status"] == "OPTIMAL"
    assert [r[0] for r in result["rows"]] == ["status", "mip_gap", "solve_time"]


# --- refusals -----------------------------------------------------------------------------------

@pytest.mark.parametrize("text, limit, time_limit, message", [
    (problem(QTY, "", "[6,minimize,,[2,%2A,,[1,qty,i][1,qty,i]]]", ITEM_REFS), 1, None,
     "multiplies two decision variables"),
    (problem(QTY, "[6,A,,[2,%3C,,[1,qty,i][5,,3]][12,,,]]", "", ITEM_REFS), 1, None, "continuous expression"),
    (problem(INT_X.replace("[5,,5]", "[5,,NULL]"), "[6,A,,[2,%21%3D,,[1,pick,i][5,,3]][12,,,]]", "", ITEM_REFS), 1,
     None, "finite bounds"),
    (problem(PICK + "[6,Variable_7,cont,[5,,0][5,,NULL][0,Item,Concept][1,qty,Item]]",
             "[6,Cap,,[2,implies,,[2,%3D,,[1,pick,i][5,,1]][2,%3C%3D,,[1,qty,i][5,,2]]][12,,,]]", "", ITEM_REFS),
     1, None, "finite upper bounds"),
    (problem(PICK, "[6,Set,,[6,sos1,,[1,cost,i]][12,,,]]", "", ITEM_REFS), 1, None, "decision variable"),
    ("[18,,,[19,,,][20,,,][21,,,][12,,,]", 1, None, "offset"),
    ("[18,,,[19,,,[6,V,real,[5,,NULL][5,,NULL][0,Item,Concept][1,qty,Item]]][20,,,][21,,,][12,,,]]", 1, None,
     "'real' is not one of cont, int, bin"),
    (problem("[6,V,cont,[5,,NULL][5,,NULL][0,Nope,Concept][1,qty,Nope]]", "", "", ""), 1, None,
     "'Nope' is not registered"),
    ("[18,,,[19,,,][20,,,][21,,,][12,,,]]", 0, None, "solution limit is 0"),
    ("[18,,,[19,,,][20,,,][21,,,][12,,,]]", 1, -1.0, "time_limit_sec"),
], ids=["product", "strict-continuous", "unbounded-not-equal", "unbounded-implies", "sos-of-data", "truncated", "bad-type", "unknown-concept",
        "limit", "time-limit"])
def test_bad_problems_are_refused_with_a_clear_error(con, text, limit, time_limit, message):
    with pytest.raises(Exception) as error:
        solve(con, text, limit=limit, time_limit=time_limit)
    assert "sovra_solve_prescriptive" in str(error.value)
    assert message in str(error.value)


@pytest.mark.parametrize("variables, objective, dropped, named", [
    # The concept's one read of its members meets the missing column first; the query that reads it is
    # the one reported, whichever comes first.
    (QTY, "[6,maximize,,[2,%2A,,[1,value,i][1,qty,i]]]", "value", "the objective"),
    (QTY, "[6,maximize,,[2,%2A,,[1,value,i][1,qty,i]]]", "cap", "variable Variable_1"),
    (PICK, "[6,maximize,,[2,%2A,,[1,weight,i][1,pick,i]]]", "weight", "the objective"),
], ids=["objective-coefficient", "variable-bound", "binary-objective"])
def test_a_fault_in_a_grounding_query_names_its_own_element(con, variables, objective, dropped, named):
    # A column behind a registered property dropped from outside the catalogue: the grounding query that
    # reads it fails, and its error reaches the caller naming the variable or objective it grounds.
    con.execute("ALTER TABLE item DROP COLUMN " + dropped)
    with pytest.raises(Exception) as error:
        solve(con, problem(variables, "", objective, ITEM_REFS))
    message = str(error.value)
    assert "sovra_solve_prescriptive: " + named + ":" in message
    assert dropped in message


def test_loading_through_the_package_points_the_solver_at_highsbox(sovra_model):
    import importlib.util

    path = sovra_model.con.execute("SELECT current_setting('sovra_highs_library_path')").fetchone()[0]
    highsbox_dir = os.path.dirname(os.path.realpath(importlib.util.find_spec("highsbox").origin))
    assert path == _resolve_highs_lib_path() == os.path.join(highsbox_dir, "highs_dist", "lib", "libhighs.so")


# --- one state of the data for the whole grounding -------------------------------------------------

STOCK = [(1, 1, 1.0, 2.0), (2, 1, 2.0, 3.0), (3, 2, 1.0, 1.0)]  # id, bin, weight, value
BINS = [(1, 3.0), (2, 4.0)]  # id, capacity
# Per bin, the weighted quantities of its stock at most its capacity; the most value.
STOCK_TEXT = problem(
    "[6,Variable_1,cont,[5,,0][5,,10][0,Stock,Concept][1,qty,Stock]]",
    "[6,Load,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,w,a][1,qty,a]][11,,,[2,%3D,,[1,bin,a][1,id,b]]][12,,,[0,b,Bin]]]"
    "[1,cap,b]][12,,,[5,,b]]]",
    "[6,maximize,,[2,%2A,,[1,v,i][1,qty,i]]]", "[0,stock,Stock][0,i,Stock][0,a,Stock][0,b,Bin]")


def stock_optimum(stock, bins):
    """(objective, {id: qty}) of the stock problem over ``stock`` (id, bin, w, v) and ``bins`` (id, cap), by
    HiGHS on a model built by hand."""
    rows = [({k: w for k, (_id, in_bin, w, _v) in enumerate(stock) if in_bin == bin_id}, -INF, cap)
            for bin_id, cap in bins]
    objective, x, _ = direct([v for *_head, v in stock], [(0, 10)] * len(stock), rows, maximize=True)
    return objective, {str(row[0]): x[k] for k, row in enumerate(stock)}


@pytest.mark.parametrize("write", [
    "UPDATE stock SET w = 3 WHERE id = 1",
    "UPDATE stock SET bin = 2 WHERE id = 1",
    "INSERT INTO stock (id, bin, w, v) VALUES (4, 1, 1, 9)",
    "DELETE FROM stock WHERE id = 1",
    "UPDATE bin SET cap = 1 WHERE id = 1",
], ids=["a weight moves", "a row changes group", "a row joins", "a row leaves", "a bound of another table moves"])
def test_a_commit_during_the_grounding_is_seen_by_none_of_its_queries(con, write):
    """Another connection commits while the grounding reads (from inside its first read of the concept's
    rows, through a function of the view they are read from): the solve is the optimum of the data as it
    stood before the commit, every instance, coefficient and bound from that one state, and the next solve
    is the optimum of the data after it."""
    con.execute("CREATE TABLE stock (id INTEGER PRIMARY KEY, bin INTEGER, w DOUBLE, v DOUBLE, qty DOUBLE)")
    con.executemany("INSERT INTO stock (id, bin, w, v) VALUES (?, ?, ?, ?)", STOCK)
    con.execute("CREATE TABLE bin (id INTEGER PRIMARY KEY, cap DOUBLE)")
    con.executemany("INSERT INTO bin VALUES (?, ?)", BINS)
    writer = con.cursor()
    commits = []

    def commit_once(row_id):
        if not commits:
            commits.append(row_id)
            writer.execute(write)
        return True

    con.create_function("commit_once", commit_once, ["INTEGER"], "BOOLEAN", side_effects=True)
    con.execute("CREATE VIEW stock_v AS SELECT * FROM stock WHERE commit_once(id)")
    for concept, table, columns in (("Stock", "stock_v", ("id", "bin", "w", "v", "qty")), ("Bin", "bin", ("id", "cap"))):
        con.execute("SELECT sovra_register_concept(?, ?, 'id', '')", [concept, table])
        for column in columns:
            con.execute("SELECT sovra_register_property(?, ?, ?)", [concept, column, column])
    try:
        before = stock_optimum(STOCK, BINS)
        result = solve(con, STOCK_TEXT)
        assert commits, "the grounding read the view"
        stock = writer.execute("SELECT id, bin, w, v FROM stock ORDER BY id").fetchall()
        bins = writer.execute("SELECT id, cap FROM bin ORDER BY id").fetchall()
        assert (stock, bins) != (STOCK, BINS)
        assert result["status"] == "OPTIMAL"
        assert result["objective"] == pytest.approx(before[0])
        assert values(result, "Variable_1") == pytest.approx(before[1])
        assert sorted(key for name, key in result["constraints"]) == ["1", "2"]
        after = solve(con, STOCK_TEXT)
        assert after["objective"] == pytest.approx(stock_optimum(stock, bins)[0])
        assert values(after, "Variable_1") == pytest.approx(stock_optimum(stock, bins)[1])
    finally:
        writer.close()

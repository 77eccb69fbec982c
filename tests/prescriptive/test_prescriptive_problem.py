"""Optimisation problems as the user states them: variable names and types, constraints
(written, promoted from requirements), the objective, the checks made before a solve,
and the problem text handed to the solver, read back as a tree."""

import itertools
import types

import duckdb
import pytest

from kelvo_duckdb.expression import FunctionCallExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemSolveInfo,
    all_different,
    implies,
    special_ordered_set_type_1,
)
from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    _validate_constraints,
    _validate_variables,
    collect_concept_references,
    serialize_prescriptive_problem,
)
from kelvo_duckdb.compiler.utils import get_alias
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    Item.cost = m.Property(f"{Item} has {Float:cost}")
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.count = m.Property(f"{Item} has {Integer:count}")
    m.con.execute("INSERT INTO item (code, cost, cap) VALUES (1, 2.0, 5), (2, 3.0, 4), (3, 1.0, 2)")
    return types.SimpleNamespace(m=m, Item=Item)


# -- reading the problem text back ---------------------------------------------------


def parse(text):
    """The node tree of a problem text: (code, name, value, children)."""

    def node(i):
        assert text[i] == "["
        i += 1
        fields = []
        for _ in range(2):
            j = text.index(",", i)
            fields.append(text[i:j])
            i = j + 1
        j = i
        while text[j] not in ",[]":
            j += 1
        fields.append(text[i:j])
        i = j + 1 if text[j] == "," else j
        children = []
        while text[i] == "[":
            child, i = node(i)
            children.append(child)
        assert text[i] == "]"
        return (int(fields[0]), fields[1], fields[2], children), i + 1

    tree, end = node(0)
    assert end == len(text)
    return tree


def sections(text):
    code, _, _, children = parse(text)
    assert code == 18 and [c[0] for c in children] == [19, 20, 21, 12]
    return children


# -- the problem object ------------------------------------------------------------


def test_exports_of_the_package_and_the_second_path():
    import kelvo_duckdb.reasoners.prescriptive as package
    import kelvo_duckdb.reasoners.prescriptive.prescriptive as module
    import kelvo_duckdb.semantics.reasoners.prescriptive as facade

    assert module.__all__ == ["Problem", "ProblemVariableValuesExpression"] + package.__all__[1:]
    assert package.__all__[0] == "Problem" and len(package.__all__) == 9
    for name in package.__all__:
        assert getattr(facade, name) is getattr(package, name) is getattr(module, name)


def test_fresh_problem_counts_and_reports(shop, capsys):
    p = Problem(shop.m)
    p.display()
    assert capsys.readouterr().out == "Problem: 0 variables, 0 constraints\n"
    assert (p.num_min_objectives(), p.num_max_objectives(), p.termination_status()) == (0, 0, "UNDEFINED")
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        p.solve_info()
    p.minimize(shop.Item.cost)
    assert (p.num_min_objectives(), p.num_max_objectives()) == (1, 0)


def test_variable_names_are_drawn_per_model(shop):
    first, second = Problem(shop.m), Problem(shop.m)
    a = first.solve_for(shop.Item.qty)
    b = second.solve_for(shop.Item.cost)
    assert (a.name, b.name) == ("Variable_1", "Variable_2")
    assert (first.num_variables(), second.num_variables()) == (1, 1)
    assert (a.table_name, a.temp_table_name) == ("variable_1", "sovra_sol_variable_1")
    assert a.base_concept is shop.Item and a.solved_values == {}


def test_numbering_starts_above_the_tables_on_disk(tmp_path, sovra_extension_path):
    path = str(tmp_path / "shop.duckdb")
    con = duckdb.connect(path)
    for table in ("Variable_3_domain_pairs", "variable_9_domain", "Variable_12", "Variable_x_1", "tmp_Variable_50_x"):
        con.execute('CREATE TABLE "' + table + '" (a INTEGER)')
    con.close()
    m = Model(db_path=path)
    try:
        assert Problem(m)._next_var_name() == "Variable_10"
        assert Problem(m)._next_var_name() == "Variable_11"
    finally:
        m.close()


@pytest.mark.parametrize(
    "ref, kind",
    [
        (lambda s: s.Item.qty, "cont"),
        (lambda s: s.Item.count, "int"),
        (lambda s: s.Item.ref().count, "int"),
        (lambda s: s.Item.count(3), "cont"),
    ],
)
def test_default_variable_types(shop, ref, kind):
    var = Problem(shop.m).solve_for(ref(shop))
    assert var.var_type == kind and var.base_concept is shop.Item


def test_solve_for_keeps_its_arguments(shop):
    p = Problem(shop.m)
    where = [shop.Item.cost > 1]
    var = p.solve_for(shop.Item.qty, type="bin", lower=0, upper=shop.Item.cap, where=where, name=["x"], populate=False)
    assert (var.var_type, var.lower, var.where, var.name_keys, var.populate) == ("bin", 0, where, ["x"], False)
    assert var.name == "Variable_1"


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda s: dict(prop_ref=s.Item.qty, type="INT"), ValueError,
         r"^Unsupported variable type: INT; solve_for\(type=\.\.\.\) takes 'cont' \(continuous\), 'int' "
         r"\(integer\) or 'bin' \(binary, 0 or 1\): write type='int'$"),
        (lambda s: dict(prop_ref=s.Item.qty, type="binary"), ValueError,
         r"^Unsupported variable type: binary; .* or 'bin' \(binary, 0 or 1\): write type='bin'$"),
        (lambda s: dict(prop_ref=s.Item.qty, type="Continuous"), ValueError,
         r"^Unsupported variable type: Continuous; .*: write type='cont'$"),
        (lambda s: dict(prop_ref=s.Item.qty, type="semicont"), ValueError,
         r"^Unsupported variable type: semicont; .* or 'bin' \(binary, 0 or 1\)$"),
        (lambda s: dict(prop_ref=s.Item.qty, type=int), ValueError,
         r"^Unsupported variable type: <class 'int'>; solve_for\(type=\.\.\.\) takes 'cont'"),
        (lambda s: dict(prop_ref=s.Item.qty, where=s.Item.cost > 1), TypeError,
         r"^solve_for\(\.\.\., where=\.\.\.\) takes a list of filters, got a single Expression; write where=\["),
        (lambda s: dict(prop_ref=5), TypeError,
         r"^solve_for expects a concept property reference \(e\.g\., Concept\.property\), got int$"),
        (lambda s: dict(prop_ref=s.Item.qty.prop_obj), TypeError, "got Property$"),
        (lambda s: dict(prop_ref=s.m.Relationship(f"{s.Item} pairs with {s.Item:other} on {Integer:day}")(
            s.Item.ref(), s.Item.ref(), 1)), TypeError, "^solve_for received a CALLED property -- `other"),
    ],
)
def test_solve_for_refusals(shop, make, error, message):
    p = Problem(shop.m)
    with pytest.raises(error, match=message):
        p.solve_for(**make(shop))
    assert p.variables == []


def test_refused_type_draws_no_name_but_refused_form_does(shop):
    p = Problem(shop.m)
    with pytest.raises(ValueError):
        p.solve_for(shop.Item.qty, type="continuous")
    with pytest.raises(TypeError):
        p.solve_for(5)
    assert p.solve_for(shop.Item.qty).name == "Variable_2"


def test_concept_less_property_is_explained(shop):
    amount = shop.m.Property(f"{Integer:day} has {Float:amount}")
    with pytest.raises(TypeError) as caught:
        Problem(shop.m).solve_for(amount)
    lines = str(caught.value).split("\n")
    assert lines[0].startswith('solve_for received `amount`, declared as f"{Integer:day} has {Float:amount}"')
    assert lines[2] == '    Day = model.Concept("Day", identify_by={"day": Integer})'
    assert lines[3] == '    Day.amount = model.Property(f"{Day} has {Float:amount}")'
    assert lines[-1] == "Variables over a concept-less property are not supported."


def test_variable_is_a_concept_with_its_links(shop):
    var = Problem(shop.m).solve_for(shop.Item.qty)
    assert shop.m._concepts["Variable_1"] is var
    link = var.properties["item"]
    assert (link.column_name, link.is_concept_to_concept) == ("id", True)
    assert var.properties["reduced_cost"].target_type is Float
    assert var.properties["basis_status"].target_type.name == "String"
    values = var.values(0, shop.Item.ref())
    assert (type(values).__name__, values.left, values.op, values.sol_index) == (
        "ProblemVariableValuesExpression", var, "sovra_values", 0)


# -- constraints ---------------------------------------------------------------------


def test_constraints_are_concepts_with_tables(shop):
    p = Problem(shop.m)
    first = p.satisfy(shop.Item.qty <= shop.Item.cap)
    named = p.satisfy(shop.Item.qty >= 0, name="floor")
    keyed = p.satisfy(shop.Item.qty <= 3, keyed_by={"slot": Integer})
    assert [c.name for c in p.constraints] == ["Constraint_1", "floor", "Constraint_2"]
    columns = {c.name: [r[0] for r in shop.m.con.execute("DESCRIBE " + c.table_name).fetchall()]
               for c in (first, keyed)}
    assert columns == {"Constraint_1": ["id", "in_conflict", "shadow_price"],
                       "Constraint_2": ["slot", "in_conflict", "shadow_price"]}
    assert named.default_filters == [] and named.keyed_by == {}
    assert first.shadow_price == 0.0
    first.shadow_price = 4
    assert first.shadow_price == 4


def test_unnamed_constraints_of_two_problems_never_share_a_table(shop):
    a = Problem(shop.m).satisfy(shop.Item.qty <= 1)
    b = Problem(shop.m).satisfy(shop.Item.qty <= 2)
    assert (a.name, b.name) == ("Constraint_1", "Constraint_2")


@pytest.mark.parametrize("name", ["Item", "floor"])
def test_a_name_taken_by_another_concept_is_refused(shop, name):
    p = Problem(shop.m)
    p.satisfy(shop.Item.qty >= 0, name="floor")
    with pytest.raises(ValueError, match="the model already has a concept named '" + name + "'"):
        p.satisfy(shop.Item.qty >= 1, name=name)
    assert len(p.constraints) == 1 and shop.m._concepts["Item"] is shop.Item


def test_lists_give_one_constraint_each(shop):
    p = Problem(shop.m)
    made = p.satisfy([shop.Item.qty >= 0, (shop.Item.qty <= 9,)])
    assert [c.name for c in (made[0], made[1][0])] == ["Constraint_1", "Constraint_2"]
    assert p.satisfy([]) == []
    with pytest.raises(ValueError, match=r"would give 2 constraints the one name 'cap'"):
        p.satisfy([shop.Item.qty >= 0, shop.Item.qty <= 9], name="cap")
    assert len(p.constraints) == 2


def test_promoting_a_model_requirement(shop):
    m, Item = shop.m, shop.Item
    cond = Item.qty <= Item.cap
    wrapper = m.require(cond, name="cap_rule")
    p = Problem(m)
    c = p.satisfy(wrapper)
    assert c.constraint_expr is cond
    assert c.default_filters == [Item]
    assert "cap_rule" not in m.constraints and all(e[0] != "cap_rule" for e in m._requirements)


def test_promoting_a_query_requirement_keeps_a_negated_scope(shop):
    m, Item = shop.m, shop.Item
    scope = ~(Item.code == 2)
    cond = Item.qty >= 1
    wrapper = m.where(scope).require(cond, name="at_least_one")
    wrapper.where(Item.cost > 1)
    c = Problem(m).satisfy(wrapper)
    assert c.constraint_expr is cond
    assert len(c.default_filters) == 2
    assert c.default_filters[0] is scope
    assert c.default_filters[1].op == ">"


def test_model_and_query_promote_the_latest_requirement(shop):
    m, Item = shop.m, shop.Item
    first, second = Item.qty >= 0, Item.qty <= 9
    m.require(first, name="r1")
    m.require(second, name="r2")
    p = Problem(m)
    scoped = p.satisfy(m.where(Item.cost > 1))
    assert scoped.constraint_expr is second and len(scoped.default_filters) == 1
    assert p.satisfy(m).constraint_expr is first
    with pytest.raises(ValueError, match=r"^satisfy\(\) called with Model/Query but no requirement was registered\.$"):
        p.satisfy(m)


def test_a_requirement_without_a_recoverable_condition_is_refused(shop):
    m, Item = shop.m, shop.Item
    m.require(Item.qty >= 0, name="unrelated")
    odd = m.require(m.where(Item.qty > 100), name="odd")
    with pytest.raises(ValueError, match="no negated condition to recover"):
        Problem(m).satisfy(odd)
    assert [e[0] for e in m._requirements] == ["unrelated", "odd"]


def test_a_constraint_that_cannot_be_built_leaves_the_requirement(shop):
    m, Item = shop.m, shop.Item
    wrapper = m.require(Item.qty >= 0, name="kept")
    with pytest.raises(ValueError, match="already has a concept named 'Item'"):
        Problem(m).satisfy(wrapper, name="Item")
    assert "kept" in m.constraints and [e[0] for e in m._requirements] == ["kept"]


def test_second_objective_is_refused(shop):
    p = Problem(shop.m)
    made = p.minimize(shop.Item.cost, name="cost")
    assert made.sense == "minimize" and made.name == "cost"
    with pytest.raises(ValueError, match=r"^Problem already has an objective \(minimize, name='cost'\); only"):
        p.maximize(shop.Item.qty)
    assert p.num_max_objectives() == 0


@pytest.mark.parametrize("solver", ["HiGHS", "gurobi"])
def test_unknown_solver_is_refused_before_anything_runs(shop, solver):
    p = Problem(shop.m)
    with pytest.raises(ValueError, match="^Solver '" + solver + "' is not supported. SOVRA only supports the 'highs' solver.$"):
        p.solve(solver)
    assert not getattr(shop.m, "_writing_solution", False)


# -- checks before a solve -------------------------------------------------------------


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda I: I.qty + 1, TypeError, r"^Constraint must be a comparison expression \(<=, >=, ==, !=, <, >\)$"),
        (lambda I: agg.sum(I.qty), TypeError, "^Constraint must be an expression$"),
        (lambda I: ~(I.qty <= 1), TypeError, "^Constraint must be an expression$"),
        (lambda I: implies(I.qty >= 1, I.cost <= 2), ValueError, r"^implies\(\) antecedent must be a binary comparison"),
        (lambda I: implies(I.qty == 1, I.cost), ValueError, r"^implies\(\) consequent must be a comparison"),
        (lambda I: FunctionCallExpression("sos1", [I.qty, I.cost]), ValueError,
         r"^special_ordered_set_type_1/2\(\) requires exactly one variable argument$"),
    ],
)
def test_unsupported_constraint_shapes(shop, make, error, message):
    p = Problem(shop.m)
    p.satisfy(make(shop.Item))
    with pytest.raises(error, match=message):
        _validate_constraints(p.constraints)


def test_supported_constraint_shapes(shop):
    I = shop.Item
    p = Problem(shop.m)
    p.satisfy([I.qty == 1, I.qty != 2, implies(I.qty == 1, I.cost <= 2), all_different(I.qty),
               special_ordered_set_type_1(I.qty)])
    _validate_constraints(p.constraints)


def test_a_variable_without_rows_is_refused(shop):
    p = Problem(shop.m)
    p.solve_for(shop.Item.qty, where=[shop.Item.cost > 1])
    _validate_variables(p.variables)
    p.solve_for(shop.Item.qty, where=[shop.Item.cost > 100])
    with pytest.raises(ValueError, match=r"^Problem has 0 variable instances for variable on Item\. Make sure"):
        _validate_variables(p.variables)


@pytest.mark.parametrize("empty", ["filtered variable", "second of two variables", "rows deleted", "no constraint"])
def test_a_solve_with_a_variable_without_rows_is_refused_and_writes_nothing(shop, empty):
    m, Item = shop.m, shop.Item
    m.con.execute("UPDATE item SET qty = 7, count = 7")
    p = Problem(m)
    if empty == "second of two variables":
        p.solve_for(Item.qty, lower=0, upper=3, where=[Item.cost > 1])
        p.solve_for(Item.count, type="int", lower=0, upper=3, where=[Item.cost > 100])
        p.satisfy(Item.qty + Item.count <= 4)
        p.maximize(agg.sum(Item.qty) + agg.sum(Item.count))
    else:
        p.solve_for(Item.qty, lower=0, upper=3, where=[Item.cost > 100] if empty != "rows deleted" else None)
        if empty != "no constraint":
            p.satisfy(Item.qty <= Item.cap)
        p.maximize(agg.sum(Item.qty))
    if empty == "rows deleted":
        m.con.execute("DELETE FROM item")
    with pytest.raises(ValueError, match=r"^Problem has 0 variable instances for variable on Item\. Make sure"):
        p.solve()
    expected = [] if empty == "rows deleted" else [(1, 7.0, 7), (2, 7.0, 7), (3, 7.0, 7)]
    assert m.con.execute("SELECT code, qty, count FROM item ORDER BY code").fetchall() == expected


@pytest.mark.parametrize("delete, refused", [
    ("DELETE FROM item WHERE code > 1", False),  # one row left
    ("DELETE FROM item", True),  # none left
    ("DELETE FROM item WHERE code = 1; INSERT INTO item (code) VALUES (9)", False),  # rows changed since
])
def test_a_variable_over_all_rows_is_refused_only_when_there_are_none(shop, delete, refused):
    p = Problem(shop.m)
    p.solve_for(shop.Item.qty)
    _validate_variables(p.variables)
    shop.m.con.execute(delete)
    if refused:
        with pytest.raises(ValueError, match=r"^Problem has 0 variable instances for variable on Item\. Make sure"):
            _validate_variables(p.variables)
    else:
        _validate_variables(p.variables)


# -- the problem text --------------------------------------------------------------------


@pytest.mark.golden_printer  # the problem serializer's text, read by the solver, is the contract
def test_worked_example_text(shop):
    m, Item = shop.m, shop.Item
    p = Problem(m)
    p.solve_for(Item.qty, type="cont", lower=0, upper=10)
    i = Item.ref("i")
    p.satisfy(i.qty <= 8)
    p.minimize(i.cost * i.qty)
    assert serialize_prescriptive_problem(p) == (
        "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item]]][20,,,[6,Constraint_1,,"
        "[2,%3C%3D,,[1,qty,i][5,,8]][12,,,]]][21,,,[6,minimize,,[2,%2A,,[1,cost,i][1,qty,i]]]]"
        "[12,,,[0,item,Item][0,i,Item]]]"
    )
    assert serialize_prescriptive_problem(Problem(m)) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"


@pytest.mark.golden_printer  # the problem serializer's text, read by the solver, is the contract
def test_problem_text_structure(shop):
    m, Item = shop.m, shop.Item
    p = Problem(m)
    p.solve_for(Item.qty, type="bin", where=[Item.cost > 1])
    i = Item.ref("i")
    p.satisfy(i.qty <= i.cap, name="cap_rule", keyed_by={"slot": Integer, "day": Integer})
    p.maximize(i.qty)
    variables, constraints, objectives, refs = sections(serialize_prescriptive_problem(p))
    (var,) = variables[3]
    assert var[:3] == (6, "Variable_1", "bin")
    assert [c[:3] for c in var[3][:4]] == [(5, "", "NULL"), (5, "", "NULL"), (0, "Item", "Concept"), (1, "qty", "Item")]
    assert var[3][4][0] == 11 and var[3][4][3][0][1] == "%3E"
    (con,) = constraints[3]
    assert con[1] == "cap_rule"
    assert [k[2] for k in con[3][-1][3]] == ["slot", "day"]
    assert objectives[3][0][1] == "maximize"
    assert [(r[1], r[2]) for r in refs[3]] == [("item", "Item"), ("i", "Item")]


@pytest.mark.golden_printer  # the problem serializer's text, read by the solver, is the contract
def test_lookups_become_filters_and_the_user_objects_keep_them(shop):
    m, Item = shop.m, shop.Item
    Shop = m.Concept("Shop", identify_by={"code": Integer})
    Item.shop = m.Property(f"{Item} sold at {Shop:shop}")
    p = Problem(m)
    s = Shop.lookup(code=7)
    filt = Item.shop == s
    p.solve_for(Item.qty, where=[filt])
    first = p.satisfy(Item.shop == s)
    second = p.satisfy(Item.shop != s)
    p.minimize(Item.cost + (Item.shop == s))
    text = serialize_prescriptive_problem(p)
    variables, constraints, objectives, _ = sections(text)

    def lookups(filters):
        return [(f[1], f[3][0][1], f[3][0][2], f[3][1][2]) for f in filters]

    var_filters = variables[3][0][3][4][3]
    assert lookups(var_filters[:1]) == [("%3D", "code", get_alias(s), "7")]
    assert var_filters[1][1] == "%3D" and len(var_filters) == 2
    for con in constraints[3]:
        (filters,) = [child for child in con[3] if child[0] == 11]
        assert lookups(filters[3]) == [("%3D", "code", get_alias(s), "7")]
    assert len(objectives[3][0][3]) == 1
    assert s.lookup_fields == {"code": 7}
    assert p.variables[0].where == [filt] and first.default_filters == [] and second.default_filters == []
    assert serialize_prescriptive_problem(p) == text


def test_alias_standing_for_two_concepts_is_refused(shop):
    m, Item = shop.m, shop.Item
    Shop = m.Concept("Shop")
    p = Problem(m)
    p.solve_for(Item.qty)
    p.satisfy(Shop.ref("item").id == "x")
    with pytest.raises(ValueError, match='^prescriptive solver: alias "item" is ambiguous in this problem -- it refers '
                                         'to both a "Item" concept and a "Shop" concept'):
        serialize_prescriptive_problem(p)


def test_self_referential_computed_property_ends_the_walk(shop):
    m, Item = shop.m, shop.Item
    Other = m.Concept("Other")
    Item.cost.prop_obj.definition = Item.cost + Other.ref("x").id
    refs = {}
    collect_concept_references(Item.ref("i").cost <= 3, refs)
    assert list(refs) == ["i", "x"]


@pytest.mark.parametrize("reward", [1, 4])
def test_constraint_helpers_hold_in_the_solution(shop, reward):
    # Each item gets a distinct count in 1..3 and may be lit only with a count of 1; lighting one earns
    # ``reward``. The oracle tries every assignment.
    m, Item = shop.m, shop.Item
    Item.lit = m.Property(f"{Item} has {Float:lit}")
    o = Item.ref("o")
    p = Problem(m)
    p.solve_for(Item.count, type="int", lower=1, upper=3)
    p.solve_for(Item.lit, type="bin")
    p.satisfy(implies(o.lit == 1, o.count <= 1))
    p.satisfy(all_different(o.count))
    p.minimize(o.cost * o.count - reward * o.lit)
    p.solve()
    cost = dict(m.con.execute("SELECT code, cost FROM item").fetchall())
    codes = sorted(cost)
    scored = sorted(
        (sum(cost[k] * c - reward * lit for k, c, lit in zip(codes, counts, lits)), counts, lits)
        for counts in itertools.permutations([1, 2, 3])
        for lits in itertools.product([0, 1], repeat=3)
        if all(c <= 1 for c, lit in zip(counts, lits) if lit)
    )
    best, counts, lits = scored[0]
    assert scored[1][0] > best  # one optimum, so the written values are known
    assert p.solve_info().objective_value == pytest.approx(best)
    written = m.con.execute('SELECT code, "count", lit FROM item ORDER BY code').fetchall()
    assert [(k, c, float(lit)) for k, c, lit in written] == list(zip(codes, counts, map(float, lits)))


def test_constraint_helper_markers(shop):
    assert all_different().arg is None
    o = shop.Item.ref("o")
    marker = all_different(o, o, o.count)
    assert marker.arg is not None and len(marker._over) == 2


# -- the solve report ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, lines",
    [
        ({}, ["Termination Status: OPTIMAL"]),
        (dict(termination_status="TIME_LIMIT", objective_value=1520.5, relative_gap=0.0125, solve_time_sec=30.0),
         ["Termination Status: TIME_LIMIT", "Objective Value: 1520.5",
          "Optimality Gap: 1.2500% (objective is NOT proven optimal)",
          "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped (TIME_LIMIT); any values "
          "written back to concept tables are that incumbent, not a proven optimum.",
          "Solve Time: 30.0000 sec"]),
        (dict(termination_status="SOLUTION_LIMIT", objective_value=3.0, relative_gap=0.5),
         ["Termination Status: SOLUTION_LIMIT", "Objective Value: 3.0",
          "Optimality Gap: 50.0000% (objective is NOT proven optimal)"]),
        (dict(relative_gap=0.5, conflict=False, conflict_status="CONFLICT_FOUND", error="", solve_time_sec=0.00004),
         ["Termination Status: OPTIMAL", "Solve Time: 0.0000 sec"]),
        (dict(termination_status="ERROR", error="Solver error or model error",
              write_back_errors=(("item.qty", ValueError("bad")), ("sub.qty", "gone"))),
         ["Termination Status: ERROR", "Error: Solver error or model error", "Write-back errors (2):",
          "  item.qty: bad", "  sub.qty: gone"]),
    ],
)
def test_report_lines(capsys, fields, lines):
    ProblemSolveInfo(**fields).display()
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize(
    "status, points, proven, is_proven, given",
    [("OPTIMAL", 1, True, True, None), ("SOLUTION_LIMIT", 1, True, False, None), ("TIME_LIMIT", 0, False, False, None),
     ("OPTIMAL", 0, True, True, 0), ("ERROR", 3, False, False, 3)],
)
def test_report_fields(status, points, proven, is_proven, given):
    info = ProblemSolveInfo(termination_status=status, num_points=given)
    assert (info.num_points, info.proven_optimal, info.is_proven_optimal, info.write_back_errors) == (
        points, proven, is_proven, [])

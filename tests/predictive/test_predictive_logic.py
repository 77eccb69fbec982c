"""Requirements and custom constraints as soft-logic losses: the walk that finds
a condition's variables and static properties, the static value vectors read
from the database, the constraint compiler's selection and bindings, and the
two back ends side by side: for every condition the tensor truth equals the
array truth, and the hand-written array gradient equals PyTorch autograd."""

import warnings

import numpy as np
import pandas as pd
import pytest
import torch

from kelvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression, PresenceExpression
from kelvo_duckdb.query import Query
from kelvo_duckdb.reasoners.predictive import predictive_logic as pl
from kelvo_duckdb.reasoners.predictive.predictive_logic import (
    compile_expr,
    compile_logic_constraints,
    extract_properties_and_variables,
    load_static_property_values,
)
from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import compile_expr_numpy, logic_loss_and_grad
from kelvo_duckdb.types import Boolean, Date, Float, Integer, String

# pid -> node index; pid 6 is in the table but not a node of the graph.
NODES = {1: 0, 2: 1, 3: 2, 4: 3, 5: 4}
N2I = {"Person": NODES, "Company": {"c1": 0}}
SCORE = [0.9, 0.2, 0.7, 0.4, 0.5]
KNOWS = [(1, 2), (2, 3), (3, 3), (4, 1), (1, 3), (5, 6)]  # (5, 6) leaves the graph: its binding drops


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    from kelvo_duckdb.model import Model

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    person = m.Concept("Person", identify_by={"pid": Integer})
    company = m.Concept("Company", identify_by={"cid": String})
    for reading in (
        f"{person} has {Float:risk}",
        f"{person} has {Float:score}",
        f"{person} has {Integer:age}",
        f"{person} has {String:note}",
        f"{person} has {Boolean:vip}",
        f"{person} has {Date:joined}",
        f"{company} has {Float:risk}",
        f"{company} has {Float:size}",
    ):
        m.Property(reading)
    m.Relationship(f"{person} knows {person}")
    m.Relationship(f"{person} works at {company}")
    rows = [
        (1, 0.1, SCORE[0], 30, "TRUE", True, "2020-01-01"),
        (2, 0.5, SCORE[1], None, "False", False, "2020-01-02"),
        (3, 0.9, SCORE[2], 50, "3.5", None, "2020-01-03"),
        (4, 0.3, SCORE[3], 20, "abc", True, None),
        (5, 0.6, SCORE[4], 41, None, False, "2020-01-05"),
        (6, 0.2, 0.0, 60, "7", True, "2020-01-06"),
    ]
    m.con.execute(
        "INSERT INTO person (pid, risk, score, age, note, vip, joined) VALUES "
        + ", ".join("(?, ?, ?, ?, ?, ?, ?)" for _ in rows),
        [v for row in rows for v in row],
    )
    m.con.execute("INSERT INTO company (cid, risk, size) VALUES ('c1', 0.5, 10.0)")
    m.con.execute(
        "INSERT INTO rel_person_knows_person VALUES " + ", ".join("(?, ?)" for _ in KNOWS),
        [v for pair in KNOWS for v in pair],
    )
    yield m, person, company
    m.con.close()


def _walk(expr, target_concept="Person", target_prop="risk"):
    props, vars_set = set(), set()
    extract_properties_and_variables(expr, target_concept, target_prop, props, vars_set)
    return props, vars_set


# ---------------------------------------------------------------------------
# Variables and static properties of a condition
# ---------------------------------------------------------------------------


def test_walk_finds_static_properties_and_variables(world):
    m, person, company = world
    x, y = person.ref("x"), person.ref("y")
    c = company.ref("c")
    cases = [
        (None, set(), []),
        ([], set(), []),
        (3, set(), []),
        (x.risk >= 0.5, set(), [x]),
        (c.risk >= 0.5, set(), []),  # another concept's property of the same name
        (c.size >= x.score, {"score"}, [x]),
        (x.knows(y), set(), [x, y]),  # a relationship: variables, never a property name
        (x.knows, set(), [x]),
        (NegatedExpression(AliasedExpression(PresenceExpression(x.age), "a")), {"age"}, [x]),
        ((x.score > 0.5) & (person.age < 40), {"score", "age"}, [x, person]),
        (x.risk(0.3), set(), [x]),
        (m.where(x.knows(y), y.age > 3).select(x.note), {"age"}, [x, y]),  # filters only
        ([x.score, (y.vip == 1,)], {"score", "vip"}, [x, y]),
    ]
    for expr, want_props, want_vars in cases:
        props, vars_set = _walk(expr)
        assert props == want_props, expr
        assert {id(v) for v in vars_set} == {id(v) for v in want_vars}, expr


# ---------------------------------------------------------------------------
# Static value vectors
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prop, expected",
    [
        ("score", SCORE),
        ("age", [30.0, 0.0, 50.0, 20.0, 41.0]),  # NULL -> 0.0
        ("note", [1.0, 0.0, 3.5, 0.0, 0.0]),  # TRUE, False, 3.5, abc, NULL
        ("vip", [1.0, 0.0, 0.0, 1.0, 0.0]),
        ("joined", [0.0] * 5),
    ],
)
def test_static_values_one_per_node_in_index_order(world, prop, expected):
    m, _, _ = world
    got = load_static_property_values(m, "Person", prop, N2I)
    assert got.dtype == np.float32
    assert got.tolist() == pytest.approx(expected)


def test_static_value_keys_match_by_text_and_one_entry_per_node(world):
    m, _, _ = world
    # text node keys match integer table keys; 5.0 does not match 5
    got = load_static_property_values(m, "Person", "age", {"Person": {"3": 1, "1": 0, 5.0: 2}})
    assert got.tolist() == [30.0, 50.0, 0.0]
    # two key forms of one node still make one entry for that node
    got = load_static_property_values(m, "Person", "age", {"Person": {1: 0, "1": 0, 3: 1, "3": 1}})
    assert got.tolist() == [30.0, 50.0]
    assert load_static_property_values(m, "Person", "age", {}).tolist() == []
    with pytest.raises(KeyError):
        load_static_property_values(m, "Nobody", "age", N2I)


def test_static_value_statement_failure_warns_and_reads_zeros(world):
    m, _, _ = world
    with pytest.warns(UserWarning, match=r"^sovra: could not read property 'shoe_size' of 'Person' of logic "
                      r"constraint 'c0' \((CatalogException|BinderException)"):
        got = load_static_property_values(m, "Person", "shoe_size", N2I, constraint_name="c0")
    assert got.tolist() == [0.0] * 5


# ---------------------------------------------------------------------------
# Parity of the two back ends
# ---------------------------------------------------------------------------

# Prediction vector with entries on the bounds of the connectives: risk 0.5
# against the literal 0.5, risk + score = 1.0 on node 0 (0.1 + 0.9).
PROBS = [0.1, 0.5, 0.9, 0.3, 0.6]


def _conditions(m, person):
    x, y = person.ref("x"), person.ref("y")
    z = person.ref("z")
    one_var = {
        "target alone": x.risk,
        "negation": NegatedExpression(x.risk),
        "and": x.risk & x.score,
        "or on its bound": x.risk | x.score,
        "implies": Expression(x.score, "implies", x.risk),
        "equality": x.risk == 0.5,
        "equality of two reads": x.risk == x.score,
        "inequality": x.risk != 0.3,
        "less or equal": x.risk <= 0.5,
        "greater or equal": x.risk >= x.score,
        "less than": x.risk < 0.2,
        "greater than": x.risk > 0.7,
        "literal on the left": 0.4 <= x.risk,
        "presence": PresenceExpression(x.age) & x.risk,
        "negated presence": NegatedExpression(PresenceExpression(x.age)) | x.risk,
        "static values": (x.score > 0.5) & (x.vip == 1) | (x.risk <= 0.4),
        "property call": x.risk(0.5),
        "wrapped": AliasedExpression(~(x.risk > 0.8), "ok"),
        "bare concept": person.risk <= person.score,
        "boolean literal": (x.risk >= 0.2) & True,
    }
    relational = {
        "ordering over a join": m.where(x.knows(y), x.risk <= y.risk),
        "implication over a join": m.where(x.knows(y), Expression(x.score > 0.5, "implies", y.risk <= 0.5)),
        "constant against restricted reads": m.where(x.knows(y), (y.risk != x.risk) | 0.25),
        "two joins": m.where(x.knows(y), y.knows(z), (x.risk <= y.risk) & (y.risk <= z.risk)),
        "bare concept and a reference": m.where(person.knows(y), y.risk >= person.risk),
    }
    return one_var, relational


def _truth_and_grad_torch(losses, probs):
    p = torch.tensor(probs, dtype=torch.float32, requires_grad=True)
    outs = [loss(p) for loss in losses]
    total = sum(o.mean() for o in outs if o.numel() > 0)
    total.backward()
    return [(1.0 - o).detach().numpy() for o in outs], total.item(), p.grad.numpy()


@pytest.fixture(scope="module")
def parity(world):
    m, person, _ = world
    one_var, relational = _conditions(m, person)
    return list(one_var.items()) + list(relational.items())


def test_both_back_ends_agree_on_truth_and_gradient(world, parity):
    m, _, _ = world
    probs = np.array(PROBS, dtype=np.float32)
    for name, cond in parity:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            tensor_losses = compile_logic_constraints(m, "Person", "risk", N2I, [cond])
            nodes = compile_logic_constraints(m, "Person", "risk", N2I, [cond], backend="numpy")
        assert len(tensor_losses) == len(nodes) == 1, name
        truths, total, grad = _truth_and_grad_torch(tensor_losses, PROBS)
        array_truth = np.asarray(nodes[0].forward(probs))
        np.testing.assert_allclose(array_truth, truths[0], rtol=0, atol=1e-6, err_msg=name)
        value, d_probs = logic_loss_and_grad(nodes, probs)
        assert value == pytest.approx(total, abs=1e-6), name
        assert d_probs.dtype == np.float32
        np.testing.assert_allclose(d_probs, grad, rtol=0, atol=1e-6, err_msg=name)


def test_parity_of_the_whole_list(world, parity):
    """Several constraints at once: values add and gradients accumulate alike."""
    m, _, _ = world
    conds = [c for _, c in parity]
    tensor_losses = compile_logic_constraints(m, "Person", "risk", N2I, conds)
    nodes = compile_logic_constraints(m, "Person", "risk", N2I, conds, backend="numpy")
    _, total, grad = _truth_and_grad_torch(tensor_losses, PROBS)
    value, d_probs = logic_loss_and_grad(nodes, np.array(PROBS, dtype=np.float64))
    assert value == pytest.approx(total, abs=1e-5)
    np.testing.assert_allclose(d_probs, grad, rtol=0, atol=1e-5)


@pytest.mark.parametrize(
    "make, probs, truth",
    [
        # hand-computed truths over PROBS = [.1, .5, .9, .3, .6], SCORE = [.9, .2, .7, .4, .5]
        (lambda x, y: x.risk <= 0.5, PROBS, [1.0, 1.0, 0.6, 1.0, 0.9]),
        (lambda x, y: x.risk > x.score, PROBS, [0.2, 1.0, 1.0, 0.9, 1.0]),
        (lambda x, y: x.risk == 0.5, PROBS, [0.6, 1.0, 0.6, 0.8, 0.9]),
        (lambda x, y: x.age == 30, PROBS, [1.0, 0.0, 0.0, 0.0, 0.0]),  # 1 - |20 - 30| clamped at 0
        (lambda x, y: x.risk != x.score, PROBS, [0.8, 0.3, 0.2, 0.1, 0.1]),
        (lambda x, y: x.age != 0, PROBS, [1.0, 0.0, 1.0, 1.0, 1.0]),  # |age| clamped at 1
        (lambda x, y: x.score | x.risk, PROBS, [1.0, 0.7, 1.0, 0.7, 1.0]),
        (lambda x, y: x.score & x.risk, PROBS, [0.0, 0.0, 0.6, 0.0, 0.1]),
    ],
)
def test_truths_by_hand(world, make, probs, truth):
    m, person, _ = world
    x, y = person.ref("x"), person.ref("y")
    (node,) = compile_logic_constraints(m, "Person", "risk", N2I, [make(x, y)], backend="numpy")
    assert np.asarray(node.forward(np.array(probs, dtype=np.float32))).tolist() == pytest.approx(truth, abs=1e-6)


def test_relational_bindings_become_index_lists(world):
    m, person, _ = world
    x, y = person.ref("x"), person.ref("y")
    (node,) = compile_logic_constraints(m, "Person", "risk", N2I, [m.where(x.knows(y), x.risk <= y.risk)],
                                        backend="numpy")
    expected = pd.DataFrame(KNOWS[:-1], columns=["a", "b"]).replace(NODES)  # (5, 6) leaves the graph
    got = sorted(zip(node.left.indices.tolist(), node.right.indices.tolist()))
    assert got == sorted(zip(expected.a, expected.b))
    # the truth is one value per binding: node 2 is bound three times, and gets three gradients
    p = np.array(PROBS, dtype=np.float32)
    truth = node.forward(p)
    assert truth.shape == (5,)
    oracle = [min(1.0, max(0.0, 1 - max(0.0, PROBS[a] - PROBS[b]))) for a, b in got]
    assert sorted(truth.tolist()) == pytest.approx(sorted(oracle), abs=1e-6)


# ---------------------------------------------------------------------------
# Which constraints compile
# ---------------------------------------------------------------------------


def test_custom_list_replaces_requirements_and_keeps_order(world):
    m, person, company = world
    x = person.ref("x")
    c = company.ref("c")
    conds = [c.risk >= 0.5, x.risk <= 0.5, 7, None, x.risk >= 0.2]
    nodes = compile_logic_constraints(m, "Person", "risk", N2I, conds, backend="numpy")
    p = np.array(PROBS, dtype=np.float32)
    assert [np.asarray(n.forward(p)).tolist() for n in nodes] == [
        pytest.approx([1.0, 1.0, 0.6, 1.0, 0.9]),
        pytest.approx([0.9, 1.0, 1.0, 1.0, 1.0]),
    ]
    assert compile_logic_constraints(m, "Person", "risk", N2I, [], backend="numpy") == []
    assert compile_logic_constraints(object(), "Person", "risk", N2I, backend="numpy") == []


def test_requirements_compile_from_condition_or_violation_query(sovra_model):
    m = sovra_model
    person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{person} has {Float:risk}")
    m.Property(f"{person} has {Float:score}")
    m.con.execute("INSERT INTO person VALUES (1, 0.1, 0.9), (2, 0.7, 0.1)")
    x = person.ref("x")
    m.require(x.risk <= x.score, "risk_below_score")
    m.require(person.score >= 0.0, "static_only")  # relevant: it reads the target concept
    n2i = {"Person": {1: 0, 2: 1}}
    p = np.array([0.1, 0.7], dtype=np.float32)
    nodes = compile_logic_constraints(m, "Person", "risk", n2i, backend="numpy")
    assert [np.asarray(n.forward(p)).tolist() for n in nodes] == [
        pytest.approx([1.0, 0.4]),
        pytest.approx([1.0, 1.0]),
    ]
    losses = compile_logic_constraints(m, "Person", "risk", n2i)
    assert losses[0](torch.tensor([0.1, 0.7])).tolist() == pytest.approx([0.0, 0.6])


def test_one_variable_query_compiles_only_its_condition(world):
    m, person, _ = world
    x = person.ref("x")
    (node,) = compile_logic_constraints(
        m, "Person", "risk", N2I, [Query(m, [x.score > 0.5, ~(x.risk > 0.5)])], backend="numpy"
    )
    # the first filter restricts nothing; the negation is stripped one level (soft risk > 0.5)
    assert np.asarray(node.forward(np.array(PROBS, dtype=np.float32))).tolist() == pytest.approx(
        [0.6, 1.0, 1.0, 0.8, 1.0], abs=1e-6
    )


def test_tensor_back_end_without_torch_and_backend_spelling(world, monkeypatch):
    m, person, _ = world
    x = person.ref("x")
    monkeypatch.setattr(pl, "HAS_TORCH", False)
    assert compile_logic_constraints(m, "Person", "risk", N2I, [x.risk <= 0.5]) == []
    assert compile_logic_constraints(m, "Person", "risk", N2I, [x.risk <= 0.5], backend="NumPy") == []
    assert len(compile_logic_constraints(m, "Person", "risk", N2I, [x.risk <= 0.5], backend="numpy")) == 1


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_unsupported_operator_is_warned_and_left_out(world, backend):
    m, person, _ = world
    x = person.ref("x")
    conds = [x.risk + 1 >= 0.5, x.risk <= 0.5, x.risk.isin([0.1, 0.2]), x.risk * 2 == 1]
    with pytest.warns(RuntimeWarning) as record:
        out = compile_logic_constraints(m, "Person", "risk", N2I, conds, backend=backend)
    assert len(out) == 1
    texts = [str(w.message) for w in record]
    assert texts[0].startswith("sovra: logic constraint 'custom_constraint_0' is left out of training: "
                               "the operator '+' has no soft-logic form")
    assert "'in'" in texts[1] and "custom_constraint_2" in texts[1]
    assert "'*'" in texts[2] and "custom_constraint_3" in texts[2]


@pytest.mark.parametrize("backend", ["torch", "numpy"])
def test_failing_join_warns_and_the_rest_compile(world, backend):
    from kelvo_duckdb.expression import FunctionCallExpression

    m, person, _ = world
    x, y = person.ref("x"), person.ref("y")
    broken = Query(m, [x.knows(y), FunctionCallExpression("no_such_function_anywhere", [x.risk]) == 1,
                       x.risk <= y.risk])
    empty = m.where(x.knows(y), x.score > 5.0, x.risk <= y.risk)  # no binding row: skipped quietly
    good = m.where(x.knows(y), x.risk <= y.risk)
    with pytest.warns(UserWarning, match=r"^sovra: the join of logic constraint 'custom_constraint_0' failed"):
        out = compile_logic_constraints(m, "Person", "risk", N2I, [broken, empty, good, x.risk], backend=backend)
    assert len(out) == 2


def test_relational_condition_without_join_is_refused_or_skipped(world):
    m, person, _ = world
    x, y = person.ref("x"), person.ref("y")
    with pytest.raises(TypeError, match="compile_logic_constraints: constraint 'custom_constraint_0' relates"):
        compile_logic_constraints(m, "Person", "risk", N2I, [x.risk <= y.risk], backend="numpy")
    # a query whose only filter is the condition has no join filter: skipped
    assert compile_logic_constraints(m, "Person", "risk", N2I, [Query(m, [x.risk <= y.risk])],
                                     backend="numpy") == []
    # variables of a concept the graph does not hold: every binding drops, the constraint is skipped
    joined = m.where(x.knows(y), x.risk <= y.risk)
    nodes = compile_logic_constraints(m, "Person", "risk", {"Company": {"c1": 0}}, [joined, x.risk],
                                      backend="numpy")
    assert [type(n).__name__ for n in nodes] == ["_Probs"]


@pytest.mark.parametrize("compiler", ["tensor", "array"])
def test_condition_dispatch(world, compiler):
    m, person, company = world
    x, c = person.ref("x"), company.ref("c")
    p = [0.1, 0.5, 0.9, 0.3, 0.6]
    score = torch.tensor(SCORE) if compiler == "tensor" else np.array(SCORE, dtype=np.float32)
    cases = [
        (x.risk, None, p),
        (x.risk, {"x": [2, 2, 0]}, [0.9, 0.9, 0.1]),
        (x.risk, {"y": [1]}, p),  # another variable's list leaves the read whole
        (x.risk, {}, p),
        (c.risk, None, p),  # the target's name is enough, whatever the concept
        (x.score, None, SCORE),
        (x.score, {"x": [4, 0]}, [0.5, 0.9]),
        (x.age, None, [0.0] * 5),  # no static values given: zeros
        (~x.vip, {"x": [1, 1]}, [1.0, 1.0]),
        (x.risk(0.5), None, [0.6, 1.0, 0.6, 0.8, 0.9]),
        (AliasedExpression(AliasedExpression(x.risk, "a"), "b"), None, 0.0),  # unwrapped once only
        ("text", None, 0.0),
        (None, None, 0.0),
        (3, None, 3.0),
        (True, None, 1.0),
        (NegatedExpression(PresenceExpression(x.age)), None, [0.0] * 5),
    ]
    for expr, v2i, expected in cases:
        if compiler == "tensor":
            fn = compile_expr(expr, "risk", {"score": score}, v2i)
            got = fn(torch.tensor(p)).numpy()
        else:
            node = compile_expr_numpy(expr, "risk", {"score": score}, v2i)
            got = node.forward(np.array(p, dtype=np.float32))
        assert np.asarray(got).tolist() == pytest.approx(expected, abs=1e-6), (expr, v2i)

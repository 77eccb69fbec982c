"""Expression node records, their operators, texts and refusals."""

import duckdb
import pytest

from kelvo_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    _contains_isin_with_none,
)


class Leaf(BaseExpression):
    """A named operand node."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class Agg:
    """Records the per/where calls an existence test forwards."""

    def __init__(self):
        self.calls = []

    def where(self, *filters):
        self.calls.append(("where", filters))
        return "ignored"

    def per(self, *keys):
        self.calls.append(("per", keys))
        return "ignored"


x = Leaf("x")
y = Leaf("y")
PAIR = (x, y)
ARGS = [x]


def shape(node):
    return (type(node).__name__, node.left, node.op, node.right)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: x > 5, ("Expression", x, ">", 5)),
        (lambda: x < 5, ("Expression", x, "<", 5)),
        (lambda: x >= 5, ("Expression", x, ">=", 5)),
        (lambda: x <= 5, ("Expression", x, "<=", 5)),
        (lambda: 5 < x, ("Expression", x, ">", 5)),
        (lambda: 5 >= x, ("Expression", x, "<=", 5)),
        (lambda: x == 5, ("Expression", x, "=", 5)),
        (lambda: 5 == x, ("Expression", x, "=", 5)),
        (lambda: x != None, ("Expression", x, "!=", None)),  # noqa: E711
        (lambda: x + 1, ("Expression", x, "+", 1)),
        (lambda: x - 2, ("Expression", x, "-", 2)),
        (lambda: x * 3, ("Expression", x, "*", 3)),
        (lambda: x / 4, ("Expression", x, "/", 4)),
        (lambda: 1 + x, ("Expression", 1, "+", x)),
        (lambda: 2 - x, ("Expression", 2, "-", x)),
        (lambda: 3 * x, ("Expression", 3, "*", x)),
        (lambda: 4 / x, ("Expression", 4, "/", x)),
        (lambda: x & y, ("Expression", x, "&", y)),
        (lambda: x | y, ("Expression", x, "|", y)),
        (lambda: x & True, ("Expression", x, "&", True)),
        (lambda: x.isin([]), ("Expression", x, "in", [])),
        (lambda: x.isin(("a", None)), ("Expression", x, "in", ("a", None))),
        (lambda: x.not_in({1, 2}), ("Expression", x, "not in", {1, 2})),
        (lambda: x.not_in([]), ("Expression", x, "not in", [])),
    ],
)
def test_operators_build_expression_nodes(build, expected):
    assert shape(build()) == expected


def test_isin_keeps_the_callers_collection():
    values = [1, 2]
    assert (x.isin(values)).right is values


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: x.alias("total"), (AliasedExpression, {"expr": x, "alias_name": "total"})),
        (lambda: x.as_bool(), (PresenceExpression, {"expr": x})),
        (lambda: DistinctExpression(PAIR), (DistinctExpression, {"exprs": PAIR})),
        (lambda: FunctionCallExpression("upper", ARGS), (FunctionCallExpression, {"func_name": "upper", "args": ARGS})),
        (lambda: PropertyReferenceCall(x, y), (PropertyReferenceCall, {"prop_ref": x, "target": y})),
        (lambda: NegatedExpression(x > 1, True), (NegatedExpression, {"strict_sql": True})),
    ],
)
def test_record_fields(build, expected):
    node = build()
    cls, fields = expected
    assert type(node) is cls
    for name, value in fields.items():
        assert getattr(node, name) is value


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: x > 1, "(x > 1)"),
        (lambda: (x > 1) & (y == "a"), "((x > 1) & (y == 'a'))"),
        (lambda: x.alias("t"), "x AS t"),
        (lambda: x.as_bool(), "(x IS NOT NULL)"),
        (lambda: DistinctExpression((x, y)), "distinct(x, y)"),
        (lambda: NegatedExpression(x > 1), "NOT ((x > 1))"),
        (lambda: FunctionCallExpression("upper", [x, 2]), "upper(x, 2)"),
        (lambda: PropertyReferenceCall(x, y), "x(y)"),
        (lambda: ExistsExpression(x, True), "(x == 0)"),
    ],
)
def test_texts(build, text):
    assert repr(build()) == text


TRUTH_MESSAGE = (
    "Kelvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the "
    "operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for "
    "not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not (not a)."
)


@pytest.mark.parametrize(
    "attempt",
    [
        lambda: bool(x > 1),
        lambda: (x > 1) and (y > 1),
        lambda: not (x > 1),
        lambda: 1 < x < 5,
        lambda: [1 for _ in [0] if x],
    ],
)
def test_truth_test_of_a_node_fails(attempt):
    with pytest.raises(TypeError) as err:
        attempt()
    assert str(err.value) == TRUTH_MESSAGE


def test_non_node_on_the_left_of_and_is_the_hosts_error():
    with pytest.raises(TypeError, match="unsupported operand"):
        True & x  # noqa: B018


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: x.isin("ab"), TypeError, "isin() requires a list/tuple/set/frozenset, got str"),
        (lambda: x.isin(v for v in [1]), TypeError, "isin() requires a list/tuple/set/frozenset, got generator"),
        (lambda: x.isin({"a": 1}), TypeError, "isin() requires a list/tuple/set/frozenset, got dict"),
        (lambda: x.isin(range(3)), TypeError, "isin() requires a list/tuple/set/frozenset, got range"),
        (lambda: x.not_in("ab"), TypeError, "not_in() requires a list/tuple/set/frozenset, got str"),
        (
            lambda: x.not_in(["a", None]),
            ValueError,
            "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list "
            "matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost "
            "never what 'exclude these values' means. Drop None from the list first, e.g. "
            "not_in([v for v in values if v is not None]).",
        ),
        (lambda: x.not_in({"a", None}), ValueError, "not_in() received a list containing None"),
    ],
)
def test_membership_refusals(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value).startswith(message)


def test_not_in_over_nodes_is_checked_by_identity():
    # Elements that are nodes must not be compared with == (that builds a node).
    node = x.not_in([y, 1])
    assert node.right[0] is y


INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` "
    "-- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a "
    "comparison, &/|-combination, or Boolean property/relationship) -- not_(...) has no precedence "
    "trap and is the safer default."
)

NEGATED_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the "
    "list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never "
    "what 'exclude these values' means. Drop None from the list first, e.g. isin([v for v in values "
    "if v is not None])."
)


@pytest.mark.parametrize(
    "condition",
    [lambda: x > 25, lambda: (x > 1) | (y < 2), lambda: x.isin([1]), lambda: x.not_in([1])],
)
def test_invert_negates_conditions(condition):
    inner = condition()
    node = ~inner
    assert type(node) is NegatedExpression
    assert node.expr is inner and node.strict_sql is False


@pytest.mark.parametrize("operand", [lambda: x + 1, lambda: x, lambda: x.alias("a")])
def test_invert_refuses_values(operand):
    with pytest.raises(TypeError) as err:
        ~operand()
    assert str(err.value) == INVERT_MESSAGE


@pytest.mark.parametrize(
    "condition",
    [
        lambda: x.isin(["a", None]),
        lambda: (y > 1) & x.isin([None]),
        lambda: (y > 1) | ((y < 0) & x.isin([None])),
    ],
)
def test_negating_an_isin_holding_none_fails(condition):
    with pytest.raises(ValueError) as err:
        ~condition()
    assert str(err.value) == NEGATED_NONE_MESSAGE
    with pytest.raises(ValueError):
        NegatedExpression(condition(), strict_sql=True)


@pytest.mark.parametrize(
    "expr, expected",
    [
        (x.isin([None]), True),
        ((y > 1) & x.isin(["a", None]), True),
        ((y > 1) | ((y < 0) | x.isin([None])), True),
        (x.isin(["a"]), False),
        ((y > 1) & FunctionCallExpression("f", [x.isin([None])]), False),
        (None, False),
        (5, False),
        (x.not_in([1]), False),
    ],
)
def test_contains_isin_with_none(expr, expected):
    assert _contains_isin_with_none(expr) is expected


def test_exists_expression_shares_its_aggregate_and_forwards_filters():
    agg = Agg()
    node = ExistsExpression(agg, True)
    assert (node.left, node.op, node.right) == (agg, "==", 0)
    assert node._agg is node.left
    assert ExistsExpression(agg, False).op == "!="
    assert node.where("f1", "f2") is node
    assert node.per("k") is node
    assert agg.calls == [("where", ("f1", "f2")), ("per", ("k",))]
    assert isinstance(node, Expression)


def test_nodes_hash_by_identity():
    a = x > 1
    b = x > 1
    assert hash(a) != hash(b)
    table = {a: 1, b: 2}
    assert len(table) == 2 and table[a] == 1


class FakeQuery:
    def __init__(self, sql):
        self.sql = sql

    def to_sql(self):
        return self.sql


@pytest.mark.parametrize(
    "sql",
    [
        pytest.param("  select a FROM t", id="lower-case-after-blanks"),
        pytest.param("SELECT a, b FROM t", id="two-columns"),
        pytest.param("WITH c AS (SELECT a FROM t) SELECT * FROM c", id="common-table-expression-first"),
        pytest.param("SELECT\na FROM t", id="a-line-break-after-select"),
        pytest.param("SELECT DISTINCT a FROM t", id="distinct-already"),
    ],
)
def test_distinct_to_sql_reads_each_row_once(sql):
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT * FROM (VALUES (1, 'x'), (1, 'x'), (1, 'y'), (2, 'y')) AS v(a, b)")
    wrapped = DistinctExpression((FakeQuery(sql),)).to_sql()
    got = con.execute(wrapped).fetchall()
    assert sorted(got) == sorted(set(con.execute(sql).fetchall())), wrapped
    assert [d[0] for d in con.execute(wrapped).description] == [d[0] for d in con.execute(sql).description]


@pytest.mark.parametrize("exprs", [(FakeQuery("SELECT 1"), FakeQuery("SELECT 2")), (x > 1,), ()])
def test_distinct_to_sql_needs_a_single_query(exprs):
    with pytest.raises(NotImplementedError) as err:
        DistinctExpression(exprs).to_sql()
    assert str(err.value) == "to_sql is only supported on DistinctExpression wrapping a Query object"


def test_property_reference_record():
    class Prop:
        pass

    prop = Prop()
    ref = PropertyReference("Order", "customer", prop)
    assert (ref.concept_ref, ref.name, ref._name, ref.prop_obj) == ("Order", "customer", "customer", prop)
    ref.semiring = "tropical"
    assert prop.semiring == "tropical" and ref.semiring == "tropical"
    ref.other = 1
    assert not hasattr(prop, "other")
    bare = PropertyReference(None, "p", None)
    bare.semiring = "s"
    assert bare.semiring == "s"
    assert repr(bare) == "None.p"


def test_language_modules_load_without_a_database():
    import subprocess
    import sys

    # Importing the package must open no database and load no extension:
    # any connection attempt during the import fails the probe.
    probe = (
        "import duckdb\n"
        "def refuse(*a, **k):\n"
        "    raise AssertionError('a database was opened during import')\n"
        "duckdb.connect = refuse\n"
        "import kelvo_duckdb\n"
        "import kelvo_duckdb.expression, kelvo_duckdb.types, kelvo_duckdb.parameter\n"
        "import kelvo_duckdb.aggregate_expression, kelvo_duckdb.dsl_validation\n"
        "import kelvo_duckdb.concept, kelvo_duckdb.concept_union\n"
    )
    root = __file__.rsplit("/tests/", 1)[0]
    result = subprocess.run([sys.executable, "-c", probe], cwd=root, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_expression_module_imports_nothing_of_the_package_at_load():
    import ast
    import kelvo_duckdb.expression as expression

    tree = ast.parse(open(expression.__file__).read())
    top_level = [n for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom))]
    names = [getattr(n, "module", None) or n.names[0].name for n in top_level]
    assert not [n for n in names if n and n.startswith("kelvo_duckdb")]

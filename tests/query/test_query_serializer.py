"""Query roots and set operations: assembly, grouping, sources, refusals."""

import datetime as dt
import types

import pytest

from kelvo_duckdb.compiler import ast_serializer as ser
from kelvo_duckdb.compiler.ast_serializer_query import (
    _apply_presence_semantics,
    _OrderedVarSet,
    expressions_equal,
    serialize_query,
)
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import Query
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Boolean, Integer, PrimitiveReference, String

# The tree serializer's golden tests: its text is the compiler's input, so the text is the contract.
pytestmark = pytest.mark.golden_printer

P = "[0,p,Person]"
AGE = "[1,age,p]"
NAME = "[1,name,p]"


@pytest.fixture
def w():
    """People working for companies; fresh per test so queries never share state."""
    from kelvo_duckdb.model import Model

    m = Model("query_serializer", require_extension=False)
    Person = m.Concept("Person")
    Company = m.Concept("Company", identify_by={"code": String})
    Person.age = m.Property(f"{Person} has {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.active = m.Property(f"{Person} is active {Boolean}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    Company.size = m.Property(f"{Company} has size {Integer}")
    return types.SimpleNamespace(
        m=m, Person=Person, Company=Company, p=Person.ref("p"), q=Person.ref("q"), c=Company.ref("c")
    )


# --- root assembly ------------------------------------------------------------------

def test_worked_example_with_ungrouped_top(w):
    p = w.p
    query = w.m.where(p.age > 3, agg.top(10, agg.desc(p.name))).select(p.age, p.name)
    assert serialize_query(query) == (
        "[9,,,[10,,," + AGE + NAME + "][11,,,[2,%3E,,[1,age,p][5,,3]][2,=,,[5,,1][5,,1]]]"
        "[12,,,][13,,," + P + "][15,,,][16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,," + NAME + "]]]"
    )
    without_top = w.m.where(p.age > 3).select(p.age, p.name)
    assert serialize_query(without_top).endswith("[13,,," + P + "][15,,,]]")


def test_empty_nodes_are_written(w):
    assert serialize_query(w.m.select(w.p.age)) == "[9,,,[10,,," + AGE + "][11,,,][12,,,][13,,," + P + "][15,,,]]"


OPTION_CASES = [
    ("order_by", lambda p: agg.order_by(agg.asc(p.age)), "[16,,,[5,limit_kind,top][6,sort_key_ASC,," + AGE + "]]"),
    ("zero limit", lambda p: agg.top(0, p.age), "[16,,,[5,limit,0][5,limit_kind,top][6,sort_key_DESC,," + AGE + "]]"),
    ("bottom", lambda p: agg.bottom(5, p.age), "[16,,,[5,limit,5][5,limit_kind,bottom][6,sort_key_DESC,," + AGE + "]]"),
    (
        "parameter limit",
        lambda p: agg.limit(Parameter("k"), p.age),
        "[16,,,[5,limit,%24k][5,limit_kind,top][6,sort_key_DESC,," + AGE + "]]",
    ),
    ("grouped top", lambda p: agg.top(2, p.age).per(p.name), ""),
]


@pytest.mark.parametrize("build, options", [c[1:] for c in OPTION_CASES], ids=[c[0] for c in OPTION_CASES])
def test_row_limit_options(w, build, options):
    text = serialize_query(w.m.where(build(w.p)).select(w.p.age))
    assert text.endswith("[15,,,]" + options + "]")


def test_grouping_rollup_and_ctes(w):
    p = w.p
    rolled = w.m.select(p.name, p.age, agg.count(p)).rollup(p.name, p.age)
    assert "[12,rollup,,[1,name,p][1,age,p]]" in serialize_query(rolled)
    empty_rollup = w.m.select(p.age).rollup()
    assert "[12,rollup,,][13," in serialize_query(empty_rollup)

    query = w.m.select(p.age)
    query._graph_ctes = {"a b": "SELECT 1, [x]", "q2": "SELECT 2/3"}
    assert serialize_query(query).endswith("[15,,,[5,a%20b,SELECT%201%2C%20%5Bx%5D][5,q2,SELECT%202/3]]]")


# --- set operations (recognised by class name) ----------------------------------------

class UnionQuery:
    def __init__(self, queries, set_op="UNION"):
        self.queries = queries
        self.set_op = set_op
        self.projections = []


def test_set_operations(w):
    a = w.m.select(w.p.age)
    b = w.m.select(w.q.age)
    ta, tb = serialize_query(a), serialize_query(b)
    assert serialize_query(UnionQuery([a, b])) == "[17,,UNION," + ta + tb + "]"
    assert serialize_query(UnionQuery([a, b], "UNION ALL")) == "[17,,UNION%20ALL," + ta + tb + "]"
    assert serialize_query(UnionQuery([a], None)) == "[17,,," + ta + "]"
    nested = UnionQuery([UnionQuery([a], "INTERSECT"), b], "EXCEPT")
    assert serialize_query(nested) == "[17,,EXCEPT,[17,,INTERSECT," + ta + "]" + tb + "]"
    with_projections = UnionQuery([a])
    with_projections.projections = [None, 7]
    assert serialize_query(with_projections) == "[17,,UNION,[10,,,[5,,7]]" + ta + "]"
    no_set_op = UnionQuery([a])
    del no_set_op.set_op
    assert serialize_query(no_set_op) == "[17,,UNION," + ta + "]"


# --- entity creations and lookup fields as filters ---------------------------------------

def test_entity_creation_filter_compares_every_identity_key(w):
    m = w.m
    Emp = m.Concept("Emp", identify_by={"first": String, "last": String})
    Sub = m.Concept("Sub", extends=[w.Company])
    NoKey = m.Concept("NoKey")
    NoKey.id = m.Property(f"{NoKey} has id {Integer}")
    assert serialize_query(m.where(Emp.new(first="a", last="b")).select(1)) == (
        "[9,,,[10,,,[5,,1]][11,,,[3,%26,,[2,%3D%3D,,[1,first,emp][5,,%27a%27]]"
        "[2,%3D%3D,,[1,last,emp][5,,%27b%27]]]][12,,,][13,,,[0,emp,Emp]][15,,,]]"
    )
    # Inherited identity keys count.
    assert "[11,,,[2,%3D%3D,,[1,code,sub][5,,%27x%27]]]" in serialize_query(m.where(Sub.new(code="x")).select(1))
    assert "[11,,,[2,%3D%3D,,[1,id,nokey][5,,7]]]" in serialize_query(m.where(NoKey.new(id=7)).select(1))


@pytest.mark.parametrize("fields", [{"first": "a"}, {"first": "a", "last": None}])
def test_entity_creation_filter_without_a_key_is_refused(w, fields):
    Emp = w.m.Concept("Emp", identify_by={"first": String, "last": String})
    query = w.m.where(Emp.new(**fields)).select(1)
    with pytest.raises(ValueError, match=r"must give every identity key of Emp \(first, last\); missing: last"):
        serialize_query(query)


def test_lookup_fields_become_equalities(w):
    ref = w.Company.to_identity(code="x")
    alias = str(ref.alias)
    assert serialize_query(w.m.select(ref)) == (
        "[9,,,[10,,,[0," + alias + ",Company]][11,,,[2,%3D,,[1,code," + alias + "][5,,%27x%27]]]"
        "[12,,,][13,,,[0," + alias + ",Company]][15,,,]]"
    )


def test_lookup_field_naming_an_undeclared_property_is_refused(w):
    ref = w.Company.to_identity(nmae="x")
    with pytest.raises(ValueError, match="names the field 'nmae', but the concept Company declares no property 'nmae'"):
        serialize_query(w.m.select(ref))


# --- presence semantics ------------------------------------------------------------------

def test_filters_mean_presence(w):
    p, q = w.p, w.q
    query = w.m.where(p, p.active, Expression(p.age, "&", p.name), NegatedExpression(p.age)).select(p.age)
    filters_before = list(query.filters)
    text = serialize_query(query)
    assert (
        "[11,,,[8,IS NOT NULL,," + P + "][1,active,p]"
        "[3,%26,,[8,IS NOT NULL,," + AGE + "][8,IS NOT NULL,," + NAME + "]]"
        "[6,NOT,,[8,IS NOT NULL,," + AGE + "]]]"
    ) in text
    assert len(query.filters) == len(filters_before)
    assert all(a is b for a, b in zip(query.filters, filters_before))
    assert query.filters[2].op == "&" and type(query.filters[2].left) is PropertyReference


PRESENCE_CASES = [
    ("reference", lambda w: w.p, "presence"),
    ("boolean property", lambda w: w.p.active, "same"),
    ("comparison", lambda w: w.p.age > 3, "same"),
    ("presence test", lambda w: PresenceExpression(w.p.age), "same"),
    ("aggregate", lambda w: agg.count(w.p), "same"),
    ("non-boolean property", lambda w: w.p.age, "presence"),
]


@pytest.mark.parametrize("build, outcome", [c[1:] for c in PRESENCE_CASES], ids=[c[0] for c in PRESENCE_CASES])
def test_apply_presence_semantics(w, build, outcome):
    node = build(w)
    result = _apply_presence_semantics(node)
    if outcome == "same":
        assert result is node
    else:
        assert isinstance(result, PresenceExpression) and result.expr is node


def test_presence_rewrites_nested_connectives_and_keeps_strictness(w):
    p, q = w.p, w.q
    tree = NegatedExpression(Expression(p.age, "&", Expression(q, "|", p.active)), strict_sql=True)
    result = _apply_presence_semantics(tree)
    assert result is not tree and result.strict_sql is True
    assert isinstance(result.expr.left, PresenceExpression)
    assert isinstance(result.expr.right.left, PresenceExpression)
    assert result.expr.right.right is tree.expr.right.right
    assert tree.expr.left is not None and type(tree.expr.left) is PropertyReference


# --- aggregates and grouping -----------------------------------------------------------

def test_aggregate_keys_become_the_grouping_and_others_scalar(w):
    p, c = w.p, w.c
    grouped = agg.sum(p.age).per(c)
    total = agg.count(p)
    text = serialize_query(w.m.where(p.employer(c)).select(grouped, total))
    assert text == (
        "[9,,,[10,,,[6,sum,,[1,age,p][12,,,[0,c,Company]]][6,count,,[0,p,Person][5,sovra_scalar_agg,true]]]"
        "[11,,,[14,employer,p,[5,,c]]][12,,,[0,c,Company]][13,,,[0,p,Person][0,c,Company]][15,,,]]"
    )
    assert ser._get_scalar_agg_ids() == frozenset()


def test_aggregate_over_a_grouping_key_is_not_scalar(w):
    p, c = w.p, w.c
    text = serialize_query(w.m.where(p.employer(c)).select(agg.sum(p.age).per(c), agg.count(c)))
    assert "[6,count,,[0,c,Company]]" in text


def test_query_grouping_replaced_by_aggregate_keys(w):
    p, c = w.p, w.c
    query = w.m.where(p.employer(c)).select(p.name, agg.count(p).per(c))
    query.grouping = [p.name]
    assert "[12,,,[0,c,Company]][13," in serialize_query(query)


def test_private_aggregate_keys_stay_out_of_the_grouping(w):
    p, q, c = w.p, w.q, w.c
    private = agg.count(q).per(c).where(q.age > 3)
    other = agg.sum(p.age).per(p)
    text = serialize_query(w.m.where(p.employer(c)).select(other, private).cross_join())
    assert "[12,,,[0,p,Person]][13," in text
    # Alone in the query, a private aggregate keeps its keys.
    alone = serialize_query(w.m.select(agg.count(q).per(c).where(q.age > 3)).cross_join())
    assert "[12,,,[0,c,Company]][13," in alone


def test_rollup_with_per_is_refused(w):
    p, c = w.p, w.c
    query = w.m.where(p.employer(c)).select(agg.count(p).per(c)).rollup(p.name)
    with pytest.raises(ValueError) as err:
        serialize_query(query)
    assert str(err.value) == (
        "sovra: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same "
        "query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY dimensions."
    )


def test_bare_count_without_a_concept_is_refused(w):
    with pytest.raises(ValueError) as err:
        serialize_query(w.m.select(agg.count()))
    assert str(err.value) == (
        "sovra: this query references no concept anywhere in its filters or projections, so it has "
        "nothing to run against (no FROM clause). A bare aggregate like count()/count('*') only means "
        "\"count the rows of this query\" when something else in the same query -- a .where(...) "
        "condition or another projection -- already establishes which concept's rows those are; pass "
        "the concept directly instead, e.g. count(Sale)."
    )
    assert "[13,,,[0,p,Person]]" in serialize_query(w.m.select(agg.count(w.p)))
    assert serialize_query(w.m.select(1)) == "[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]"


# --- connectivity ----------------------------------------------------------------------

CARTESIAN_TAIL = (
    " are all referenced in this query, but nothing relates them -- compiling this as-is would "
    "silently produce a Cartesian product (a comma-joined FROM with no connecting predicate). Add a "
    "where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB)."
)

DISCONNECTED = [
    ("two filters", lambda w: w.m.where(w.p.age > 1, w.c.size > 2).select(1), "Person, Company"),
    ("two projections", lambda w: w.m.select(w.p.age, w.c.size), "Person, Company"),
    # Two references of one concept: each by its name.
    ("self join", lambda w: w.m.select(w.p.age, w.q.age), "p, q"),
    (
        "three sources, two related",
        lambda w: w.m.where(w.p.employer(w.c)).select(w.q.age),
        "p, c, q",
    ),
]


@pytest.mark.parametrize("build, names", [c[1:] for c in DISCONNECTED], ids=[c[0] for c in DISCONNECTED])
def test_disconnected_sources_are_refused(w, build, names):
    with pytest.raises(ValueError) as err:
        serialize_query(build(w))
    assert str(err.value) == "sovra: " + names + CARTESIAN_TAIL


CONNECTED = [
    ("relating filter", lambda w: w.m.where(w.p.age > 1, w.c.size > 2, w.p.employer(w.c)).select(1)),
    ("projection mentions both", lambda w: w.m.select(Expression(w.p.age, "+", w.c.size))),
    ("cross join", lambda w: w.m.select(w.p.age, w.c.size).cross_join()),
    # where() refuses a Python bool, so the constant False is handed to the query directly.
    ("false filter", lambda w: Query(w.m, [False]).select(w.p.age, w.c.size)),
    ("presence-only concepts", lambda w: w.m.where(w.Person, w.Company).select(1)),
    ("presence-only and projection", lambda w: w.m.where(w.Company).select(w.p.age)),
    ("traversed reference", lambda w: w.m.select(w.p.age, w.p.employer.ref("e").size)),
    ("uncorrelated aggregate", lambda w: w.m.select(w.p.age, agg.count(w.c))),
]


@pytest.mark.parametrize("build", [c[1] for c in CONNECTED], ids=[c[0] for c in CONNECTED])
def test_related_sources_pass(w, build):
    assert serialize_query(build(w)).startswith("[9,,,")


def test_sources_follow_first_mention(w):
    p, c = w.p, w.c
    forward = serialize_query(w.m.where(p.age > 1, p.employer(c)).select(c.size))
    backward = serialize_query(w.m.where(c.size > 1, p.employer(c)).select(p.age))
    assert "[13,,,[0,p,Person][0,c,Company]]" in forward
    assert "[13,,,[0,c,Company][0,p,Person]]" in backward


# Data-frame and table wrappers are recognised by class name.
class TableWrapper:
    def __init__(self, name):
        self.name = name
        self.alias = name.split(".")[-1]


class DataColumnReference:
    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name


def test_table_wrapper_is_a_source(w):
    sales = TableWrapper("main.sales")
    query = w.m.select(1, DataColumnReference(sales, "amount"), DataColumnReference(sales, "region"))
    assert serialize_query(query) == (
        "[9,,,[10,,,[5,,1][1,amount,main.sales][1,region,main.sales]][11,,,][12,,,]"
        "[13,,,[0,main.sales,main.sales]][15,,,]]"
    )
    unrelated = w.m.select(DataColumnReference(sales, "amount"), w.p.age)
    with pytest.raises(ValueError, match="^sovra: main.sales, Person are all referenced"):
        serialize_query(unrelated)


# --- row limits that the options could not carry ------------------------------------------

def test_nested_ungrouped_top_is_refused(w):
    p = w.p
    query = w.m.where(Expression(p.age > 1, "&", agg.top(3, p.age))).select(p.age)
    with pytest.raises(ValueError, match="must be a where\\(...\\) condition of its own"):
        serialize_query(query)
    negated = w.m.where(NegatedExpression(agg.top(3, p.age))).select(p.age)
    with pytest.raises(ValueError, match="must be a where\\(...\\) condition of its own"):
        serialize_query(negated)


def test_second_ungrouped_top_is_refused(w):
    p = w.p
    query = w.m.where(agg.top(3, p.age)).select(p.age)
    query.filters.append(agg.bottom(2, p.name))
    with pytest.raises(ValueError, match="at most one top\\(\\)/bottom\\(\\)/limit\\(\\)/order_by\\(\\) without"):
        serialize_query(query)
    grouped_extra = w.m.where(agg.top(3, p.age)).select(p.age)
    grouped_extra.filters.append(agg.top(1, p.age).per(p.name))
    assert "[5,limit,3]" in serialize_query(grouped_extra)


# --- scalar-aggregate slot --------------------------------------------------------------

def test_slot_is_restored_after_a_failing_assembly(w):
    p = w.p
    query = w.m.where(p.age > 1, p.age > 2, Expression(p.age, "=", dt.timedelta(1))).select(p.age)
    prev = ser._set_scalar_agg_ids({12345})
    try:
        with pytest.raises(TypeError):
            serialize_query(query)
        assert ser._get_scalar_agg_ids() == frozenset({12345})
    finally:
        ser._set_scalar_agg_ids(prev)


def test_embedded_query_restores_the_outer_set(w):
    p, c = w.p, w.c
    inner = w.m.select(w.q.age)
    before = agg.count(p)
    after = agg.count(p)
    query = w.m.where(p.employer(c)).select(
        agg.sum(p.age).per(c), before, Expression(p.age, "in", inner), after
    )
    text = serialize_query(query)
    marked = "[6,count,,[0,p,Person][5,sovra_scalar_agg,true]]"
    assert text.count(marked) == 2
    assert serialize_query(inner) in text


# --- structural equality and the ordered set ------------------------------------------------

EQUALITY_CASES = [
    ("same aggregate built twice", lambda w: (agg.sum(w.p.age), agg.sum(w.p.age)), True),
    ("different aggregate functions", lambda w: (agg.sum(w.p.age), agg.count(w.p.age)), False),
    ("different operators", lambda w: (w.p.age + 1, w.p.age - 1), False),
    ("different constants", lambda w: (w.p.age + 1, w.p.age + 2), False),
    ("same alias", lambda w: (w.p, ConceptReference(w.Person, "p")), True),
    ("self join aliases", lambda w: (w.p, w.q), False),
    ("same property", lambda w: (w.p.age, PropertyReference(w.p, "age", None)), True),
    ("different properties", lambda w: (w.p.age, w.p.name), False),
    ("per differs", lambda w: (agg.count(w.p), agg.count(w.p).per(w.c)), False),
    ("count() twice", lambda w: (agg.count(), agg.count()), True),
    ("count() against count(x)", lambda w: (agg.count(), agg.count(w.p)), False),
    ("parameters with one name", lambda w: (Parameter("k"), Parameter("k")), True),
    ("parameters with two names", lambda w: (Parameter("k"), Parameter("n")), False),
    ("primitive variables", lambda w: (PrimitiveReference(Integer, "v"), PrimitiveReference(Integer, "u")), False),
    ("list against tuple", lambda w: ([1], (1,)), False),
    ("dates", lambda w: (dt.date(2024, 1, 1), dt.date(2024, 1, 1)), True),
    ("different dates", lambda w: (dt.date(2024, 1, 1), dt.date(2024, 1, 2)), False),
    ("int against bool", lambda w: (1, True), False),
]


@pytest.mark.parametrize("build, equal", [c[1:] for c in EQUALITY_CASES], ids=[c[0] for c in EQUALITY_CASES])
def test_expressions_equal(w, build, equal):
    a, b = build(w)
    assert expressions_equal(a, b) is equal


def test_ordered_var_set(w):
    s = _OrderedVarSet()
    assert not s and len(s) == 0
    p, q = w.p, w.q
    s.update([p, q, p])
    s.add(p)
    assert list(s) == [p, q]
    v1, v2 = PrimitiveReference(Integer, "v"), PrimitiveReference(Integer, "v")
    s.add(v1)
    assert v2 in s and list(s)[-1] is v1 and len(s) == 3
    s.update([])
    assert len(s) == 3 and bool(s)


def test_roots_parse_in_the_extension_reader(w, sovra_con):
    p, c = w.p, w.c
    queries = [
        w.m.where(p.age > 3, agg.top(10, agg.desc(p.name))).select(p.age, p.name),
        w.m.where(p.employer(c)).select(agg.sum(p.age).per(c), agg.count(p)),
        w.m.select(p.name, agg.count(p)).rollup(p.name),
        UnionQuery([w.m.select(p.age), w.m.select(w.q.age)], "UNION ALL"),
        w.m.where(agg.limit(Parameter("k"), p.age)).select(p.age),
    ]
    for query in queries:
        try:
            sovra_con.execute("SELECT sovra_compile_ast(?)", [serialize_query(query)]).fetchall()
        except Exception as exc:  # the catalog is empty, so the roots do not compile
            assert "cannot read the syntax-tree text" not in str(exc)


# --- what the walkers reach ---------------------------------------------------------------

def _case_chain(*arms):
    from kelvo_duckdb.query import _CaseChain

    return _CaseChain(list(arms))


GROUPING_CASES = [
    ("aggregate under a window", lambda p, c: agg.sum_over(agg.sum(p.age).per(c)), "[12,,,]"),
    (
        "aggregate in a list argument",
        lambda p, c: FunctionCallExpression("greatest", [[agg.sum(p.age).per(c), 1]]),
        "[12,,,[0,c,Company]]",
    ),
    (
        "aggregate in a nested list argument",
        lambda p, c: FunctionCallExpression("greatest", [[[agg.sum(p.age).per(c)]]]),
        "[12,,,]",
    ),
    ("aggregate in a case arm", lambda p, c: _case_chain(agg.count(p).per(c), 0), "[12,,,[0,c,Company]]"),
    ("aggregate under a comparison", lambda p, c: agg.count(p).per(c) > 3, "[12,,,[0,c,Company]]"),
    ("aggregate inside an aggregate", lambda p, c: agg.max(agg.count(p).per(c)), "[12,,,]"),
]


@pytest.mark.parametrize("build, grouping", [c[1:] for c in GROUPING_CASES], ids=[c[0] for c in GROUPING_CASES])
def test_grouping_keys_reached_by_the_walkers(w, build, grouping):
    p, c = w.p, w.c
    text = serialize_query(w.m.where(p.employer(c)).select(build(p, c)))
    assert grouping + "[13," in text


def test_keyword_concepts_of_relationship_calls_relate(w):
    p, q, c = w.p, w.q, w.c
    follows = w.m.Relationship(f"{w.Person} follows {w.Person}")
    query = w.m.where(follows(p, q)).select(p.age, c.size)
    with pytest.raises(ValueError, match="^sovra: p, q, c are all referenced"):
        serialize_query(query)
    follows.kwargs = {"from_": c, "limit": 3}
    assert "[13,,,[0,p,Person][0,q,Person][0,c,Company]]" in serialize_query(query)


class ProblemVariableValuesExpression(Expression):
    def __init__(self, variable, value_ref, sol_index):
        super().__init__(variable, "sovra_values", value_ref)
        self.sol_index = sol_index


def test_values_read_at_one_solution_index_relate(w):
    X = w.m.Concept("X")
    Y = w.m.Concept("Y")
    i, j = PrimitiveReference(Integer, "i"), PrimitiveReference(Integer, "j")

    def values(concept, index):
        return ProblemVariableValuesExpression(concept, PrimitiveReference(Integer, "v"), index)

    assert serialize_query(w.m.select(values(X, i), values(Y, i))).startswith("[9,,,")
    with pytest.raises(ValueError, match="^sovra: X, Y are all referenced"):
        serialize_query(w.m.select(values(X, i), values(Y, j)))

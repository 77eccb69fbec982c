"""Embedded queries as CTE-backed concepts (to_df road and the compile road's unified
pass), the unified pass's grouping and key projections, and the guarantee that no
pass touches the caller's own query."""

import re
import types

import pytest

from kelvo_duckdb.compiler import query_prepasses as qp
from kelvo_duckdb.compiler.ast_clone import clone_query
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.expression import AliasedExpression
from kelvo_duckdb.query import QueryColumnReference
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String
from kelvo_duckdb.union_query import UnionColumnReference, UnionQuery

# The refusal names the total as written and says what to write instead.
REFUSAL = re.compile(r"select\(\.\.\.\) with agg\.sum\(\(union_\d+\[0\] \+ 1\)\): a total over a query or set "
                     r"operation of its own .* or ask for the total in a query of its own: m\.select\(")


def _compile_passes(query, is_union_member=False):
    """The passes every compile road runs on its copy once nested queries are inlined, in place."""
    qp._rewrite_for_serialization(query)


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("prepasses_extraction")
    Order = m.Concept("Order")
    Customer = m.Concept("Customer")
    Order.amount = m.Property(f"{Order} has amount {Integer}")
    Order.status = m.Property(f"{Order} has status {String}")
    Order.customer = m.Property(f"{Order} placed by {Customer}")
    m.con.execute("INSERT INTO customer (id) VALUES ('c1'), ('c2')")
    m.con.execute(
        "INSERT INTO \"order\" (id, amount, status, customer_id) VALUES "
        "('o1', 10, 'open', 'c1'), ('o2', 20, 'open', 'c1'), ('o3', 5, 'done', 'c2')"
    )
    return types.SimpleNamespace(m=m, Order=Order, Customer=Customer)


def _inner(w, threshold=6):
    o = w.Order.ref()
    return w.m.where(o.amount > threshold).select(o.amount)


def _kept(w, query):
    """An aggregate over ``query`` per a key of the enclosing query: the embedded query stays a
    CTE-backed concept (an aggregate over a query without per() keys is a sub-query in place)."""
    return agg.count(query).per(w.Order.status)


def _clean(m):
    m.con.execute("SELECT 1").fetchall()
    m._schema_dirty = False


# --- extract_union_ctes (to_df road) ------------------------------------------------


def test_query_without_embedded_queries_is_left_alone(w):
    q = w.m.where(w.Order.amount > 1).select(w.Order.amount)
    filters, projections = q.filters, list(q.projections)
    qp.extract_union_ctes(q)
    assert q.filters is filters and q.projections == projections
    assert not hasattr(q, "_graph_ctes")


@pytest.mark.parametrize("dirty", [False, True])
def test_embedded_query_becomes_a_registered_cte_backed_concept(w, dirty, monkeypatch):
    inner = _inner(w)
    count = _kept(w, inner)
    q = w.m.select(w.Order.status, count)
    _clean(w.m)
    w.m._schema_dirty = dirty
    real_to_sql = type(inner).to_sql
    seen_dirty = []

    def to_sql(self):
        seen_dirty.append(w.m._schema_dirty)  # the concept exists by now
        return real_to_sql(self)

    monkeypatch.setattr(type(inner), "to_sql", to_sql)
    qp.extract_union_ctes(q)
    monkeypatch.undo()
    concept = count.arg
    assert concept is w.m._concepts[inner.alias]
    assert concept._is_cte_backed is True and concept.table_name == inner.alias
    assert list(concept.properties) == ["col_0"] and concept.properties["col_0"].column_name == "col_0"
    (projection,) = inner.projections
    assert isinstance(projection, AliasedExpression) and projection.alias_name == "col_0"
    assert list(q._graph_ctes) == [inner.alias]
    assert q._graph_ctes[inner.alias].startswith('SELECT "') and '"col_0"' in q._graph_ctes[inner.alias]
    assert seen_dirty == [dirty]
    # The catalog knows the concept: a query over it compiles and runs.
    assert w.m.select(agg.count(_inner(w))).to_df().iloc[0, 0] == 2


def _refusal_case(w, name):
    O = w.Order
    inner = _inner(w)
    if name == "column under arithmetic beside an aggregate":
        return w.m.select(agg.sum(UnionColumnReference(UnionQuery([inner]), 0) + 1), agg.sum(O.amount)), True
    if name == "column under arithmetic beside an outer variable":
        q = w.m.select(agg.sum(UnionColumnReference(UnionQuery([inner]), 0) + 1), O.status)
        q.grouping = [O.status]
        return q, True
    if name == "rollup":
        return w.m.select(agg.sum(UnionColumnReference(UnionQuery([inner]), 0) + 1), agg.sum(O.amount)).rollup(), \
            False
    if name == "per-grouped aggregate":
        return w.m.select(agg.count(inner).per(O.status), O.status), False
    if name == "per-grouped aggregate in between":
        return w.m.select(agg.sum(agg.count(inner).per(O.status)), O.status), False
    raise AssertionError(name)


@pytest.mark.parametrize(
    "name",
    [
        "column under arithmetic beside an aggregate", "column under arithmetic beside an outer variable",
        "rollup", "per-grouped aggregate", "per-grouped aggregate in between",
    ],
)
def test_aggregate_over_embedded_query_beside_other_projections(w, name, monkeypatch):
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1")
    monkeypatch.setattr(type(w.m.select()), "to_sql", lambda self: "SELECT 1")
    q, refused = _refusal_case(w, name)
    if refused:
        with pytest.raises(ValueError) as info:
            qp.extract_union_ctes(q)
        assert REFUSAL.match(str(info.value))
        assert not hasattr(q, "_graph_ctes")
    else:
        qp.extract_union_ctes(q)
        assert q._graph_ctes


@pytest.mark.parametrize("road", ["to_df", "compile"])
@pytest.mark.parametrize("wrap", [lambda q: q, lambda q: UnionQuery([q])], ids=["query", "set operation"])
@pytest.mark.parametrize("place", ["condition", "selected beside a column", "selected beside an aggregate",
                                   "selected in arithmetic", "selected alone"])
def test_aggregate_over_embedded_query_stays_in_place(w, road, wrap, place):
    # In a condition or selected (without per() keys), the aggregate is one value computed by its own
    # sub-query: nothing is extracted, nothing joins the enclosing query's rows, and it groups nothing.
    O = w.Order
    inner = wrap(_inner(w))
    count = agg.count(inner)
    q = {"condition": lambda: w.m.where(count > 1).select(O.status, O.amount),
         "selected beside a column": lambda: w.m.select(O.status, count),
         "selected beside an aggregate": lambda: w.m.select(count, agg.sum(O.amount)),
         "selected in arithmetic": lambda: w.m.select(O.amount - count),
         "selected alone": lambda: w.m.select(count)}[place]()
    run = qp.extract_union_ctes if road == "to_df" else _compile_passes
    run(q)
    assert count.arg is inner and not getattr(q, "_graph_ctes", None)
    assert not getattr(q, "grouping", None)
    members = inner.queries if isinstance(inner, UnionQuery) else [inner]
    assert all(m._correlated_operand and m.projections[0].alias_name == "col_0" for m in members)


def test_shared_and_identical_embedded_queries_share_one_concept(w):
    inner = _inner(w)
    twin = _inner(w)
    a, b, c = _kept(w, inner), _kept(w, inner), _kept(w, twin)
    q = w.m.select(w.Order.status, a, b, c)
    q._is_rollup = True  # keeps the refusal out of this test
    before = set(w.m._concepts)
    qp.extract_union_ctes(q)
    assert inner.alias == twin.alias
    assert list(q._graph_ctes) == [inner.alias]
    assert a.arg is b.arg is c.arg is w.m._concepts[inner.alias]
    assert set(w.m._concepts) - before == {inner.alias}


def test_embedded_union_members_are_renamed_and_columns_follow_the_first(w, monkeypatch):
    O = w.Order
    first = w.m.select(AliasedExpression(O.amount, "col_0"), AliasedExpression(O.status, "col_0"))
    second = w.m.select(O.amount)
    keep, wrapped = first.projections
    u = UnionQuery([first, second])
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1")
    q = w.m.select(w.Order.status, _kept(w, u))
    qp.extract_union_ctes(q)
    assert first.projections[0] is keep
    assert first.projections[1].expr is wrapped and first.projections[1].alias_name == "col_1"
    assert [p.alias_name for p in second.projections] == ["col_0"]
    assert list(w.m._concepts[u.alias].properties) == ["col_0", "col_1"]


def test_column_reference_and_nested_embedded_queries(w):
    inner = _inner(w, 6)
    ref = QueryColumnReference(inner, 0)
    deep = _inner(w, 15)
    mid = w.m.where(w.Order.amount == QueryColumnReference(deep, 0)).select(w.Order.amount)
    mid_count = _kept(w, mid)
    q = w.m.where(w.Order.amount == ref).select(w.Order.amount, mid_count)
    q.grouping = [w.Order.amount]
    q._is_rollup = True  # keeps the refusal out of this test
    qp.extract_union_ctes(q)
    assert q.filters[0].right is ref and ref.query is inner
    assert [p.alias_name for p in inner.projections] == ["col_0"]
    assert list(q._graph_ctes) == [inner.alias, mid.alias]
    assert list(mid._graph_ctes) == [deep.alias]
    assert mid_count.arg is w.m._concepts[mid.alias]


def test_alias_that_already_names_a_concept_is_reused(w, monkeypatch):
    existing = w.m.Concept("Holder")
    inner = _inner(w)
    inner.alias = "Holder"
    monkeypatch.setattr(type(inner), "to_sql", lambda self: "SELECT 2")
    monkeypatch.setattr(qp, "_stable_cte_alias", lambda model, sub: None)
    count = _kept(w, inner)
    q = w.m.select(w.Order.status, count)
    _clean(w.m)
    qp.extract_union_ctes(q)
    assert count.arg is existing and q._graph_ctes == {"Holder": "SELECT 2"}
    assert w.m._schema_dirty is False


def test_extraction_follows_discovery_order_on_every_run(w):
    def build():
        first, second, third = _inner(w, 1), _inner(w, 2), _inner(w, 3)
        amount = w.Order.amount
        q = w.m.where(amount == QueryColumnReference(first, 0), amount == QueryColumnReference(second, 0)).select(
            w.Order.status, _kept(w, third))
        return q, [first, second, third]

    texts = []
    for _ in range(3):
        q, inners = build()
        qp.extract_union_ctes(q)
        assert list(q._graph_ctes) == [i.alias for i in inners]
        texts.append(serialize_query(q))
    assert texts[0] == texts[1] == texts[2]


class _RefusingConnection:
    """The model's connection, except that registering one property fails."""

    def __init__(self, con):
        self._con = con

    def execute(self, sql, *args):
        if "sovra_register_property" in sql:
            raise RuntimeError("catalog is read-only")
        return self._con.execute(sql, *args)

    def __getattr__(self, name):
        return getattr(self._con, name)


@pytest.mark.parametrize("road", ["to_df", "compile"])
def test_failed_registration_is_an_error_and_leaves_no_concept(w, road, monkeypatch):
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1")
    u = UnionQuery([_inner(w)])
    q = w.m.select(w.Order.status, _kept(w, u))
    _clean(w.m)
    monkeypatch.setitem(w.m.__dict__, "con", _RefusingConnection(w.m.con))
    run = qp.extract_union_ctes if road == "to_df" else _compile_passes
    with pytest.raises(RuntimeError, match="could not register the CTE-backed concept .*read-only"):
        run(q)
    assert u.alias not in w.m._concepts and w.m._schema_dirty is False


def test_part_built_concept_is_removed_when_a_column_fails(w, monkeypatch):
    import kelvo_duckdb.property as property_module

    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 1")

    def failing_property(*args, **kwargs):
        raise TypeError("no column")

    u = UnionQuery([_inner(w)])
    q = w.m.select(w.Order.status, _kept(w, u))
    _clean(w.m)
    monkeypatch.setattr(property_module, "Property", failing_property)
    with pytest.raises(TypeError, match="no column"):
        qp.extract_union_ctes(q)
    assert u.alias not in w.m._concepts and w.m._schema_dirty is False


# --- unified post-unification pre-pass (compile road) -------------------------------


@pytest.fixture
def no_nested_sql(monkeypatch):
    """Embedded queries answer a fixed text instead of compiling again."""
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: "SELECT 'u'")
    from kelvo_duckdb.query import Query

    monkeypatch.setattr(Query, "to_sql", lambda self: "SELECT 'q'")


def test_compile_passes_top_level_union_processes_members_without_keys(w, no_nested_sql):
    O = w.Order
    a = w.m.where(agg.top(1, agg.desc(O.amount))).select(O.status, agg.count(O))
    b = w.m.select(agg.rank(agg.desc(O.amount)), O.status)
    u = UnionQuery([a, b])
    _compile_passes(u)
    assert a.grouping == [a.projections[0]] and len(a.projections) == 2
    assert len(b.projections) == 2 and not hasattr(u, "grouping")


def test_compile_passes_keeps_a_non_empty_grouping(w, no_nested_sql):
    O = w.Order
    q = w.m.select(O.status, O.amount, agg.count(O)).rollup(O.status)
    _compile_passes(q)
    assert q.grouping == [O.status]


@pytest.mark.parametrize(
    "build, outcome",
    [
        (lambda w, u: w.m.select(agg.count(u), agg.sum(w.Order.amount)), "in place"),
        (lambda w, u: w.m.select(agg.count(u), w.Order.status), "in place"),
        (lambda w, u: w.m.select(agg.count(u)), "in place"),
        (lambda w, u: w.m.select(agg.count(u).per(w.Order.status), agg.sum(w.Order.amount)), "extracted"),
        (lambda w, u: w.m.select(agg.sum(UnionColumnReference(u, 0) + 1), agg.sum(w.Order.amount)).rollup(),
         "extracted"),
        (lambda w, u: w.m.select(agg.sum(UnionColumnReference(u, 0) + 1), agg.count(w.Order)), "refused"),
        (lambda w, u: w.m.select(agg.sum(agg.count(u).per(w.Order.status)), agg.count(w.Order)), "extracted"),
    ],
    ids=[
        "beside an aggregate", "beside a plain column", "alone", "per-grouped", "rollup",
        "column reference under arithmetic", "grouped aggregate in between",
    ],
)
def test_compile_passes_guard(w, no_nested_sql, build, outcome):
    u = UnionQuery([_inner(w)])
    q = build(w, u)
    if outcome == "refused":
        with pytest.raises(ValueError) as info:
            _compile_passes(q)
        assert REFUSAL.match(str(info.value))
        assert u.alias not in w.m._concepts
    else:
        _compile_passes(q)
        assert (u.alias in w.m._concepts) == (outcome == "extracted")


def test_compile_passes_extraction_rewires_every_slot(w, no_nested_sql):
    u = UnionQuery([_inner(w, 1), w.m.select(w.Order.amount, w.Order.status)])
    only_ref = UnionQuery([_inner(w, 2)])
    a, b = agg.count(u), agg.count(u)
    ref = UnionColumnReference(only_ref, 0)
    q = w.m.where(a > 1, w.Order.amount == ref).select(b)
    _compile_passes(q)
    concept = w.m._concepts[u.alias]
    assert a.arg is concept and b.arg is concept and q.filters[1].right is ref
    assert list(q._graph_ctes) == [u.alias, only_ref.alias]
    assert q._graph_ctes[u.alias] == "SELECT 'u'"
    assert [p.alias_name for p in u.queries[1].projections] == ["col_0", "col_1"]
    assert list(concept.properties) == ["col_0"]
    assert only_ref.alias in w.m._concepts


def test_compile_passes_extracts_plain_embedded_queries_too(w):
    inner = _inner(w)
    count = _kept(w, inner)
    q = w.m.select(w.Order.status, count)
    _compile_passes(q)
    assert count.arg is w.m._concepts[inner.alias] and list(q._graph_ctes) == [inner.alias]
    # On the real compile road the column reference reads its query's rows: the statement
    # runs alone (a reference without its query would name no table) and keeps the orders
    # whose amount is one of the inner query's.
    target = _inner(w)
    joined = w.m.where(w.Order.amount == QueryColumnReference(target, 0)).select(w.Order.amount)
    want = sorted(w.m.con.execute(
        'SELECT amount FROM "order" WHERE amount IN (SELECT amount FROM "order" WHERE amount > 6)').fetchall())
    assert want == [(10,), (20,)]
    assert sorted(w.m.con.execute(joined.to_sql()).fetchall()) == want
    assert sorted(joined.to_df().itertuples(index=False, name=None)) == want


# --- the roads end to end, and the caller's query untouched --------------------------


def test_semijoin_and_embedded_queries_answer_correctly(w):
    O = w.Order
    big_customers = w.m.where(agg.count(O).per(O.customer) > 1).select(agg.sum(O.amount))
    assert big_customers.to_df().iloc[0, 0] == 30
    # The statement to_sql() gives keeps the group filter: c2's single order is left out.
    assert w.m.con.execute(big_customers.to_sql()).fetchall() == [(30,)]
    assert w.m.select(agg.count(_inner(w))).to_df().iloc[0, 0] == 2


_SCALARS = (str, bytes, int, float, bool, type(None))
_DECLARATIONS = ("Model", "Concept", "Property", "Relationship")


def _deep_snapshot(root, skip_root_fields=()):
    """Every field of every object reachable from ``root``: the identity it holds, and scalars' values."""
    seen, rows, stack = set(), [], [root]
    while stack:
        obj = stack.pop()
        if isinstance(obj, _SCALARS) or id(obj) in seen or type(obj).__name__ in _DECLARATIONS:
            continue
        seen.add(id(obj))
        if isinstance(obj, (list, tuple)):
            items = list(enumerate(obj))
        elif isinstance(obj, dict):
            items = list(obj.items())
        elif hasattr(obj, "__dict__"):
            items = list(vars(obj).items())
        else:
            continue
        for key, value in items:
            if obj is root and key in skip_root_fields:
                continue
            rows.append((id(obj), key, id(value), value if isinstance(value, _SCALARS) else None))
            stack.append(value)
    return rows


def test_passes_never_touch_the_callers_query(w):
    O = w.Order
    inner = _inner(w)
    u = UnionQuery([_inner(w, 2)])
    user = w.m.where(
        agg.count(O).per(O.customer) > 1,
        agg.top(2, agg.desc(agg.count(O).per(O.status))),
        agg.count(inner) > 0,
        O.amount != UnionColumnReference(u, 0),
    ).select(agg.sum(O.amount), agg.count(O) | 0)
    before = _deep_snapshot(user)
    assert len(before) > 50

    passes = [
        qp.inline_nested_queries,
        qp.rewrite_where_only_per_aggregate_filters_as_semijoin,
        qp.auto_inject_group_keys,
        qp.materialize_ungrouped_top_sort_key_aggregates,
        qp.inject_sort_and_group_keys,
        _compile_passes,
        qp.extract_union_ctes,
    ]
    for run in passes:
        run(clone_query(user))
        assert _deep_snapshot(user) == before, run.__name__


def test_query_roads_never_touch_the_callers_query(w):
    O = w.Order
    semijoin = w.m.where(agg.count(O).per(O.customer) > 1).select(agg.sum(O.amount))
    embedded = w.m.where(O.amount == UnionColumnReference(UnionQuery([_inner(w, 15)]), 0))
    embedded.select(O.amount)
    # Fields the query road itself records on the query from a cached plan.
    road_fields = {"_graph_ctes", "is_contradiction", "is_unsolvable"}

    def snapshot(user):
        return _deep_snapshot(user, road_fields)

    for user, answer in ((semijoin, 30), (embedded, 20)):
        before = snapshot(user)
        assert user.to_df().iloc[0, 0] == answer
        user.to_sql()
        assert user.to_df().iloc[0, 0] == answer
        assert snapshot(user) == before

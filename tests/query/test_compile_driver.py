"""The compile driver: plan-cache keys and hits, the private clone, the extension's compile
call, the contradiction and asserted-key flags, and runnable SQL with named parameters."""

import types

import pytest

from kelvo_duckdb.compiler import main as driver
from kelvo_duckdb.compiler.main import (
    _asserted_key_compile_count,
    _contains_aggregate_or_window,
    _strip_postprocess_only_columns,
    compile_query,
)
from kelvo_duckdb.expression import AliasedExpression, FunctionCallExpression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

# The compile, with the count of the catalog's changes it compiled against.
COMPILE = "SELECT sovra_compile_ast(?), sovra_catalog_changes()"
PROBE = "SELECT sovra_last_compile_was_contradiction()"
COUNTER = "SELECT sovra_asserted_key_compile_count()"
_NO_FUNCTION = RuntimeError("Catalog Error: Scalar Function with name sovra_asserted_key_compile_count does not exist")


class _Rows:
    def __init__(self, row):
        self._row = row

    def fetchone(self):
        return self._row


class _Intercept:
    """The model's connection, with chosen statements answered by fixed rows (or errors)."""

    def __init__(self, inner, answers=None):
        self._inner = inner
        self._answers = answers or {}
        self.statements = []

    def execute(self, sql, *args, **kwargs):
        self.statements.append(sql)
        if sql in self._answers:
            answer = self._answers[sql]
            if isinstance(answer, Exception):
                raise answer
            return _Rows(answer)
        return self._inner.execute(sql, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._inner, name)


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("compile_driver")
    Person = m.Concept("Person")
    Person.age = m.Property(f"{Person} has {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    table = Person.table_name
    age = Person.properties["age"].column_name
    name = Person.properties["name"].column_name
    m.con.execute(
        f'INSERT INTO "{table}" (id, "{age}", "{name}") VALUES '
        "('1', 10, 'ann'), ('2', 30, 'bob'), ('3', 50, 'cy')"
    )
    return types.SimpleNamespace(m=m, Person=Person, p=Person.ref("p"))


def _intercept(model, answers=None):
    spy = _Intercept(model.con, answers)
    model.__dict__["con"] = spy
    return spy


def _restore(model, spy):
    model.__dict__["con"] = spy._inner


# --- end to end -----------------------------------------------------------------------


def _hand(w, where, params=None):
    """Rows of hand SQL over the Person table (columns by their stored names)."""
    table = w.Person.table_name
    age = w.Person.properties["age"].column_name
    name = w.Person.properties["name"].column_name
    sql = f'SELECT "{name}" FROM "{table}" WHERE ' + where.format(age=f'"{age}"', name=f'"{name}"')
    return sorted(w.m.con.execute(sql, params).fetchall() if params else w.m.con.execute(sql).fetchall())


@pytest.mark.parametrize("min_age", [0, 20, 30, 50])
def test_to_sql_returns_runnable_sql_with_named_parameters(w, min_age):
    sql = w.m.where(w.p.age > Parameter("min_age")).select(w.p.name).to_sql()
    # DuckDB refuses a named value the statement does not take, so the text takes $min_age.
    rows = sorted(w.m.con.execute(sql, {"min_age": min_age}).fetchall())
    assert rows == _hand(w, "{age} > $min_age", {"min_age": min_age})
    assert len(rows) == {0: 3, 20: 2, 30: 1, 50: 0}[min_age]


def test_a_user_text_spelling_a_placeholder_stays_a_value(w):
    q = w.m.where(w.p.name == "__SOVRA_PARAM_x__").select(w.p.name)
    sql = compile_query(q, for_sql_text=True)
    # Runs with no values at all: the text is a literal, not a parameter $x.
    assert w.m.con.execute(sql).fetchall() == []
    w.m.con.execute(
        f'INSERT INTO "{w.Person.table_name}" (id, "{w.Person.properties["name"].column_name}") '
        "VALUES ('9', '__SOVRA_PARAM_x__')"
    )
    assert sorted(w.m.con.execute(sql).fetchall()) == _hand(w, "{name} = '__SOVRA_PARAM_x__'") == [
        ("__SOVRA_PARAM_x__",)
    ]
    assert sorted(q.to_df().itertuples(index=False, name=None)) == [("__SOVRA_PARAM_x__",)]


@pytest.mark.parametrize("text", ["__SOVRA_PARAM_x__", "$x", "'$x'"])
def test_a_user_text_beside_the_parameter_it_spells_stays_a_value(w, text):
    """A text that reads as a parameter of the same query, in any spelling, is compared as the text."""
    table, name = w.Person.table_name, w.Person.properties["name"].column_name
    age = w.Person.properties["age"].column_name
    literal = "'" + text.replace("'", "''") + "'"
    w.m.con.execute(
        f'INSERT INTO "{table}" (id, "{age}", "{name}") VALUES (\'9\', 40, {literal}), (\'8\', 5, {literal})'
    )
    q = w.m.where(w.p.name == text, w.p.age > Parameter("x")).select(w.p.name, w.p.age)
    for x in (0, 20):
        hand = sorted(w.m.con.execute(
            f'SELECT "{name}", "{age}" FROM "{table}" WHERE "{name}" = {literal} AND "{age}" > $x', {"x": x}
        ).fetchall())
        assert sorted(q.to_df(params={"x": x}).itertuples(index=False, name=None)) == hand
        assert hand == ([(text, 40)] if x == 20 else [(text, 5), (text, 40)])
    sql = compile_query(q, for_sql_text=True)
    assert sorted(w.m.con.execute(sql, {"x": 20}).fetchall()) == [(text, 40)]


def test_repeated_compile_hits_the_cache_and_runs_no_statement(w):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    first = compile_query(q)
    spy = _intercept(w.m)
    try:
        again = compile_query(q)
    finally:
        _restore(w.m, spy)
    assert again is first
    assert not {COMPILE, PROBE, COUNTER} & set(spy.statements)


def test_sql_text_and_plain_compiles_are_cached_apart(w):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    plain = compile_query(q)
    text = compile_query(q, for_sql_text=True)
    keys = list(w.m._plan_cache)
    assert len(keys) == 2 and ("for_sql_text", keys[0]) == keys[1]
    assert compile_query(q, for_sql_text=True) is text and plain == text


def test_synthetic_columns_stripped_only_for_sql_text_and_the_caller_keeps_them(w):
    p = w.p
    sort_key = AliasedExpression(p.age, "__sort_key_0")
    group_key = AliasedExpression(agg.count(p), "__group_key_1")
    q = w.m.where(p.age > 0).select(p.name, sort_key, group_key)
    before = list(q.projections)
    text = compile_query(q, for_sql_text=True)
    plain = compile_query(q)

    def columns(sql):
        return [d[0] for d in w.m.con.execute(sql).description]

    assert columns(text) == ["name", "__group_key_1"]
    assert columns(plain) == ["name", "__sort_key_0", "__group_key_1"]
    assert len(q.projections) == 3 and all(a is b for a, b in zip(q.projections, before))


def test_a_dirty_schema_empties_the_cache_and_the_entry_is_stored_fresh(w):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    w.m._plan_cache["stale"] = {"compiled_sql": "SELECT 'stale'"}
    w.m._schema_dirty = True
    compile_query(q)
    assert "stale" not in w.m._plan_cache and len(w.m._plan_cache) == 1
    (entry,) = w.m._plan_cache.values()
    assert set(entry) == {"compiled_sql"}


def test_an_entry_holding_only_the_run_road_sql_is_a_miss_and_is_filled_in_place(w):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    compile_query(q)
    (key,) = list(w.m._plan_cache)
    shared = {"sql": "SELECT 'run road'"}
    w.m._plan_cache[key] = shared
    sql = compile_query(q)
    assert w.m._plan_cache[key] is shared
    assert shared == {"sql": "SELECT 'run road'", "compiled_sql": sql}


def test_a_model_without_a_plan_cache_gets_a_bounded_one(w):
    from kelvo_duckdb.compiler.plan_cache import BoundedPlanCache

    del w.m._plan_cache
    compile_query(w.m.where(w.p.age > 1).select(w.p.name))
    assert isinstance(w.m._plan_cache, BoundedPlanCache) and len(w.m._plan_cache) == 1


# --- extension answers the real connection does not give on demand -------------------


@pytest.mark.parametrize("answer", [(None,), ("",), None])
def test_no_sql_from_the_extension_raises_and_stores_nothing(w, answer):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    compile_query(w.m.where(w.p.age > 1).select(w.p.name))  # leaves the schema clean
    w.m._plan_cache.clear()
    spy = _intercept(w.m, {COMPILE: answer})
    try:
        with pytest.raises(ValueError, match="^C\\+\\+ AST compilation failed$"):
            compile_query(q)
    finally:
        _restore(w.m, spy)
    assert len(w.m._plan_cache) == 0


@pytest.mark.parametrize(
    "before, after, cached",
    [
        ((0,), (0,), True),
        ((0,), (1,), True),
        ((None,), (None,), False),
        (None, None, False),
        (_NO_FUNCTION, _NO_FUNCTION, False),
    ],
)
def test_a_plan_is_cached_unless_what_it_rests_on_is_unknown(w, monkeypatch, before, after, cached):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    sql = compile_query(q)
    (key,) = list(w.m._plan_cache)
    answers = iter([before, after])
    spy = _Intercept(w.m.con)

    def counter(model):
        answer = next(answers)
        spy._answers[COUNTER] = answer
        return _asserted_key_compile_count(types.SimpleNamespace(con=spy))

    monkeypatch.setattr(driver, "_asserted_key_compile_count", counter)
    w.m._schema_dirty = True  # forces a compile; the entry cached above is emptied first
    assert compile_query(q) == sql
    assert (key in w.m._plan_cache) is cached


def test_a_text_resting_on_a_key_check_is_compiled_anew_once_a_row_may_have_changed(w, monkeypatch):
    q = w.m.where(w.p.age > 20).select(w.p.name)
    counts = iter([3, 4])
    monkeypatch.setattr(driver, "_asserted_key_compile_count", lambda model: next(counts, 4))
    sql = compile_query(q)
    spy = _intercept(w.m)
    try:
        assert compile_query(q) == sql and spy.statements.count(COMPILE) == 0
        w.m.con.execute(f'INSERT INTO "{w.Person.table_name}" (id) VALUES (\'4\')')
        assert compile_query(q) == sql and spy.statements.count(COMPILE) == 1
    finally:
        _restore(w.m, spy)


def test_a_contradiction_is_carried_to_the_caller_and_through_a_hit(w):
    q = w.m.where(w.p.age > 5, w.p.age < 3).select(w.p.name)
    compile_query(w.m.where(w.p.age > 1).select(w.p.name))
    spy = _intercept(w.m, {PROBE: (True,)})
    try:
        sql = compile_query(q)
    finally:
        _restore(w.m, spy)
    assert q.is_contradiction is True
    (entry,) = [e for e in w.m._plan_cache.values() if e.get("compiled_sql") == sql]
    assert entry["is_contradiction"] is True
    rebuilt = w.m.where(w.p.age > 5, w.p.age < 3).select(w.p.name)
    assert not hasattr(rebuilt, "is_contradiction")
    assert compile_query(rebuilt) is sql
    assert rebuilt.is_contradiction is True


@pytest.mark.parametrize(
    "row, count",
    [((0,), 0), ((7,), 7), ((None,), None), (None, None), (("SELECT 1 FROM x",), None)],
)
def test_asserted_key_count_reads(row, count):
    con = _Intercept(None, {COUNTER: row})
    assert _asserted_key_compile_count(types.SimpleNamespace(con=con)) == count


def test_asserted_key_count_of_a_failing_statement_is_unknown():
    con = _Intercept(None, {COUNTER: RuntimeError("Catalog Error: no such function")})
    assert _asserted_key_compile_count(types.SimpleNamespace(con=con)) is None


# --- pieces of the driver -------------------------------------------------------------


def test_contains_aggregate_or_window_looks_one_list_level_into_args(w):
    p = w.p
    assert _contains_aggregate_or_window(None) is False
    assert _contains_aggregate_or_window(p.age + agg.count(p)) is True
    assert _contains_aggregate_or_window(FunctionCallExpression("f", [[p.age, agg.count(p)]]))
    assert not _contains_aggregate_or_window(FunctionCallExpression("f", [[[agg.count(p)]]]))
    assert _contains_aggregate_or_window(AliasedExpression(agg.rank(agg.asc(p.age)), "r"))


def test_strip_keeps_synthetic_columns_that_carry_an_aggregate(w):
    p = w.p
    q = w.m.select(
        p.name,
        AliasedExpression(p.age, "__sort_key_0"),
        AliasedExpression(agg.count(p) * 2, "__sort_key_1"),
        AliasedExpression(p.age, "__group_key_x"),
        AliasedExpression(p.age, None),
    )
    _strip_postprocess_only_columns(q)
    assert [getattr(x, "alias_name", "name") for x in q.projections] == [
        "name", "__sort_key_1", "__group_key_x", None,
    ]


def test_loading_the_driver_loads_none_of_its_collaborators():
    import subprocess
    import sys

    code = (
        "import sys, kelvo_duckdb.compiler.main;"
        "print(' '.join(m for m in sys.modules if m.startswith('kelvo_duckdb.compiler.')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    loaded = set(out.stdout.split())
    # The package namespace re-exports the helpers, so the helper module may come along.
    assert {"kelvo_duckdb.compiler.main"} <= loaded <= {
        "kelvo_duckdb.compiler.main",
        "kelvo_duckdb.compiler.utils",
    }


# A text property over the column the package makes, and over a table adopted as it stood whose column is
# stored otherwise; under a name of its own and under allowed_in (once read as text on one road alone).
STORED_TEXT_PROPERTIES = [
    pytest.param(None, name, ["EU", "US", None], "EU", id="made-" + name) for name in ("allowed_in", "region")
] + [
    pytest.param(stored, name, values, value, id=label + "-" + name)
    for name in ("allowed_in", "region")
    for stored, values, value, label in (
        ("INTEGER", [3, 4, None], "3", "integer"),
        ("zone", ["EU", "US", None], "EU", "enum"),
    )
]


@pytest.mark.parametrize("stored, name, values, value", STORED_TEXT_PROPERTIES)
def test_a_text_property_reads_alike_on_every_road(sovra_extension_path, stored, name, values, value):
    from kelvo_duckdb.model import Model

    m = Model("compile_driver_stored_text")
    column = '"' + name + '"'
    if stored is not None:
        m.con.execute("CREATE TYPE zone AS ENUM ('EU', 'US')")
        m.con.execute(f'CREATE TABLE "Product" (id VARCHAR PRIMARY KEY, {column} {stored})')
    Product = m.Concept("Product", table_name="Product", identify_by={"id": String})
    setattr(Product, name, m.Property(f"{Product} is allowed in " + format(String, name)))
    Product.tag = m.Property(f"{Product} is tagged " + format(String, "tag"))
    m.con.execute(f'INSERT INTO "Product" (id, {column}) VALUES ' + ", ".join(
        f"('{i}', ?)" for i in range(len(values))), values)
    p = Product.ref("p")
    m.where(getattr(p, name) == value).define(p.tag(getattr(p, name)))

    hand = f'SELECT id, {column} FROM "Product" WHERE {column} = ? ORDER BY id'
    want = m.con.execute(hand, [value]).fetchall()
    assert len(want) == 1
    forms = {
        "comparison": getattr(p, name) == value,
        "reference call": getattr(p, name)(value),
        "concept call": getattr(Product, name)(p, value),
    }
    for form, condition in forms.items():
        query = m.where(condition).select(p.id, getattr(p, name))
        # The statement to_sql() shows, run as it stands, answers what to_df() answers, in the stored type.
        assert sorted(m.con.execute(query.to_sql()).fetchall()) == want, form
        assert [tuple(row) for row in query.to_df().itertuples(index=False)] == want, form
    tagged = m.select(p.id, p.tag).to_df().dropna()
    assert [tuple(row) for row in tagged.itertuples(index=False)] == [(i, str(v)) for i, v in want]


def test_a_set_operation_compiles_as_one_statement_with_members_stripped(w):
    from kelvo_duckdb.union_query import UnionQuery

    p = w.p
    members = [
        w.m.where(p.age > Parameter("lo")).select(p.name, AliasedExpression(p.age, "__sort_key_0")),
        w.m.where(p.age < 20).select(p.name, AliasedExpression(p.age, "__sort_key_0")),
    ]
    union = UnionQuery(members)
    sql = compile_query(union, for_sql_text=True)
    assert all(len(q.projections) == 2 for q in members) and union.projections == []
    for lo in (5, 40, 60):
        frame = w.m.con.execute("SELECT * FROM (" + sql + ")", {"lo": lo}).df()
        # The members' sort keys are not columns of the statement.
        assert list(frame.columns) == ["name"]
        want = sorted(set(_hand(w, "{age} > $lo", {"lo": lo}) + _hand(w, "{age} < 20")))
        assert sorted(frame.itertuples(index=False, name=None)) == want


# --- one preparation for every road --------------------------------------------------


@pytest.fixture
def supplies(sovra_extension_path):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float

    m = Model("compile_driver_roads")
    Supplier = m.Concept("Supplier", identify_by={"sid": Integer})
    Product = m.Concept("Product", identify_by={"pid": Integer})
    m.Property(f"{Product} has {Integer:price}")
    rel = m.Relationship(f"{Supplier} supplies {Product} at {Float:cost}")
    m.define(*[Supplier.new(sid=i) for i in (1, 2, 3)], *[Product.new(pid=i, price=v) for i, v in
                                                          [(1, 10), (2, 20), (3, None)]])
    for s, p, c in [(1, 1, 6.0), (1, 2, 12.0), (2, 1, 7.0), (2, 3, None)]:
        m.define(rel(Supplier.lookup(sid=s), Product.lookup(pid=p), c))
    yield types.SimpleNamespace(m=m, rel=rel, s=Supplier.ref(), p=Product.ref(), x=Float.ref(), z=Integer.ref())
    m.close()


PAIRS = "SELECT source_id, target_id, cost FROM rel_supplier_supplies_at_product"
# (the query, its parameters, hand SQL of its rows). A value variable bound by a weighted call and
# equated with a value keeps the rows with that value, whatever the road.
ROADS = {
    "a call's value equated with a constant": (
        lambda w: w.m.where(w.rel(w.s, w.p, w.x), w.x == 7.0).select(w.s.sid, w.p.pid, w.x), None,
        PAIRS + " WHERE cost = 7.0"),
    "a call's value equated with a parameter": (
        lambda w: w.m.where(w.rel(w.s, w.p, w.x), w.x == Parameter("c")).select(w.s.sid, w.p.pid, w.x),
        {"c": 12.0}, PAIRS + " WHERE cost = 12.0"),
    "a call's value compared with a parameter": (
        lambda w: w.m.where(w.rel(w.s, w.p, w.x), w.x > Parameter("c")).select(w.s.sid, w.p.pid, w.x),
        {"c": 6.5}, PAIRS + " WHERE cost > 6.5"),
    "a property's value equated with a variable": (
        lambda w: w.m.where(w.p.price == w.z, w.z > Parameter("lo")).select(w.p.pid, w.z), {"lo": 15},
        "SELECT pid, price FROM product WHERE price > 15"),
    "a variable two properties bind": (
        lambda w: (lambda q: w.m.where(w.p.price == w.z, q.price == w.z).select(w.p.pid, q.pid, w.z))(
            w.p.concept.ref()), None, "SELECT a.pid, b.pid, a.price FROM product a JOIN product b ON a.price = b.price"),
    "a variable equated with a constant a property is compared with": (
        lambda w: w.m.where(w.z == 15, w.p.price > w.z).select(w.p.pid, w.z), None,
        "SELECT pid, 15 FROM product WHERE price > 15"),
}


@pytest.mark.parametrize("case", list(ROADS), ids=list(ROADS))
def test_every_road_answers_a_bound_value_alike(supplies, case):
    build, params, hand = ROADS[case]
    want = sorted(supplies.m.con.execute(hand).fetchall())
    assert want
    frame = build(supplies).to_df(params) if params else build(supplies).to_df()
    shown = supplies.m.con.execute(build(supplies).to_sql(), params).fetchall() if params else (
        supplies.m.con.execute(build(supplies).to_sql()).fetchall())
    assert sorted(frame.itertuples(index=False, name=None)) == want
    assert sorted(shown) == want

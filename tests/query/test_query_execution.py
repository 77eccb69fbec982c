"""Running queries to DataFrames on the extension road: statement, plan cache,
contradiction probe, parameter guard, rule-evaluation policy and grouping hints."""

import types

import pandas as pd
import pytest

from kelvo_duckdb import query_road
from kelvo_duckdb.expression import Expression
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.query import _pseudo_table_statement
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

PARAMS_MSG = "Query has parameters, but no 'params' dict was passed to to_df()."


@pytest.fixture
def w(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("query_execution")
    Company = m.Concept("Company", identify_by={"code": String})
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    Company.city = m.Property(f"{Company} is in city {String}")
    m.con.execute("INSERT INTO company (code, city) VALUES ('a', 'oslo'), ('b', NULL)")
    m.con.execute(
        "INSERT INTO person (pid, age, name, employer_id) VALUES "
        "(1, 30, 'ann', 'a'), (2, 40, 'bob', 'a'), (3, 50, 'o''\"q', 'b'), (4, NULL, 'dee', 'b')"
    )
    return types.SimpleNamespace(m=m, Person=Person, Company=Company, p=Person.ref("p"), c=Company.ref("c"))


class _Spy:
    """Counts calls of a module function while passing them through."""

    def __init__(self, monkeypatch, module, name):
        self.calls = 0
        original = getattr(module, name)

        def wrapper(*args, **kwargs):
            self.calls += 1
            return original(*args, **kwargs)

        monkeypatch.setattr(module, name, wrapper)


# --- rows ---------------------------------------------------------------------------

def test_where_select_returns_rows(w):
    p = w.p
    df = w.m.where(p.age > 35).select(p.name, p.age).to_df()
    assert list(df.columns) == ["name", "age"]
    assert sorted(df["age"].tolist()) == [40, 50]


@pytest.mark.parametrize("text", ['x\'"y', 'say "hi"', "it's", '""'])
def test_string_literals_with_quotes_reach_the_extension_intact(w, text):
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (9, 1, ?)", [text])
    df = w.m.where(w.p.name == text).select(w.p.pid).to_df()
    assert df["pid"].tolist() == [9]


def test_pseudo_table_statement_keeps_the_identifier_closed():
    assert _pseudo_table_statement("[9,a]") == 'SELECT * FROM "sovra_query_[9,a]"'
    assert _pseudo_table_statement('x"y') == 'SELECT * FROM "sovra_query_x""y"'


def test_join_and_auxiliary_columns_dropped(w):
    p, c = w.p, w.c
    df = w.m.where(p.employer == c).select(p.name, c.code.alias("__hidden"), c.code).to_df()
    assert list(df.columns) == ["name", "code"] and len(df) == 4


def test_disconnected_concepts_are_refused_unless_cross_join(w):
    p, c = w.p, w.c
    with pytest.raises(ValueError) as err:
        w.m.select(p.name, c.code).to_df()
    assert "are all referenced in this query, but nothing relates them" in str(err.value)
    assert len(w.m.select(p.name, c.code).cross_join().to_df()) == 8


def test_to_dict_uses_nullable_types_and_inspect_prints(w, capsys):
    records = w.m.where(w.p.pid > 2).select(w.p.pid, w.p.age).to_dict()
    assert records[0]["age"] == 50 and isinstance(records[0]["age"], int)
    assert records[1]["age"] is None or records[1]["age"] is pd.NA
    assert all(isinstance(r["pid"], int) for r in records)
    q = w.m.where(w.p.pid == 1).select(w.p.name)
    assert q.inspect() is q
    out = capsys.readouterr().out
    assert out.split() == ["name", "ann"]


def test_ranked_query_takes_the_record_route(w):
    p = w.p
    df = w.m.where(agg.top(2, agg.desc(p.age))).select(p.name, p.age).to_df()
    assert df["age"].tolist() == [50, 40]
    empty = w.m.where(p.age > 100, agg.top(2, agg.desc(p.age))).select(p.name, p.age).to_df()
    assert empty.empty


# --- plan cache ----------------------------------------------------------------------

def _entry_count(m):
    return len(list(m._plan_cache.keys()))


def test_second_run_hits_the_cache(w, monkeypatch):
    from kelvo_duckdb.compiler import ast_clone, catalog_sync

    p = w.p
    q = w.m.where(p.age > 35).select(p.name)
    first = q.to_df()
    clones = _Spy(monkeypatch, ast_clone, "clone_query")
    syncs = _Spy(monkeypatch, catalog_sync, "sync_catalog_to_cpp")
    counts = _Spy(monkeypatch, query_road, "_asserted_key_compile_count")
    second = q.to_df()
    assert (clones.calls, syncs.calls, counts.calls) == (0, 0, 0)
    assert second.equals(first)
    entry = next(iter(w.m._plan_cache.values()))
    # The kept statement is the one that answers: run alone, it gives the same rows.
    assert w.m.con.execute(entry["sql"]).df().equals(first)
    assert (entry["is_contradiction"], entry["_graph_ctes"], entry["is_unsolvable"]) == (False, {}, False)


def _mutations():
    """(name, change of the query after its first run, hand-written SQL of the changed answer)."""

    def add_filter(q, p):
        q.where(p.age < 45)

    def add_projection(q, p):
        q.select(p.age)

    def replace_filter(q, p):
        q.filters[0] = p.age > 45

    def change_literal_in_place(q, p):
        q.filters[0].right = 45

    def change_operator_in_place(q, p):
        q.filters[0].op = "<"

    def replace_projection(q, p):
        q.projections[0] = p.age

    return [
        ("add_filter", add_filter, "SELECT name FROM person WHERE age > 35 AND age < 45"),
        ("add_projection", add_projection, "SELECT name, age FROM person WHERE age > 35"),
        ("replace_filter", replace_filter, "SELECT name FROM person WHERE age > 45"),
        ("change_literal_in_place", change_literal_in_place, "SELECT name FROM person WHERE age > 45"),
        ("change_operator_in_place", change_operator_in_place, "SELECT name FROM person WHERE age < 35"),
        ("replace_projection", replace_projection, "SELECT age FROM person WHERE age > 35"),
    ]


@pytest.mark.parametrize("runs", [1, 3])
@pytest.mark.parametrize("name, change, hand_sql", _mutations(), ids=[m[0] for m in _mutations()])
def test_a_changed_query_gets_the_answer_of_its_new_form(w, name, change, hand_sql, runs):
    q = w.m.where(w.p.age > 35).select(w.p.name)
    for _ in range(runs):  # from the third run on, the plan runs as compiled text
        q.to_df()
    change(q, w.p)
    got = q.to_df()
    want = w.m.con.raw_connection.execute(hand_sql).fetchall()
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(want)


def test_an_unchanged_query_reuses_its_key_and_a_rebuilt_one_shares_the_entry(w, monkeypatch):
    from kelvo_duckdb.compiler import alias_canon

    q = w.m.where(w.p.age > 35).select(w.p.name)
    first = q.to_df()
    keys = _Spy(monkeypatch, alias_canon, "canonical_plan_cache_key")
    assert q.to_df().equals(first) and keys.calls == 0
    p2 = w.Person.ref("p")
    assert w.m.where(p2.age > 35).select(p2.name).to_df().equals(first)
    # The rebuild is the same query part for part: it takes the key the first build took, not a new one.
    assert keys.calls == 0 and _entry_count(w.m) == 1
    p3 = w.Person.ref("p")
    assert sorted(w.m.where(p3.age > 45).select(p3.name).to_df()["name"]) == sorted(
        r[0] for r in w.m.con.raw_connection.execute("SELECT name FROM person WHERE age > 45").fetchall())
    assert keys.calls == 1 and _entry_count(w.m) == 2


def test_schema_change_clears_the_cache(w, monkeypatch):
    from kelvo_duckdb.compiler import ast_clone

    q = w.m.where(w.p.age > 35).select(w.p.name)
    q.to_df()
    w.Person.nickname = w.m.Property(f"{w.Person} has nickname {String}")
    clones = _Spy(monkeypatch, ast_clone, "clone_query")
    assert sorted(q.to_df()["name"]) == ["bob", 'o\'"q']
    assert clones.calls == 1 and _entry_count(w.m) == 1


def test_epoch_move_clears_the_cache(w):
    from kelvo_duckdb.generations import catalog_generations_of

    w.m.where(w.p.age > 35).select(w.p.name).to_df()
    w.m._plan_cache["unrelated"] = {"sql": "x"}
    catalog_generations_of(w.m).sync_epoch_moved()
    w.m.where(w.p.age > 35).select(w.p.name).to_df()
    assert w.m._plan_cache.get("unrelated") is None and _entry_count(w.m) == 1


@pytest.mark.parametrize("readings", [[None, 0], [0, None]])
def test_a_compile_whose_key_checks_are_unknown_keeps_no_driver_text(w, monkeypatch, readings):
    from kelvo_duckdb.compiler import main

    q = w.m.where(w.p.age > 35).select(w.p.name)
    values = iter(readings)
    monkeypatch.setattr(main, "_asserted_key_compile_count", lambda model: next(values))
    assert sorted(q.to_df(params={})["name"]) == ["bob", 'o\'"q']
    assert "compiled_sql" not in (w.m._plan_cache.get(q._cache_key()) or {})


def test_driver_only_entry_is_a_miss_then_completed(w):
    w.m.select(w.p.pid).to_df()  # brings the catalog in step: the schema is clean from here
    q = w.m.where(w.p.age > 35).select(w.p.name)
    key = q._cache_key()
    planted = "SELECT 1"  # a driver text the entry holds alone
    w.m._plan_cache[key] = {"compiled_sql": planted}
    answer = q.to_df()
    entry = w.m._plan_cache.get(key)
    assert entry["compiled_sql"] == planted
    assert sorted(answer["name"]) == sorted(r[0] for r in w.m.con.execute(entry["sql"]).fetchall())
    assert sorted(answer["name"]) == sorted(r[0] for r in w.m.con.execute(
        "SELECT name FROM person WHERE age > 35").fetchall())


def test_contradiction_flag_recorded_and_restored_on_hit(w):
    def build():
        return w.m.where(Expression(1, "==", 2)).select(w.p.pid)

    q = build()
    assert q.to_df().empty and q.is_contradiction is True
    again = build()
    assert again.to_df().empty and again.is_contradiction is True
    plain = w.m.where(w.p.age > 1).select(w.p.pid)
    plain.to_df()
    assert not hasattr(plain, "is_contradiction")


# --- parameters ----------------------------------------------------------------------

def _param_queries(p, c):
    k = Parameter("k")
    return [
        lambda m: m.where(p.age > k).select(p.name),
        lambda m: m.select(agg.count(p).where(p.age > k)),
        lambda m: m.where(p.employer == c).select(c.code, agg.count(p).per(c).where(p.age > k)),
        lambda m: m.select(agg.sum(Expression(p.age, "+", k))),
        lambda m: m.where(agg.top(k, agg.desc(p.age))).select(p.name),
        lambda m: m.select(m.where(p.age > k).select(p.name) | 0),
        lambda m: m.select(agg.count(p).per(Expression(p.age, "+", k))),
        lambda m: m.where(p.age(k)).select(p.name),
    ]


@pytest.mark.parametrize("index", range(8))
def test_parameter_guard_finds_every_field(w, monkeypatch, index):
    q = _param_queries(w.p, w.c)[index](w.m)
    executed = []
    original = w.m.con.execute
    monkeypatch.setattr(w.m.con, "execute", lambda *a, **k: executed.append(a) or original(*a, **k))
    with pytest.raises(ValueError) as err:
        q.to_df()
    assert str(err.value) == PARAMS_MSG
    assert executed == []


def test_parameterised_road_binds_values(w):
    k = Parameter("k")
    q = w.m.where(w.p.age > k).select(w.p.name)
    assert sorted(q.to_df(params={"k": 35})["name"]) == ["bob", 'o\'"q']
    assert len(w.m.select(w.p.name).to_df(params={})) == 4


# --- rules ----------------------------------------------------------------------------

NON_STRATIFIABLE = (
    "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
    "property/relationship 'paths' (recursion cycle: paths -> paths), in the rule "
    "where((q.pid < n.pid)).define(n.paths(count(q.paths))) (model.datalog_rules[1]). "
)


@pytest.mark.parametrize("setting", ["warn", "raise", None, "other"])
def test_a_failing_rule_fails_the_query_whatever_the_policy(w, logged, setting):
    p = w.p
    w.Person.paths = w.m.Property(f"{w.Person} has paths {Integer}")
    n, q = w.Person.ref("n"), w.Person.ref("q")
    w.m.where(n.pid == 1).define(n.paths(1))
    w.m.where(q.pid < n.pid).define(n.paths(agg.count(q.paths)))
    if setting is not None:
        w.m.rule_evaluation_on_error = setting
    if setting == "warn":
        # Plain statements go on over the underived data, reporting the failure.
        assert w.m.con.execute("SELECT count(paths) FROM person").fetchone()[0] == 0
        assert "PROXY EXCEPTION: " + NON_STRATIFIABLE in logged()
    else:
        with pytest.raises(RuntimeError) as err:
            w.m.con.execute("SELECT count(paths) FROM person")
        assert str(err.value).startswith("settling the model's rules before a statement failed: " + NON_STRATIFIABLE)
        # A count of the rows reads nothing the refused rules write.
        assert w.m.con.execute("SELECT count(*) FROM person").fetchone()[0] == 4
    # A query checks the model first, which settles the rules: one that reads the refused rule's relation
    # raises the failure, one that does not answers.
    with pytest.raises(ValueError) as err:
        w.m.where(p.age > 35).select(p.name, p.paths).to_df()
    assert str(err.value).startswith(NON_STRATIFIABLE) and w.m.datalog_dirty
    assert sorted(w.m.where(p.age > 35).select(p.name).to_df()["name"]) == sorted(
        r[0] for r in w.m.con.raw_connection.cursor().execute("SELECT name FROM person WHERE age > 35").fetchall())


# --- grouping errors ------------------------------------------------------------------

def test_group_by_binder_error_is_reworded(w):
    p, c = w.p, w.c
    # A name beside a count per company, and a query selected as an item: still grouped by the company alone.
    q2 = w.Person.ref("q2")
    q = w.m.where(p.employer == c).select(p.name, agg.count(p).per(c),
                                         w.m.where(q2.age > p.age).select(agg.count(q2)))
    with pytest.raises(Exception) as err:
        q.to_df()
    text = str(err.value)
    assert type(err.value).__name__ == "BinderException"
    assert "must appear in the GROUP BY clause" in text
    assert text.endswith("\n    count_over(...).per(...)   instead of   count(...).per(...)")
    assert err.value.__context__ is None or err.value.__suppress_context__


_EMPLOYED = "FROM person AS p JOIN company AS c ON p.employer_id = c.code"


@pytest.mark.parametrize("items, sql", [
    pytest.param(lambda p, c: [p.name, c.code, agg.count(p).per(c)],
                 "SELECT p.name, c.code, (SELECT count(*) FROM person AS x WHERE x.employer_id = c.code) "
                 + _EMPLOYED, id="the-name-beside-a-count-per-company"),
    pytest.param(lambda p, c: [p.name, p.employer.city, agg.count(p).per(p.age)],
                 "SELECT p.name, c.city, (SELECT count(*) FROM person AS x WHERE x.employer_id IS NOT NULL AND "
                 "x.age IS NOT DISTINCT FROM p.age) " + _EMPLOYED, id="a-traversal-beside-a-count-per-age"),
])
def test_items_beside_a_count_per_key_that_its_groups_do_not_hold_are_groups_too(w, items, sql):
    """select(p.name, c.code, count(p).per(c)): each person's name with the number of people of the employer,
    as the hand SQL's sub-query over the rows of that employer counts them."""
    p, c = w.p, w.c

    def rows(df):
        return sorted((tuple(None if pd.isna(v) else v for v in r) for r in df.itertuples(index=False)), key=repr)

    assert rows(w.m.where(p.employer == c).select(*items(p, c)).to_df()) == rows(w.m.con.execute(sql).df())


@pytest.mark.parametrize("condition", [
    pytest.param(lambda p, c: [agg.sum(p.age).per(p.employer) > 60], id="per-a-key-column"),
    pytest.param(lambda p, c: [agg.sum_over(p.age).per(p.employer) > 60], id="its-window-form"),
    pytest.param(lambda p, c: [p.employer == c, agg.sum(p.age).per(c) > 60], id="per-the-entity-it-reaches"),
])
def test_a_group_condition_beside_plain_items_keeps_the_rows_of_the_groups_that_meet_it(w, condition):
    """where(sum(p.age).per(p.employer) > 60).select(p.name): the group of a value (the employer's key) holds
    no name, so each row is compared with its group's total, as the window form and a key that is the
    employer itself are; all answer what the hand SQL does."""
    p = w.p
    got = w.m.where(*condition(p, w.c)).select(p.name).to_df()
    want = w.m.con.execute(
        "SELECT name FROM person WHERE employer_id IN "
        "(SELECT employer_id FROM person GROUP BY employer_id HAVING sum(age) > 60) ORDER BY name").fetchall()
    assert sorted(got["name"]) == [row[0] for row in want] == ["ann", "bob"]


# --- both roads, and threads ------------------------------------------------------------

@pytest.mark.parametrize(
    "build",
    [
        lambda w: w.m.where(w.p.employer == w.c).select(w.p.name, w.c.code),
        lambda w: w.m.where(w.p.employer == w.c).select(w.c.code, agg.count(w.p).per(w.c)),
        lambda w: w.m.where(w.p.age > 35, w.p.name != "x").select(w.p.name, w.p.age),
    ],
)
def test_extension_and_driver_roads_agree(w, build):
    def rows(df):
        return sorted(map(tuple, df.astype(str).values.tolist()))

    by_extension = build(w).to_df()
    w.m.use_cpp_compiler = False
    by_driver = build(w).to_df()
    assert list(by_driver.columns) == list(by_extension.columns)
    assert rows(by_driver) == rows(by_extension)


def test_concurrent_queries_on_one_model_get_their_own_rows(w):
    import threading

    results, errors = [], []

    def run(limit):
        try:
            for _ in range(5):
                df = w.m.where(w.p.age > limit).select(w.p.age).to_df()
                results.append((limit, sorted(df["age"].tolist())))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(limit,)) for limit in (25, 35, 45)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = {25: [30, 40, 50], 35: [40, 50], 45: [50]}
    assert errors == [] and len(results) == 15
    assert all(ages == expected[limit] for limit, ages in results)


def test_case_chain_and_rollup_run(w):
    p = w.p
    band = (w.m.where(p.age > 45).select("old") | w.m.where(p.age > 35).select("mid") | "other").alias("band")
    df = w.m.select(p.name, band).to_df()
    assert dict(zip(df["name"], df["band"])) == {"ann": "other", "bob": "mid", 'o\'"q': "old", "dee": "other"}
    totals = w.m.select(p.name, agg.count(p).alias("n")).rollup(p.name).to_df()
    assert len(totals) == 5 and totals["n"].max() == 4


def test_empty_record_route_keeps_the_projection_columns(w):
    p = w.p
    empty = w.m.where(p.age > 100, agg.top(2, agg.desc(p.age))).select(p.name, p.age).to_df()
    assert empty.empty and list(empty.columns) == ["name", "age"]


def test_empty_params_take_the_parameterised_road(w):
    w.m.require(w.Person.age < 45, "young")  # person 3 is 50
    q = w.m.where(agg.top(2, agg.desc(w.p.age))).select(w.p.name, w.p.age)
    # Run with parameters, the query is not checked.
    df = q.to_df(params={})
    assert df["age"].tolist() == [50, 40]
    with pytest.raises(ValueError, match="^Requirement 'young' violated$"):
        q.to_df()


# --- the compiled text of a cached plan -----------------------------------------------

def _spy_statements(monkeypatch):
    """Texts that reach the proxy's general statement road from here on."""
    from kelvo_duckdb.proxy import ConnectionProxy

    seen = []
    original = ConnectionProxy.execute

    def execute(self, query, *args, **kwargs):
        seen.append(str(query))
        return original(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", execute)
    return seen


def test_a_cached_plan_runs_its_compiled_text_without_the_checks(w, monkeypatch):
    # The answer reads a column of the company, so the join stays and the plan rests on no key check.
    q = w.m.where(w.p.age > 35).select(w.p.name, w.c.city).where(w.p.employer == w.c)
    first = q.to_df()
    q.to_df()
    seen = _spy_statements(monkeypatch)
    splits = _Spy(monkeypatch, query_road, "_split")
    third = q.to_df()
    assert seen == [] and splits.calls == 0
    assert third.equals(first)
    want = w.m.con.raw_connection.execute(
        "SELECT p.name, c.city FROM person p JOIN company c ON p.employer_id = c.code WHERE p.age > 35"
    ).df()
    assert sorted(map(tuple, third.itertuples(index=False))) == sorted(map(tuple, want.itertuples(index=False)))
    assert third.dtypes.tolist() == want.dtypes.tolist()


def _table_changes():
    """(name, change made after two runs, the names the third run must give)."""

    def recreate_subtype(w):
        w.m.con.execute("DROP TABLE student")
        w.m.con.execute("CREATE TABLE student AS SELECT 8 AS pid, 60 AS age, 'zed' AS name, NULL AS employer_id")

    def recreate_subtype_unseen(w):
        # Past the model's connection wrapper: no statement it saw moved the tables.
        w.m.con.raw_connection.execute("DROP TABLE student")
        w.m.con.raw_connection.execute("CREATE TABLE student AS SELECT 8 AS pid, 60 AS age, 'zed' AS name, NULL AS employer_id")

    def new_row(w):
        w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (9, 70, 'ivy')")

    return [
        ("recreate_subtype", recreate_subtype, ["bob", 'o\'"q', "zed"]),
        ("recreate_subtype_unseen", recreate_subtype_unseen, ["bob", 'o\'"q', "zed"]),
        ("new_row", new_row, ["bob", "ivy", 'o\'"q', "sue"]),
    ]


@pytest.mark.parametrize("name, change, names", _table_changes(), ids=[c[0] for c in _table_changes()])
def test_a_cached_plan_follows_the_tables_there_are(w, name, change, names):
    Student = w.m.Concept("Student", extends=[w.Person])
    w.m.con.execute("INSERT INTO student (pid, age, name) VALUES (7, 45, 'sue')")
    s = w.Person.ref("s")
    q = w.m.where(s.age > 35).select(s.name)
    assert sorted(q.to_df()["name"]) == ["bob", 'o\'"q', "sue"]
    assert sorted(q.to_df()["name"]) == ["bob", 'o\'"q', "sue"]
    assert Student is not None
    change(w)
    assert sorted(q.to_df()["name"]) == names
    assert sorted(q.to_df()["name"]) == names


def _changes_after_reruns():
    """(name, change made once the query's runs skip the checks, hand SQL of the answer after it)."""

    def new_row(w):
        w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (9, 70, 'ivy')")

    def deleted_row_in_a_transaction(w):
        w.m.con.execute("BEGIN")
        w.m.con.execute("DELETE FROM person WHERE pid = 2")
        w.m.con.execute("COMMIT")

    def new_rule(w):
        w.m.where(w.p.age > 45).define(w.p.label("old"))

    return [
        ("new_row", new_row, "SELECT name, label FROM person WHERE age > 35"),
        ("deleted_row_in_a_transaction", deleted_row_in_a_transaction,
         "SELECT name, label FROM person WHERE age > 35"),
        ("new_rule", new_rule, "SELECT name, CASE WHEN age > 45 THEN 'old' END FROM person WHERE age > 35"),
    ]


@pytest.mark.parametrize("name, change, hand_sql", _changes_after_reruns(), ids=[c[0] for c in _changes_after_reruns()])
def test_a_rerun_follows_rows_and_rules_written_since(w, name, change, hand_sql):
    w.Person.label = w.m.Property(f"{w.Person} has label {String}")
    q = w.m.where(w.p.age > 35).select(w.p.name, w.p.label)
    for _ in range(3):  # from the third run on, the run skips the checks
        q.to_df()
    change(w)
    want = sorted(w.m.con.raw_connection.execute(hand_sql).fetchall())
    for _ in range(2):
        got = q.to_df()
        assert sorted(tuple(None if pd.isna(v) else v for v in row) for row in got.itertuples(index=False)) == want


def _equal_builds():
    """(name, a build of the query, hand SQL of its answer): shapes the road runs as they stand, one
    whose rows are finished on the host and two it splits."""
    from kelvo_duckdb.semantic_helpers import distinct
    from kelvo_duckdb.std import aggregates as agg

    return [
        ("plain", lambda w, p, c: w.m.where(p.age > 35).select(p.name, p.age),
         "SELECT name, age FROM person WHERE age > 35"),
        ("join", lambda w, p, c: w.m.where(p.employer == c).select(p.name, c.city),
         "SELECT p.name, c.city FROM person p JOIN company c ON p.employer_id = c.code"),
        ("ranked", lambda w, p, c: w.m.where(agg.top(2, agg.desc(p.age))).select(p.name, p.age),
         "SELECT name, age FROM person WHERE age IS NOT NULL ORDER BY age DESC LIMIT 2"),
        ("top-k sum", lambda w, p, c: w.m.where(agg.top(2, agg.desc(p.age))).select(agg.sum(p.age)),
         "SELECT sum(age) FROM (SELECT age FROM person WHERE age IS NOT NULL ORDER BY age DESC LIMIT 2)"),
        ("top-k distinct", lambda w, p, c: w.m.where(p.employer == c, agg.top(3, agg.desc(p.age))).select(
            distinct(c.code)),
         "SELECT DISTINCT code FROM (SELECT c.code FROM person p JOIN company c ON p.employer_id = c.code "
         "WHERE p.age IS NOT NULL ORDER BY p.age DESC LIMIT 3)"),
    ]


@pytest.mark.parametrize("name, build, hand_sql", _equal_builds(), ids=[b[0] for b in _equal_builds()])
def test_equal_queries_built_apart_answer_in_turns_as_hand_sql(w, name, build, hand_sql):
    """Two builds of one query share a plan-cache key: run in turns, with rows written between through
    m.con and through a cursor of DuckDB's own, each answer is the hand-written statement's; so is the
    first build's after the second changed into another query."""
    queries = [build(w, w.Person.ref(), w.Company.ref()) for _ in range(2)]

    def check():
        want = sorted(w.m.con.raw_connection.execute(hand_sql).fetchall(), key=repr)
        for q in queries:
            got = [tuple(None if pd.isna(v) else v for v in row) for row in q.to_df().itertuples(index=False)]
            assert sorted(got, key=repr) == want

    outside = w.m.con.raw_connection.cursor()
    for write in [None, None,
                  lambda: w.m.con.execute("INSERT INTO person (pid, age, name, employer_id) VALUES (7, 60, 'eve', 'b')"),
                  None,
                  lambda: outside.execute("UPDATE person SET age = 99 WHERE pid = 1"),
                  lambda: outside.execute("DELETE FROM person WHERE pid = 3")]:
        if write is not None:
            write()
        check()
        queries.reverse()
    changed = queries[1]
    changed.where(w.Person.ref().age > 0)  # another variable: a query of another shape and key
    check_first = [tuple(None if pd.isna(v) else v for v in row) for row in queries[0].to_df().itertuples(index=False)]
    assert sorted(check_first, key=repr) == sorted(w.m.con.raw_connection.execute(hand_sql).fetchall(), key=repr)


def test_a_rerun_checks_a_requirement_added_since(w):
    q = w.m.where(w.p.age > 35).select(w.p.name)
    for _ in range(3):
        q.to_df()
    w.m.require(w.Person.age < 45, "young")  # person 3 is 50
    with pytest.raises(ValueError, match="^Requirement 'young' violated$"):
        q.to_df()
    w.m.con.execute("UPDATE person SET age = 44 WHERE pid = 3")
    want = w.m.con.raw_connection.execute("SELECT name FROM person WHERE age > 35").fetchall()
    for _ in range(3):
        assert sorted(map(tuple, q.to_df().itertuples(index=False))) == sorted(want)


def test_a_rerun_on_another_thread_reads_through_that_threads_connection(w):
    import threading

    q = w.m.where(w.p.age > 35).select(w.p.name)
    for _ in range(3):
        q.to_df()
    # Uncommitted on the thread that made the model: another thread's cursor does not see it.
    w.m.con.execute("BEGIN")
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (9, 70, 'ivy')")
    seen = {}

    def run():
        seen["rows"] = [sorted(q.to_df()["name"]) for _ in range(3)]

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    w.m.con.execute("ROLLBACK")
    assert seen["rows"] == [["bob", 'o\'"q']] * 3


@pytest.mark.parametrize("readings", [[None, 0], [5, None]])
def test_a_compile_whose_key_checks_are_unknown_keeps_no_text(w, monkeypatch, readings):
    # An extension that cannot note a compile in one statement: the counter brackets the compile.
    monkeypatch.setattr(w.m.con, "_noted_compile_missing", True)
    q = w.m.where(w.p.age > 35).select(w.p.name)
    real = query_road._asserted_key_compile_count
    calls = []

    def count(model):
        calls.append(1)
        # The two readings around the compile that would give the text.
        return readings[len(calls) - 1] if len(calls) <= 2 else real(model)

    monkeypatch.setattr(query_road, "_asserted_key_compile_count", count)
    first = q.to_df()
    entry = w.m._plan_cache[q._cache_key()]
    assert "kept" not in entry
    seen = _spy_statements(monkeypatch)
    assert q.to_df().equals(first) and seen and seen[0] == entry["sql"]


def _first_runs():
    """(name, query, hand SQL of its rows, whether its compile proves it contradictory, whether it
    rests on a key check)."""
    return [
        ("plain", lambda w: w.m.where(w.p.age > 35).select(w.p.name), "SELECT name FROM person WHERE age > 35",
         False, False),
        ("contradiction", lambda w: w.m.where(Expression(1, "==", 2), w.p.age > 35).select(w.p.name),
         "SELECT name FROM person WHERE 1 = 2", True, False),
        ("key_check", lambda w: w.m.where(w.p.employer == w.c).select(w.p.name),
         "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.code", False, True),
    ]


@pytest.mark.parametrize("noted", [True, False], ids=["one_statement", "counter_bracket"])
@pytest.mark.parametrize("name, build, hand, contradiction, rests", _first_runs(), ids=[r[0] for r in _first_runs()])
def test_a_first_run_learns_what_its_compile_rested_on(w, monkeypatch, noted, name, build, hand, contradiction, rests):
    # The extension notes a compile's findings with its text, or (a build without that) is asked
    # with a counter around the compile and a probe after it: the same answer either way.
    monkeypatch.setattr(w.m.con, "_noted_compile_missing", not noted)
    w.m.con.execute("INSERT INTO person (pid, age, name) VALUES (9, 47, 'eve')")  # rows moved: checks forgotten
    q = build(w)
    want = sorted(w.m.con.raw_connection.execute(hand).fetchall())
    assert sorted(map(tuple, q.to_df().itertuples(index=False))) == want
    assert getattr(q, "is_contradiction", False) is contradiction
    kept = w.m._plan_cache[q._cache_key()]["kept"]
    text, data = kept.text, kept.generations[1]
    assert (data is not None) is rests
    assert sorted(w.m.con.raw_connection.execute(text).fetchall()) == want
    w.m.con.execute("INSERT INTO person (pid, age, name, employer_id) VALUES (10, 38, 'fay', 'nowhere')")
    want = sorted(w.m.con.raw_connection.execute(hand).fetchall())
    for _ in range(2):
        assert sorted(map(tuple, build(w).to_df().itertuples(index=False))) == want


def _fresh_shapes():
    """(name, query, hand SQL of its rows): shapes the pre-passes leave alone or rewrite, with references
    named by the caller or by the model."""
    return [
        ("filter", lambda w: w.m.where(w.p.age > 35).select(w.p.name), "SELECT name FROM person WHERE age > 35"),
        ("join", lambda w: w.m.where(w.p.employer == w.c, w.c.city == "oslo").select(w.p.name),
         "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.code WHERE c.city = 'oslo'"),
        ("count_per", lambda w: w.m.where(w.p.employer == w.c).select(w.c.code, agg.count(w.p).per(w.c)),
         "SELECT employer_id, count(*) FROM person WHERE employer_id IS NOT NULL GROUP BY employer_id"),
        ("nested_query", lambda w: w.m.where(w.m.where(w.p.age > 35), w.p.employer == w.c).select(w.p.name, w.c.city),
         "SELECT p.name, c.city FROM person p JOIN company c ON p.employer_id = c.code WHERE p.age > 35"),
        ("top_k", lambda w: w.m.where(agg.top(2, agg.desc(w.p.age))).select(w.p.name),
         "SELECT name FROM person WHERE age IS NOT NULL ORDER BY age DESC LIMIT 2"),
        ("model_named", lambda w: w.m.where(w.Person.age < 45).select(w.Person.name),
         "SELECT name FROM person WHERE age < 45"),
    ]


def _rows(df):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False))


@pytest.mark.parametrize("name, build, hand", _fresh_shapes(), ids=[r[0] for r in _fresh_shapes()])
def test_a_fresh_query_runs_the_tree_of_its_prepared_copy(w, name, build, hand):
    from kelvo_duckdb import hooks

    for literal in (35, 36):  # the second build is a new query object, compiled anew
        w.m.con.execute("UPDATE person SET age = ? WHERE pid = 1", [literal - 5])
        q = build(w)
        got = q.to_df()
        assert _rows(got) == sorted(w.m.con.raw_connection.execute(hand).fetchall())
        entry = w.m._plan_cache[q._cache_key()]
        assert entry["sql"] == _pseudo_table_statement(hooks.serialize_query(hooks.prepare_query(q)))


def test_a_query_run_again_after_a_schema_change_compiles_its_copy_anew(w):
    q = w.m.where(w.p.age > 35).select(w.p.name)
    assert _rows(q.to_df()) == sorted(w.m.con.raw_connection.execute("SELECT name FROM person WHERE age > 35").fetchall())
    Student = w.m.Concept("Student", extends=[w.Person])
    w.m.con.execute(f"INSERT INTO {Student.table_name} (pid, age, name) VALUES (7, 45, 'sue')")
    want = sorted(w.m.con.raw_connection.execute(
        "SELECT name FROM person WHERE age > 35 UNION ALL SELECT name FROM student WHERE age > 35").fetchall())
    for _ in range(2):
        assert _rows(q.to_df()) == want


def _dangling_key_roads():
    """(name, how a road gives the rows of a query whose join a key check may remove)."""

    def frame(q):
        return [tuple(r) for r in q.to_df().itertuples(index=False)]

    def sql_text(q):
        return q.model.con.raw_connection.execute(q.to_sql()).fetchall()

    def with_params(q):
        return [tuple(r) for r in q.to_df(params={}).itertuples(index=False)]

    return [("frame", frame), ("sql_text", sql_text), ("with_params", with_params)]


@pytest.mark.parametrize("road", [r[1] for r in _dangling_key_roads()], ids=[r[0] for r in _dangling_key_roads()])
def test_a_plan_resting_on_a_key_check_follows_a_write_that_breaks_the_key(w, road):
    # Every person's employer exists, so the join to the company may go; the
    # answer reads nothing of the company.
    q = w.m.where(w.p.employer == w.c).select(w.p.name)
    hand = "SELECT p.name FROM person p JOIN company c ON p.employer_id = c.code"
    for _ in range(3):
        assert sorted(road(q)) == sorted(w.m.con.raw_connection.execute(hand).fetchall())
    w.m.con.execute("INSERT INTO person (pid, age, name, employer_id) VALUES (9, 70, 'ivy', 'nowhere')")
    for _ in range(3):
        assert sorted(road(q)) == sorted(w.m.con.raw_connection.execute(hand).fetchall())
    w.m.con.execute("DELETE FROM person WHERE pid = 9")
    w.m.con.execute("INSERT INTO company (code, city) VALUES ('nowhere', 'x')")
    w.m.con.execute("INSERT INTO person (pid, age, name, employer_id) VALUES (9, 70, 'ivy', 'nowhere')")
    for _ in range(3):
        assert sorted(road(q)) == sorted(w.m.con.raw_connection.execute(hand).fetchall())


# --- large results --------------------------------------------------------------------

def test_a_large_result_has_the_rows_and_dtypes_of_the_statement(w):
    from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS

    n = LARGE_RESULT_ROWS + 500
    w.m.con.execute(
        "INSERT INTO person (pid, age, name, employer_id) SELECT 100 + i, "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 90 END, CASE WHEN i % 5 = 0 THEN NULL ELSE 'n' || i END, "
        "CASE WHEN i % 2 = 0 THEN 'a' END FROM range(?) t(i)",
        [n],
    )
    q = w.m.where(w.p.pid > 0).select(w.p.pid, w.p.name, w.p.age)
    want = w.m.con.raw_connection.execute("SELECT pid, name, age FROM person ORDER BY pid").df()
    for _ in range(3):
        got = q.to_df().sort_values("pid").reset_index(drop=True)
        assert got.dtypes.tolist() == want.dtypes.tolist()
        pd.testing.assert_frame_equal(got, want)

"""Raw SQL as JSON: exec_sql and its alias exec_gql."""

import json

import pytest

from kelvo_duckdb.model import Model


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model(require_extension=False)
    m.con.execute("CREATE TABLE t (id INTEGER, name VARCHAR)")
    m.con.execute("INSERT INTO t VALUES (2, 'b'), (1, 'a'), (3, 'c')")
    return m


@pytest.mark.parametrize(
    "query, expected",
    [
        ("SELECT * FROM t ORDER BY id", [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}]),
        ("SELECT * FROM t ORDER BY id DESC;", [{"id": 3, "name": "c"}, {"id": 2, "name": "b"}, {"id": 1, "name": "a"}]),
        ("SELECT * FROM t WHERE id > 10", []),
        ("SELECT name FROM t WHERE id = 1 -- trailing comment", [{"name": "a"}]),
        ("WITH x AS (SELECT 7 AS v) SELECT v FROM x", [{"v": 7}]),
        ("PRAGMA table_info('t')", None),  # cannot be a subquery: runs plain
        ("CREATE TABLE made AS SELECT 1 AS k", [{"Count": 1}]),
    ],
)
def test_rows_come_back_as_json_objects(model, query, expected):
    rows = json.loads(model.exec_sql(query))
    if expected is None:
        assert [row["name"] for row in rows] == ["id", "name"]
    else:
        assert rows == expected


def test_order_survives_beyond_one_row_group(model):
    text = model.exec_sql("SELECT range AS v FROM range(300000) ORDER BY v DESC")
    values = [row["v"] for row in json.loads(text)]
    assert values == list(range(299999, -1, -1))


@pytest.mark.parametrize(
    "query, expected",
    [
        ("CREATE TABLE once AS SELECT 1 AS k; INSERT INTO once VALUES (2); SELECT * FROM once ORDER BY k", [1, 2]),
        ("INSERT INTO t VALUES (4, 'd'); SELECT count(*) AS n FROM t", None),
    ],
)
def test_several_statements_run_exactly_once(model, query, expected):
    rows = json.loads(model.exec_sql(query))
    if expected is not None:
        assert [row["k"] for row in rows] == expected
    assert model.con.execute("SELECT count(*) FROM t").fetchone()[0] == (4 if expected is None else 3)


def test_a_runtime_failure_does_not_rerun_the_statement(model):
    model.con.execute("CREATE SEQUENCE s")
    with pytest.raises(Exception, match="Could not convert"):
        model.exec_sql("SELECT nextval('s') AS n, CAST('x' || nextval('s') AS INTEGER) AS bad", raise_on_error=True)
    assert model.con.execute("SELECT currval('s')").fetchone()[0] == 2


def test_fallback_values_are_serialised(model):
    model.con.execute(
        "CREATE TABLE typed AS SELECT 1.5::DECIMAL(4,2) AS d, DATE '2024-01-31' AS day, "
        "TIMESTAMP '2024-01-31 10:20:30' AS ts"
    )
    from kelvo_duckdb.model_sql import _run_plain

    rows = json.loads(_run_plain(model, "SELECT * FROM typed"))
    assert rows == [{"d": 1.5, "day": "2024-01-31", "ts": "2024-01-31T10:20:30"}]


def test_unserialisable_fallback_value_raises_or_warns(model, capsys):
    query = "SELECT TIME '10:00:00' AS t; SELECT TIME '10:00:00' AS t"  # several statements: fallback
    with pytest.raises(TypeError, match="Object of type time is not JSON serializable"):
        model.exec_sql(query, True)
    with pytest.warns(RuntimeWarning, match=r'^sovra: exec_sql\(\) failed and returned "\[\]" \(TypeError'):
        assert model.exec_sql(query) == "[]"


def test_user_facing_failure_warns_and_prints_diagnostics(model, capsys):
    with pytest.warns(RuntimeWarning, match=r"^sovra: exec_sql\(\) failed.*raise_on_error=True") as record:
        assert model.exec_gql("SELECT * FROM no_such_table") == "[]"
    assert record[0].filename == __file__
    err = capsys.readouterr().err
    for part in ("Error executing query:\nSELECT * FROM no_such_table", "ACTIVE TABLES:", "VIEWS:", "Traceback"):
        assert part in err


def test_raise_on_error_raises_without_diagnostics(model, capsys):
    import duckdb

    with pytest.raises(duckdb.CatalogException):
        model.exec_sql("SELECT * FROM no_such_table", raise_on_error=True)
    assert "Error executing query" not in capsys.readouterr().err


def test_calls_from_inside_the_package_always_raise(model):
    import duckdb

    namespace = {"__name__": "kelvo_duckdb.some_internal_module", "model": model}
    exec("def call():\n    return model.exec_sql('SELECT * FROM no_such_table')", namespace)
    with pytest.raises(duckdb.CatalogException):
        namespace["call"]()


def test_diagnostics_survive_a_failing_show_tables(model, capsys, monkeypatch):
    real_execute = model.con.execute

    def execute(sql, *args, **kwargs):
        if sql == "show tables":
            raise RuntimeError("catalog unavailable")
        return real_execute(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", execute)
    with pytest.warns(RuntimeWarning):
        model.exec_sql("SELECT * FROM no_such_table")
    err = capsys.readouterr().err
    assert "FAILED SHOW TABLES: catalog unavailable" in err and "VIEWS:" in err and "Traceback" in err

"""The habits of DuckDB and Python on a model: with-blocks, cursors, frames of other libraries, repr."""

import contextlib

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from kelvo_duckdb import Float, Model, String


@pytest.fixture(autouse=True)
def _no_env_db(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)


PRODUCTS = [("p1", 9.5), ("p2", 3.0), ("p3", 12.25)]


def _shop(m):
    product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{product} has {Float:price}")
    return product


# ---------------------------------------------------------------------------
# with Model(...) as m
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fails", [False, True], ids=["block-ends", "block-raises"])
def test_with_model_closes_the_database_file_at_the_end_of_the_block(tmp_path, fails):
    path = str(tmp_path / "shop.duckdb")
    with pytest.raises(ZeroDivisionError) if fails else contextlib.nullcontext():
        with Model(db_path=path) as m:
            product = _shop(m)
            m.define(*[product.new(sku=sku, price=price) for sku, price in PRODUCTS])
            if fails:
                1 / 0
    assert m.closed
    # Closed means the file is free: another process's road, plain DuckDB, opens it read-write.
    con = duckdb.connect(path)
    try:
        assert sorted(con.execute("SELECT sku, price FROM product").fetchall()) == PRODUCTS
    finally:
        con.close()


def test_with_model_writes_the_queued_facts_before_closing(tmp_path):
    path = str(tmp_path / "likes.duckdb")
    with Model(db_path=path) as m:
        person = m.Concept("Person", identify_by={"name": String})
        likes = m.Relationship(f"{person} likes {person}")
        m.define(person.new(name="ann"), person.new(name="bob"))
        m.define(likes(person.lookup(name="ann"), person.lookup(name="bob")))  # waits in the queue
    con = duckdb.connect(path, read_only=True)
    try:
        tables = [t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
        bridge = [t for t in tables if "likes" in t.lower()]
        assert bridge and con.execute('SELECT count(*) FROM "%s"' % bridge[0]).fetchone()[0] == 1
    finally:
        con.close()


# ---------------------------------------------------------------------------
# with m.con.cursor() as cur: the same as DuckDB's own cursor
# ---------------------------------------------------------------------------


def _cursor_road(con):
    """What a user does with a cursor in a with-block; the outcomes, for comparison with plain DuckDB."""
    con.execute("CREATE TABLE t (x INTEGER)")
    with con.cursor() as cur:
        cur.execute("INSERT INTO t VALUES (1), (2)")
        inside = cur.execute("SELECT sum(x) FROM t").fetchone()
    try:
        cur.execute("SELECT 1")
        after = "usable"
    except duckdb.Error as exc:
        after = type(exc).__name__
    seen = con.execute("SELECT count(*) FROM t").fetchone()
    return inside, after, seen


def test_a_cursor_in_a_with_block_behaves_as_duckdbs(sovra_model):
    expected = _cursor_road(duckdb.connect())
    assert expected[1] != "usable"
    assert _cursor_road(sovra_model.con) == expected


def test_a_write_through_a_cursor_block_reaches_the_next_query(sovra_model):
    product = _shop(sovra_model)
    sovra_model.define(product.new(sku="p1", price=1.0))
    with sovra_model.con.cursor() as cur:
        cur.execute("INSERT INTO product (sku, price) VALUES ('p2', 20.0)")
    p = product.ref()
    df = sovra_model.where(p.price > 5).select(p.sku).to_df()
    assert df["sku"].tolist() == ["p2"]


def test_with_model_con_closes_the_model(tmp_path):
    path = str(tmp_path / "con.duckdb")
    m = Model(db_path=path)
    with m.con as con:
        con.execute("CREATE TABLE t AS SELECT 42 AS x")
    assert m.closed
    con = duckdb.connect(path, read_only=True)
    try:
        assert con.execute("SELECT x FROM t").fetchall() == [(42,)]
    finally:
        con.close()


# ---------------------------------------------------------------------------
# m.data(...) of frames of other libraries: through Arrow
# ---------------------------------------------------------------------------


def _relation(rows):
    con = duckdb.connect()
    con.execute("CREATE TABLE src (sku VARCHAR, price DOUBLE)")
    con.executemany("INSERT INTO src VALUES (?, ?)", rows)
    return con.sql("SELECT * FROM src")


def _polars(rows):
    pl = pytest.importorskip("polars")
    return pl.DataFrame({"sku": [r[0] for r in rows], "price": [r[1] for r in rows]})


def _reader(rows):
    table = pa.table({"sku": [r[0] for r in rows], "price": [r[1] for r in rows]})
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches())


@pytest.mark.parametrize("make", [_relation, _polars, _reader], ids=["duckdb-relation", "polars", "arrow-reader"])
def test_data_takes_frames_of_other_libraries_through_arrow(sovra_model, make):
    product = _shop(sovra_model)
    rows = sovra_model.data(make(PRODUCTS))
    sovra_model.define(product.new(sku=rows.sku, price=rows.price))
    p = product.ref()
    got = sovra_model.where(p.price > 5).select(p.sku, p.price).to_df().sort_values("sku").reset_index(drop=True)
    oracle = pd.DataFrame(PRODUCTS, columns=["sku", "price"])
    oracle = oracle[oracle.price > 5].sort_values("sku").reset_index(drop=True)
    assert got["sku"].tolist() == oracle["sku"].tolist()
    assert got["price"].astype(float).tolist() == oracle["price"].tolist()


def test_data_of_a_relation_on_the_models_own_connection(sovra_model):
    sovra_model.con.execute("CREATE TABLE staged AS SELECT * FROM (VALUES ('p1', 9.5), ('p2', 3.0)) v(sku, price)")
    product = _shop(sovra_model)
    rows = sovra_model.data(sovra_model.con.sql("SELECT sku, price FROM staged WHERE price > 5"))
    sovra_model.define(product.new(sku=rows.sku, price=rows.price))
    assert sovra_model.con.execute("SELECT sku FROM product").fetchall() == [("p1",)]


def _lazy_frame():
    pl = pytest.importorskip("polars")
    return pl.LazyFrame({"sku": ["p1"]})


@pytest.mark.parametrize("make", [lambda: [("p1", 1.0)], lambda: {"sku": "p1"}, _lazy_frame],
                         ids=["list", "dict", "polars-lazy"])
def test_data_of_something_else_says_what_it_takes(sovra_model, make):
    with pytest.raises(TypeError) as error:
        sovra_model.data(make())
    text = str(error.value)
    assert "model.data(...)" in text and "pandas DataFrame" in text and "DuckDB relation" in text


# ---------------------------------------------------------------------------
# repr
# ---------------------------------------------------------------------------


def test_repr_of_a_model_and_its_connection_say_what_they_are(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    m = Model("shop", db_path=path)
    assert repr(m) == "<Model 'shop' on %r: 0 concepts>" % path
    _shop(m)
    m.Concept("Customer", identify_by={"id": String})
    assert repr(m) == "<Model 'shop' on %r: 2 concepts (Product, Customer)>" % path
    assert repr(m.con) == "<sovra DuckDB connection of Model 'shop' on %r>" % path
    cur = m.con.cursor()
    assert repr(cur) == "<sovra DuckDB cursor of Model 'shop' on %r>" % path
    cur.close()
    assert repr(cur).endswith(", closed>")
    m.close()
    assert repr(m) == "<Model 'shop', closed>"
    assert repr(m.con).endswith(", closed>")


def test_repr_of_a_model_over_an_adopted_connection():
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    m = Model("adopted", connection=raw)
    assert repr(m) == "<Model 'adopted' on a connection of the caller's: 0 concepts>"
    in_memory = Model("mem")
    assert repr(in_memory) == "<Model 'mem' on ':memory:': 0 concepts>"


# ---------------------------------------------------------------------------
# No deprecation warnings from the package's own calls (pandas 3)
# ---------------------------------------------------------------------------


def _quickstart():
    import os
    import runpy

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    runpy.run_path(os.path.join(root, "examples", "quickstart.py"), run_name="__main__")


def _time_zone_column():
    from kelvo_duckdb.std import datetime as dates

    m = Model()
    product = _shop(m)
    m.define(product.new(sku="p1", price=1.0))
    p = product.ref()
    frame = m.select(p.sku, dates.now().alias("at")).to_df()
    assert str(frame["at"].dtype).startswith("datetime64") and frame["at"].dt.tz is not None


@pytest.mark.parametrize("road", [_quickstart, _time_zone_column], ids=["quickstart", "time-zone-column"])
def test_the_package_raises_no_deprecation_warning_of_its_own(road, capsys):
    import os
    import warnings

    import kelvo_duckdb

    package = os.path.dirname(os.path.abspath(kelvo_duckdb.__file__))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        road()
    ours = [w for w in seen if issubclass(w.category, (DeprecationWarning, FutureWarning))
            and os.path.abspath(w.filename).startswith(package)]
    assert ours == [], [(w.filename, w.lineno, str(w.message)) for w in ours]


# ---------------------------------------------------------------------------
# A write inside a common table expression (DuckDB runs it to completion before the rest)
# ---------------------------------------------------------------------------

CTE_WRITES = [
    "WITH w AS (INSERT INTO item (n, x) VALUES (3, 4.0) RETURNING n) SELECT count(*) FROM w",
    "WITH w AS (UPDATE item SET x = 5.0 WHERE n = 1 RETURNING n) SELECT count(*) FROM w",
    "WITH w AS (DELETE FROM item WHERE n = 2 RETURNING n) SELECT n FROM w",
    "WITH w AS (UPDATE item SET x = 0.25 WHERE n = 2 RETURNING n) INSERT INTO note SELECT n FROM w",
    "with w as materialized (insert into item (n, x) select n + 10, x from item returning n) select * from w",
]


@pytest.mark.skipif(int(duckdb.__version__.split(".")[0]) < 2,
                    reason="DuckDB 1.x refuses a write inside a WITH clause (A CTE needs a SELECT)")
@pytest.mark.parametrize("sql", CTE_WRITES)
def test_a_write_in_a_common_table_expression_reaches_the_next_query(sovra_model, sql):
    """The rules follow a write that a WITH clause holds, whatever the statement around it does.
    Oracle: the same statements on plain DuckDB, the rule's rows by hand."""
    from kelvo_duckdb import Integer

    m = sovra_model
    item = m.Concept("Item", identify_by={"n": Integer})
    m.Property(f"{item} has {Float:x}")
    m.Property(f"{item} has {Float:doubled}")
    plain = duckdb.connect()
    plain.execute("CREATE TABLE item (n BIGINT, x DOUBLE)")
    for con in (m.con, plain):
        con.execute("CREATE TABLE note (n BIGINT)")
        con.execute("INSERT INTO item (n, x) VALUES (1, 1.0), (2, 2.0)")
    i = item.ref()
    m.where(i.x > 0.5).define(i.doubled(i.x * 2))
    assert len(m.where(i.doubled > 0).select(i.n).to_df()) == 2
    assert m.con.execute(sql).fetchall() == plain.execute(sql).fetchall()
    got = m.where(i.doubled > 0).select(i.n, i.doubled).to_df().sort_values("n")
    want = plain.execute("SELECT n, x * 2 AS doubled FROM item WHERE x > 0.5 ORDER BY n").fetchall()
    assert list(got.itertuples(index=False, name=None)) == want
    assert m.con.execute("SELECT * FROM note").fetchall() == plain.execute("SELECT * FROM note").fetchall()

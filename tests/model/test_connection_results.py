"""The model's connection stays free for the user's next piece of work, on every supported DuckDB release.

DuckDB 2 refuses a relation, a registration, a table look-up or a transaction on a connection while a
result of ``execute()`` is unread; DuckDB 1.5 drops such a result. Whatever the model ran for itself (a
load, facts, a query, rules, requirements) is finished before the user's next call, which then answers as
it would on a plain connection (the oracle: the same rows read through a second, plain DuckDB connection
on the same database file, or pandas). A result the user's own code left unread behaves as on a plain
DuckDB connection of the same release, while the model's own calls go on over it (as on DuckDB 1.5); the
package's own reads print no warning.
"""

import importlib.util
import os
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.model import Model

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _quickstart():
    spec = importlib.util.spec_from_file_location("quickstart_for_results", os.path.join(ROOT, "examples", "quickstart.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


quickstart = _quickstart()


def _products_over(m, shop, price):
    p = shop["Product"].ref()
    return m.where(p.price > price).select(p.sku, p.title).to_df()


def _with_rule(m, shop):
    Product = shop["Product"]
    pricier = m.Relationship(f"{Product} pricier than {Product:other}")
    p, q = Product.ref(), Product.ref()
    m.where(p.price > q.price).define(pricier(p, q))
    a, b = Product.ref(), Product.ref()
    pairs = m.where(pricier(a, b)).select(a.sku, b.sku).to_df()
    assert len(pairs) == 10  # five products with distinct prices: every ordered pair once


def _requirements(m, shop):
    m.require(shop["Product"].price > -10, name="price_above_minus_ten")
    m.check_requirements()


def _write_then_query(m, shop):
    m.con.execute("UPDATE product SET price = price + 1 WHERE sku = 'p1'")
    return _products_over(m, shop, 2)


# What the model runs for itself before the user's next call on m.con.
MODEL_STEPS = {
    "load frames and facts": lambda m, shop: None,
    "every quick-start question": lambda m, shop: [q.to_df() for _, q in quickstart.ask(m, shop)],
    "rule then query": _with_rule,
    "requirements": _requirements,
    "write through m.con then query": _write_then_query,
    "to_sql": lambda m, shop: (lambda p: m.where(p.price > 5).select(p.sku).to_sql())(shop["Product"].ref()),
}

# The user's next call on m.con after the step, each one that DuckDB 2 refuses over an unread result.
USER_CALLS = {
    "sql": lambda con: con.sql("SELECT sku, price FROM product").fetchall(),
    "table": lambda con: con.table("product").select("sku, price").fetchall(),
    "register": lambda con: (con.register("prices_df", pd.DataFrame({"x": [1]})),
                             con.sql("SELECT sku, price FROM product").fetchall())[1],
    "transaction": lambda con: (con.begin(), con.sql("SELECT sku, price FROM product").fetchall(), con.commit())[1],
}


@pytest.mark.parametrize("step", list(MODEL_STEPS))
def test_the_users_next_call_after_the_models_own_statements(tmp_path, step):
    path = str(tmp_path / "shop.duckdb")
    m = Model("results", db_path=path)
    shop = quickstart.build_shop(m)
    quickstart.load_shop(m, shop)
    MODEL_STEPS[step](m, shop)
    got = {name: sorted(call(m.con)) for name, call in USER_CALLS.items()}
    m.con.close()
    plain = duckdb.connect(path, read_only=True)
    try:
        want = sorted(plain.execute("SELECT sku, price FROM product").fetchall())
    finally:
        plain.close()
    assert want and all(rows == want for rows in got.values()), got


def test_the_models_own_reads_print_no_warning():
    m = Model("results_quiet")
    shop = quickstart.build_shop(m)
    quickstart.load_shop(m, shop)
    many = pd.DataFrame({"sku": ["x%05d" % i for i in range(6000)], "title": ["t"] * 6000, "price": [9.0] * 6000})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rows = m.data(many)
        m.define(shop["Product"].new(sku=rows.sku, title=rows.title, price=rows.price))
        answers = [q.to_df() for _, q in quickstart.ask(m, shop)]
        big = _products_over(m, shop, 5)  # past the size read through Arrow
    assert len(answers) == len(quickstart.ask(m, shop))
    want = {s for s, pr in zip(quickstart.PRODUCTS.sku, quickstart.PRODUCTS.price) if pr > 5} | set(many.sku)
    assert set(big["sku"]) == want


def _outcome(call):
    try:
        return ("rows", call())
    except duckdb.Error as exc:
        return ("refused", type(exc).__name__)


# A result the user's code leaves unread, then the user's next call: as on a plain connection.
UNREAD_THEN = {
    "execute again": lambda con: con.execute("SELECT 2").fetchall(),
    "relation": lambda con: con.sql("SELECT 3").fetchall(),
    "finish, then relation": lambda con: (con.execute("SELECT 4").fetchall(), con.sql("SELECT 5").fetchall())[1],
}


@pytest.mark.parametrize("then", list(UNREAD_THEN))
def test_an_unread_result_of_the_user_behaves_as_on_a_plain_connection(then):
    m = Model("results_unread")
    shop = quickstart.build_shop(m)
    quickstart.load_shop(m, shop)
    plain = duckdb.connect()
    plain.execute("CREATE TABLE product AS SELECT * FROM range(3) t(sku)")
    outcomes = []
    for con in (plain, m.con):
        con.execute("SELECT sku FROM product").fetchone()  # one row read, the rest left unread
        outcomes.append(_outcome(lambda: UNREAD_THEN[then](con)))
    plain.close()
    assert outcomes[0] == outcomes[1]
    # The model's own calls go on over a result the user left unread, as they did on DuckDB 1.5.
    m.con.execute("SELECT sku FROM product").fetchone()
    assert set(_products_over(m, shop, 100)["sku"]) == {"p4"}
    m.con.execute("SELECT sku FROM product").fetchone()
    more = m.data(pd.DataFrame({"sku": ["p9"], "title": ["Tray"], "price": [500.0]}))
    m.define(shop["Product"].new(sku=more.sku, title=more.title, price=more.price))
    assert set(_products_over(m, shop, 100)["sku"]) == {"p4", "p9"}


# A write to a table an incremental view reads: the model captures the written rows and answers with
# the write's row count from a statement of its own. DuckDB finishes a write itself, so the next call
# works as after the same write on a plain connection.
VIEW_FED_WRITES = {
    "insert": "INSERT INTO e VALUES (2, 3), (3, 4)",
    "update": "UPDATE e SET t = t + 0 WHERE s = 1",
    "delete": "DELETE FROM e WHERE s = 1",
    "copy": "COPY e FROM '{csv}' (HEADER)",
}
NEXT_CALLS = {
    "append": lambda con: con.append("e", pd.DataFrame({"s": [7], "t": [8]})),
    "sql": lambda con: con.sql("SELECT count(*) FROM e").fetchall(),
    "register": lambda con: con.register("incoming", pd.DataFrame({"s": [9]})),
    "transaction": lambda con: (con.begin(), con.commit()),
}


@pytest.mark.parametrize("write", list(VIEW_FED_WRITES))
def test_a_write_the_model_counts_leaves_the_connection_free(tmp_path, write):
    csv = tmp_path / "e.csv"
    pd.DataFrame({"s": [2, 3], "t": [3, 4]}).to_csv(csv, index=False)
    statement = VIEW_FED_WRITES[write].format(csv=csv)
    m = Model("results_counted")
    plain = duckdb.connect()
    for con in (plain, m.con):
        con.execute("CREATE TABLE e (s INTEGER, t INTEGER)")
        con.execute("CREATE TABLE f (s INTEGER, t INTEGER)")
        if con is m.con:
            con.execute("SELECT sovra_create_incremental_view('hops', "
                        "'SELECT e.s, f.t FROM e JOIN f ON e.t = f.s', 'boolean')").fetchall()
        con.execute("INSERT INTO f VALUES (2, 20), (3, 30), (4, 40)")
        con.execute("INSERT INTO e VALUES (1, 2)")
    counts = [con.execute(statement).fetchall() for con in (plain, m.con)]
    assert counts[0] == counts[1]
    outcomes = []
    for con in (plain, m.con):
        con.execute(statement)  # the count left unread, then every next call in turn
        outcomes.append([_outcome(lambda: (call(con), None)[1]) for call in NEXT_CALLS.values()])
        outcomes[-1].append(sorted(con.execute("SELECT s, t FROM e").fetchall()))
    plain.close()
    assert outcomes[0] == outcomes[1]
    view = sorted(tuple(r[:2]) for r in m.con.execute("SELECT * FROM sovra_fivm_view('hops')").fetchall())
    hand = m.con.raw_connection.cursor().execute("SELECT DISTINCT e.s, f.t FROM e JOIN f ON e.t = f.s").fetchall()
    assert view == sorted(hand)

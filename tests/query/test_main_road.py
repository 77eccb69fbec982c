"""The whole road, from declarations through loading to answers, on the
quick-start shop: every question the example asks must give the rows that the
same question asked in hand-written SQL (or pandas) over the same tables gives,
on a model in memory and on a database file reopened by a second model."""

import importlib.util
import math
import os

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load_example():
    spec = importlib.util.spec_from_file_location(
        "quickstart_example", os.path.join(ROOT, "examples", "quickstart.py")
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


quickstart = _load_example()

CUSTOMERS_SQL = (
    "(SELECT id, region, number, name FROM customer "
    "UNION ALL SELECT id, region, number, name FROM vipcustomer)"
)

# The example's questions, by title, asked again in plain SQL over the tables
# the declarations created.
HAND_WRITTEN = {
    "Products over 5.00": "SELECT sku, title, price FROM product WHERE price > 5",
    "Orders with the customer who placed them (foreign key)":
        f'SELECT o.id, c.name, c.region, o.total FROM "order" o JOIN {CUSTOMERS_SQL} c ON o.customer_id = c.id',
    "What is in order 12 (bridge table)":
        "SELECT p.sku, p.title FROM order_line l JOIN product p ON p.sku = l.product_sku WHERE l.order_id = 12",
    "Every customer with the products they like, if any (optional)":
        f"SELECT c.name, p.title FROM {CUSTOMERS_SQL} c "
        "LEFT JOIN rel_customer_likes_product l ON l.source_id = c.id LEFT JOIN product p ON p.sku = l.target_id",
    "Products Ann does not like (negation)":
        f"SELECT p.sku, p.title FROM product p, {CUSTOMERS_SQL} c WHERE c.name = 'Ann' AND NOT EXISTS "
        "(SELECT 1 FROM rel_customer_likes_product l WHERE l.source_id = c.id AND l.target_id = p.sku)",
    "VIP customers (a subtype of Customer)": "SELECT name, region, tier FROM vipcustomer",
    "Products tagged office (a value relationship)":
        "SELECT p.sku, p.title FROM product p JOIN rel_product_tag t ON t.source_id = p.sku WHERE t.tag = 'office'",
    "Who supplies what at 1.80 (a weighted relationship)":
        "SELECT s.name, b.target_id FROM rel_supplier_supplies_at_product b JOIN supplier s ON s.code = b.source_id "
        "WHERE b.cost = 1.8",
    "Revenue per region (aggregate per group)":
        f'SELECT c.region, sum(o.total), count(*) FROM "order" o JOIN {CUSTOMERS_SQL} c ON o.customer_id = c.id '
        "GROUP BY c.region",
    "Products ranked by price": "SELECT title, price, rank() OVER (ORDER BY price DESC) FROM product",
    "The two most expensive products (top-k)": "SELECT title, price FROM product ORDER BY price DESC LIMIT 2",
    "Skus tagged furniture or liked by someone (union)":
        "SELECT source_id FROM rel_product_tag WHERE tag = 'furniture' "
        "UNION SELECT target_id FROM rel_customer_likes_product",
}


def _norm(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, float):
        return round(value, 9)
    if hasattr(value, "item"):
        return _norm(value.item())
    return value


def rows(df):
    return sorted((tuple(_norm(v) for v in r) for r in df.itertuples(index=False)), key=repr)


def sql_rows(model, text):
    return rows(model.con.execute(text).df())


@pytest.fixture(scope="module", params=["memory", "reopened file"])
def shop(request, sovra_extension_path, tmp_path_factory):
    if request.param == "memory":
        m = Model("main_road")
        declared = quickstart.build_shop(m)
        quickstart.load_shop(m, declared)
    else:
        path = str(tmp_path_factory.mktemp("main_road") / "shop.duckdb")
        writer = Model("main_road_writer", db_path=path)
        quickstart.load_shop(writer, quickstart.build_shop(writer))
        writer.con.close()
        # A second model declares the same shop over the stored tables and loads nothing.
        m = Model("main_road_reader", db_path=path)
        declared = quickstart.build_shop(m)
    yield m, declared
    m.con.close()


def test_the_example_asks_every_hand_written_question(shop):
    m, declared = shop
    assert [title for title, _ in quickstart.ask(m, declared)] == list(HAND_WRITTEN)


@pytest.mark.parametrize("title", list(HAND_WRITTEN))
def test_example_answers_match_hand_written_sql(shop, title):
    m, declared = shop
    query = dict(quickstart.ask(m, declared))[title]
    got = rows(query.to_df())
    assert got, title + ": the shop's data gives this question some rows"
    assert got == sql_rows(m, HAND_WRITTEN[title])


@pytest.mark.parametrize("title", [t for t in HAND_WRITTEN if "union" not in t and "top-k" not in t])
def test_shown_sql_runs_to_the_same_answer(shop, title):
    m, declared = shop
    query = dict(quickstart.ask(m, declared))[title]
    assert rows(m.con.execute(query.to_sql()).df()) == rows(query.to_df())


def test_frames_land_as_given(shop):
    m, declared = shop
    p, o, c = declared["Product"].ref(), declared["Order"].ref(), declared["Customer"].ref()
    assert rows(m.select(p.sku, p.title, p.price).to_df()) == rows(quickstart.PRODUCTS)
    got = m.where(o.customer == c).select(o.id, c.region, c.number, o.total).to_df()
    assert rows(got) == rows(quickstart.ORDERS[["id", "region", "number", "total"]])
    lines = m.where(declared["contains"](o, p)).select(o.id, p.sku).to_df()
    assert rows(lines) == rows(quickstart.ORDER_LINES)


def test_revenue_per_region_matches_pandas(shop):
    m, declared = shop
    o, c = declared["Order"].ref(), declared["Customer"].ref()
    got = m.where(o.customer == c).select(
        c.region, agg.sum(o.total).per(c.region).alias("revenue"), agg.max(o.total).per(c.region).alias("top")
    ).to_df()
    want = quickstart.ORDERS.groupby("region", as_index=False).agg(revenue=("total", "sum"), top=("total", "max"))
    assert rows(got) == rows(want)


def test_top_per_group_and_ranking_per_group_match_sql(shop):
    m, declared = shop
    p, s = declared["Product"].ref(), declared["Supplier"].ref()
    supplies = declared["supplies"]
    got = m.where(supplies(s, p, 1.8)).select(s.name, p.sku).to_df()
    assert len(got) == 2
    q = m.select(p.tag, p.sku, agg.rank(agg.desc(p.price)).per(p.tag).alias("r"))
    want = sql_rows(
        m,
        "SELECT t.tag, p.sku, rank() OVER (PARTITION BY t.tag ORDER BY p.price DESC) "
        "FROM product p JOIN rel_product_tag t ON t.source_id = p.sku",
    )
    assert rows(q.to_df()) == want


def test_negation_with_the_operator_matches_not_(shop):
    m, declared = shop
    c, p = declared["Customer"].ref(), declared["Product"].ref()
    likes = declared["likes"]
    by_helper = m.where(c.name == "Dee", not_(likes(c, p))).select(p.sku).to_df()
    by_operator = m.where(c.name == "Dee", ~likes(c, p)).select(p.sku).to_df()
    assert rows(by_helper) == rows(by_operator) == [("p1",), ("p3",), ("p4",), ("p5",)]


def test_facts_defined_just_before_close_are_kept(sovra_extension_path, tmp_path):
    path = str(tmp_path / "close.duckdb")
    writer = Model("main_road_close", db_path=path)
    declared = quickstart.build_shop(writer)
    writer.define(declared["Product"].new(sku="p9", title="Clip", price=0.5))
    writer.define(declared["tagged"](declared["Product"].lookup(sku="p9"), "office"))
    writer.con.close()  # no statement ran after the two define() calls
    reader = Model("main_road_close_reader", db_path=path)
    try:
        assert sql_rows(reader, "SELECT sku, title, price FROM product") == [("p9", "Clip", 0.5)]
        assert sql_rows(reader, "SELECT source_id, tag FROM rel_product_tag") == [("p9", "office")]
    finally:
        reader.con.close()


# Shapes the road once got wrong: a weighted call binding a variable, a negated
# multi-valued member, and a look-up through a supertype.


def test_weighted_value_binds_a_primitive_variable(shop):
    m, declared = shop
    s, p = declared["Supplier"].ref(), declared["Product"].ref()
    cost = Float.ref("cost")
    got = m.where(declared["supplies"](s, p, cost)).select(s.name, p.sku, cost).to_df()
    assert rows(got) == sql_rows(
        m, "SELECT s.name, b.target_id, b.cost FROM rel_supplier_supplies_at_product b "
           "JOIN supplier s ON s.code = b.source_id",
    )


def test_negated_presence_of_a_bridge_relationship(shop):
    m, declared = shop
    c = declared["Customer"].ref()
    assert rows(m.where(not_(c.likes)).select(c.name).to_df()) == [("Cy",)]


def test_supertype_lookup_finds_subtype_entity(sovra_extension_path):
    m = Model("main_road_lookup")
    declared = quickstart.build_shop(m)
    quickstart.load_shop(m, declared)
    Customer, Product = declared["Customer"], declared["Product"]
    m.define(declared["likes"](Customer.lookup(region="south", number=1), Product.lookup(sku="p1")))
    c, p = Customer.ref(), Product.ref()
    got = m.where(c.name == "Bob", declared["likes"](c, p)).select(p.sku).to_df()
    m.con.close()
    assert rows(got) == [("p1",), ("p5",)]

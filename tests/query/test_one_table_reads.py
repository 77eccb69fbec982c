"""Questions that read one table: the compiled statement names the table's columns without the table's
alias where nothing else could answer to those names, so every case here is one a shorter name could get
wrong (an item named like another column, a literal that looks like a qualified name, a column named by a
reserved word, a second variable over the same table). Each must give the rows and the column names of
the same question written by hand."""

import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String
from answer_rows import rows


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("one_table_reads")
    Item = m.Concept("Item", identify_by={"sku": String})
    m.Property(f"{Item} has {String:title}")
    m.Property(f"{Item} has {Float:price}")
    m.Property(f"{Item} has {Integer:order}")
    m.define(
        Item.new(sku="p7", title="desk", price=5.0, order=2),
        Item.new(sku="p8", title='"Item"."sku"', price=1.5, order=1),
        Item.new(sku="p9", title="it's", price=7.25),
        Item.new(sku="desk", title="p7", price=2.0, order=3),
    )
    yield m, Item
    m.con.close()


def _look_up(m, Item):
    i = Item.ref()
    return m.where(i.sku == "p7").select(i.sku, i.title, i.price)


def _names_swapped(m, Item):
    i = Item.ref()
    return m.where(i.sku == "p7").select(i.title.alias("sku"), i.sku.alias("title"))


def _value_named_like_the_filtered_column(m, Item):
    i = Item.ref()
    return m.where(i.price > 3).select(i.sku, (i.price * 0 + 1).alias("price"))


def _literals_like_qualified_names(m, Item):
    i = Item.ref()
    return m.where(i.title == '"Item"."sku"').select(i.sku, i.title)


def _literal_with_a_quote(m, Item):
    i = Item.ref()
    return m.where(i.title == "it's").select(i.sku, i.price)


def _reserved_word_column(m, Item):
    i = Item.ref()
    return m.where(i.order >= 2).select(i.sku, i.order)


def _total_of_one_table(m, Item):
    i = Item.ref()
    return m.where(i.price < 6).select(agg.sum(i.price).alias("price"))


def _two_variables_over_one_table(m, Item):
    a, b = Item.ref(), Item.ref()
    return m.where(a.sku == "p7", b.sku == a.title).select(a.sku, b.sku.alias("other"), b.title)


# (question, hand-written SQL, the answer's column names)
CASES = [
    pytest.param(_look_up, "SELECT sku, title, price FROM item WHERE sku = 'p7'", ["sku", "title", "price"],
                 id="look-up"),
    pytest.param(_names_swapped, "SELECT title, sku FROM item WHERE sku = 'p7'", ["sku", "title"],
                 id="items-named-after-each-other"),
    pytest.param(_value_named_like_the_filtered_column, "SELECT sku, 1 FROM item WHERE price > 3", ["sku", "price"],
                 id="value-named-like-the-filtered-column"),
    pytest.param(_literals_like_qualified_names, """SELECT sku, title FROM item WHERE title = '"Item"."sku"'""",
                 ["sku", "title"], id="literal-like-a-qualified-name"),
    pytest.param(_literal_with_a_quote, "SELECT sku, price FROM item WHERE title = 'it''s'", ["sku", "price"],
                 id="literal-with-a-quote"),
    pytest.param(_reserved_word_column, 'SELECT sku, "order" FROM item WHERE "order" >= 2', ["sku", "order"],
                 id="reserved-word-column"),
    pytest.param(_total_of_one_table, "SELECT sum(price) FROM item WHERE price < 6", ["price"],
                 id="total-named-like-its-column"),
    pytest.param(_two_variables_over_one_table,
                 "SELECT a.sku, b.sku, b.title FROM item a JOIN item b ON b.sku = a.title WHERE a.sku = 'p7'",
                 ["sku", "other", "title"], id="two-variables-over-one-table"),
]


@pytest.mark.parametrize("question, sql, names", CASES)
def test_a_question_over_one_table_answers_as_its_hand_written_sql(shop, question, sql, names):
    m, Item = shop
    query = question(m, Item)
    want = rows(m.con.execute(sql).df())
    assert want, "the fixture must give each case rows"
    got = query.to_df()
    assert rows(got) == want, query.to_sql()
    assert list(got.columns) == names, query.to_sql()
    # The statement shown for the query answers the same, under the same names.
    shown = m.con.execute(query.to_sql()).df()
    assert rows(shown) == want
    assert list(shown.columns) == names

"""A refusal that shows the query or the rule it refuses names a call of a relationship to values by the words of
its reading, as its other messages do: ``likes(...)`` for ``{Sale} likes {Integer:v}`` (whose member is ``v``),
``on_sold(...)`` for ``{Sale} on {Integer:day} sold {Integer:qty}``, with its ``optional()`` mark where the user
wrote one. A call written on the concept (``Sale.v(y, v)``) or on the reference (``y.v(v)``) is shown as written,
and a reading naming no role reads as its name. After each refusal the next query answers.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

LIKES = [(1, 4), (1, 8), (2, 5)]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, Sale, Acct, likes, credits = sale_values_shop("refusals_name_value_relationships", LIKES, [(1, 10)])
    sold = m.Relationship(f"{Sale} on {Integer:day} sold {Integer:qty}")
    rates = m.Relationship(f"{Sale} rates {Integer}")
    Seen = m.Concept("Seen", identify_by={"s": Integer})
    yield m, Sale, Seen, {"likes": likes, "sold": sold, "rates": rates}
    m.con.close()


def _query(m, y, *conditions):
    return m.where(y, *conditions).select(y.sid).to_df()


def _rule(m, Seen, y, *conditions):
    m.where(y, *conditions).define(Seen.new(s=y.sid))
    return m.select(Seen.ref().s).to_df()


# name: (the refused statement over the shop's m, Sale, Seen, calls and the variables y, v, w, d (w named by
# nothing that binds it); the text the refusal shows)
CASES = {
    "a query's call": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, r["likes"](y, v), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), likes(Sale.ref(), <first Integer.ref()>), "
        "(<second Integer.ref()> > 2))"),
    "a query's optional call": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, r["likes"](y, v).optional(), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), likes(Sale.ref(), <first Integer.ref()>)"
        ".optional(), (<second Integer.ref()> > 2))"),
    "a query's call with a key": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, r["sold"](y, d, v), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), on_sold(Sale.ref(), <first Integer.ref()>, "
        "<second Integer.ref()>), (<third Integer.ref()> > 2))"),
    "a query's call of a reading naming no role": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, r["rates"](y, v), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), rates(Sale.ref(), <first Integer.ref()>), "
        "(<second Integer.ref()> > 2))"),
    "a query's call written on the concept": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, Sale.v(y, v), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), Sale.v(Sale.ref(), <first Integer.ref()>), "
        "(<second Integer.ref()> > 2))"),
    "a query's call written on the reference": (
        lambda m, Sale, Seen, r, y, v, w, d: _query(m, y, y.v(v), w > 2),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), Sale.ref().v(<first Integer.ref()>), "
        "(<second Integer.ref()> > 2))"),
    "a rule's body": (
        lambda m, Sale, Seen, r, y, v, w, d: _rule(m, Seen, y, r["likes"](y, v), w > 2),
        "cannot compile the body of the rule where(Sale.ref(), likes(Sale.ref(), <first Integer.ref()>), "
        "(<second Integer.ref()> > 2)).define(Seen.new(s=Sale.ref().sid))"),
    "a rule's optional call in an arm of |": (
        lambda m, Sale, Seen, r, y, v, w, d: _rule(
            m, Seen, y, r["likes"](y, v) | (y.sid > 3), (y.sid < 2) | r["likes"](y, v).optional()),
        "rules could not be registered with the rule engine: where(Sale.ref(), (likes(Sale.ref(), Integer.ref()) "
        "| (Sale.ref().sid > 3)), ((Sale.ref().sid < 2) | likes(Sale.ref(), Integer.ref()).optional()))"
        ".define(Seen.new(s=Sale.ref().sid))"),
}


@pytest.mark.parametrize("case", CASES)
def test_the_refusal_names_the_call_by_its_reading(shop, case):
    m, Sale, Seen, rels = shop
    y, v, w, d = Sale.ref(), Integer.ref(), Integer.ref(), Integer.ref()
    statement, shown = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception) as refused:
            statement(m, Sale, Seen, rels, y, v, w, d)
    assert shown in str(refused.value)
    # The next query answers: each sale with each value it likes.
    for rule in list(m.datalog_rules):
        m.drop_rule(rule)
    y, v = Sale.ref(), Integer.ref()
    got = m.where(rels["likes"](y, v)).select(y.sid, v).to_df()
    assert plain_rows(got.itertuples(index=False)) == plain_rows(
        m.con.execute("SELECT source_id, v FROM rel_sale_v").fetchall()) == plain_rows(LIKES)

"""A refusal that shows the query or the rule it refuses shows each call marked ``optional()`` with its mark, as
its user wrote it, and each required call without one: a query refused by the compiler (``in the query: ...``)
and a rule the rule engine refuses (``rules could not be registered ...: where(...).define(...)``). After each
refusal the next query answers.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        shop = sale_values_shop("refusals_show_optional_calls", [(1, 4), (2, 5)], [(1, 10), (3, 11)])
    yield shop
    shop[0].con.close()


# name: (the refused statement over the shop's m, Sale, Seen, calls and the variables y, a, v, w; the text the
# refusal shows)
CASES = {
    "a query whose value nothing binds": (
        lambda m, Sale, Seen, likes, credits, y, a, v, w: m.where(
            y, credits(y, a).optional(), likes(y, v), w > 2).select(y.sid).to_df(),
        "in the query: select(Sale.ref().sid).where(Sale.ref(), credits(Sale.ref(), Acct.ref()).optional(), "
        "likes(Sale.ref(), <first Integer.ref()>), (<second Integer.ref()> > 2))"),
    "a rule with an optional call in an arm of |": (
        lambda m, Sale, Seen, likes, credits, y, a, v, w: (
            m.where(y, credits(y, a) | (y.sid > 3), (y.sid < 2) | credits(y, a).optional()).define(
                Seen.new(s=y.sid)),
            m.select(Seen.ref().s).to_df()),
        "where(Sale.ref(), (credits(Sale.ref(), Acct.ref()) | (Sale.ref().sid > 3)), ((Sale.ref().sid < 2) | "
        "credits(Sale.ref(), Acct.ref()).optional())).define(Seen.new(s=Sale.ref().sid))"),
}


@pytest.mark.parametrize("case", CASES)
def test_the_refusal_shows_each_call_as_written(shop, case):
    m, Sale, Acct, likes, credits = shop
    Seen = m.Concept("Seen", identify_by={"s": Integer})
    y, a, v, w = Sale.ref(), Acct.ref(), Integer.ref(), Integer.ref()
    statement, shown = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception) as refused:
            statement(m, Sale, Seen, likes, credits, y, a, v, w)
    assert shown in str(refused.value)
    # The next query answers: the sales credited to an account, each with it where it has one.
    y, a = Sale.ref(), Acct.ref().optional()
    if m.datalog_rules:
        m.drop_rule(m.datalog_rules[0])
    got = m.where(y, credits(y, a).optional()).select(y.sid, a.aid).to_df()
    assert plain_rows(got.itertuples(index=False)) == plain_rows([(1, 10), (2, None), (3, 11), (4, None)])

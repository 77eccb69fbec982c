"""A refusal names what its user wrote: the call as written (``credits(y, a)``, ``likes(y, v)`` by its
reading's words), its variables by their own names, and one opened without a name as ``Sale.ref()`` or
``Integer.ref()``, never the name the package made up for it; and what to write instead is built from that
same call. Each program is run twice, its variables named and opened without names. After each refusal the
next query on the same model answers as hand SQL over the stored rows does: a bad query fails alone.
"""

import re

import duckdb
import pytest

from kelvo_duckdb import Integer, not_
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from sale_values_shop import priced_sale_shop

SALES = [(1, "north", 5), (2, "north", 7), (3, "south", 9), (4, "south", None)]
LIKES = [(1, 4), (1, 8), (2, 3)]
ACCTS = [(10, 9), (11, 3), (12, None)]
CREDITS = [(1, 10), (1, 11), (2, 12)]
RATES = [(1, 2, 6), (2, 3, 1)]


def _shop():
    m, Sale, Acct, likes, credits = priced_sale_shop("refusals_name_the_users_call", SALES, ACCTS, CREDITS, LIKES)
    tagged = m.Relationship(f"{Sale} on {Integer:k} tagged {Integer:n}")
    rates = m.Relationship(f"{Sale} rates {Sale} at {Integer:w}")
    m.define(*[rates(Sale.lookup(sid=s), Sale.lookup(sid=t), w) for s, t, w in RATES])
    return m, Sale, Acct, {"likes": likes, "tagged": tagged, "credits": credits, "rates": rates}


class Names:
    """The variables a program reads, named (y, z, a, v, w) or opened without names."""

    def __init__(self, Sale, Acct, rels, named):
        ref = (lambda kind, name: kind.ref(name)) if named else (lambda kind, name: kind.ref())
        self.y, self.z, self.a = ref(Sale, "y"), ref(Sale, "z"), ref(Acct, "a")
        self.v, self.w = ref(Integer, "v"), ref(Integer, "w")
        self.__dict__.update(rels)


def _query(build):
    return lambda m, n: build(m, n).to_df()


def _rule_then_read(rule, read):
    """The rule stated, then a query reading what it derives (where the engine refuses it)."""
    def run(m, n):
        rule(m, n)
        return read(m, n).to_df()
    return run


# name: (the program over the model m and names n; the error; what the message says, as templates over the
# names as written; the names where the message tells apart two of one concept opened without names)
CASES = {
    "an optional call between concepts in an arm of |": (
        _query(lambda m, n: m.where(n.y, n.credits(n.y, n.a).optional() | (n.y.sid > 2)).select(n.y.sid)),
        ValueError, ["Write credits({y}, {a}) without optional()", "move credits({y}, {a}).optional() out of the |"],
        {}),
    "an optional call of values in an arm of |": (
        _query(lambda m, n: m.where(n.y, n.likes(n.y, n.v).optional() | (n.y.sid > 2)).select(n.y.sid)),
        ValueError, ["Write likes({y}, {v}) without optional()", "move likes({y}, {v}).optional() out"], {}),
    "an optional call inside not_() between bound ends": (
        _query(lambda m, n: m.where(n.credits(n.y, n.a), not_(n.rates(n.y, n.z, 6), n.credits(n.z, n.a).optional()))
               .select(n.y.sid)),
        ValueError, ["Write not_(credits({z}, {a})) without optional()"], {}),
    "an optional call of values inside not_() that nothing tests": (
        _query(lambda m, n: m.where(n.y, not_(n.likes(n.y, n.v).optional())).select(n.y.sid)),
        ValueError, ["Write not_(likes({y}, {v})) without optional()",
                     "as in not_(..., likes({y}, {v}).optional(), not_({v}))"], {}),
    "an optional call among an aggregate's filters between bound ends": (
        _query(lambda m, n: m.where(n.credits(n.y, n.a)).select(
            n.y.sid, agg.count(n.z).per(n.y).where(n.credits(n.y, n.a).optional(), n.rates(n.y, n.z, 6)))),
        ValueError, ["write credits({y}, {a}) without optional() to take only the related pairs"], {}),
    "an optional call of values given an expression": (
        _query(lambda m, n: m.where(n.y, n.likes(n.y, n.w + 1).optional()).select(n.y.sid)),
        ValueError, ["the call likes({y}, v).optional() of", "as in likes({y}, v).optional(), v > 4"], {}),
    "two optional keyed calls of one value": (
        _query(lambda m, n: m.where(n.y, n.likes(n.y, n.v).optional(), n.tagged(n.y, 1, n.v).optional())
               .select(n.y.sid)),
        NotImplementedError, ["the call on_tagged({y}, 1, {v}).optional() of"], {}),
    "an optional weighted call with no end bound": (
        _query(lambda m, n: m.where(n.rates(n.y, n.z, n.w).optional()).select(n.y.sid)),
        ValueError, ["as in m.where(rates_at({y}, {z}, {w})).select({w})"],
        {"y": "<first Sale.ref()>", "z": "<second Sale.ref()>"}),
    "a value variable nothing binds": (
        _query(lambda m, n: m.where(n.v > 30).select(n.y.sid)),
        duckdb.Error, ['the primitive variable "{v}" is not bound', "where(({v} > 30))"], {}),
    "a value variable equated only under not_()": (
        _query(lambda m, n: m.where(n.y, not_(n.likes(n.y, n.v)), n.v > 2).select(n.y.sid)),
        duckdb.Error, ['the value variable "{v}" is equated with a value only under not_(...)',
                       "where({v} == <expression>, not_(<condition on {v}>))"], {}),
    "a member equated with an expression of an unbound value": (
        _query(lambda m, n: m.where(n.likes(n.y, n.v), n.y.price(n.v + n.w)).select(n.y.sid)),
        ValueError, ["{y}.price({v} + {w}) reads the value variable {w}", "Write {w} == {y}.price - {v} instead"],
        {"v": "<first Integer.ref()>", "w": "<second Integer.ref()>"}),
    "a rule whose head value nothing binds": (
        _rule_then_read(lambda m, n: m.where(n.y).define(n.y.price(n.v)),
                        lambda m, n: m.where(n.z.price > 0).select(n.z.sid)),
        RuleEvaluationError, ["define({y}.price({v}))", 'the primitive variable "{v}" is not bound'], {}),
    "a value variable stated as a fact": (
        lambda m, n: m.define(n.v), TypeError, ["got PrimitiveReference: {v}."], {}),
}

UNNAMED = {"y": "Sale.ref()", "z": "Sale.ref()", "a": "Acct.ref()", "v": "Integer.ref()", "w": "Integer.ref()"}
NAMED = {name: name for name in UNNAMED}


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    shop = _shop()
    yield shop
    shop[0].con.close()


@pytest.mark.parametrize("named", [True, False], ids=["named", "opened without names"])
@pytest.mark.parametrize("case", CASES)
def test_a_refusal_names_the_users_call_and_the_next_query_answers(shop, case, named):
    m, Sale, Acct, rels = shop
    program, error, said, told_apart = CASES[case]
    shown = NAMED if named else dict(UNNAMED, **told_apart)
    rules_before = list(m.datalog_rules)
    try:
        with pytest.raises(error) as refused:
            program(m, Names(Sale, Acct, rels, named))
    finally:
        for rule in list(m.datalog_rules):
            if not any(rule is kept for kept in rules_before):
                m.drop_rule(rule)
    text = str(refused.value)
    for fragment in said:
        assert fragment.format(**shown) in text, text
    # Neither a made-up name nor a stand-in call for the user's own.
    assert "val_ref_" not in text and not re.search(r"\b(likes|on_tagged|credits|rates_at)\(a, b", text), text
    # The model answers the next query as the stored rows do.
    y, v = Sale.ref(), Integer.ref()
    got = m.where(rels["likes"](y, v), y.price > 0).select(y.sid, y.price, v).to_df()
    want = m.con.execute("SELECT s.sid, s.price, l.v FROM rel_sale_v AS l JOIN sale AS s ON s.sid = l.source_id "
                         "WHERE s.price > 0").fetchall()
    assert sorted(plain_rows(got.itertuples(index=False))) == sorted(plain_rows(want))

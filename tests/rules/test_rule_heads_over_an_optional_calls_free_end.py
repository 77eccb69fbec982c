"""A rule's head over the end an optional call binds in its body, where that end is missing.

``m.where(knows(w, y), credits(y, a).optional())`` keeps every sale ``y`` some sale knows, with ``a`` missing
where ``y`` has no account. A head that needs ``a`` to name what it derives (an entity identified by it, alone or
beside ``y``; a pair of a relationship) derives nothing for such a row, as a load names no entity by a missing
identity; a head identified by ``y`` alone derives its entity there, the value it takes from ``a`` missing (a
value, or a link to the account). Each head is read through ``to_df()`` against hand SQL with a LEFT JOIN over
the stored tables, again after an account is written through ``m.con``.
"""

import warnings

import pytest

from kelvo_duckdb import Integer
from answer_rows import plain_rows
from sale_values_shop import sale_values_shop

CREDITS = [(1, 10), (2, 12), (4, 11), (5, 12)]  # one account each at most; sale 3 has none
KNOWS = [(1, 2), (2, 3), (3, 1), (4, 5), (3, 2)]  # sale 4 is known by no one
K, C = "rel_sale_knows_sale", "rel_sale_credits_acct"
# The rows of the body: each sale some sale knows, and its account or none.
BODY = f"SELECT DISTINCT k.target_id AS s, c.target_id AS a FROM {K} AS k LEFT JOIN {C} AS c ON c.source_id = k.target_id"


def _heads(m, Sale, Acct):
    """name: (the head over sale y and account a, the query reading what it derives, the oracle over BODY)."""
    Pair = m.Concept("Pair", identify_by={"s": Integer, "a": Integer})
    Held = m.Concept("Held", identify_by={"a": Integer})
    Mark = m.Concept("Mark", identify_by={"s": Integer})
    m.Property(f"{Mark} holds {Integer:acct}")
    Link = m.Concept("Link", identify_by={"s": Integer})
    m.Property(f"{Link} to {Acct:acc}")
    picks = m.Relationship(f"{Sale} picks {Acct}")
    p, h, k, n, s, b = Pair.ref(), Held.ref(), Mark.ref(), Link.ref(), Sale.ref(), Acct.ref()
    return {
        "an entity identified by the pair": (
            lambda y, a: Pair.new(s=y.sid, a=a.aid), m.select(p.s, p.a),
            f"SELECT s, a FROM ({BODY}) WHERE a IS NOT NULL"),
        "an entity identified by the end": (
            lambda y, a: Held.new(a=a.aid), m.select(h.a),
            f"SELECT DISTINCT a FROM ({BODY}) WHERE a IS NOT NULL"),
        "a pair of a relationship": (
            lambda y, a: picks(y, a), m.where(picks(s, b)).select(s.sid, b.aid),
            f"SELECT s, a FROM ({BODY}) WHERE a IS NOT NULL"),
        "an entity identified by the sale, a value of the end": (
            lambda y, a: Mark.new(s=y.sid, acct=a.aid), m.select(k.s, k.acct),
            f"SELECT s, a FROM ({BODY})"),
        "an entity identified by the sale, a link to the end": (
            lambda y, a: Link.new(s=y.sid, acc=a), m.select(n.s, n.acc),
            f"SELECT s, a FROM ({BODY})"),
    }


HEADS = ["an entity identified by the pair", "an entity identified by the end", "a pair of a relationship",
         "an entity identified by the sale, a value of the end", "an entity identified by the sale, a link to the end"]


@pytest.fixture
def shop(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, Sale, Acct, likes, credits = sale_values_shop("rule_heads_over_an_optional_end", [], CREDITS,
                                                         sales=(1, 2, 3, 4, 5))
    knows = m.Relationship(f"{Sale} knows {Sale}")
    m.define(*[knows(Sale.lookup(sid=a), Sale.lookup(sid=b)) for a, b in KNOWS])
    yield m, Sale, Acct, credits, knows
    m.con.close()


@pytest.mark.parametrize("form", ["relationship", "concept"])
@pytest.mark.parametrize("head", HEADS)
def test_a_head_over_the_missing_end_derives_what_its_identity_allows(shop, head, form):
    m, Sale, Acct, credits, knows = shop
    build, read, sql = _heads(m, Sale, Acct)[head]
    call = credits if form == "relationship" else Sale.credits
    y, w, a = Sale.ref(), Sale.ref(), Acct.ref()
    m.where(knows(w, y), call(y, a).optional()).define(build(y, a))

    def check():
        got = plain_rows(read.to_df().itertuples(index=False))
        assert got == plain_rows(m.con.execute(sql).fetchall())

    check()
    m.con.execute(f"INSERT INTO {C} (source_id, target_id) VALUES (3, 11)")  # sale 3 gets an account
    check()

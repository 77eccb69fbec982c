"""A rule giving one key two values says so, naming the rule and the key, and fails alone.

A relationship whose last place is a value keyed by the places before it (``{Sale} scored {Boolean:b} with
{Integer:n}`` holds one ``n`` for each sale and ``b``), a new entity's field (one ``Line`` of key ``k`` holds one
``n``) and a property hold one value for each key. A rule whose body gives a key two values (sale 3 is credited by
two shops, the value read from the shop) is refused when its relation is read, with the rule as written, the key
and what to write instead, and nothing of it is stored; another rule's relation still answers, and once the data
are mended through ``m.con`` every relation answers. Oracle: hand SQL over the stored tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Integer, Model
from kelvo_duckdb.derived_reads import RuleEvaluationError

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

CREDITS = [(1, 7), (2, 8), (3, 7), (3, 8)]


def _world():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rules_giving_one_key_two_values")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} has {Integer:amount}")
    m.Property(f"{Sale} has {Integer:doubled}")
    m.Property(f"{Sale} has {Integer:tally}")
    Shop = m.Concept("Shop", identify_by={"no": Integer})
    credits = m.Relationship(f"{Sale} credits {Shop}")
    scored = m.Relationship(f"{Sale} scored {Boolean:b} with {Integer:n}")
    Line = m.Concept("Line", identify_by={"k": Integer})
    m.Property(f"{Line} holds {Integer:n}")
    Pair = m.Concept("Pair", identify_by={"a": Integer, "c": Integer})
    m.Property(f"{Pair} holds {Integer:n}")
    m.define(*[Sale.new(sid=k, amount=10 * k) for k in (1, 2, 3)])
    m.define(*[Shop.new(no=n) for n in (7, 8)])
    m.define(*[credits(Sale.lookup(sid=s), Shop.lookup(no=h)) for s, h in CREDITS])
    return m, Sale, Shop, credits, scored, Line, Pair


def _ints(frame):
    return sorted(tuple(None if pd.isna(v) else (v if isinstance(v, bool) else int(v)) for v in row)
                  for row in frame.itertuples(index=False))


_CREDITED = "SELECT c.source_id, h.no FROM rel_sale_credits_shop AS c JOIN shop AS h ON h.no = c.target_id"

# name: (the head over a sale x credited by a shop k, how to read it back, the hand SQL of the rows it holds
# once every sale is credited by one shop, words the refusal holds)
CASES = {
    "a relationship's keyed value": (
        lambda w, x, k: w[4](x, True, k.no),
        lambda w: (lambda y, b, n: w[0].where(w[4](y, b, n)).select(y.sid, b, n))(
            w[1].ref(), Boolean.ref(), Integer.ref()),
        f"SELECT source_id, true, no FROM ({_CREDITED})",
        ["more than one value of its last place for (3, true)", "which holds one value for each of its other places",
         "(they give 7 and 8)", "aggregates.max(<value>).per(<the other places>)"]),
    "a new entity's field": (
        lambda w, x, k: w[5].new(k=x.sid, n=k.no),
        lambda w: (lambda r: w[0].select(r.k, r.n))(w[5].ref()),
        f"SELECT source_id, no FROM ({_CREDITED})",
        ["makes the Line of key 3 more than once with different values of n", "one value for each key"]),
    "a new entity's field, keyed by two fields": (
        lambda w, x, k: w[6].new(a=x.sid, c=1, n=k.no),
        lambda w: (lambda r: w[0].select(r.a, r.c, r.n))(w[6].ref()),
        f"SELECT source_id, 1, no FROM ({_CREDITED})",
        ["makes the Pair of key (3, 1) more than once with different values of n"]),
    "a property's value": (
        lambda w, x, k: x.tally(k.no),
        lambda w: (lambda y: w[0].where(y.tally > 0).select(y.sid, y.tally))(w[1].ref()),
        f"SELECT source_id, no FROM ({_CREDITED})",
        ["more than one value for the key 3"]),
}


def _doubled(m, Sale):
    y = Sale.ref()
    return _ints(m.where(y.doubled > 0).select(y.sid, y.doubled).to_df())


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("stated", ["before the data", "after the data"])
def test_a_rule_giving_a_key_two_values_is_refused_alone_until_the_data_agree(name, stated):
    head, read, oracle, words = CASES[name]
    world = _world()
    m, Sale, Shop, credits = world[:4]
    if stated == "before the data":
        m.con.execute("DELETE FROM rel_sale_credits_shop WHERE source_id = 3")
    x, k, z = Sale.ref(), Shop.ref(), Sale.ref()
    m.where(z.amount > 0).define(z.doubled(z.amount * 2))
    m.where(credits(x, k)).define(head(world, x, k))
    if stated == "before the data":
        # Read once while every key holds one value, then given a second through m.con.
        assert _ints(read(world).to_df()) == sorted(m.con.execute(oracle).fetchall())
        m.con.execute("INSERT INTO rel_sale_credits_shop VALUES (3, 7), (3, 8)")
    for _ in range(2):
        with pytest.raises(RuleEvaluationError) as refused:
            read(world).to_df()
        text = str(refused.value)
        assert "where(credits(Sale.ref(), Shop.ref())).define(" in text, text
        assert "Constraint Error" not in text and "duplicate key" not in text, text
        for said in words:
            assert said in text, text
        # The other rule answers meanwhile.
        assert _doubled(m, Sale) == sorted(m.con.execute("SELECT sid, amount * 2 FROM sale").fetchall())
    m.con.execute("DELETE FROM rel_sale_credits_shop WHERE source_id = 3 AND target_id = 8")
    assert _ints(read(world).to_df()) == sorted(m.con.execute(oracle).fetchall())
    assert _doubled(m, Sale) == sorted(m.con.execute("SELECT sid, amount * 2 FROM sale").fetchall())
    m.con.close()

"""A rule giving one key two values says so, naming the rule and the key, and fails alone.

A relationship whose last place is a value keyed by the places before it (``{Sale} scored {Boolean:b} with
{Integer:n}`` holds one ``n`` for each sale and ``b``), a new entity's field (one ``Line`` of key ``k`` holds one
``n``) and a property hold one value for each key. A rule whose body gives a key two values (sale 3 is credited by
two shops, the value read from the shop) is refused when its relation is read, with the rule as written, the key
and what to write instead, and nothing of it is stored; another rule's relation still answers, and once the data
are mended through ``m.con`` every relation answers. Two rules making one entity with different values of a
field are refused alike, naming both, until one of them is dropped or agrees. Oracle: hand SQL over the stored
tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Integer, Model, String
from kelvo_duckdb.derived_reads import RuleEvaluationError

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

CREDITS = [(1, 7), (2, 8), (3, 7), (3, 8)]


def _world(subtype=False):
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
    m.Property(f"{Shop} has {Integer:twice}")
    # Sale 3 a Special, kept in a table of its own.
    Special = m.Concept("Special", extends=[Sale]) if subtype else None
    m.define(*[Sale.new(sid=k, amount=10 * k) for k in ((1, 2) if subtype else (1, 2, 3))])
    if subtype:
        m.define(Special.new(sid=3, amount=30))
    m.define(*[Shop.new(no=n) for n in (7, 8)])
    m.define(*[credits(Sale.lookup(sid=s), Shop.lookup(no=h)) for s, h in CREDITS])
    return m, Sale, Shop, credits, scored, Line, Pair, Special


def _ints(frame):
    return sorted(tuple(None if pd.isna(v) else (v if isinstance(v, (bool, str)) else int(v)) for v in row)
                  for row in frame.itertuples(index=False))


_CREDITED = "SELECT c.source_id, h.no FROM rel_sale_credits_shop AS c JOIN shop AS h ON h.no = c.target_id"

# name: (the head over a sale x credited by a shop k, how to read it back, the hand SQL of the rows it holds
# once every sale is credited by one shop, words the refusal holds[, the concept of x, Sale unless named])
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
    "a relationship's keyed value, over a subtype's own bridge": (
        lambda w, x, k: w[4](x, True, k.no),
        lambda w: (lambda y, b, n: w[0].where(w[4](y, b, n)).select(y.sid, b, n))(
            w[7].ref(), Boolean.ref(), Integer.ref()),
        f"SELECT source_id, true, no FROM ({_CREDITED})",
        ["the rules give Special.n more than one value of its last place for (3, true)"], "Special"),
    "a property's value": (
        lambda w, x, k: x.tally(k.no),
        lambda w: (lambda y: w[0].where(y.tally > 0).select(y.sid, y.tally))(w[1].ref()),
        f"SELECT source_id, no FROM ({_CREDITED})",
        ["more than one value for the key 3"]),
}


def _doubled(m, Sale):
    y = Sale.ref()
    return _ints(m.where(y.doubled > 0).select(y.sid, y.doubled).to_df())


def _unrelated(world):
    """Another rule, and a check that it answers (against hand SQL). A head over every Sale is refused where a
    subtype keeps a table of its own: there it is a Shop's."""
    m, Sale, Shop = world[:3]
    if world[7] is None:
        z = Sale.ref()
        m.where(z.amount > 0).define(z.doubled(z.amount * 2))
        return lambda: _doubled(m, Sale) == sorted(m.con.execute("SELECT sid, amount * 2 FROM sale").fetchall())
    z = Shop.ref()
    m.where(z.no > 0).define(z.twice(z.no * 2))
    y = Shop.ref()
    return lambda: (_ints(m.where(y.twice > 0).select(y.no, y.twice).to_df())
                    == sorted(m.con.execute("SELECT no, no * 2 FROM shop").fetchall()))


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("stated", ["before the data", "after the data"])
def test_a_rule_giving_a_key_two_values_is_refused_alone_until_the_data_agree(name, stated):
    head, read, oracle, words, over = (CASES[name] + ("Sale",))[:5]
    world = _world(subtype=over == "Special")
    m, Sale, Shop, credits = world[:4]
    # A Special's credits are kept in the subtype's own bridge.
    bridge = "rel_%s_credits_shop" % over.lower()
    oracle = oracle.replace("rel_sale_credits_shop", bridge)
    if stated == "before the data":
        m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 3")
    x, k = world[7 if over == "Special" else 1].ref(), Shop.ref()
    answers = _unrelated(world)
    m.where(credits(x, k)).define(head(world, x, k))
    if stated == "before the data":
        # Read once while every key holds one value, then given a second through m.con.
        assert _ints(read(world).to_df()) == sorted(m.con.execute(oracle).fetchall())
        m.con.execute(f"INSERT INTO {bridge} VALUES (3, 7), (3, 8)")
    for _ in range(2):
        with pytest.raises(RuleEvaluationError) as refused:
            read(world).to_df()
        text = str(refused.value)
        assert "where(credits(%s.ref(), Shop.ref())).define(" % over in text, text
        assert "Constraint Error" not in text and "duplicate key" not in text, text
        for said in words:
            assert said in text, text
        # The other rule answers meanwhile.
        assert answers()
    m.con.execute(f"DELETE FROM {bridge} WHERE source_id = 3 AND target_id = 8")
    assert _ints(read(world).to_df()) == sorted(m.con.execute(oracle).fetchall())
    assert answers()
    m.con.close()


def _makers():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rules_making_one_entity_twice")
    Sale = m.Concept("Sale", identify_by={"sid": Integer})
    m.Property(f"{Sale} has {Integer:amount}")
    m.Property(f"{Sale} has {Integer:doubled}")
    Line = m.Concept("Line", identify_by={"k": Integer})
    m.Property(f"{Line} holds {Integer:n}")
    m.Property(f"{Line} holds {Integer:q}")
    Pair = m.Concept("Pair", identify_by={"a": Integer, "c": Integer})
    m.Property(f"{Pair} holds {Integer:n}")
    Tag = m.Concept("Tag", identify_by={"k": Integer})
    m.Property(f"{Tag} reads {String:label}")
    return m, Sale, Line, Pair, Tag


# name: (the head a rule over a sale x gives with a value v, how to read the entities back, the hand SQL of
# the rows one rule's value v gives over the sales of `amount > t`, the values of the two rules, words the
# refusal holds). Every sale is made by the first rule, sale 3 (amount 30) by the second as well.
MADE_TWICE = {
    "an entity's field": (
        lambda w, x, v: w[2].new(k=x.sid, n=v),
        lambda w: (lambda r: w[0].select(r.k, r.n))(w[2].ref()),
        "SELECT sid, {v} FROM sale WHERE amount > {t}", (1, 2),
        ["the rules give Line.n more than one value for the key 3: 1 by ", " and 2 by ",
         "a Line holds one value of n"]),
    "an entity keyed by two fields": (
        lambda w, x, v: w[3].new(a=x.sid, c=1, n=v),
        lambda w: (lambda r: w[0].select(r.a, r.c, r.n))(w[3].ref()),
        "SELECT sid, 1, {v} FROM sale WHERE amount > {t}", (1, 2),
        ["the rules give Pair.n more than one value for the key (3, 1): 1 by "]),
    "a text field": (
        lambda w, x, v: w[4].new(k=x.sid, label=v),
        lambda w: (lambda r: w[0].select(r.k, r.label))(w[4].ref()),
        "SELECT sid, '{v}' FROM sale WHERE amount > {t}", ("low", "high"),
        ["the rules give Tag.label more than one value for the key 3: 'low' by ", " and 'high' by "]),
}

# How the sales reach the rules: stated before them, or loaded after them (sale 3 last), as literal facts or
# a frame.
ROADS = ["stated before the rules", "literal facts after the rules", "a frame after the rules"]


def _load_sales(w, road, sids):
    m, Sale = w[:2]
    if road == "a frame after the rules":
        frame = m.data(pd.DataFrame({"sid": list(sids), "amount": [10 * k for k in sids]}))
        m.define(Sale.new(sid=frame.sid, amount=frame.amount))
    else:
        m.define(*[Sale.new(sid=k, amount=10 * k) for k in sids])


@pytest.mark.parametrize("views", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("way_out", ["drop the later rule", "drop the earlier rule", "restate the later to agree"])
@pytest.mark.parametrize("name", list(MADE_TWICE))
def test_two_rules_making_one_entity_with_two_values_are_refused_alone(name, way_out, road, views):
    head, read, oracle, (first, second), words = MADE_TWICE[name]
    w = _makers()
    m, Sale = w[:2]
    m.enable_fivm_bridge = views
    if road == "stated before the rules":
        _load_sales(w, road, (1, 2, 3))
    x, y, z = Sale.ref(), Sale.ref(), Sale.ref()
    m.where(z.amount > 0).define(z.doubled(z.amount * 2))
    m.where(x.amount > 0).define(head(w, x, first))
    m.where(y.amount > 20).define(head(w, y, second))
    every, big = (oracle.format(v=first, t=0), oracle.format(v=second, t=20))

    def unrelated_answers():
        d = Sale.ref()
        return (_ints(m.where(d.doubled > 0).select(d.sid, d.doubled).to_df())
                == sorted(m.con.execute("SELECT sid, amount * 2 FROM sale").fetchall()))

    if road != "stated before the rules":
        # While no sale is made by both rules, the entities answer; then sale 3 comes.
        _load_sales(w, road, (1, 2))
        assert _ints(read(w).to_df()) == sorted(m.con.execute(every).fetchall())
        _load_sales(w, road, (3,))
    for _ in range(2):
        with pytest.raises(RuleEvaluationError) as refused:
            read(w).to_df()
        text = str(refused.value)
        for said in words + ["where((Sale.ref().amount > 0)).define(", "where((Sale.ref().amount > 20)).define(",
                             "model.drop_rule(model.datalog_rules[1]) or model.drop_rule(model.datalog_rules[2])"]:
            assert said in text, text
        # The rule not involved answers, and so does the next statement.
        assert unrelated_answers()
        assert m.con.execute("SELECT count(*) FROM sale").fetchone()[0] == 3
    if way_out == "drop the later rule":
        m.drop_rule(m.datalog_rules[2])
    elif way_out == "drop the earlier rule":
        m.drop_rule(m.datalog_rules[1])
        every = big
    else:
        m.drop_rule(m.datalog_rules[2])
        v = Sale.ref()
        m.where(v.amount > 20).define(head(w, v, first))
    assert _ints(read(w).to_df()) == sorted(m.con.execute(every).fetchall())
    assert unrelated_answers()
    m.con.close()


# Two rules that make one entity agree: the same value, or each a field of its own.
AGREEING = {
    "the same value": (lambda w, x: w[2].new(k=x.sid, n=1), lambda w, y: w[2].new(k=y.sid, n=1),
                       "SELECT sid, 1, NULL FROM sale"),
    "a field each": (lambda w, x: w[2].new(k=x.sid, n=1), lambda w, y: w[2].new(k=y.sid, q=2),
                     "SELECT sid, 1, CASE WHEN amount > 20 THEN 2 END FROM sale"),
}


@pytest.mark.parametrize("views", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("name", list(AGREEING))
def test_two_rules_that_agree_on_an_entity_both_make_it(name, views):
    made_by_every, made_by_big, oracle = AGREEING[name]
    w = _makers()
    m, Sale, Line = w[:3]
    m.enable_fivm_bridge = views
    _load_sales(w, "stated before the rules", (1, 2, 3))
    x, y = Sale.ref(), Sale.ref()
    m.where(x.amount > 0).define(made_by_every(w, x))
    m.where(y.amount > 20).define(made_by_big(w, y))
    r = Line.ref()
    assert _ints(m.select(r.k, r.n, r.q).to_df()) == sorted(m.con.execute(oracle).fetchall())
    m.con.close()

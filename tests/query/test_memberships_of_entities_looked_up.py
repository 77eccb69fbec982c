"""``x.isin([C.lookup(...), ...])`` and ``x.not_in([...])`` over entities looked up by their identity: the entity
(or the one a key reaches) is one of those the lookups name, each lookup on its own, so that a lookup naming no
entity leaves the others' rows; over an identity of two fields (a text with a quote) and of one; as a filter,
negated, beside another filter, in a rule's body after a write through ``m.con``. Answers against SQL over the
stored tables."""

import pytest

from kelvo_duckdb.semantic_helpers import not_
from shop_sales import sales_where as _sids, shop_sales_model


def _model():
    return shop_sales_model("memberships_of_entities_looked_up")


@pytest.fixture(scope="module")
def shops(sovra_extension_path):
    m, Shop, Sale = _model()
    yield m, Shop, Sale
    m.con.close()


@pytest.fixture
def shops_afresh(sovra_extension_path):
    m, Shop, Sale = _model()
    yield m, Shop, Sale
    m.con.close()


def _keys(pairs):
    return "(" + ", ".join("('" + c.replace("'", "''") + f"', {n})" for c, n in pairs) + ")"


# name: (the condition on a sale x, the lookups' keys, the SQL condition over s and h). A lookup naming no entity
# (("nowhere", 1)) is in no set; a sale without a shop is in none and, as SQL's NOT IN, outside none.
CONDITIONS = {
    "two shops": (lambda x, L, keys: x.shop.isin([L(*k) for k in keys]),
                  [("O'Hare", 1), ("a  b", 1)], lambda keys: f"(h.city, h.no) IN {_keys(keys)}"),
    "one shop and one naming nothing": (lambda x, L, keys: x.shop.isin([L(*k) for k in keys]),
                                        [("nowhere", 1), ("O'Hare", 2)],
                                        lambda keys: f"(h.city, h.no) IN {_keys(keys)}"),
    "one shop": (lambda x, L, keys: x.shop.isin([L(*k) for k in keys]), [("O'Hare", 1)],
                 lambda keys: f"(h.city, h.no) IN {_keys(keys)}"),
    "not_in": (lambda x, L, keys: x.shop.not_in([L(*k) for k in keys]), [("O'Hare", 1), ("nowhere", 1)],
               lambda keys: f"s.shop_id IS NOT NULL AND (h.city, h.no) NOT IN {_keys(keys[:1])}"),
    "not_ of isin": (lambda x, L, keys: not_(x.shop.isin([L(*k) for k in keys])), [("a  b", 1)],
                     lambda keys: f"s.shop_id IS NOT NULL AND (h.city, h.no) NOT IN {_keys(keys)}"),
    "beside another filter": (lambda x, L, keys: (x.shop.isin([L(*k) for k in keys])) & (x.amount > 15),
                              [("O'Hare", 1), ("O'Hare", 2)],
                              lambda keys: f"(h.city, h.no) IN {_keys(keys)} AND s.amount > 15"),
}


@pytest.mark.parametrize("condition", CONDITIONS)
def test_a_membership_of_shops_looked_up(shops, condition):
    m, Shop, Sale = shops
    make, keys, sql = CONDITIONS[condition]
    x = Sale.ref()
    answer = m.where(make(x, lambda c, n: Shop.lookup(city=c, no=n), keys)).select(x.sid).to_df()
    assert sorted(answer.sid) == _sids(m.con, sql(keys))


@pytest.mark.parametrize("method, sids, where", [
    ("isin", [1, 4, 99], "s.sid IN (1, 4)"),
    ("not_in", [2, 99], "s.sid NOT IN (2)"),
])
def test_a_membership_of_the_entity_itself_among_entities_looked_up(shops, method, sids, where):
    m, _, Sale = shops
    x = Sale.ref()
    answer = m.where(getattr(x, method)([Sale.lookup(sid=k) for k in sids])).select(x.sid).to_df()
    assert sorted(answer.sid) == _sids(m.con, where)


def test_a_rule_over_shops_looked_up_follows_a_write_through_the_connection(shops_afresh):
    m, Shop, Sale = shops_afresh
    x = Sale.ref()
    m.where(x.shop.isin([Shop.lookup(city="O'Hare", no=2), Shop.lookup(city="nowhere", no=3)])).define(
        x.marked(1))
    y = Sale.ref()
    query = m.where(y.marked == 1).select(y.sid)
    where = "(h.city, h.no) IN (('O''Hare', 2))"
    assert sorted(query.to_df().sid) == _sids(m.con, where) == [2]
    m.con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'O''Hare' AND no = 2) WHERE sid = 5")
    assert sorted(query.to_df().sid) == _sids(m.con, where) == [2, 5]


def test_lookups_beside_other_values_are_refused_naming_the_call(shops):
    _, Shop, Sale = shops
    x = Sale.ref()
    with pytest.raises(TypeError, match=r"isin\(\) was given entities looked up .* beside other values"):
        x.shop.isin([Shop.lookup(city="O'Hare", no=1), "O'Hare_1"])

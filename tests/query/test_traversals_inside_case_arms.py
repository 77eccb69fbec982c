"""A traversal (``x.shop.no``, ``x.shop.owner.no``) or a look-up (``Shop.lookup(...).sign``) that a query reads
only inside the arms of a case chain (``m.where(c).select(v) | ... | default``) is an optional source of the
query's rows: where it reaches nothing (a sale without a shop, a shop without an owner, a look-up naming no
shop) the arm's condition does not hold or its value is missing, and the chain gives the next arm's value;
no row is dropped. Through a selected value, a condition reading the chain and rules (a head and a body),
also after writes through ``m.con``. Answers against SQL over the stored tables, left-joined."""

import pytest

from kelvo_duckdb import Integer, count
from kelvo_duckdb.semantic_helpers import not_, not_sql
from shop_sales import shop_sales_model

# Shop (city, no): its owner's number; shop ("a  b", 1) has none, and sale 5 has no shop.
OWNERS = {("O'Hare", 1): 7, ("O'Hare", 2): 3}


def _model():
    m, Shop, Sale = shop_sales_model("traversals_inside_case_arms")
    Owner = m.Concept("Owner", identify_by={"no": Integer})
    m.Property(f"{Shop} belongs to {Owner:owner}")
    m.define(*[Owner.new(no=n) for n in sorted(set(OWNERS.values()))])
    m.define(*[Shop.lookup(city=c, no=n).owner(Owner.lookup(no=o)) for (c, n), o in OWNERS.items()])
    return m, Shop, Sale


@pytest.fixture(scope="module")
def world(sovra_extension_path):
    m, Shop, Sale = _model()
    yield m, Shop, Sale
    m.con.close()


@pytest.fixture
def world_afresh(sovra_extension_path):
    m, Shop, Sale = _model()
    yield m, Shop, Sale
    m.con.close()


def _rows(con, value):
    """(sid, the SQL value over the sale ``s``, its shop ``h`` and the shop's owner ``o``) of each sale."""
    rows = con.execute(
        f"SELECT s.sid, {value} FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id "
        "LEFT JOIN owner AS o ON o.no = h.owner_id ORDER BY 1")
    return [tuple(r) for r in rows.fetchall()]


def _rows_beside(con, value, named):
    """(sid, the SQL value) of each sale beside each shop ``l`` the SQL condition ``named`` keeps."""
    rows = con.execute(
        f"SELECT s.sid, {value} FROM sale AS s LEFT JOIN shop AS h ON h.id = s.shop_id "
        f"LEFT JOIN owner AS o ON o.no = h.owner_id CROSS JOIN (SELECT * FROM shop WHERE {named}) AS l ORDER BY 1, 2")
    return [tuple(r) for r in rows.fetchall()]


def _case(value, *arms):
    return "CASE " + " ".join(f"WHEN {c} THEN {v}" for c, v in arms) + f" ELSE {value} END"


OHARE_1 = "(SELECT no FROM shop WHERE city = 'O''Hare' AND no = 1)"

# name: (the chain of a sale x, given the model, Shop and x; its SQL over s, h and o). A comparison with a
# missing value is unknown, so its arm does not hold, nor does a negation of it (as SQL's NOT).
CHAINS = {
    "a traversal compared": (
        lambda m, S, x: m.where(x.shop.no > 1).select(1) | 0, _case(0, ("h.no > 1", 1))),
    "not_ of a traversal compared": (
        lambda m, S, x: m.where(not_(x.shop.no > 1)).select(1) | 0, _case(0, ("NOT (h.no > 1)", 1))),
    "not_sql of a traversal compared": (
        lambda m, S, x: m.where(not_sql(x.shop.sign == "north")).select(1) | 0,
        _case(0, ("NOT (h.sign = 'north')", 1))),
    "a traversal of two steps": (
        lambda m, S, x: m.where(x.shop.owner.no > 5).select(1) | 0, _case(0, ("o.no > 5", 1))),
    "not_ of a traversal of two steps": (
        lambda m, S, x: m.where(not_(x.shop.owner.no > 5)).select(1) | 0, _case(0, ("NOT (o.no > 5)", 1))),
    "a traversal beside a condition of the row": (
        lambda m, S, x: m.where(x.shop.no > 1, x.amount > 5).select(1) | 0,
        _case(0, ("h.no > 1 AND s.amount > 5", 1))),
    "a traversal in an arm's junction": (
        lambda m, S, x: m.where((x.shop.no > 1) | (x.amount > 45)).select(1) | 0,
        _case(0, ("h.no > 1 OR s.amount > 45", 1))),
    "a traversal, then another arm": (
        lambda m, S, x: m.where(x.shop.no > 1).select(1) | m.where(x.amount > 45).select(2) | 0,
        _case(0, ("h.no > 1", 1), ("s.amount > 45", 2))),
    "a traversal compared with a value looked up": (
        lambda m, S, x: m.where(x.shop.no > S.lookup(city="O'Hare", no=1).no).select(1) | 0,
        _case(0, (f"h.no > {OHARE_1}", 1))),
    "not_ of a traversal compared with a value looked up": (
        lambda m, S, x: m.where(not_(x.shop.no > S.lookup(city="O'Hare", no=1).no)).select(1) | 0,
        _case(0, (f"NOT (h.no > {OHARE_1})", 1))),
    # Naming no shop, the comparison is false and its negation holds on every row.
    "not_ of a traversal compared with a value looked up, naming none": (
        lambda m, S, x: m.where(not_(x.shop.owner.no > S.lookup(city="nowhere", no=1).no)).select(1) | 0, "1"),
    "the arm's value a traversal": (
        lambda m, S, x: m.where(x.amount > 15).select(x.shop.no) | -1,
        "coalesce(CASE WHEN s.amount > 15 THEN h.no END, -1)"),
    "the arm's value a traversal of two steps": (
        lambda m, S, x: m.where(x.amount > 15).select(x.shop.owner.no) | -1,
        "coalesce(CASE WHEN s.amount > 15 THEN o.no END, -1)"),
    "the arm's value and condition traversals": (
        lambda m, S, x: m.where(x.shop.no == 1).select(x.shop.owner.no) | m.where(x.amount > 45).select(2) | 0,
        "coalesce(CASE WHEN h.no = 1 THEN o.no END, CASE WHEN s.amount > 45 THEN 2 END, 0)"),
    "the arm's value a look-up's": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="O'Hare", no=2).no) | -1,
        _case(-1, ("s.amount > 15", 2))),
    "the arm's value a look-up's, naming none": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="nowhere", no=1).no) | -1, "-1"),
    "the arm's value a look-up's arithmetic, naming none": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="nowhere", no=1).no + 10)
        | m.where(x.amount > 35).select(2) | 0, _case(0, ("s.amount > 35", 2))),
    "the arm's value a look-up's text": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="O'Hare", no=1).sign) | "none",
        _case("'none'", ("s.amount > 15", "'north'"))),
    "the arm's value a look-up's text, naming none": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="nowhere", no=1).sign) | "none", "'none'"),
    "the arm's value a look-up's missing text": (
        lambda m, S, x: m.where(x.amount > 15).select(S.lookup(city="a  b", no=1).sign) | "none", "'none'"),
    "the arm's condition and value a look-up's, naming none": (
        lambda m, S, x: (m.where(x.shop == (h := S.lookup(city="nowhere", no=1))).select(h.no) | -1), "-1"),
    "the arm's condition and value a look-up's": (
        lambda m, S, x: (m.where(x.shop == (h := S.lookup(city="O'Hare", no=1))).select(h.no) | -1),
        _case(-1, ("h.city = 'O''Hare' AND h.no = 1", 1))),
}



@pytest.mark.parametrize("chain", CHAINS)
def test_a_selected_chain_keeps_the_rows_its_arms_reach_nothing_from(world, chain):
    m, Shop, Sale = world
    make, sql = CHAINS[chain]
    x = Sale.ref()
    answer = m.select(x.sid, make(m, Shop, x).alias("v")).to_df()
    assert sorted((int(k), v.item() if hasattr(v, "item") else v) for k, v in zip(answer.sid, answer.v)) == (
        _rows(m.con, sql))


@pytest.mark.parametrize("chain", CHAINS)
def test_a_condition_reading_the_chain_keeps_the_rows_of_its_value(world, chain):
    m, Shop, Sale = world
    make, sql = CHAINS[chain]
    expected = _rows(m.con, sql)
    x = Sale.ref()
    for value in sorted({v for _, v in expected}):
        kept = m.where(make(m, Shop, x) == value).select(x.sid).to_df()
        assert sorted(kept.sid) == [k for k, v in expected if v == value], value


# The other ways a condition reads the chain: (the sids kept, given the model, the chain and x; a value).
CONDITION_FORMS = {
    "a negation of the other values": lambda m, chain, x, v: m.where(not_(chain != v)).select(x.sid),
    "an arm of a junction": lambda m, chain, x, v: m.where((chain == v) | (x.sid < 0)).select(x.sid),
    "beside a condition of the row": lambda m, chain, x, v: m.where(chain == v, x.amount > 25).select(x.sid),
    "a count of the rows kept": lambda m, chain, x, v: m.where(chain == v).select(count(x).alias("sid")),
}
FORM_CHAINS = ["a traversal compared", "the arm's value a look-up's text", "the arm's value a look-up's text, naming none",
               "the arm's value a look-up's missing text", "the arm's condition and value a look-up's, naming none"]


@pytest.mark.parametrize("form", CONDITION_FORMS)
@pytest.mark.parametrize("chain", FORM_CHAINS)
def test_the_other_forms_of_a_condition_reading_the_chain(world, chain, form):
    m, Shop, Sale = world
    make, sql = CHAINS[chain]
    expected = _rows(m.con, sql)
    x = Sale.ref()
    for value in sorted({v for _, v in expected}):
        kept = [k for k, v in expected if v == value and (form != "beside a condition of the row" or k > 2)]
        answer = sorted(CONDITION_FORMS[form](m, make(m, Shop, x), x, value).to_df().sid)
        assert answer == ([len(kept)] if form == "a count of the rows kept" else kept), value


def test_a_condition_reading_a_look_up_naming_several_entities(world):
    m, Shop, Sale = world
    x = Sale.ref()
    chain = m.where(x.amount > 15).select(Shop.lookup(city="O'Hare").sign) | "none"
    for value in ("north", "south", "none"):
        kept = m.where(chain == value).select(x.sid).to_df()
        # A row for each entity named, as where the look-up is a variable of the query.
        assert sorted(kept.sid) == sorted([k for k, v in _rows_beside(
            m.con, "CASE WHEN s.amount > 15 THEN l.sign ELSE 'none' END", "city = 'O''Hare'") if v == value]), value


def test_a_look_up_naming_several_entities_gives_a_row_for_each(world):
    m, Shop, Sale = world
    x = Sale.ref()
    chain = m.where(x.amount > 15).select(Shop.lookup(city="O'Hare").no) | -1
    answer = m.select(x.sid, chain.alias("v")).to_df()
    assert sorted(zip(answer.sid, answer.v)) == _rows_beside(
        m.con, "CASE WHEN s.amount > 15 THEN l.no ELSE -1 END", "city = 'O''Hare'")


def _write(con):
    """Sale 5 gets shop ("a  b", 1), which gets the owner 3; shop ("O'Hare", 2) loses its owner."""
    con.execute("UPDATE sale SET shop_id = (SELECT id FROM shop WHERE city = 'a  b') WHERE sid = 5")
    con.execute("UPDATE shop SET owner_id = 3 WHERE city = 'a  b'")
    con.execute("UPDATE shop SET owner_id = NULL WHERE city = 'O''Hare' AND no = 2")


RULE_CHAINS = ["not_ of a traversal compared", "not_ of a traversal of two steps", "a traversal, then another arm",
               "the arm's value a traversal of two steps", "the arm's value and condition traversals",
               "not_ of a traversal compared with a value looked up", "the arm's value a look-up's",
               "the arm's value a look-up's, naming none", "the arm's value a look-up's arithmetic, naming none",
               "the arm's condition and value a look-up's"]


@pytest.mark.parametrize("chain", RULE_CHAINS)
def test_a_rule_heading_a_chain_follows_a_write(world_afresh, chain):
    m, Shop, Sale = world_afresh
    make, sql = CHAINS[chain]
    x = Sale.ref()
    m.where(x.amount > 0).define(x.marked(make(m, Shop, x)))
    z = Sale.ref()
    query = m.select(z.sid, z.marked)
    assert sorted(map(tuple, query.to_df().values.tolist())) == _rows(m.con, sql)
    _write(m.con)
    assert sorted(map(tuple, query.to_df().values.tolist())) == _rows(m.con, sql)


@pytest.mark.parametrize("chain", RULE_CHAINS)
def test_a_rule_whose_body_reads_a_chain_follows_a_write(world_afresh, chain):
    m, Shop, Sale = world_afresh
    make, sql = CHAINS[chain]
    x = Sale.ref()
    m.where(make(m, Shop, x) == 0).define(x.marked(1))
    z = Sale.ref()
    query = m.where(z.marked == 1).select(z.sid)
    assert sorted(query.to_df().sid) == [k for k, v in _rows(m.con, sql) if v == 0]
    _write(m.con)
    assert sorted(query.to_df().sid) == [k for k, v in _rows(m.con, sql) if v == 0]

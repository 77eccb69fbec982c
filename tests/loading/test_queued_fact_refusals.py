"""A queued fact whose look-up define() cannot answer (a rule creates entities of its target, so the entity
may exist only once the rules ran) is written when the model settles before the next statement. When that
write is refused, the fact fails alone: the define() call's facts are kept as a refusal, nothing of them
written, and the refusal is told once, by the first statement that reads a table they write, naming the
define() call and the fact as written and what to do. Every other statement answers, and so does the
statement that was told, asked again. A frame with a look-up is written (or refused) by its own define().

The oracle is plain SQL on the model's connection: the rows the rule derives are worked out from the
product table by hand, the facts' tables read as they stand.
"""

import itertools
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.fact_refusals import FactRefused


@pytest.fixture
def market():
    m = Model("market")
    Product = m.Concept("Product", identify_by={"id": Integer})
    Company = m.Concept("Company", identify_by={"id": Integer})
    Shop = m.Concept("Shop", identify_by={"id": Integer})
    Gadget = m.Concept("Gadget", extends=[Product])
    Branch = m.Concept("Branch", identify_by={"id": Integer, "region": String})
    m.Property(f"{Product} has {String:name}")
    m.Property(f"{Product} made by {Company:maker}")
    m.Property(f"{Company} in {String:city}")
    sold_by = m.Relationship(f"{Product} sold by {Company}")
    more = {"Gadget": Gadget, "Branch": Branch, "shipped_by": m.Relationship(f"{Gadget} shipped by {Company}"),
            "stocked_at": m.Relationship(f"{Product} stocked at {Branch}")}
    m.define(Product.new(id=1, name="a"), Product.new(id=2, name="b"), Company.new(id=10, city="oslo"),
             Company.new(id=11, city="oslo"), Shop.new(id=7))
    p = Product.ref("p")
    # Companies a rule creates: a look-up of one is answered only when the queue is written.
    m.where(p.id > 0).define(Company.new(id=p.id + 100))
    m.where(p.id > 0).define(Branch.new(id=p.id, region="n"))
    yield m, Product, Company, Shop, sold_by, more
    try:
        m.close()
    except FactRefused:  # a refusal no statement read is told by close(), once
        m.close()


def _bridge(sold_by):
    return '"' + sold_by.bridge_for("Product").table_name + '"'


def _fact_rows(m, sold_by):
    """What the facts could have written: the products with their names and makers, the gadgets and the
    rows of the bridges."""
    bridges = [_bridge(sold_by), "rel_gadget_shipped_by_company", "rel_product_stocked_at_branch"]
    return ([m.con.execute("SELECT id, name, maker_id FROM product ORDER BY id").fetchall(),
             m.con.execute("SELECT id FROM gadget ORDER BY id").fetchall()]
            + [sorted(m.con.execute("SELECT * FROM " + table).fetchall()) for table in bridges])


def _sorted_rows(df):
    return sorted(map(tuple, df.itertuples(index=False)))


def _create(written):
    return "Create the entity first (" + written + ")"


# (the facts of one define(), what the refusal says of the fact as written, the tables the facts write)
FACTS = {
    "relationship call": (
        lambda P, C, sold_by, more: [sold_by(P.lookup(id=1), C.lookup(id=99))],
        ("sold_by(Product.lookup(id=1), Company.lookup(id=99)): no Company row matches (id=99)", 
         _create("Company.new(id=99)")), {"bridge"}),
    "property call on a look-up": (
        lambda P, C, sold_by, more: [P.lookup(id=2).maker(C.lookup(id=98))],
        ("maker(Product.lookup(id=2), Company.lookup(id=98)): no Company row matches (id=98)", 
         _create("Company.new(id=98)")), {"product"}),
    "comparison on a look-up": (
        lambda P, C, sold_by, more: [P.lookup(id=2).maker == C.lookup(id=98)],
        ("maker(Product.lookup(id=2), Company.lookup(id=98)): no Company row matches (id=98)", 
         _create("Company.new(id=98)")), {"product"}),
    "property call through the concept": (
        lambda P, C, sold_by, more: [P.maker(P.lookup(id=1), C.lookup(id=97))],
        ("no Company row matches (id=97)", 
         _create("Company.new(id=97)")), {"product"}),
    "literal facts, one refused": (
        lambda P, C, sold_by, more: [sold_by(P.lookup(id=1), C.lookup(id=101)),
                                     sold_by(P.lookup(id=2), C.lookup(id=96))],
        ("sold_by(Product.lookup(id=2), Company.lookup(id=96)): no Company row matches (id=96)", 
         _create("Company.new(id=96)")), {"bridge"}),
    "a look-up matching several": (
        lambda P, C, sold_by, more: [sold_by(P.lookup(id=1), C.lookup(city="oslo"))],
        ("sold_by(Product.lookup(id=1), Company.lookup(city='oslo')): the lookup (city='oslo') matches 2",
         "Look the entity up by its identity fields"), {"bridge"}),
    "a link of a new subtype entity": (
        lambda P, C, sold_by, more: [sold_by(P.lookup(id=1), C.lookup(id=101)),
                                     more["Gadget"].new(id=3).sold_by(C.lookup(id=95))],
        ("sold_by(Gadget.new(id=3), Company.lookup(id=95)): no Company row matches (id=95)",
         _create("Company.new(id=95)"), "Gadget.new(id=3).sold_by(Company.lookup(id=95))"), {"bridge", "product"}),
    "a link of the subtype's own relationship": (
        lambda P, C, sold_by, more: [P.lookup(id=2).name("q"), more["Gadget"].new(id=4).shipped_by(C.lookup(id=94))],
        ("shipped_by(Gadget.new(id=4), Company.lookup(id=94)): no Company row matches (id=94)",
         _create("Company.new(id=94)")), {"product", "own bridge"}),
    "a look-up by a two-field key": (
        lambda P, C, sold_by, more: [P.lookup(id=2).name("q"),
                                     more["stocked_at"](P.lookup(id=1), more["Branch"].lookup(id=5, region="s"))],
        ("no Branch row matches (id=5, region='s')", _create("Branch.new(id=5, region='s')")), {"product"}),
}


def _unrelated_query(m, Product, Company, Shop, sold_by):
    return _sorted_rows(m.select(Shop.ref("s").id).to_df())


def _create_table(m, Product, Company, Shop, sold_by):
    table = "t" + str(next(_TABLES))
    m.con.execute("CREATE TABLE " + table + "(x INT)")
    m.con.execute("INSERT INTO " + table + " VALUES (3), (4)")
    return m.con.execute("SELECT sum(x) FROM " + table).fetchall()


_TABLES = itertools.count()


def _rule_derived_query(m, Product, Company, Shop, sold_by):
    return _sorted_rows(m.select(Company.ref("c").id).to_df())


def _product_query(m, Product, Company, Shop, sold_by):
    p = Product.ref("q")
    return _sorted_rows(m.where(p.id > 0).select(p.id, p.name).to_df())


def _product_union(m, Product, Company, Shop, sold_by):
    p = Product.ref("u")
    return _sorted_rows(m.union(m.where(p.id == 1).select(p.id), m.where(p.id == 2).select(p.id)).to_df())


def _bridge_statement(m, Product, Company, Shop, sold_by):
    return sorted(m.con.execute("SELECT * FROM " + _bridge(sold_by)).fetchall())


def _own_bridge_statement(m, Product, Company, Shop, sold_by):
    return m.con.execute("SELECT * FROM rel_gadget_shipped_by_company").fetchall()


def _cursor_statement(m, Product, Company, Shop, sold_by):
    with m.con.cursor() as cursor:
        return cursor.execute("SELECT id, name FROM product ORDER BY id").fetchall()


def _cursors_cursor_statement(m, Product, Company, Shop, sold_by):
    with m.con.cursor() as cursor, cursor.cursor() as inner:
        return sorted(inner.execute("SELECT * FROM " + _bridge(sold_by)).fetchall())


# (the next statement, its answer by plain SQL (asked before the facts are stated), the table it reads of
# those the facts write)
NEXT = {
    "an unrelated query": (_unrelated_query, "SELECT id FROM shop ORDER BY id", None),
    "CREATE TABLE through m.con": (_create_table, "SELECT 7", None),
    # The rule's companies worked out by hand from the products.
    "a query of what a rule derives": (
        _rule_derived_query, "SELECT 10 UNION ALL SELECT 11 UNION ALL SELECT id + 100 FROM product ORDER BY 1", None),
    "a query of the products": (_product_query, "SELECT id, name FROM product ORDER BY id", "product"),
    "a union of queries of the products": (_product_union, "SELECT id FROM product ORDER BY id", "product"),
    "a statement reading the bridge": (_bridge_statement, "SELECT * FROM %s WHERE false",
                                       "bridge"),
    "a statement reading a subtype's own bridge": (
        _own_bridge_statement, "SELECT * FROM rel_gadget_shipped_by_company", "own bridge"),
    "a cursor's statement": (_cursor_statement, "SELECT id, name FROM product ORDER BY id", "product"),
    "a statement of a cursor's cursor": (_cursors_cursor_statement, "SELECT * FROM %s WHERE false", "bridge"),
}


@pytest.mark.parametrize("next_statement, by_hand, reads", NEXT.values(), ids=NEXT.keys())
@pytest.mark.parametrize("facts, said, writes", FACTS.values(), ids=FACTS.keys())
def test_a_refused_queued_fact_fails_alone(market, facts, said, writes, next_statement, by_hand, reads):
    m, Product, Company, Shop, sold_by, more = market
    before = _fact_rows(m, sold_by)
    expected = m.con.execute(by_hand.replace("%s", _bridge(sold_by))).fetchall()
    m.define(*facts(Product, Company, sold_by, more))
    if reads not in writes:
        assert next_statement(m, Product, Company, Shop, sold_by) == expected
    # The first statement that reads what the facts write is told, once; asked again, it answers.
    first_read = next_statement if reads in writes else lambda *_: _fact_rows(m, sold_by)
    with pytest.raises(FactRefused) as told:
        first_read(m, Product, Company, Shop, sold_by)
    text = str(told.value)
    assert text.startswith("define(...) at ") and "test_queued_fact_refusals.py:" in text.splitlines()[0]
    assert all(part in text for part in said), text
    assert "Nothing of that define(" in text and "state the facts again with m.define(...)" in text
    assert "Company_" not in text and "Product_" not in text
    assert next_statement(m, Product, Company, Shop, sold_by) == expected
    # Nothing of the define() was written, the other facts of the same call neither.
    assert _fact_rows(m, sold_by) == before


@pytest.mark.parametrize("rules_first", [True, False], ids=["rule before the load", "rule after the load"])
def test_a_frame_with_a_look_up_is_written_or_refused_by_its_define(market, rules_first):
    m, Product, Company, Shop, sold_by, more = market
    if not rules_first:
        m.drop_rule(m.datalog_rules[0])
        m.define(Company.new(id=101))
    frame = pd.DataFrame({"a": [1, 2], "c": [101, 99]})
    f = m.data(frame)
    with pytest.raises(ValueError) as refused:
        m.define(sold_by(Product.lookup(id=f.a), Company.lookup(id=f.c)))
    text = str(refused.value)
    assert "sold_by(Product.lookup(id=<column 'a'>), Company.lookup(id=<column 'c'>))" in text
    assert "no Company row matches (column 'c'=99)" in text and _create("Company.new(id=99)") in text
    assert m.con.execute("SELECT count(*) FROM " + _bridge(sold_by)).fetchone() == (0,)
    # The statements after it answer, and the frame without the missing company loads at once.
    good = m.data(frame[frame.c != 99])
    m.define(sold_by(Product.lookup(id=good.a), Company.lookup(id=good.c)))
    if not rules_first:
        p = Product.ref("p")
        m.where(p.id > 0).define(Company.new(id=p.id + 100))
    assert m.con.execute("SELECT * FROM " + _bridge(sold_by)).fetchall() == [(1, 101)]
    c = Company.ref("c")
    assert _sorted_rows(m.select(c.id).to_df()) == m.con.execute(
        "SELECT 10 UNION SELECT 11 UNION SELECT 101 UNION SELECT id + 100 FROM product ORDER BY 1").fetchall()


def test_other_define_calls_queued_beside_a_refused_one_are_written(market):
    m, Product, Company, Shop, sold_by, more = market
    m.define(sold_by(Product.lookup(id=1), Company.lookup(id=101)))
    m.define(sold_by(Product.lookup(id=2), Company.lookup(id=95)))
    m.define(Product.lookup(id=2).maker(Company.lookup(id=102)))
    assert m.con.execute("SELECT id, maker_id FROM product ORDER BY id").fetchall() == [(1, None), (2, 102)]
    with pytest.raises(FactRefused, match=r"Company\.lookup\(id=95\)\): no Company row matches \(id=95\)"):
        m.con.execute("SELECT * FROM " + _bridge(sold_by))
    assert m.con.execute("SELECT * FROM " + _bridge(sold_by)).fetchall() == [(1, 101)]


def test_while_the_rules_fail_a_queued_fact_waits_for_them_untold(market):
    m, Product, Company, Shop, sold_by, more = market
    # A rule its evaluation refuses (the second product's shop id overflows): the rules' companies are
    # not there, so a look-up of one (101) cannot be told from a look-up of no company (93).
    p = Product.ref("p")
    m.where(p.id > 0).define(Shop.new(id=p.id * 9223372036854775807))
    m.define(sold_by(Product.lookup(id=1), Company.lookup(id=101)))
    m.define(sold_by(Product.lookup(id=2), Company.lookup(id=93)))
    for _ in range(2):
        assert m.con.execute("SELECT * FROM " + _bridge(sold_by)).fetchall() == []
        assert m.con.execute("SELECT id, name FROM product ORDER BY id").fetchall() == [(1, "a"), (2, "b")]
        with pytest.raises(RuntimeError, match="Overflow in multiplication"):
            m.con.execute("SELECT * FROM shop")
    # Once the rules evaluate, the good fact is written and the bad one told, once.
    m.drop_rule(m.datalog_rules[-1])
    with pytest.raises(FactRefused, match=r"Company\.lookup\(id=93\)\): no Company row matches \(id=93\)"):
        m.con.execute("SELECT * FROM " + _bridge(sold_by))
    assert m.con.execute("SELECT * FROM " + _bridge(sold_by)).fetchall() == [(1, 101)]
    assert _sorted_rows(m.select(Shop.ref("s").id).to_df()) == [(7,)]


def test_a_refusal_no_statement_read_is_told_by_the_check_and_by_close(market):
    m, Product, Company, Shop, sold_by, more = market
    m.define(sold_by(Product.lookup(id=1), Company.lookup(id=94)))
    m.define(Product.lookup(id=1).maker(Company.lookup(id=93)))
    assert m.con.execute("SELECT count(*) FROM shop").fetchone() == (1,)
    with pytest.raises(FactRefused, match=r"no Company row matches \(id=94\)"):
        m.check_requirements()
    with pytest.raises(FactRefused, match=r"no Company row matches \(id=93\)"):
        m.close()
    assert not m.closed
    m.close()
    assert m.closed


def test_a_refusal_never_told_is_reported_at_exit():
    program = textwrap.dedent("""
        from kelvo_duckdb import Integer, Model
        m = Model("gone")
        Product = m.Concept("Product", identify_by={"id": Integer})
        Company = m.Concept("Company", identify_by={"id": Integer})
        m.Property(f"{Product} made by {Company:maker}")
        m.define(Product.new(id=1))
        p = Product.ref("p")
        m.where(p.id > 0).define(Company.new(id=p.id + 100))
        m.define(Product.lookup(id=1).maker(Company.lookup(id=92)))
        print(m.con.execute("SELECT 40 + 2").fetchone()[0])
    """)
    ran = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0 and ran.stdout.strip() == "42"
    assert "sovra: facts stated with define() on model 'gone' were refused" in ran.stderr
    assert "at interpreter exit" in ran.stderr
    assert "maker(Product.lookup(id=1), Company.lookup(id=92)): no Company row matches (id=92)" in ran.stderr


# (a fact of particular entities, stated by call and by comparison; the products' rows it leaves)
WRITTEN = {
    "a value of a look-up": (
        lambda P, C, f: P.lookup(id=2).name("z"), lambda P, C, f: P.lookup(id=2).name == "z",
        [(1, "a", None), (2, "z", None)]),
    "an entity of a look-up": (
        lambda P, C, f: P.lookup(id=2).maker(C.lookup(id=10)), lambda P, C, f: P.lookup(id=2).maker == C.lookup(id=10),
        [(1, "a", None), (2, "b", 10)]),
    "a rule's entity of a look-up": (
        lambda P, C, f: P.lookup(id=1).maker(C.lookup(id=102)),
        lambda P, C, f: P.lookup(id=1).maker == C.lookup(id=102),
        [(1, "a", 102), (2, "b", None)]),
    "values of a frame's look-ups": (
        lambda P, C, f: P.lookup(id=f.a).name(f.n), lambda P, C, f: P.lookup(id=f.a).name == f.n,
        [(1, "x", None), (2, "y", None)]),
}


@pytest.mark.parametrize("form", ["call", "comparison"])
@pytest.mark.parametrize("by_call, by_comparison, rows", WRITTEN.values(), ids=WRITTEN.keys())
def test_a_fact_stated_by_comparison_is_written_as_its_call(market, by_call, by_comparison, rows, form):
    m, Product, Company, Shop, sold_by, more = market
    frame = m.data(pd.DataFrame({"a": [1, 2], "n": ["x", "y"]}))
    m.define((by_call if form == "call" else by_comparison)(Product, Company, frame))
    assert m.con.execute("SELECT id, name, maker_id FROM product ORDER BY id").fetchall() == rows
    p = Product.ref("p")
    assert _sorted_rows(m.where(p.id > 0).select(p.id, p.name).to_df()) == [r[:2] for r in rows]

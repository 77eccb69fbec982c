"""The bulk fact loader: dispatch, entity creation, bridge rows and concept rows."""

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import loader, loader_helpers
from kelvo_duckdb.loader import _reset_traversal_cache, get_concept_class, load_facts
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import String
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.wrapper import DataFrameWrapper, TableWrapper


@pytest.fixture
def model(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Model()


@pytest.fixture
def shop(model):
    """Customers (keyed by code), orders with a buyer column and three bridges, pairs, people."""
    m = model
    Customer = m.Concept("Customer", identify_by={"code": "String"})
    Order = m.Concept("Order", identify_by={"id": "Integer"})
    Pair = m.Concept("Pair", identify_by={"a": "Integer", "b": "Integer"})
    Person = m.Concept("Person")
    m.Property("{Concept:Customer} has {Primitive:String:name}")
    m.Property("{Concept:Person} has {Primitive:String:name}")
    m.Property(f"{Order} has {Customer:buyer}")
    m.Property(f"{Person} has {Pair:pal}")
    m.Relationship(f"{Order} ships to {Customer:recipient}", mapped_to=JoinTable("order_recipient", "order_id", "code"))
    m.Relationship(f"{Order} has {{Primitive:String:tag}}", mapped_to=JoinTable("order_tag", "order_id", "tag"))
    m.Relationship(f"{Person} knows {Customer:friend}", mapped_to=JoinTable("person_friend", "person_id", "code"))
    m.Relationship(f"{Pair} links {Customer:member}", mapped_to=JoinTable("pair_member", "pair_id", "code"))
    m.Relationship(f"{Order} rates {Customer:rated} with {{Primitive:Float:w}}", mapped_to=JoinTable("order_rating", "o", "c"))
    m.Relationship(f"{Customer} refers {Pair:referred}", mapped_to=JoinTable("customer_pair", "code", "pair_id"))
    load_facts(m, [Customer.new(code="c1", name="Ann"), Customer.new(code="c2", name="Bob")])
    return m, Customer, Order, Pair, Person


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def snapshot(model):
    tables = rows(model, "SELECT table_name FROM duckdb_tables() WHERE schema_name = 'main' ORDER BY 1")
    return {t: sorted(map(repr, rows(model, 'SELECT * FROM "' + t + '"'))) for (t,) in tables}


@pytest.fixture
def edge_log(monkeypatch):
    """The (table, first column, second column) of every edge the load announces to the extension, one
    entry per announced pair (a statement may announce many)."""
    sent = []

    def announce(model, sql, params):
        sent.extend([tuple(params)] * len(model.con.execute(sql, params).fetchall()))

    monkeypatch.setattr(loader_helpers, "_run_edge_sync", announce)
    return sent


# ----------------------------------------------------------------------
# Dispatch
# ----------------------------------------------------------------------


def test_passes_run_in_order_and_mark_rules_stale(shop, monkeypatch):
    m, Customer, Order, _, _ = shop
    calls = []
    monkeypatch.setattr(loader, "_execute_concept_insertions", lambda *a: calls.append("insert"))
    monkeypatch.setattr(loader, "_load_relationship_fact", lambda *a: calls.append("relationship"))
    monkeypatch.setattr(loader, "_load_entity_creation", lambda *a: calls.append("entity"))

    class RelationshipCall:  # recognised by its class name
        pass

    creation = Order.new(id=1)
    fact = creation.recipient(Customer.lookup(code="c1"))
    m.datalog_dirty = False
    load_facts(m, [fact, None, "text", RelationshipCall(), creation])
    assert calls == ["entity", "insert", "relationship", "relationship"]
    assert m.datalog_dirty is True


def test_empty_load_still_inserts_and_marks_stale(model, monkeypatch):
    seen = []
    monkeypatch.setattr(loader, "_execute_concept_insertions", lambda m, df, lit: seen.append((df, lit)))
    model.datalog_dirty = False
    load_facts(model, [])
    assert seen == [({}, {})] and model.datalog_dirty is True


def test_property_fact_with_a_frame_column_registers_the_frame(shop, monkeypatch):
    m, _, Order, _, _ = shop
    seen = {}
    monkeypatch.setattr(loader, "_execute_concept_insertions", lambda mm, df, lit: seen.update(df))
    wrapper = DataFrameWrapper(pd.DataFrame({"x": [1]}), "f", m)
    creation = Order.new(id=1)
    monkeypatch.setattr(loader, "_load_entity_creation", lambda *a: None)
    property_fact = type("PropertyFact", (), {"entity_creation": creation, "value": wrapper.x})()
    load_facts(m, [property_fact])
    assert seen == {Order: wrapper}


def test_traversal_cache_is_reset_but_keys_stay():
    class Ref:
        pass

    concept_ref = Ref()
    concept_ref._traversed_targets = {"policy": object()}
    prop_ref = Ref()
    prop_ref.concept_ref, prop_ref._name, prop_ref.active_target = concept_ref, "policy", object()
    _reset_traversal_cache(prop_ref)
    assert concept_ref._traversed_targets == {"policy": None} and prop_ref.active_target is None
    bare = Ref()
    bare.concept_ref, bare._name = concept_ref, "policy"
    _reset_traversal_cache(bare)
    assert "active_target" not in vars(bare)


def test_get_concept_class(shop):
    _, Customer, _, _, _ = shop
    assert get_concept_class(Customer.new(code="x")) is Customer
    assert get_concept_class(Customer.ref()) is Customer
    assert get_concept_class(Customer) is Customer


# ----------------------------------------------------------------------
# Entity rows
# ----------------------------------------------------------------------


def test_literal_rows_land_with_their_values(shop):
    m, Customer, Order, _, Person = shop
    load_facts(m, [
        Customer.new(code="c3", name="O'Hara"),
        Customer.new(code="c4", name=np.nan),
        Order.new(id=np.int64(5), buyer=Customer.lookup(code="c3")),
        Person.new(name="Eve"),
    ])
    assert rows(m, "SELECT code, name FROM customer WHERE code IN ('c3', 'c4') ORDER BY 1") == [
        ("c3", "O'Hara"), ("c4", None)]
    assert rows(m, 'SELECT id, buyer_id FROM "order"') == [(5, "c3")]
    (pid, name), = rows(m, "SELECT id, name FROM person")
    assert name == "Eve" and len(pid) == 36


def test_frame_rows_with_correlated_lookup_use_the_real_key(shop):
    m, Customer, Order, _, _ = shop
    data = m.data(pd.DataFrame({"id": [1, 2, 3], "who": ["c1", "c2", None]}))
    load_facts(m, [Order.new(id=data.id, buyer=Customer.lookup(code=data.who))])
    assert rows(m, 'SELECT id, buyer_id FROM "order" ORDER BY 1') == [(1, "c1"), (2, "c2"), (3, None)]


def test_rendered_literal_is_never_read_as_a_frame_column(shop):
    m, _, Order, _, _ = shop
    m.Property("{Concept:Order} has {Primitive:Integer:z}")
    m.Property("{Concept:Order} has {Primitive:Boolean:flag}")
    frame = pd.DataFrame({"id": [1, 2], "0": [7, 8]})
    wrapper = DataFrameWrapper(frame, "f", m)
    load_facts(m, [Order.new(id=wrapper.id, z=0, flag=())])
    assert rows(m, 'SELECT id, z, flag FROM "order" ORDER BY 1') == [(1, 0, True), (2, 0, True)]


def test_table_wrapper_source_quotes_each_part(shop):
    m, Customer, _, _, _ = shop
    m.con.execute('CREATE SCHEMA "we ird"; CREATE TABLE "we ird"."src" (c VARCHAR, n VARCHAR)')
    m.con.execute("""INSERT INTO "we ird"."src" VALUES ('t1', 'Tom')""")
    source = TableWrapper("we ird.src")
    load_facts(m, [Customer.new(code=source.c, name=source["n"])])
    assert rows(m, "SELECT name FROM customer WHERE code = 't1'") == [("Tom",)]


def test_concept_sourced_creation(shop):
    m, Customer, _, _, Person = shop
    load_facts(m, [Person.new(name=Customer.name)])
    assert sorted(r[0] for r in rows(m, "SELECT name FROM person")) == ["Ann", "Bob"]
    Tag = m.Concept("Tag", identify_by={"code": "String"})
    m.Property("{Concept:Tag} has {Primitive:String:label}")
    m.Property(f"{Tag} has {Customer:owner}")
    load_facts(m, [Tag.new(code=Customer.code, label="x", owner=Customer)])
    assert rows(m, "SELECT code, label, owner_id FROM tag ORDER BY 1") == [("c1", "x", "c1"), ("c2", "x", "c2")]


# ----------------------------------------------------------------------
# Bridge rows
# ----------------------------------------------------------------------


def test_inline_bridge_rows_of_every_target_kind(shop, edge_log):
    m, Customer, Order, _, Person = shop
    load_facts(m, [
        Order.new(id=1, recipient=Customer.lookup(code="c1"), tag="fragile"),
        Order.new(id=2, recipient="c2"),
        Order.new(id=3, recipient=Customer.new(code="c1")),
        Order.new(id=4, recipient=None),
    ])
    assert rows(m, "SELECT * FROM order_recipient ORDER BY 1") == [(1, "c1"), (2, "c2"), (3, "c1")]
    assert rows(m, "SELECT * FROM order_tag") == [(1, "fragile")]
    assert rows(m, 'SELECT id FROM "order" ORDER BY 1') == [(1,), (2,), (3,), (4,)]
    # Two announcements per concept-bridge row, none for the value bridge.
    assert edge_log.count(("order_recipient", "order_id", "code")) == 3
    assert edge_log.count(("order_recipient", "code", "order_id")) == 3
    assert len(edge_log) == 6


@pytest.mark.parametrize("count", [1, 99, 250])
def test_a_define_of_many_literal_creations_writes_every_bridge_row(count, monkeypatch):
    # Literal edges of a graph, as users write them: each creation links two node entities through bridge
    # tables. The rows are written together; the tables and a graph call must hold every one of them.
    # The rows go in statements of 100 here: one statement, one just short of full, then three.
    import random

    import networkx as nx

    from kelvo_duckdb import loader_entity
    from kelvo_duckdb.reasoners.graph import Graph

    monkeypatch.setattr(loader_entity, "_BRIDGE_ROWS_PER_STATEMENT", 100)
    rng = random.Random(count)
    pairs = sorted({tuple(sorted(rng.sample(range(120), 2))) for _ in range(count)})
    m = Model(":memory:")
    g = Graph(m, directed=False, weighted=False)
    nodes = {u: g.Node.new(id=u) for u in range(120)}
    m.define(*nodes.values())
    m.define(*[g.Edge.new(nodes[u], nodes[v], None) for u, v in pairs])
    held = rows(m, 'SELECT s.target_id, d.target_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d USING (source_id)')
    assert sorted((int(a), int(b)) for a, b in held) == pairs
    expected = nx.Graph(pairs)
    expected.add_nodes_from(range(120))
    assert {int(k): v for k, v in g.degree().to_df().itertuples(index=False)} == dict(expected.degree())


def test_generated_identity_is_shared_by_entity_and_bridge_rows(shop):
    m, Customer, _, _, Person = shop
    load_facts(m, [Person.new(name="P", friend=Customer.lookup(code="c1"))])
    load_facts(m, [Person.new(name="P", friend=Customer.lookup(code="c2"))])
    pairs = rows(m, "SELECT p.id, f.code FROM person p JOIN person_friend f ON f.person_id = p.id ORDER BY 2")
    assert [code for _, code in pairs] == ["c1", "c2"] and pairs[0][0] != pairs[1][0]


def test_literal_target_key_may_name_an_entity_of_the_same_load(shop):
    m, Customer, Order, _, _ = shop
    load_facts(m, [Customer.new(code="c9"), Order.new(id=1, recipient="c9")])
    assert rows(m, "SELECT * FROM order_recipient") == [(1, "c9")]


def test_bulk_bridge_rows_from_a_frame(shop, edge_log):
    m, Customer, Order, _, _ = shop
    data = m.data(pd.DataFrame({"id": [1, 2, 3], "to": ["c1", "c2", None], "t": ["a", None, "b"]}))
    load_facts(m, [Order.new(id=data.id, recipient=data.to, tag=data.t)])
    assert rows(m, "SELECT * FROM order_recipient ORDER BY 1") == [(1, "c1"), (2, "c2")]
    assert rows(m, "SELECT * FROM order_tag ORDER BY 1") == [(1, "a"), (3, "b")]
    assert rows(m, 'SELECT count(*) FROM "order"') == [(3,)]
    assert sorted(set(edge_log)) == [("order_recipient", "code", "order_id"), ("order_recipient", "order_id", "code")]


def test_bulk_bridge_lookup_naming_the_identity(shop):
    m, Customer, Order, _, _ = shop
    data = m.data(pd.DataFrame({"id": [1], "to": ["c2"]}))
    load_facts(m, [Order.new(id=data.id, recipient=Customer.lookup(code=data.to))])
    assert rows(m, "SELECT * FROM order_recipient") == [(1, "c2")]


def test_frame_feeding_only_bridge_fields_still_writes_its_rows(shop):
    m, _, Order, _, _ = shop
    data = m.data(pd.DataFrame({"t": ["x", "y"]}))
    load_facts(m, [Order.new(id=7, tag=data.t)])
    assert rows(m, "SELECT * FROM order_tag ORDER BY 2") == [(7, "x"), (7, "y")]
    assert rows(m, 'SELECT id FROM "order"') == [(7,)]


def test_qualified_bridge_ends(model):
    m = model
    A = m.Concept("A", identify_by={"k": "Integer"})
    B = m.Concept("B", identify_by={"k": "Integer"})
    m.Relationship(f"{A} sees {B:seen}", mapped_to=JoinTable("a_b", "a", "b", source_qualified=True, target_qualified=True))
    load_facts(m, [B.new(k=2)])
    load_facts(m, [A.new(k=1, seen=B.lookup(k=2))])
    data = m.data(pd.DataFrame({"k": [3], "b": [2]}))
    load_facts(m, [A.new(k=data.k, seen=data.b)])
    assert rows(m, "SELECT * FROM a_b ORDER BY 1") == [("A:1", "B:2"), ("A:3", "B:2")]


# ----------------------------------------------------------------------
# Refusals: the message, and nothing written
# ----------------------------------------------------------------------


def _refusals(m, Customer, Order, Pair, Person):
    data = m.data(pd.DataFrame({"id": [1, 2], "to": ["c1", "zz"], "who": ["c1", "nobody"]}))
    named = m.data(pd.DataFrame({"id": [1], "name": ["Ann"]}))
    return {
        "M1 expression value": (lambda: Order.new(id=1, tag=Customer.ref().name), "Order.new(tag=...) was given a PropertyReference"),
        "M1 plain field": (lambda: Order.new(id=Customer.ref().code), "Order.new(id=...) was given a PropertyReference"),
        "M2 weighted binary": (lambda: Order.new(id=1, rated=Customer.lookup(code="c1")), "'rated', a weighted-binary (2 concepts + 1 value)"),
        "M3 no match": (lambda: Order.new(id=1, tag="t", recipient=Customer.lookup(code="nope")), "sets 'recipient' to Customer.lookup(code='nope'), which matches no row."),
        "ambiguous bridge lookup": (lambda: Person.new(friend=Customer.lookup(name="Same")), "which matches several Customer rows"),
        "S1 composite source": (lambda: Pair.new(a=1, b=2, member=Customer.lookup(code="c1")), "'Pair' has a composite identity (a, b)"),
        "S2 identity missing": (lambda: Order.new(recipient=Customer.lookup(code="c1")), "no value for the identity column 'id' was passed"),
        "S3 identity not literal": (lambda: Order.new(id=Customer.lookup(code="c1"), recipient="c1"), "the identity column 'id' is not a literal value"),
        "T1 composite target": (lambda: Customer.new(code="c7", referred=Pair.new(a=1, b=2)), "to a Pair.new(...) with a composite identity"),
        "T2 nested without key": (lambda: Order.new(id=1, recipient=Customer.new(name="x")), "to a Customer.new(...) with no literal 'code'"),
        "T3 date target": (lambda: Order.new(id=1, recipient=datetime.date(2020, 1, 1)), "a bridge-backed relationship, to a date"),
        "literal key orphan": (lambda: Order.new(id=1, recipient="zz"), "sets 'recipient' to 'zz', which matches no Customer row"),
        "bulk without identity": (lambda: Person.new(name=data.to, friend=data.who), "sets 'friend', a many-to-many (JoinTable-mapped) relationship, but 'Person' has no identify_by"),
        "identity lookup": (lambda: Order.new(id=named.id, recipient=Customer.lookup(name=named.name)), "sets 'recipient' from Customer.lookup(name=...), but Customer is identified by 'code'"),
        "frame orphan": (lambda: Order.new(id=data.id, recipient=data.to), "from column 'to', which contains value(s) matching no Customer row: 'zz'"),
        "frame lookup orphan": (lambda: Order.new(id=data.id, buyer=Customer.lookup(code=data.who)), "some source rows match no Customer row or several: 'nobody' (no match)"),
        "concept-sourced bridge field": (lambda: Person.new(name=Customer.name, friend=Customer), "'friend', a bridge-backed relationship, while drawing the new rows from Customer"),
        "ambiguous concept value": (lambda: Person.new(name=Customer.name, pal=Pair), "whose table holds no rows"),
    }


REFUSAL_CASES = [
    "M1 expression value", "M1 plain field", "M2 weighted binary", "M3 no match", "ambiguous bridge lookup",
    "S1 composite source", "S2 identity missing", "S3 identity not literal", "T1 composite target",
    "T2 nested without key", "T3 date target", "literal key orphan", "bulk without identity", "identity lookup",
    "frame orphan", "frame lookup orphan", "concept-sourced bridge field", "ambiguous concept value",
]


@pytest.mark.parametrize("case", REFUSAL_CASES)
def test_refusal_leaves_the_database_unchanged(shop, case, edge_log):
    m, Customer, Order, Pair, Person = shop
    load_facts(m, [Customer.new(code="s1", name="Same"), Customer.new(code="s2", name="Same")])
    edge_log.clear()
    make, message = _refusals(m, Customer, Order, Pair, Person)[case]
    before = snapshot(m)
    with pytest.raises(ValueError) as info:
        # A creation that would succeed comes first: the refusal rolls it back too.
        load_facts(m, [Customer.new(code="new", name="N"), Order.new(id=99, recipient="c1"), make()])
    assert message in str(info.value)
    assert snapshot(m) == before
    assert edge_log == []


def test_lookup_in_a_literal_row_matching_several_rows_is_refused(shop):
    m, Customer, Order, _, _ = shop
    load_facts(m, [Customer.new(code="s1", name="Same"), Customer.new(code="s2", name="Same")])
    before = snapshot(m)
    with pytest.raises(ValueError, match="matches several Customer rows"):
        load_facts(m, [Order.new(id=1, buyer=Customer.lookup(name="Same"))])
    with pytest.raises(ValueError, match="matches no row"):
        load_facts(m, [Order.new(id=1, buyer=Customer.lookup(name="Nobody"))])
    assert snapshot(m) == before


def test_database_error_rolls_the_whole_load_back(shop):
    m, Customer, Order, _, _ = shop
    data = m.data(pd.DataFrame({"id": ["not a number"]}))
    before = snapshot(m)
    # Refused before the frame's rows are written, after the customer's row was.
    with pytest.raises(ValueError, match="the column 'id' .*'not a number' cannot be stored"):
        load_facts(m, [Customer.new(code="c5"), Order.new(id=data.id)])
    assert snapshot(m) == before


# ----------------------------------------------------------------------
# Loader support
# ----------------------------------------------------------------------


def test_has_writable_id_column(shop):
    m, _, _, _, _ = shop
    has = loader_helpers.has_writable_id_column
    m.con.execute('CREATE TABLE plain ("ID" VARCHAR); CREATE SCHEMA other; CREATE TABLE other.keyed (id INTEGER)')
    assert has(m, "plain") is True
    assert has(m, "pair") is False  # generated from the composite identity
    assert has(m, "person") is False  # filled by its own default
    assert has(m, "customer") is False
    assert has(m, "keyed") is False  # only the current schema counts
    assert has(m, "missing") is False


def test_edge_sync_failure_only_warns(model, logged):
    loader_helpers.sync_edge_cache(model, "SELECT no_such_function(?)", (1,))
    out = logged()
    assert out.startswith("WARNING: sovra_add_edge cache sync failed (")
    assert out.rstrip().endswith("graph cache may be stale for: SELECT no_such_function(?)")


def test_load_inside_the_callers_transaction_leaves_it_to_the_caller(shop):
    m, Customer, _, _, _ = shop
    m.con.execute("BEGIN TRANSACTION")
    load_facts(m, [Customer.new(code="t1")])
    assert rows(m, "SELECT count(*) FROM customer WHERE code = 't1'") == [(1,)]
    m.con.execute("ROLLBACK")
    assert rows(m, "SELECT count(*) FROM customer WHERE code = 't1'") == [(0,)]


def _run_all(con, steps):
    for step in steps:
        if step.isupper():
            con.execute(step)
        else:
            getattr(con, step)()


@pytest.mark.parametrize(
    "steps, left_open",
    [
        ((), False),
        (("begin",), True),
        (("BEGIN TRANSACTION",), True),
        (("begin", "commit"), False),
        (("begin", "rollback"), False),
        (("BEGIN TRANSACTION", "COMMIT"), False),
        (("BEGIN TRANSACTION", "ROLLBACK"), False),
        (("begin", "commit", "begin"), True),
        (("begin", "rollback", "BEGIN TRANSACTION"), True),
        (("BEGIN TRANSACTION", "commit", "begin"), True),
    ],
)
def test_a_define_joins_a_transaction_left_open_through_the_connection_and_only_then(model, steps, left_open):
    Item = model.Concept("Item", identify_by={"code": "String"})
    model.define(Item.new(code="before"))
    _run_all(model.con, steps)
    model.define(Item.new(code="t1"))
    reader = model.con.cursor()
    committed = reader.execute("SELECT code FROM item ORDER BY code").fetchall()
    assert committed == ([("before",)] if left_open else [("before",), ("t1",)])
    if left_open:
        model.con.rollback()
    assert rows(model, "SELECT code FROM item ORDER BY code") == committed
    reader.close()


def test_concept_insertions_fill_a_writable_id_and_read_only_named_frame_columns(model):
    from kelvo_duckdb.loader_concept_rows import _execute_concept_insertions
    from kelvo_duckdb.loader_helpers import RenderedSQL

    class Target:  # stands for a concept: only its table and name are read
        def __init__(self, **fields):
            self.__dict__.update(fields)

    model.con.execute("CREATE TABLE t (id VARCHAR PRIMARY KEY, v INTEGER)")
    literal = Target(table_name="t", _concept_name="T")
    unused = Target(table_name="nowhere", _concept_name="N")
    frame = pd.DataFrame({"v": [5, 6], "0": [8, 9]})
    _execute_concept_insertions(
        model,
        {unused: DataFrameWrapper(frame)},
        {literal: [{"v": RenderedSQL("1")}, {"id": RenderedSQL("'x'"), "v": RenderedSQL("2")}]},
    )
    got = rows(model, "SELECT id, v FROM t ORDER BY v")
    assert got[1] == ("x", 2) and len(got[0][0]) == 36 and got[0][1] == 1
    model.con.execute("DELETE FROM t")
    source = Target(table_name="t", _concept_name="T")
    _execute_concept_insertions(
        model,
        {source: DataFrameWrapper(frame)},
        {source: [{"id": "0", "v": "v"}, {"id": RenderedSQL("'k'"), "v": RenderedSQL("0")}]},
    )
    assert sorted(rows(model, "SELECT id, v FROM t")) == [("8", 5), ("9", 6), ("k", 0)]


def _alter(model, through, sql):
    if through == "the connection":
        model.con.execute(sql)
    else:
        cursor = model.con.raw_connection.cursor()
        cursor.execute(sql)
        cursor.close()


@pytest.mark.parametrize("through", ["the connection", "a raw cursor"])
@pytest.mark.parametrize("change", ["added", "dropped"])
def test_a_define_sees_a_column_changed_since_the_last_define(model, through, change):
    """A load asks the table's columns and its id column once, and asks again after any change to the table
    (through the connection or outside it): a value for a column added since lands, one for a column dropped
    since is refused, never silently lost."""
    Item = model.Concept("Item", identify_by={"code": "String"})
    if change == "dropped":
        model.Property(f"{Item} has {String:note}")
    model.define(Item.new(code="a"))
    model.define(Item.new(code="b"))
    if change == "added":
        _alter(model, through, "ALTER TABLE item ADD COLUMN note VARCHAR")
        model.Property(f"{Item} has {String:note}")
        model.define(Item.new(code="c", note="n"))
        assert rows(model, "SELECT code, note FROM item ORDER BY code") == [("a", None), ("b", None), ("c", "n")]
        return
    _alter(model, through, "ALTER TABLE item DROP COLUMN note")
    with pytest.raises(ValueError, match="which the table 'item' does not have"):
        model.define(Item.new(code="c", note="n"))
    assert rows(model, "SELECT code FROM item ORDER BY code") == [("a",), ("b",)]

"""The flattened feature view without a cutoff: columns, joins and values from a real database."""


import pytest

from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    build_flatten_sql,
    create_flatten_view,
)
from kelvo_duckdb.types import Boolean, Date, Float, Integer, String


def rows(model, sql):
    cur = model.con.execute(sql)
    names = [d[0] for d in cur.description]
    return names, cur.fetchall()


def view_columns(model, view):
    return [r[0] for r in model.con.execute('DESCRIBE "' + view + '"').fetchall()]


@pytest.fixture
def shop(model):
    """Customer (id, age) -> Region (name); Order (amount) -> Customer."""
    region = model.Concept("Region")
    region.name = model.Property(f"{region} has {String:name}")
    cust = model.Concept("Customer")
    cust.age = model.Property(f"{cust} has {Integer:age}")
    cust.region = model.Property(f"{cust} region {region}")
    order = model.Concept("Order")
    order.orders = model.Property(f"{order} orders {cust}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    con = model.con
    con.execute("INSERT INTO region (id, name) VALUES ('r1', 'North'), ('r2', 'South')")
    con.execute("INSERT INTO customer (id, age, region_id) VALUES ('c1', 30, 'r1'), ('c2', 40, 'r9'), ('c3', NULL, NULL)")
    con.execute(
        "INSERT INTO \"order\" (id, orders_id, amount) VALUES "
        "('o1', 'c1', 10), ('o2', 'c1', 30), ('o3', 'c1', NULL), ('o4', 'c2', 5), ('o5', NULL, 99)"
    )
    return model, cust, order


def test_worked_view_has_the_exact_columns_joins_and_values(shop):
    model, cust, _order = shop
    # Every customer is a row: c2's region is not stored, c3 has neither region nor orders; the
    # order without a customer counts for no one.
    assert sorted(r[0] for r in model.con.execute(build_flatten_sql(model, cust)).fetchall()) == ["c1", "c2", "c3"]
    assert create_flatten_view(model, cust, "flat") == "flat"
    assert view_columns(model, "flat") == [
        "id", "age", "region_name", "orders_count",
        "orders_amount_min", "orders_amount_max", "orders_amount_avg", "orders_amount_sum",
    ]
    _, got = rows(model, 'SELECT * FROM flat ORDER BY id')
    assert got == [
        ("c1", 30, "North", 3, 10.0, 30.0, 20.0, 40.0),
        ("c2", 40, None, 1, 5.0, 5.0, 5.0, 5.0),
        ("c3", None, None, 0, None, None, None, None),
    ]


def test_bare_root_gives_its_ids_alone(model):
    model.Concept("Lone")
    model.con.execute("INSERT INTO lone (id) VALUES ('a'), ('b'), ('c')")
    names, got = rows(model, build_flatten_sql(model, model._concepts["Lone"]))
    assert names == ["id"] and sorted(got) == sorted(model.con.execute("SELECT id FROM lone").fetchall())


def test_rates_shares_dates_and_list_columns(model):
    cust = model.Concept("Customer")
    cust.born = model.Property(f"{cust} born {Date:born}")
    cust.tags = model.Property(f"{cust} has {String:tags}")
    cust.emb = model.Property(f"{cust} has {String:emb}")
    ev = model.Concept("Event")
    ev.owner = model.Property(f"{ev} owner {cust}")
    ev.ok = model.Property(f"{ev} has {Boolean:ok}")
    ev.flag = model.Property(f"{ev} has {String:flag}")
    ev.kind = model.Property(f"{ev} has {String:kind}")
    con = model.con
    for col, typ in (("tags", "VARCHAR[]"), ("emb", "DOUBLE[]")):
        con.execute("ALTER TABLE customer DROP COLUMN " + col)
        con.execute("ALTER TABLE customer ADD COLUMN " + col + " " + typ)
    con.execute(
        "INSERT INTO customer (id, born, tags, emb) VALUES "
        "('c1', DATE '2020-03-04', ['x', NULL, 'y'], [1.0]), ('c2', NULL, ['x'], NULL), ('c3', NULL, NULL, NULL)"
    )
    con.execute(
        "INSERT INTO event (id, owner_id, ok, flag, kind) VALUES "
        "('e1', 'c1', true, ' Yes', 'A'), ('e2', 'c1', false, 'no', 'a'), ('e3', 'c1', NULL, NULL, 'A'), "
        "('e4', 'c2', true, 'YES', 'b''q'), ('e5', 'c2', NULL, 'no', 'A')"
    )
    with pytest.warns(UserWarning, match="column 'emb' on 'customer' is an embedding"):
        create_flatten_view(model, cust, "flat", categorical_topk=3, min_category_share=0.0)
    # Category values differing only in case get a deterministic suffix; the
    # NULL list element yields no feature.
    assert view_columns(model, "flat") == [
        "id", "born_year", "born_month", "born_dow", "tags_is_x", "tags_is_y",
        "owner_count", "owner_ok_rate", "owner_flag_rate",
        "owner_kind_share_A", "owner_kind_share_a_2", "owner_kind_share_b'q",
    ]
    _, got = rows(model, "SELECT * FROM flat ORDER BY id")
    assert got == [
        ("c1", 2020, 3, 3, 1, 1, 3, 0.5, 0.5, 2 / 3, 1 / 3, 0.0),
        ("c2", None, None, None, 1, 0, 2, 1.0, 0.5, 0.5, 0.0, 0.5),
        ("c3", None, None, None, None, None, 0, None, None, None, None, None),
    ]


def test_depth_two_combines_grandchildren_exactly(model):
    cust = model.Concept("Customer")
    order = model.Concept("Order")
    order.orders = model.Property(f"{order} orders {cust}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    line = model.Concept("Line")
    line.lines = model.Property(f"{line} lines {order}")
    line.qty = model.Property(f"{line} has {Integer:qty}")
    note = model.Concept("Note")
    note.notes = model.Property(f"{note} notes {cust}")
    note.score = model.Property(f"{note} has {Float:score}")
    con = model.con
    con.execute("INSERT INTO customer (id) VALUES ('c1'), ('c2'), ('c3')")
    con.execute(
        "INSERT INTO \"order\" (id, orders_id, amount) VALUES ('o1', 'c1', 1), ('o2', 'c1', 2), ('o3', 'c2', 3)"
    )
    # o1 holds three lines, o2 one: the true mean is (1+2+3+10)/4 = 4, the
    # mean of per-order means would be (2+10)/2 = 6.
    con.execute(
        "INSERT INTO line (id, lines_id, qty) VALUES "
        "('l1', 'o1', 1), ('l2', 'o1', 2), ('l3', 'o1', 3), ('l4', 'o2', 10), ('l5', 'o2', NULL)"
    )
    con.execute("INSERT INTO note (id, notes_id, score) VALUES ('n1', 'c1', 0.5)")
    create_flatten_view(model, cust, "flat", max_depth=2)
    assert view_columns(model, "flat") == [
        "id",
        "orders_count", "orders_amount_min", "orders_amount_max", "orders_amount_avg", "orders_amount_sum",
        "orders_lines_count", "orders_lines_qty_min", "orders_lines_qty_max", "orders_lines_qty_sum",
        "orders_lines_qty_avg",
        "notes_count", "notes_score_min", "notes_score_max", "notes_score_avg", "notes_score_sum",
    ]
    _, got = rows(model, "SELECT * FROM flat ORDER BY id")
    assert got == [
        ("c1", 2, 1.0, 2.0, 1.5, 3.0, 5, 1, 10, 16, 4.0, 1, 0.5, 0.5, 0.5, 0.5),
        ("c2", 1, 3.0, 3.0, 3.0, 3.0, 0, None, None, 0, None, 0, None, None, None, None),
        ("c3", 0, None, None, None, None, 0, None, None, None, None, 0, None, None, None, None),
    ]


def test_via_names_stay_unique_without_regard_to_case(model):
    root = model.Concept("Root")
    for i, via in enumerate(["a_2", "a", "a"]):
        kid = model.Concept("Kid" + str(i))
        setattr(kid, via, model.Property(f"{kid} " + via + f" {root}"))
    kid3 = model.Concept("Kid3")
    kid3.a = model.Property(f"{kid3} a {root}")
    vias = [via for _c, _f, via in pf._child_edges(model, root)]
    assert vias == ["a_2", "a", "a_3", "a_4"]
    model.con.execute("INSERT INTO root (id) VALUES ('r')")
    create_flatten_view(model, root, "flat")
    assert view_columns(model, "flat") == ["id", "a_2_count", "a_count", "a_3_count", "a_4_count"]
    # DuckDB folds case in identifiers: a via name differing only in case is suffixed.
    edges = [(root, "f", via, object()) for via in ("a", "A", "a_2", "B")]
    assert [via for _c, _f, via in pf._dedupe_edges(edges)] == ["a", "A_2", "a_2_2", "B"]


def test_colliding_output_names_are_refused_with_a_clear_error(model):
    root = model.Concept("Root")
    root.kids_count = model.Property(f"{root} has {Integer:kids_count}")
    kid = model.Concept("Kid")
    kid.kids = model.Property(f"{kid} kids {root}")
    with pytest.raises(FlattenError, match="'kids_count' .* rename one of the columns"):
        build_flatten_sql(model, root)


def test_predictions_and_companions_are_never_features(model):
    cust = model.Concept("Customer")
    cust.age = model.Property(f"{cust} has {Integer:age}")
    for name, typ in (("predictions_probs", Float), ("predictions_predicted_labels", Integer),
                      ("predictions_predicted_value", Float)):
        setattr(cust, name, model.Property(f"{cust} has " + format(typ, name)))
    companions = []
    for name in ("GNNPredictions_gnn_1", "TabICLPredictions_t", "TabICLExplainFeature_t", "Scores"):
        comp = model.Concept(name)
        comp.source = model.Property(f"{comp} source {cust}")
        comp.probs = model.Property(f"{comp} has {Float:probs}")
        companions.append(comp)
    pf.mark_prediction_companion(companions[-1])
    holder = model.Concept("GNNPredictions_parent")
    cust.pred = model.Property(f"{cust} pred {holder}")
    model.con.execute("INSERT INTO customer (id, age, predictions_probs) VALUES ('c1', 3, 0.9)")
    create_flatten_view(model, cust, "flat")
    assert view_columns(model, "flat") == ["id", "age"]
    assert pf._child_edges(model, cust) == [] and pf._parent_edges(model, cust) == []


def test_relationship_with_key_on_the_target_is_a_child_edge(model):
    cust = model.Concept("Customer")
    acct = model.Concept("Account")
    acct.balance = model.Property(f"{acct} has {Float:balance}")
    from kelvo_duckdb.relationship import Relationship

    cust.accounts = Relationship(model, f"{cust} holds {acct}", mapped_to=ForeignKey("holder"), fk_on_source=False)
    assert [(c._concept_name, f, v) for c, f, v in pf._child_edges(model, cust)] == [("Account", "holder", "holds")]
    assert [(c._concept_name, f, v) for c, f, v in pf._parent_edges(model, acct)] == [("Customer", "holder", "holds")]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_columns": -1}, "max_columns must be None .* got -1"),
        ({"max_columns": 2.5}, "max_columns must be None"),
        ({"categorical_topk": True}, "categorical_topk must be None"),
        ({"min_category_share": 1.5}, "min_category_share must be a number from 0 to 1"),
        ({"min_category_share": "0.1"}, "min_category_share must be a number"),
        ({"windows": "30 days", "cutoff_col": "x"}, r"windows=\['30 days'\]"),
    ],
)
def test_settings_are_checked_at_the_entry_points(shop, kwargs, message):
    model, cust, _ = shop
    for call in (lambda: build_flatten_sql(model, cust, **kwargs), lambda: create_flatten_view(model, cust, "v", **kwargs)):
        with pytest.raises(ValueError, match=message):
            call()


def test_view_name_is_quoted_and_returned_unchanged(shop):
    model, cust, _ = shop
    name = 'my "flat" view'
    assert create_flatten_view(model, cust, name) == name
    assert create_flatten_view(model, cust, name) == name
    assert model.con.execute('SELECT COUNT(*) FROM "my ""flat"" view"').fetchone() == (3,)


def test_subtype_sharing_a_foreign_key_is_no_second_child(model):
    root = model.Concept("Root")
    base = model.Concept("Base")
    base.owner = model.Property(f"{base} owner {root}")
    sub = model.Concept("Sub", extends=[base])
    assert sub.properties["owner"] is base.properties["owner"]
    assert [(c._concept_name, via) for c, _f, via in pf._child_edges(model, root)] == [("Base", "owner")]
    assert [(c._concept_name, via) for c, _f, via in pf._parent_edges(model, sub)] == [("Root", "owner")]


def test_multi_hot_keeps_the_twenty_most_frequent_elements(model):
    root = model.Concept("Root")
    root.tags = model.Property(f"{root} has {String:tags}")
    model.con.execute("ALTER TABLE root DROP COLUMN tags")
    model.con.execute("ALTER TABLE root ADD COLUMN tags VARCHAR[]")
    # element t<k> occurs k + 1 times over the rows; ties do not occur
    model.con.execute(
        "INSERT INTO root (id, tags) SELECT 'r' || i, list_filter(['t' || k FOR k IN range(25)], "
        "lambda v: CAST(substr(v, 2) AS INTEGER) >= i) FROM range(25) t(i)"
    )
    create_flatten_view(model, root, "flat")
    cols = view_columns(model, "flat")
    assert cols == ["id"] + ["tags_is_t" + str(k) for k in range(24, 4, -1)]
    assert model.con.execute('SELECT "tags_is_t24", "tags_is_t5" FROM flat WHERE id = \'r6\'').fetchone() == (1, 0)

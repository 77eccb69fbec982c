"""Bridge rows loaded from a DataFrame whose two ends are looked up by their keys.

The bridge is a set: whatever the frame repeats or the bridge already
holds, it ends up with the stored pairs and the frame's pairs whose two
look-up values are present, once each (the oracle computes that with
pandas). A value that finds no entity is refused and nothing is written.
The frame's columns come in several types, some equal to the keys' types
and some not, so that both ways of writing the pairs are exercised.
"""

import numpy as np
import pandas as pd
import pytest

import kelvo_duckdb.loader_property as lp
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Integer, String


@pytest.fixture
def shop(sovra_model):
    m = sovra_model
    Product = m.Concept("Product", identify_by={"sku": String})
    Order = m.Concept("Order", identify_by={"id": Integer})
    contains = m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "product_sku"))
    m.define(*[Order.new(id=i) for i in (1, 2, 3)], *[Product.new(sku=s) for s in ("p1", "p2", "p3")])
    m.flush_pending_rules()
    yield m, Order, Product, contains


@pytest.fixture
def edges(monkeypatch, logged):
    """The (first value, second value) pairs announced to the edge cache, both orientations."""
    seen = []
    real = lp.sync_edge_cache

    def spy(model, sql, params):
        found = model.con.execute(sql.replace("sovra_add_edge(", "list_value("), params).fetchall()
        for column in range(len(found[0]) if found else 0):
            seen.extend((row[column][1], row[column][2], row[column][3], row[column][4]) for row in found)
        real(model, sql, params)

    monkeypatch.setattr(lp, "sync_edge_cache", spy)
    yield seen
    assert "WARNING" not in logged()


def load(m, Order, Product, contains, frame):
    f = m.data(frame)
    m.define(contains(Order.lookup(id=f.order_id), Product.lookup(sku=f.sku)))
    m.flush_pending_rules()


def bridge(m):
    return sorted(m.con.execute("SELECT order_id, product_sku FROM order_line").fetchall())


def pairs_of(frame):
    """The links a frame asks for: its rows with both values present, once each."""
    present = frame.dropna()
    return {(int(o), str(s)) for o, s in zip(present["order_id"], present["sku"])}


def ids(values, dtype):
    return pd.Series(values, dtype=dtype)


FRAMES = [
    pytest.param([], {"order_id": ids([1, 2, 3], "int64"), "sku": ["p1", "p2", "p3"]}, id="new pairs"),
    pytest.param([], {"order_id": ids([1, 2, 1, 1], "int64"), "sku": ["p1", "p2", "p1", "p1"]},
                 id="pair repeated in the frame"),
    pytest.param([(1, "p1"), (2, "p2")], {"order_id": ids([1, 2, 3], "int64"), "sku": ["p1", "p3", "p3"]},
                 id="pairs already stored"),
    pytest.param([(1, "p1")], {"order_id": ids([1, 3, 3, 1], "int64"), "sku": ["p1", "p2", "p2", "p1"]},
                 id="stored and repeated mixed"),
    pytest.param([], {"order_id": ids([1, None, 2, 3], "Int64"), "sku": ["p1", "p2", None, "p3"]},
                 id="missing values link nothing"),
    pytest.param([], {"order_id": ids([1, None, 1, 1], "Int64"), "sku": [None, "p2", "p3", "p3"]},
                 id="missing values with repeats"),
    pytest.param([], {"order_id": ids([1.0, 2.0, 1.0], "float64"), "sku": ["p1", "p2", "p1"]},
                 id="float ids repeated"),
    pytest.param([(2, "p2")], {"order_id": ids([2, 2, 3], "int32"), "sku": ["p2", "p2", "p1"]},
                 id="narrower ids repeated and stored"),
]


@pytest.mark.parametrize("stored, frame", FRAMES)
def test_bridge_holds_the_stored_pairs_and_the_frames_pairs_once(shop, edges, stored, frame):
    m, Order, Product, contains = shop
    if stored:
        load(m, Order, Product, contains, pd.DataFrame({"order_id": [o for o, _ in stored],
                                                        "sku": [s for _, s in stored]}))
    edges.clear()
    frame = pd.DataFrame(frame)
    load(m, Order, Product, contains, frame)
    want = set(stored) | pairs_of(frame)
    assert bridge(m) == sorted(want)
    # Every new link is announced in both orientations; stored ones may be announced again.
    announced = set(edges)
    for o, s in want - set(stored):
        assert ("order_id", "product_sku", str(o), s) in announced
        assert ("product_sku", "order_id", s, str(o)) in announced


def test_second_large_load_into_a_filled_bridge(shop):
    """Two frames of many chunks, overlapping, each repeating pairs far apart."""
    m, Order, Product, contains = shop
    n = 60_000
    # The orders come in as a frame (a define of many literal creations has a test of its own).
    orders = m.data(pd.DataFrame({"id": range(4, 4 + n)}))
    m.define(Order.new(id=orders.id))
    m.flush_pending_rules()
    assert m.con.execute('SELECT count(*) FROM "order"').fetchone()[0] == n + 3
    rng = np.random.default_rng(3)
    frames = [
        pd.DataFrame({"order_id": rng.integers(1, 4 + n, 3 * n), "sku": rng.choice(["p1", "p2", "p3"], 3 * n)})
        for _ in range(2)
    ]
    for frame in frames:
        load(m, Order, Product, contains, frame)
    want = pairs_of(frames[0]) | pairs_of(frames[1])
    assert m.con.execute("SELECT count(*) FROM order_line").fetchone()[0] == len(want)
    assert set(bridge(m)) == want


@pytest.mark.parametrize(
    "frame, message",
    [
        ({"order_id": ids([1, 9], "Int64"), "sku": ["p1", "p1"]}, r"no Order row matches \(column 'order_id'=9\)"),
        ({"order_id": ids([1, None, 2], "Int64"), "sku": ["p1", "zz", "nope"]},
         r"no Product row matches \(column 'sku'='nope'\)"),
        ({"order_id": ids([9, 2], "int64"), "sku": ["nope", "p2"]}, r"no Order row matches \(column 'order_id'=9\)"),
        ({"order_id": ids([1, 1, 2], "int64"), "sku": ["p1", "p1", "nope"]},
         r"no Product row matches \(column 'sku'='nope'\)"),
        ({"order_id": ids([1, 9], "int64"), "sku": ["p1", None]}, r"no Order row matches \(column 'order_id'=9\)"),
    ],
    ids=["unknown source", "unknown target (a row without source is not looked up)",
         "unknown source before an unknown target", "unknown target among repeated pairs",
         "unknown source without a target"],
)
@pytest.mark.parametrize("stored", [[], [(3, "p3")]], ids=["empty bridge", "filled bridge"])
@pytest.mark.parametrize("callers_transaction", [False, True], ids=["own transaction", "caller's transaction"])
def test_unknown_end_is_refused_and_the_bridge_keeps_its_rows(shop, frame, message, stored, callers_transaction):
    m, Order, Product, contains = shop
    if stored:
        load(m, Order, Product, contains, pd.DataFrame({"order_id": [o for o, _ in stored], "sku": [s for _, s in stored]}))
    if callers_transaction:
        m.con.begin()
    with pytest.raises(ValueError, match=message):
        load(m, Order, Product, contains, pd.DataFrame(frame))
    if callers_transaction:
        m.con.rollback()
    assert bridge(m) == stored


# Keys at both ends of the integer range: a frame spanning them cannot be packed into
# one integer per row, one keeping to negative or to small keys can.
EXTREME_IDS = [-(2**63), -7, 0, 5, 2**62, 2**63 - 1]


@pytest.mark.parametrize(
    "order_ids, skus",
    [
        pytest.param([-7, 0, -7, 5], ["p1", "p2", "p1", "p1"], id="negative ids, repeat far apart"),
        pytest.param([-7, 0, -7, 5], ["p1", "p2", "p2", "p1"], id="negative ids, no repeat"),
        pytest.param([-(2**63), 2**63 - 1, 2**63 - 1], ["p2", "p1", "p1"], id="whole range, repeat"),
        pytest.param([-(2**63), 2**63 - 1, 2**62], ["p2", "p1", "p1"], id="whole range, no repeat"),
        pytest.param([5, 0, 5, 0], ["p1", "p1", "p2", "p2"], id="same values crosswise, no repeat"),
    ],
)
def test_frames_with_extreme_keys_link_each_pair_once(sovra_model, order_ids, skus):
    m = sovra_model
    Product = m.Concept("Product", identify_by={"sku": String})
    Order = m.Concept("Order", identify_by={"id": Integer})
    contains = m.Relationship(f"{Order} contains {Product}", mapped_to=JoinTable("order_line", "order_id", "product_sku"))
    m.define(*[Order.new(id=i) for i in EXTREME_IDS], *[Product.new(sku=s) for s in ("p1", "p2")])
    m.flush_pending_rules()
    frame = pd.DataFrame({"order_id": ids(order_ids, "int64"), "sku": skus})
    load(m, Order, Product, contains, frame)
    assert bridge(m) == sorted(pairs_of(frame))


@pytest.mark.parametrize(
    "frame",
    [
        {"a": ids([3, -1, 3], "int64"), "b": ["x", "y", "x"]},
        {"a": ids([3, -1, 3], "int64"), "b": ["x", "y", "y"]},
        {"a": ids([1, 2, 3, 1], "uint64"), "b": ids([2**64 - 1, 2**64 - 9, 2**64 - 2, 2**64 - 1], "uint64")},
        {"a": ids([1, 2, 1], "Int64"), "b": ["x", "x", "x"]},
        {"a": ["u", "v", "w"], "b": ["x", "x", "x"]},
    ],
)
def test_repeat_check_agrees_with_pandas(frame):
    frame = pd.DataFrame(frame)
    assert lp._frame_rows_repeat(frame, ["a", "b"]) == frame.duplicated().any()


@pytest.mark.parametrize(
    "frame",
    [
        {"a": ids([1, None, 1], "Int64"), "b": ["x", "x", "x"]},
        {"a": ids([1, 2, 1], "int64"), "b": ["x", None, "x"]},
        {"a": ids([-(2**63), 2**63 - 1], "int64"), "b": ["x", "y"]},
    ],
    ids=["missing integer", "missing text", "codes overflow"],
)
def test_repeat_check_leaves_missing_values_and_wide_ranges_to_pandas(frame):
    assert lp._frame_rows_repeat(pd.DataFrame(frame), ["a", "b"]) is None

"""Cutoff-aware rollups of the flattened view against a pandas oracle."""

import datetime as dt
import math
import random

import pandas as pd
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql, create_flatten_view
from kelvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, String


def frame(model, view):
    return model.con.execute('SELECT * FROM "' + view + '" ORDER BY 1').df()


def test_worked_cutoff_view(model):
    region = model.Concept("Region")
    region.name = model.Property(f"{region} has {String:name}")
    cust = model.Concept("Customer")
    cust.age = model.Property(f"{cust} has {Integer:age}")
    cust.signup = model.Property(f"{cust} has {Date:signup}")
    cust.region = model.Property(f"{cust} region {region}")
    order = model.Concept("Order")
    order.orders = model.Property(f"{order} orders {cust}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.placed_at = model.Property(f"{order} has {DateTime:placed_at}")
    con = model.con
    con.execute("INSERT INTO customer (id, age, signup) VALUES ('c1', 1, DATE '2024-02-01'), ('c2', 2, NULL)")
    con.execute(
        "INSERT INTO \"order\" (id, orders_id, amount, placed_at) VALUES "
        "('o1', 'c1', 1, TIMESTAMP '2024-01-02 00:00:00'),"   # exactly cutoff - 30 days: before the window
        "('o2', 'c1', 5, TIMESTAMP '2024-01-20 00:00:00'),"   # two events at one instant
        "('o3', 'c1', 7, TIMESTAMP '2024-01-20 00:00:00'),"
        "('o4', 'c1', 100, TIMESTAMP '2024-02-01 00:00:00')," # exactly at the cutoff: counts
        "('o5', 'c1', 1000, TIMESTAMP '2024-02-01 00:00:01')," # after the cutoff
        "('o6', 'c2', 3, TIMESTAMP '2024-01-01 00:00:00')"
    )
    sql = build_flatten_sql(model, cust, cutoff_col="signup", windows=["30 days"])
    # One grouped join per child: its windows are filtered aggregates of the same join.
    aliases = [line.rsplit(" ON ", 1)[0].split(" AS ")[-1] for line in sql.split("\n") if line.startswith("LEFT JOIN")]
    assert aliases == ['"parent_region"', '"agg_orders"']
    create_flatten_view(model, cust, "flat", cutoff_col="signup", windows=["30 days"])
    got = frame(model, "flat")
    assert list(got.columns) == [
        "id", "age", "signup_year", "signup_month", "signup_dow", "region_name", "orders_count",
        "orders_amount_sum", "orders_amount_min", "orders_amount_max", "orders_amount_avg",
        "orders_count_last_30days", "orders_amount_sum_last_30days", "orders_amount_avg_last_30days",
    ]
    c1, c2 = got.to_dict("records")
    assert (c1["orders_count"], c1["orders_amount_sum"], c1["orders_amount_min"], c1["orders_amount_max"]) == (4, 113, 1, 100)
    assert c1["orders_amount_avg"] == pytest.approx(113 / 4)
    assert (c1["orders_count_last_30days"], c1["orders_amount_sum_last_30days"]) == (3, 112)
    assert c1["orders_amount_avg_last_30days"] == pytest.approx(112 / 3)
    # A NULL cutoff sees nothing.
    assert c2["orders_count"] == 0 and c2["orders_count_last_30days"] == 0
    assert all(pd.isna(c2[k]) for k in ("orders_amount_sum", "orders_amount_min", "orders_amount_avg",
                                        "orders_amount_avg_last_30days"))


def test_asof_clause_takes_each_rows_latest_rollup_at_or_before_its_time():
    import duckdb

    con = duckdb.connect()
    rows = pd.DataFrame({"id": ["a", "a", "a", "b", "c"], "ts": [1, 5, 9, 4, 2]})
    rollups = pd.DataFrame({"join_key": ["a", "a", "a", "b", "d"], "__cutoff_time": [2, 5, 7, 6, 1],
                            "v": [10, 50, 70, 60, 1]})
    con.register("rows_in", rows)
    con.register("rollups_in", rollups)
    clause = pf._asof_rollup_join_sql("r", "id", "r.ts", "SELECT * FROM rollups_in", "a")
    got = con.execute(f"SELECT r.id, r.ts, a.v FROM rows_in AS r {clause}").df()
    # Every row kept; the rollup taken is the key's last one whose time is not after the row's.
    want = pd.merge_asof(rows.sort_values("ts"), rollups.sort_values("__cutoff_time"), left_on="ts",
                         right_on="__cutoff_time", left_by="id", right_by="join_key", direction="backward")
    key = ["id", "ts"]
    got = got.sort_values(key).reset_index(drop=True)
    want = want[["id", "ts", "v"]].sort_values(key).reset_index(drop=True)
    assert got["v"].isna().tolist() == want["v"].isna().tolist() == [True, False, False, True, True]
    assert got.fillna(-1).astype({"v": int}).values.tolist() == want.fillna(-1).astype({"v": int}).values.tolist()


def test_window_labels():
    cases = {"30 days": "30days", "2 Weeks": "2Weeks", "1.5 hours": "15hours", " - ": "", "x\u00b2\u00e9": "x\u00b2\u00e9"}
    assert {w: pf._window_label(w) for w in cases} == cases


def _oracle(customers, events, values, windows):
    """Expected features per customer, by filtering and group sums."""
    out = {}
    for cid, cut in customers:
        row = {}
        known = events[(events.owner == cid) & events["at"].notna()]
        if cut is None:
            known = known.iloc[0:0]
        else:
            known = known[known["at"] <= cut]

        def stats(ev, suffix):
            amount = ev.amount.dropna()
            ok = ev.ok.dropna()
            kind = ev.kind.dropna()
            return {
                "count" + suffix: len(ev),
                "amount_sum" + suffix: amount.sum() if len(amount) or suffix else None,
                "amount_avg" + suffix: amount.mean() if len(amount) else None,
                "ok_rate" + suffix: ok.astype(float).mean() if len(ok) else None,
                **{"kind_share_" + v + suffix: (kind == v).mean() if len(kind) else None for v in values},
            }

        row.update(stats(known, ""))
        amount = known.amount.dropna()
        row["amount_min"] = amount.min() if len(amount) else None
        row["amount_max"] = amount.max() if len(amount) else None
        for label, days in windows:
            inside = known if cut is None else known[known["at"] > cut - dt.timedelta(days=days)]
            row.update(stats(inside, "_last_" + label))
        out[cid] = row
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_cutoff_rollups_agree_with_the_oracle(model, seed):
    rng = random.Random(seed)
    cust = model.Concept("Customer")
    cust.cut = model.Property(f"{cust} has {DateTime:cut}")
    ev = model.Concept("Event")
    ev.owner = model.Property(f"{ev} owner {cust}")
    ev.at = model.Property(f"{ev} has {DateTime:at}")
    ev.amount = model.Property(f"{ev} has {Float:amount}")
    ev.ok = model.Property(f"{ev} has {Boolean:ok}")
    ev.kind = model.Property(f"{ev} has {String:kind}")
    base = dt.datetime(2024, 1, 1)
    customers = [
        ("c%02d" % i, None if rng.random() < 0.15 else base + dt.timedelta(days=rng.randint(0, 40)))
        for i in range(25)
    ]
    events = []
    for i in range(400):
        events.append({
            "id": "e%03d" % i,
            "owner": None if rng.random() < 0.03 else rng.choice(customers)[0],
            # few distinct instants, so events tie on time
            "at": None if rng.random() < 0.05 else base + dt.timedelta(days=rng.randint(0, 40)),
            "amount": None if rng.random() < 0.2 else float(rng.randint(-5, 20)),
            "ok": None if rng.random() < 0.2 else rng.random() < 0.4,
            "kind": None if rng.random() < 0.2 else rng.choice("xyzw"),
        })
    events = pd.DataFrame(events)
    con = model.con
    con.executemany("INSERT INTO customer (id, cut) VALUES (?, ?)", customers)
    con.executemany(
        'INSERT INTO event (id, owner_id, "at", amount, ok, kind) VALUES (?, ?, ?, ?, ?, ?)',
        [tuple(None if pd.isna(v) else v for v in r) for r in events[["id", "owner", "at", "amount", "ok", "kind"]].itertuples(index=False)],
    )
    counts = events.kind.dropna().value_counts()
    top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:2]
    values = [v for v, _ in top]
    windows = [("3days", 3), ("10days", 10)]
    create_flatten_view(model, cust, "flat", cutoff_col="cut", categorical_topk=2, min_category_share=0.0,
                        windows=["3 days", "10 days"])
    got = frame(model, "flat").set_index("id")
    expected = _oracle(customers, events, values, windows)
    assert sorted(c for c in got.columns if "_share_" in c and "_last_" not in c) == sorted("owner_kind_share_" + v for v in values)
    for cid, row in expected.items():
        for key, want in row.items():
            have = got.loc[cid, "owner_" + key]
            if want is None or (isinstance(want, float) and math.isnan(want)):
                assert pd.isna(have), (cid, key, have)
            else:
                assert have == pytest.approx(want), (cid, key, have, want)

    # The all-time count once more, as the last running count at or before the cutoff.
    dated = events[events["at"].notna() & events.owner.notna()].sort_values("at")
    dated = dated.assign(n=dated.groupby("owner").cumcount() + 1)
    last = dated.groupby(["owner", "at"]).n.max().reset_index().sort_values("at")
    roots = pd.DataFrame(customers, columns=["owner", "cut"]).dropna().sort_values("cut")
    joined = pd.merge_asof(roots, last, left_on="cut", right_on="at", by="owner")
    for owner, n in zip(joined.owner, joined.n.fillna(0)):
        assert got.loc[owner, "owner_count"] == n

"""Large answers handed over as frames, through writes of every kind.

A query whose answer holds more rows than a small result gives is read the first time, again with
nothing changed, and after each write (through ``m.con``, by a second connection to the file, by
DuckDB's appender on a cursor): every frame must hold the rows a hand-written SELECT reads on DuckDB's
own connection, with the columns, dtypes and index DuckDB's ``df()`` gives them, a value missing
included (text, a nullable integer, a float).
"""

import warnings

import duckdb
import numpy as np
import pandas as pd
import pytest

from kelvo_duckdb import Boolean, Date, Float, Integer, Model, String
from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
ROWS = LARGE_RESULT_ROWS * 2
HAND = "SELECT id, name, price, qty, ok, day FROM item WHERE id >= 0"


def items(first, count):
    ids = np.arange(first, first + count)
    return pd.DataFrame({
        "id": ids,
        "name": [None if i % 7 == 0 else f"n{i}" for i in ids],
        "price": [None if i % 11 == 0 else i * 1.5 for i in ids],
        "qty": [None if i % 5 == 0 else int(i) for i in ids],
        "ok": [bool(i % 2) for i in ids],
        "day": pd.to_datetime("2020-01-01") + pd.to_timedelta(ids % 300, unit="D"),
    })


def item_model(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(db_path=path)
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {String:name}")
    m.Property(f"{Item} has {Float:price}")
    m.Property(f"{Item} has {Integer:qty}")
    m.Property(f"{Item} has {Boolean:ok}")
    m.Property(f"{Item} has {Date:day}")
    d = m.data(items(0, ROWS))
    m.define(Item.new(id=d.id, name=d.name, price=d.price, qty=d.qty, ok=d.ok, day=d.day))
    i = Item.ref("i")
    return m, lambda: m.where(i.id >= 0).select(i.id, i.name, i.price, i.qty, i.ok, i.day)


def check(m, frame):
    want = m.con.raw_connection.execute(HAND).df()
    assert isinstance(frame.index, pd.RangeIndex)
    assert list(frame.columns) == list(want.columns)
    assert frame.dtypes.tolist() == want.dtypes.tolist()
    order = ["id"]
    pd.testing.assert_frame_equal(frame.sort_values(order).reset_index(drop=True),
                                  want.sort_values(order).reset_index(drop=True))


def outside(path, m, action):
    con = duckdb.connect(path, config=SAME_CONFIG)
    try:
        action(con)
    finally:
        con.close()


def appended(m, path):
    cursor = m.con.raw_connection.cursor()
    try:
        cursor.append("item", items(ROWS + 100, 3))
    finally:
        cursor.close()


WRITES = {
    "m.con INSERT": lambda m, path: m.con.execute(
        "INSERT INTO item VALUES (?, ?, ?, ?, ?, ?)", [ROWS + 1, None, 2.5, None, True, "2021-05-05"]),
    "m.con UPDATE": lambda m, path: m.con.execute("UPDATE item SET name = NULL, qty = 7 WHERE id % 97 = 3"),
    "m.con DELETE": lambda m, path: m.con.execute("DELETE FROM item WHERE id % 13 = 1"),
    "second connection": lambda m, path: outside(
        path, m, lambda con: con.execute("UPDATE item SET price = NULL, ok = NULL WHERE id % 89 = 2")),
    "appender on a cursor": appended,
}


@pytest.mark.parametrize("query_object", ["one query", "a query built anew each time"])
def test_a_large_answer_follows_every_write(sovra_extension_path, query_object, tmp_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "items.db")
    m, build = item_model(path)
    kept = build()

    def read():
        return (kept if query_object == "one query" else build()).to_df()

    try:
        # The first read, the same read with nothing changed, and after each write the first read and
        # the one after it.
        check(m, read())
        check(m, read())
        for name, write in WRITES.items():
            write(m, path)
            check(m, read())
            check(m, read())
    finally:
        m.con.close()

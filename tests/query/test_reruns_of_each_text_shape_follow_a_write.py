"""A warm query asked again as the same object reruns its kept text: whatever that text's shape (a row
count of its own or none, a set operation, totals, a column whose name is a word of SQL), the rerun
follows a write another writer commits right before it. Each query reads a value the rules derive, which
only an evaluation after the write gives the new rows. The oracle is hand SQL on the table.

A small answer of a text whose rows follow from the tables alone is handed over again without a read
while nothing moved: every kind of writer (the model's connection, another connection, DuckDB's
appender, another process, a rule added, a transaction rolled back) moves it."""

import subprocess
import sys

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

ROWS = [(1, 3, 7), (2, 5, 1), (3, 8, 4), (4, 2, 9)]
# Rows a writer adds: each query's answer changes.
ADDED = [(5, 50, 2), (6, 150, 3)]


def _items(path):
    m = Model(db_path=path) if path else Model()
    Item = m.Concept("Item", identify_by={"sku": Integer})
    Item.qty = m.Property(f"{Item} has {Integer:qty}")
    Item.offset = m.Property(f"{Item} has {Integer:offset}")
    Item.twice = m.Property(f"{Item} has {Integer:twice}")
    m.define(*[Item.new(sku=s, qty=q, offset=o) for s, q, o in ROWS])
    i = Item.ref()
    m.where(i.qty > 0).define(i.twice(i.qty * 2))
    return m, Item


def _filtered(m, Item):
    i = Item.ref()
    return m.where(i.qty > 2).select(i.sku, i.twice)


def _top_two(m, Item):
    i = Item.ref()
    return m.where(agg.top(2, agg.desc(i.qty))).select(i.sku, i.twice)


def _totals(m, Item):
    i = Item.ref()
    return m.where(i.qty > 0).select(agg.sum(i.twice), agg.count(i))


def _union(m, Item):
    i, j = Item.ref(), Item.ref()
    return m.union(m.where(i.qty > 40).select(i.sku, i.twice), m.where(j.qty < 3).select(j.sku, j.twice))


def _named_like_sql(m, Item):
    i = Item.ref()
    return m.where(i.offset > 2).select(i.sku, i.twice)


def _empty_until_written(m, Item):
    i = Item.ref()
    return m.where(i.qty > 100).select(i.sku, i.twice)


# (the query, its hand SQL over the items' table ``t``, ``twice`` as the rule derives it)
SHAPES = {
    "a filter": (_filtered, "SELECT sku, twice FROM t WHERE qty > 2"),
    "a top-k cut": (_top_two, "SELECT sku, twice FROM t ORDER BY qty DESC LIMIT 2"),
    "totals": (_totals, "SELECT sum(twice), count(*) FROM t WHERE qty > 0"),
    "a union": (_union, "SELECT sku, twice FROM t WHERE qty > 40 UNION ALL SELECT sku, twice FROM t WHERE qty < 3"),
    "a column named offset": (_named_like_sql, 'SELECT sku, twice FROM t WHERE "offset" > 2'),
    "an empty answer": (_empty_until_written, "SELECT sku, twice FROM t WHERE qty > 100"),
}


def _other_connection(m, path):
    if path is None:
        return m.con.raw_connection.cursor()
    return duckdb.connect(path, config={"allow_unsigned_extensions": "true"})


def _hand(m, path, table, sql):
    con = _other_connection(m, path)
    try:
        rows = con.execute('WITH t AS (SELECT sku, qty, "offset", CASE WHEN qty > 0 THEN qty * 2 END AS twice FROM '
                           + table + ") " + sql).fetchall()
    finally:
        con.close()
    return sorted(tuple(int(v) for v in row) for row in rows)


def _write(writer, m, path, table):
    frame = pd.DataFrame(ADDED, columns=["sku", "qty", "offset"])
    if writer == "second connection":
        con = _other_connection(m, path)
        con.execute("INSERT INTO " + table + " BY NAME SELECT * FROM frame")
        con.close()
    else:
        columns = [r[0] for r in m.con.raw_connection.cursor().execute("DESCRIBE " + table).fetchall()]
        m.con.raw_connection.append(table, frame.reindex(columns=columns))


def _answer(query):
    return sorted(tuple(int(v) for v in row) for row in query.to_df().values.tolist())


@pytest.mark.parametrize("writer", ["second connection", "DuckDB's appender"])
@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("place", ["memory", "file"])
def test_a_rerun_follows_a_write_committed_right_before_it(place, shape, writer, tmp_path):
    path = None if place == "memory" else str(tmp_path / "items.db")
    m, Item = _items(path)
    build, sql = SHAPES[shape]
    query = build(m, Item)
    table = Item.table_name
    before = _hand(m, path, table, sql)
    for _ in range(3):
        assert _answer(query) == before
    _write(writer, m, path, table)
    after = _hand(m, path, table, sql)
    assert after != before
    for _ in range(3):
        assert _answer(query) == after
    m.close()


def _crated(path):
    """The items, beside crates that a rule added later makes items of."""
    m, Item = _items(path)
    Crate = m.Concept("Crate", identify_by={"cid": Integer})
    Crate.size = m.Property(f"{Crate} has {Integer:size}")
    m.con.execute("INSERT OR IGNORE INTO " + Crate.table_name + " (cid, size) VALUES (1, 60), (2, 200)")
    return m, Item, Crate


def _hand_crated(m, path, table, sql, crates):
    """``_hand`` over the items the table stores and, with ``crates``, those the crate rule makes."""
    rows = "SELECT sku, qty, \"offset\" FROM " + table + " WHERE sku < 10"
    if crates:
        rows += " UNION ALL SELECT cid + 10, size, size FROM crate"
    return _hand(m, path, "(" + rows + ")", sql)


def _through_m_con(m, path, table):
    m.con.execute("INSERT INTO " + table + " (sku, qty, \"offset\") VALUES " + ", ".join(map(str, ADDED)))


def _rolled_back_first(m, path, table, ask):
    """Rows written in a transaction of the caller's and rolled back (the answer after it does not hold
    them), then the rows committed."""
    before = ask()
    m.con.execute("BEGIN TRANSACTION")
    _through_m_con(m, path, table)
    m.con.execute("ROLLBACK")
    for _ in range(2):
        assert ask() == before
    _through_m_con(m, path, table)


def _other_process(path, table):
    code = ("import duckdb, sys\n"
            "con = duckdb.connect(sys.argv[1], config={'allow_unsigned_extensions': 'true'})\n"
            "con.execute(\"INSERT INTO " + table + " (sku, qty, \\\"offset\\\") VALUES "
            + ", ".join(map(str, ADDED)) + "\")\n"
            "con.close()\n")
    subprocess.run([sys.executable, "-c", code, path], check=True)


WRITERS = ["m.con", "second connection", "DuckDB's appender", "another process", "a rule added", "a rollback"]


@pytest.mark.parametrize("writer,place", [(w, p) for w in WRITERS for p in ("memory", "file")
                                          if not (w == "another process" and p == "memory")])
@pytest.mark.parametrize("shape", [name for name in SHAPES if name != "a union"])
def test_a_kept_answer_follows_every_writer(place, shape, writer, tmp_path):
    path = None if place == "memory" else str(tmp_path / "items.db")
    m, Item, Crate = _crated(path)
    build, sql = SHAPES[shape]
    query = build(m, Item)
    table = Item.table_name
    before = _hand_crated(m, path, table, sql, False)
    for _ in range(3):
        assert _answer(query) == before
    if writer == "m.con":
        _through_m_con(m, path, table)
    elif writer == "a rule added":
        c = Crate.ref()
        m.where(c.size > 0).define(Item.new(sku=c.cid + 10, qty=c.size, offset=c.size))
    elif writer == "a rollback":
        _rolled_back_first(m, path, table, lambda: _answer(query))
    elif writer == "another process":
        m.close()
        _other_process(path, table)
        m, Item, Crate = _crated(path)
        query = build(m, Item)
    else:
        _write(writer, m, path, table)
    after = _hand_crated(m, path, table, sql, writer == "a rule added")
    assert after != before
    for _ in range(3):
        assert _answer(query) == after
    # Taken away again through the model's connection: the answer follows back.
    m.con.execute("DELETE FROM " + table + " WHERE sku IN (5, 6)")
    for _ in range(2):
        assert _answer(query) == _hand_crated(m, path, table, sql, writer == "a rule added")
    m.close()


def test_a_query_of_a_random_value_draws_it_anew_at_every_call():
    from kelvo_duckdb.std.math import random

    m, Item = _items(None)
    i = Item.ref()
    query = m.where(i.qty > 2).select(i.sku, random())
    drawn = [tuple(query.to_df().iloc[:, 1]) for _ in range(4)]
    assert len(set(drawn)) == 4
    m.close()

"""Bulk entity and bridge-row loading from a DataFrame against DuckDB's own insert.

Loads a DataFrame of N entities (default one million) through the fact
loader (``load_facts`` with one ``Concept.new(...)`` whose fields are frame
columns) and, on a fresh database with the same table, through a plain
``INSERT INTO ... SELECT`` from the same DataFrame. Then loads N bridge rows
(a relationship fact whose ends are lookups by frame columns, so every row
is looked up, checked and announced to the edge cache) against a plain
insert of the same pairs into a bridge table of the same shape. Prints rows
per second for both and the ratio of the two times.

    python bench/bench_loading.py [rows] [repeats]
"""

from __future__ import annotations

import os
import sys
import time
import warnings

import duckdb
import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kelvo_duckdb.loader import load_facts  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402


def make_frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "id": np.arange(rows, dtype=np.int64),
            "name": pd.Series(["item_" + str(i) for i in range(rows)], dtype=object),
            "score": rng.random(rows),
        }
    )


def declare(model):
    Item = model.Concept("Item", identify_by={"id": "Integer"})
    model.Property("{Concept:Item} has {Primitive:String:name}")
    model.Property("{Concept:Item} has {Primitive:Float:score}")
    return Item


def time_loader(df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model()
    Item = declare(model)
    data = model.data(df)
    creation = Item.new(id=data.id, name=data.name, score=data.score)
    start = time.perf_counter()
    load_facts(model, [creation])
    elapsed = time.perf_counter() - start
    count = model.con.execute('SELECT count(*) FROM "item"').fetchone()[0]
    ddl = model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'item'").fetchone()[0]
    return elapsed, count, ddl


def time_duckdb(df, ddl):
    con = duckdb.connect()
    con.execute(ddl)
    start = time.perf_counter()
    con.execute('INSERT INTO "item" ("id", "name", "score") SELECT "id", "name", "score" FROM df')
    elapsed = time.perf_counter() - start
    count = con.execute('SELECT count(*) FROM "item"').fetchone()[0]
    con.close()
    return elapsed, count


def time_bridge_loader(df, pairs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model()
    Item = declare(model)
    Tag = model.Concept("Tag", identify_by={"code": "String"})
    tagged = model.Relationship(f"{Item} is tagged {Tag}")
    items = model.data(df)
    tags = model.data(pd.DataFrame({"code": sorted(set(pairs["tag"]))}))
    load_facts(model, [Item.new(id=items.id, name=items.name, score=items.score), Tag.new(code=tags.code)])
    frame = model.data(pairs)
    fact = tagged(Item.lookup(id=frame.item), Tag.lookup(code=frame.tag))
    start = time.perf_counter()
    load_facts(model, [fact])
    elapsed = time.perf_counter() - start
    table = tagged.mapped_to.table_name
    count = model.con.execute('SELECT count(*) FROM "' + table + '"').fetchone()[0]
    ddl = model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()[0]
    return elapsed, count, ddl, table


def time_bridge_duckdb(pairs, ddl, table):
    con = duckdb.connect()
    con.execute(ddl)
    start = time.perf_counter()
    con.execute('INSERT INTO "' + table + '" SELECT item, tag FROM pairs')
    elapsed = time.perf_counter() - start
    count = con.execute('SELECT count(*) FROM "' + table + '"').fetchone()[0]
    con.close()
    return elapsed, count


def make_pairs(rows):
    """Three tags for each of rows // 3 items, every pair distinct."""
    items = np.arange(rows, dtype=np.int64) // 3
    tags = (items * 7 + np.arange(rows) % 3) % 1000
    return pd.DataFrame({"item": items, "tag": pd.Series(["t" + str(t) for t in tags], dtype=object)})


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    df = make_frame(rows)
    loader_times, duck_times = [], []
    for _ in range(repeats):
        elapsed, count, ddl = time_loader(df)
        assert count == rows, (count, rows)
        loader_times.append(elapsed)
        elapsed, count = time_duckdb(df, ddl)
        assert count == rows, (count, rows)
        duck_times.append(elapsed)
    best_loader, best_duck = min(loader_times), min(duck_times)
    print("rows: %d (best of %d)" % (rows, repeats))
    print("table: %s" % ddl)
    print("load_facts:     %8.3f s  %12.0f rows/s" % (best_loader, rows / best_loader))
    print("duckdb insert:  %8.3f s  %12.0f rows/s" % (best_duck, rows / best_duck))
    print("ratio (load_facts time / duckdb time): %.2f" % (best_loader / best_duck))

    pairs = make_pairs(rows)
    loader_times, duck_times = [], []
    for _ in range(repeats):
        elapsed, count, ddl, table = time_bridge_loader(df, pairs)
        assert count == rows, (count, rows)
        loader_times.append(elapsed)
        elapsed, count = time_bridge_duckdb(pairs, ddl, table)
        assert count == rows, (count, rows)
        duck_times.append(elapsed)
    best_loader, best_duck = min(loader_times), min(duck_times)
    print("\nbridge rows: %d (best of %d)" % (rows, repeats))
    print("table: %s" % ddl)
    print("load_facts:     %8.3f s  %12.0f rows/s" % (best_loader, rows / best_loader))
    print("duckdb insert:  %8.3f s  %12.0f rows/s" % (best_duck, rows / best_duck))
    print("ratio (load_facts time / duckdb time): %.2f" % (best_loader / best_duck))


if __name__ == "__main__":
    main()

"""What a small test pays before its own work: a fresh model, its first declarations and load, its first query.

    python bench/bench_model_start.py [--baseline-python /work/main/.venv/bin/python] [--rounds 5] [--models 15]
                                      [--over-file]

A typical test builds a ``Model``, declares two concepts with a property and a relationship, loads a few
rows (``define`` of literal entities and of a DataFrame's rows), asks one query and closes the model.
Each round runs one child process per side, alternately (the baseline's first); each child imports the
package of its own Python, builds one model to warm the process (imports, the first parameter DuckDB
converts), then ``--models`` more, timing each phase's wall time. The table gives, per phase, the median
over the rounds of each side's median per model, and the ratio this checkout / baseline.

``--over-file`` times a model opened again over a file whose tables hold every column it declares (made once
per child): the same declarations, none of which makes a column, then a query, then three more declarations
over columns the tables hold, made after that call, and a query again.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

_CHILD = r"""
import json, statistics, sys, time
import pandas as pd
from kelvo_duckdb import Float, Integer, Model, String

clock = time.perf_counter
frame = pd.DataFrame({"cid": [1, 2, 3], "name": ["a", "b", "c"]})


def one():
    times = {}
    start = clock()
    m = Model("bench_model_start")
    times["Model()"] = clock() - start
    start = clock()
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Relationship(f"{Customer} bought {Product}")
    times["declarations"] = clock() - start
    start = clock()
    m.define(Product.new(sku="p1", price=9.5), Product.new(sku="p2", price=3.0))
    rows = m.data(frame)
    m.define(Customer.new(cid=rows.cid, name=rows.name))
    times["define()"] = clock() - start
    start = clock()
    p = Product.ref()
    answer = m.where(p.price > 5).select(p.sku, p.price).to_df()
    times["first to_df()"] = clock() - start
    assert list(answer["sku"]) == ["p1"], answer
    start = clock()
    m.close()
    times["close()"] = clock() - start
    times["total"] = sum(times.values())
    return times


def over_file(path):
    times = {}
    start = clock()
    m = Model(db_path=path)
    times["Model()"] = clock() - start
    start = clock()
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Relationship(f"{Customer} bought {Product}")
    times["declarations"] = clock() - start
    start = clock()
    p = Product.ref()
    answer = m.where(p.price > 5).select(p.sku, p.price).to_df()
    times["first to_df()"] = clock() - start
    assert list(answer["sku"]) == ["p1"], answer
    start = clock()
    m.Property(f"{Product} has {Float:weight}")
    m.Property(f"{Product} has {String:colour}")
    m.Property(f"{Customer} has {String:city}")
    times["declarations after"] = clock() - start
    start = clock()
    answer = m.where(p.price > 5).select(p.sku, p.weight).to_df()
    times["next to_df()"] = clock() - start
    assert list(answer["sku"]) == ["p1"], answer
    start = clock()
    m.close()
    times["close()"] = clock() - start
    times["total"] = sum(times.values())
    return times


if len(sys.argv) > 2:
    import os, tempfile
    path = os.path.join(tempfile.mkdtemp(), "bench_model_start.db")
    m = Model(db_path=path)
    Product = m.Concept("Product", identify_by={"sku": String})
    m.Property(f"{Product} has {Float:price}")
    m.Property(f"{Product} has {Float:weight}")
    m.Property(f"{Product} has {String:colour}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    m.Property(f"{Customer} has {String:name}")
    m.Property(f"{Customer} has {String:city}")
    m.Relationship(f"{Customer} bought {Product}")
    m.define(Product.new(sku="p1", price=9.5, weight=1.0), Product.new(sku="p2", price=3.0))
    m.close()
    one = lambda: over_file(path)
one()
runs = [one() for _ in range(int(sys.argv[1]))]
print(json.dumps({phase: statistics.median(run[phase] for run in runs) for phase in runs[0]}))
"""


def _child(python, models, over_file=False):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    out = subprocess.run([python, "-c", _CHILD, str(models)] + (["over-file"] if over_file else []), check=True,
                         capture_output=True, text=True, env=env, cwd="/")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline-python", default="/work/main/.venv/bin/python")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--models", type=int, default=15)
    parser.add_argument("--over-file", action="store_true", help="a model opened again over a file (above)")
    args = parser.parse_args()
    sides = {"baseline": [], "this": []}
    for _ in range(args.rounds):
        sides["baseline"].append(_child(args.baseline_python, args.models, args.over_file))
        sides["this"].append(_child(sys.executable, args.models, args.over_file))
    print(f"{'phase':<16}{'baseline ms':>12}{'this ms':>10}{'ratio':>8}")
    for phase in sides["this"][0]:
        base = statistics.median(run[phase] for run in sides["baseline"]) * 1000
        this = statistics.median(run[phase] for run in sides["this"]) * 1000
        print(f"{phase:<16}{base:>12.1f}{this:>10.1f}{this / base:>8.2f}")


if __name__ == "__main__":
    main()

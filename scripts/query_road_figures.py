"""Compile passes, extension round trips and the road taken per ``to_df()``, for a few representative queries.

    python scripts/query_road_figures.py [--json]
    gdb -q -batch -x scripts/compile_passes_gdb.py --args PYTHON scripts/query_road_figures.py --gdb FILE --out OUT

Run it with the interpreter of the checkout to measure. The queries run on the example's small shop
(examples/quickstart.py): a plain select, an aggregate with ``per``, an embedded query, and a query that
reads a rule's rows. Each is measured at three moments of one model:

- ``first``: its first ``to_df()`` (a query of another shape ran before it, so one-off set-up is not
  counted);
- ``second``: its second ``to_df()``, nothing changed since (it runs the kept text and takes what a rerun
  needs);
- ``rerun``: its third ``to_df()``, nothing changed since;
- ``after write``: the next ``to_df()`` after an UPDATE of the orders sent through ``m.con``.

Two roads where the model's plan moves are measured after them, each moment on its own:

- ``load after rules``: a rule is defined and its query read once; ``load`` is a load of new products
  (``m.define`` from a DataFrame, which makes a table), ``to_df()`` the rule's query read next;
- ``pinned query after write``: rules derive a closure over links; a link is written through ``m.con`` and
  ``to_df()`` is a query that pins one node (its rules evaluate narrowed to that node, then are given back
  whole); ``again`` is the same after a second write.

Counted, as scripts/query_round_trips.py counts them (DuckDB's own query log, database-wide):
``stmts`` every statement, ``ext`` those calling an extension function (round trips into the extension),
``compiles`` those that run the compiler on a tree. Under gdb the compiler's own counts come too:
``compile_query`` (compiles of a tree), ``pass`` (whole-query passes) and ``nested_root`` (embedded
queries and set-operation members compiled inside a pass).

``road``: the steps of kelvo_duckdb/query_road.py the call went through, in order, recorded by wrapping them
for the run (the script's own measurement; the package is not changed): ``stamped`` (the stamped record ran
the text at once), ``set operation``, ``recombine``, ``params``, ``kept text`` (a plan-cache entry's
compiled text), ``compile`` (compiled by the extension, then ``read``), ``in place`` (the tree run as a
statement the extension compiles as it runs), ``uncompiled`` (the package's own compiler). ``--roads``
prints the roads ``to_df()`` can take, as query_road.py's ``_road`` and its ``_Road`` description (``_run_step``) branch.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import query_round_trips as trips  # noqa: E402

# Every road a to_df() can take, as query_road.py branches (``_run_step`` by the run its ``_Road`` names);
# the compiled run and the set operation differ further only by their one cached step (``_Road.step``).
ROADS = [
    ("compiled", "one cached step: stamp (_road -> _run_stamped: the stamped record's text read at once), "
                 "text (_compile_and_run -> _run_kept_text, after the checks), or compile (_compile_first, "
                 "_read; in place, the pseudo-table statement, where no compiled text can run)"),
    ("set operation", "stamp (_run_stamped), or _run_step -> _run_set_operation: members compiled together "
                      "into one statement"),
    ("recombine", "_run_step -> _run_recombination: a statement the package writes itself"),
    ("params", "_run_step -> _run_with_params: the compiled text run with the parameters"),
    ("uncompiled", "_run_step -> _run_uncompiled: use_cpp_compiler off, the package's own text"),
]

# query_road.py's functions each road goes through, by the name the road column shows.
_STEPS = {
    "_run_set_operation": "set operation",
    "_run_recombination": "recombine",
    "_run_with_params": "params",
    "_run_kept_text": "kept text",
    "_compile_first": "compile",
    "_read": "read",
    "_run_uncompiled": "uncompiled",
    "_frame_of": "in place",
}


def _record_roads(query_module, taken):
    """Wrap query_road.py's road functions so that each call appends its step to ``taken``."""
    def wrap(name, label):
        inner = getattr(query_module, name)

        def step(*args, **kwargs):
            if name == "_run_stamped":
                result = inner(*args, **kwargs)
                if (result[0] if isinstance(result, tuple) else result) is not None:
                    taken.append("stamped")
                return result
            # The frame of a statement is the in-place road only where _compile_and_run runs the tree itself.
            if name != "_frame_of" or sys._getframe(1).f_code.co_name == "_compile_and_run":
                taken.append(label)
            return inner(*args, **kwargs)

        setattr(query_module, name, step)

    wrap("_run_stamped", "stamped")
    for name, label in _STEPS.items():
        wrap(name, label)


def _queries(m, shop, rule_rel):
    from kelvo_duckdb.std import aggregates as agg

    Customer, Order = shop["Customer"], shop["Order"]
    c1 = Customer.ref()
    c2, o2 = Customer.ref(), Order.ref()
    c3, o3 = Customer.ref(), Order.ref()
    c4, o4 = Customer.ref(), Order.ref()
    return [
        ("plain select (customers' names)", lambda: m.where(c1.region == "north").select(c1.name)),
        ("aggregate with per (revenue per region)",
         lambda: m.where(o2.customer == c2).select(c2.region, agg.sum(o2.total).per(c2.region).alias("revenue"))),
        ("embedded query (largest order per customer)",
         lambda: m.select(c3.name, agg.max(m.where(o3.customer == c3).select(o3.total)))),
        ("reads a rule (customers with a large order)",
         lambda: m.where(rule_rel(c4, o4)).select(c4.name, o4.id)),
    ]


def _new_model(Model, shop_module, rule=False):
    """The shop, and its relationship ``placed large``; with ``rule``, a rule derives it (the orders over 100)."""
    m = Model("road_figures")
    shop = shop_module.build_shop(m)
    shop_module.load_shop(m, shop)
    Customer, Order = shop["Customer"], shop["Order"]
    large = m.Relationship(f"{Customer} placed large {Order}")
    if rule:
        c, o = Customer.ref(), Order.ref()
        m.where(o.customer == c, o.total > 100).define(large(c, o))
    return m, shop, large


def measure():
    import kelvo_duckdb.query_road as query_module
    from kelvo_duckdb.model import Model

    shop_module = trips._load("quickstart", os.path.join(ROOT, "examples", "quickstart.py"))
    taken = []
    _record_roads(query_module, taken)
    results = {}
    count = len(_queries(*_new_model(Model, shop_module)))
    for i in range(count):
        # Only the query that reads the rule's rows has the rule: a write then also evaluates it again.
        m, shop, rule_rel = _new_model(Model, shop_module, rule=i == count - 1)
        m.con.execute("CALL enable_logging('QueryLog')")
        m.select(shop["Product"].ref().sku).to_df()
        label, make = _queries(m, shop, rule_rel)[i]
        query = make()
        spans = {}
        try:
            for when in ("first", "second", "rerun", "after write"):
                if when == "after write":
                    m.con.execute('UPDATE "order" SET total = total + 1 WHERE id = 1')
                del taken[:]
                spans[when] = trips._timed(query.to_df) + (list(taken),)
        except Exception as exc:  # a query this checkout cannot run: say so in its row
            results[label] = {"error": f"{type(exc).__name__}: {str(exc)[:120]}"}
            m.con.close()
            continue
        results[label] = _figures(m, spans)
        m.con.close()
    return results


def _figures(m, spans):
    """{moment: figures} of the statements the query log of ``m`` holds within each moment's span."""
    rows = m.con.execute("SELECT epoch_us(timestamp), message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
    found = {}
    for when, (start, end, counts, road) in spans.items():
        figures = trips._counted([t for ts, t in rows if start <= ts <= end], counts)
        figures["road"] = road
        found[when] = figures
    return found


def _road_cases(Model, shop_module):
    """(label, [(moment, action)]) of the two roads that move the plan (see the module's text)."""
    import pandas as pd
    from kelvo_duckdb.types import Integer

    def load_after_rules():
        m, shop, large = _new_model(Model, shop_module, rule=True)
        Product, Customer, Order = shop["Product"], shop["Customer"], shop["Order"]
        c, o = Customer.ref(), Order.ref()
        query = m.where(large(c, o)).select(c.name, o.id)
        query.to_df()
        frame = pd.DataFrame({"sku": ["p8", "p9"], "title": ["Cup", "Mat"], "price": [2.0, 9.0]})

        def load():
            products = m.data(frame)
            m.define(Product.new(sku=products.sku, title=products.title, price=products.price))

        return m, [("load", load), ("to_df()", query.to_df)]

    def pinned_after_write():
        m = Model("road_figures_pinned")
        Node = m.Concept("Node", identify_by={"id": Integer})
        m.Relationship(f"{Node} links to {Node}")
        m.Relationship(f"{Node} reaches {Node}")
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(30))})).id))
        links = [(0, 1), (1, 2), (2, 3), (4, 5), (5, 6), (6, 4), (7, 0), (9, 10)]
        frame = m.data(pd.DataFrame({"s": [s for s, _ in links], "t": [t for _, t in links]}))
        m.define(Node.links_to(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
        x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        a, b = Node.ref("a"), Node.ref("b")
        whole = m.where(a.reaches(b)).select(a.id, b.id)
        whole.to_df()
        query = m.where(a.reaches(b), a.id == 7).select(a.id, b.id)

        def write(pair):
            def run():
                m.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", pair)
                return query.to_df()
            return run

        return m, [("to_df()", write((3, 8))), ("again", write((8, 11)))]

    return [("load after rules (then the rule's query)", load_after_rules),
            ("pinned query after a write", pinned_after_write)]


def measure_roads():
    from kelvo_duckdb.model import Model

    shop_module = trips._load("quickstart", os.path.join(ROOT, "examples", "quickstart.py"))
    results = {}
    for label, build in _road_cases(Model, shop_module):
        m, moments = build()
        m.con.execute("CALL enable_logging('QueryLog')")
        spans = {}
        try:
            for when, action in moments:
                spans[when] = trips._timed(action) + ([],)
        except Exception as exc:  # a road this checkout cannot take: say so in its row
            results[label] = {"error": f"{type(exc).__name__}: {str(exc)[:120]}"}
            m.con.close()
            continue
        results[label] = _figures(m, spans)
        m.con.close()
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--json", action="store_true", help="print JSON (with the statements' texts)")
    ap.add_argument("--roads", action="store_true", help="list the roads a to_df() can take, and stop")
    ap.add_argument("--out", metavar="FILE", help="write the output to FILE (under gdb, stdout has gdb's own)")
    ap.add_argument("--gdb", metavar="FILE", help="read the compiler's counts the gdb helper writes to FILE")
    args = ap.parse_args(argv)
    out = open(args.out, "w") if args.out else sys.stdout
    if args.roads:
        print(f"{len(ROADS)} roads a to_df() can take:", file=out)
        for name, how in ROADS:
            print(f"  {name:15} {how}", file=out)
        return 0
    trips.GDB_FILE = args.gdb
    results = measure()
    results.update(measure_roads())
    if args.json:
        json.dump(results, out, indent=1)
        print(file=out)
        return 0
    keys = ["stmts", "ext", "compiles"] + (["gdb_compile_query", "gdb_pass", "gdb_nested_root"] if args.gdb else [])
    names = " / ".join(k.replace("gdb_", "") for k in keys)
    print(f"| query | moment | {names} | road |", file=out)
    print("|---|---|---|---|", file=out)
    for label, r in results.items():
        if "error" in r:
            print(f"| {label} | {r['error']} | | |", file=out)
            continue
        for when, figures in r.items():
            cells = " / ".join(str(figures[k]) for k in keys)
            print(f"| {label} | {when} | {cells} | {', '.join(figures['road']) or '-'} |", file=out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

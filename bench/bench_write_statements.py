"""What each statement of a write through ``m.con`` costs: the one-edge write a kept graph follows, and a
relationship's bridge written from a frame.

    python bench/bench_write_statements.py [--edges 1000000] [--writes 40] [--pairs 10000]

First part: the graph of ``bench_graph.py`` (``--edges`` edges, a tenth as many nodes), a degree call to
keep it, then ``--writes`` times ``UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?``
through ``m.con`` (edge 0 moved to another node and back in turn), each followed by a degree call, as in
``bench_graph.py``. Every DuckDB call the write makes is timed where the package makes it (the data
version's probe, each call of the write's own transaction, the caller's count, the announcement to the
kept graph, or on DuckDB 2 the caller's count that announces the rows), and the medians are printed with the whole write's and the same UPDATE's on DuckDB's own
cursor. The timing wraps the package's functions from outside: it reads the road, it changes nothing in
it. A statement's time includes what DuckDB does at its start for the transactions before it (the
clean-up of a committed UPDATE's old versions lands on the next statement of the database, whichever
it is: 0.15-0.4 ms at 1M rows), so leaving a statement out moves that part onto the next one.

Second part: a frame of ``--pairs`` pairs inserted into a two-column table with a primary key on
DuckDB's own connection of a model's database (the sovra extension loaded), alternated: the bare INSERT; the INSERT with
its pairs read back (RETURNING) and announced both ways inside one statement, as the proxy sends it;
the same with the statement that answers the caller's row count after it; and, measured only (the
proxy sends neither), the INSERT with its query's rows announced as they enter the table (no count
after it, but a write the table refuses would have announced its pairs), the announcing statement
prepared once and EXECUTEd (DuckDB materializes an EXECUTE's result, so it would need no count, but a
prepared statement keeps the Python frame a replacement scan bound at PREPARE), and the bare INSERT
followed by a statement, which then takes DuckDB's clean-up of the write (DuckDB's floor when anything
follows). Each is timed after a statement that takes the clean-up of the table's previous contents.

Third part: the bridge row of ``bench_writes.py`` (its model, no rule, ``--pairs`` pairs) through
``m.con``, against the INSERT on DuckDB's connection and against the two statements the road sends
(the announcing write and the count, parsed as the road sends it) run by hand on the model's raw
connection into a table of the same definition, the announcing write alone, and (measured only: the road
announces every such write) the write through ``m.con`` with its pairs left unannounced; then the write through
``m.con`` and DuckDB's INSERT each with the statement after it timed too (DuckDB's clean-up of a write
lands on the next statement: the road's count takes it, DuckDB's own connection leaves it to whatever
the caller runs next). Each side goes first in turn, and each ratio is the median of the rounds' ratios:
the gap between the first and the third is the road's own Python, the gap between the third and the
second DuckDB running the announcement and the count. ``--pairs 1`` gives the fixed costs alone.

    python bench/bench_write_statements.py --parts floor [--writes 61] [--pairs 10000]

runs the third part only (``--parts`` takes any of pieces, floor, graph, comma-separated).
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import statistics
import sys
import time

import duckdb
import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))

import bench_graph  # noqa: E402
import kelvo_duckdb.data_version as data_version  # noqa: E402
import kelvo_duckdb.data_version_links as data_version_links  # noqa: E402
import kelvo_duckdb.data_version_probes as data_version_probes  # noqa: E402
import kelvo_duckdb.graph_journal as graph_journal  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.proxy import ConnectionProxy  # noqa: E402

TIMES = collections.defaultdict(list)


def _timing(label, call):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return call(*args, **kwargs)
        finally:
            TIMES[label].append(time.perf_counter() - start)
    return run


class _TimedConnection:
    """The write's connection with each call timed under the text it ran."""

    def __init__(self, con):
        self._con = con

    def __getattr__(self, name):
        attr = getattr(self._con, name)
        if not callable(attr):
            return attr

        def run(*args, **kwargs):
            start = time.perf_counter()
            try:
                return attr(*args, **kwargs)
            finally:
                # One label per statement text, the row ids of an UPDATE by row id aside.
                text = re.sub(r"\d+", "N", " ".join(str(args[0]).split()))[:70] if args and isinstance(
                    args[0], str) else ""
                TIMES["  " + name + (": " + text if text else "")].append(time.perf_counter() - start)
        return run


def _time_probe(name, label):
    """Time every call of the data version's probe ``name``, from each module of the version that calls it."""
    timed = _timing(label, getattr(data_version_probes, name))
    for module in (data_version, data_version_links, data_version_probes):
        if hasattr(module, name):
            setattr(module, name, timed)


def graph_write(edges, writes):
    run = graph_journal.run
    graph_journal.run = _timing("the write's own transaction (all its calls)",
                                lambda proxy, con, *rest, **kw: run(proxy, _TimedConnection(con), *rest, **kw))
    graph_journal.announce = _timing("announcement to the kept graph", graph_journal.announce)
    # DuckDB 2: the announcement is the statement that answers the caller's count.
    graph_journal.announce_counting = _timing("the caller's count, announcing the rows",
                                              graph_journal.announce_counting)
    _time_probe("_probe_alone_first", "data version's probe")
    # DuckDB 1.x's form of the probe, which the graph call's road makes too (its count says how many).
    _time_probe("_probe", "data version's probe (1.x form; the calls' as well)")
    ConnectionProxy.count_answer = _timing("the caller's count", ConnectionProxy.count_answer)
    nodes = edges // 10
    model, g, _src, dst = bench_graph.build(nodes, edges)
    model.con.execute("SET threads = 1")
    g.degree().to_df()
    move = "UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?"
    targets = ["v" + str(int((dst[0] + 1) % nodes)), "v" + str(int(dst[0]))]
    whole = []
    for i in range(writes):
        start = time.perf_counter()
        model.con.execute(move, [targets[i % 2], "0"]).fetchall()
        whole.append(time.perf_counter() - start)
        g.degree().to_df()
    reads = model.con.data_version().reads
    outside = model.con._con.cursor()
    plain = []
    for i in range(writes):
        start = time.perf_counter()
        outside.execute(move, [targets[i % 2], "0"]).fetchall()
        plain.append(time.perf_counter() - start)
    outside.close()
    print("one-edge write, %d edges, duckdb %s, %d writes (medians; whole-database reads: %d)"
          % (edges, duckdb.__version__, writes, reads))
    for label, times in TIMES.items():
        print("%8.3f ms  x%-4d %s" % (statistics.median(times) * 1e3, len(times), label))
    print("%8.3f ms  the write through m.con" % (statistics.median(whole) * 1e3))
    print("%8.3f ms  the same UPDATE on DuckDB's own cursor" % (statistics.median(plain) * 1e3))


def bridge_pieces(pairs, repeats):
    # A model's database for the extension as the package loads it; every statement below runs on
    # DuckDB's own connection, none through the model.
    model = Model(":memory:")
    con = model.con._con
    con.execute("SET threads = 1")
    con.execute("CREATE TABLE b (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    rng = np.random.default_rng(7)
    links = pd.DataFrame({"s": rng.integers(0, 10 * pairs, pairs), "t": rng.integers(0, 10 * pairs, pairs)}
                         ).drop_duplicates()
    con.register("links", links)
    insert = "INSERT INTO b (source_id, target_id) SELECT s, t FROM links"
    announcing = ('WITH w AS (' + insert + ' RETURNING source_id AS a, target_id AS b) SELECT count(coalesce('
                  'sovra_add_edge(\'b\', \'source_id\', \'target_id\', a, b, true), true)) AS "Count" FROM w')
    entering = ("INSERT INTO b (source_id, target_id) SELECT * FROM (SELECT s, t FROM links) AS w(a, b) WHERE "
                "coalesce(sovra_add_edge('b', 'source_id', 'target_id', a, b, true), true)")
    count = 'SELECT CAST(? AS BIGINT) AS "Count"'
    try:
        con.execute("BEGIN TRANSACTION")
        con.execute(announcing).fetchall()
        kinds = {"bare INSERT": [(insert, None)], "INSERT announcing its pairs": [(announcing, None)],
                 "the same, then the count": [(announcing, None), (count, [len(links)])],
                 "INSERT announcing its pairs as they enter": [(entering, None)],
                 "the announcing statement prepared, EXECUTEd": [("EXECUTE __announcing", None)],
                 "bare INSERT, then a statement": [(insert, None), ("SELECT 1", None)]}
    except duckdb.ParserException:
        # A release that takes no write inside a WITH clause (1.5): the proxy reads the pairs back as
        # Arrow and announces them from a registration of the rows, then answers the count.
        returning = insert + " RETURNING CAST(source_id AS VARCHAR) AS a, CAST(target_id AS VARCHAR) AS b"
        both = "SELECT count(coalesce(sovra_add_edge('b', 'source_id', 'target_id', a, b, true), true)) FROM written"
        kinds = {"bare INSERT": [(insert, None)], "INSERT with its pairs read back (Arrow)": [(returning, "arrow")],
                 "the same, announced, then the count": [(returning, "arrow"), (both, "written"),
                                                        (count, [len(links)])]}
    finally:
        con.execute("ROLLBACK")
    if any(sql == "EXECUTE __announcing" for steps in kinds.values() for sql, _ in steps):
        con.execute("PREPARE __announcing AS " + announcing)
    times = {kind: [] for kind in kinds}
    for _ in range(repeats):
        for kind, steps in kinds.items():
            con.execute("DELETE FROM b")
            con.execute("SELECT 1").fetchall()
            start = time.perf_counter()
            rows = None
            for sql, params in steps:
                if params == "arrow":
                    rows = con.execute(sql).arrow()
                elif params == "written":
                    con.register("written", rows)
                    con.execute(sql).fetchall()
                    con.unregister("written")
                else:
                    con.execute(sql, params).fetchall()
            times[kind].append(time.perf_counter() - start)
            assert con.execute("SELECT count(*) FROM b").fetchone()[0] == len(links)
    print("bridge rows from a frame, %d pairs, DuckDB's connection, duckdb %s (medians of %d)"
          % (len(links), duckdb.__version__, repeats))
    base = statistics.median(times["bare INSERT"])
    for kind, taken in times.items():
        print("%8.3f ms  %5.2fx  %s" % (statistics.median(taken) * 1e3, statistics.median(taken) / base, kind))


def bridge_floor(pairs, repeats):
    """The bridge row of ``bench_writes.py`` (its model, no rule) against DuckDB's INSERT and against the
    statements the write road sends, run by hand on the model's raw connection into a table of the same
    definition: what is the road's Python and what is DuckDB running those statements.

    Each side is timed alone and followed, untimed, by ``SELECT 1`` on its connection (which takes what
    DuckDB leaves of the write for its next statement); the two sides marked "then a statement" time that
    statement too, so DuckDB's INSERT pays its own clean-up there as the road's count pays the write's.
    Ratios are the medians of each round's ratio to the INSERT on DuckDB's connection."""
    import bench_writes
    from kelvo_duckdb.proxy import _COUNT_STATEMENT
    from kelvo_duckdb.statement_results import parsed
    m, wrapped = bench_writes.model_side(10 * pairs, "none")
    plain = bench_writes.plain_side(m)
    raw = m.con._con
    ddl = raw.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'rel_pair_links_pair'").fetchone()[0]
    raw.execute(ddl.replace("rel_pair_links_pair", "floor_b", 1))
    rng = np.random.default_rng(7)
    links = pd.DataFrame({"s": rng.integers(0, 10 * pairs, pairs), "t": rng.integers(0, 10 * pairs, pairs)}
                         ).drop_duplicates()
    insert = "INSERT INTO %s (source_id, target_id) SELECT s, t FROM links"
    announcing = ("WITH w AS (" + insert % "floor_b" + " RETURNING source_id AS a, target_id AS b) SELECT count("
                  "coalesce(sovra_add_edge('floor_b', 'source_id', 'target_id', a, b, true), true)) AS \"Count\" FROM w")
    # The count as the road sends it: the statement parsed once, its one parameter bound.
    count = parsed(raw, _COUNT_STATEMENT)

    def side(con, table, steps, after=None):
        after = after or con

        def run():
            con.register("links", links)
            start = time.perf_counter()
            for step in steps:
                step(con)
            took = time.perf_counter() - start
            after.execute("SELECT 1").fetchall()
            con.unregister("links")
            con.execute("DELETE FROM " + table)
            after.execute("SELECT 1").fetchall()
            return took
        return run

    then = lambda c: c.execute("SELECT 1").fetchall()
    ours = lambda c: c.execute(insert % "rel_pair_links_pair")
    theirs = lambda c: c.execute(insert % "rel_pair_links_pair")

    def unannounced(c):
        # Measured only (the road announces every such write): the write through m.con with its pairs left
        # unannounced, so the road runs the text as written, DuckDB's own INSERT and its count.
        announcer = m.con.edge_announcer
        announcer.capture_plan = lambda kind, trimmed: None
        try:
            c.execute(insert % "rel_pair_links_pair")
        finally:
            del announcer.capture_plan
    sides = {
        "the write through m.con": side(wrapped, "rel_pair_links_pair", [ours], raw),
        "the INSERT on DuckDB's connection": side(plain, "rel_pair_links_pair", [theirs]),
        "the road's two statements on the raw connection": side(raw, "floor_b", [
            lambda c: c.execute(announcing).fetchall(), lambda c: c.execute(count, [len(links)])]),
        "the announcing statement alone on the raw connection": side(raw, "floor_b", [
            lambda c: c.execute(announcing).fetchall()]),
        "the write through m.con, its pairs unannounced (measured only)": side(wrapped, "rel_pair_links_pair",
                                                                             [unannounced], raw),
        "the write through m.con, then a statement": side(wrapped, "rel_pair_links_pair", [
            ours, lambda c: then(raw)], raw),
        "the INSERT on DuckDB's connection, then a statement": side(plain, "rel_pair_links_pair", [theirs, then]),
    }
    times = {label: [] for label in sides}
    order = list(sides.items())
    load = os.getloadavg()[0]
    for i in range(repeats):
        at = i % len(order)
        for label, run in order[at:] + order[:at]:
            times[label].append(run())
        assert wrapped.execute("SELECT count(*) FROM rel_pair_links_pair").fetchall() == [(0,)]
    print("bridge rows from a frame through m.con, %d pairs, no rule, duckdb %s (medians of %d, each side first "
          "in turn; load average %.1f -> %.1f)" % (len(links), duckdb.__version__, repeats, load, os.getloadavg()[0]))
    base = times["the INSERT on DuckDB's connection"]
    then_base = times["the INSERT on DuckDB's connection, then a statement"]
    for label, taken in times.items():
        anchor = then_base if label.endswith("then a statement") else base
        ratio = statistics.median(a / b for a, b in zip(taken, anchor))
        print("%8.3f ms  %5.2fx  %s" % (statistics.median(taken) * 1e3, ratio, label))
    # The answers: the road's write leaves the frame's pairs, as DuckDB's INSERT does.
    wrapped.register("links", links)
    ours(wrapped)
    wrapped.unregister("links")
    plain.register("links", links)
    theirs(plain)
    plain.unregister("links")
    got = sorted(raw.execute("SELECT source_id, target_id FROM rel_pair_links_pair").fetchall())
    assert got == sorted(plain.execute("SELECT source_id, target_id FROM rel_pair_links_pair").fetchall())
    assert len(got) == len(links)
    m.con.close()
    plain.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--writes", type=int, default=40)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--parts", default="pieces,floor,graph",
                        help="which parts to run, comma-separated: pieces (the second part), floor (the third), "
                             "graph (the first)")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    if "pieces" in parts:
        bridge_pieces(args.pairs, args.writes)
    if "floor" in parts:
        bridge_floor(args.pairs, args.writes)
    if "graph" in parts:
        graph_write(args.edges, args.writes)


if __name__ == "__main__":
    main()
